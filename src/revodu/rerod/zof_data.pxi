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

cdef object _as_float_values(object values):
    """values as a 1-D, C-contiguous, aligned, native float32 numpy array (of
    the base ndarray type) whose elements are float(element) rounded to single
    precision.

    A numeric 1-D numpy array is converted without a per-element Python
    conversion, and one that already is such an array comes back as it is (no
    copy); anything else is taken element by element, like a vector[float]
    argument. Callers read the result only in a stretch without Python code
    (see _copy_values_in), so nothing can free or move its buffer meanwhile;
    the conversion itself may run Python code or drop the interpreter lock, so
    it comes before any core pointer is taken."""
    cdef vector[float] converted
    cdef cnp.ndarray array
    if isinstance(values, np.ndarray):
        # The base type: a subclass's indexing or attributes play no part later.
        array = np.asarray(values)
        if cnp.PyArray_NDIM(array) == 1 and array.dtype.kind in "biuf":
            if _is_float32_buffer(array):
                return array
            if not (array.dtype.kind == "f" and array.dtype.itemsize <= 8):
                # float(element) widens to double first; keep that rounding.
                array = array.astype(np.float64)
            result = np.empty(cnp.PyArray_DIM(array, 0), dtype=np.float32)
            # Values beyond float32 become infinities silently, as they do
            # element by element; numpy would warn about the cast.
            with np.errstate(over="ignore"):
                np.copyto(result, array, casting="unsafe")
            return result
    converted = values
    result = np.empty(converted.size(), dtype=np.float32)
    if converted.size() > 0:
        memcpy(cnp.PyArray_DATA(result), converted.data(), converted.size() * sizeof(float))
    return result


cdef bint _is_float32_buffer(cnp.ndarray array):
    return (cnp.PyArray_NDIM(array) == 1 and cnp.PyArray_TYPE(array) == cnp.NPY_FLOAT32 and
            cnp.PyArray_ISNOTSWAPPED(array) and cnp.PyArray_IS_C_CONTIGUOUS(array) and
            cnp.PyArray_ISALIGNED(array))


# The copies between numpy buffers and the core's value buffers are plain C
# loops: they keep the interpreter lock, so no other thread can replace the
# AOIs (and free the buffers) while they run, and no Python code runs in them.

cdef int _copy_values_in(CZofData* aoi, int index, cnp.ndarray values, Py_ssize_t start,
                         Py_ssize_t count) except -1:
    """Copies values[start:start + count] (an array from _as_float_values) into
    variable index of aoi and drops the AOI's lookup cache. The caller has
    checked that the variable exists and holds count values; the bounds of
    values are checked here, against its size at this moment."""
    cdef float* target = aoi.variableData(index)
    if start < 0 or count < 0 or start + count > cnp.PyArray_DIM(values, 0):
        raise RuntimeError("The values changed size while they were being stored.")
    if count > 0 and target != NULL:
        memcpy(target, <float*>cnp.PyArray_DATA(values) + start, count * sizeof(float))
    aoi.resetTrees()
    return 0


cdef void _copy_values_out(const float* source, char* target, Py_ssize_t stride,
                           Py_ssize_t count) nogil:
    """Copies count float32 values into a field of a structured array whose
    records are stride bytes apart (target points at the field of record 0)."""
    cdef Py_ssize_t i
    if stride == <Py_ssize_t>sizeof(float):
        memcpy(target, source, count * sizeof(float))
        return
    for i in range(count):
        memcpy(target + i * stride, source + i, sizeof(float))


cdef object _float32_records(object variables, vector[string]& names, vector[Py_ssize_t]& offsets):
    """The dtype of a structured array with one float32 field per name of
    variables, in order, as np.zeros(..., dtype=list(zip(...))) builds it
    (numpy's errors pass through); fills names with the names as UTF-8 and
    offsets with each field's byte offset. All the Python work of the array
    readers, done before they touch the core."""
    dtype = np.dtype(list(zip(variables, [np.float32] * len(variables))))
    names.clear()
    offsets.clear()
    fields = dtype.fields
    for name in variables:
        names.push_back(name)
        offsets.push_back(fields[name][1])
    return dtype


cdef str _text(const string& text):
    """A core string (UTF-8) as a str."""
    return text


