"""ProjectCalibration: reading the calibration section, construction from a
project container, the point operations and the object's life cycle."""
import copy
import ctypes
import gc
import pickle
import zipfile

import lxml.etree as etree
import numpy as np
import pytest

PINHOLE_ZERO = "0 0 0 0 0 0 0 0 0 0 0"


def camera(cid="0", ctype="pinhole", intrinsics="500 400 1000 1010 0",
           distortion=PINHOLE_ZERO, attrs='r="0" t="0" p="0"',
           orientation="0 0 0 0 0 1000", extra=""):
    parts = ['<camera id="%s" type="%s">' % (cid, ctype) if ctype is not None
             else '<camera id="%s">' % cid]
    if intrinsics is not None:
        parts.append("<intrinsics>%s</intrinsics>" % intrinsics)
    if distortion is not None:
        parts.append("<distortion %s>%s</distortion>" % (attrs, distortion))
    if orientation is not None:
        parts.append("<orientation>%s</orientation>" % orientation)
    parts.append(extra + "</camera>")
    return "".join(parts)


STEREO = (camera("0", orientation="0 0 0 0 0 1000") +
          camera("1", intrinsics="510 390 990 1000 0", orientation="0 10 0 -100 5 1002"))


def root_of(section_body, wrap=True):
    text = "<project>%s</project>" % (
        '<calibration lri="calibration">%s</calibration>' % section_body if wrap
        else section_body)
    return etree.fromstring(text.encode(), etree.XMLParser(remove_blank_text=True))


def loaded(rerod, body=STEREO):
    calibration = rerod.ProjectCalibration()
    calibration.read_calibration(root_of(body))
    return calibration


def spline(direction="fwd", nx=1, ny=1, domain=(0, 0, 1000, 1000), u=None, v=None,
           count=None):
    nx_used, ny_used = (nx if nx >= 1 else max(ny, 0)), (ny if ny >= 1 else max(nx, 0))
    n = count if count is not None else (3 + nx_used) * (3 + ny_used)
    u = u if u is not None else " ".join(["1"] * n)
    v = v if v is not None else " ".join(["2"] * n)
    return ('<spline dir="%s" nx="%s" ny="%s" tlx="%s" tly="%s" brx="%s" bry="%s">'
            '<u_coeff>%s</u_coeff><v_coeff>%s</v_coeff></spline>'
            % ((direction, nx, ny) + tuple(domain) + (u, v)))


def read_error(rerod, body, wrap=True):
    calibration = rerod.ProjectCalibration()
    with pytest.raises(ValueError, match="^Could not process project file$") as info:
        calibration.read_calibration(root_of(body, wrap))
    assert info.value.__cause__ is None
    return info.value.__context__


# --- the point operations -------------------------------------------------

def test_project_and_triangulate_follow_argument_types(rerod):
    calibration = loaded(rerod)
    as_list = calibration.project([1, 2, 3])
    as_tuple = calibration.project((1.0, 2.0, 3.0))
    assert type(as_list) is list and all(type(p) is list for p in as_list)
    assert type(as_tuple) is tuple and all(type(p) is tuple for p in as_tuple)
    assert all(type(c) is float for p in as_list for c in p)
    assert [list(p) for p in as_tuple] == as_list
    left, right = as_list
    world = calibration.triangulate(left, tuple(right))
    assert type(world) is list
    np.testing.assert_allclose(world, [1, 2, 3], atol=1e-9)
    assert type(calibration.triangulate(tuple(left), right)) is tuple


@pytest.mark.parametrize("call, args, error, message", [
    ("project", (np.array([1.0, 2.0, 3.0]),), TypeError, "Expected array or tuple."),
    ("project", (range(3),), TypeError, "Expected array or tuple."),
    ("project", ("abc",), TypeError, "Expected array or tuple."),
    ("project", ([1.0, 2.0],), ValueError, "Position size should be 3."),
    ("project", ([1, 2, 3, 4],), ValueError, "Position size should be 3."),
    ("triangulate", ([1, 2, 3], [1, 2]), ValueError, "Position size should be 2."),
    ("triangulate", ([1, 2], [1]), ValueError, "Position size should be 2."),
    ("triangulate", ([1, 2], "ab"), TypeError, "Expected array or tuple."),
    ("triangulate", (np.array([1, 2]), [1, 2]), TypeError, "Expected array or tuple."),
])
def test_point_argument_errors(rerod, call, args, error, message):
    with pytest.raises(error) as info:
        getattr(loaded(rerod), call)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("call, args", [("project", (["a", 2, 3],)),
                                        ("triangulate", ([1, 2], [None, 3]))])
