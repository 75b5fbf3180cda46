# HDF5 storage of data sets: a dataset of group "out" holds the bytes of one
# .out image. Every load and save is one unit against the other threads of
# the process (one lock per file), loads never write, and saves swap the new
# dataset in with compiled low-level calls only.

from cpython.ref cimport Py_INCREF

# The .out format keeps sizes and positions in 32-bit signed integers.
cdef Py_ssize_t _HDF5_MAX_IMAGE_BYTES = 0x7FFFFFFF

# Room a save asks of the file system beyond the dataset itself: the new
# dataset's object header, index nodes of the groups it links into, a new
# block of a newer group's name heap (at most 64 KiB) and the free-space
# records. Measured: at most 70 KiB for names of 200 characters.
cdef Py_ssize_t _HDF5_SAVE_MARGIN = 128 * 1024

# Beyond the margin, per member of a group of the newer format: measured
# 1.3 bytes for 100,000 keys, 3.7 bytes for 19,000 keys of 200 characters.
cdef Py_ssize_t _HDF5_LINK_MARGIN = 4

# A group of the oldest format (a symbol table message, type 0x11) keeps the
# names of its members in one heap that is copied into a block twice its
# size when a new name does not fit.
cdef int _HDF5_SYMBOL_TABLE_MESSAGE = 0x11

# File objects whose flush or close failed. HDF5 frees part of a file's
# state in a failed close and crashes when it is closed again, so these are
# never closed by this module nor by the release of their objects: a
# reference that is never given back keeps them alive through the
# interpreter's shutdown. The library's own clean-up at exit still closes
# them, and that can crash the process even after writes that failed past
# the file's end, which is why _hdf5_check_room refuses saves the limit or
# the disk cannot take before the library writes anything.
cdef list _hdf5_unclosable = []
cdef set _hdf5_unclosable_ids = set()


cdef bint _hdf5_kept(h5):
    return id(h5) in _hdf5_unclosable_ids

# Makes staging names of one process unique per call.
cdef unsigned long long _hdf5_serial = 0


cdef _check_hdf5_target(str path, str key):
    """Refuses HDF5 names that would reach another file or leave group out."""
    _check_no_nul(path, "HDF5 file name")
    _check_no_nul(key, "HDF5 dataset key")
    # "." and ".." name the group and its parent, not a member of it.
    if not key or "/" in key or key == "." or key == "..":
        raise ValueError("Invalid HDF5 dataset key '" + key + "' for " + path +
                         ": a key must not be empty or contain '/', nor be '.' or '..'.")


cdef object _hdf5_open_read(str path):
    """The file at path opened read-only by h5py. A FIFO is refused first:
    HDF5 would wait in its open for a writer, holding the interpreter lock,
    so that no thread of the process could ever provide one."""
    import errno
    import stat
    try:
        fifo = stat.S_ISFIFO(os.stat(path).st_mode)
    except OSError:
        fifo = False  # h5py reports what is wrong with the name
    if fifo:
        raise OSError(errno.EINVAL, "A FIFO is no HDF5 file", path)
    return h5py.File(path, "r")


cdef _hdf5_keep_open(h5):
    """Keeps h5 from ever being closed (see _hdf5_unclosable)."""
    _hdf5_unclosable.append(h5)
    _hdf5_unclosable_ids.add(id(h5))
    Py_INCREF(h5)
    Py_INCREF(h5.id)


cdef bytes _hdf5_link_name(str name):
    """The encoded name of a possible member of a group, or None where no
    member can have that name ("", ".", a "/" or a NUL, text that cannot be
    encoded): the same answers as a look-up in the list of the group's keys.
    Bytes that are not UTF-8 travel as surrogates, as the reader lists them."""
    if not name or name == "." or "/" in name or "\0" in name:
        return None
    try:
        return name.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return None


