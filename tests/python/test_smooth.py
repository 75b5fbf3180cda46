"""ZofDataSet.smooth: local plane fits over a window of grid points."""
import numpy as np
import pytest

import out_image as oi
from field_grids import grid_record, grid_set, mesh, values


def field_set(rerod, field, correlation=None, name="f", description="field [1]", layout=oi.LAYOUT_2):
    rows, columns = field.shape
    x, y = mesh(rows, columns)
    extra = [oi.variable(name, np.ravel(field), 6, description)]
    return grid_set(rerod, grid_record(x, y, correlation=correlation, extra=extra, layout=layout))


def factors(window, weighted):
    h = window // 2
    off = np.arange(-h, h + 1, dtype=np.float32)
    if not weighted:
        return np.ones(window)
    k = np.float32(6.283) / np.float32(window * window)
    return np.exp((-k * off) * off).astype(np.float64)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("window", [3, 7, 15])
def test_planes_are_reproduced_everywhere(rerod, window, weighted):
    x, y = mesh(12, 17)
    plane = 1.5 + 0.25 * x - 0.75 * y
    ds = field_set(rerod, plane)
    assert ds.smooth("f", window, weighted) is None
    np.testing.assert_allclose(values(ds, "f")[0], plane, atol=2e-5)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("window", [5, 9])
def test_a_quadratic_gains_its_weighted_second_moment(rerod, window, weighted):
    # At interior points the plane fit of q*(c^2 + r^2) over the symmetric
    # window is q*(c^2 + r^2) + 2*q*<d^2>, <d^2> the weighted mean of the
    # squared offsets.
    q = 0.01
    x, y = mesh(20, 20)
    ds = field_set(rerod, q * (x * x + y * y))
    ds.smooth("field [1]", window, weighted)     # found by description
    w = factors(window, weighted)
    d = np.arange(window) - window // 2
    moment = (w * d * d).sum() / w.sum()
    h = window // 2
    inner = (slice(h, 20 - h), slice(h, 20 - h))
    want = q * (x * x + y * y) + 2 * q * moment
    np.testing.assert_allclose(values(ds, "f")[0][inner], want[inner], rtol=1e-5, atol=1e-5)


def test_invalid_points_and_singular_fits_become_zero(rerod):
    x, y = mesh(7, 7)
    correlation = np.zeros((7, 7))
    correlation[:, 3] = -1.0
    correlation[0, :] = -1.0
    correlation[1:, 0] = -1.0
    correlation[2, 1] = correlation[1, 2] = -1.0   # (1, 1) is left alone
    ds = field_set(rerod, 2 + 0.5 * x - y, correlation)
    ds.smooth("f", 3, False)
    (f,) = values(ds, "f")
    assert (f[correlation < 0] == 0).all()
    assert f[1, 1] == 0
    np.testing.assert_allclose(f[4:, 4:], (2 + 0.5 * x - y)[4:, 4:], atol=1e-5)


def test_smoothing_the_correlation_keeps_invalid_points(rerod):
    correlation = np.full((6, 6), 0.02)
    correlation[1, 1], correlation[4, 2] = -1.0, -5.0
    ds = field_set(rerod, np.zeros((6, 6)), correlation)
    ds.smooth("sigma", 3)
    (sigma,) = values(ds, "sigma")
    assert sigma[1, 1] == -1.0 and sigma[4, 2] == -5.0
    np.testing.assert_allclose(sigma[correlation >= 0], 0.02, atol=1e-6)


@pytest.mark.parametrize("window", [0, -1, -15])
def test_windows_below_one_are_refused(rerod, window):
    ds = field_set(rerod, np.ones((5, 5)))
    with pytest.raises(ValueError, match=r"^Error in smooth variable\.$"):
        ds.smooth("f", window)
    np.testing.assert_array_equal(values(ds, "f")[0], 1.0)


def test_even_windows_act_as_the_next_odd_one_and_window_one_zeroes(rerod):
    rng = np.random.default_rng(3)
    field = rng.normal(size=(16, 13))
    a, b = field_set(rerod, field), field_set(rerod, field)
    a.smooth("f", 8)
    b.smooth("f", 9)
    np.testing.assert_array_equal(values(a, "f")[0], values(b, "f")[0])
    a.smooth("f", 1)   # one point per window: every fit is singular
    np.testing.assert_array_equal(values(a, "f")[0], 0.0)


