cimport cython
cimport numpy as cnp
from libc.string cimport memcpy
from libcpp.string cimport string
from libcpp.vector cimport vector

from revodu.rerod.core_data cimport CZofData, CZofDataSet
from revodu.rerod.core_data cimport GlobalPoint
from revodu.rerod.core_spatial cimport aoiArea, arclength as core_arclength
from revodu.rerod.cpp_optional cimport optional


# Values cross between numpy and the core as contiguous float32 buffers; these
# helpers keep that in one place for ZofData and ZofDataSet.

cdef object _float32_view(float* data, Py_ssize_t count):
    """A writable 1-D float32 numpy array over count values at data (no copy).

    The caller keeps the owner of the memory alive while the array is used."""
    cdef cnp.npy_intp dims[1]
    dims[0] = count
    return cnp.PyArray_SimpleNewFromData(1, dims, cnp.NPY_FLOAT32, <void*>data)


cdef object _as_float_values(object values):
    """values as a 1-D numpy array whose elements convert to float32 exactly as
    float(element) rounded to single precision would.

    Numeric 1-D numpy arrays pass without a per-element Python conversion (a
    float32 array, strided or not, is used as it is); anything else is taken
    element by element, like a vector[float] argument."""
    cdef vector[float] converted
    if isinstance(values, np.ndarray) and values.ndim == 1 and values.dtype.kind in "biuf":
        if values.dtype.kind == "f" and values.dtype.itemsize <= 8:
            return values
        # float(element) widens to double first; keep that rounding.
        return values.astype(np.float64)
    converted = values
    result = np.empty(converted.size(), dtype=np.float32)
    if converted.size() > 0:
        memcpy(cnp.PyArray_DATA(result), converted.data(), converted.size() * sizeof(float))
    return result


cdef _store_values(CZofData* aoi, int index, object values):
    """Writes the converted values (see _as_float_values) into variable index of
    aoi, whose count must equal len(values), and drops the AOI's lookup cache."""
    cdef Py_ssize_t count = len(values)
    cdef float* target = aoi.variableData(index)
    if count > 0 and target != NULL:
        if values.dtype == np.float32:
            _float32_view(target, count)[...] = values
        else:
            # Values beyond float32 become infinities silently, as they do
            # element by element; numpy would warn about the cast.
            with np.errstate(over="ignore"):
                _float32_view(target, count)[...] = values
    aoi.resetTrees()


cdef _check_no_nul(str text, str what):
    if text is not None and "\0" in text:
        raise ValueError(what + " must not contain a NUL character.")


