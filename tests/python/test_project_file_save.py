"""Saving over containers that hold more than project.xml, and failed saves."""
import os
import zipfile

import pytest

PROJECT = '<project structure_version="2" activeWorkspace="main" dir="D:/m"/>'


UNIX_TIME = b"UT\x05\x00\x03" + (1612325106).to_bytes(4, "little")


def make_container(path, xml=PROJECT):
    """A container as the measurement application writes it: project.xml among
    compressed and stored members with old dates, and a folder entry."""
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(zipfile.ZipInfo("pfs/", (2019, 1, 1, 0, 0, 0)), b"")
        deflated = zipfile.ZipInfo("pfs/analog.csv", (2020, 5, 17, 10, 30, 2))
        deflated.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(deflated, "Time,Force\n" + "0,1.5\n" * 1000)
        archive.writestr("project.xml", xml)
        stored = zipfile.ZipInfo("images/ref.tif", (2021, 2, 3, 4, 5, 6))
        stored.extra = UNIX_TIME  # an extended timestamp, as Info-ZIP writes it
        archive.writestr(stored, bytes(range(256)) * 40)
    return str(path)


def members(path):
    """Name, date, compression and content of every member but project.xml."""
    with zipfile.ZipFile(path) as archive:
        return [(i.filename, i.date_time, i.compress_type, i.extra, archive.read(i))
                for i in archive.infolist() if i.filename != "project.xml"]


def project_xml(path):
    with zipfile.ZipFile(path) as archive:
        [info] = [i for i in archive.infolist() if i.filename == "project.xml"]
        assert info.compress_type == zipfile.ZIP_STORED
        return archive.read(info).decode("utf-8")


def test_saved_onto_itself_keeps_the_other_members(rerod, tmp_path):
    path = make_container(tmp_path / "p.y3d")
    before = members(path)
    project = rerod.ProjectFile(path)
    project.set_reference_image("ref.tif")
    project.save_project()
    assert members(path) == before
    assert "<reference>ref.tif</reference>" in project_xml(path)
    assert rerod.ProjectFile(path).get_reference_image() == "ref.tif"
    assert os.listdir(tmp_path) == ["p.y3d"]


@pytest.mark.parametrize("how", ["save_project(name)", "set_project_file_name"])
def test_saved_under_a_new_name_carries_the_loaded_members(rerod, tmp_path, how):
    path = make_container(tmp_path / "p.y3d")
    original = open(path, "rb").read()
    project = rerod.ProjectFile(path)
    project.set_data_files(["a.out"])
    new = str(tmp_path / "copy.y3d")
    if how == "set_project_file_name":
        project.set_project_file_name(new)
        project.save_project()
    else:
        project.save_project(new)
    assert members(new) == members(path)
    assert rerod.ProjectFile(new).get_data_files() == ["a.out"]
    assert open(path, "rb").read() == original
    # the table named by the document is read from the new container
    project.root.find("files").append(
        rerod.etree.fromstring('<csvfile type="zofsnap">prj:/analog.csv</csvfile>'))
    project.save_project(new)
    assert rerod.ProjectFile(new).get_analog_data_csv()["Time"][:2] == ["0", "0"]


def test_members_carried_after_a_change_of_folder(rerod, tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    make_container(tmp_path / "a" / "p.y3d")
    monkeypatch.chdir(tmp_path / "a")
    project = rerod.ProjectFile("p.y3d")
    monkeypatch.chdir(tmp_path / "b")
    project.save_project("copy.y3d")
    assert members("copy.y3d") == members(str(tmp_path / "a" / "p.y3d"))
    assert project.project_file == "p.y3d"


def test_saved_over_another_container_keeps_both_sets_of_members(rerod, tmp_path):
    source = make_container(tmp_path / "p.y3d")
    other = str(tmp_path / "other.y3d")
    with zipfile.ZipFile(other, "w") as archive:
        archive.writestr("project.xml", "<project/>")
        archive.writestr("notes.txt", "keep me")
        archive.writestr("images/ref.tif", "the other one")
    rerod.ProjectFile(source).save_project(other)
    names = [m[0] for m in members(other)]
    assert names == ["pfs/", "pfs/analog.csv", "images/ref.tif", "notes.txt"]
    assert dict((m[0], m[4]) for m in members(other))["images/ref.tif"] == members(source)[2][4]
    assert project_xml(other).endswith(PROJECT + "\n")


def test_new_project_saved_over_a_container_keeps_its_members(rerod, tmp_path):
    path = make_container(tmp_path / "p.y3d")
    before = members(path)
    project = rerod.ProjectFile()
    project.create_project_file(path, "D:/new")
    project.save_project()
    assert members(path) == before
    assert 'dir="D:/new"' in project_xml(path)


def test_saved_over_a_file_that_is_no_container(rerod, tmp_path):
    path = tmp_path / "p.y3d"
    path.write_bytes(b"not a zip archive")
    project = rerod.ProjectFile()
    project.create_project_file(str(path))
    project.save_project()
    assert members(str(path)) == []


def test_file_mode_of_a_replaced_container_is_kept(rerod, tmp_path):
    path = make_container(tmp_path / "p.y3d")
    os.chmod(path, 0o640)
    rerod.ProjectFile(path).save_project()
    assert os.stat(path).st_mode & 0o777 == 0o640


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="giving a file to another owner needs root")
def test_owner_of_a_replaced_container_is_kept(rerod, tmp_path):
    path = make_container(tmp_path / "p.y3d")
    os.chown(path, 4321, 4322)
    rerod.ProjectFile(path).save_project()
    status = os.stat(path)
    assert (status.st_uid, status.st_gid) == (4321, 4322)


