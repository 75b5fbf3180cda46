cimport numpy as cnp
from libc.string cimport memcpy
from libcpp.string cimport string
from libcpp.vector cimport vector

from revodu.rerod.core_data cimport CZofData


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
