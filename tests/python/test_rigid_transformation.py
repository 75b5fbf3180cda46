import copy
import pickle

import numpy as np
import pytest


def test_default_is_identity(rerod):
    t = rerod.RigidTransformation()
    assert t.translation() == (0.0, 0.0, 0.0)
    assert t.rotation().angles() == (0.0, 0.0, 0.0)
    assert np.array_equal(t.matrix(), np.eye(4))


@pytest.mark.parametrize("point, expected", [([0, 0, 0], [1.0, 2.0, 3.0]),
                                             ((0, 0, 0), (1.0, 2.0, 3.0)),
                                             ([1, 1, 1], [2.0, 3.0, 4.0])])
def test_apply_to_points(rerod, point, expected):
    t = rerod.RigidTransformation(0, 0, 0, 1, 2, 3)
    assert t.apply(point) == expected
    assert t * point == expected


def test_compose_applies_the_argument_first(rerod):
    a = rerod.RigidTransformation(0, 0, 90, 1, 0, 0)
    b = rerod.RigidTransformation(0, 0, 0, 0, 1, 0)
    ab = a.apply(b)
    assert type(ab) is rerod.RigidTransformation
    np.testing.assert_allclose(ab.apply([0, 0, 0]), [0, 0, 0], atol=1e-15)
    np.testing.assert_allclose(b.apply(a).apply([0, 0, 0]), [1, 1, 0], atol=1e-15)
    np.testing.assert_allclose((a * b).matrix(), ab.matrix(), atol=0)
    np.testing.assert_allclose(ab.matrix(), a.matrix() @ b.matrix(), atol=1e-15)
    assert a.translation() == (1.0, 0.0, 0.0)
    assert b.translation() == (0.0, 1.0, 0.0)
    aa = a * a
    np.testing.assert_allclose(aa.matrix(), a.matrix() @ a.matrix(), atol=1e-15)


def test_compose_of_subclass_instance_gives_plain_type(rerod):
    class Sub(rerod.RigidTransformation):
        pass

    s = Sub(0, 0, 0, 1, 0, 0)
    plain = rerod.RigidTransformation(0, 0, 0, 0, 1, 0)
    assert type(s.apply(plain)) is rerod.RigidTransformation
    # An instance of a subclass is not taken as a transformation to compose.
    with pytest.raises(TypeError):
        plain.apply(s)


def test_invert_in_place(rerod):
    a = rerod.RigidTransformation(0, 0, 90, 1, 0, 0)
    m = a.matrix()
    assert a.invert() is None
    np.testing.assert_allclose(a.apply([1, 0, 0]), [0, 0, 0], atol=1e-15)
    np.testing.assert_allclose(a.matrix(), np.linalg.inv(m), atol=1e-15)


def test_compose_and_invert_identities(rerod):
    rng = np.random.default_rng(1)
    for _ in range(20):
        a = rerod.RigidTransformation(*rng.uniform(-180, 180, 3), *rng.uniform(-5, 5, 3))
        b = rerod.RigidTransformation(*rng.uniform(-180, 180, 3), *rng.uniform(-5, 5, 3))
        p = list(rng.uniform(-5, 5, 3))
        np.testing.assert_allclose((a * b).apply(p), a.apply(b.apply(p)), atol=1e-12)
        ainv = a * rerod.RigidTransformation()
        ainv.invert()
        np.testing.assert_allclose((a * ainv).matrix(), np.eye(4), atol=1e-12)
        np.testing.assert_allclose(ainv.apply(a.apply(p)), p, atol=1e-12)


def test_matrix_layout(rerod):
    t = rerod.RigidTransformation(90, 0, 0, 1, 2, 3)
    m = t.matrix()
    assert m.shape == (4, 4) and m.dtype == np.float64
    assert list(m[:, 3]) == [1.0, 2.0, 3.0, 1.0]
    assert list(m[3]) == [0.0, 0.0, 0.0, 1.0]
    np.testing.assert_allclose(m[:3, :3], t.rotation().matrix(), atol=0)


def test_rotation_is_copied_in_and_out(rerod):
    t = rerod.RigidTransformation()
    r = rerod.Rotation(0, 0, 30)
    assert t.set_rotation(r) is None
    r.set_angles(45, 0, 0)
    np.testing.assert_allclose(t.rotation().angles(), (0, 0, 30), atol=1e-12)
    t.rotation().set_angles(45, 0, 0)
    np.testing.assert_allclose(t.rotation().angles(), (0, 0, 30), atol=1e-12)
    assert type(t.rotation()) is rerod.Rotation


def test_set_rotation_takes_subclasses(rerod):
    class Sub(rerod.Rotation):
        pass

    t = rerod.RigidTransformation()
    t.set_rotation(Sub(0, 0, 90))
    np.testing.assert_allclose(t.apply([1, 0, 0]), [0, 1, 0], atol=1e-15)


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (5, "int")])
def test_set_rotation_refuses(rerod, value, got):
    t = rerod.RigidTransformation(0, 0, 30)
    with pytest.raises(TypeError, match=r"^Argument 'rotation' has incorrect type "
                       r"\(expected revodu\.rerod\.rerod\.Rotation, got " + got + r"\)$"):
        t.set_rotation(value)
    np.testing.assert_allclose(t.rotation().angles(), (0, 0, 30), atol=1e-12)


