import copy
import math
import pickle

import numpy as np
import pytest


def rx(deg):
    a = math.radians(deg)
    c, s = math.cos(a), math.sin(a)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def ry(deg):
    a = math.radians(deg)
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def rz(deg):
    a = math.radians(deg)
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def test_default_is_identity(rerod):
    r = rerod.Rotation()
    assert r.angles() == (0.0, 0.0, 0.0)
    m = r.matrix()
    assert m.dtype == np.float64 and m.shape == (3, 3)
    assert np.array_equal(m, np.eye(3))


@pytest.mark.parametrize("angles", [(10, 20, 30), (-45, 60, 170), (90, 0, 0), (0, 0, 180)])
def test_cardan_matrix_is_rz_ry_rx(rerod, angles):
    r = rerod.Rotation(*angles)
    a, b, g = angles
    np.testing.assert_allclose(r.matrix(), rz(g) @ ry(b) @ rx(a), atol=1e-12)
    np.testing.assert_allclose(r.angles(), angles, atol=1e-12)
    np.testing.assert_allclose(r.angles(rerod.AngleType.Rad), np.radians(angles), atol=1e-14)


@pytest.mark.parametrize("point, expected_type", [((0, 1, 0), tuple), ([0, 1, 0], list)])
def test_apply_keeps_the_sequence_type(rerod, point, expected_type):
    result = rerod.Rotation(90, 0, 0).apply(point)
    assert type(result) is expected_type
    np.testing.assert_allclose(result, (0.0, 0.0, 1.0), atol=1e-15)
    assert rerod.Rotation(90, 0, 0) * point == result


def test_radians(rerod):
    r = rerod.Rotation(90, 0, 0, angle_type=rerod.AngleType.Rad)
    np.testing.assert_allclose(r.matrix(), rx(math.degrees(90)), atol=1e-12)


def test_set_angles_resets_omitted_angles(rerod):
    r = rerod.Rotation(10, 20, 30)
    assert r.set_angles(gamma=30) is None
    np.testing.assert_allclose(r.angles(), (0, 0, 30), atol=1e-12)
    r.set_angles(1, 2, 3, rerod.AngleType.Rad)
    np.testing.assert_allclose(r.angles(rerod.AngleType.Rad), (1, 2, 3), atol=1e-15)


def test_gimbal_lock_reads_back_a_reproducing_set(rerod):
    r = rerod.Rotation()
    m = rerod.Rotation(10, 90, 20).matrix()
    r.set_matrix(m)
    np.testing.assert_allclose(r.angles(), (-10, 90, 0), atol=1e-6)


def test_set_matrix_stores_exactly_and_is_not_shared(rerod):
    r = rerod.Rotation()
    m = rz(30) @ rx(10)
    r.set_matrix(m)
    assert np.array_equal(r.matrix(), m)
    np.testing.assert_allclose(r.angles(), (10, 0, 30), atol=1e-12)
    out = r.matrix()
    out[:] = 0
    assert np.array_equal(r.matrix(), m)


def test_set_matrix_takes_integer_and_non_rotation_arrays(rerod):
    r = rerod.Rotation(10, 20, 30)
    r.set_matrix(np.eye(3, dtype=np.int32))
    assert np.array_equal(r.matrix(), np.eye(3))
    r.set_matrix(2.0 * np.eye(3))
    assert r.apply([1, 0, 0]) == [2.0, 0.0, 0.0]


def test_load_identity(rerod):
    r = rerod.Rotation(10, 20, 30)
    assert r.load_identity() is None
    assert np.array_equal(r.matrix(), np.eye(3))


class Sub(np.ndarray):
    pass


