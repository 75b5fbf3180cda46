"""ProjectCalibration.write_calibration: the section it builds, its text
forms, and how it replaces the old section."""
import random

import lxml.etree as etree
import pytest

from test_project_calibration import STEREO, camera, loaded, root_of, spline


def coefficient_text(values):
    return "".join(("\n    " if k % 8 == 0 else "") + " " + repr(v)
                   for k, v in enumerate(values))


def canonical_section():
    # The writer's own form: every number in its shortest round-trip text.
    u = [float(k) + 0.5 for k in range(16)]
    v = [-float(k) / 4 for k in range(16)]
    qpt = [0.001 * k for k in range(18)]
    return (
        '<calibration lri="calibration">'
        '<camera id="0" type="pinhole"><intrinsics>1234.56789 400.25 1000.0 1010.5 0.125'
        '</intrinsics><distortion r="3" t="2" p="4">0.1 -0.05 0.01 0.001 -0.002 0.0 0.0 '
        '0.001 0.0 0.0 0.0</distortion><orientation>1.5 -2.25 10.0 -100.0 5.0 1000.0'
        '</orientation></camera>'
        '<camera id="1" type="QPT"><intrinsics>510.0 390.0 990.0 1000.0 0.0</intrinsics>'
        '<distortion cs_type="4">' + " ".join(repr(x) for x in qpt) + '</distortion>'
        '<orientation>0.0 12.0 -45.0 -120.0 10.0 910.0</orientation></camera>'
        '<camera id="-3" type="QPT"><intrinsics>1.0 2.0 3.0 4.0 5.0</intrinsics>'
        '<distortion cs_type="7"></distortion><orientation>0.0 0.0 90.0 1.0 2.0 3.0'
        '</orientation></camera>'
        '<camera id="5" type="pinhole"><intrinsics>1.0 2.0 3.0 4.0 nan</intrinsics>'
        '<distortion r="0" t="0" p="0">0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 inf'
        '</distortion><orientation>0.0 0.0 0.0 1e-05 -1e+300 0.0</orientation></camera>'
        '<magnification id="0">1.5 2.0 0.001</magnification>'
        '<magnification id="7">-1.0 0.0 1e-05</magnification>'
        '<residualerror id="-1" value="0.05000000074505806"/>'
        '<residualerror id="1" value="0.25"/>'
        '<imap id="0"><spline dir="fwd" nx="1" ny="1" tlx="0.0" tly="-0.5" brx="1000.0" '
        'bry="800.0"><u_coeff>' + coefficient_text(u) + '</u_coeff><v_coeff>' +
        coefficient_text(v) + '</v_coeff></spline>'
        '<spline dir="rev" nx="2" ny="1" tlx="0.0" tly="0.0" brx="10.0" bry="10.0"><u_coeff>' +
        coefficient_text([1.0] * 20) + '</u_coeff><v_coeff>' + coefficient_text([2.0] * 20) +
        '</v_coeff></spline></imap>'
        '<imap id="1"><spline dir="rev" nx="1" ny="1" tlx="0.0" tly="0.0" brx="10.0" '
        'bry="10.0"><u_coeff>' + coefficient_text(v) + '</u_coeff><v_coeff>' +
        coefficient_text(u) + '</v_coeff></spline></imap>'
        '</calibration>')


def written(calibration, root=None):
    root = root if root is not None else etree.Element("project")
    calibration.write_calibration(root)
    return root


def section_text(root):
    return etree.tostring(root.find("calibration")).decode()


def test_writer_form_reads_back_byte_identical(rerod):
    text = canonical_section()
    calibration = loaded(rerod, text[len('<calibration lri="calibration">'):-len("</calibration>")])
    assert section_text(written(calibration)) == text
    # The coefficient layout: eight values per line, each line indented.
    u_coeff = written(calibration).find("calibration/imap/spline/u_coeff").text
    assert u_coeff == ("\n     0.5 1.5 2.5 3.5 4.5 5.5 6.5 7.5"
                       "\n     8.5 9.5 10.5 11.5 12.5 13.5 14.5 15.5")