def test_set_translation(rerod):
    t = rerod.RigidTransformation()
    assert t.set_translation((4, 5, 6)) is None
    assert t.translation() == (4.0, 5.0, 6.0)
    t.set_translation([1.5, 2, 3])
    assert t.translation() == (1.5, 2.0, 3.0)


@pytest.mark.parametrize("value, error, message", [
    ([1, 2], IndexError, r"^Expected a vector of size 3\.$"),
    (np.array([1.0, 2.0, 3.0]), TypeError, r"^Expected array or tuple\.$"),
    ("abc", TypeError, r"^Expected array or tuple\.$"),
    (5, TypeError, "has no len"),
])
def test_set_translation_and_apply_refuse(rerod, value, error, message):
    t = rerod.RigidTransformation(0, 0, 0, 1, 2, 3)
    with pytest.raises(error, match=message):
        t.set_translation(value)
    with pytest.raises(error, match=message):
        t.apply(value)
    with pytest.raises(error, match=message):
        t * value
    assert t.translation() == (1.0, 2.0, 3.0)


def test_rotation_operand_has_no_length(rerod):
    t = rerod.RigidTransformation()
    with pytest.raises(TypeError, match="has no len"):
        t.apply(rerod.Rotation())
    with pytest.raises(TypeError, match="has no len"):
        t * rerod.Rotation()
    with pytest.raises(TypeError):
        [0, 0, 0] * t


def test_construction(rerod):
    t = rerod.RigidTransformation(Tz=3, gamma=90)
    np.testing.assert_allclose(t.apply([1, 0, 0]), [0, 1, 3], atol=1e-15)
    r = rerod.RigidTransformation(0, 0, 3.141592653589793 / 2, angle_type=rerod.AngleType.Rad)
    np.testing.assert_allclose(r.matrix(), t.matrix() - np.diag([0, 0, 0, 0]) -
                               np.pad([[0], [0], [3]], ((0, 1), (3, 0))), atol=1e-15)
    with pytest.raises(TypeError, match=r"at most 7 positional arguments \(8 given\)"):
        rerod.RigidTransformation(1, 2, 3, 4, 5, 6, rerod.AngleType.Deg, 8)
    with pytest.raises(AttributeError):
        rerod.RigidTransformation(angle_type=1)

    class Huge:
        value = -2 ** 40

    with pytest.raises(OverflowError,
                       match=r"^value too large to convert to enum strell::Rotation::AngleType$"):
        rerod.RigidTransformation(angle_type=Huge())


def test_docstrings(rerod):
    cls = rerod.RigidTransformation
    assert cls.__doc__ == "Implements a three dimensional rigid transformation."
    assert cls.apply.__doc__.startswith("RigidTransformation.apply(self, point)\n")
    assert cls.__mul__.__doc__.startswith("Applies the rigid transformation to the point")
    assert cls.translation.__doc__.startswith(
        "RigidTransformation.translation(self) -> tuple(float)")


@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy])
def test_not_picklable(rerod, action):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        action(rerod.RigidTransformation())
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        rerod.RigidTransformation().__setstate__(None)


# ---- fits over data sets ----------------------------------------------------

import out_image as oi  # noqa: E402


