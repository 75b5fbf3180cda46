# The Python side of the core's safe replace (core_safe_replace.pxd): a save
# as a stream that zipfile writes into, then commits or aborts. The policy
# (temporary file, owner and mode, writes in place, fsync) is the core's.
#
# The interpreter lock is released while the core opens, writes and commits:
# the target may be a FIFO whose reader is another thread of this process.

from cpython.buffer cimport PyBUF_SIMPLE, PyBuffer_Release, PyObject_GetBuffer
from cpython.exc cimport PyErr_Occurred
from cpython.pythread cimport PyThread_get_thread_ident
from libc.errno cimport EBUSY
from libcpp cimport bool as cpp_bool
from libcpp.string cimport string

from revodu.rerod.core_safe_replace cimport (CSafeReplace, ReplaceStep, injectReplaceFault,
                                              replaceFaultPending, setReplaceHook, setSaveInterruptCheck)


cdef extern from "Python.h":
    int PyOS_InterruptOccurred()
    void PyErr_SetInterrupt()
    int PyErr_CheckSignals() except -1


# Set when the core stopped a save of this thread for Ctrl-C.
cdef bint _save_stopped_by_interrupt = False
cdef long _save_stopped_thread = 0


cdef cpp_bool _save_interrupted() with gil:
    # The core asks this when a signal interrupts a save that waits (a FIFO
    # nobody reads): Ctrl-C stops the save as it stops a plain write. No
    # Python code may run here: a .out save writes straight from the data
    # set's arrays, which a signal handler could free (by loading another
    # data set). So this only reads whether Ctrl-C came (the main thread sees
    # it, where handlers run; elsewhere the save waits on), and the handler
    # runs once the core has returned (_raise_if_interrupted).
    global _save_stopped_by_interrupt, _save_stopped_thread
    if PyOS_InterruptOccurred():
        _save_stopped_by_interrupt = True
        _save_stopped_thread = PyThread_get_thread_ident()
        return True
    return False


setSaveInterruptCheck(_save_interrupted)


cdef int _raise_if_interrupted() except -1:
    # After a failed save: what the SIGINT handler raises (KeyboardInterrupt)
    # if Ctrl-C stopped it, rather than the save's own error. The signal is
    # raised again so that the handler of the moment runs, now that the core
    # no longer reads the data set.
    global _save_stopped_by_interrupt
    if _save_stopped_by_interrupt and _save_stopped_thread == PyThread_get_thread_ident():
        _save_stopped_by_interrupt = False
        PyErr_SetInterrupt()
        PyErr_CheckSignals()
    if PyErr_Occurred() != NULL:
        return -1
    return 0


# io.UnsupportedOperation (an OSError): zipfile takes it from tell() as "no
# positions here".
cdef object _NO_POSITIONS = __import__("io").UnsupportedOperation


cdef class _SaveStream:
    # The write, tell, seek and flush of a file object, for zipfile; errors
    # name the path the caller gave, never the temporary file.
    cdef CSafeReplace* replace
    cdef object file_name
    cdef bint writing
    # After a failed write zipfile still finishes the archive while the
    # exception passes through its `with`: those writes go nowhere, so that
    # the caller sees the first error, not a later one.
    cdef bint failed
    cdef Py_ssize_t position

    def __cinit__(self, file_name):
        self.replace = new CSafeReplace()
        self.file_name = file_name

    def __dealloc__(self):
        del self.replace  # aborts a save that was not committed

    cdef _raise_error(self):
        self.writing = False
        self.failed = True
        _raise_if_interrupted()
        cdef int code = self.replace.error()
        if self.replace.swapped():
            raise OSError(code, "Another process moved or replaced the file while it was saved",
                          self.file_name)
        raise OSError(code, os.strerror(code), self.file_name)

    cdef start(self):
        encoded = os.fsencode(self.file_name)
        if b"\0" in encoded:
            raise ValueError("embedded null byte")  # as the os functions say
        cdef string path = encoded
        cdef bint ok
        with nogil:
            ok = self.replace.open(path)
        if not ok:
            self._raise_error()
        self.writing = True

    cdef commit(self):
        cdef bint ok
        if not self.writing:
            raise ValueError("The save was already finished.")
        self.writing = False
        with nogil:
            ok = self.replace.commit()
        if not ok:
            self._raise_error()

    cdef abort(self):
        self.writing = False
        self.failed = True
        self.replace.abort()

    def write(self, data):
        cdef Py_buffer view
        cdef bint ok
        cdef Py_ssize_t size
        PyObject_GetBuffer(data, &view, PyBUF_SIMPLE)
        size = view.len
        if self.failed:
            PyBuffer_Release(&view)
            self.position += size
            return size
        if not self.writing:
            PyBuffer_Release(&view)
            raise ValueError("The save was already finished.")
        try:
            with nogil:
                ok = self.replace.write(view.buf, <size_t>view.len)
        finally:
            PyBuffer_Release(&view)
        if not ok:
            self._raise_error()
        self.position += size
        return size

    def seekable(self):
        return self.replace.seekable()

    def tell(self):
        if not self.replace.seekable() and not self.failed:
            # zipfile then counts positions itself and writes front to back.
            raise _NO_POSITIONS("The target has no positions.")
        return self.position

    def seek(self, offset, whence=0):
        if not self.replace.seekable() and not self.failed:
            raise _NO_POSITIONS("The target has no positions.")
        if self.writing:
            self.position = os.lseek(self.replace.descriptor(), offset, whence)
        elif whence == os.SEEK_SET:
            self.position = offset
        elif whence == os.SEEK_CUR:
            self.position += offset
        return self.position

    def flush(self):
        pass


# Not part of the module's namespace: only this module makes saves.
globals().pop("_SaveStream")



cdef bint _save_through_replace(file_name, write_content, old_content=None) except -1:
    # Calls write_content(stream) and puts what it wrote in place of
    # file_name; on any exception the target stays as it was. old_content,
    # when given, is a file object open on the target that write_content
    # reads: when the save finds another file in its place (another save
    # finished meanwhile, or the name was pointed elsewhere), nothing is
    # written and the result is False.
    cdef _SaveStream stream = _SaveStream(file_name)
    stream.start()
    try:
        if old_content is not None and not stream.replace.replaces(old_content.fileno()):
            stream.abort()
            return False
        write_content(stream)
        stream.commit()
    except BaseException:
        stream.abort()
        raise
    return True


cdef dict _REPLACE_STEPS = {"create": 1, "write": 2, "sync": 3, "owner": 4, "mode": 5,
                            "rename": 6, "reserve": 7}


def __replace_fault_for_tests(step=None, int error=0, int skip=0):
    # For tests only: the (skip + 1)-th time a save (.out or project) reaches
    # step, it fails there with error. No step: whether a fault is pending.
    if step is None:
        return replaceFaultPending()
    injectReplaceFault(<ReplaceStep>(<int>_REPLACE_STEPS[step] if step != "none" else 0), error, skip)


cdef object _replace_hook = None


cdef void _call_replace_hook(const char* temporary_path, void* context) with gil:
    _replace_hook(os.fsdecode(<bytes>temporary_path))


def __replace_hook_for_tests(hook):
    # For tests only: hook(temporary path) runs right before a save checks
    # and renames its temporary file (None: no hook).
    global _replace_hook
    _replace_hook = hook
    if hook is None:
        setReplaceHook(NULL, NULL)
    else:
        setReplaceHook(_call_replace_hook, NULL)
