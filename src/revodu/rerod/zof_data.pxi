cimport cython
cimport numpy as cnp
from libcpp.string cimport string
from libcpp.vector cimport vector

from revodu.rerod.core_data cimport CZofData, CZofDataSet
from revodu.rerod.core_data cimport GlobalPoint
from revodu.rerod.core_spatial cimport aoiArea, arclength as core_arclength
from revodu.rerod.cpp_optional cimport optional


# A view refers to its data set, which (as an instance of a subclass) can
# refer back to the view: the collector must see that reference to free such a
# cycle. It never clears it, though: a view without its data set would point
# at freed AOIs; the cycle is broken on the data set's side instead.
@cython.no_gc_clear
cdef class ZofData:
    """Holds all the data for an AOI in a ZofDataSet.

    This class should be used if you want to work on a specific AOI only. In most cases, working with a
    ZofDataSet is prefered since that includes and affects the whole dataset.
    """
    # The AOI: owned for a copy; for a view it belongs to the data set
    # `owner`, and stays valid only while the owner's generation (bumped
    # whenever the owner replaces its AOIs) equals the one recorded here.
    cdef CZofData* thisptr
    cdef bint owns_aoi
    cdef object owner
    cdef unsigned long long generation

    def __cinit__(self, other=None, **kwargs):
        cdef ZofData source
        self.thisptr = NULL
        self.owns_aoi = False
        self.owner = None
        self.generation = 0
        if other and type(other) is ZofData:
            source = <ZofData>other
            source._check()
            self.thisptr = new CZofData(source.thisptr[0])
            self.owns_aoi = True
        elif kwargs.get("yes_create_the_object_i_know_what_i_do"):
            pass
        else:
            raise TypeError("Instances of " + type(self).__name__ + " must not be created directly.")

    def __dealloc__(self):
        if self.owns_aoi and self.thisptr != NULL:
            del self.thisptr
        self.thisptr = NULL

    cdef bint _is_valid(self):
        if self.thisptr == NULL:
            return False
        if self.owns_aoi:
            return True
        return self.owner is not None and (<ZofDataSet>self.owner).generation == self.generation

    cdef int _check(self) except -1:
        """The check of __check_thisptr, made on the object itself, so that no
        override runs in between: the methods call it on entry and again after
        anything that may have run Python code, right before they touch the
        AOI. No Python code runs between its success and the next core call."""
        if not self._is_valid():
            raise ValueError("C++ object pointer for " + self.__class__.__name__ +
                             " has not been initialized properly.")
        return 0

    cdef CZofData* _aoi(self) except NULL:
        """The AOI, after the check of _check: the one way the methods reach
        it, right before a stretch of core calls with no Python code."""
        self._check()
        return self.thisptr

    def _ZofData__check_thisptr(self):
        """ZofData.__check_thisptr(self)"""
        self._check()

    def clear(self):
        """ZofData.clear(self) -> None

        Clears this object of all data.
        """
        cdef CZofData* aoi = self._aoi()
        aoi.clear()
        aoi.resetTrees()

    def copy(self):
        """ZofData.copy(self) -> ZofData

        Returns a copy of this.
        """
        self._check()
        return ZofData(self)

    def num_rows(self):
        """ZofData.num_rows(self) -> int

        Returns the number of rows in the data matrix.
        """
        return <int>self._aoi().numRows()

    def num_columns(self):
        """ZofData.num_columns(self) -> int

        Returns the number of columns in the data matrix.
        """
        return <int>self._aoi().numColumns()

    def num_variables(self):
        """ZofData.num_variables(self) -> int

        Returns the number of variables in the data matrix.
        """
        return self._aoi().numVariables()

    def matrix_size(self):
        """ZofData.matrix_size(self) -> int

        Returns the size of the data matrix.
        """
        return self._aoi().matrixSize()

    def variable_name(self, int n):
        """ZofData.variable_name(self, int n) -> str

        Returns the name of a variable.

        Args:
            n: The index of the variable to look up.

        Returns:
            The name of the variable, or an empty string if there is no variable n.
        """
        return self._aoi().variableName(n)

    def variable_description(self, int n):
        """ZofData.variable_description(self, int n) -> str

        Returns the description of a variable.

        Args:
            n: The index of the variable to look up.

        Returns:
            The description of the variable, or an empty string if there is no variable n.
        """
        return self._aoi().variableDescription(n)

    def variable_type(self, int n):
        """ZofData.variable_type(self, int n) -> ZofDataVariableType

        Returns the type of a variable.

        Args:
            n: The index of the variable to look up.

        Returns:
            The type of the variable; ZofDataVariableType.Unknown if there is no variable n.
        """
        return ZofDataVariableType(self._aoi().variableType(n))

    def variable_index(self, str variable):
        """ZofData.variable_index(self, str variable) -> int

        Returns the index of a variable specified by its name.

        Args:
            variable: The name of the variable to search for.

        Returns:
            Position in the array if found, else -1.
        """
        return self._aoi().variableIndex(variable)

    # Values and arrays.

    # Arguments that stay Python objects are compared and converted by the
    # helpers below, which may run Python code (comparisons, __index__) that
    # can reload the data set or change the AOI. So each one reads what it
    # needs from the AOI before it runs Python code, and its callers check the
    # object and the index again before they touch the AOI.

    cdef int _variable_index_or_raise(self, variable_index) except -2:
        """The variable index of find_minimum and find_maximum (a name whose
        type is exactly str, or an index object); raises for a name or an
        index of no variable."""
        cdef int index
        cdef int count
        if type(variable_index) is str:
            index = self.thisptr.variableIndex(variable_index)
            if index == -1:
                raise ValueError(variable_index + " is not a valid variable")
            return index
        count = self.thisptr.numVariables()
        if variable_index < 0 or variable_index >= count:
            raise IndexError("Variable index out of range.")
        index = variable_index
        return index

    cdef int _variable_index_or_minus_one(self, variable_index) except -2:
        """The variable index of set_value and set_values (a name, a str or of a
        subclass of str, or an index object); -1 when it names or is no
        variable, which the callers report after their other checks."""
        cdef int index
        cdef int count
        if isinstance(variable_index, str):
            return self.thisptr.variableIndex(variable_index)
        count = self.thisptr.numVariables()
        if variable_index < 0 or variable_index >= count:
            return -1
        index = variable_index
        return index

    cdef int _check_variable(self, int index) except -1:
        if index < 0 or index >= self.thisptr.numVariables():
            raise IndexError("Variable index out of range.")
        return 0

    def find_minimum(self, variable_index):
        """ZofData.find_minimum(self, variable_index) -> tuple(float, int) | tuple(None, None)

        Returns the minimum value and its position for a given variable in the dataset.

        Only points with a correlation value of at least 0 are considered.

        Args:
            variable_index: Can be the variable name or index.

        Returns:
            The minimum value and its grid index, or (None, None) if there is none.
        """
        self._check()
        cdef int index = self._variable_index_or_raise(variable_index)
        cdef CZofData* aoi = self._aoi()
        self._check_variable(index)
        cdef float value = 0.0
        cdef int position = aoi.findMinimum(index, value)
        if position < 0:
            return (None, None)
        return (value, position)

    def find_maximum(self, variable_index):
        """ZofData.find_maximum(self, variable_index) -> tuple(float, int) | tuple(None, None)

        Returns the maximum value and its position for a given variable in the dataset.

        Only points with a correlation value of at least 0 are considered.

        Args:
            variable_index: Can be the variable name or index.

        Returns:
            The maximum value and its grid index, or (None, None) if there is none.
        """
        self._check()
        cdef int index = self._variable_index_or_raise(variable_index)
        cdef CZofData* aoi = self._aoi()
        self._check_variable(index)
        cdef float value = 0.0
        cdef int position = aoi.findMaximum(index, value)
        if position < 0:
            return (None, None)
        return (value, position)

    cdef _check_position(self, int n):
        cdef int size = self.thisptr.matrixSize()
        if n < 0 or n >= size:
            raise IndexError("Index " + str(n) + " outside valid range (0, " + str(size - 1) + ")")

    cdef float* _variable_values(self, int index) except NULL:
        cdef float* data = NULL
        if 0 <= index < self.thisptr.numVariables():
            data = self.thisptr.variableData(index)
        if data == NULL:
            raise IndexError("Variable index out of range.")
        return data

    def value(self, int n, int variable_index):
        """ZofData.value(self, int n, int variable_index) -> float

        Returns the value of a variable at a specific position.

        Args:
            n: The position to look up.
            variable_index: The index of the variable.

        Returns:
            The value of the variable at position n.
        """
        self._check()
        self._check_position(n)
        return self._variable_values(variable_index)[n]

    def as_array(self, variables):
        """ZofData.as_array(self, variables) -> np.ndarray

        Returns a numpy array of a set of variables.

        Args:
            variables: List of variable names.

        Returns:
            A numpy structured array with one float32 field per variable and one record per point.
        """
        self._check()
        cdef vector[string] names
        cdef vector[Py_ssize_t] offsets
        cdef int index
        cdef size_t i
        dtype = _float32_records(variables, names, offsets)
        cdef Py_ssize_t stride = dtype.itemsize
        cdef int size = self._aoi().matrixSize()
        result = np.zeros(size, dtype=dtype)
        # From here on no Python code runs until the values are copied.
        cdef CZofData* aoi = self._aoi()
        if aoi.matrixSize() != size:
            raise RuntimeError("The AOI changed while its values were being read.")
        cdef char* records = <char*>cnp.PyArray_DATA(result)
        for i in range(names.size()):
            index = aoi.variableIndex(names[i])
            if index < 0:
                raise ValueError("Could not find variable " + _text(names[i]))
            if size > 0:
                _copy_values_out(self._variable_values(index), records + offsets[i], stride, size)
        return result

    def values(self, int n, vector[int] variable_ids):
        """ZofData.values(self, int n, vector[int] variable_ids) -> list[float]

        Returns the values of a set of variables at a specific position.

        Args:
            n: The position to look up.
            variable_ids: The variables to lookup specified by index.

        Returns:
            A list with the value of each variable at position n.
        """
        self._check()
        self._check_position(n)
        # Gathered without Python code in between, then handed out.
        cdef vector[float] result
        cdef int index
        for index in variable_ids:
            result.push_back(self._variable_values(index)[n])
        return result

    def set_value(self, int n, variable_index, float value):
        """ZofData.set_value(self, int n, variable_index, float value) -> None

        Sets the value of a variable at a specific position.

        Args:
            n: The position to set.
            variable_index: Can be the variable name or index.
            value: The value to set.
        """
        self._check()
        cdef int index = self._variable_index_or_minus_one(variable_index)
        cdef CZofData* aoi = self._aoi()
        self._check_position(n)
        self._variable_values(index)[n] = value
        aoi.resetTrees()

    def set_values(self, variable_index, values):
        """ZofData.set_values(self, variable_index, vector[float] values) -> None

        Sets all the values of a variable.

        Args:
            variable_index: Can be the variable name or index.
            values: The values to set.
        """
        cdef cnp.ndarray converted = _as_float_values(values)
        self._check()
        cdef int index = self._variable_index_or_minus_one(variable_index)
        cdef CZofData* aoi = self._aoi()
        cdef int size = aoi.matrixSize()
        cdef Py_ssize_t given = cnp.PyArray_DIM(converted, 0)
        if given != size:
            raise IndexError("Size mismatch. Matrix size is " + str(size) + " while values are " +
                             str(given) + ".")
        self._check_variable(index)
        _copy_values_in(aoi, index, converted, 0, size)

    # Spatial queries.

    def at_global_xy(self, float x, float y, variable_list, bint use_tree=False):
        """ZofData.at_global_xy(self, float x, float y, variable_list, bool use_tree=False) -> list[float] | None

        Returns the values of a set of variables at a specific global position.

        Args:
            x: The x coordinate of the global position to lookup.
            y: The y coordinate of the global position to lookup.
            variable_list: The variables to lookup. Can be the variable name or index.
            use_tree: If true, the first call will construct a search tree to speed up future searches.

        Returns:
            A list of the values found or None if nothing is found.
        """
        self._check()
        cdef GlobalPoint found = self.thisptr.extractGlobalPoint(<double>x, <double>y, use_tree)
        if found.index < 0:
            return None
        return self._values_found(found, variable_list)

    cdef list _values_found(self, GlobalPoint& found, variable_list):
        """The values of found (this AOI's answer to a global lookup) picked
        by variable_list: names are looked up in this AOI."""
        cdef Py_ssize_t count = found.values.size()
        cdef list result = []
        for variable in variable_list:
            if type(variable) is str:
                # Iterating variable_list may have run Python code.
                self._check()
                variable = self.thisptr.variableIndex(variable)
            elif type(variable) is not int:
                raise ValueError("Expected integer or string for variable")
            if variable < 0 or variable >= count:
                raise IndexError("Variable index out of range.")
            result.append(found.values[<Py_ssize_t>variable])
        return result

    def lookup_variables(self, float x, float y, variable_list):
        """ZofData.lookup_variables(self, float x, float y, variable_list) -> list[float] | None

        Returns the values of a set of variables at a specific pixel position.

        Args:
            x: The x coordinate of the pixel position to lookup.
            y: The y coordinate of the pixel position to lookup.
            variable_list: The variables to lookup specified by their name.

        Returns:
            A list of the values found or None if nothing is found.
        """
        self._check()
        encoded = [variable.encode("utf-8") for variable in variable_list]
        cdef vector[string] names = encoded
        cdef vector[float] values
        self._check()
        if not self.thisptr.lookupVariables(x, y, names, values):
            return None
        return values

    def arclength(self, point_a, point_b, int steps):
        """ZofData.arclength(self, point_a, point_b, int steps) -> float | None

        Returns the arclength between two points.

            The points are defined by their x,y coordinates only. It does not check that the points are on the
            surface of the data. If there are any gaps or holes in between the points, they will be included in
            the overall length using a straight line across the gap.

        Args:
            point_a: The x,y coordinates of the first point.
            point_b: The x,y coordinates of the second point.
            steps: The number of steps across the surface used in the calculation

        Returns:
            The distance between the two points on the Data surface
        """
        self._check()
        if type(point_a) is not list and type(point_a) is not tuple:
            raise TypeError("Expected array or tuple.")
        if type(point_b) is not list and type(point_b) is not tuple:
            raise TypeError("Expected array or tuple.")
        if len(point_a) != 2 or len(point_b) != 2:
            raise IndexError("The point size should be 2")
        cdef double ax = point_a[0]
        cdef double ay = point_a[1]
        cdef double bx = point_b[0]
        cdef double by = point_b[1]
        cdef optional[double] length = core_arclength(self._aoi()[0], ax, ay, bx, by, steps)
        if not length.has_value():
            return None
        return <double><float>length.value()
