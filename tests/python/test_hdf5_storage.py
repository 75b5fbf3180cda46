"""Data sets in HDF5 files as scripts meet them: threads sharing one file,
another process reading it, full disks and file size limits, damaged files,
files re-saved many times."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import tracemalloc

import h5py
import numpy as np
import pytest

import out_image as oi


def plate_set(rerod, offset, rows=2, columns=3):
    return oi.data_set(rerod, [oi.plate(rows, columns, name="p", offset=offset)])


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_child(code, *args, timeout=60):
    """Runs code in a fresh interpreter; returns (exit code, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=dict(os.environ))
    return done.returncode, done.stdout, done.stderr


# --- threads of one process ---------------------------------------------------

def save_and_load_in_threads(rerod, names, others=()):
    """Thread k saves and loads key k of the file names[k] 30 times, all of
    them starting together with the functions of others (each called with
    the list of errors); returns the errors and each thread's image."""
    errors, images = [], {}
    start = threading.Barrier(len(names) + len(others))

    def worker(k):
        data_set = plate_set(rerod, offset=100 * k, rows=20, columns=30)
        images[k] = data_set.export_raw()
        loaded = rerod.ZofDataSet()
        start.wait()
        try:
            for i in range(30):
                data_set.save("%s:out:key%d" % (names[k], k))
                loaded.load("%s:out:key%d" % (names[k], k))
                assert loaded.export_raw() == images[k], (k, i)
        except BaseException as err:  # noqa: B902 - collected for the main thread
            errors.append((k, err, err.__context__))

    def other(function):
        start.wait()
        function(errors)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(names))]
    threads += [threading.Thread(target=other, args=(f,)) for f in others]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return errors, images


def test_threads_save_and_load_their_own_keys(rerod, tmp_path):
    """Six threads save and load their own key of one file 30 times each
    while a seventh lists it: every call succeeds and every key ends up with
    its own data set."""
    path = str(tmp_path / "shared.h5")

    def lister(errors):
        try:
            for _ in range(30):
                try:
                    names = rerod.ZofDataSetReader(path).get_dataset_list()
                except (NameError, ValueError):
                    continue  # the file or its group may not exist yet
                assert all(":out:key" in name for name in names)
        except BaseException as err:  # noqa: B902
            errors.append(("lister", err))

    errors, images = save_and_load_in_threads(rerod, [path] * 6, [lister])
    assert errors == []
    with h5py.File(path, "r") as f:
        assert list(f) == ["out"]
        assert {k: f["out"][k][()].tobytes() for k in f["out"]} == {
            "key%d" % k: images[k] for k in range(6)}


def test_threads_reach_one_file_by_its_links_and_spellings(rerod, tmp_path, monkeypatch):
    """Threads save and load their own keys of one file named by its path, a
    hard link, a symbolic link, a relative name and a detour: one file to
    them all, so no call meets HDF5's refusal to open a file for writing
    that another thread holds open for reading."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    path = str(tmp_path / "a.h5")
    plate_set(rerod, 0).save(path + ":out:first")
    os.link(path, str(tmp_path / "hard.h5"))
    os.symlink("a.h5", str(tmp_path / "soft.h5"))
    names = [path, str(tmp_path / "hard.h5"), str(tmp_path / "soft.h5"), "a.h5",
             str(tmp_path / "sub" / ".." / "hard.h5")]
    errors, images = save_and_load_in_threads(rerod, names)
    assert errors == []
    assert {k: v for k, v in h5py_images(path).items() if k != "first"} == {
        "key%d" % k: images[k] for k in range(len(names))}


FIFO_CALLS = """
import sys
from revodu.rerod import rerod
path = sys.argv[1]
for call in (lambda: rerod.ZofDataSet().load(path + ":out:k"),
             lambda: rerod.ZofDataSetReader(path),
             lambda: rerod.ZofDataSet().save(path + ":out:k")):
    try:
        call()
        print("done")
    except (OSError, NameError) as err:
        print(type(err).__name__, str(err) == "Cannot open " + path + ".")
