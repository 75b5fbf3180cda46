"""ZofDataSet.compute_curvature: quadratic height fits on the deformed surface."""
import numpy as np
import pytest

import out_image as oi
from field_grids import grid_record, grid_set, mesh, values

N, PITCH = 21, 0.5
NAMES = ["cxx", "cyy", "cxy", "c1", "c2", "gamma_c"]


def surface_set(rerod, height, displaced=False, correlation=None, extra=()):
    """A grid centred on its apex; the shape is the reference Z, or the
    displacement W of a flat reference."""
    x, y = mesh(N, N, PITCH, centred=True)
    z = height(x, y)
    zero = np.zeros_like(x)
    if displaced:
        return grid_set(rerod, grid_record(x, y, zero, None, None, z, correlation, extra))
    return grid_set(rerod, grid_record(x, y, z, None, None, zero, correlation, extra))


# Expected coefficients at the apex in the local frame (u along X, v along
# -Y): the stored values are half the second derivatives, positive where the
# surface bends towards +Z.
SHAPES = {
    "paraboloid": (lambda x, y: 0.02 * (x * x + y * y), 0.02, 0.02, 0.0),
    "sphere_cap": (lambda x, y: 50 - np.sqrt(2500 - x * x - y * y), 0.01, 0.01, 0.0),
    "cylinder": (lambda x, y: 40 - np.sqrt(1600 - x * x), 0.0125, 0.0, 0.0),
    "saddle": (lambda x, y: 0.03 * (x * x - y * y), 0.03, -0.03, 0.0),
    "twisted_saddle": (lambda x, y: 0.02 * x * y, 0.0, 0.0, -0.02),
    "bowl_down": (lambda x, y: -0.02 * (x * x + y * y), -0.02, -0.02, 0.0),
}


