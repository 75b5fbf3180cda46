"""Rotations, rigid transformations and project calibrations stay memory safe
while Python code run in the middle of one of their methods (an argument's
conversion, a custom XML element class) re-runs the object's __init__,
replaces its content or reloads a data set it works on.

Faults here show as heap errors under AddressSanitizer; the sanitizer stage
runs this file too."""
import lxml.etree as etree
import numpy as np
import pytest

from test_project_calibration import STEREO, loaded, root_of
from test_zof_data_reentry import BIG, SMALL, Reentrant

CLEAN = (ValueError, RuntimeError, IndexError, TypeError)
OTHER_STEREO = STEREO.replace("500 400 1000 1010 0", "700 600 1500 1500 0")


class Targets:
    """The objects of one case and what the hooks do to them."""

    def __init__(self, rerod):
        self.rotation = rerod.Rotation(10.0, 20.0, 30.0)
        self.rigid = rerod.RigidTransformation(10.0, 20.0, 30.0, 1.0, 2.0, 3.0)
        self.calibration = loaded(rerod)
        self.data_set = rerod.ZofDataSet()
        self.data_set.load_from_data(BIG, None)

    def reinit(self):
        self.rotation.__init__(1.0, 2.0, 3.0)
        self.rigid.__init__(1.0, 2.0, 3.0, 4.0, 5.0, 6.0)
        self.calibration.__init__(None)

    def replace(self):
        self.rotation.set_matrix(np.eye(3))
        self.rigid.invert()
        self.calibration.read_calibration(root_of(OTHER_STEREO))
        self.data_set.load_from_data(SMALL, None)


def object_matrix(r):
    rows = np.empty((3, 3), dtype=object)
    rows[:] = [[r(1.0), 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, r(1.0)]]
    return rows


# (name, call): call(targets, r) with r(value) making a Reentrant.
CALLS = [
    ("Rotation.set_angles", lambda t, r: t.rotation.set_angles(r(1.0), r(2.0), r(3.0))),
    ("Rotation.set_matrix", lambda t, r: t.rotation.set_matrix(object_matrix(r))),
    ("Rotation.apply", lambda t, r: t.rotation.apply([r(1.0), r(2.0), 3.0])),
    ("Rotation.mul", lambda t, r: t.rotation * (r(1.0), 2.0, r(3.0))),
    ("RigidTransformation.set_translation",
     lambda t, r: t.rigid.set_translation((r(1.0), 2.0, r(3.0)))),
    ("RigidTransformation.apply", lambda t, r: t.rigid.apply([1.0, r(2.0), r(3.0)])),
    ("RigidTransformation.plane_fit", lambda t, r: t.rigid.plane_fit(t.data_set, r(True))),
    ("ZofDataSet.transform", lambda t, r: t.data_set.transform(t.rigid, r(True))),
    ("ProjectCalibration.triangulate",
     lambda t, r: t.calibration.triangulate([r(500.0), r(400.0)], (r(510.0), 390.0))),
    ("ProjectCalibration.project", lambda t, r: t.calibration.project((r(0.0), 0.0, r(1000.0)))),
]


@pytest.mark.parametrize("hook", ["reinit", "replace"])
@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_python_code_in_the_middle_of_a_call(rerod, hook, name, call):
    targets = Targets(rerod)
    run = getattr(targets, hook)
    try:
        call(targets, lambda value: Reentrant(value, run))
    except CLEAN:
        pass
    # Whatever happened, every object still works.
    assert len(targets.rotation.matrix()) == 3 and len(targets.rigid.matrix()) == 4
    assert targets.calibration.project((0.0, 0.0, 1000.0)) is not None
    assert targets.data_set.matrix_size() in (1, 16)


def test_calibration_replaced_while_it_is_written(rerod):
    """Custom element classes run Python code while the section is built;
    reading another calibration into the object then must not free the one
    being written, which is written whole."""
    calibration = loaded(rerod)
    expected = etree.Element("project")
    calibration.write_calibration(expected)

    class Replacing(etree.ElementBase):
        def set(self, key, value):
            if key == "type":
                calibration.read_calibration(root_of(OTHER_STEREO))
            etree.ElementBase.set(self, key, value)

    parser = etree.XMLParser()
    parser.set_element_class_lookup(etree.ElementDefaultClassLookup(element=Replacing))
    root = etree.fromstring(b"<project/>", parser)
    calibration.write_calibration(root)
    assert etree.tostring(root) == etree.tostring(expected)
    # The calibration read meanwhile is the one held now.
    again = etree.Element("project")
    calibration.write_calibration(again)
    assert b"700.0 600.0 1500.0 1500.0" in etree.tostring(again)
