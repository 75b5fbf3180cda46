# Checks and conversions of arguments and results that several classes share.
# They are C-level functions so that they do not show up in the module.

from libcpp.string cimport string
from libcpp.vector cimport vector


cdef _argument_type_error(str name, expected, value):
    # The same text as Cython's own argument check, for arguments whose type
    # is tested here because Cython's check is looser (bool for int).
    return TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                     % (name, expected.__name__, type(value).__name__))


cdef _check_exact_int(str name, value):
    if type(value) is not int:
        raise _argument_type_error(name, int, value)


cdef str _text(const string& text):
    """A core string (UTF-8) as a str."""
    return text


cdef list _texts(const vector[string]& texts):
    cdef list result = []
    cdef size_t n
    for n in range(texts.size()):
        result.append(_text(texts[n]))
    return result


cdef _check_no_nul(str text, str what):
    if text is not None and "\0" in text:
        raise ValueError(what + " must not contain a NUL character.")


cdef _collection_str_result(value):
    # A result declared as str: a str or None, else the conversion error.
    if value is not None and type(value) is not str:
        raise TypeError("Expected %s, got %.200s" % ("str", type(value).__name__))
    return value