"""


def test_a_fifo_is_refused_without_waiting(tmp_path):
    """HDF5 would wait for a writer in its open, holding the interpreter
    lock, so that no thread could ever be one."""
    path = str(tmp_path / "pipe.h5")
    os.mkfifo(path)
    code, out, err = run_child(FIFO_CALLS, path, timeout=20)
    assert (code, out) == (0, "OSError True\nNameError True\nOSError True\n"), err


# --- growth of the file ----------------------------------------------------

def test_resaving_a_key_does_not_grow_the_file(rerod, tmp_path):
    path = str(tmp_path / "series.h5")
    data_set = plate_set(rerod, 0, rows=300, columns=300)
    data_set.save(path + ":out:k")
    once = os.path.getsize(path)
    for i in range(20):
        data_set.data(0).set_value(0, "X", float(i))
        data_set.save(path + ":out:k")
    assert os.path.getsize(path) <= 2.5 * once
    loaded = rerod.ZofDataSet()
    loaded.load(path + ":out:k")
    assert loaded.export_raw() == data_set.export_raw()
    with open(path, "rb") as f:
        superblock_version = f.read(9)[8]
    assert superblock_version == 3  # the 1.10 file format, no later one


# --- loads never write -------------------------------------------------------

HOLDER = """
import sys, time, h5py
f = h5py.File(sys.argv[1], "r")
print("open", flush=True)
sys.stdin.readline()
f.close()
"""


def test_load_while_another_process_reads_the_file(rerod, tmp_path):
    path = str(tmp_path / "held.h5")
    data_set = plate_set(rerod, 3)
    data_set.save(path + ":out:k")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        for _ in range(3):
            loaded = rerod.ZofDataSet()
            loaded.load(path + ":out:k")
            assert loaded.export_raw() == data_set.export_raw()
        assert rerod.ZofDataSetReader(path).get_dataset_list() == [path + ":out:k"]
    finally:
        holder.communicate("\n", timeout=20)


def test_loads_leave_the_file_bytes_alone(rerod, tmp_path):
    path = str(tmp_path / "r.h5")
    plate_set(rerod, 1).save(path + ":out:k")
    empty = tmp_path / "empty.h5"
    empty.write_bytes(b"")
    before = digest(path)
    for name in ("k", "missing"):
        try:
            rerod.ZofDataSet().load(path + ":out:" + name)
        except ValueError:
            pass
    rerod.ZofDataSetReader(path)
    assert digest(path) == before
    for attempt in (lambda: rerod.ZofDataSet().load(str(empty) + ":out:k"),
                    lambda: rerod.ZofDataSetReader(str(empty))):
        with pytest.raises((OSError, NameError), match="^Cannot open "):
            attempt()
        assert empty.stat().st_size == 0


READ_AS_NOBODY = """
import os, sys
os.setgroups([]); os.setgid(65534); os.setuid(65534)
from revodu.rerod import rerod
d = rerod.ZofDataSet()
d.load(sys.argv[1] + ":out:k")
print(d.num_data(), len(rerod.ZofDataSetReader(sys.argv[1]).get_dataset_list()))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs to start a child as another user")
def test_read_only_file_loads_for_an_ordinary_user(rerod):
    folder = tempfile.mkdtemp(dir="/tmp")
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "ro.h5")
        plate_set(rerod, 2).save(path + ":out:k")
        os.chmod(path, 0o444)
        code, out, err = run_child(READ_AS_NOBODY, path)
        assert (code, out) == (0, "1 1\n"), err
    finally:
        shutil.rmtree(folder)


# --- saves that meet a full disk or a file size limit --------------------------

LIMITED_SAVE = """
import os, resource, signal, sys
from revodu.rerod import rerod
path, key, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = rerod.ZofDataSet()
d.load(sys.argv[4])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
try:
    d.save(path + ":out:" + key)
    print("saved")
except OSError as err:
    print(type(err).__name__, str(err), type(err.__context__).__name__)
"""


def write_source(rerod, tmp_path, rows=200, columns=200):
    source = str(tmp_path / "source.out")
    plate_set(rerod, 7, rows, columns).save(source)
    return source