def test_non_numbers_raise_the_float_conversion_error(rerod, call, args):
    with pytest.raises(TypeError, match="must be real number"):
        getattr(loaded(rerod), call)(*args)


def test_keywords_and_argument_counts(rerod):
    calibration = loaded(rerod)
    assert calibration.project(world_position=[0, 0, 0]) is not None
    left, right = calibration.project([0, 0, 0])
    assert calibration.triangulate(position_left=left, position_right=right) is not None
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        calibration.project([0, 0, 0], [1])
    with pytest.raises(TypeError):
        rerod.ProjectCalibration(None, None)
    with pytest.raises(TypeError):
        rerod.ProjectCalibration(path=None)


def test_uncalibrated_stereo_camera_gives_none(rerod):
    # Only camera 0 and an external camera: camera 1 keeps its NaN intrinsics.
    calibration = loaded(rerod, camera("0") + camera("5"))
    assert calibration.project([1, 2, 3]) is None
    assert calibration.triangulate([500, 400], [510, 390]) is None


def test_failed_camera_projection_gives_none(rerod):
    # World points in camera 0's plane Z = 0 have no pixel.
    calibration = loaded(rerod)
    assert calibration.project([1, 2, -1000]) is None
    assert calibration.project((0.0, 0.0, -1000.0)) is None


def test_qpt_projection_without_solution_gives_none(rerod):
    # A ray model so distorted that no pixel's ray meets this point.
    coefficients = ["-0.41367709534956276", "-0.4483570389577558"] + ["0"] * 9 + \
        ["16.974604044704712"] + ["0"] * 10
    body = camera("0", ctype="QPT", attrs='cs_type="1"', intrinsics="500 400 1000 1000 0",
                  distortion=" ".join(coefficients), orientation="0 0 0 0 0 0") + camera("1")
    calibration = loaded(rerod, body)
    assert calibration.project([554.09746935174496, 696.86251632748827, 1000.0]) is None
    assert calibration.project([0.0, 0.0, 1000.0]) is not None


def test_parallel_rays_give_none(rerod):
    # Camera 1 is camera 0 moved along x: the rays of the principal points
    # are parallel and the linear system is singular.
    body = camera("0") + camera("1", orientation="0 0 0 -100 0 1000")
    assert loaded(rerod, body).triangulate([500, 400], [500, 400]) is None


# --- the object --------------------------------------------------------------

class MyCalibration:
    pass


@pytest.mark.parametrize("call, args", [("project", ([0, 0, 0],)),
                                        ("triangulate", ([0, 0], [0, 0])),
                                        ("write_calibration", (None,)),
                                        ("_ProjectCalibration__check_thisptr", ())])
def test_empty_object_refuses_use(rerod, call, args):
    class MyCalibration(rerod.ProjectCalibration):
        pass
    for obj, name in ((rerod.ProjectCalibration(), "ProjectCalibration"),
                      (MyCalibration(), "MyCalibration")):
        with pytest.raises(ValueError) as info:
            getattr(obj, call)(*args)
        assert str(info.value) == ("C++ object pointer for " + name +
                                   " has not been initialized properly.")
    assert loaded(rerod)._ProjectCalibration__check_thisptr() is None


def test_pickling_is_refused(rerod):
    calibration = loaded(rerod)
    message = "no default __reduce__ due to non-trivial __cinit__"
    for attempt in (lambda: pickle.dumps(calibration), lambda: copy.copy(calibration),
                    lambda: copy.deepcopy(calibration), calibration.__reduce__,
                    lambda: calibration.__setstate__(None)):
        with pytest.raises(TypeError, match=message):
            attempt()


def test_type_surface(rerod):
    cls = rerod.ProjectCalibration
    assert cls.__doc__ == "Holds a Zof-3D project's calibration data."
    assert cls.__module__ == "revodu.rerod.rerod"
    methods = [n for n in vars(cls) if n in ("_ProjectCalibration__check_thisptr",
                                             "read_calibration", "write_calibration",
                                             "triangulate", "project")]
    assert methods == ["_ProjectCalibration__check_thisptr", "read_calibration",
                       "write_calibration", "triangulate", "project"]
    assert cls._ProjectCalibration__check_thisptr.__doc__ == (
        "ProjectCalibration.__check_thisptr(self)")
    assert "Reads the project calibration from an xml etree object \n" in (
        cls.read_calibration.__doc__)
    assert not hasattr(rerod.ProjectCalibration(), "__dict__")


