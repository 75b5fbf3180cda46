# One lock per file for the calls that must not overlap on one file: HDF5
# loads and saves (h5py drops the interpreter lock inside its calls) and
# project saves (which release it while they write). Threads of this process
# thus take turns on a file; other processes are the file's own business.

# File lock per resolved path: [lock, number of calls using the entry].
cdef object _file_locks_guard = threading.Lock()
cdef dict _file_locks = {}
cdef object _file_lock_type = type(threading.RLock())


cdef list _file_lock_entry(key):
    """The lock entry of key, counted as in use."""
    with _file_locks_guard:
        entry = _file_locks.get(key)
        if entry is None:
            entry = [_file_lock_type(), 0, key]
            _file_locks[key] = entry
        entry[1] += 1
    return entry


cdef _file_lock_done(list entry):
    with _file_locks_guard:
        entry[1] -= 1
        if entry[1] == 0:
            del _file_locks[entry[2]]


cdef list _file_lock(str path):
    """Takes the locks of the file at path and returns them for _file_unlock:
    the lock of its resolved path (every spelling of one name, and the only
    one while the file does not exist yet), then, once that is held, the lock
    of the file's identity if it exists, which its hard links share."""
    cdef list held = []
    try:
        key = os.path.realpath(path)
    except (ValueError, OSError):
        key = path  # a name no file can have: the open reports it
    try:
        while True:
            entry = _file_lock_entry(key)
            try:
                entry[0].acquire()
            except BaseException:
                _file_lock_done(entry)  # an interrupt while it waited
                raise
            held.append(entry)
            if len(held) == 2:
                return held
            try:
                found = os.stat(path)
            except (ValueError, OSError):
                return held
            key = (found.st_dev, found.st_ino)
    except BaseException:
        _file_unlock(held)
        raise


cdef _file_unlock(list held):
    for entry in reversed(held):
        entry[0].release()
        _file_lock_done(entry)