def test_intrinsics_distortion_and_orientation_keep_every_digit(rerod):
    rng = random.Random(7)
    numbers = [rng.uniform(-1, 1) * 10 ** rng.randint(-8, 8) for _ in range(22)]
    text = lambda xs: " ".join(repr(x) for x in xs)
    body = (camera("0", intrinsics=text(numbers[:5]), attrs='r="3" t="4" p="4"',
                   distortion=text(numbers[5:16]),
                   orientation="0.0 0.0 0.0 " + text(numbers[16:19])) +
            camera("1", intrinsics=text(numbers[19:22] + [1.0, 0.0])))
    first = written(loaded(rerod, body))
    cam = first.find("calibration/camera")
    assert [float(x) for x in cam.find("intrinsics").text.split()] == numbers[:5]
    assert [float(x) for x in cam.find("distortion").text.split()] == numbers[5:16]
    assert [float(x) for x in cam.find("orientation").text.split()][3:] == numbers[16:19]
    calibration = rerod.ProjectCalibration()
    calibration.read_calibration(first)
    assert section_text(written(calibration)) == section_text(first)


def test_angles_survive_to_the_last_bits(rerod):
    rng = random.Random(3)
    angles = [rng.uniform(-80, 80) for _ in range(3)]
    body = camera("0", orientation=" ".join(map(repr, angles)) + " 1 2 3") + camera("1")
    out = [float(x) for x in
           written(loaded(rerod, body)).find("calibration/camera/orientation").text.split()]
    assert out[:3] == pytest.approx(angles, rel=1e-14, abs=1e-13)


def test_uncalibrated_cameras_are_left_out(rerod):
    body = (camera("0") + camera("1", intrinsics="nan 0 1 1 0") + camera("4", intrinsics="1 nan 1 1 0") +
            "<magnification id='1'>1 2 3</magnification><residualerror id='1' value='2'/>")
    section = written(loaded(rerod, body)).find("calibration")
    assert [c.get("id") for c in section.findall("camera")] == ["0"]
    assert [e.tag for e in section] == ["camera", "magnification", "residualerror"]
    assert section.find("magnification").get("id") == "1"


def test_every_camera_uncalibrated_writes_an_empty_section(rerod):
    root = written(loaded(rerod, camera("0", intrinsics="nan 0 1 1 0")))
    assert section_text(root) == '<calibration lri="calibration"/>'
    with pytest.raises(ValueError) as info:
        rerod.ProjectCalibration().read_calibration(root)
    assert str(info.value.__context__) == "The project does not contain a valid calibration"


@pytest.mark.parametrize("ctype, attrs, distortion, written_type, written_attrs, count", [
    ("air", 'r="0" t="0" p="0"', "0 " * 11, "pinhole", {"r": "0", "t": "0", "p": "0"}, 11),
    ("pinhole", 'r="2" t="4" p="2"', "1 " * 11, "pinhole", {"r": "2", "t": "4", "p": "2"}, 11),
    ("Pinhole", 'r="1"', "0 " * 47, "QPT", {"cs_type": "0"}, 47),
    ("QPT", 'cs_type="4"', "3 " * 18, "QPT", {"cs_type": "4"}, 18),
    ("ray", 'cs_type="2"', "3 " * 33, "QPT", {"cs_type": "2"}, 33),
    ("QPT", 'cs_type="-1"', "", "QPT", {"cs_type": "-1"}, 0),
])
def test_camera_models_and_distortion_forms(rerod, ctype, attrs, distortion, written_type,
                                           written_attrs, count):
    body = camera("0", ctype=ctype, attrs=attrs, distortion=distortion) + camera("1")
    root = written(loaded(rerod, body))
    cam = root.find("calibration/camera")
    assert cam.get("type") == written_type
    d = cam.find("distortion")
    assert dict(d.attrib) == written_attrs and list(d.keys()) == list(written_attrs)
    assert len((d.text or "").split()) == count
    # What the writer produces reads back.
    again = rerod.ProjectCalibration()
    again.read_calibration(root)
    assert section_text(written(again)) == section_text(root)


def test_only_reverse_map_of_camera_1(rerod):
    body = STEREO + "<imap id='2'>%s</imap>" % spline("rev", 1, 2)
    section = written(loaded(rerod, body)).find("calibration")
    imaps = section.findall("imap")
    assert [i.get("id") for i in imaps] == ["1"]
    assert [(s.get("dir"), s.get("nx"), s.get("ny")) for s in imaps[0]] == [("rev", "1", "2")]
    assert list(imaps[0][0].keys()) == ["dir", "nx", "ny", "tlx", "tly", "brx", "bry"]
    assert [c.tag for c in imaps[0][0]] == ["u_coeff", "v_coeff"]


