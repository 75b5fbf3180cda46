"""ZofDataSet files under pressure: a .out file rewritten by another process
while it loads, .out saves where no atomic replace can be had and their
permissions, HDF5 saves interrupted at every step."""
import os
import signal
import stat
import subprocess
import sys
import threading
import time

import h5py
import numpy as np
import pytest

import out_image as oi

LOADER = """
import sys, time
from revodu.rerod import rerod
path, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
d = rerod.ZofDataSet()
loaded = failed = 0
end = time.monotonic() + seconds
while loaded + failed < count and time.monotonic() < end:
    try:
        d.load(path)
        loaded += 1
    except NameError:
        failed += 1
print(loaded, failed)
"""


@pytest.fixture
def two_aois(rerod):
    return oi.data_set(rerod, [oi.plate(2, 3, name="left"), oi.plate(1, 4, name="right", offset=10)])


def big_image(rows, columns, offset):
    values = np.arange(rows * columns, dtype=np.float32) + offset
    return oi.image([oi.aoi(rows, columns, [oi.variable(n, values, 1) for n in "XYZUVW"])])


def test_load_survives_a_file_rewritten_meanwhile(tmp_path):
    """Loads in one process while this one truncates and rewrites the file in
    place: every load succeeds or raises NameError, none ends the process."""
    first, second = big_image(400, 500, 0), big_image(300, 300, 1)
    path = tmp_path / "busy.out"
    path.write_bytes(first)
    loader = subprocess.Popen([sys.executable, "-c", LOADER, str(path), "1000", "10"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    fd = os.open(path, os.O_RDWR)
    try:
        deadline = time.monotonic() + 30
        k = 0
        while loader.poll() is None and time.monotonic() < deadline:
            image = first if k % 2 == 0 else second
            os.ftruncate(fd, len(image) // 3)  # shrinks under a running load
            os.pwrite(fd, image, 0)
            os.ftruncate(fd, len(image))
            k += 1
            time.sleep(0.0002)
    finally:
        os.close(fd)
        if loader.poll() is None:
            loader.kill()
    out, _ = loader.communicate(timeout=30)
    assert loader.returncode == 0, "the loading process died: %s" % (
        signal.Signals(-loader.returncode).name if loader.returncode < 0 else loader.returncode)
    loaded, failed = map(int, out.split())
    assert loaded + failed > 0


# .out saves: in place where no replace can be had, permissions.

def test_save_to_a_device_or_fifo_writes_in_place(two_aois, tmp_path):
    two_aois.save("/dev/null")
    fifo = str(tmp_path / "pipe.out")
    os.mkfifo(fifo)
    reader = subprocess.Popen([sys.executable, "-c",
                               "import sys; sys.stdout.write(str(len(open(sys.argv[1], 'rb').read())))",
                               fifo], stdout=subprocess.PIPE, text=True)
    two_aois.save(fifo)
    assert reader.communicate(timeout=30)[0] == str(len(two_aois.export_raw()))
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and os.listdir(tmp_path) == ["pipe.out"]


def needs_binding_permissions(folder):
    if os.access(folder, os.W_OK):
        pytest.skip("running with rights that ignore permissions (the core tests cover this as root)")


def test_save_in_a_folder_without_room_for_a_temporary_file(two_aois, tmp_path):
    """A writable target in a folder that takes no new file is written in
    place, as a plain write would."""
    target = tmp_path / "kept.out"
    target.write_bytes(b"old contents")
    os.chmod(tmp_path, 0o500)
    try:
        needs_binding_permissions(tmp_path)
        two_aois.save(str(target))
    finally:
        os.chmod(tmp_path, 0o700)
    assert target.read_bytes() == two_aois.export_raw() and os.listdir(tmp_path) == ["kept.out"]


@pytest.mark.parametrize("existing_mode", [None, 0o600, 0o640, 0o755])
def test_save_gives_the_mode_of_the_target_or_of_a_plain_write(two_aois, tmp_path, existing_mode):
    target = tmp_path / "result.out"
    if existing_mode is not None:
        target.write_bytes(b"old")
        os.chmod(target, existing_mode)
    mask = os.umask(0o027)
    try:
        two_aois.save(str(target))
    finally:
        os.umask(mask)
    expected = 0o640 if existing_mode is None else existing_mode
    assert stat.S_IMODE(os.stat(target).st_mode) == expected
    assert target.read_bytes() == two_aois.export_raw() and os.listdir(tmp_path) == ["result.out"]


# HDF5 saves: the key always holds the old or the new data set.

class Interrupt:
    """Raises KeyboardInterrupt at the n-th line or call event of Python code
    run inside a save: the places where a real interrupt can arrive."""

    def __init__(self, n):
        self.left = n
        self.fired = False

    def __call__(self, frame, event, arg):
        if self.fired:
            return None
        self.left -= 1
        if self.left <= 0:
            self.fired = True
            raise KeyboardInterrupt
        return self


def hdf5_members(path):
    with h5py.File(path, "r") as f:
        names = []
        f.visit(names.append)
        return sorted(names), {k: f["out"][k][()].tobytes() for k in f["out"]}


def file_lock_is_free(rerod, path):
    """Whether another thread gets through a load of path at once: an
    interrupted call must not keep the file's lock."""
    # The tracer also raises where no signal is taken, on the first line of
    # h5py's own "with phil:" blocks before the block is entered; that leaves
    # h5py's lock (not the file's) held by this thread.
    while h5py._objects.phil._is_owned():
        h5py._objects.phil.release()
    loaded = threading.Thread(target=rerod.ZofDataSet().load, args=(path + ":out:k",))
    loaded.start()
    loaded.join(5)
    return not loaded.is_alive()


def test_interrupted_hdf5_save_keeps_the_key(rerod, two_aois, tmp_path):
    """Interrupt a save over an existing key at every step in turn: each time
    the key holds the old or the new image, nothing else changed and no
    staging member is left; the reader lists the keys alone."""
    path = str(tmp_path / "r.h5")
    two_aois.save(path + ":out:k")
    with h5py.File(path, "a") as f:
        f["out"].create_dataset("other", data=np.arange(4, dtype=np.uint8))
    old = two_aois.export_raw()
    changed = two_aois.copy()
    changed.data(0).set_value(0, "X", 99.0)
    new = changed.export_raw()
    names_before, _ = hdf5_members(path)
    seen = set()
    for n in range(1, 20000):
        interrupt = Interrupt(n)
        sys.settrace(interrupt)
        try:
            changed.save(path + ":out:k")
        except KeyboardInterrupt:
            pass
        finally:
            sys.settrace(None)
        names, images = hdf5_members(path)
        assert names == names_before, n
        assert images["k"] in (old, new) and images["other"] == bytes(range(4)), n
        assert file_lock_is_free(rerod, path), n
        seen.add(images["k"] == new)
        if not interrupt.fired:
            break
        two_aois.save(path + ":out:k")  # back to the old image for the next step
    assert not interrupt.fired and seen == {False, True} and n > 50
    reader = rerod.ZofDataSetReader(path)
    assert reader.get_dataset_list() == [os.path.abspath(path) + ":out:" + k for k in ("k", "other")]


@pytest.mark.parametrize("written", [False, True], ids=["before_writing", "after_writing"])
def test_failed_hdf5_save_keeps_the_key_and_removes_the_staging(two_aois, tmp_path, monkeypatch, written):
    """The staging dataset fails to be written, or fails once written: the
    key keeps the old image and no staging member stays anywhere."""
    path = str(tmp_path / "r.h5")
    two_aois.save(path + ":out:k")
    old = two_aois.export_raw()
    names_before, _ = hdf5_members(path)
    changed = two_aois.copy()
    changed.data(0).set_value(0, "X", 99.0)
    create = h5py.Group.create_dataset

    def refuse(self, *args, **kwargs):
        if written:
            create(self, *args, **kwargs)
        raise OSError("disk full")
    monkeypatch.setattr(h5py.Group, "create_dataset", refuse)
    with pytest.raises(OSError, match="^Unable to save file: ") as err:
        changed.save(path + ":out:k")
    assert str(err.value.__context__) == "disk full"
    monkeypatch.undo()
    names, images = hdf5_members(path)
    assert names == names_before and images["k"] == old


@pytest.mark.parametrize("key", [".", ".."])
def test_hdf5_save_refuses_dot_keys(two_aois, tmp_path, key):
    path = str(tmp_path / "r.h5")
    with pytest.raises(ValueError, match="^Invalid HDF5 dataset key '%s' for " % key.replace(".", r"\.")):
        two_aois.save(path + ":out:" + key)
    assert not os.path.exists(path)


@pytest.mark.parametrize("key", ["", "a/b", "/abs", "../x", ".", "..", "k\0"])
def test_hdf5_load_tests_membership_only(rerod, two_aois, tmp_path, key):
    """Load takes no pre-check of the key: a key that names no dataset of
    group out gives the described message, whatever it holds."""
    path = str(tmp_path / "r.h5")
    two_aois.save(path + ":out:k")
    with pytest.raises(ValueError) as err:
        rerod.ZofDataSet().load(path + ":out:" + key)
    assert str(err.value) == path + " does not contain 'out:" + key + "' dataset."