@pytest.mark.parametrize("fraction", [0.5, 0.99, 1.01, 1.2, 4.0])
def test_save_under_a_file_size_limit(rerod, tmp_path, fraction):
    """A save that the size limit cannot take fails with OSError naming the
    data set; the key keeps its old data set and the interpreter lives on
    (also through its exit)."""
    path = str(tmp_path / "limited.h5")
    old = plate_set(rerod, 1, 200, 200)
    old.save(path + ":out:k")
    other = plate_set(rerod, 2, 200, 200)
    other.save(path + ":out:other")
    source = write_source(rerod, tmp_path)
    limit = int(os.path.getsize(path) * fraction)
    code, out, err = run_child(LIMITED_SAVE, path, "k", limit, source)
    assert code == 0, err
    if fraction > 2:  # room enough
        assert out == "saved\n"
        old = rerod.ZofDataSet()
        old.load(source)
    else:
        assert out == "OSError Unable to save file: %s:out:k OSError\n" % path
    for key, image in (("k", old), ("other", other)):
        loaded = rerod.ZofDataSet()
        loaded.load(path + ":out:" + key)
        assert loaded.export_raw() == image.export_raw()


LONG_KEY = "%01000d"


def file_before_a_heap_copy(rerod, path):
    """A file as h5py writes it by default (the oldest group format), whose
    group out of long names is one key short of having its name heap copied
    into a block twice its size. Returns the number of keys."""
    image = np.frombuffer(plate_set(rerod, 4).export_raw(), dtype=np.uint8)
    with h5py.File(path, "w") as f:
        group = f.create_group("out")
        size = os.path.getsize(path)
        for i in range(2000):
            group.create_dataset(LONG_KEY % i, data=image)
            f.flush()
            grown, size = os.path.getsize(path) - size, os.path.getsize(path)
            if i >= 200 and grown > size // 3:
                del group[LONG_KEY % i]
                return i
    pytest.fail("the name heap never grew")


@pytest.mark.parametrize("case, expected", [
    ("heap_copy_without_room", "OSError"),
    ("heap_copy_with_room", "saved"),
    ("small_key_beside_a_big_one", "saved"),
])
def test_size_limit_leaves_room_for_what_the_groups_need(rerod, tmp_path, case, expected):
    """The room a save asks for follows the file's groups, not its size: a
    name heap about to be copied needs far more than the dataset, a big
    dataset elsewhere in the file needs nothing. A save the limit cannot
    take is refused before HDF5 writes (it would crash at exit and damage
    the file); one it can take is not refused."""
    path = str(tmp_path / "s.h5")
    if case == "small_key_beside_a_big_one":
        plate_set(rerod, 3, 1000, 1000).save(path + ":out:big")  # about 16 MB
        key, slack = "small", 256 * 1024
    else:
        count = file_before_a_heap_copy(rerod, path)
        key = LONG_KEY % count
        slack = 3 * os.path.getsize(path) if case == "heap_copy_with_room" else 128 * 1024
    source = str(tmp_path / "small.out")
    plate_set(rerod, 8).save(source)
    before = h5py_images(path)
    limit = os.path.getsize(path) + os.path.getsize(source) + slack
    code, out, err = run_child(LIMITED_SAVE, path, key, limit, source)
    assert code == 0, err
    assert out.split(" ")[0].strip() == expected, out
    after = h5py_images(path)
    if expected == "saved":
        assert after.pop(key) == open(source, "rb").read()
    assert after == before


def h5py_images(path):
    with h5py.File(path, "r") as f:
        return {k: f["out"][k][()].tobytes() for k in f["out"]}


def test_failed_save_to_a_new_file_leaves_nothing(rerod, tmp_path):
    source = write_source(rerod, tmp_path)
    path = str(tmp_path / "new.h5")
    code, out, err = run_child(LIMITED_SAVE, path, "k", 4096, source)
    assert (code, out.split(" ")[0]) == (0, "OSError"), err
    assert not os.path.exists(path)


