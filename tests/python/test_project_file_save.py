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


def test_write_protected_container_is_not_replaced(rerod, tmp_path, monkeypatch):
    path = make_container(tmp_path / "p.y3d")
    os.chmod(path, 0o444)
    project = rerod.ProjectFile(path)
    project.set_reference_image("changed.tif")
    original = open(path, "rb").read()
    if os.geteuid() == 0:  # root may write anything: let the file look protected
        real_access = os.access
        monkeypatch.setattr(os, "access", lambda name, mode, **kw: False if (
            os.path.realpath(name) == os.path.realpath(path) and mode & os.W_OK) else real_access(name, mode, **kw))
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


def fail_fsync(fd):
    raise OSError(28, "No space left on device")


def interrupt_fsync(fd):
    raise KeyboardInterrupt


@pytest.mark.parametrize("failure, error", [
    ("damaged member", zipfile.BadZipFile),
    ("disk full", OSError),
    ("interrupted", KeyboardInterrupt),
])
@pytest.mark.parametrize("onto_itself", [True, False])
def test_failed_save_leaves_the_original_intact(rerod, tmp_path, monkeypatch, failure, error,
                                                onto_itself):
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
    else:
        monkeypatch.setattr(os, "fsync", fail_fsync if failure == "disk full" else interrupt_fsync)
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
