"""The project container: construction, naming, loading, saving, reset."""
import os
import zipfile

import lxml.etree as etree
import pytest

from messages import type_message


def write_container(path, xml, members=()):
    with zipfile.ZipFile(path, "w") as archive:
        if xml is not None:
            archive.writestr("project.xml", xml)
        for name, data in members:
            archive.writestr(name, data)
    return str(path)


def member_text(path, name="project.xml"):
    with zipfile.ZipFile(path) as archive:
        return archive.read(name).decode("utf-8")


class StrSub(str):
    pass


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_class_layout(rerod):
    cls = rerod.ProjectFile
    assert cls.__annotations__ == {"root": "etree._Element | None",
                                   "project_file": "str | None",
                                   "startpoint_list": "list[str] | None"}
    assert (cls.root, cls.project_file, cls.startpoint_list) == (None, None, None)
    assert cls.__doc__.startswith(
        "Implements reading and writing some basic components of a Zof-3D project.")
    methods = [name for name, value in vars(cls).items() if callable(value)]
    assert methods == [
        "__init__", "reset", "is_empty", "create_project_file", "set_project_file_name",
        "load", "save_project", "get_data_files", "set_data_files", "get_deformed_images",
        "set_deformed_images", "get_reference_image", "set_reference_image",
        "get_project_calibration", "set_project_calibration", "get_startpoints",
        "add_startpoint", "set_startpoint_guess", "get_aoi_polygon_masks",
        "set_aoi_polygon_masks", "get_analog_data_csv"]


ACCESSORS = [
    ("save_project", ()),
    ("get_data_files", ()),
    ("set_data_files", ([],)),
    ("get_deformed_images", ()),
    ("set_deformed_images", ([],)),
    ("get_reference_image", ()),
    ("set_reference_image", ("r.tif",)),
    ("get_project_calibration", ()),
    ("get_startpoints", ()),
    ("add_startpoint", ()),
    ("set_startpoint_guess", ("s", "i", (1, 2), (1, 0), (0, 1))),
    ("get_aoi_polygon_masks", ()),
    ("set_aoi_polygon_masks", ([], 640, 480)),
    ("get_analog_data_csv", ()),
]


@pytest.mark.parametrize("method, args", ACCESSORS)
@pytest.mark.parametrize("source", [(), (None,)])
def test_empty_project_refuses_every_accessor(rerod, method, args, source):
    project = rerod.ProjectFile(*source)
    assert project.is_empty() is True
    with pytest.raises(AttributeError) as err:
        getattr(project, method)(*args)
    assert str(err.value) == "ProjectFile is not initialized"


def test_new_name_gives_a_project_in_memory_only(rerod, in_tmp):
    project = rerod.ProjectFile("new.y3d")
    assert project.is_empty() is False
    assert project.project_file == "new.y3d"
    assert project.root.tag == "project"
    assert list(project.root.attrib.items()) == [
        ("structure_version", "2"), ("activeWorkspace", "main"), ("dir", str(in_tmp))]
    assert len(project.root) == 0
    assert project.startpoint_list is None
    assert not os.path.exists("new.y3d")


@pytest.mark.parametrize("name", ["proj.Y3D", "proj.y2d", "proj", "proj.y3d.zip"])
def test_constructor_and_load_refuse_other_extensions(rerod, in_tmp, name):
    for call in (rerod.ProjectFile, rerod.ProjectFile().load):
        with pytest.raises(ValueError) as err:
            call(name)
        assert str(err.value) == name + " is not a valid Zof3D project file."


def test_constructor_without_endswith(rerod, tmp_path):
    with pytest.raises(AttributeError):
        rerod.ProjectFile(tmp_path / "x.y3d")


@pytest.fixture(params=["not a zip", "no project.xml", "malformed xml", "directory", "missing",
                        "too deep"])
def unreadable(request, tmp_path):
    path = tmp_path / "bad.y3d"
    kind = request.param
    if kind == "not a zip":
        path.write_bytes(b"plain text")
    elif kind == "no project.xml":
        write_container(path, None, [("other.xml", "<project/>")])
    elif kind == "malformed xml":
        write_container(path, "<project><files></project>")
    elif kind == "directory":
        path.mkdir()
    elif kind == "too deep":  # lxml's default depth limit stays on
        write_container(path, "<project>" + "<a>" * 300 + "</a>" * 300 + "</project>")
    return str(path)


