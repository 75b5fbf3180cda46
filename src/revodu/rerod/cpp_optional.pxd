# std::optional, which Cython 0.29's libcpp does not declare.
cdef extern from "<optional>" namespace "std" nogil:
    cdef cppclass optional[T]:
        optional()
        bint has_value()
        T& value()