@pytest.mark.parametrize("mat", [
    [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
    np.eye(3).reshape(1, 9),
    np.eye(3).reshape(3, 3, 1),
    np.eye(3).view(Sub),
    None,
])
def test_set_matrix_refuses(rerod, mat):
    r = rerod.Rotation(10, 20, 30)
    with pytest.raises(TypeError, match=r"^Expected a 3x3 numpy array\.$"):
        r.set_matrix(mat)
    np.testing.assert_allclose(r.angles(), (10, 20, 30), atol=1e-12)


def test_set_matrix_unconvertible_element_leaves_rotation(rerod):
    r = rerod.Rotation(10, 20, 30)
    bad = np.array([[1, 0, 0], [0, 1, 0], [0, 0, "x"]], dtype=object)
    with pytest.raises(TypeError):
        r.set_matrix(bad)
    np.testing.assert_allclose(r.angles(), (10, 20, 30), atol=1e-12)


@pytest.mark.parametrize("point, error, message", [
    ([1, 2], IndexError, r"^Expected a vector of size 3\.$"),
    ((1, 2, 3, 4), IndexError, r"^Expected a vector of size 3\.$"),
    ("abc", TypeError, r"^Expected array or tuple\.$"),
    (np.array([1.0, 2.0, 3.0]), TypeError, r"^Expected array or tuple\.$"),
    (5, TypeError, r"has no len"),
])
def test_apply_refuses(rerod, point, error, message):
    r = rerod.Rotation(90, 0, 0)
    with pytest.raises(error, match=message):
        r.apply(point)
    with pytest.raises(error, match=message):
        r * point


def test_multiplication_only_from_the_left(rerod):
    r = rerod.Rotation(0, 0, 90)
    with pytest.raises(TypeError):
        [1, 0, 0] * r
    with pytest.raises(TypeError):
        3 * r
    with pytest.raises(TypeError):
        r * r


def test_mul_doc_is_apply_doc_without_signature(rerod):
    apply_doc = rerod.Rotation.apply.__doc__
    assert apply_doc.startswith("Rotation.apply(self, point) -> tuple(float) | list(float)\n")
    assert rerod.Rotation.__mul__.__doc__.startswith("Applies the rotation to the point")


def test_subclass_apply_is_used_by_mul(rerod):
    class Loud(rerod.Rotation):
        def apply(self, point):
            return "sub"

    assert Loud(1, 2, 3) * [1, 2, 3] == "sub"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"angle_type": 0}, AttributeError, "value"),
    ({"angle_type": None}, AttributeError, "value"),
    ({"alpha": "x"}, TypeError, "real number"),
])
def test_construction_errors(rerod, kwargs, error, message):
    with pytest.raises(error, match=message):
        rerod.Rotation(**kwargs)


def test_angle_type_out_of_range(rerod):
    class Huge:
        value = 2 ** 40

    with pytest.raises(OverflowError,
                       match=r"^value too large to convert to enum strell::Rotation::AngleType$"):
        rerod.Rotation(angle_type=Huge())
    r = rerod.Rotation(10, 0, 0)
    with pytest.raises(OverflowError):
        r.angles(Huge())
    with pytest.raises(OverflowError):
        r.set_angles(1, 2, 3, Huge())
    np.testing.assert_allclose(r.angles(), (10, 0, 0), atol=1e-12)


def test_any_unit_other_than_degrees_means_radians(rerod):
    class Other:
        value = 5

    r = rerod.Rotation(1, 0, 0, Other())
    np.testing.assert_allclose(r.angles(rerod.AngleType.Rad), (1, 0, 0), atol=1e-15)


def test_argument_counts(rerod):
    with pytest.raises(TypeError, match=r"at most 4 positional arguments \(5 given\)"):
        rerod.Rotation(1, 2, 3, 4, 5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'delta'"):
        rerod.Rotation().set_angles(delta=1)
    with pytest.raises(TypeError):
        rerod.Rotation().load_identity(1)


@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy])
def test_not_picklable(rerod, action):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        action(rerod.Rotation(1, 2, 3))
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        rerod.Rotation().__setstate__(None)


def test_check_thisptr_published_under_private_name(rerod):
    r = rerod.Rotation()
    assert r._Rotation__check_thisptr() is None
    assert rerod.Rotation._Rotation__check_thisptr.__doc__.startswith(
        "Rotation.__check_thisptr(self)")


def test_round_trip_over_random_rotations_including_half_turns(rerod):
    rng = np.random.default_rng(7)
    r = rerod.Rotation()
    for k in range(200):
        axis = rng.normal(size=3)
        axis /= np.linalg.norm(axis)
        theta = math.pi if k % 5 == 0 else rng.uniform(-math.pi, math.pi)
        K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
        m = np.eye(3) + math.sin(theta) * K + (1 - math.cos(theta)) * K @ K
        r.set_matrix(m)
        back = rerod.Rotation(*r.angles())
        np.testing.assert_allclose(back.matrix(), m, atol=1e-11)