def test_unreadable_container(rerod, unreadable):
    if os.path.exists(unreadable):  # a missing name makes a new project instead
        with pytest.raises(ValueError) as err:
            rerod.ProjectFile(unreadable)
        assert str(err.value) == "Could not process " + unreadable
    project = rerod.ProjectFile()
    project.create_project_file("held.y3d")
    with pytest.raises(ValueError) as err:
        project.load(unreadable)
    assert str(err.value) == "Could not process " + unreadable
    assert isinstance(err.value.__context__, Exception)
    assert project.is_empty() and project.project_file is None


def test_load_keeps_keyboard_interrupt(rerod, tmp_path, monkeypatch):
    path = write_container(tmp_path / "p.y3d", "<project/>")

    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(rerod, "PyZipFile", interrupted)
    with pytest.raises(KeyboardInterrupt):
        rerod.ProjectFile(path)


HOSTILE = {
    "external entity": (
        '<?xml version="1.0"?>\n<!DOCTYPE project [<!ENTITY secret SYSTEM "file://{secret}">]>\n'
        '<project><files><datafile>&secret;</datafile></files></project>'),
    "entity expansion": (
        '<?xml version="1.0"?>\n<!DOCTYPE project [<!ENTITY a "aaaaaaaaaa">'
        '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>\n'
        '<project><files><datafile>&c;</datafile></files></project>'),
}


@pytest.mark.parametrize("kind", HOSTILE)
def test_entities_are_not_resolved(rerod, tmp_path, kind):
    secret = tmp_path / "secret.txt"
    secret.write_text("top secret")
    path = write_container(tmp_path / "p.y3d", HOSTILE[kind].replace("{secret}", str(secret)))
    try:
        project = rerod.ProjectFile(path)
    except ValueError as err:  # libxml2 may refuse nested entities outright
        assert str(err) == "Could not process " + path
        return
    [text] = project.get_data_files()
    assert "top secret" not in text and "aaaaaaaaaa" not in text
    assert text in ("&secret;", "&c;")


@pytest.mark.parametrize("name, expected", [
    ("proj", "proj.y3d"),
    ("proj.y3d", "proj.y3d"),
    (".y3d", ".y3d.y3d"),
    ("dir.v1/proj", "dir.v1/proj.y3d"),
])
def test_set_project_file_name(rerod, name, expected):
    project = rerod.ProjectFile()
    project.set_project_file_name(file_name=name)
    assert project.project_file == expected
    assert project.is_empty()


@pytest.mark.parametrize("name", ["proj.txt", "proj.Y3D"])
def test_set_project_file_name_refuses_other_extensions(rerod, in_tmp, name):
    project = rerod.ProjectFile("kept.y3d")
    with pytest.raises(ValueError) as err:
        project.set_project_file_name(name)
    assert str(err.value) == name + " is not a valid Zof3D project file."
    assert project.project_file == "kept.y3d" and not project.is_empty()


def test_create_project_file_with_refused_name_leaves_object_empty(rerod, in_tmp):
    project = rerod.ProjectFile("held.y3d")
    project.get_startpoints()
    with pytest.raises(ValueError, match=r"^p\.txt is not a valid Zof3D project file\.$"):
        project.create_project_file("p.txt")
    assert project.is_empty()
    assert (project.root, project.project_file, project.startpoint_list) == (None, None, None)


@pytest.mark.parametrize("directory, expected", [
    ("rel/dir", "rel/dir"), ("", ""), (None, None)])
def test_create_project_file_directory(rerod, in_tmp, directory, expected):
    project = rerod.ProjectFile()
    project.create_project_file("sub/p", directory)
    assert project.project_file == "sub/p.y3d"
    assert project.root.get("dir") == (str(in_tmp / "sub") if expected is None else expected)


TYPED_STR = [
    (lambda p, v: p.create_project_file(v), "file_name"),
    (lambda p, v: p.set_project_file_name(v), "file_name"),
    (lambda p, v: p.load(v), "source"),
]


@pytest.mark.parametrize("call, name", TYPED_STR)
@pytest.mark.parametrize("value, given", [
    (None, "NoneType"), (StrSub("a.y3d"), "StrSub"), (b"a.y3d", "bytes")])
def test_str_arguments_are_tested_exactly(rerod, in_tmp, call, name, value, given):
    project = rerod.ProjectFile("held.y3d")
    with pytest.raises(TypeError) as err:
        call(project, value)
    assert str(err.value) == type_message(name, "str", given)
    assert project.project_file == "held.y3d"  # refused before anything happened


