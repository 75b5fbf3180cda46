"""The files section, start points and AOI masks of a project document."""
import os
import zipfile

import lxml.etree as etree
import pytest

from messages import type_message


class ListSub(list):
    pass


@pytest.fixture
def project(rerod, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    made = rerod.ProjectFile()
    made.create_project_file("p.y3d", "D:/measure")
    return made


def from_xml(rerod, tmp_path, xml):
    path = str(tmp_path / "given.y3d")
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("project.xml", xml)
    return rerod.ProjectFile(path)


def reopened(rerod, project):
    project.save_project()
    return rerod.ProjectFile(project.project_file)


def document(project):
    return etree.tostring(project.root)


def saved_text(project):
    project.save_project()
    with zipfile.ZipFile(project.project_file) as archive:
        return archive.read("project.xml").decode("utf-8")


# The files section ------------------------------------------------------------

def test_new_project_has_no_files(project):
    assert project.get_data_files() == []
    assert project.get_deformed_images() == []
    assert project.get_reference_image() is None


FULL_PROJECT = """<?xml version='1.0' encoding='utf-8'?>
<!DOCTYPE zpml>
<project structure_version="2" activeWorkspace="main" dir="D:/measure">
  <files lri="files">
    <reference>ref.tif</reference>
    <deformed>d1.tif</deformed>
    <deformed>d2.tif</deformed>
    <datafile>results_out.h5:out:a</datafile>
    <datafile>b.out</datafile>
  </files>
  <projectaois lri="projectaois">
    <startpoint lri="startpoint" ref_img="{ref_img}">
      <guess img="ref.tif" score="-1" type="ref">1.5 2.5 1 0 0 1</guess>
      <guess img="d1.tif" score="-1" type="user">12 0.001 1e-05 0.5 x -3</guess>
    </startpoint>
    <aoinode lri="aoinode" img="ref.tif">
      <polygonmask lri="polygonmask" height="480" width="640">
        <polygon stepsize="5" height="7" selected="false" subsetsize="31">
          <outline>10 20.5 30 40</outline>
          <cutout>1 2 3 4</cutout>
          <cutout>5.5 6</cutout>
        </polygon>
        <polygon stepsize="7" height="7" selected="false" subsetsize="29">
          <outline></outline>
        </polygon>
      </polygonmask>
    </aoinode>
  </projectaois>
</project>
"""


def build_full_project(rerod, project):
    project.set_reference_image("ref.tif")
    project.set_deformed_images(["d1.tif", "d2.tif"])
    project.set_data_files(["results_out.h5:out:a", "b.out"])
    name = project.add_startpoint()
    project.set_startpoint_guess(name, "ref.tif", (1.5, 2.5), [1, 0], (0, 1))
    project.set_startpoint_guess(name, "d1.tif", [12, 0.001], (1e-05, 0.5), ("x", -3))
    first = rerod.AOIPolygon([10, 20.5, 30, 40])
    first.set_cutouts([[1, 2, 3, 4], [5.5, 6]])
    first.set_subset_size(31)
    first.set_step_size(5)
    project.set_aoi_polygon_masks([first, rerod.AOIPolygon([])], 640, 480)


def test_full_project_round_trip(rerod, project):
    build_full_project(rerod, project)
    text = saved_text(project)
    assert text == FULL_PROJECT.format(ref_img=os.path.join("D:/measure", "ref.tif"))
    again = reopened(rerod, project)
    assert again.get_reference_image() == "ref.tif"
    assert again.get_deformed_images() == ["d1.tif", "d2.tif"]
    assert again.get_data_files() == ["results_out.h5:out:a", "b.out"]
    assert again.get_startpoints() == ["startpoint"]
    masks = again.get_aoi_polygon_masks()
    assert [(m.outline, m.cutouts, m.subset_size, m.step_size) for m in masks] == [
        ([10.0, 20.5, 30.0, 40.0], [[1.0, 2.0, 3.0, 4.0], [5.5, 6.0]], 31, 5),
        ([], [], 29, 7)]
    # the empty outline was read back without a text node
    assert saved_text(again) == text.replace("<outline></outline>", "<outline/>")


LISTS = [("get_data_files", "set_data_files", "data_files", "datafile"),
         ("get_deformed_images", "set_deformed_images", "deformed_images", "deformed")]


@pytest.mark.parametrize("getter, setter, argument, tag", LISTS)
def test_list_setter_appends_files_last(rerod, project, getter, setter, argument, tag):
    etree.SubElement(project.root, "other")
    getattr(project, setter)(**{argument: ["b", "a", "b"]})
    files = project.root[-1]
    assert (files.tag, files.attrib) == ("files", {"lri": "files"})
    assert [(e.tag, e.text) for e in files] == [(tag, "b"), (tag, "a"), (tag, "b")]
    result = getattr(project, getter)()
    assert result == ["b", "a", "b"] and all(type(item) is str for item in result)
    getattr(project, setter)(["c"])
    assert getattr(project, getter)() == ["c"]
    getattr(project, setter)([])
    assert getattr(project, getter)() == [] and len(files) == 0


@pytest.mark.parametrize("getter, setter, argument, tag", LISTS)
def test_list_setter_leaves_the_other_children(rerod, project, getter, setter, argument, tag):
    project.set_reference_image("r.tif")
    files = project.root.find("files")
    etree.SubElement(files, "csvfile", type="zofsnap").text = "a.csv"
    other = "deformed" if tag == "datafile" else "datafile"
    etree.SubElement(files, other).text = "kept"
    getattr(project, setter)(["x"])
    getattr(project, setter)(["y"])
    assert [e.tag for e in files] == ["reference", "csvfile", other, tag]


@pytest.mark.parametrize("getter, setter, argument, tag", LISTS)
@pytest.mark.parametrize("value, given", [
    (("a",), "tuple"), (None, "NoneType"), (ListSub(["a"]), "ListSub")])
def test_list_setter_argument_type(rerod, project, getter, setter, argument, tag, value, given):
    getattr(project, setter)(["old"])
    before = document(project)
    with pytest.raises(TypeError) as err:
        getattr(project, setter)(value)
    assert str(err.value) == type_message(argument, "list", given)
    assert document(project) == before


@pytest.mark.parametrize("getter, setter, argument, tag", LISTS)
@pytest.mark.parametrize("bad, error", [(5, TypeError), ("a\x01b", ValueError), (b"\xff", ValueError)])
def test_list_setter_refused_item_changes_nothing(rerod, project, getter, setter, argument, tag,
                                                  bad, error):
    getattr(project, setter)(["old1", "old2"])
    before = document(project)
    with pytest.raises(error):
        getattr(project, setter)(["new", bad, "later"])
    assert document(project) == before
    assert getattr(project, getter)() == ["old1", "old2"]


def test_list_item_none_reads_back_empty(rerod, project):
    project.set_data_files([None, "a", ""])
    assert project.get_data_files() == ["", "a", ""]
    assert reopened(rerod, project).get_data_files() == ["", "a", ""]


DOCUMENT_WITH_NESTED_FILES = """<project>
  <files><datafile>a<i>x</i>c</datafile><reference>a<i>x</i>c</reference></files>
  <group><files><datafile>nested</datafile><deformed>n.tif</deformed></files></group>
</project>"""


def test_getters_read_every_files_element(rerod, tmp_path):
    project = from_xml(rerod, tmp_path, DOCUMENT_WITH_NESTED_FILES)
    assert project.get_data_files() == ["axc", "nested"]
    assert project.get_deformed_images() == ["n.tif"]
    assert project.get_reference_image() == "a"


def test_setters_remove_only_when_the_first_files_holds_such_elements(rerod, tmp_path):
    project = from_xml(rerod, tmp_path, DOCUMENT_WITH_NESTED_FILES)
    project.set_deformed_images(["d.tif"])  # the first files has no deformed: nothing removed
    assert project.get_deformed_images() == ["d.tif", "n.tif"]
    project.set_data_files(["z"])  # the first files has one: every datafile goes
    assert project.get_data_files() == ["z"]
    assert project.root.find("group/files/datafile") is None


def test_list_getters_without_a_direct_files_child(rerod, tmp_path):
    project = from_xml(rerod, tmp_path, "<project><g><files><datafile>a</datafile>"
                                        "<reference>r</reference></files></g></project>")
    assert project.get_data_files() == []
    assert project.get_reference_image() is None


def test_set_reference_image(rerod, tmp_path):
    project = from_xml(rerod, tmp_path, '<project><files><reference id="1">old<i/>tail'
                                        '</reference><reference>second</reference></files></project>')
    project.set_reference_image(reference_image="new.tif")
    assert etree.tostring(project.root.find("files")) == (
        b'<files><reference id="1">new.tif<i/>tail</reference><reference>second</reference></files>')
    assert project.get_reference_image() == "new.tif"
    assert type(project.get_reference_image()) is str


def test_set_reference_image_creates_files(rerod, project):
    project.set_reference_image("r.tif")
    project.set_reference_image("s.tif")
    assert etree.tostring(project.root) == (
        b'<project structure_version="2" activeWorkspace="main" dir="D:/measure">'
        b'<files lri="files"><reference>s.tif</reference></files></project>')


@pytest.mark.parametrize("value, error, given", [
    (None, TypeError, "NoneType"), (b"r", TypeError, "bytes"), ("r\x00", ValueError, None)])
def test_set_reference_image_refused(rerod, project, value, error, given):
    with pytest.raises(error) as err:
        project.set_reference_image(value)
    if given:
        assert str(err.value) == type_message("reference_image", "str", given)
    assert len(project.root) == 0


def test_empty_reference_image_reads_back_empty(rerod, project):
    project.set_reference_image("")
    assert project.get_reference_image() == ""
    assert reopened(rerod, project).get_reference_image() == ""


def test_reference_element_without_text(rerod, tmp_path):
    project = from_xml(rerod, tmp_path, "<project><files><reference/></files></project>")
    assert project.get_reference_image() == ""


# Start points -----------------------------------------------------------------

def test_add_startpoint_on_a_project_without_start_points(project):
    assert project.get_startpoints() == []
    assert [project.add_startpoint() for _ in range(3)] == [
        "startpoint", "startpoint_0", "startpoint_1"]
    assert project.startpoint_list == ["startpoint", "startpoint_0", "startpoint_1"]
    assert project.root.find("projectaois") is None  # names only, nothing written


def start_points(rerod, tmp_path, *names):
    body = "".join(f'<startpoint lri="{n}"/>' for n in names)
    return from_xml(rerod, tmp_path, f'<project dir="d"><projectaois>{body}</projectaois></project>')


@pytest.mark.parametrize("names, expected", [
    (("startpoint", "startpoint_1"), ["startpoint_0", "startpoint_2"]),
    (("startpoint_0",), ["startpoint", "startpoint_1"]),
    (("other", "startpoint"), ["startpoint_0", "startpoint_1"]),
])
def test_add_startpoint_skips_names_in_the_document(rerod, tmp_path, names, expected):
    project = start_points(rerod, tmp_path, *names)
    assert [project.add_startpoint(), project.add_startpoint()] == expected


def test_get_startpoints_reads_the_document(rerod, tmp_path):
    project = from_xml(rerod, tmp_path, '<project><projectaois><startpoint lri="a"/><startpoint/>'
                                        '</projectaois><x><projectaois><startpoint lri="b"/>'
                                        '</projectaois></x></project>')
    names = project.get_startpoints()
    assert names == ["a", None, "b"]
    assert names is project.startpoint_list  # the held list itself
    project.add_startpoint()
    assert project.get_startpoints() == ["a", None, "b"]  # unwritten names are dropped


@pytest.fixture
def with_reference(project):
    project.set_reference_image("ref.tif")
    return project


def test_added_name_dropped_by_get_startpoints_is_refused(with_reference):
    name = with_reference.add_startpoint()
    with_reference.get_startpoints()
    with pytest.raises(AttributeError) as err:
        with_reference.set_startpoint_guess(name, "ref.tif", (1, 2), (1, 0), (0, 1))
    assert str(err.value) == "The startpoint is not in the project. Use add_startpoint first"


def test_guesses_are_written_once_per_start_point_and_image(rerod, with_reference):
    project = with_reference
    name = project.add_startpoint()
    project.set_startpoint_guess(name, "def.tif", (1, 2), (1, 0), (0, 1))
    project.set_startpoint_guess(start_point=name, image_name="def.tif", position=[3, 4],
                                 du=[1, 0.5], dv=[0.25, 1])
    project.set_startpoint_guess(name, "ref.tif", (5, 6), (1, 0), (0, 1))
    [startpoint] = project.root.findall("projectaois/startpoint")
    assert list(startpoint.attrib.items()) == [
        ("lri", name), ("ref_img", os.path.join("D:/measure", "ref.tif"))]
    assert [(list(g.attrib.items()), g.text) for g in startpoint] == [
        ([("img", "def.tif"), ("score", "-1"), ("type", "user")], "3 4 1 0.5 0.25 1"),
        ([("img", "ref.tif"), ("score", "-1"), ("type", "ref")], "5 6 1 0 0 1")]
    assert project.get_startpoints() == [name]


def test_existing_guess_is_rewritten_in_place(rerod, tmp_path):
    project = from_xml(rerod, tmp_path, (
        '<project dir="d"><files><reference>r.tif</reference></files><projectaois>'
        '<startpoint lri="s" ref_img="old"><guess img="r.tif" type="x" extra="1">old</guess>'
        '</startpoint><startpoint lri="s" ref_img="last"/></projectaois></project>'))
    project.set_startpoint_guess("s", "r.tif", (1, 2), (3, 4), (5, 6))
    first, last = project.root.findall("projectaois/startpoint")
    assert len(first) == 1 and first[0].text == "old"  # the last element of that name is used
    assert etree.tostring(last) == (
        b'<startpoint lri="s" ref_img="last"><guess img="r.tif" score="-1" type="ref">'
        b'1 2 3 4 5 6</guess></startpoint>')
    project.set_startpoint_guess("s", "r.tif", (1, 2), (3, 4), (5, 7))
    assert list(last[0].attrib.items()) == [("img", "r.tif"), ("score", "-1"), ("type", "ref")]
    assert last[0].text == "1 2 3 4 5 7"


class TupleSub(tuple):
    pass


@pytest.mark.parametrize("args, error, message", [
    (((1, 2, 3), (1, 0), (0, 1)), TypeError, "position must be a tuple or list of size 2"),
    ((None, (1, 0), (0, 1)), TypeError, "position must be a tuple or list of size 2"),
    (("ab", (1, 0), (0, 1)), TypeError, "position must be a tuple or list of size 2"),
    (((1, 2), [1], (0, 1)), TypeError, "du must be a tuple or list of size 2"),
    (((1, 2), (1, 0), {0: 1, 1: 2}), TypeError, "dv must be a tuple or list of size 2"),
    (((1, 2), (1, 0), (0, 1)), AttributeError, "The project does not have a reference image"),
])
def test_guess_errors_before_the_reference_image(project, args, error, message):
    name = project.add_startpoint()
    with pytest.raises(error) as err:
        project.set_startpoint_guess(name, "i.tif", *args)
    assert str(err.value) == message
    assert len(project.root) == 0


def test_guess_accepts_subclasses_for_the_vectors(with_reference):
    name = with_reference.add_startpoint()
    with_reference.set_startpoint_guess(name, "i", TupleSub((1, 2)), ListSub([3, 4]), (5, 6))
    assert with_reference.root.find("projectaois/startpoint/guess").text == "1 2 3 4 5 6"


def test_guess_refuses_a_numpy_position(with_reference):
    import numpy as np
    name = with_reference.add_startpoint()
    with pytest.raises(TypeError, match="^position must be a tuple or list of size 2$"):
        with_reference.set_startpoint_guess(name, "i", np.array([1.0, 2.0]), (1, 0), (0, 1))


def test_guess_without_project_directory(rerod, tmp_path):
    project = from_xml(rerod, tmp_path, "<project><files><reference>r</reference></files></project>")
    name = project.add_startpoint()
    with pytest.raises(ValueError, match="^Project does not contain directory parameter.$"):
        project.set_startpoint_guess(name, "r", (1, 2), (1, 0), (0, 1))
    assert project.root.find("projectaois") is None


@pytest.mark.parametrize("start_point, image_name, bad", [
    (None, "i", "start_point"), ("s", None, "image_name")])
def test_guess_name_arguments_are_str(with_reference, start_point, image_name, bad):
    with pytest.raises(TypeError) as err:
        with_reference.set_startpoint_guess(start_point, image_name, (1, 2), (1, 0), (0, 1))
    assert str(err.value) == type_message(bad, "str", "NoneType")


def test_guess_refused_by_lxml_changes_nothing(with_reference):
    name = with_reference.add_startpoint()
    before = document(with_reference)
    with pytest.raises(ValueError):
        with_reference.set_startpoint_guess(name, "bad\x01.tif", (1, 2), (1, 0), (0, 1))
    with pytest.raises(ValueError):
        with_reference.set_startpoint_guess(name, "i.tif", ("\x02", 2), (1, 0), (0, 1))
    assert document(with_reference) == before


# AOI masks --------------------------------------------------------------------

def test_masks_on_a_project_without_projectaois(rerod, with_reference):
    assert with_reference.get_aoi_polygon_masks() == []
    with_reference.set_aoi_polygon_masks([], 640, 480)
    assert etree.tostring(with_reference.root.find("projectaois")) == (
        b'<projectaois lri="projectaois"><aoinode lri="aoinode" img="ref.tif">'
        b'<polygonmask lri="polygonmask" height="480" width="640"/></aoinode></projectaois>')
    assert with_reference.get_aoi_polygon_masks() == []


def test_masks_accumulate_under_the_first_aoinode(rerod, with_reference):
    with_reference.set_aoi_polygon_masks([rerod.AOIPolygon([1, 2])], 10, 20)
    with_reference.set_reference_image("changed.tif")  # an existing aoinode keeps its img
    with_reference.set_aoi_polygon_masks(masks=[rerod.AOIPolygon([3, 4])], width=30, height=40)
    [aoinode] = with_reference.root.findall("projectaois/aoinode")
    assert aoinode.get("img") == "ref.tif"
    assert [(m.get("height"), m.get("width")) for m in aoinode] == [("20", "10"), ("40", "30")]
    assert [m.outline for m in with_reference.get_aoi_polygon_masks()] == [[1.0, 2.0], [3.0, 4.0]]


def test_masks_read_from_every_aoinode(rerod, tmp_path):
    project = from_xml(rerod, tmp_path, (
        '<project><projectaois><aoinode><polygonmask><polygon subsetsize="9" stepsize="1">'
        '<outline>\n 1   2\n</outline><cutout>3 4</cutout><cutout>\t5 6 7 8 </cutout></polygon>'
        '</polygonmask></aoinode><aoinode><polygonmask><polygon subsetsize="151" stepsize="30">'
        '<outline>1e-05 -2</outline></polygon></polygonmask></aoinode></projectaois></project>'))
    masks = project.get_aoi_polygon_masks()
    assert [(m.outline, m.cutouts, m.subset_size, m.step_size) for m in masks] == [
        ([1.0, 2.0], [[3.0, 4.0], [5.0, 6.0, 7.0, 8.0]], 9, 1), ([1e-05, -2.0], [], 151, 30)]
    masks[0].outline.append(9.0)
    assert project.get_aoi_polygon_masks()[0].outline == [1.0, 2.0]


@pytest.mark.parametrize("polygon, error", [
    ('<polygon stepsize="7"><outline>1 2</outline></polygon>', TypeError),
    ('<polygon subsetsize="29.0" stepsize="7"><outline>1 2</outline></polygon>', ValueError),
    ('<polygon subsetsize="28" stepsize="7"><outline>1 2</outline></polygon>', ValueError),
    ('<polygon subsetsize="29" stepsize="31"><outline>1 2</outline></polygon>', ValueError),
    ('<polygon subsetsize="29" stepsize="7"/>', IndexError),
    ('<polygon subsetsize="29" stepsize="7"><outline>1 x</outline></polygon>', ValueError),
    ('<polygon subsetsize="29" stepsize="7"><outline>1 2 3</outline></polygon>', ValueError),
    ('<polygon subsetsize="29" stepsize="7"><outline>1 2</outline><cutout>1</cutout></polygon>',
     ValueError),
])
def test_unreadable_polygon(rerod, tmp_path, polygon, error):
    project = from_xml(rerod, tmp_path, f"<project><projectaois><aoinode><polygonmask>{polygon}"
                                        "</polygonmask></aoinode></projectaois></project>")
    with pytest.raises(error):
        project.get_aoi_polygon_masks()


def test_empty_outline_and_cutout_read_back(rerod, with_reference):
    polygon = rerod.AOIPolygon([])
    polygon.add_cutout([])
    with_reference.set_aoi_polygon_masks([polygon], 1, 1)
    for source in (with_reference, reopened(rerod, with_reference)):
        [mask] = source.get_aoi_polygon_masks()
        assert (mask.outline, mask.cutouts) == ([], [[]])


def test_set_masks_without_reference_image(rerod, project):
    with pytest.raises(AttributeError, match="^The project does not have a reference image$"):
        project.set_aoi_polygon_masks([rerod.AOIPolygon([1, 2])], 1, 1)
    assert len(project.root) == 0


@pytest.mark.parametrize("args, name, expected, given", [
    (((), 1, 1), "masks", "list", "tuple"),
    ((None, 1, 1), "masks", "list", "NoneType"),
    (([], True, 1), "width", "int", "bool"),
    (([], 1, 2.0), "height", "int", "float"),
    (([], None, 1), "width", "int", "NoneType"),
])
def test_set_masks_argument_types(rerod, with_reference, args, name, expected, given):
    with pytest.raises(TypeError) as err:
        with_reference.set_aoi_polygon_masks(*args)
    assert str(err.value) == type_message(name, expected, given)


class Partial:
    step_size, subset_size = 7, 29  # no outline, no cutouts


@pytest.mark.parametrize("bad, error", [
    (Partial(), AttributeError),
    ("not a polygon", AttributeError),
    ("outline None", TypeError),
    ("control character", ValueError),
])
def test_refused_mask_changes_nothing(rerod, with_reference, bad, error):
    with_reference.set_aoi_polygon_masks([rerod.AOIPolygon([1, 2])], 1, 1)
    before = document(with_reference)
    if bad == "outline None":
        bad = rerod.AOIPolygon()
    elif bad == "control character":
        bad = rerod.AOIPolygon([1, 2])
        bad.add_cutout(["\x01", 2])
    with pytest.raises(error):
        with_reference.set_aoi_polygon_masks([rerod.AOIPolygon([5, 6]), bad], 1, 1)
    assert document(with_reference) == before


def test_masks_are_written_as_held_without_range_checks(rerod, with_reference):
    polygon = rerod.AOIPolygon([1, 2])
    polygon.subset_size, polygon.step_size = 4, 100
    with_reference.set_aoi_polygon_masks([polygon], 1, 1)
    written = with_reference.root.find("projectaois/aoinode/polygonmask/polygon")
    assert (written.get("subsetsize"), written.get("stepsize")) == ("4", "100")
    with pytest.raises(ValueError, match="^The subset size should be an odd number$"):
        with_reference.get_aoi_polygon_masks()
