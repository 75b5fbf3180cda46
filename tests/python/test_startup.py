import importlib
import subprocess
import sys

import pytest


def test_namespace_order(rerod):
    names = [n for n in vars(rerod) if not n.startswith("__")]
    expected_prefix = ["csv", "glob", "os", "re", "select", "socket", "sys", "threading",
                       "Enum", "TextIOWrapper", "Callable", "PyZipFile", "ZipFile",
                       "h5py", "etree", "np", "ZofDataVariableType", "TensorType",
                       "AngleType", "change_file_extension"]
    present = [n for n in names if n in expected_prefix]
    assert present == expected_prefix
    assert rerod.__doc__ is None
    assert rerod.__test__ == {}
    import numpy
    import lxml.etree
    assert rerod.np is numpy and rerod.etree is lxml.etree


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