@pytest.mark.parametrize("displaced", [False, True])
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_closed_form_surfaces_at_the_apex(rerod, shape, displaced):
    height, cxx, cyy, cxy = SHAPES[shape]
    ds = surface_set(rerod, height, displaced)
    assert ds.compute_curvature(9) is None
    got = {n: v[N // 2, N // 2] for n, v in zip(NAMES, values(ds, *NAMES))}
    mean, half = (cxx + cyy) / 2, (cxx - cyy) / 2
    radius = np.hypot(half, cxy)
    want = {"cxx": cxx, "cyy": cyy, "cxy": cxy, "c1": mean + radius, "c2": mean - radius}
    for name, value in want.items():
        assert got[name] == pytest.approx(value, abs=2e-4), name
    if radius > 1e-3:
        gamma = 0.5 * np.arctan2(cxy, half)
        assert np.cos(2 * got["gamma_c"]) == pytest.approx(np.cos(2 * gamma), abs=1e-3)
        assert np.sin(2 * got["gamma_c"]) == pytest.approx(np.sin(2 * gamma), abs=1e-3)


def test_a_plane_has_zero_curvature(rerod):
    ds = surface_set(rerod, lambda x, y: 0.1 * x - 0.05 * y + 2)
    ds.compute_curvature(5, weighted_filter=False)
    # gamma_c is the direction of a zero difference here: left out.
    for name, v in zip(NAMES[:5], values(ds, *NAMES[:5])):
        np.testing.assert_allclose(v, 0.0, atol=1e-5, err_msg=name)


def test_variables_descriptions_reuse_and_append(rerod):
    ds = surface_set(rerod, SHAPES["paraboloid"][0])
    d = ds.data(0)
    count = d.num_variables()
    ds.compute_curvature()
    assert [d.variable_name(i) for i in range(count, count + 6)] == NAMES
    assert [d.variable_description(i) for i in range(count, count + 6)] == [
        "cxx [1/mm] - 15 filter", "cyy [1/mm] - 15 filter", "cxy [1/mm] - 15 filter",
        "c1 [1/mm] - 15 filter", "c2 [1/mm] - 15 filter", "gamma_c [1] - 15 filter"]
    assert {d.variable_type(i) for i in range(count, count + 6)} == {rerod.ZofDataVariableType.Curvature}
    ds.compute_curvature(8, False, True, True)      # reuse, even window kept in the text
    assert d.num_variables() == count + 6
    assert d.variable_description(count) == "cxx [1/mm] - 8 filter"
    assert d.variable_description(count + 5) == "gamma_c [1] - 15 filter"
    ds.compute_curvature(5, reuse_vars=False)
    assert d.num_variables() == count + 12


def test_even_window_acts_as_the_next_odd_one(rerod):
    a = surface_set(rerod, lambda x, y: 0.01 * x * x - 0.02 * x * y)
    b = surface_set(rerod, lambda x, y: 0.01 * x * x - 0.02 * x * y)
    a.compute_curvature(6)
    b.compute_curvature(7)
    for name in NAMES:
        np.testing.assert_array_equal(values(a, name)[0], values(b, name)[0])


def test_invalid_and_isolated_points(rerod):
    correlation = np.zeros((N, N))
    correlation[4, 5] = correlation[6, 5] = correlation[5, 4] = correlation[5, 6] = -1.0
    correlation[10, 10] = -5.0
    old = oi.variable("cxx", np.full(N * N, 7.0), 13, "old")
    ds = surface_set(rerod, SHAPES["paraboloid"][0], correlation=correlation, extra=[old])
    ds.compute_curvature(5)
    sigma, *curv = values(ds, "sigma", *NAMES)
    for r, c in [(5, 5), (10, 10), (4, 5)]:   # (5, 5) is isolated
        assert sigma[r, c] == -1.0
        assert all(v[r, c] == 0.0 for v in curv)
    assert curv[0][12, 12] == pytest.approx(0.02, abs=5e-4)


@pytest.mark.parametrize("window", [0, -3])
def test_windows_below_one_are_refused(rerod, window):
    ds = surface_set(rerod, SHAPES["paraboloid"][0])
    count = ds.data(0).num_variables()
    with pytest.raises(ValueError, match=r"^Error in calculating curvature\.$"):
        ds.compute_curvature(window)
    assert ds.data(0).num_variables() == count


def test_missing_w_and_other_layouts(rerod):
    x, y = mesh(5, 5)
    flat = grid_set(rerod, grid_record(x, y, np.zeros_like(x)))   # no W
    with pytest.raises(ValueError, match=r"^Error in calculating curvature\.$"):
        flat.compute_curvature()
    layout0 = grid_set(rerod, grid_record(x, y, np.zeros_like(x), W=np.zeros_like(x), layout=0xA0110000))
    assert layout0.compute_curvature() is None
    assert layout0.data(0).variable_index("cxx") == -1
    assert rerod.ZofDataSet().compute_curvature() is None


def quadratic_fit_reference(x, y, z, correlation, window=3):
    """The weighted quadratic fits of a surface without displacement, done
    independently with numpy: per fitted point the number of points taking
    part, the numerical rank of the weighted design (numpy's default rank
    tolerance), its smallest singular value relative to the largest (as it
    stands, and with the design's columns scaled to unit length, which does
    not depend on the length unit) and the least-squares coefficients (u^2,
    v^2, u, v, uv, 1)."""
    f32 = lambda a: np.asarray(a, np.float32).astype(float)
    pos = np.stack([f32(x), f32(y), f32(z)], -1)
    rows, columns = x.shape
    valid = np.asarray(correlation) >= 0

    def shifted(a, dr, dc, fill):
        out = np.full_like(a, fill)
        out[max(0, -dr):rows - max(0, dr), max(0, -dc):columns - max(0, dc)] = \
            a[max(0, dr):rows + min(0, dr), max(0, dc):columns + min(0, dc)]
        return out

    # Normals: mean of the unit normals of the triangles (centre, k, k + 1)
    # over the neighbours top, right, bottom, left.
    around = [(-1, 0), (0, 1), (1, 0), (0, -1)]
    P = [shifted(pos, dr, dc, 0.0) for dr, dc in around]
    ok = [shifted(valid, dr, dc, False) for dr, dc in around]
    total, count = np.zeros_like(pos), np.zeros(x.shape)
    with np.errstate(invalid="ignore", divide="ignore"):
        for k in range(4):
            use = valid & ok[k] & ok[(k + 1) % 4]
            n = np.cross(P[(k + 1) % 4] - pos, P[k] - pos)
            n /= np.linalg.norm(n, axis=-1, keepdims=True)
            total += np.where(use[..., None], np.where(n[..., 2:] < 0, -n, n), 0.0)
            count += use
    normals = total / np.maximum(count, 1)[..., None]
    takes = (normals * normals).sum(-1) > 0.1

    h = window // 2
    offsets = [(di, dj) for di in range(-h, h + 1) for dj in range(-h, h + 1)]
    factor = lambda d: np.exp(-d * d / window)
    w = np.array([np.float32(factor(di) * factor(dj)) for di, dj in offsets], dtype=float)
    take = np.stack([shifted(takes, di, dj, False) for di, dj in offsets], -1)
    wt = w * take
    g = np.array([[1.0, dj, di] for di, dj in offsets])
    M = np.einsum("...k,ki,kj->...ij", wt, g, g)
    B = np.einsum("...k,ki,...kj->...ij", wt, g, np.stack([shifted(normals, di, dj, 0.0) for di, dj in offsets], -2))
    fitted = valid & takes & (np.abs(np.linalg.det(M)) > 1e-9)
    M[~fitted] = np.eye(3)
    n = np.linalg.solve(M, B)[..., 0, :]
    n /= np.linalg.norm(n, axis=-1, keepdims=True)
    a = np.stack([n[..., 2], np.zeros(x.shape), -n[..., 0]], -1)
    a /= np.linalg.norm(a, axis=-1, keepdims=True)
    b = np.cross(a, n)
    b /= np.linalg.norm(b, axis=-1, keepdims=True)

    d = np.stack([shifted(pos, di, dj, 0.0) for di, dj in offsets], -2) - pos[..., None, :]
    u, v, t = (np.einsum("...ki,...i->...k", d, e) for e in (a, b, n))
    root = np.sqrt(wt)
    design = root[..., None] * np.stack([u * u, v * v, u, v, u * v, np.ones_like(u)], -1)
    D, rhs = design[fitted], (root * t)[fitted]
    s = np.linalg.svd(D, compute_uv=False)
    rank = (s > s[:, :1] * D.shape[1] * np.finfo(float).eps).sum(-1)
    lengths = np.linalg.norm(D, axis=-2, keepdims=True)
    scaled = np.linalg.svd(D / np.where(lengths > 0, lengths, 1.0), compute_uv=False)
    coeff = np.array([np.linalg.lstsq(Di, ti, rcond=None)[0] for Di, ti in zip(D, rhs)])
    return fitted, take[fitted].sum(-1), rank, s[:, -1] / s[:, 0], scaled[:, -1] / scaled[:, 0], coeff


@pytest.mark.parametrize("shape, block, window", [
    ("sphere_cap", np.s_[2:4, 2:4], 3),       # 2 x 2 island: four points
    ("sphere_cap", np.s_[2:4, 2:4], 9),
    ("sphere_cap", np.s_[2:4, 2:4], 15),
    ("cylinder", np.s_[1:9, 2:4], 5),         # two straight lines of points
])
def test_a_fit_without_a_unique_quadratic_gets_zeros(rerod, shape, block, window):
    """Too few points, or points on a pair of lines, cannot fix the six
    coefficients: rounding used to let such fits through with arbitrary
    values (up to 20 times the true curvature)."""
    correlation = np.full((N, N), -1.0)
    correlation[block] = 0.0
    correlation[14:17, 14:17] = 0.0    # 3 x 3, out of the other's reach: fits
    ds = surface_set(rerod, SHAPES[shape][0], correlation=correlation)
    ds.compute_curvature(window)
    sigma, *curv = values(ds, "sigma", *NAMES)
    assert (sigma[block] == 0.0).all()      # the points stay valid
    for v in curv:
        assert (v[block] == 0.0).all()
    assert curv[0][15, 15] == pytest.approx(SHAPES[shape][1], abs=2e-4)
    assert curv[1][15, 15] == pytest.approx(SHAPES[shape][2], abs=2e-4)


def test_hole_borders_with_window_three_match_a_least_squares_reference(rerod):
    rng = np.random.default_rng(3)
    size, radius = 60, 100.0
    x, y = mesh(size, size, PITCH, centred=True)
    z = radius - np.sqrt(radius ** 2 - x * x - y * y)
    correlation = np.where(rng.random(x.shape) < 0.05, -1.0, 0.0)
    ds = grid_set(rerod, grid_record(x, y, z, None, None, np.zeros_like(x), correlation))
    ds.compute_curvature(3)
    got = np.stack(values(ds, *NAMES), -1)
    fitted, points, rank, spread, _, coeff = quadratic_fit_reference(x, y, z, correlation)
    got = got[fitted]
    singular = (points < 6) | (rank < 6)
    assert singular.sum() >= 20
    np.testing.assert_array_equal(got[singular], 0.0)
    assert (values(ds, "sigma")[0][fitted][singular] >= 0).all()   # still valid points
    # Well-determined fits agree with the reference; between the two lie fits
    # of six or seven points close to a common conic, which are of full rank
    # but too ill-conditioned to compare.
    clear = ~singular & (spread > 1e-4)
    assert clear.sum() > 0.8 * fitted.sum()
    np.testing.assert_allclose(got[clear][:, [0, 1, 2]], coeff[clear][:, [0, 1, 4]], rtol=0, atol=1e-7)


def turned(x, y, angle):
    return np.cos(angle) * x - np.sin(angle) * y, np.sin(angle) * x + np.cos(angle) * y


# (x, y, z) of a 40 x 40 grid of pitch 0.1 centred on 0 -> the surface.
SURFACES = {
    # Nearly flat: the heights hardly vary, yet the points fill the plane,
    # so every full window has a unique (tiny) quadratic.
    "nearly_flat": lambda x, y: (x, y, 1e-5 * x * x - 2e-5 * y * y),
    "tilted_sphere_on_a_turned_grid": lambda x, y: (
        *turned(x, y, 0.7), 0.6 * turned(x, y, 0.7)[0] + 50 - np.sqrt(2500 - x * x - y * y)),
    "steep_saddle": lambda x, y: (x, y, 2.5 * y + 0.02 * (x * x - y * y)),
    # Far from the origin, in steps of 0.1 mm: the fits are over differences,
    # whose size does not depend on where the grid lies.
    "paraboloid_far_away": lambda x, y: (x + 1e4, y - 5e3, 20 + 0.02 * (x * x + y * y)),
}


@pytest.mark.parametrize("window", [3, 5])
@pytest.mark.parametrize("holes", [0.0, 0.1])
@pytest.mark.parametrize("surface", sorted(SURFACES))
def test_fits_with_a_unique_quadratic_are_kept_and_match_least_squares(rerod, surface, holes, window):
    """Only fits without a unique solution get zeros: a surface that is nearly
    flat, tilted, on a turned grid or far from the origin keeps every fit
    whose (scale-free) design has full rank, with the least-squares values."""
    rng = np.random.default_rng(8)
    x, y, z = SURFACES[surface](*mesh(40, 40, 0.1, centred=True))
    correlation = np.where(rng.random(x.shape) < holes, -1.0, 0.0)
    ds = grid_set(rerod, grid_record(x, y, z, None, None, np.zeros_like(x), correlation))
    ds.compute_curvature(window)
    got = np.stack(values(ds, *NAMES[:3]), -1)
    fitted, points, rank, _, spread, coeff = quadratic_fit_reference(x, y, z, correlation, window)
    got, want = got[fitted], coeff[:, [0, 1, 4]]
    # Points on two lines (two rows at a border, say) are rank deficient up to
    # rounding: numpy's tolerance on the design as it stands can miss them,
    # the scale-free spread cannot.
    singular = (points < 6) | (rank < 6) | (spread < 1e-10)
    np.testing.assert_array_equal(got[singular], 0.0)
    clear = ~singular & (spread > 1e-6)
    assert clear.sum() > 0.8 * fitted.sum()
    assert (got[clear] != 0.0).any(-1).all()
    scale = np.abs(want[clear]).max()
    np.testing.assert_allclose(got[clear], want[clear], rtol=0, atol=1e-5 * scale)
