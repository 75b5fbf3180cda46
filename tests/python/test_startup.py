import importlib
import subprocess
import sys

import pytest


def test_namespace_order(rerod):
    names = [n for n in vars(rerod) if not n.startswith("__")]
    assert names == [
        "ZofData", "ZofDataSet", "Rotation", "RigidTransformation", "ProjectCalibration",
        "csv", "glob", "os", "re", "select", "socket", "sys", "threading",
        "Enum", "TextIOWrapper", "Callable", "PyZipFile", "ZipFile", "h5py", "etree", "np",
        "ZofDataVariableType", "TensorType", "AngleType", "change_file_extension",
        "ZofDataSetReader", "ZofDataSetWriter", "ZofDataSetIO", "AOIPolygon", "ProjectFile",
        "RTClientMessageType", "RTClient"]
    assert rerod.__doc__ is None
    assert rerod.__test__ == {}
    import numpy
    import lxml.etree
    assert rerod.np is numpy and rerod.etree is lxml.etree
    for t in (rerod.ZofData, rerod.ZofDataSet, rerod.Rotation, rerod.RigidTransformation,
              rerod.ProjectCalibration):
        assert t.__module__ == "revodu.rerod.rerod"



ENUMS = {
    "ZofDataVariableType": ["PixelCoordinate", "GlobalCoordinate", "PixelDisplacement",
                            "GlobalDisplacement", "Strain", "Correlation", "Unknown",
                            "Disparity", "CylinderCoordinate", "CylinderDisplacement",
                            "PixelVelocity", "GlobalVelocity", "StrainRate", "Curvature",
                            "Angle", "AngularVelocity", "GlobalAcceleration",
                            "PixelAcceleration", "Stress", "AngularAcceleration"],
    "TensorType": ["LagrangeStrainTensor", "HenckyStrainTensor", "EulerStrainTensor",
                   "LogarithmicEulerTensor", "EngineeringStrain", "BiotStrainTensor"],
    "AngleType": ["Rad", "Deg"],
}


@pytest.mark.parametrize("enum_name", ENUMS)
def test_enumerations(rerod, enum_name):
    enum = getattr(rerod, enum_name)
    assert [(m.name, m.value) for m in enum] == [(n, i) for i, n in enumerate(ENUMS[enum_name])]
    assert issubclass(enum, rerod.Enum) and not issubclass(enum, int)
    assert enum.__module__ == "revodu.rerod.rerod"
    assert enum.__doc__ in (None, "An enumeration.")


def test_enumeration_semantics(rerod):
    t = rerod.ZofDataVariableType
    assert t(6) is t.Unknown
    assert (t.Unknown == 6) is False
    with pytest.raises(ValueError):
        t(20)
    assert rerod.AngleType.Deg.value == 1


def test_reimport_keeps_identity(rerod):
    deg = rerod.AngleType.Deg
    again = importlib.reload(rerod)
    assert again is rerod and again.AngleType.Deg is deg
    assert importlib.import_module("revodu.rerod.rerod") is rerod


def test_import_prints_nothing():
    out = subprocess.run([sys.executable, "-c", "import revodu.rerod.rerod"],
                         capture_output=True, text=True, check=True)
    assert out.stdout == "" and out.stderr == ""


def _run(code, tmp_path=None):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)


def test_missing_dependency_fails_import_and_a_later_import_succeeds(tmp_path):
    fake = tmp_path / "fake" / "h5py"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError('h5py is missing here')\n")
    code = f"""
import sys
sys.path.insert(0, {str(tmp_path / 'fake')!r})
try:
    import revodu.rerod.rerod
except ImportError as e:
    assert str(e) == 'h5py is missing here', e
else:
    raise SystemExit('import should have failed')
assert 'revodu.rerod.rerod' not in sys.modules
sys.path.pop(0)
sys.modules.pop('h5py', None)
import revodu.rerod.rerod as r
assert r.AngleType.Deg.value == 1
print('ok')
"""
    out = _run(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_second_interpreter_is_refused():
    code = """
import revodu.rerod.rerod
import _xxsubinterpreters as interpreters
sub = interpreters.create()
try:
    interpreters.run_string(sub, "import revodu.rerod.rerod")
except interpreters.RunFailedError as e:
    print(e)
else:
    print('imported')
"""
    out = _run(code)
    assert out.returncode == 0, out.stderr
    assert "ImportError" in out.stdout
    assert out.stdout.strip().endswith("Interpreter change detected - this module can only be "
                                       "loaded into one interpreter per process.")