@pytest.mark.parametrize("call, message", [
    (lambda p: p.load(), "load() takes exactly 2 positional arguments (1 given)"),
    (lambda p: p.is_empty(1), "is_empty() takes exactly 1 positional argument (2 given)"),
    (lambda p: p.save_project(1, 2), "save_project() takes at most 2 positional arguments (3 given)"),
    (lambda p: p.create_project_file(), "create_project_file() takes at least 2 positional arguments (1 given)"),
])
def test_argument_count(rerod, call, message):
    with pytest.raises(TypeError) as err:
        call(rerod.ProjectFile())
    assert str(err.value) == message


def test_reset(rerod, in_tmp):
    project = rerod.ProjectFile("p.y3d")
    project.add_startpoint()
    assert project.reset() is None
    assert project.is_empty()
    assert (project.root, project.project_file, project.startpoint_list) == (None, None, None)


EMPTY_PROJECT = """<?xml version='1.0' encoding='utf-8'?>
<!DOCTYPE zpml>
<project structure_version="2" activeWorkspace="main" dir="D:/measure"/>
"""


def test_created_project_saved(rerod, in_tmp):
    project = rerod.ProjectFile()
    project.create_project_file("p", project_directory="D:/measure")
    assert project.save_project() is None
    with zipfile.ZipFile("p.y3d") as archive:
        [info] = archive.infolist()
        assert info.filename == "project.xml"
        assert info.compress_type == zipfile.ZIP_STORED
    assert member_text("p.y3d") == EMPTY_PROJECT
    assert sorted(os.listdir(in_tmp)) == ["p.y3d"]  # no temporary file left behind


@pytest.mark.parametrize("name, written", [
    ("out", "out.y3d"), ("out.zip", "out.zip.y3d"), ("out.y3d", "out.y3d"),
    ("out.Y3D", "out.Y3D.y3d")])
def test_save_under_another_name(rerod, in_tmp, name, written):
    project = rerod.ProjectFile("p.y3d")
    project.save_project(file_name=name)
    assert os.path.exists(written)
    assert project.project_file == "p.y3d"
    assert not os.path.exists("p.y3d")


def test_loaded_document_saved_again_is_unchanged(rerod, tmp_path):
    xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE other>\n'
           '<project a="1" structure_version="9">\n\n   <files>\n<datafile>x.out</datafile>'
           '   </files>   <custom k="v">text<b/>tail</custom></project>')
    path = write_container(tmp_path / "p.y3d", xml)
    rerod.ProjectFile(path).save_project()
    first = member_text(path)
    assert first == ("<?xml version='1.0' encoding='utf-8'?>\n<!DOCTYPE zpml>\n"
                     '<project a="1" structure_version="9">\n  <files>\n'
                     "    <datafile>x.out</datafile>\n  </files>\n"
                     '  <custom k="v">text<b/>tail</custom>\n</project>\n')
    rerod.ProjectFile(path).save_project()
    assert member_text(path) == first


def test_changes_stay_in_memory_until_saved(rerod, tmp_path):
    path = str(tmp_path / "p.y3d")
    project = rerod.ProjectFile(path)
    project.set_reference_image("ref.tif")
    project.save_project()
    project.set_reference_image("other.tif")
    project.set_data_files(["a.out"])
    assert rerod.ProjectFile(path).get_reference_image() == "ref.tif"
    assert rerod.ProjectFile(path).get_data_files() == []
    project.save_project()
    assert rerod.ProjectFile(path).get_reference_image() == "other.tif"


def test_save_into_a_missing_folder(rerod, in_tmp):
    project = rerod.ProjectFile("p.y3d")
    with pytest.raises(FileNotFoundError):
        project.save_project("missing/p.y3d")
    assert not os.path.exists("missing")


@pytest.mark.parametrize("method, args, name, expected", [
    ("set_data_files", (("a",),), "data_files", "list"),
    ("set_deformed_images", (None,), "deformed_images", "list"),
    ("set_reference_image", (None,), "reference_image", "str"),
    ("set_project_calibration", (None,), "project_calibration",
     "revodu.rerod.rerod.ProjectCalibration"),
    ("set_startpoint_guess", (None, "i", (1, 2), (1, 0), (0, 1)), "start_point", "str"),
    ("set_aoi_polygon_masks", ([], True, 1), "width", "int"),
])
def test_argument_check_comes_before_the_initialisation_check(rerod, method, args, name,
                                                             expected):
    with pytest.raises(TypeError) as err:
        getattr(rerod.ProjectFile(), method)(*args)
    assert str(err.value).startswith(f"Argument '{name}' has incorrect type (expected {expected}, ")