def test_write_protected_container_is_not_replaced(rerod, tmp_path):
    """As a plain write: a container its user may not write is not replaced
    (test_saves.py has the case for root with an ordinary user's rights)."""
    if os.geteuid() == 0:
        pytest.skip("permissions do not bind root")
    path = make_container(tmp_path / "p.y3d")
    os.chmod(path, 0o444)
    project = rerod.ProjectFile(path)
    project.set_reference_image("changed.tif")
    original = open(path, "rb").read()
    with pytest.raises(PermissionError) as err:
        project.save_project()
    assert (err.value.errno, err.value.filename) == (13, path)
    assert open(path, "rb").read() == original
    assert os.listdir(tmp_path) == ["p.y3d"]


def test_save_through_a_symbolic_link_replaces_the_linked_file(rerod, tmp_path):
    target = make_container(tmp_path / "p.y3d")
    link = tmp_path / "link.y3d"
    link.symlink_to(target)
    project = rerod.ProjectFile(str(link))
    project.set_reference_image("r.tif")
    project.save_project()
    assert link.is_symlink()
    assert rerod.ProjectFile(target).get_reference_image() == "r.tif"
    assert len(members(target)) == 3


def damage_member(path, name):
    """Flips one byte of a stored member's data so that its CRC check fails."""
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(name)
    data = bytearray(open(path, "rb").read())
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    data[start + 10] ^= 0xFF
    open(path, "wb").write(bytes(data))


def inject(rerod, step, error):
    """The next save fails at this step with error (the module's test hook)."""
    getattr(rerod, "__replace_fault_for_tests")(step, error)


@pytest.fixture
def no_faults_left(rerod):
    yield
    getattr(rerod, "__replace_fault_for_tests")("none")


def interrupt_after_writing(monkeypatch):
    """A Ctrl-C once the new project.xml has gone into the archive."""
    writestr = zipfile.ZipFile.writestr

    def interrupted(self, *args, **kwargs):
        writestr(self, *args, **kwargs)
        raise KeyboardInterrupt
    monkeypatch.setattr(zipfile.ZipFile, "writestr", interrupted)


@pytest.mark.parametrize("failure, error", [
    ("damaged member", zipfile.BadZipFile),
    ("disk full", OSError),
    ("interrupted", KeyboardInterrupt),
])
@pytest.mark.parametrize("onto_itself", [True, False])
def test_failed_save_leaves_the_original_intact(rerod, tmp_path, monkeypatch, no_faults_left, failure,
                                                error, onto_itself):
    path = make_container(tmp_path / "p.y3d")
    project = rerod.ProjectFile(path)
    project.set_reference_image("changed.tif")
    target, damaged = path, "images/ref.tif"
    if not onto_itself:
        target, damaged = str(tmp_path / "target.y3d"), "notes.bin"
        with zipfile.ZipFile(target, "w") as archive:
            archive.writestr("project.xml", "<project/>")
            archive.writestr(damaged, bytes(300))
    if failure == "damaged member":
        damage_member(target, damaged)
    elif failure == "disk full":
        inject(rerod, "write", 28)
    else:
        interrupt_after_writing(monkeypatch)
    before = {name: open(tmp_path / name, "rb").read() for name in os.listdir(tmp_path)}
    with pytest.raises(error):
        project.save_project(target)
    after = {name: open(tmp_path / name, "rb").read() for name in os.listdir(tmp_path)}
    assert after == before  # byte for byte, and no temporary file left
    assert project.get_reference_image() == "changed.tif"
    assert project.project_file == path


