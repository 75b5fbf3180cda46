"""Saves of .out files and of project containers under faults: every case runs
against both callers, since both go through the one replace of the core.

Faults are real where a user meets them (a tmpfs without free inodes or space,
RLIMIT_FSIZE, an ordinary user's rights, another user's links and swaps) and
injected through the module's test hook at each step the system cannot be
made to fail on its own (a write, fsync, chown, chmod, the rename)."""
import errno
import os
import signal
import stat
import subprocess
import sys
import time
import zipfile

import numpy as np
import pytest

import out_image as oi

USER = 65534  # an ordinary user's rights for the permission cases
ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
needs_root = pytest.mark.skipif(not ROOT, reason="mounts, owners and other users need root")


def fault(rerod, *args, **kwargs):
    return getattr(rerod, "__replace_fault_for_tests")(*args, **kwargs)


@pytest.fixture
def faults(rerod):
    yield lambda *args, **kwargs: fault(rerod, *args, **kwargs)
    fault(rerod, "none")
    getattr(rerod, "__replace_hook_for_tests")(None)


def old_container(path, member_bytes=64 * 1024):
    """The file being replaced: a container with project.xml and a member."""
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("project.xml", '<project structure_version="2" dir="D:/m"/>')
        archive.writestr("pfs/data.bin", np.random.default_rng(3).bytes(member_bytes))
    return open(path, "rb").read()


class OutSaver:
    """ZofDataSet.save: errors are OSError "Unable to save file: " + name."""
    name = "out"
    reports_errno = False

    def __init__(self, rerod, big=False):
        rows = 400 if big else 10  # small: well within a pipe's buffer
        self.data = oi.data_set(rerod, [oi.plate(rows, 300, name="plate")])
        self.image = self.data.export_raw()

    def save(self, path):
        self.data.save(path)

    def is_new(self, path):
        return open(path, "rb").read() == self.image

    def check_error(self, error, path, code):
        assert type(error) is OSError and str(error) == "Unable to save file: " + path


class ProjectSaver:
    """ProjectFile.save_project: errors carry the system's error number and
    name the path given."""
    name = "project"
    reports_errno = True

    def __init__(self, rerod, big=False):
        self.rerod = rerod
        self.project = rerod.ProjectFile()
        self.project.create_project_file("in_memory.y3d", "D:/m")
        self.project.set_reference_image("changed.tif")
        if big:  # a document of about 1.4 MB
            self.project.set_data_files(["f%06d.out" % k for k in range(40000)])

    def save(self, path):
        self.project.save_project(path)

    def is_new(self, path):
        project = self.rerod.ProjectFile(path)
        with zipfile.ZipFile(path) as archive:
            names = archive.namelist()
        return project.get_reference_image() == "changed.tif" and "pfs/data.bin" in names

    def check_error(self, error, path, code):
        assert isinstance(error, OSError) and (error.errno, error.filename) == (code, path)
        assert ".tmp" not in str(error)


@pytest.fixture(params=[OutSaver, ProjectSaver], ids=["out", "project"])
def saver_type(request):
    return request.param


@pytest.fixture
def saver(rerod, saver_type):
    return saver_type(rerod)


def snapshot(folder):
    """Every file of folder: content, inode, owner and mode."""
    result = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        info = os.lstat(path)
        content = open(path, "rb").read() if stat.S_ISREG(info.st_mode) else os.readlink(path)
        result[name] = (content, info.st_ino, info.st_uid, info.st_gid, info.st_mode)
    return result


def attributes(path):
    info = os.stat(path)
    return info.st_ino, info.st_uid, info.st_gid, info.st_mode


def expect_failure(saver, path, code):
    with pytest.raises(OSError) as err:
        saver.save(path)
    saver.check_error(err.value, path, code)


# --- every fault leaves the target byte for byte and no temporary file ------