# --- reading -----------------------------------------------------------------

@pytest.mark.parametrize("argument", ["<project/>", None, 5])
def test_read_refuses_non_elements_and_keeps_calibration(rerod, argument):
    calibration = loaded(rerod)
    before = calibration.project([1, 2, 3])
    with pytest.raises(TypeError, match="^The project_file must be an xml.etree.Element$"):
        calibration.read_calibration(argument)
    assert calibration.project([1, 2, 3]) == before


def test_failed_read_keeps_previous_calibration(rerod):
    calibration = loaded(rerod)
    before = calibration.project([1, 2, 3])
    with pytest.raises(ValueError, match="Could not process project file"):
        calibration.read_calibration(root_of(camera("0", intrinsics="1 2 3")))
    assert calibration.project([1, 2, 3]) == before
    # A second successful read replaces the first.
    calibration.read_calibration(root_of(camera("0", intrinsics="0 0 1000 1010 0") +
                                         camera("1")))
    assert calibration.project([1, 2, 3]) != before


def _error_cases():
    q = camera("0", ctype="QPT", attrs="", distortion=" ".join(["0"] * 47))
    yield "no section", "<other/>", False, ValueError, "The project does not contain a calibration"
    yield "no camera", "<magnification id='0'>1 2 3</magnification>", True, ValueError, \
        "The project does not contain a valid calibration"
    yield "no id", camera("0").replace('id="0" ', ""), True, ValueError, \
        "The project contains an invalid camera type"
    yield "no type", camera("0", ctype=None), True, ValueError, \
        "The project contains an invalid camera type"
    yield "no intrinsics", camera("0", intrinsics=None), True, ValueError, \
        "Missing required intrinsics element."
    yield "four intrinsics", camera("0", intrinsics="1 2 3 4"), True, IndexError, None
    yield "empty intrinsics", camera("0", intrinsics=""), True, IndexError, None
    yield "no distortion", camera("0", distortion=None), True, ValueError, \
        "Missing required distortion element."
    yield "no r", camera("0", attrs='t="0" p="0"'), True, ValueError, \
        "Missing radial distortion parameters number."
    yield "r 4", camera("0", attrs='r="4" t="0" p="0"'), True, ValueError, \
        "Radial distortion parameters number is wrong."
    yield "r -1", camera("0", attrs='r="-1" t="0" p="0"'), True, ValueError, \
        "Radial distortion parameters number is wrong."
    yield "no t", camera("0", attrs='r="0" p="0"'), True, ValueError, \
        "Missing tangential distortion parameters number"
    yield "t 3", camera("0", attrs='r="0" t="3" p="0"'), True, ValueError, \
        "Tangential distortion parameters number is wrong."
    yield "no p", camera("0", attrs='r="0" t="0"'), True, ValueError, \
        "Missing prismatic distortion parameters number"
    yield "p 1", camera("0", attrs='r="0" t="0" p="1"'), True, ValueError, \
        "Prismatic distortion parameters number is wrong."
    yield "ten coefficients", camera("0", distortion="0 " * 10), True, ValueError, \
        "Could not read distortion parameters."
    yield "QPT 46", q.replace(">0 ", ">", 1), True, ValueError, \
        "Could not read distortion parameters."
    yield "cs_type 4 needs 18", camera("0", ctype="QPT", attrs='cs_type="4"',
                                       distortion="0 " * 17), True, ValueError, \
        "Could not read distortion parameters."
    yield "Pinhole is QPT", camera("0", ctype="Pinhole"), True, ValueError, \
        "Could not read distortion parameters."
    yield "no orientation", camera("0", orientation=None), True, ValueError, \
        "Could not read transformation parameters."
    yield "five orientation", camera("0", orientation="0 0 0 0 0"), True, ValueError, \
        "Could not read transformation parameters."
    yield "bad number", camera("0", intrinsics="1,5 2 3 4 5"), True, ValueError, \
        "could not convert string to float: '1,5'"
    yield "bad integer", camera("0x1"), True, ValueError, None
    yield "id beyond int32", camera("2147483648"), True, OverflowError, None
    yield "cs_type beyond int32", camera("0", ctype="QPT", attrs='cs_type="-2147483649"',
                                         distortion=""), True, OverflowError, None
    yield "magnification id", STEREO + "<magnification>1 2 3</magnification>", True, \
        ValueError, "Missing camera id from magnification parameters."
    yield "magnification count", STEREO + "<magnification id='1'>1 2</magnification>", \
        True, ValueError, "Could not read magnification parameters."
    yield "magnification text", STEREO + "<magnification id='1'/>", True, IndexError, None
    yield "residual id", STEREO + "<residualerror value='1'/>", True, ValueError, \
        "Missing attribute in residual error."
    yield "residual value", STEREO + "<residualerror id='1'/>", True, ValueError, \
        "Missing attribute in residual error."
    yield "imap id", STEREO + "<imap>%s</imap>" % spline(), True, ValueError, \
        "Missing camera id from image map."
    yield "imap spline", STEREO + "<imap id='0'/>", True, ValueError, \
        "Missing required spline element."
    s = spline()
    yield "dir", STEREO + "<imap id='0'>%s</imap>" % s.replace('dir="fwd" ', ""), True, \
        ValueError, "Missing direction attribute."
    yield "nx", STEREO + "<imap id='0'>%s</imap>" % s.replace('nx="1" ', ""), True, \
        ValueError, "Missing number of coefficients for spline."
    yield "ny", STEREO + "<imap id='0'>%s</imap>" % s.replace('ny="1" ', ""), True, \
        ValueError, "Missing number of coefficients for spline."
    yield "tly", STEREO + "<imap id='0'>%s</imap>" % s.replace('tly="0" ', ""), True, \
        ValueError, "Missing definition domain for spline."
    yield "brx", STEREO + "<imap id='0'>%s</imap>" % s.replace('brx="1000" ', ""), True, \
        ValueError, "Missing definition domain for spline."
    yield "u_coeff", STEREO + "<imap id='0'>%s</imap>" % s.replace("u_coeff", "w"), True, \
        ValueError, "Missing spline u coefficients."
    yield "v_coeff", STEREO + "<imap id='0'>%s</imap>" % s.replace("v_coeff", "w"), True, \
        ValueError, "Missing spline v coefficients."
    yield "u count", STEREO + "<imap id='0'>%s</imap>" % spline(nx=4, ny=2, count=34), True, \
        ValueError, "Could not read horizontal spline coefficients."
    yield "v count", STEREO + "<imap id='1'>%s</imap>" % spline(
        nx=0, ny=3, v="1 " * 35), True, ValueError, "Could not read vertical spline coefficients."
    # Interval counts that would need an enormous grid are refused by the
    # count check, before anything is allocated.
    yield "huge counts", STEREO + "<imap id='0'>%s</imap>" % spline(
        nx=2147483647, ny=2147483647, count=16), True, ValueError, \
        "Could not read horizontal spline coefficients."
    yield "counts beyond int32", STEREO + "<imap id='0'>%s</imap>" % spline(
        nx=2147483648, ny=1, count=16), True, OverflowError, None