def motion_set(rerod, motion, rows=4, columns=5, correlation=None, seed=None):
    """One AOI whose deformed positions are motion applied to its reference
    positions (plus optional noise)."""
    n = rows * columns
    index = np.arange(n)
    P = np.stack([index % columns, index // columns, 0.1 * (index % 3)], axis=1).astype(float)
    Q = P @ motion.matrix()[:3, :3].T + np.array(motion.translation())
    if seed is not None:
        Q += np.random.default_rng(seed).normal(0, 0.01, Q.shape)
    Dp = Q - P
    c = np.zeros(n) if correlation is None else correlation
    variables = [oi.variable(name, P[:, k], 1) for k, name in enumerate("XYZ")]
    variables += [oi.variable(name, Dp[:, k], 3) for k, name in enumerate("UVW")]
    variables.append(oi.variable("Correlation", c, 5))
    return oi.data_set(rerod, [oi.aoi(rows, columns, variables)]), P, Q


def test_from_displacement_recovers_the_inverse_motion(rerod):
    motion = rerod.RigidTransformation(0, 0, 10, 1, 2, 3)
    data_set, P, Q = motion_set(rerod, motion)
    fit = rerod.RigidTransformation()
    ok, residual = fit.from_displacement(data_set)
    assert ok is True
    assert residual == pytest.approx(0, abs=1e-5)
    np.testing.assert_allclose(fit.rotation().angles(), (0, 0, -10), atol=1e-4)
    for p, q in zip(P, Q):
        np.testing.assert_allclose(fit.apply(list(q)), p, atol=1e-4)


def test_from_displacement_of_a_noisy_cloud(rerod):
    motion = rerod.RigidTransformation(5, -20, 10, 1, 2, 3)
    data_set, P, Q = motion_set(rerod, motion, rows=30, columns=30, seed=3)
    fit = rerod.RigidTransformation()
    ok, residual = fit.from_displacement(data_set)
    assert ok
    assert residual == pytest.approx(0.01, rel=0.1)
    inverse = motion * rerod.RigidTransformation()
    inverse.invert()
    np.testing.assert_allclose(fit.matrix(), inverse.matrix(), atol=5e-3)


@pytest.mark.parametrize("rows, columns, correlation", [(1, 2, None), (0, 0, None),
                                                         (2, 3, [0, -1, -1, 0, -1, np.nan])])
def test_from_displacement_failures_leave_the_object(rerod, rows, columns, correlation, capfd):
    motion = rerod.RigidTransformation(0, 0, 10)
    data_set = motion_set(rerod, motion, rows, columns, correlation)[0]
    fit = rerod.RigidTransformation(0, 0, 0, 7, 8, 9)
    capfd.readouterr()
    assert fit.from_displacement(data_set) == (False, -1.0)
    assert fit.translation() == (7.0, 8.0, 9.0)
    err = capfd.readouterr().err
    assert err == ("Not enough points for fit: 2\n" if correlation is not None else "")
    assert rerod.RigidTransformation().from_displacement(rerod.ZofDataSet()) == (False, -1.0)


def test_plane_fit_of_a_tilted_plane(rerod):
    tilt = rerod.RigidTransformation(20, -35, 0, 0.5, 1, 4)
    rows, columns = 5, 6
    index = np.arange(rows * columns)
    flat = np.stack([index % columns, index // columns, np.zeros(index.size)], axis=1)
    P = flat @ tilt.matrix()[:3, :3].T + np.array(tilt.translation())
    variables = [oi.variable(name, P[:, k], 1) for k, name in enumerate("XYZ")]
    variables.append(oi.variable("Correlation", np.zeros(index.size), 5))
    data_set = oi.data_set(rerod, [oi.aoi(rows, columns, variables)])
    fit = rerod.RigidTransformation()
    assert fit.plane_fit(data_set) is True
    M = fit.matrix()
    R = M[:3, :3]
    assert np.linalg.det(R) == pytest.approx(1.0, abs=1e-6)
    moved = P @ R.T + M[:3, 3]
    np.testing.assert_allclose(moved[:, 2], 0, atol=1e-5)
    np.testing.assert_allclose(moved.mean(axis=0), 0, atol=1e-5)


def test_plane_fit_uses_deformed_positions_unless_ignored(rerod):
    shift = rerod.RigidTransformation(0, 0, 0, 0, 0, 2)
    data_set, P, Q = motion_set(rerod, shift, 3, 3)
    deformed, reference = rerod.RigidTransformation(), rerod.RigidTransformation()
    assert deformed.plane_fit(data_set)
    assert reference.plane_fit(data_set, ignore_displacement=True)
    np.testing.assert_allclose(deformed.matrix()[:3, :3], reference.matrix()[:3, :3], atol=1e-6)
    for p, q in zip(P, Q):
        np.testing.assert_allclose(deformed.apply(list(q)), reference.apply(list(p)), atol=1e-5)
    assert not np.allclose(deformed.matrix(), reference.matrix(), atol=1e-3)


def test_plane_fit_with_normal_along_y_is_a_proper_rotation(rerod):
    index = np.arange(12)
    P = np.stack([index % 4, np.full(12, 3.0), index // 4], axis=1).astype(float)
    variables = [oi.variable(name, P[:, k], 1) for k, name in enumerate("XYZ")]
    variables.append(oi.variable("Correlation", np.zeros(12), 5))
    data_set = oi.data_set(rerod, [oi.aoi(3, 4, variables)])
    fit = rerod.RigidTransformation()
    assert fit.plane_fit(data_set)
    M = fit.matrix()
    assert np.all(np.isfinite(M))
    assert np.linalg.det(M[:3, :3]) == pytest.approx(1.0)
    np.testing.assert_allclose((P @ M[:3, :3].T + M[:3, 3])[:, 2], 0, atol=1e-6)


def test_plane_fit_with_too_few_valid_points(rerod):
    data_set = motion_set(rerod, rerod.RigidTransformation(), 2, 3,
                          correlation=[0, -1, -1, 0, -1, -1])[0]
    fit = rerod.RigidTransformation(0, 0, 30, 1, 2, 3)
    assert fit.plane_fit(data_set) is False
    assert fit.translation() == (1.0, 2.0, 3.0)


@pytest.mark.parametrize("method", ["plane_fit", "from_displacement"])
def test_fits_refuse_other_types(rerod, method):
    class SubSet(rerod.ZofDataSet):
        pass

    fit = rerod.RigidTransformation()
    for value in (None, SubSet()):
        with pytest.raises(TypeError, match=r"^Expected ZofDataSet argument\.$"):
            getattr(fit, method)(value)
    with pytest.raises(TypeError, match=r"^Argument 'dataset' has incorrect type "
                       r"\(expected revodu\.rerod\.rerod\.ZofDataSet, got int\)$"):
        getattr(fit, method)(3)