RAISING = [
    ("create", errno.ENOSPC), ("create", errno.EDQUOT), ("create", errno.EIO),
    ("write", errno.EIO), ("write", errno.ENOSPC), ("sync", errno.EIO),
    ("owner", errno.EIO), ("mode", errno.EPERM), ("mode", errno.EIO),
    ("rename", errno.EPERM), ("rename", errno.EXDEV), ("rename", errno.EIO),
]


@pytest.mark.parametrize("step, code", RAISING, ids=["%s-%s" % (s, errno.errorcode[c]) for s, c in RAISING])
def test_a_failed_step_leaves_the_target_as_it_was(saver, tmp_path, faults, step, code):
    path = str(tmp_path / "t.y3d")
    old_container(path)
    os.chmod(path, 0o640)
    if ROOT:
        os.chown(path, 4321, 4322)  # the owner step runs too
    before = snapshot(tmp_path)
    faults(step, code)
    expect_failure(saver, path, code)
    assert not faults() and snapshot(tmp_path) == before


def test_a_failure_at_any_write_leaves_the_target(saver, tmp_path, faults):
    path = str(tmp_path / "t.y3d")
    old_container(path)
    before = snapshot(tmp_path)
    for skip in range(200):
        faults("write", errno.EIO, skip)
        try:
            saver.save(path)
        except OSError as error:
            saver.check_error(error, path, errno.EIO)
            assert snapshot(tmp_path) == before, skip
            continue
        assert faults() and saver.is_new(path)  # past the last write
        break
    assert 0 < skip < 200


IN_PLACE = [("create", errno.EACCES), ("create", errno.EPERM), ("create", errno.EROFS),
            ("owner", errno.EPERM), ("mode", 0)]


@pytest.mark.parametrize("step, code", IN_PLACE,
                         ids=["folder refuses: EACCES", "folder refuses: EPERM", "read-only mount",
                              "owner not kept", "mode not kept"])
def test_written_in_place_only_where_a_replace_is_refused(saver, tmp_path, faults, step, code):
    path = str(tmp_path / "t.y3d")
    old_container(path)
    os.chmod(path, 0o640)
    if ROOT:
        os.chown(path, 4321, 4322)
    elif step == "owner":
        pytest.skip("giving a file to another owner needs root")
    before = attributes(path)
    faults(step, code)
    saver.save(path)
    assert not faults()
    assert attributes(path) == before  # the same file: inode, owner and mode
    assert saver.is_new(path) and os.listdir(tmp_path) == ["t.y3d"]


@pytest.mark.parametrize("step", ["reserve", "sync"])
def test_in_place_failures_before_the_old_content_is_touched(saver, tmp_path, faults, step):
    """Written in place: the space is reserved before the first byte changes;
    a refused reservation leaves the old content."""
    path = str(tmp_path / "t.y3d")
    old_container(path)
    before = snapshot(tmp_path)
    faults("create", errno.EACCES)
    faults(step, errno.ENOSPC if step == "reserve" else errno.EIO)
    with pytest.raises(OSError):
        saver.save(path)
    assert not faults()
    if step == "reserve":
        assert snapshot(tmp_path) == before


def test_a_new_file_where_the_folder_takes_none_is_not_created(saver, tmp_path, faults):
    path = str(tmp_path / "t.y3d")
    faults("create", errno.EACCES)
    expect_failure(saver, path, errno.EACCES)
    assert os.listdir(tmp_path) == []


def test_a_replace_detaches_other_hard_links(saver, tmp_path):
    path = str(tmp_path / "t.y3d")
    old = old_container(path)
    os.link(path, str(tmp_path / "other"))
    saver.save(path)
    assert saver.is_new(path) and open(tmp_path / "other", "rb").read() == old


# --- real faults: a full file system, a file size limit ---------------------