def set_central_method(path, name, method):
    """Rewrites the compression method of a member in the central directory."""
    with zipfile.ZipFile(path) as archive:
        position, infos = archive.start_dir, archive.infolist()
    data = bytearray(open(path, "rb").read())
    for info in infos:
        assert data[position:position + 4] == b"PK\x01\x02"
        if info.filename == name:
            data[position + 10:position + 12] = method.to_bytes(2, "little")
        position += 46 + len(info.orig_filename.encode()) + len(info.extra) + len(info.comment)
    open(path, "wb").write(bytes(data))


def test_a_member_zipfile_cannot_read_fails_the_save(rerod, tmp_path):
    path = make_container(tmp_path / "p.y3d")
    project = rerod.ProjectFile(path)
    set_central_method(path, "pfs/analog.csv", 9)  # deflate64
    original = open(path, "rb").read()
    with pytest.raises(NotImplementedError):
        project.save_project()
    assert open(path, "rb").read() == original
    assert os.listdir(tmp_path) == ["p.y3d"]


# --- privacy, error names, saves that cannot replace the target ---------------

def other_files(folder, target="p.y3d"):
    """Name and permission bits of every file in `folder` but the target."""
    return {name: os.stat(os.path.join(folder, name)).st_mode & 0o777
            for name in os.listdir(folder) if name != target}


@pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")
@pytest.mark.parametrize("mode, umask, final", [
    (0o600, 0o022, 0o600),   # a private project stays private throughout
    (0o644, 0o077, 0o644),   # a replaced file keeps its own mode, whatever the umask
    (None, 0o022, 0o644),    # a new file gets what a plain write gives
    (None, 0o027, 0o640),
], ids=["private", "replaced", "new, umask 022", "new, umask 027"])
def test_temporary_file_is_private_until_complete(rerod, tmp_path, monkeypatch, mode, umask,
                                                  final):
    path = str(tmp_path / "p.y3d")
    project = rerod.ProjectFile()
    project.create_project_file(path)
    if mode is not None:
        make_container(path)
        os.chmod(path, mode)
    seen = []
    writestr = zipfile.ZipFile.writestr

    def watching_writestr(self, *args, **kwargs):  # the archive is being written
        seen.append(other_files(tmp_path))
        writestr(self, *args, **kwargs)

    monkeypatch.setattr(zipfile.ZipFile, "writestr", watching_writestr)
    previous = os.umask(umask)
    try:
        project.save_project()
    finally:
        os.umask(previous)
    assert len(seen) == 1 and list(seen[0].values()) == [0o600]
    assert os.stat(path).st_mode & 0o777 == final
    assert os.listdir(tmp_path) == ["p.y3d"]


