cimport cython
cimport numpy as cnp
from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_FromStringAndSize
from libc.string cimport memcpy
from libc.stdint cimport uint64_t
from libcpp.pair cimport pair
from libcpp.string cimport string

from revodu.rerod.core_analysis cimport TensorType as CTensorType, computeCurvature, computeStrain, smooth as core_smooth
from revodu.rerod.core_data cimport CZofData, CZofDataSet
from libc.stdint cimport int32_t
from libcpp.set cimport set as cpp_set
from revodu.rerod.core_geometry cimport transformDataSet
from revodu.rerod.cpp_optional cimport optional

# The .out format keeps sizes and positions in 32-bit signed integers.
cdef uint64_t _MAX_IMAGE_SIZE = 0x7FFFFFFF


# What a method read from one AOI before it ran Python code: the AOI's
# index, the index of a variable in it (-1 for none) and its number of points.
cdef struct _AoiUse:
    int aoi
    int variable
    int size


cdef str _size_mismatch(Py_ssize_t size, Py_ssize_t given):
    return "Size mismatch. Matrix size is " + str(size) + " while values are " + str(given) + "."


# It refers to nothing but a str or None, so it can form no cycle.
@cython.no_gc
cdef class ZofDataSet:
    """Holds all the Zof data in a data file.

    This is the main data class. It has access and can modify all the different AOIs in a dataset. It is
    an iterable class that returns all ZofData for each AOI in the dataset.
    """
    cdef CZofDataSet* thisptr
    cdef object _file_name
    # Bumped whenever the AOIs are replaced as a whole (a successful load):
    # ZofData views made before then refuse to touch the AOIs they pointed to.
    cdef unsigned long long generation

    def __cinit__(self, other=None):
        self.thisptr = NULL
        self._file_name = None
        self.generation = 0
        if not other:
            self.thisptr = new CZofDataSet()
        elif type(other) is ZofDataSet:
            self.thisptr = new CZofDataSet((<ZofDataSet>other).thisptr[0])
            self._file_name = (<ZofDataSet>other)._file_name
        else:
            raise TypeError("other is not a ZofDataSet")

    def __dealloc__(self):
        if self.thisptr != NULL:
            del self.thisptr
            self.thisptr = NULL

    def __getitem__(self, int idx):
        return self.data(idx)

    def _ZofDataSet__check_thisptr(self):
        """ZofDataSet.__check_thisptr(self)"""
        if self.thisptr == NULL:
            raise ValueError("C++ object pointer for " + self.__class__.__name__ +
                             " has not been initialized properly.")

    def _ZofDataSet__is_hdf5(self, file_name):
        """ZofDataSet.__is_hdf5(self, file_name)

        Tells an HDF5 dataset name ("path/to/file.h5:out:index") from a .out path.

        Returns:
            The list [HDF5 file path, dataset key] for an HDF5 dataset name, else None.
        """
        pieces = file_name.split(":out:")
        if len(pieces) == 2 and pieces[0].endswith(".h5"):
            return [pieces[0], pieces[1]]
        return None

    cdef _replace_content(self, CZofDataSet* fresh):
        """Takes over the content of fresh (leaving it the old one)."""
        self.thisptr.swap(fresh[0])
        self.generation += 1

    cdef int _check_generation(self, unsigned long long generation) except -1:
        """Raises when the AOIs were replaced since generation was read: a
        method that ran Python code (conversions of its arguments, callbacks)
        calls it before it touches the AOIs again."""
        if self.generation != generation:
            raise RuntimeError("The data set was reloaded during the call; its AOIs were replaced.")
        return 0

    cdef int _check_unchanged(self, unsigned long long generation,
                              const vector[_AoiUse]& uses) except -1:
        """Raises unless nothing a method read from the AOIs changed while it
        ran Python code (argument conversions, callbacks, making arrays): the
        AOIs were not replaced since generation was read, and each AOI of uses
        still has its number of points and the variable of its index. Methods
        call it right before a stretch of core calls without Python code, which
        then uses only what uses records."""
        self._check_generation(generation)
        cdef CZofData* aoi
        cdef size_t n
        for n in range(uses.size()):
            aoi = self.thisptr.data(uses[n].aoi)
            if (aoi == NULL or aoi.matrixSize() != uses[n].size or
                    uses[n].variable >= aoi.numVariables()):
                raise RuntimeError("The AOIs of the data set changed during the call.")
        return 0

    cdef vector[_AoiUse] _variables_in_every_aoi(self, const vector[string]& names) except *:
        """For each name, in order, and each AOI, in order: the AOI, the index
        of the variable of that name in it and its points; raises for the first
        name that an AOI lacks. Touches only the core."""
        cdef vector[_AoiUse] uses
        cdef _AoiUse use
        cdef size_t i
        cdef int k
        for i in range(names.size()):
            for k in range(self.thisptr.numData()):
                use.aoi = k
                use.variable = self.thisptr.data(k).variableIndex(names[i])
                use.size = self.thisptr.data(k).matrixSize()
                if use.variable < 0:
                    raise ValueError("Could not find variable " + _text(names[i]))
                uses.push_back(use)
        return uses

    cdef long long _total_points(self):
        cdef long long total = 0
        cdef int k
        for k in range(self.thisptr.numData()):
            total += self.thisptr.data(k).matrixSize()
        return total

    def copy(self):
        """ZofDataSet.copy(self) -> ZofDataSet

        Returns a copy of the data set.
        """
        self._ZofDataSet__check_thisptr()
        return ZofDataSet(self)

    def load_from_data(self, bytes buffer, str file_name):
        """ZofDataSet.load_from_data(self, bytes buffer, str file_name) -> None

        Loads the data set from a memory buffer and takes the given name as its file name.

        Args:
            buffer: The bytes of a data set in the .out format.
            file_name: The name to record as the data set's file name.
        """
        self._ZofDataSet__check_thisptr()
        cdef const char* data = buffer
        self._decode(data, <size_t>len(buffer), file_name)

    cdef _decode(self, const void* data, size_t size, file_name):
        """Decodes size bytes at data into a fresh data set that replaces this
        one's content only on success; then records file_name."""
        cdef CZofDataSet* fresh = new CZofDataSet()
        cdef bint decoded = False
        try:
            decoded = fresh.decode(data, size, False)
            if decoded:
                self._replace_content(fresh)
        finally:
            del fresh
        if not decoded:
            raise ValueError("Unable to decode memory buffer")
        self._file_name = file_name

    def load(self, str file_name):
        """ZofDataSet.load(self, str file_name) -> None

        Loads a data file.

        Args:
            file_name: The path of a .out file, or an HDF5 dataset name
                ("path/to/file.h5:out:index").
        """
        self._ZofDataSet__check_thisptr()
        hdf5 = self._ZofDataSet__is_hdf5(file_name)
        cdef CZofDataSet* fresh
        cdef bint loaded = False
        if hdf5 is not None:
            path, key = hdf5
            # The key needs no check: the membership test refuses any key
            # that names no dataset of group out.
            raw = _hdf5_load(path, key)
            if type(self).load_from_data is ZofDataSet.load_from_data:
                self._decode(cnp.PyArray_DATA(raw), <size_t>raw.nbytes, file_name)
            else:
                self.load_from_data(raw.tobytes(), file_name)
        else:
            _check_no_nul(file_name, "File name")
            fresh = new CZofDataSet()
            try:
                loaded = fresh.load(file_name)
                if loaded:
                    self._replace_content(fresh)
            finally:
                del fresh
            if not loaded:
                raise NameError("Unable to find file: " + file_name + " or file is corrupted")
        self._file_name = file_name

    def save(self, str file_name=None):
        """ZofDataSet.save(self, str file_name=None) -> None

        Saves the data set to a .out file or an HDF5 dataset.

        Args:
            file_name: The path of a .out file or an HDF5 dataset name in the form
                "path/to/file.h5:out:index". Defaults to the data set's file name.
        """
        self._ZofDataSet__check_thisptr()
        if file_name is None:
            file_name = self._file_name
            if file_name is None:
                raise NameError("A file name is required")
        hdf5 = self._ZofDataSet__is_hdf5(file_name)
        if hdf5 is not None:
            path, key = hdf5
            _check_hdf5_target(path, key)
            # Encoded before the file is touched; the new dataset is written
            # under a staging name of the root group (never listed with group
            # out) and then takes the key's place, so a failure or interrupt
            # leaves the key holding either the old or the new data set.
            _hdf5_save(path, key, np.frombuffer(self.export_raw(), dtype=np.uint8), file_name)
        else:
            _check_no_nul(file_name, "File name")
            if not self.thisptr.save(file_name):
                _raise_if_interrupted()  # Ctrl-C while it waited on a FIFO
                raise OSError("Unable to save file: " + file_name)

    def variables(self):
        """ZofDataSet.variables(self) -> list[str]

        Returns the distinct names of the variables of all AOIs, in the order they first come.
        """
        self._ZofDataSet__check_thisptr()
        return self._variable_names()

    def variables_descriptions(self):
        """ZofDataSet.variables_descriptions(self) -> list[str]

        Returns the descriptions of the variables, one for each name of variables().
        """
        self._ZofDataSet__check_thisptr()
        return self._variable_descriptions()

    def variables_types(self):
        """ZofDataSet.variables_types(self) -> list[ZofDataVariableType]

        Returns the types of the variables, one for each name of variables().
        """
        self._ZofDataSet__check_thisptr()
        return self._variable_types()

    cdef vector[pair[int, int]] _first_variables(self):
        """(AOI, variable) of each variable whose name has not come before,
        walking the AOIs and their variables in order. Touches only the core."""
        cdef vector[pair[int, int]] found
        cdef cpp_set[string] seen
        cdef CZofData* aoi
        cdef int k, i
        for k in range(self.thisptr.numData()):
            aoi = self.thisptr.data(k)
            for i in range(aoi.numVariables()):
                if seen.insert(aoi.variableName(i)).second:
                    found.push_back(pair[int, int](k, i))
        return found

    # The three readers below gather from the core first and make Python
    # objects afterwards.

    cdef list _variable_names(self):
        cdef vector[string] texts
        cdef vector[pair[int, int]] entries = self._first_variables()
        cdef pair[int, int] entry
        for entry in entries:
            texts.push_back(self.thisptr.data(entry.first).variableName(entry.second))
        return _texts(texts)

    cdef list _variable_descriptions(self):
        cdef vector[string] texts
        cdef vector[pair[int, int]] entries = self._first_variables()
        cdef pair[int, int] entry
        for entry in entries:
            texts.push_back(self.thisptr.data(entry.first).variableDescription(entry.second))
        return _texts(texts)

    cdef list _variable_types(self):
        cdef vector[int] codes
        cdef vector[pair[int, int]] entries = self._first_variables()
        cdef pair[int, int] entry
        cdef size_t n
        for entry in entries:
            codes.push_back(self.thisptr.data(entry.first).variableType(entry.second))
        cdef list result = []
        for n in range(codes.size()):
            result.append(ZofDataVariableType(codes[n]))
        return result

    def export_raw(self):
        """ZofDataSet.export_raw(self) -> bytes

        Returns the raw data in the .out format.
        """
        self._ZofDataSet__check_thisptr()
        cdef uint64_t size = self.thisptr.encodedSize()
        if size > _MAX_IMAGE_SIZE:
            raise ValueError("The data set is too large for the .out format (" + str(size) +
                             " bytes).")
        result = PyBytes_FromStringAndSize(NULL, <Py_ssize_t>size)
        if not self.thisptr.encodeInto(PyBytes_AS_STRING(result), <size_t>size, False):
            raise ValueError("Unable to encode the data set.")
        return result

    def file_name(self):
        """ZofDataSet.file_name(self) -> str | None

        Returns the file name of the data set, or None if there is none.
        """
        self._ZofDataSet__check_thisptr()
        return self._file_name

    def set_file_name(self, str file_name):
        """ZofDataSet.set_file_name(self, str file_name) -> None

        Sets the file name of the data set.

        Args:
            file_name: The new file name, or None.
        """
        self._ZofDataSet__check_thisptr()
        self._file_name = file_name

    def reference_image(self):
        """ZofDataSet.reference_image(self) -> str

        Returns the file name of the reference image.
        """
        self._ZofDataSet__check_thisptr()
        return self.thisptr.referenceImage()

    def set_reference_image(self, str file_name):
        """ZofDataSet.set_reference_image(self, str file_name) -> None

        Sets the file name of the reference image.

        Args:
            file_name: The file name of the reference image.
        """
        self._ZofDataSet__check_thisptr()
        cdef string name = file_name
        _check_no_nul(file_name, "Image name")
        self.thisptr.setReferenceImage(name)

    def deformed_image(self):
        """ZofDataSet.deformed_image(self) -> str

        Returns the file name of the deformed image.
        """
        self._ZofDataSet__check_thisptr()
        return self.thisptr.deformedImage()

    def set_deformed_image(self, str file_name):
        """ZofDataSet.set_deformed_image(self, str file_name) -> None

        Sets the file name of the deformed image.

        Args:
            file_name: The file name of the deformed image.
        """
        self._ZofDataSet__check_thisptr()
        cdef string name = file_name
        _check_no_nul(file_name, "Image name")
        self.thisptr.setDeformedImage(name)

    def num_data(self):
        """ZofDataSet.num_data(self) -> int

        Returns the number of AOIs in the data set.
        """
        self._ZofDataSet__check_thisptr()
        return self.thisptr.numData()

    def data(self, int n):
        """ZofDataSet.data(self, int n) -> ZofData

        Returns the data of one AOI.

        Args:
            n: The index of the AOI.

        Returns:
            A ZofData view of the AOI: changes made through it change this data set.
        """
        self._ZofDataSet__check_thisptr()
        cdef int count = self.thisptr.numData()
        if n < 0 or n >= count:
            raise IndexError("Index " + str(n) + " outside valid range (0, " + str(count - 1) + ")")
        cdef ZofData view = ZofData(None, yes_create_the_object_i_know_what_i_do=True)
        # Making the view may have run Python code (a collection): look again.
        count = self.thisptr.numData()
        if n >= count:
            raise IndexError("Index " + str(n) + " outside valid range (0, " + str(count - 1) + ")")
        view.thisptr = self.thisptr.data(n)
        view.owner = self
        view.generation = self.generation
        return view

    def matrix_size(self):
        """ZofDataSet.matrix_size(self) -> int

        Returns the number of points of all AOIs together.
        """
        self._ZofDataSet__check_thisptr()
        return self._total_points()

    def get_values(self, variables):
        """ZofDataSet.get_values(self, variables) -> np.ndarray

        Returns a numpy array for the variables for all AOIs.

        The triangulation() function returns indices into this array.

        Args:
            variables: List of variable names.

        Returns:
            A numpy array of the values found.
        """
        self._ZofDataSet__check_thisptr()
        cdef vector[string] names
        cdef vector[Py_ssize_t] fields
        cdef const float* source
        cdef size_t n
        cdef Py_ssize_t offset = 0
        dtype = _float32_records(variables, names, fields)
        cdef Py_ssize_t stride = dtype.itemsize
        cdef unsigned long long generation = self.generation
        # The names are checked before anything is sized, and the array is
        # sized by the points of AOIs that hold every variable asked for.
        cdef vector[_AoiUse] uses = self._variables_in_every_aoi(names)
        cdef Py_ssize_t total = self._total_points()
        result = np.zeros(total, dtype=dtype)
        # Making the array may have run Python code; from here on none runs
        # until the values are copied.
        self._check_unchanged(generation, uses)
        cdef char* records = <char*>cnp.PyArray_DATA(result)
        cdef int aois = self.thisptr.numData()
        for n in range(uses.size()):
            if <int>(n % aois) == 0:
                offset = 0
            source = self.thisptr.data(uses[n].aoi).variableData(uses[n].variable)
            if uses[n].size > 0 and source != NULL:
                _copy_values_out(source, records + offset * stride + fields[n // aois], stride,
                                 uses[n].size)
            offset += uses[n].size
        return result

    def set_values(self, variables):
        """ZofDataSet.set_values(self, variables) -> None

        Sets the values for an existing variable in the dataset.

        Args:
            variables: Dictionary or numpy structured array of variables with the values to set
        """
        self._ZofDataSet__check_thisptr()
        cdef CZofData* aoi
        cdef int k, index, size
        cdef Py_ssize_t offset
        cdef string name_text
        cdef cnp.ndarray part
        cdef vector[_AoiUse] uses
        cdef _AoiUse use
        cdef size_t w
        cdef unsigned long long generation = self.generation
        if isinstance(variables, np.ndarray):
            names = variables.dtype.names
        elif isinstance(variables, dict):
            names = variables.keys()
        else:
            raise ValueError("Expected dict or numpy structured array.")
        # Everything is checked and converted (into float32 arrays) before the
        # first value is written, so a failing call leaves the data set as it
        # was. Fetching and slicing a column may run Python code, so each AOI
        # is looked up afresh, and all of them are checked again right before
        # the writes, which then run without Python code in between.
        parts = []
        for name in names:
            column = variables[name]
            offset = 0
            k = 0
            while True:
                self._check_generation(generation)
                if k >= self.thisptr.numData():
                    break
                if k == 0:
                    name_text = name
                aoi = self.thisptr.data(k)
                index = aoi.variableIndex(name_text)
                if index < 0:
                    raise ValueError("Could not find variable " + name)
                size = aoi.matrixSize()
                part = _as_float_values(column[offset:offset + size])
                if cnp.PyArray_DIM(part, 0) != size:
                    raise IndexError(_size_mismatch(size, cnp.PyArray_DIM(part, 0)))
                use.aoi = k
                use.variable = index
                use.size = size
                uses.push_back(use)
                parts.append(part)
                offset += size
                k += 1
        self._check_unchanged(generation, uses)
        for w in range(uses.size()):
            _copy_values_in(self.thisptr.data(uses[w].aoi), uses[w].variable, <cnp.ndarray>parts[w],
                            0, uses[w].size)

    def triangulation(self, int sub_sample=1):
        """ZofDataSet.triangulation(self, int sub_sample=1) -> np.ndarray

        Returns a triangulation for the dataset.

        Args:
            sub_sample: Sub-sampling value for data reduction.

        Returns:
            A n-by-3 numpy array of triangle indices, where n is the number of triangles.
        """
        self._ZofDataSet__check_thisptr()
        if sub_sample < 1 or sub_sample > 4:
            raise ValueError("sub_sample must be in range [1,4], got " + str(sub_sample))
        cdef vector[int32_t] indices
        indices.swap(self.thisptr.triangulation(sub_sample))
        cdef Py_ssize_t n = indices.size() // 3
        if n == 0:
            return None
        result = np.zeros([n, 3], dtype=np.int32)
        memcpy(cnp.PyArray_DATA(result), indices.data(), 3 * n * sizeof(int32_t))
        return result

    def range(self, str variable):
        """ZofDataSet.range(self, str variable) -> tuple(float, float)

        Returns the range of values for a variable.

        Only points with a correlation value of at least 0 count; NaN values are skipped.

        Args:
            variable: The name or description of the variable.

        Returns:
            The minimum and the maximum.
        """
        self._ZofDataSet__check_thisptr()
        cdef optional[pair[double, double]] found = self.thisptr.range(variable)
        if not found.has_value():
            raise ValueError("Error in calculating range for '" + variable + "'.")
        return (found.value().first, found.value().second)

    def sum_range(self, str variable_0, str variable_1):
        """ZofDataSet.sum_range(self, str variable_0, str variable_1) -> tuple(float, float)

        Returns the range of the sum of two variables.

        Only points with a correlation value of at least 0 count; NaN sums are skipped.

        Args:
            variable_0: The name or description of the first variable.
            variable_1: The name or description of the second variable.

        Returns:
            The minimum and the maximum of the sum.
        """
        self._ZofDataSet__check_thisptr()
        cdef optional[pair[double, double]] found = self.thisptr.sumRange(variable_0, variable_1)
        if not found.has_value():
            raise ValueError("Error in calculating range for the sum of variables '" + variable_0 +
                             "' and '" + variable_1 + "'.")
        return (found.value().first, found.value().second)

    def add_variables(self, variables):
        """ZofDataSet.add_variables(self, variables) -> list[str]

        Adds new variables to every AOI contained in the dataset.

        Args:
            variables: Name to description dictionary of the variables to add.

        Returns:
            A list of the unique variable names assigned to the variables.
        """
        self._ZofDataSet__check_thisptr()
        result = []
        for name in variables:
            result.append(self.add_variable(name, variables[name]))
        return result

    def add_variable(self, str variable_name, str variable_description,
                     variable_type=ZofDataVariableType.Unknown, values=_ADD_VARIABLE_VALUES):
        """ZofDataSet.add_variable(self, str variable_name, str variable_description, variable_type=ZofDataVariableType.Unknown, vector[float] values=[]) -> str

        Adds a variable to all AOIs in the dataset.

        Args:
            variable_name: Name of the variable to add.
            variable_description: Description of the variable to add.
            variable_type: Variable type.
            values: List of values for the new variable.

        Returns:
            The unique variable name assigned to the variable.
        """
        cdef cnp.ndarray converted = _as_float_values(values)
        self._ZofDataSet__check_thisptr()
        cdef string name = variable_name
        cdef string description = variable_description
        _check_no_nul(variable_name, "Variable name")
        _check_no_nul(variable_description, "Variable description")
        cdef CZofData* aoi
        cdef int k, index, size, count
        cdef Py_ssize_t offset = 0
        cdef Py_ssize_t part
        cdef Py_ssize_t given = cnp.PyArray_DIM(converted, 0)
        cdef vector[int] codes
        cdef vector[_AoiUse] uses
        cdef _AoiUse use
        cdef unsigned long long generation = self.generation
        # Check every AOI before adding anything, so a size error changes
        # nothing. Reading the type code may run Python code: the AOIs are
        # checked again before the first change, and from there on no Python
        # code runs.
        count = self.thisptr.numData()
        for k in range(count):
            codes.push_back(variable_type.value)
            self._check_generation(generation)
            size = self.thisptr.data(k).matrixSize()
            if given > 0:
                part = min(max(given - offset, 0), <Py_ssize_t>size)
                if part != size:
                    raise IndexError(_size_mismatch(size, part))
            use.aoi = k
            use.variable = -1
            use.size = size
            uses.push_back(use)
            offset += size
        self._check_unchanged(generation, uses)
        if given > 0 and cnp.PyArray_DIM(converted, 0) != given:
            raise RuntimeError("The values changed size while they were being stored.")
        cdef string stored
        offset = 0
        for k in range(count):
            aoi = self.thisptr.data(k)
            index = aoi.addVariable(codes[k], name, description)
            stored = aoi.variableName(index)
            if given > 0:
                _copy_values_in(aoi, index, converted, offset, uses[k].size)
            else:
                aoi.resetTrees()
            offset += uses[k].size
        return _text(stored)

    def compute_strain(self, int window_size=15, tensor_type=TensorType.LagrangeStrainTensor,
                       bint compute_principal_strain=True, bint reuse_variables=True,
                       bint weighted_filter=True, bint compute_tresca=False,
                       bint compute_von_mises=False, bint output_gradient=False):
        """ZofDataSet.compute_strain(self, int window_size=15, tensor_type=TensorType.LagrangeStrainTensor, bool compute_principal_strain=True, bool reuse_variables=True, bool weighted_filter=True, bool compute_tresca=False, bool compute_von_mises=False, bool output_gradient=False) -> None

        Computes the strain over all AOIs in the dataset.

        Args:
            window_size: The window size
            tensor_type: The tensor type
            compute_principal_strain: If True, principal strains will also be computed
            reuse_variables: If True and the dataset has the strain variables computed, the old ones
                will be replaced
            weighted_filter: If True, a weighted filter will be used
            compute_tresca: If True, the Tresca strain will also be computed
            compute_von_mises: If True, the Von Mises strain will also be computed
            output_gradient: If True, the gradients will also be computed

        Returns:
            None
        """
        self._ZofDataSet__check_thisptr()
        cdef CTensorType tensor = tensor_type.value
        if not computeStrain(self.thisptr, window_size, compute_principal_strain, reuse_variables,
                             weighted_filter, tensor, compute_tresca, compute_von_mises,
                             output_gradient, False, NULL, False):
            raise ValueError("Error in calculating strain.")

    def compute_curvature(self, int window_size=15, bint compute_principal_curvature=True,
                          bint reuse_vars=True, bint weighted_filter=True):
        """ZofDataSet.compute_curvature(self, int window_size=15, bool compute_principal_curvature=True, bool reuse_vars=True, bool weighted_filter=True) -> None

        Computes the curvature over all AOIs in the dataset.

        Args:
            window_size: The window size (at least 1; an even size is used as the next odd size,
                the variable descriptions keep the size given)
            compute_principal_curvature: If True, principal curvature will also be computed
            compute_principal_curvature(bool) : Defaults to true
            reuse_variables: If True and the dataset has the curvature variables computed, the old ones
                will be replaced
            weighted_filter: If True, a weighted filter will be used

        Returns:
            None
        """
        self._ZofDataSet__check_thisptr()
        if not computeCurvature(self.thisptr, window_size, compute_principal_curvature, reuse_vars,
                                weighted_filter, NULL):
            raise ValueError("Error in calculating curvature.")

    def smooth(self, str variable, int window_size=15, bint weighted=True):
        """ZofDataSet.smooth(self, str variable, int window_size=15, bool weighted=True) -> None

        Applies smoothing to a variable

        Args:
            variable: The variable to smooth
            window_size: The window size (at least 1; an even size is used as the next odd size)
            weighted: If True, a weighted filter will be used

        Returns:
            None
        """
        self._ZofDataSet__check_thisptr()
        cdef string name = variable
        if not core_smooth(self.thisptr, name, window_size, weighted, NULL):
            raise ValueError("Error in smooth variable.")

    def transform(self, RigidTransformation rigid_trnasformation not None,
                  bint displacement_only=False):
        """ZofDataSet.transform(self, RigidTransformation rigid_trnasformation, bool displacement_only=False) -> None

        Applies a transformation to all AOIs in he dataset.

        Args:
            rigid_trnasformation: The transformation that will be applied
            displacement_only: If True, it will only apply the displacement and will ignore any rotation

        Returns:
            None
        """
        self._ZofDataSet__check_thisptr()
        rigid_trnasformation._RigidTransformation__check_thisptr()
        transformDataSet(self.thisptr[0], rigid_trnasformation.thisptr[0], displacement_only, 1)

    def at_global_xy(self, float x, float y, variable_list, bint use_tree=False):
        """ZofDataSet.at_global_xy(self, float x, float y, variable_list, bool use_tree=False) -> list[float] | None

        Returns the values of a set of variables at a specific global position.

        Args:
            x: The x coordinate of the global position to lookup.
            y: The y coordinate of the global position to lookup.
            variable_list: The variables to lookup. Can be the variable name or index.
            use_tree: If true, the first call will construct a search tree to speed up future searches.

        Returns:
            A list of the values found or None if nothing is found.
        """
        self._ZofDataSet__check_thisptr()
        cdef unsigned long long generation = self.generation
        cdef GlobalPoint found
        cdef int k = self.thisptr.extractGlobalPoint(<double>x, <double>y, use_tree, found)
        if k < 0:
            return None
        # The AOI that answered picks the values, as its own at_global_xy
        # does; making its view may have run Python code.
        cdef ZofData view = ZofDataSet.data(self, k)
        self._check_generation(generation)
        return view._values_found(found, variable_list)

    def lookup_variables(self, float x, float y, variable_list):
        """ZofDataSet.lookup_variables(self, float x, float y, variable_list) -> list[float] | None

        Returns the values of a set of variables at a specific pixel position.

        Args:
            x: The x coordinate of the global position to lookup.
            y: The y coordinate of the global position to lookup.
            variable_list: The variables to lookup specified by their name.

        Returns:
            A list of the values found or None if nothing is found.
        """
        self._ZofDataSet__check_thisptr()
        if self.thisptr.numData() == 0:
            return None
        # The names are read as the AOIs read them one by one: the first AOI
        # reads them, the next reads them again, and that reading serves the
        # others (so a one-shot iterator is empty after the first AOI).
        encoded = [variable.encode("utf-8") for variable in variable_list]
        cdef vector[string] names = encoded
        cdef vector[float] values
        # The conversions may have run Python code.
        self._ZofDataSet__check_thisptr()
        if self.thisptr.numData() == 0:
            return None
        if self.thisptr.data(0).lookupVariables(x, y, names, values):
            return values
        if self.thisptr.numData() < 2:
            return None
        encoded = [variable.encode("utf-8") for variable in variable_list]
        names = encoded
        self._ZofDataSet__check_thisptr()
        if self.thisptr.lookupVariables(x, y, names, values, 1) < 0:
            return None
        return values

    def aoi_area(self, int aoi=-1):
        """ZofDataSet.aoi_area(self, int aoi=-1) -> float | None

        Returns the area for a specific AOI or the sum of the areas of all AOIs.

        Args:
            aoi: The index of the AOI. If negative, it will return the sum of the areas of all AOIs

        Returns:
            The area of the selected AOI or None.
        """
        self._ZofDataSet__check_thisptr()
        cdef cpp_set[int32_t] every_triangle
        cdef optional[double] area
        cdef int k
        result = None
        if aoi < 0:
            for k in range(self.thisptr.numData()):
                area = aoiArea(self.thisptr.data(k)[0], every_triangle)
                if area.has_value():
                    value = <double><float>area.value()
                    result = value if result is None else result + value
        elif aoi < self.thisptr.numData():
            area = aoiArea(self.thisptr.data(aoi)[0], every_triangle)
            if area.has_value():
                result = <double><float>area.value()
        else:
            raise IndexError("Index " + str(aoi) + " outside valid range (0, " +
                             str(self.thisptr.numData() - 1) + ")")
        return result