@pytest.fixture
def shared_tmp():
    """A folder other users can reach (pytest's own is root's alone)."""
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="rerod_saves_")
    os.chmod(folder, 0o755)
    yield __import__("pathlib").Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def small_tmpfs(shared_tmp):
    """Mounts a tmpfs of the given size and inode count on a new folder."""
    mounted = []
    tmp_path = shared_tmp

    def mount(size, inodes):
        if not ROOT:
            pytest.skip("mounting a tmpfs needs root")
        folder = tmp_path / ("fs%d" % len(mounted))
        folder.mkdir()
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,nr_inodes=%d,mode=0755" % (size, inodes),
                                 "tmpfs", str(folder)], capture_output=True)
        if result.returncode != 0:
            pytest.skip("cannot mount a tmpfs here: %s" % result.stderr.decode().strip())
        mounted.append(folder)
        return str(folder)

    yield mount
    for folder in mounted:
        subprocess.run(["umount", "-l", str(folder)], check=False)
        folder.rmdir()


def test_no_free_inode_fails_with_the_target_intact(saver, small_tmpfs):
    folder = small_tmpfs("8m", 16)
    path = os.path.join(folder, "t.y3d")
    old_container(path, 1 << 20)
    for k in range(100):  # use up every inode
        try:
            open(os.path.join(folder, "filler%d" % k), "wb").close()
        except OSError as error:
            assert error.errno == errno.ENOSPC
            break
    before = snapshot(folder)
    expect_failure(saver, path, errno.ENOSPC)
    assert snapshot(folder) == before


def test_no_space_fails_with_the_target_intact(rerod, saver_type, small_tmpfs):
    saver = saver_type(rerod, big=True)
    folder = small_tmpfs("1536k", 100)
    path = os.path.join(folder, "t.y3d")
    old_container(path, 1 << 20)
    before = snapshot(folder)
    expect_failure(saver, path, errno.ENOSPC)
    assert snapshot(folder) == before


def run_as(user, call):
    """Runs call() in a child process with an ordinary user's rights (or as
    this user for None); returns None or the errno of the OSError it raised,
    or the text of any other exception."""
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        code = 0
        try:
            os.close(read)
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
            call()
            os.write(write, b"ok")
        except OSError as error:
            os.write(write, b"errno %d" % (error.errno or -1))
        except BaseException as error:  # noqa: B902 - reported to the parent
            os.write(write, repr(error).encode()[:4000])
        finally:
            os._exit(code)
    os.close(write)
    with os.fdopen(read, "rb") as stream:
        answer = stream.read().decode()
    os.waitpid(child, 0)
    return answer


@needs_root
def test_full_disk_in_place_fails_before_the_old_content_is_touched(rerod, saver_type, small_tmpfs):
    """An ordinary user's file in a folder that takes no new file of theirs is
    written in place; with too little space the save fails and the old
    content stays (a plain truncate and write would have lost it)."""
    saver = saver_type(rerod, big=True)
    folder = small_tmpfs("1m", 100)
    path = os.path.join(folder, "t.y3d")
    old_container(path, 200 * 1024)
    os.chown(path, USER, USER)
    before = snapshot(folder)
    assert run_as(USER, lambda: saver.save(path)) == "errno %d" % (errno.ENOSPC if saver.reports_errno else -1)
    assert snapshot(folder) == before


@needs_root
def test_in_place_for_an_ordinary_user_in_a_locked_folder(saver, shared_tmp):
    path = str(shared_tmp / "t.y3d")
    old_container(path)
    os.chown(path, USER, USER)
    before = attributes(path)
    assert run_as(USER, lambda: saver.save(path)) == "ok"
    assert attributes(path) == before and saver.is_new(path)
    assert os.listdir(shared_tmp) == ["t.y3d"]


@needs_root
def test_a_write_protected_file_is_not_replaced(saver, shared_tmp):
    os.chmod(shared_tmp, 0o777)  # the folder would take the temporary file
    path = str(shared_tmp / "t.y3d")
    old_container(path)
    os.chown(path, USER, USER)
    os.chmod(path, 0o444)
    before = snapshot(shared_tmp)
    assert run_as(USER, lambda: saver.save(path)) == "errno %d" % (errno.EACCES if saver.reports_errno else -1)
    assert snapshot(shared_tmp) == before