# Its one reference, to the data set it views, can form no cycle.
@cython.no_gc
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
            source._ZofData__check_thisptr()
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
        return self.owner is None or (<ZofDataSet>self.owner).generation == self.generation

    def _ZofData__check_thisptr(self):
        """ZofData.__check_thisptr(self)"""
        if not self._is_valid():
            raise ValueError("C++ object pointer for " + self.__class__.__name__ +
                             " has not been initialized properly.")

    def clear(self):
        """ZofData.clear(self) -> None

        Clears this object of all data.
        """
        self._ZofData__check_thisptr()
        self.thisptr.clear()
        self.thisptr.resetTrees()

    def copy(self):
        """ZofData.copy(self) -> ZofData

        Returns a copy of this.
        """
        self._ZofData__check_thisptr()
        return ZofData(self)

    def num_rows(self):
        """ZofData.num_rows(self) -> int

        Returns the number of rows in the data matrix.
        """
        self._ZofData__check_thisptr()
        return <int>self.thisptr.numRows()

    def num_columns(self):
        """ZofData.num_columns(self) -> int

        Returns the number of columns in the data matrix.
        """
        self._ZofData__check_thisptr()
        return <int>self.thisptr.numColumns()

    def num_variables(self):
        """ZofData.num_variables(self) -> int

        Returns the number of variables in the data matrix.
        """
        self._ZofData__check_thisptr()
        return self.thisptr.numVariables()

    def matrix_size(self):
        """ZofData.matrix_size(self) -> int

        Returns the size of the data matrix.
        """
        self._ZofData__check_thisptr()
        return self.thisptr.matrixSize()

    def variable_name(self, int n):
        """ZofData.variable_name(self, int n) -> str

        Returns the name of a variable.

        Args:
            n: The index of the variable to look up.

        Returns:
            The name of the variable, or an empty string if there is no variable n.
        """
        self._ZofData__check_thisptr()
        return self.thisptr.variableName(n)

    def variable_description(self, int n):
        """ZofData.variable_description(self, int n) -> str

        Returns the description of a variable.

        Args:
            n: The index of the variable to look up.

        Returns:
            The description of the variable, or an empty string if there is no variable n.
        """
        self._ZofData__check_thisptr()
        return self.thisptr.variableDescription(n)

    def variable_type(self, int n):
        """ZofData.variable_type(self, int n) -> ZofDataVariableType

        Returns the type of a variable.

        Args:
            n: The index of the variable to look up.

        Returns:
            The type of the variable; ZofDataVariableType.Unknown if there is no variable n.
        """
        self._ZofData__check_thisptr()
        return ZofDataVariableType(self.thisptr.variableType(n))

    def variable_index(self, str variable):
        """ZofData.variable_index(self, str variable) -> int

        Returns the index of a variable specified by its name.

        Args:
            variable: The name of the variable to search for.

        Returns:
            Position in the array if found, else -1.
        """
        self._ZofData__check_thisptr()
        return self.thisptr.variableIndex(variable)

    # Values and arrays.

    cdef int _extreme_index(self, variable_index) except -2:
        cdef int index
        if type(variable_index) is str:
            index = self.thisptr.variableIndex(variable_index)
            if index == -1:
                raise ValueError(variable_index + " is not a valid variable")
            variable_index = index
        if variable_index < 0 or variable_index >= self.thisptr.numVariables():
            raise IndexError("Variable index out of range.")
        return variable_index

    def find_minimum(self, variable_index):
        """ZofData.find_minimum(self, variable_index) -> tuple(float, int) | tuple(None, None)

        Returns the minimum value and its position for a given variable in the dataset.

        Only points with a correlation value of at least 0 are considered.

        Args:
            variable_index: Can be the variable name or index.

        Returns:
            The minimum value and its grid index, or (None, None) if there is none.
        """
        self._ZofData__check_thisptr()
        cdef int index = self._extreme_index(variable_index)
        cdef float value = 0.0
        cdef int position = self.thisptr.findMinimum(index, value)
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
        self._ZofData__check_thisptr()
        cdef int index = self._extreme_index(variable_index)
        cdef float value = 0.0
        cdef int position = self.thisptr.findMaximum(index, value)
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
        self._ZofData__check_thisptr()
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
        self._ZofData__check_thisptr()
        cdef int size = self.thisptr.matrixSize()
        cdef int index
        result = np.zeros(size, dtype=list(zip(variables, [np.float32] * len(variables))))
        for name in variables:
            index = self.thisptr.variableIndex(name)
            if index < 0:
                raise ValueError("Could not find variable " + name)
            if size > 0:
                result[name] = _float32_view(self._variable_values(index), size)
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
        self._ZofData__check_thisptr()
        self._check_position(n)
        result = []
        for index in variable_ids:
            result.append(self._variable_values(index)[n])
        return result

    def set_value(self, int n, variable_index, float value):
        """ZofData.set_value(self, int n, variable_index, float value) -> None

        Sets the value of a variable at a specific position.

        Args:
            n: The position to set.
            variable_index: Can be the variable name or index.
            value: The value to set.
        """
        self._ZofData__check_thisptr()
        if isinstance(variable_index, str):
            variable_index = self.variable_index(variable_index)
        self._check_position(n)
        if variable_index < 0 or variable_index >= self.thisptr.numVariables():
            raise IndexError("Variable index out of range.")
        self._variable_values(variable_index)[n] = value
        self.thisptr.resetTrees()

    def set_values(self, variable_index, values):
        """ZofData.set_values(self, variable_index, vector[float] values) -> None

        Sets all the values of a variable.

        Args:
            variable_index: Can be the variable name or index.
            values: The values to set.
        """
        values = _as_float_values(values)
        self._ZofData__check_thisptr()
        if isinstance(variable_index, str):
            variable_index = self.variable_index(variable_index)
        cdef int size = self.thisptr.matrixSize()
        if len(values) != size:
            raise IndexError("Size mismatch. Matrix size is " + str(size) + " while values are " +
                             str(len(values)) + ".")
        if variable_index < 0 or variable_index >= self.thisptr.numVariables():
            raise IndexError("Variable index out of range.")
        _store_values(self.thisptr, variable_index, values)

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
        self._ZofData__check_thisptr()
        cdef GlobalPoint found = self.thisptr.extractGlobalPoint(<double>x, <double>y, use_tree)
        if found.index < 0:
            return None
        cdef Py_ssize_t count = found.values.size()
        result = []
        for variable in variable_list:
            if type(variable) is str:
                variable = self.variable_index(variable)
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
        self._ZofData__check_thisptr()
        encoded = [variable.encode("utf-8") for variable in variable_list]
        cdef vector[string] names = encoded
        cdef vector[float] values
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
        self._ZofData__check_thisptr()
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
        cdef optional[double] length = core_arclength(self.thisptr[0], ax, ay, bx, by, steps)
        if not length.has_value():
            return None
        return <double><float>length.value()
