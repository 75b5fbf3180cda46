# The core's safe replace of a file's content (strell::platform::SafeReplace),
# the one implementation of every save.
from libc.stddef cimport size_t
from libcpp cimport bool
from libcpp.string cimport string

cdef extern from "data/safe_replace.h" namespace "strell::platform":
    cdef cppclass CSafeReplace "strell::platform::SafeReplace":
        CSafeReplace() except +
        bool open(const string& path) nogil except +
        int descriptor()
        bool seekable()
        bool write(const void* data, size_t size) nogil except +
        bool commit() nogil except +
        void abort()
        int error()
        bool swapped()
        bool replaces(int fd)

    void setSaveInterruptCheck(bool (*interrupted)())

cdef extern from "data/safe_replace.h" namespace "strell::platform::detail":
    # Given as its number (the order of the enumeration).
    cdef enum ReplaceStep "strell::platform::detail::ReplaceStep":
        pass
    void injectReplaceFault(ReplaceStep step, int error, int skip)
    bool replaceFaultPending()
    void setReplaceHook(void (*hook)(const char* temporaryPath, void* context), void* context)