@pytest.mark.parametrize("failure, name, error", [
    ("missing folder", os.path.join("missing", "p.y3d"), FileNotFoundError),
    ("disk full", "p.y3d", OSError),
    ("rename refused", "p.y3d", PermissionError),
])
def test_errors_name_the_path_given(rerod, tmp_path, monkeypatch, no_faults_left, failure, name, error):
    monkeypatch.chdir(tmp_path)
    project = rerod.ProjectFile()
    project.create_project_file("other.y3d")
    if failure == "disk full":
        inject(rerod, "sync", 28)
    elif failure == "rename refused":
        inject(rerod, "rename", 1)
    with pytest.raises(OSError) as err:
        project.save_project(name)
    assert type(err.value) is error
    assert (err.value.filename, err.value.filename2) == (name, None)
    assert ".tmp" not in str(err.value) and repr(name) in str(err.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("refusal", ["temporary file", "owner"])
@pytest.mark.parametrize("onto_itself", [True, False])
def test_written_in_place_where_it_cannot_be_replaced(rerod, tmp_path, no_faults_left, refusal,
                                                      onto_itself):
    source = make_container(tmp_path / "p.y3d")
    target = source
    if not onto_itself:
        target = str(tmp_path / "target.y3d")
        with zipfile.ZipFile(target, "w") as archive:
            archive.writestr("project.xml", "<project/>")
            archive.writestr("notes.txt", "keep me")
    if refusal == "owner":
        if not hasattr(os, "chown"):
            pytest.skip("no owners")
        if os.geteuid() == 0:
            os.chown(target, os.getuid() + 1, os.getgid())
        if os.stat(target).st_uid == os.getuid():
            pytest.skip("giving a file to another owner needs root")
    os.chmod(target, 0o640)
    expected = {m[0]: m[4] for m in members(target)}
    expected.update((m[0], m[4]) for m in members(source))
    project = rerod.ProjectFile(source)
    project.set_reference_image("changed.tif")
    before = os.stat(target)
    if refusal == "temporary file":  # the folder takes no new file
        inject(rerod, "create", 13)
    else:  # only a privileged process gives a file away
        inject(rerod, "owner", 1)
    project.save_project(target)
    after = os.stat(target)
    # the same file, written in place: inode, owner and mode as they were
    assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == (
        before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    assert {m[0]: m[4] for m in members(target)} == expected
    assert "<reference>changed.tif</reference>" in project_xml(target)
    assert sorted(os.listdir(tmp_path)) == sorted({"p.y3d", os.path.basename(target)})


def test_new_file_where_the_folder_takes_none(rerod, tmp_path, no_faults_left):
    project = rerod.ProjectFile()
    project.create_project_file(str(tmp_path / "p.y3d"))
    inject(rerod, "create", 13)
    with pytest.raises(PermissionError) as err:
        project.save_project()
    assert err.value.filename == str(tmp_path / "p.y3d")
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="FIFOs and /dev/null are POSIX")
@pytest.mark.parametrize("kind", ["device", "FIFO"])
def test_non_regular_targets_are_written_in_place(rerod, tmp_path, monkeypatch, kind):
    import stat
    import threading
    project = rerod.ProjectFile(make_container(tmp_path / "p.y3d"))
    project.set_reference_image("changed.tif")
    renamed = []  # a device or FIFO is never replaced: no temporary file is renamed
    getattr(rerod, "__replace_hook_for_tests")(renamed.append)
    target = str(tmp_path / "out.y3d")
    if kind == "device":
        os.symlink(os.devnull, target)
        devices = set(os.listdir(os.path.dirname(os.devnull)))
        project.save_project(target)
        assert stat.S_ISCHR(os.stat(os.devnull).st_mode)
        assert set(os.listdir(os.path.dirname(os.devnull))) == devices
    else:
        os.mkfifo(target)
        received = []
        reader = threading.Thread(target=lambda: received.append(open(target, "rb").read()),
                                  daemon=True)
        reader.start()
        try:
            project.save_project(target)
        finally:
            reader.join(10)
            if reader.is_alive():  # the save never opened the FIFO: let the reader go
                os.close(os.open(target, os.O_WRONLY | os.O_NONBLOCK))
        copy = tmp_path / "copy.y3d"
        copy.write_bytes(received[0])
        assert rerod.ProjectFile(str(copy)).get_reference_image() == "changed.tif"
        assert members(str(copy)) == members(str(tmp_path / "p.y3d"))
    getattr(rerod, "__replace_hook_for_tests")(None)
    assert renamed == []
    assert sorted(os.listdir(tmp_path)) == sorted(["p.y3d", "out.y3d"] + (
        ["copy.y3d"] if kind == "FIFO" else []))


def test_a_name_with_a_nul_is_refused(rerod, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    project = rerod.ProjectFile()
    project.create_project_file("p.y3d")
    with pytest.raises(ValueError, match="embedded null byte"):
        project.save_project("a\0b")
    assert os.listdir(tmp_path) == []


# An interrupt inside ZipFile's own constructor leaves an object whose
# finalizer fails (zipfile's, not the save's): Python reports it and goes on.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_ctrl_c_anywhere_in_zipfile_comes_back_as_it_was_raised(rerod, tmp_path):
    """A KeyboardInterrupt at each call zipfile makes while a project saves
    (copying the members of the container it replaces, then project.xml)
    reaches the caller as KeyboardInterrupt; the container stays as it was
    and no temporary file or descriptor is left."""
    import sys
    path = make_container(tmp_path / "t.y3d")
    old = open(path, "rb").read()
    project = rerod.ProjectFile(path)
    project.set_reference_image("new.tif")
    descriptors = len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None
    raised = set()

    def in_finalizer(frame):
        # Python reports what is raised in a finalizer and goes on.
        while frame is not None and frame.f_code.co_name != "__del__":
            frame = frame.f_back
        return frame is not None

    for call in range(1, 2000):
        seen = [0]

        def interrupt(frame, event, arg):
            if (event in ("call", "c_call") and frame.f_code.co_filename == zipfile.__file__
                    and not in_finalizer(frame)):
                seen[0] += 1
                if seen[0] == call:
                    sys.setprofile(None)
                    raise KeyboardInterrupt

        sys.setprofile(interrupt)
        try:
            project.save_project(path)
        except BaseException as error:  # noqa: B902 - the type is the point
            raised.add(type(error))
        else:
            break
        finally:
            sys.setprofile(None)
        assert open(path, "rb").read() == old, call
        assert os.listdir(tmp_path) == ["t.y3d"], call
    import gc
    gc.collect()
    assert call > 50 and raised == {KeyboardInterrupt}
    assert rerod.ProjectFile(path).get_reference_image() == "new.tif"
    if descriptors is not None:
        assert len(os.listdir("/proc/self/fd")) == descriptors