cdef _check_no_nul(str text, str what):
    if text is not None and "\0" in text:
        raise ValueError(what + " must not contain a NUL character.")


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

    def _ZofData__check_thisptr(self):
        """ZofData.__check_thisptr(self)"""
        self._check()

    def clear(self):
        """ZofData.clear(self) -> None

        Clears this object of all data.
        """
        self._check()
        self.thisptr.clear()
        self.thisptr.resetTrees()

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
        self._check()
        return <int>self.thisptr.numRows()

    def num_columns(self):
        """ZofData.num_columns(self) -> int

        Returns the number of columns in the data matrix.
        """
        self._check()
        return <int>self.thisptr.numColumns()

    def num_variables(self):
        """ZofData.num_variables(self) -> int

        Returns the number of variables in the data matrix.
        """
        self._check()
        return self.thisptr.numVariables()

    def matrix_size(self):
        """ZofData.matrix_size(self) -> int

        Returns the size of the data matrix.
        """
        self._check()
        return self.thisptr.matrixSize()

    def variable_name(self, int n):
        """ZofData.variable_name(self, int n) -> str

        Returns the name of a variable.

        Args:
            n: The index of the variable to look up.

        Returns:
            The name of the variable, or an empty string if there is no variable n.
        """
        self._check()
        return self.thisptr.variableName(n)

    def variable_description(self, int n):
        """ZofData.variable_description(self, int n) -> str

        Returns the description of a variable.

        Args:
            n: The index of the variable to look up.

        Returns:
            The description of the variable, or an empty string if there is no variable n.
        """
        self._check()
        return self.thisptr.variableDescription(n)

    def variable_type(self, int n):
        """ZofData.variable_type(self, int n) -> ZofDataVariableType

        Returns the type of a variable.

        Args:
            n: The index of the variable to look up.

        Returns:
            The type of the variable; ZofDataVariableType.Unknown if there is no variable n.
        """
        self._check()
        return ZofDataVariableType(self.thisptr.variableType(n))

    def variable_index(self, str variable):
        """ZofData.variable_index(self, str variable) -> int

        Returns the index of a variable specified by its name.

        Args:
            variable: The name of the variable to search for.

        Returns:
            Position in the array if found, else -1.
        """
        self._check()
        return self.thisptr.variableIndex(variable)

    # Values and arrays.

    # Arguments that stay Python objects are compared and converted by the
    # helpers below, which may run Python code (comparisons, __index__) that
    # can reload the data set or change the AOI. So each one reads what it
    # needs from the AOI before it runs Python code, and its callers check the
    # object and the index again before they touch the AOI.

    cdef int _extreme_index(self, variable_index) except -2:
        """The variable index of find_minimum and find_maximum (a name whose
        type is exactly str, or an index object)."""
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

    cdef int _setter_index(self, variable_index) except -2:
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
        cdef int index = self._extreme_index(variable_index)
        self._check()
        self._check_variable(index)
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
        self._check()
        cdef int index = self._extreme_index(variable_index)
        self._check()
        self._check_variable(index)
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
        self._check()
        cdef int size = self.thisptr.matrixSize()
        result = np.zeros(size, dtype=dtype)
        # From here on no Python code runs until the values are copied.
        self._check()
        if self.thisptr.matrixSize() != size:
            raise RuntimeError("The AOI changed while its values were being read.")
        cdef char* records = <char*>cnp.PyArray_DATA(result)
        for i in range(names.size()):
            index = self.thisptr.variableIndex(names[i])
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
        cdef int index = self._setter_index(variable_index)
        self._check()
        self._check_position(n)
        self._variable_values(index)[n] = value
        self.thisptr.resetTrees()

    def set_values(self, variable_index, values):
        """ZofData.set_values(self, variable_index, vector[float] values) -> None

        Sets all the values of a variable.

        Args:
            variable_index: Can be the variable name or index.
            values: The values to set.
        """
        cdef cnp.ndarray converted = _as_float_values(values)
        self._check()
        cdef int index = self._setter_index(variable_index)
        self._check()
        cdef int size = self.thisptr.matrixSize()
        cdef Py_ssize_t given = cnp.PyArray_DIM(converted, 0)
        if given != size:
            raise IndexError("Size mismatch. Matrix size is " + str(size) + " while values are " +
                             str(given) + ".")
        self._check_variable(index)
        _copy_values_in(self.thisptr, index, converted, 0, size)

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
        self._check()
        cdef optional[double] length = core_arclength(self.thisptr[0], ax, ay, bx, by, steps)
        if not length.has_value():
            return None
        return <double><float>length.value()