FILE_SIZE_LIMIT = """
import os, resource, signal, sys
sys.path[:0] = [{tests!r}]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
from revodu.rerod import rerod
import test_saves
saver = getattr(test_saves, {kind!r})(rerod, big=True)
resource.setrlimit(resource.RLIMIT_FSIZE, (300 * 1024, 300 * 1024))
try:
    saver.save({path!r})
except OSError as error:
    saver.check_error(error, {path!r}, {code})
    print("failed")
"""


@pytest.mark.parametrize("in_place", [False, True], ids=["replace", "in place"])
def test_a_file_size_limit_fails_with_the_target_intact(saver_type, shared_tmp, in_place):
    path = str(shared_tmp / "t.y3d")
    old_container(path, 100 * 1024)
    if in_place:
        if not ROOT:
            pytest.skip("needs root to lock the folder for another user")
        os.chown(path, USER, USER)
    before = snapshot(shared_tmp)
    script = FILE_SIZE_LIMIT.format(tests=os.path.dirname(__file__), kind=saver_type.__name__, path=path,
                                    code=errno.EFBIG)
    prefix = []
    if in_place:
        prefix = ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups"]
    result = subprocess.run(prefix + [sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode == 0 and result.stdout == "failed\n", result.stderr
    assert snapshot(shared_tmp) == before


# --- names another user can swap --------------------------------------------

def secret_file(folder):
    secret = os.path.join(folder, "secret")
    with open(secret, "wb") as stream:
        stream.write(b"root's own")
    os.chmod(secret, 0o600)
    return secret


SWAPS = ["link to a private file", "another file", "moved away"]


@pytest.mark.parametrize("swap", SWAPS)
def test_a_swapped_temporary_file_is_never_renamed(rerod, saver, tmp_path, faults, swap):
    """Another process renames the temporary file away between the write and
    the rename and puts something else there: no other file changes, and the
    save does not report success for content it did not write."""
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)  # writable by everyone, no sticky bit
    path = str(shared / "t.y3d")
    old_container(path)
    secret = secret_file(str(tmp_path))
    secret_before = (open(secret, "rb").read(), attributes(secret))

    def swapper(temporary):
        os.rename(temporary, temporary + ".moved")
        if swap == "link to a private file":
            os.symlink(secret, temporary)
        elif swap == "another file":
            with open(temporary, "wb") as stream:
                stream.write(b"not the saved content")

    getattr(rerod, "__replace_hook_for_tests")(swapper)
    before = open(path, "rb").read()
    with pytest.raises(OSError) as err:
        saver.save(path)
    saver.check_error(err.value, path, errno.EBUSY)
    assert open(path, "rb").read() == before
    assert (open(secret, "rb").read(), attributes(secret)) == secret_before
    planted = [n for n in os.listdir(shared) if n != "t.y3d" and not n.endswith(".moved")]
    assert len(planted) == (0 if swap == "moved away" else 1)  # what the other process put there stays


SWAPPER = """
import os, sys, time
folder, secret, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
swaps = 0
while time.monotonic() < end:
    for name in os.listdir(folder):
        if name.startswith(".") and not name.endswith(".moved"):
            try:
                os.rename(os.path.join(folder, name), os.path.join(folder, name + ".moved"))
                os.symlink(secret, os.path.join(folder, name))
                swaps += 1
            except OSError:
                pass
print(swaps)
"""


@needs_root
def test_another_user_racing_the_saves(rerod, saver, shared_tmp):
    """An ordinary user swaps every temporary file for a link to root's
    private file as fast as it can while root saves: the private file keeps
    its owner, mode and content; each save fails or wrote its content (never a
    success with the other user's file in the target's place)."""
    shared = shared_tmp / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    path = str(shared / "t.y3d")
    old_container(path)
    secret = secret_file(str(shared_tmp))
    os.chmod(secret, 0o644)  # readable, so that a followed link would show
    secret_before = (open(secret, "rb").read(), attributes(secret))
    os.chmod(path, 0o666)
    swapper = subprocess.Popen(["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups",
                                sys.executable, "-c", SWAPPER, str(shared), secret, "3"],
                               stdout=subprocess.PIPE, text=True)
    failed = saved = 0
    try:
        time.sleep(0.2)
        end = time.monotonic() + 2.5
        while time.monotonic() < end and saved + failed < 300:
            try:
                saver.save(path)
            except OSError:
                failed += 1
                if os.path.islink(path):
                    # The other user's link was renamed over the target in the
                    # instant between the check and the rename: reported as a
                    # failure. A plain write would follow it next time, as the
                    # next save would; start again from a file.
                    os.remove(path)
                    old_container(path)
                    os.chmod(path, 0o666)
                continue
            saved += 1
            assert not os.path.islink(path) and saver.is_new(path)
    finally:
        swaps = int(swapper.communicate(timeout=30)[0])
    assert (open(secret, "rb").read(), attributes(secret)) == secret_before
    assert failed > 0 and swaps > 0


# --- links are followed as a plain write follows them -----------------------

def kernel_rule(name):
    """The kernel's rule /proc/sys/fs/<name> turned on (the default of most
    systems) for the duration of the test."""
    setting = "/proc/sys/fs/" + name
    try:
        old = open(setting).read().strip()
        if old != "1":
            with open(setting, "w") as stream:
                stream.write("1")
    except OSError:
        pytest.skip("cannot turn on " + name)
    yield
    if old != "1":
        with open(setting, "w") as stream:
            stream.write(old)


@pytest.fixture
def protected_symlinks():
    """Links in world-writable sticky folders are followed only when they
    belong to the folder's owner or the follower."""
    yield from kernel_rule("protected_symlinks")


@pytest.fixture
def protected_regular():
    """Root's plain write to another user's file in a world-writable sticky
    folder fails instead of handing it root's data."""
    yield from kernel_rule("protected_regular")


@needs_root
def test_another_users_file_in_a_sticky_folder_is_refused_as_a_plain_write_refuses_it(
        saver, shared_tmp, protected_regular):
    sticky = shared_tmp / "sticky"
    sticky.mkdir()
    os.chmod(sticky, 0o1777)
    path = str(sticky / "t.y3d")
    old_container(path)
    os.chown(path, USER, USER)
    os.chmod(path, 0o644)
    with pytest.raises(PermissionError):
        open(path, "ab").close()  # the plain write's open
    before = snapshot(sticky)
    expect_failure(saver, path, errno.EACCES)
    assert snapshot(sticky) == before


@needs_root
def test_a_link_planted_by_another_user_in_a_sticky_folder(saver, shared_tmp, protected_symlinks):
    sticky = shared_tmp / "sticky"
    sticky.mkdir()
    os.chmod(sticky, 0o1777)
    secret = secret_file(str(shared_tmp))
    secret_before = (open(secret, "rb").read(), attributes(secret))
    link = str(sticky / "t.y3d")
    os.symlink(secret, link)
    os.lchown(link, USER, USER)
    with pytest.raises(OSError) as err:
        saver.save(link)
    saver.check_error(err.value, link, errno.EACCES)
    assert (open(secret, "rb").read(), attributes(secret)) == secret_before
    assert os.listdir(sticky) == ["t.y3d"] and os.path.islink(link)


@pytest.mark.parametrize("relative", [False, True])
def test_a_link_to_nothing_gets_its_target_created(saver, tmp_path, relative):
    made = tmp_path / "made.y3d"
    link = tmp_path / "t.y3d"
    os.symlink("made.y3d" if relative else str(made), str(link))
    mask = os.umask(0o027)
    try:
        saver.save(str(link))
    finally:
        os.umask(mask)
    assert link.is_symlink() and os.readlink(str(link)) == ("made.y3d" if relative else str(made))
    assert stat.S_IMODE(os.stat(made).st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["made.y3d", "t.y3d"]
    if isinstance(saver, OutSaver):
        assert saver.is_new(str(made))
    else:
        assert rerod_project_reference(saver, str(made)) == "changed.tif"


def rerod_project_reference(saver, path):
    return saver.rerod.ProjectFile(path).get_reference_image()


def test_a_failed_save_through_a_link_to_nothing_leaves_nothing(saver, tmp_path, faults):
    link = tmp_path / "t.y3d"
    os.symlink("made.y3d", str(link))
    faults("write", errno.ENOSPC)
    with pytest.raises(OSError):
        saver.save(str(link))
    assert os.listdir(tmp_path) == ["t.y3d"]


# --- temporary names ---------------------------------------------------------

def test_out_saves_do_not_use_predictable_temporary_names(rerod, tmp_path):
    """Another user who creates the names of the process's temporary files
    ahead of it cannot make its saves fail."""
    data = oi.data_set(rerod, [oi.plate(2, 3)])
    path = tmp_path / "t.out"
    for k in range(300):
        (tmp_path / (".t.out.tmp-%d-%d" % (os.getpid(), k))).write_bytes(b"")
    data.save(str(path))
    assert path.read_bytes() == data.export_raw()
    assert len(os.listdir(tmp_path)) == 301


def test_temporary_names_are_not_reused(rerod, saver, tmp_path, faults):
    seen = set()
    getattr(rerod, "__replace_hook_for_tests")(lambda temporary: seen.add(os.path.basename(temporary)))
    path = str(tmp_path / ("n" * 250 + ".y3d"))  # near the limit: 64 bytes of the name are used
    for _ in range(5):
        saver.save(path)
    assert len(seen) == 5 and all(len(name) <= 64 + 22 for name in seen)
    assert os.listdir(tmp_path) == [os.path.basename(path)]


# --- FIFOs served by a thread of this process ---------------------------------

@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="FIFOs are POSIX")
def test_fifo_served_by_a_thread(rerod, saver, tmp_path):
    """save_project releases the interpreter lock while it writes, so a
    thread of this process can read the FIFO; a .out save fits the pipe's
    buffer once the reader has it open."""
    import threading
    fifo = str(tmp_path / "pipe.y3d")
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()), daemon=True)
    reader.start()
    time.sleep(0.2)  # the reader waits in open()
    try:
        saver.save(fifo)
    finally:
        reader.join(10)
    assert not reader.is_alive()
    copy = str(tmp_path / "copy.y3d")
    open(copy, "wb").write(received[0])
    if isinstance(saver, OutSaver):
        assert received[0] == saver.image
    else:
        assert rerod_project_reference(saver, copy) == "changed.tif"


