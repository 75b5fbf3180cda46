# Per-object locks for the plain Python classes whose calls must not overlap.
#
# lxml drops the interpreter lock while it serialises a tree and while it
# evaluates XPath, and file and h5py calls drop it while they wait: another
# thread can then run a method of the same object, which may change the tree
# being walked (a crash inside libxml2) or mix the state of two calls. A method
# wrapped by _serialised holds the object's re-entrant lock for the whole call,
# so methods calling one another on the same object and thread go on.
#
# The locks live here, keyed by the object's id and dropped when the object
# goes, rather than in the object: its attributes, copies and deep copies stay
# what they were.

cdef dict _OBJECT_LOCKS = {}


cdef object _object_lock(owner):
    key = id(owner)
    lock = _OBJECT_LOCKS.get(key)
    if lock is None:
        fresh = threading.RLock()
        # setdefault is one step under the interpreter lock: two threads that
        # both found no lock end up with the same one.
        lock = _OBJECT_LOCKS.setdefault(key, fresh)
        if lock is fresh:
            from weakref import finalize
            # Dropped when the object goes, and only then: a finalizer left to
            # run at exit would drop the lock while daemon threads still call
            # the object, and their calls would overlap under two locks.
            finalize(owner, _OBJECT_LOCKS.pop, key, None).atexit = False
    return lock


cdef _serialised(method):
    # The wrapper shows the method's own name, docstring and signature
    # (inspect.signature follows __wrapped__).
    from functools import wraps

    @wraps(method)
    def serialised(self, *args, **kwargs):
        with _object_lock(self):
            return method(self, *args, **kwargs)
    return serialised
