from libcpp.string cimport string

from revodu.rerod.cpp_optional cimport optional
from revodu.rerod.core_file_name cimport changeFileExtension


def change_file_extension(str full_file_name not None, str extension not None):
    """change_file_extension(str full_file_name: str, str extension: str) -> str

    Returns the data file name with the requested extension.

    The name may be an .out file name or an HDF5 data set name
    ("<file>.h5:out:<key>"), for which the derived file lies in the HDF5
    file's folder and is named "<stem>-<key>_0" plus the extension.

    Args:
        full_file_name: the data set name.
        extension: the new extension, with or without its leading full stop.

    Returns:
        The derived file name.
    """
    cdef optional[string] derived = changeFileExtension(full_file_name, extension)
    if not derived.has_value():
        raise ValueError("Error in changing the extension for '" + full_file_name +
                         "' to '" + extension + "'.")
    return derived.value()


change_file_extension.__annotations__ = {
    "full_file_name": "str", "extension": "str", "return": "str"}
