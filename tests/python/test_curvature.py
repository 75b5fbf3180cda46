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