cdef object _hdf5_member(parent, bytes name, int kind):
    """The opened object of parent's member name if it is a link that reaches
    an object of the given h5i kind, else None."""
    if name is None or not parent.links.exists(name):
        return None
    try:
        member = h5py.h5o.open(parent, name)
    except KeyError:
        return None  # a soft or external link that reaches nothing
    if h5py.h5i.get_type(member) != kind:
        return None
    return member


cdef object _hdf5_read_image(root, str path, str key):
    """The bytes of dataset out/key of the open file root as a uint8 array.
    Errors of the library become OSError naming the dataset."""
    cdef str where = path + ":out:" + key
    cdef Py_ssize_t points = 0, item = 0
    try:
        group = _hdf5_member(root, b"out", h5py.h5i.GROUP)
        dataset = None if group is None else \
            _hdf5_member(group, _hdf5_link_name(key), h5py.h5i.DATASET)
        if dataset is not None:
            space = dataset.get_space()
            file_type = dataset.get_type()
            points = space.get_simple_extent_npoints() \
                if space.get_simple_extent_type() != h5py.h5s.NULL else 0
            item = file_type.get_size()
            type_class = file_type.get_class()
            handles = type_class == h5py.h5t.VLEN or type_class == h5py.h5t.REFERENCE or \
                (type_class == h5py.h5t.STRING and file_type.is_variable_str())
    except Exception:
        raise OSError("Cannot read " + where + ".")
    if group is None:
        raise ValueError(path + " does not contain an 'out' group.")
    if dataset is None:
        raise ValueError(path + " does not contain 'out:" + key + "' dataset.")
    if points and item > _HDF5_MAX_IMAGE_BYTES // points:
        raise ValueError(where + " holds more than " + str(_HDF5_MAX_IMAGE_BYTES) +
                         " bytes, more than a data set image can have.")
    if handles:
        # Its elements are handles made by the library, not bytes of the file.
        raise ValueError("Unable to decode memory buffer")
    raw = np.empty(points * item, dtype=np.uint8)
    if points:
        try:
            # Read in the file's own element type: the bytes as stored.
            dataset.read(h5py.h5s.create_simple((points,)), space, raw, mtype=file_type)
        except Exception:
            raise OSError("Cannot read " + where + ".")
    return raw


cdef object _hdf5_load(str path, str key):
    """The image stored under key in the HDF5 file at path, as a uint8 array.

    The file is opened read-only and closed before this returns."""
    _check_no_nul(path, "HDF5 file name")
    held = _file_lock(path)
    try:
        try:
            h5 = _hdf5_open_read(path)
        except Exception:
            raise OSError("Cannot open " + path + ".")
        try:
            return _hdf5_read_image(h5.id, path, key)
        finally:
            _hdf5_close(h5, "Cannot read " + path + ".")
    finally:
        _file_unlock(held)


cdef list _hdf5_keys(str path):
    """The names of the members of group out of the HDF5 file at path (None if
    there is no such group); raises NameError "Cannot open" as the reader does."""
    held = _file_lock(path)
    try:
        try:
            if "\0" in path:
                # h5py would cut the name there and open another file.
                raise ValueError("a file name cannot hold a NUL")
            h5 = _hdf5_open_read(path)
        except Exception:
            raise NameError("Cannot open " + path + ".")
        try:
            try:
                group = _hdf5_member(h5.id, b"out", h5py.h5i.GROUP)
                if group is None:
                    return None
                # Names that are not UTF-8 keep their bytes as surrogates,
                # which a load encodes back.
                return [name.decode("utf-8", "surrogateescape") for name in group]
            except Exception:
                raise OSError("Cannot read " + path + ".")
        finally:
            _hdf5_close(h5, "Cannot read " + path + ".")
    finally:
        _file_unlock(held)


cdef _hdf5_close(h5, str message):
    """Closes h5; a close that fails keeps the file open for good and raises
    OSError with message, the library's error as its context."""
    try:
        h5.close()
    except Exception:
        _hdf5_keep_open(h5)
        raise OSError(message)