def test_missing_variable_and_other_layouts(rerod):
    ds = field_set(rerod, np.ones((4, 4)))
    with pytest.raises(ValueError, match=r"^Error in smooth variable\.$"):
        ds.smooth("nothing")
    other = field_set(rerod, np.ones((4, 4)), layout=0xA0110000)
    assert other.smooth("nothing") is None
    assert rerod.ZofDataSet().smooth("f") is None
    with pytest.raises(TypeError):
        ds.smooth(3)


def _wavy_set(rerod, rows=9, columns=12):
    x, y = mesh(rows, columns, 0.5)
    z = 0.05 * x * x - 0.03 * x * y
    u, v, w = 0.01 * x * y, -0.02 * y + 0.01 * np.sin(x), 0.02 * x
    f = np.cos(x) + 0.2 * y * y
    return grid_set(rerod, grid_record(x, y, z, u, v, w, extra=[oi.variable("f", f.ravel(), 6, "f")]))


# Windows far wider than the grid: every fit already takes in the whole grid,
# so they give what a window just covering it gives (no tables or buffers the
# size of the window; the weights' constant still comes from the size given).
@pytest.mark.parametrize("method, names", [
    ("smooth", ["f"]),
    ("compute_strain", ["exx", "eyy", "exy", "e1"]),
    ("compute_curvature", ["cxx", "cyy", "cxy", "c1"]),
])
def test_windows_wider_than_the_grid(rerod, method, names):
    def run(window, weighted):
        ds = _wavy_set(rerod)
        if method == "smooth":
            ds.smooth("f", window, weighted)
        elif method == "compute_strain":
            ds.compute_strain(window, weighted_filter=weighted)
        else:
            ds.compute_curvature(window, weighted_filter=weighted)
        return np.array(values(ds, *names))

    covering = run(25, False)
    np.testing.assert_array_equal(run(10 ** 7 + 1, False), covering)
    # 92683 * 92683 does not fit 32 bits; the Gaussian of that size is flat
    # across the grid.
    huge = run(92683, True)
    np.testing.assert_allclose(huge, covering, rtol=1e-4, atol=1e-5)


def plane_fit_reference(field, valid, window, weighted):
    """Centre values of the window plane fits in numpy: separable weighted
    sums over shifted copies, the constant term by cofactors; 0.0 at invalid
    points and singular fits."""
    w = factors(window, weighted)
    h = window // 2
    d = np.arange(-h, h + 1, dtype=float)

    def correlate(a, kernel, axis):
        padded = np.pad(a, [(h, h) if i == axis else (0, 0) for i in range(2)])
        n = a.shape[axis]
        return sum(k * np.take(padded, np.arange(i, i + n), axis=axis) for i, k in enumerate(kernel))

    v = valid.astype(float)
    s = np.where(valid, field, 0.0)
    r = [correlate(v, w * d ** p, 0) for p in range(3)]
    m00, m01, m11 = (correlate(r[0], w * d ** p, 1) for p in range(3))
    m02, m12, m22 = correlate(r[1], w, 1), correlate(r[1], w * d, 1), correlate(r[2], w, 1)
    q0, q1 = correlate(s, w, 0), correlate(s, w * d, 0)
    b0, b1, b2 = correlate(q0, w, 1), correlate(q0, w * d, 1), correlate(q1, w, 1)
    c00, c01, c02 = m11 * m22 - m12 * m12, m12 * m02 - m01 * m22, m01 * m12 - m11 * m02
    det = m00 * c00 + m01 * c01 + m02 * c02
    ok = valid & (np.abs(det) >= 1e-12)
    return np.where(ok, (c00 * b0 + c01 * b1 + c02 * b2) / np.where(ok, det, 1.0), 0.0)


@pytest.mark.parametrize("window, weighted", [(9, True), (15, False)])
def test_a_grid_large_enough_for_worker_threads_matches_the_plane_fits(rerod, window, weighted):
    # 40000 points: the rows are shared out over several worker threads.
    rng = np.random.default_rng(5)
    x, y = mesh(250, 160)
    field = np.sin(0.1 * x) + 1e-4 * y * y + 0.05 * rng.standard_normal(x.shape)
    correlation = np.where(rng.random(x.shape) < 0.1, -1.0, 0.0)
    correlation[100:130, 40:90] = -1.0
    field[correlation < 0] = np.nan       # never read
    ds = field_set(rerod, field.astype(np.float32), correlation)
    ds.smooth("f", window, weighted)
    want = plane_fit_reference(field.astype(np.float32).astype(float), correlation >= 0, window, weighted)
    np.testing.assert_allclose(values(ds, "f")[0], want, rtol=1e-5, atol=1e-5)