@pytest.mark.parametrize("imap_id, side", [("0", "0"), ("00", "0"), ("+0", "0"), ("1", "1"),
                                           ("2", "1"), ("-1", "1")])
def test_imap_id_selects_camera(rerod, imap_id, side):
    body = STEREO + "<imap id='%s'>%s</imap>" % (imap_id, spline())
    assert written(loaded(rerod, body)).find("calibration/imap").get("id") == side


def test_later_spline_of_a_direction_wins(rerod):
    body = STEREO + "<imap id='0'>%s%s</imap><imap id='0'>%s</imap>" % (
        spline("fwd", u="1 " * 16), spline("fwd", u="2 " * 16), spline("other", u="3 " * 16))
    splines = written(loaded(rerod, body)).findall("calibration/imap/spline")
    assert len(splines) == 1
    assert set(splines[0].find("u_coeff").text.split()) == {"3.0"}


def test_counts_written_as_the_spline_holds_them(rerod):
    body = STEREO + "<imap id='0'>%s</imap>" % spline(nx=0, ny=3)
    s = written(loaded(rerod, body)).find("calibration/imap/spline")
    assert (s.get("nx"), s.get("ny")) == ("3", "3")
    assert len(s.find("u_coeff").text.split()) == 36


def test_no_maps_no_imap_and_residual_ids(rerod):
    body = STEREO + "<residualerror id='-7' value='0.05'/><residualerror id='2' value='1'/>"
    section = written(loaded(rerod, body)).find("calibration")
    assert section.find("imap") is None
    assert [(e.get("id"), e.get("value")) for e in section.findall("residualerror")] == [
        ("-1", "0.05000000074505806"), ("2", "1.0")]


def test_ids_are_written_in_ascending_order(rerod):
    body = (camera("9") + camera("1") + camera("-4") + camera("0") + camera("3") +
            "".join("<magnification id='%d'>1 2 3</magnification>" % i for i in (5, -2, 0)) +
            "".join("<residualerror id='%d' value='1'/>" % i for i in (8, 0, 3)))
    section = written(loaded(rerod, body)).find("calibration")
    assert [c.get("id") for c in section.findall("camera")] == ["0", "1", "-4", "3", "9"]
    assert [c.get("id") for c in section.findall("magnification")] == ["-2", "0", "5"]
    assert [c.get("id") for c in section.findall("residualerror")] == ["0", "3", "8"]


def test_replaces_calibration_children_of_the_whole_document(rerod):
    root = root_of('<files/><calibration lri="calibration"/><calibration/><aois/>', wrap=False)
    written(loaded(rerod), root)
    assert [e.tag for e in root] == ["files", "aois", "calibration"]
    assert len(root.xpath("//calibration")) == 1


def test_keeps_deeper_sections_when_root_has_none(rerod):
    root = root_of("<files><calibration/></files>", wrap=False)
    written(loaded(rerod), root)
    assert [e.tag for e in root] == ["files", "calibration"]
    assert root.find("files/calibration") is not None


@pytest.mark.parametrize("argument", [None, "<project/>", 3])
def test_refuses_non_elements(rerod, argument):
    with pytest.raises(TypeError, match="^The project_file must be an xml.etree.Element$"):
        loaded(rerod).write_calibration(argument)


def test_empty_object_leaves_tree_unchanged(rerod):
    root = root_of("<calibration/>", wrap=False)
    with pytest.raises(ValueError, match="has not been initialized properly"):
        rerod.ProjectCalibration().write_calibration(project_file=root)
    assert etree.tostring(root) == b"<project><calibration/></project>"


def test_failed_write_leaves_the_old_section(rerod, monkeypatch):
    class FailingEtree:
        # lxml's etree, except that the fifth new element fails.
        def __init__(self):
            self.calls = 0

        def __getattr__(self, name):
            return getattr(etree, name)

        def SubElement(self, *args, **kwargs):
            self.calls += 1
            if self.calls == 5:
                raise MemoryError()
            return etree.SubElement(*args, **kwargs)

    root = root_of('<calibration lri="old"/>', wrap=False)
    calibration = loaded(rerod)
    monkeypatch.setattr(rerod, "etree", FailingEtree())
    with pytest.raises(MemoryError):
        calibration.write_calibration(root)
    assert etree.tostring(root) == b'<project><calibration lri="old"/></project>'