def test_failed_save_leaves_no_empty_out_group(rerod, tmp_path, monkeypatch):
    two_aois = plate_set(rerod, 1)
    path = str(tmp_path / "other.h5")
    with h5py.File(path, "w") as f:
        f.create_group("results")

    def refuse(*args, **kwargs):
        raise OSError("disk full")
    monkeypatch.setattr(h5py.Group, "create_dataset", refuse)
    with pytest.raises(OSError, match="^Unable to save file: ") as err:
        two_aois.save(path + ":out:k")
    assert str(err.value.__context__) == "disk full"
    monkeypatch.undo()
    with h5py.File(path, "r") as f:
        assert list(f) == ["results"]
    with pytest.raises(OSError, match="^Unable to save file: "):
        monkeypatch.setattr(h5py.Group, "create_dataset", refuse)
        two_aois.save(str(tmp_path / "new.h5") + ":out:k")
    assert sorted(os.listdir(tmp_path)) == ["other.h5"]


FILL_DISK = """
import sys
from revodu.rerod import rerod
path = sys.argv[1]
d = rerod.ZofDataSet()
d.load(sys.argv[2])
saved = 0
for i in range(200):
    try:
        d.save("%s:out:%d" % (path, i % 7))
        saved += 1
    except OSError as err:
        assert str(err) == "Unable to save file: %s:out:%d" % (path, i % 7), err
        print(saved, type(err.__context__).__name__)
        break
"""


@pytest.fixture
def small_tmpfs():
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("needs root to mount a tmpfs")
    folder = tempfile.mkdtemp()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,nr_inodes=64", "tmpfs", folder]
                      ).returncode != 0:
        os.rmdir(folder)
        pytest.skip("cannot mount a tmpfs here")
    try:
        yield folder
    finally:
        subprocess.run(["umount", folder])
        os.rmdir(folder)


def test_saves_into_a_full_tmpfs(rerod, tmp_path, small_tmpfs):
    source = write_source(rerod, tmp_path, 150, 150)  # about 360 kB an image
    path = os.path.join(small_tmpfs, "full.h5")
    code, out, err = run_child(FILL_DISK, path, source)
    assert code == 0, err
    saved, context = out.split()
    assert int(saved) >= 2 and context == "OSError"
    image = open(source, "rb").read()
    for key in range(min(int(saved), 7)):
        loaded = rerod.ZofDataSet()
        loaded.load("%s:out:%d" % (path, key))
        assert loaded.export_raw() == image


def test_room_is_asked_of_the_file_system_the_file_is_on(rerod, tmp_path, small_tmpfs):
    """A name in a full file system that links to a file elsewhere saves."""
    path = str(tmp_path / "elsewhere.h5")
    plate_set(rerod, 1).save(path + ":out:k")
    link = os.path.join(small_tmpfs, "link.h5")
    os.symlink(path, link)
    with open(os.path.join(small_tmpfs, "filler"), "wb") as filler:
        try:
            while True:
                filler.write(b"\0" * 65536)
                filler.flush()
        except OSError:
            pass
    changed = plate_set(rerod, 2, 100, 100)
    changed.save(link + ":out:k")
    assert h5py_images(path)["k"] == changed.export_raw()


# --- damaged files -------------------------------------------------------------

def test_reader_of_a_name_with_a_nul(rerod, tmp_path):
    path = str(tmp_path / "r.h5")
    plate_set(rerod, 1).save(path + ":out:k")
    reader = rerod.ZofDataSetReader(path)
    with pytest.raises(NameError, match="^Cannot open "):
        reader.load_from_hdf5(path + "\0b.h5")
    assert reader.get_dataset_list() == []


def test_dangling_soft_links(rerod, tmp_path):
    path = str(tmp_path / "links.h5")
    with h5py.File(path, "w") as f:
        f["out"] = h5py.SoftLink("/nowhere")
    with pytest.raises(ValueError) as err:
        rerod.ZofDataSet().load(path + ":out:k")
    assert str(err.value) == path + " does not contain an 'out' group."
    with h5py.File(path, "w") as f:
        group = f.create_group("out")
        group["k"] = h5py.SoftLink("/out/gone")
        group.create_group("g")
    for key in ("k", "g"):
        with pytest.raises(ValueError) as err:
            rerod.ZofDataSet().load(path + ":out:" + key)
        assert str(err.value) == path + " does not contain 'out:" + key + "' dataset."