cdef _hdf5_flush(h5, fid, str file_name):
    """Writes out what the library holds of h5; if that fails the file is
    kept open for good (see _hdf5_unclosable) and OSError is raised with the
    library's error as its context."""
    try:
        h5py.h5f.flush(fid)
    except Exception:
        _hdf5_keep_open(h5)
        raise OSError("Unable to save file: " + file_name)


cdef _hdf5_check_room(str path, Py_ssize_t current, Py_ssize_t growth, fd=None):
    """Refuses a save that the file system or the file size limit has no room
    for, before the library writes anything: HDF5 cannot close a file whose
    writes failed without damaging its own state, nor survive its own exit
    with it. current is the file's size, growth what the save may add to it;
    fd the open file; without it the file at path or, for a new file, its
    folder is asked for room."""
    import errno
    import resource
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    if limit != resource.RLIM_INFINITY and current + growth > limit:
        raise OSError(errno.EFBIG, "The file would exceed the file size limit (" +
                      str(limit) + " bytes)", path)
    try:
        if fd is not None:
            room = os.fstatvfs(fd)
        else:
            try:
                room = os.statvfs(path)  # the file system of a link's target
            except FileNotFoundError:
                room = os.statvfs(os.path.dirname(os.path.abspath(path)))
    except OSError:
        return
    if room.f_frsize and room.f_bavail * room.f_frsize < growth:
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)


cdef Py_ssize_t _hdf5_index_growth(group, Py_ssize_t name_size, Py_ssize_t file_size) except -1:
    """What adding a member whose name has name_size bytes can make group's
    index write beyond _HDF5_SAVE_MARGIN (see _HDF5_SYMBOL_TABLE_MESSAGE).
    With a file_size of 0 the names are counted; otherwise the heap is taken
    to be as large as the file, which costs nothing to know."""
    if not (h5py.h5o.get_info(group).hdr.mesg.present >> _HDF5_SYMBOL_TABLE_MESSAGE) & 1:
        return _HDF5_LINK_MARGIN * group.get_num_objs()
    # Names sit in the heap with their NUL, aligned to 8 bytes.
    cdef Py_ssize_t held = (name_size + 8) & ~7
    if file_size:
        return 2 * (held + file_size)
    cdef list names = []
    group.links.iterate(names.append)
    for member in names:
        held += (len(member) + 8) & ~7
    return 2 * held


cdef Py_ssize_t _hdf5_save_growth(root, bytes key, bytes staging, Py_ssize_t size,
                                  Py_ssize_t file_size) except -1:
    """What a save of size bytes through staging into out/key may add to the
    open file root: the dataset, the margin and the growth of the indexes of
    the root group (staging and backup names) and of group out (file_size as
    for _hdf5_index_growth)."""
    cdef Py_ssize_t growth = size + _HDF5_SAVE_MARGIN + \
        _hdf5_index_growth(root, 2 * len(staging) + len(b".replaced"), file_size)
    if root.links.exists(b"out"):
        try:
            out = h5py.h5o.open(root, b"out")
        except KeyError:
            return growth  # a link to nothing: the save fails on it
        if h5py.h5i.get_type(out) == h5py.h5i.GROUP:
            growth += _hdf5_index_growth(out, len(key), file_size)
    return growth


cdef bytes _hdf5_free_name(root, bytes name):
    """name, or name with "~" appended until no member of root has it."""
    while root.links.exists(name):
        name += b"~"
    return name


cdef _hdf5_replace_link(root, bytes staging, bytes target, bytes backup, lcpl):
    """Moves staging to target, the old target (if any) to backup first and
    back again should the move fail, then drops backup. Only compiled calls
    of h5py's low-level interface run here, no Python code: an interrupt is
    taken after this returns, never between the steps, so target always
    names the old or the new member."""
    links = root.links
    cdef bint replacing = links.exists(target)
    if replacing:
        links.move(target, root, backup, lcpl=lcpl)
    try:
        links.move(staging, root, target, lcpl=lcpl)
    except BaseException:
        if replacing:
            links.move(backup, root, target, lcpl=lcpl)
        raise
    if replacing:
        root.unlink(backup)


