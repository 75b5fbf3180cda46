"""The calibration of a project, reached through ProjectCalibration."""
import zipfile

import pytest

DISTORTION = '<distortion r="0" t="0" p="0">0 0 0 0 0 0 0 0 0 0 0</distortion>'
CALIBRATION = (
    '<calibration lri="calibration">'
    f'<camera id="0" type="pinhole"><intrinsics>640 480 2000 2000 0</intrinsics>{DISTORTION}'
    '<orientation>0 0 0 0 0 0</orientation></camera>'
    f'<camera id="1" type="pinhole"><intrinsics>640 480 2000 2000 0</intrinsics>{DISTORTION}'
    '<orientation>0 -10 0 -200 0 0</orientation></camera>'
    '</calibration>')


def flat(points):
    return [value for point in points for value in point]


@pytest.fixture
def calibrated(rerod, tmp_path):
    path = str(tmp_path / "calibrated.y3d")
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("project.xml", f'<project dir="d">{CALIBRATION}</project>')
    return rerod.ProjectFile(path)


def test_get_project_calibration(rerod, calibrated):
    calibration = calibrated.get_project_calibration()
    assert type(calibration) is rerod.ProjectCalibration
    left, right = calibration.project((10.0, 20.0, 1000.0))
    assert left == pytest.approx((640 + 20.0, 480 + 40.0))
    assert calibration.triangulate(list(left), list(right)) == pytest.approx([10.0, 20.0, 1000.0])
    assert calibrated.get_project_calibration() is not calibration


def test_missing_section_fails_as_read_calibration_does(rerod, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    project = rerod.ProjectFile("new.y3d")
    with pytest.raises(Exception) as direct:
        rerod.ProjectCalibration().read_calibration(project.root)
    with pytest.raises(type(direct.value)) as err:
        project.get_project_calibration()
    assert str(err.value) == str(direct.value)


def test_set_project_calibration_writes_the_section(rerod, calibrated, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    source = calibrated.get_project_calibration()
    project = rerod.ProjectFile("new.y3d")
    assert project.set_project_calibration(project_calibration=source) is None
    assert [e.tag for e in project.root] == ["calibration"]
    assert project.root[0].get("lri") == "calibration"
    project.save_project()
    read_back = rerod.ProjectFile("new.y3d").get_project_calibration()
    assert read_back is not source
    point = [100.0, -50.0, 1500.0]
    assert flat(read_back.project(point)) == pytest.approx(flat(source.project(point)))


def test_set_project_calibration_accepts_subclasses(rerod, calibrated):
    class Mine(rerod.ProjectCalibration):
        pass

    mine = Mine()
    mine.read_calibration(calibrated.root)
    calibrated.set_project_calibration(mine)
    point = [0.0, 0.0, 1000.0]
    assert flat(calibrated.get_project_calibration().project(point)) == pytest.approx(
        flat(mine.project(point)))


@pytest.mark.parametrize("value, given", [(None, "NoneType"), ("c", "str"), (object(), "object")])
def test_set_project_calibration_argument_type(rerod, calibrated, value, given):
    cls = rerod.ProjectCalibration
    with pytest.raises(TypeError) as err:
        calibrated.set_project_calibration(value)
    assert str(err.value) == (f"Argument 'project_calibration' has incorrect type (expected "
                              f"{cls.__module__}.{cls.__qualname__}, got {given})")


def test_writing_an_empty_calibration_fails_as_write_calibration_does(rerod, calibrated):
    empty = rerod.ProjectCalibration()
    with pytest.raises(ValueError) as direct:
        empty.write_calibration(calibrated.root)
    with pytest.raises(ValueError) as err:
        calibrated.set_project_calibration(empty)
    assert str(err.value) == str(direct.value)