def test_dataset_too_large_for_an_image_is_refused_before_reading(rerod, tmp_path):
    path = str(tmp_path / "huge.h5")
    with h5py.File(path, "w") as f:
        f.create_group("out").create_dataset("k", shape=(2 ** 40,), dtype=np.uint8,
                                             chunks=(2 ** 20,), compression="gzip")
    assert os.path.getsize(path) < 100000
    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as err:
            rerod.ZofDataSet().load(path + ":out:k")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(err.value).startswith(path + ":out:k holds more than ")
    assert peak < 1 << 20


@pytest.mark.parametrize("key", ["k\udcff", "..", "a/b"])
def test_keys_no_member_can_have(rerod, tmp_path, key):
    path = str(tmp_path / "r.h5")
    with h5py.File(path, "w") as f:
        f.create_group("out").create_group("a").create_dataset("b", data=np.arange(3, dtype=np.uint8))
    with pytest.raises(ValueError) as err:
        rerod.ZofDataSet().load(path + ":out:" + key)
    assert str(err.value) == path + " does not contain 'out:" + key + "' dataset."


FLIPPED_LOADS = """
import sys
from revodu.rerod import rerod
data, path, step = open(sys.argv[1], "rb").read(), sys.argv[2], int(sys.argv[3])
kinds = {}
for position in range(0, len(data), step):
    damaged = bytearray(data)
    damaged[position] ^= 0xFF
    with open(path, "wb") as f:
        f.write(damaged)
    for attempt in (lambda: rerod.ZofDataSet().load(path + ":out:k"),
                    lambda: rerod.ZofDataSetReader(path)):
        try:
            attempt()
            kind = "ok"
        except (OSError, ValueError, NameError) as err:
            kind = type(err).__name__
        except Exception as err:
            kind = "other:%s:%d:%s" % (type(err).__name__, position, err)
        kinds[kind] = kinds.get(kind, 0) + 1
print(sorted(kinds.items()))
"""


@pytest.mark.parametrize("made_here", [True, False], ids=["made_by_save", "made_by_h5py"])
def test_damaged_files_give_only_clear_errors(rerod, tmp_path, made_here):
    """Every single byte of a small file flipped in turn: loads and listings
    fail with OSError, ValueError or NameError only, and never crash."""
    path = str(tmp_path / "good.h5")
    if not made_here:
        with h5py.File(path, "w") as f:
            f.create_group("out")
    plate_set(rerod, 5, 3, 4).save(path + ":out:k")
    plate_set(rerod, 6, 3, 4).save(path + ":out:j")
    code, out, err = run_child(FLIPPED_LOADS, path, str(tmp_path / "bad.h5"), 1, timeout=120)
    assert code == 0, err
    kinds = dict(eval(out))
    assert not [k for k in kinds if k.startswith("other")], kinds
    assert kinds.get("ok", 0) > 0 and kinds.get("OSError", 0) > 0


# --- collections ---------------------------------------------------------------

def test_reader_items_go_through_an_overridden_dataset(rerod, tmp_path):
    path = str(tmp_path / "r.h5")
    for k in range(3):
        plate_set(rerod, k).save("%s:out:%d" % (path, k))
    calls = []

    class Recording(rerod.ZofDataSetReader):
        def dataset(self, dataset_name):
            calls.append(dataset_name)
            return rerod.ZofDataSetReader.dataset(self, dataset_name)
    reader = Recording(path)
    assert [d.export_raw() for d in reader] == [plate_set(rerod, k).export_raw() for k in range(3)]
    assert calls == reader.get_dataset_list()
    plain = rerod.ZofDataSetReader(path)
    assert [d.file_name() for d in plain] == plain.get_dataset_list()