cdef _hdf5_discard(root, bytes name):
    """Removes the member name of root if there is one (compiled calls only)."""
    if root.links.exists(name):
        root.unlink(name)


cdef _hdf5_save(str path, str key, data, str file_name):
    """Stores the uint8 array data under key in group out of the HDF5 file at
    path, replacing the key's old dataset in one step."""
    global _hdf5_serial
    cdef bytes name = key.encode("utf-8")
    lcpl = h5py.h5p.create(h5py.h5p.LINK_CREATE)
    lcpl.set_char_encoding(h5py.h5t.CSET_ASCII if name.isascii() else h5py.h5t.CSET_UTF8)
    cdef bint created = False, out_made = False, saved = False
    held = _file_lock(path)
    try:
        try:
            current = os.stat(path).st_size
        except OSError:
            current = 0  # a new file, or one the open reports
        try:
            # A first look, before the file is opened at all.
            _hdf5_check_room(path, current, data.nbytes + _HDF5_SAVE_MARGIN)
        except OSError:
            raise OSError("Unable to save file: " + file_name)
        try:
            try:
                h5 = h5py.File(path, "r+")
            except FileNotFoundError:
                # Free space is tracked in the file so that replaced
                # datasets are reused; that needs the 1.10 file format.
                h5 = h5py.File(path, "x", libver=("v110", "v110"),
                               fs_strategy="fsm", fs_persist=True)
                created = True
        except Exception:
            raise OSError("Cannot open " + path + ".")
        identity = os.fstat(h5.id.get_vfd_handle()) if created else None
        try:
            root = h5.id
            try:
                _hdf5_serial += 1
                stem = b"out.saving~%d.%d" % (os.getpid(), _hdf5_serial)
                staging = _hdf5_free_name(root, stem)
                backup = _hdf5_free_name(root, stem + b".replaced")
                # Opening wrote nothing beyond the superblock: the room
                # can still be refused safely, now with what the file's
                # own groups need.
                fd = h5.id.get_vfd_handle()
                current = os.fstat(fd).st_size
                try:
                    # Counting the names of a large group takes time: only
                    # when a bound that needs no counting does not fit.
                    _hdf5_check_room(path, current, _hdf5_save_growth(
                        root, name, staging, data.nbytes, max(current, 1)), fd)
                except OSError:
                    _hdf5_check_room(path, current, _hdf5_save_growth(
                        root, name, staging, data.nbytes, 0), fd)
                if not root.links.exists(b"out"):
                    out_made = True
                    h5py.h5g.create(root, b"out")
                try:
                    h5.create_dataset(staging.decode(), data=data)
                    # Written out before it takes the key: a full disk
                    # fails here, while the key still holds the old one.
                    _hdf5_flush(h5, root, file_name)
                    _hdf5_replace_link(root, staging, b"out/" + name, backup, lcpl)
                finally:
                    _hdf5_discard(root, staging)
                _hdf5_flush(h5, root, file_name)
                saved = True
            finally:
                # Compiled calls only: an interrupt cannot stop the
                # clean-up half way.
                if not saved and out_made:
                    _hdf5_discard(root, b"out")
                if not saved:
                    _hdf5_flush(h5, root, file_name)
        except Exception:
            if _hdf5_kept(h5):
                raise
            raise OSError("Unable to save file: " + file_name)
        finally:
            if not _hdf5_kept(h5):
                _hdf5_close(h5, "Unable to save file: " + file_name)
                if created and not saved:
                    _hdf5_remove_created(path, identity)
    finally:
        _file_unlock(held)


cdef _hdf5_remove_created(str path, identity):
    """Removes the file this call created at path, if path still names it."""
    try:
        now = os.lstat(path)
        if (now.st_dev, now.st_ino) == (identity.st_dev, identity.st_ino):
            os.unlink(path)
    except OSError:
        pass
