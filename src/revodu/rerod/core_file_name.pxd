from libcpp.string cimport string

from revodu.rerod.cpp_optional cimport optional

cdef extern from "data/file_name.h" namespace "strell":
    optional[string] changeFileExtension(const string& file, const string& extension) except +
