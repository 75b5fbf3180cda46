import numpy as np
import pytest

import out_image as oi

NAMES = ["X", "Y", "Z", "U", "V", "W"]


def small_set(rerod, correlation=(0, -1, 0.1), with_w=True):
    """One AOI of three points; the middle one is invalid."""
    variables = [oi.variable("X", [1, 5, 2], 1), oi.variable("Y", [2, 5, -1], 1),
                 oi.variable("Z", [3, 5, 0.5], 1), oi.variable("U", [0.5, 9, 0], 3),
                 oi.variable("V", [0.25, 9, 1], 3)]
    if with_w:
        variables.append(oi.variable("W", [0, 9, -1], 3))
    variables.append(oi.variable("Correlation", correlation, 5))
    return oi.data_set(rerod, [oi.aoi(1, 3, variables)])


def columns(data_set, names=NAMES):
    values = data_set.get_values(names)
    return {name: values[name].astype(np.float64) for name in names}


P = np.array([[1, 2, 3], [5, 5, 5], [2, -1, 0.5]])
D = np.array([[0.5, 0.25, 0], [9, 9, 9], [0, 1, -1]])
RZ90 = np.array([[0, -1, 0], [1, 0, 0], [0, 0, 1]])


@pytest.mark.parametrize("gamma, shift, displacement_only", [
    (0, (1, 0, 0), False), (0, (1, 0, 0), True),
    (90, (0, 0, 0), False), (90, (0, 0, 0), True),
    (30, (1, -2, 0.5), False), (30, (1, -2, 0.5), True),
])
def test_transform_against_numpy(rerod, gamma, shift, displacement_only):
    data_set = small_set(rerod)
    T = rerod.RigidTransformation(0, 0, gamma, *shift)
    R = T.matrix()[:3, :3]
    t = np.array(shift)
    assert data_set.transform(T, displacement_only) is None
    got = columns(data_set)
    if displacement_only:
        position = P
        displacement = ((P + D) @ R.T + t) - P
    else:
        position = P @ R.T + t
        displacement = D @ R.T
    valid = [0, 2]
    for k, name in enumerate(NAMES[:3]):
        np.testing.assert_allclose(got[name][valid], position[valid, k], atol=1e-6)
    for k, name in enumerate(NAMES[3:]):
        np.testing.assert_allclose(got[name][valid], displacement[valid, k], atol=1e-6)
    for name in NAMES:
        assert got[name][1] == (5.0 if name in "XYZ" else 9.0)


def test_quarter_turn_closed_form(rerod):
    data_set = small_set(rerod)
    data_set.transform(rerod.RigidTransformation(0, 0, 90))
    got = columns(data_set)
    np.testing.assert_allclose(got["X"][[0, 2]], [-2, 1], atol=1e-6)
    np.testing.assert_allclose(got["Y"][[0, 2]], [1, 2], atol=1e-6)
    np.testing.assert_allclose(got["U"][[0, 2]], [-0.25, -1], atol=1e-6)
    np.testing.assert_allclose(got["V"][[0, 2]], [0.5, 0], atol=1e-6)


def test_displacement_only_keyword_and_shift(rerod):
    data_set = small_set(rerod)
    data_set.transform(rigid_trnasformation=rerod.RigidTransformation(Tx=1),
                       displacement_only=True)
    got = columns(data_set)
    assert list(got["X"]) == [1, 5, 2]
    assert list(got["U"]) == [1.5, 9, 1]


def test_without_all_displacements_only_positions_move(rerod):
    data_set = small_set(rerod, with_w=False)
    data_set.transform(rerod.RigidTransformation(0, 0, 90))
    got = columns(data_set, ["X", "U"])
    np.testing.assert_allclose(got["X"][[0, 2]], [-2, 1], atol=1e-6)
    assert list(got["U"]) == [0.5, 9, 0]


def test_aoi_without_coordinates_is_untouched(rerod):
    data_set = oi.data_set(rerod, [oi.aoi(1, 2, [oi.variable("X", [1, 2], 1),
                                                 oi.variable("Correlation", [0, 0], 5)])])
    data_set.transform(rerod.RigidTransformation(0, 0, 90, 1, 1, 1))
    assert list(data_set.get_values(["X"])["X"]) == [1, 2]
    empty = rerod.ZofDataSet()
    assert empty.transform(rerod.RigidTransformation(Tx=1)) is None


def test_subclass_of_rigid_transformation_is_taken(rerod):
    class Sub(rerod.RigidTransformation):
        pass

    data_set = small_set(rerod)
    data_set.transform(Sub(Tx=1))
    assert columns(data_set, ["X"])["X"][0] == 2.0


@pytest.mark.parametrize("value, got", [(None, "NoneType"),
                                        ("rotation", r"revodu\.rerod\.rerod\.Rotation")])
def test_refuses_other_types(rerod, value, got):
    data_set = small_set(rerod)
    if value == "rotation":
        value = rerod.Rotation(0, 0, 90)
    with pytest.raises(TypeError, match=r"^Argument 'rigid_trnasformation' has incorrect type "
                       r"\(expected revodu\.rerod\.rerod\.RigidTransformation, got " + got + r"\)$"):
        data_set.transform(value)
    assert list(columns(data_set, ["X"])["X"]) == [1, 5, 2]


def test_docstring(rerod):
    doc = rerod.ZofDataSet.transform.__doc__.splitlines()
    assert doc[0] == ("ZofDataSet.transform(self, RigidTransformation rigid_trnasformation, "
                      "bool displacement_only=False) -> None")
    assert doc[2].strip() == "Applies a transformation to all AOIs in he dataset."