ERROR_CASES = list(_error_cases())


@pytest.mark.parametrize("body, wrap, error, message", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_read_errors(rerod, body, wrap, error, message):
    context = read_error(rerod, body, wrap)
    assert type(context) is error
    if message is not None:
        assert str(context) == message


@pytest.mark.parametrize("body", [
    camera("0", intrinsics="500 400 1000 1010 0 99"),              # sixth number ignored
    camera("0", distortion="\n  1.5e-03 2\n    nan 0 0 0\n 0 0 0 0 0\n"),
    camera("0", ctype="QPT", attrs="", distortion=" ".join(["0"] * 47)),
    camera("0", ctype="air", attrs='r="3" t="4" p="2"'),
    camera("0", ctype="QPT", attrs='cs_type="4"', distortion="0 " * 18),
    camera("0", ctype="QPT", attrs='cs_type="7"', distortion=""),  # nothing to store
    camera("0", ctype="QPT", attrs='cs_type="-1"', distortion=" "),
    camera("0", ctype="QPT", attrs='cs_type="5" r="9"', distortion="0 " * 31),
    camera("7") + camera("-3"),                                     # external cameras only
    "<imap id='0'>%s</imap>" % spline(nx=4, ny=2) + STEREO,         # any order
    STEREO + "<imap id='1'>%s</imap>" % spline(nx=0, ny=3, count=36),
    STEREO + "<imap id='1'>%s</imap>" % spline(nx=-5, ny=-5, count=9),
    STEREO + "<residualerror id='3' value='1e-3'>ignored</residualerror><other/>",
])
def test_readable_sections(rerod, body):
    loaded(rerod, body)


def test_orientation_gives_world_to_camera_pose(rerod):
    # R = Rz(90°): the world x axis maps to the camera's y axis, the world
    # origin to (10, 0, 0).
    body = (camera("0", intrinsics="0 0 1 1 0", orientation="0 0 90 10 0 0") +
            camera("1", intrinsics="0 0 1 1 0", orientation="0 0 90 10 0 0"))
    calibration = loaded(rerod, body)
    (u, v), _ = calibration.project([1, 0, 5])
    assert u == pytest.approx(10 / 5, abs=1e-12) and v == pytest.approx(1 / 5, abs=1e-12)
    (u, v), _ = calibration.project([0, 0, 5])
    assert u == pytest.approx(2.0) and v == pytest.approx(0.0, abs=1e-12)


def test_later_camera_with_same_id_wins(rerod):
    body = STEREO + camera("0", intrinsics="0 0 1000 1010 0")
    first = loaded(rerod, STEREO).project([1, 2, 3])
    assert loaded(rerod, body).project([1, 2, 3])[0][0] == pytest.approx(first[0][0] - 500)


def test_non_finite_spline_domain_rejects_points(rerod):
    for domain in [("-inf", 0, 1000, 1000), (0, 0, "inf", 1000), ("-inf", "-inf", "inf", "inf")]:
        body = STEREO + "<imap id='0'>%s</imap>" % spline("rev", domain=domain)
        assert loaded(rerod, body).project([1, 2, 3]) is None
    # A NaN coordinate makes the map null: it is not applied at all.
    body = STEREO + "<imap id='0'>%s</imap>" % spline("rev", domain=("nan", 0, 1000, 1000))
    assert loaded(rerod, body).project([1, 2, 3]) == loaded(rerod).project([1, 2, 3])


def test_reverse_map_rejection_gives_none(rerod):
    body = STEREO + "<imap id='1'>%s</imap>" % spline("rev", domain=(0, 0, 10, 10))
    assert loaded(rerod, body).project([1, 2, 3]) is None
    body = STEREO + "<imap id='0'>%s</imap>" % spline("fwd", domain=(0, 0, 10, 10))
    assert loaded(rerod, body).triangulate([500, 400], [400, 400]) is None


# --- construction from a project container ----------------------------------

def make_project(path, xml=None):
    with zipfile.ZipFile(path, "w") as z:
        if xml is not None:
            z.writestr("project.xml", xml)
    return str(path)


PROJECT_XML = ('<?xml version="1.0" encoding="utf-8"?>\n<project>\n  '
               '<calibration lri="calibration">' + STEREO + '</calibration>\n</project>\n')


def test_construction_from_project(rerod, tmp_path):
    path = make_project(tmp_path / "run.y3d", PROJECT_XML)
    calibration = rerod.ProjectCalibration(path)
    assert calibration.project([1, 2, 3]) == loaded(rerod).project([1, 2, 3])
    assert rerod.ProjectCalibration(project=path).project([0, 0, 0]) is not None


def test_construction_errors(rerod, tmp_path):
    missing = str(tmp_path / "missing.y3d")
    with pytest.raises(FileNotFoundError) as info:
        rerod.ProjectCalibration(missing)
    assert str(info.value) == "Cannot find " + missing + "."
    for name in ("run.zip", "RUN.Y3D"):
        path = make_project(tmp_path / name, PROJECT_XML)
        with pytest.raises(ValueError) as info:
            rerod.ProjectCalibration(path)
        assert str(info.value) == path + " is not a valid Zof3D project file."
    (tmp_path / "dir.y3d").mkdir()
    no_member = make_project(tmp_path / "empty.y3d")
    no_section = make_project(tmp_path / "bare.y3d", "<project><files/></project>")
    broken = make_project(tmp_path / "broken.y3d", "<project><calibration>")
    not_zip = tmp_path / "text.y3d"
    not_zip.write_text("not a zip")
    for path in (str(tmp_path / "dir.y3d"), no_member, no_section, broken, str(not_zip)):
        with pytest.raises(ValueError) as info:
            rerod.ProjectCalibration(path)
        assert str(info.value) == "Could not process " + path
        assert info.value.__context__ is not None
    with pytest.raises(ValueError) as info:
        rerod.ProjectCalibration(no_section)
    assert str(info.value.__context__) == "Could not process project file"
    assert str(info.value.__context__.__context__) == "The project does not contain a calibration"


def test_construction_from_path_objects(rerod, tmp_path):
    path = tmp_path / "run.y3d"
    make_project(path, PROJECT_XML)
    with pytest.raises(AttributeError):
        rerod.ProjectCalibration(path)
    with pytest.raises(FileNotFoundError) as info:
        rerod.ProjectCalibration(tmp_path / "none.y3d")
    assert str(info.value) == "Cannot find " + str(tmp_path / "none.y3d") + "."


def test_project_xml_entities_are_not_resolved(rerod, tmp_path):
    # An external entity would supply valid intrinsics if it were resolved.
    numbers = tmp_path / "numbers.txt"
    numbers.write_text("500 400 1000 1010 0")
    xml = ('<?xml version="1.0"?>\n<!DOCTYPE project [<!ENTITY n SYSTEM "%s">]>\n'
           '<project><calibration>%s</calibration></project>'
           % (numbers.as_uri(), STEREO.replace("500 400 1000 1010 0", "&n;")))
    path = make_project(tmp_path / "xxe.y3d", xml)
    with pytest.raises(ValueError, match="^Could not process "):
        rerod.ProjectCalibration(path)
    laughs = ('<?xml version="1.0"?>\n<!DOCTYPE project [<!ENTITY a "1 1 1 1 1">'
              '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>\n'
              '<project><calibration>%s</calibration></project>'
              % STEREO.replace("500 400 1000 1010 0", "&b;"))
    with pytest.raises(ValueError, match="^Could not process "):
        rerod.ProjectCalibration(make_project(tmp_path / "laughs.y3d", laughs))


def test_project_xml_huge_trees_are_refused(rerod, tmp_path):
    deep = "<x>" * 300 + "</x>" * 300
    xml = "<project>%s<calibration>%s</calibration></project>" % (deep, STEREO)
    with pytest.raises(ValueError, match="^Could not process ") as info:
        rerod.ProjectCalibration(make_project(tmp_path / "deep.y3d", xml))
    assert isinstance(info.value.__context__, etree.XMLSyntaxError)


# --- ownership -----------------------------------------------------------------

def _allocated_bytes():
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        pytest.skip("needs glibc's mallinfo2")

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
            "uordblks", "fordblks", "keepcost")]
    libc.mallinfo2.restype = MallInfo2
    gc.collect()
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def test_created_and_dropped_objects_leave_nothing_behind(rerod, tmp_path):
    # Each calibration holds maps of 2 x 1089 coefficients (about 17 kB).
    body = STEREO + "<imap id='0'>%s%s</imap>" % (spline("fwd", 30, 30), spline("rev", 30, 30))
    root = root_of(body)
    bad = root_of(STEREO + "<imap id='0'>%s</imap>" % spline(nx=30, ny=30, count=3))
    path = make_project(tmp_path / "run.y3d",
                        '<project><calibration>%s</calibration></project>' % body)
    broken = make_project(tmp_path / "broken.y3d",
                          '<project><calibration>%s</calibration></project>' % body.replace(
                              "<orientation>0 10 0 -100 5 1002</orientation>", ""))

    def churn():
        for _ in range(60):
            c = rerod.ProjectCalibration()
            c.read_calibration(root)
            c.read_calibration(root)            # replaces the first
            with pytest.raises(ValueError):
                c.read_calibration(bad)         # keeps the second
            c.write_calibration(etree.Element("project"))
            del c
            rerod.ProjectCalibration(path).project([1, 2, 3])
            with pytest.raises(ValueError):
                rerod.ProjectCalibration(broken)

    churn()  # warm up caches and interned strings
    before = _allocated_bytes()
    churn()
    assert _allocated_bytes() - before < 200_000  # a leak would be > 3 MB