INTERRUPTED_SAVE = """
import sys
sys.path[:0] = [{tests!r}]
from revodu.rerod import rerod
import test_saves
saver = getattr(test_saves, {kind!r})(rerod, big=True)
print("saving", flush=True)
try:
    saver.save({path!r})
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="FIFOs are POSIX")
@pytest.mark.parametrize("reader", [False, True], ids=["no reader", "a reader that never reads"])
def test_ctrl_c_stops_a_save_nobody_reads(saver_type, tmp_path, reader):
    """A save to a FIFO waits for a reader, or for room in the pipe, as a
    plain write does; Ctrl-C stops it with KeyboardInterrupt as it stops a
    plain write (the save does not wait on for good)."""
    fifo = str(tmp_path / "pipe.y3d")
    os.mkfifo(fifo)
    held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader else None
    script = INTERRUPTED_SAVE.format(tests=os.path.dirname(__file__), kind=saver_type.__name__, path=fifo)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        assert child.stdout.readline() == "saving\n"
        time.sleep(0.5)  # waiting in the open, or in a write once the pipe is full
        child.send_signal(signal.SIGINT)
        output = child.communicate(timeout=10)[0]
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if held is not None:
            os.close(held)
    assert (child.returncode, output) == (0, "interrupted\n")
    assert os.listdir(tmp_path) == ["pipe.y3d"]


RELOADING_HANDLER_SAVE = """
import signal, sys
sys.path[:0] = [{tests!r}]
from revodu.rerod import rerod
import out_image as oi
data = oi.data_set(rerod, [oi.plate(400, 300, name="plate")])
small = oi.image([oi.plate(1, 1)])
signal.signal(signal.SIGUSR1, lambda *args: data.load_from_data(small, None))
print("saving", flush=True)
data.save({path!r})
print("saved", flush=True)
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="FIFOs are POSIX")
def test_a_signal_handler_runs_after_the_save_it_interrupts(rerod, tmp_path):
    """A .out save writes straight from the data set's arrays. A signal that
    interrupts it while it waits on a full pipe must not run its Python
    handler in the middle: one that loads another data set would free the
    arrays being written. The save completes with the data set as it was,
    and the handler runs afterwards."""
    fifo = str(tmp_path / "pipe.out")
    os.mkfifo(fifo)
    expected = oi.data_set(rerod, [oi.plate(400, 300, name="plate")]).export_raw()
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    script = RELOADING_HANDLER_SAVE.format(tests=os.path.dirname(__file__), path=fifo)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    received = bytearray()
    try:
        assert child.stdout.readline() == "saving\n"
        time.sleep(0.5)  # the pipe is full: the save waits in a write
        child.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        os.set_blocking(reader, True)
        while True:
            chunk = os.read(reader, 1 << 20)
            if not chunk:
                break
            received += chunk
        output = child.communicate(timeout=10)[0]
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        os.close(reader)
    assert (child.returncode, output) == (0, "saved\n")
    assert bytes(received) == expected


def test_the_replaced_container_is_read_from_the_file_being_replaced(rerod, tmp_path):
    """save_project copies the members of the container it replaces. Another
    user who points the name at a private container once the save has begun
    (a folder writable by others) gets none of its members into the new
    file: they are read from the file the save replaces, not by name."""
    import sys
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    path = str(shared / "t.y3d")
    old_container(path)
    private = str(tmp_path / "private.y3d")
    with zipfile.ZipFile(private, "w") as archive:
        archive.writestr("project.xml", '<project structure_version="2" dir="D:/p"/>')
        archive.writestr("pfs/private.bin", b"not for the other user")
    os.chmod(private, 0o600)
    project = rerod.ProjectFile()
    project.create_project_file("in_memory.y3d", "D:/m")

    def swap_once_writing(frame, event, arg):
        if (event == "call" and frame.f_code.co_name == "__init__" and frame.f_code.co_filename == zipfile.__file__
                and type(frame.f_locals.get("file")).__name__ == "_SaveStream"):
            sys.setprofile(None)
            os.rename(path, path + ".moved")
            os.symlink(private, path)

    sys.setprofile(swap_once_writing)
    try:
        project.save_project(path)
    finally:
        sys.setprofile(None)
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
    assert "pfs/data.bin" in names and "pfs/private.bin" not in names
    assert not os.path.islink(path) and os.path.exists(path + ".moved")


def test_saves_of_one_container_from_two_threads_all_succeed(rerod, tmp_path):
    """Two projects saved over the same container by two threads at once: each
    save carries the members of the container it replaces, none fails
    because the other finished first."""
    import threading
    path = str(tmp_path / "t.y3d")
    old_container(path)
    projects = [rerod.ProjectFile(path) for _ in range(2)]
    for k, project in enumerate(projects):
        project.set_reference_image("thread%d.tif" % k)
    errors = []
    end = time.monotonic() + 1.5

    def save_repeatedly(project):
        count = 0
        while time.monotonic() < end and count < 400:
            try:
                project.save_project(path)
            except OSError as error:
                errors.append(error)
            count += 1

    threads = [threading.Thread(target=save_repeatedly, args=(p,)) for p in projects]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    with zipfile.ZipFile(path) as archive:
        assert "pfs/data.bin" in archive.namelist()
    assert rerod.ProjectFile(path).get_reference_image() in ("thread0.tif", "thread1.tif")
    assert os.listdir(tmp_path) == ["t.y3d"]
