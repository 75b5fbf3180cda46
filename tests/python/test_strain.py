"""ZofDataSet.compute_strain: closed-form deformations of regular grids, the
output variables, invalid points and the errors."""
import types

import numpy as np
import pytest

import out_image as oi
from field_grids import grid_record, grid_set, mesh, values

ROWS, COLUMNS, PITCH = 9, 11, 0.8
ORIGIN = np.array([3.0, -2.0, 5.0])


def unit(v):
    v = np.asarray(v, dtype=float)
    return v / np.linalg.norm(v)


# Orthonormal grid bases (column direction, row direction) of the surfaces.
_E1 = unit([1.0, 0.2, 0.5])
SURFACES = {
    "flat": (np.array([1.0, 0, 0]), np.array([0, 1.0, 0])),
    "tilted": (_E1, unit(np.cross(unit([0.3, -0.4, 1.0]), _E1))),
}

_a = 0.35
DEFORMATIONS = {
    "uniaxial_stretch": np.array([[1.05, 0], [0, 1]]),
    "uniaxial_compression": np.array([[0.96, 0], [0, 1]]),
    "equibiaxial": np.array([[1.03, 0], [0, 1.03]]),
    "pure_shear": np.array([[1.04, 0], [0, 1 / 1.04]]),
    "simple_shear": np.array([[1, 0.05], [0, 1]]),
    "rigid_rotation": np.array([[np.cos(_a), -np.sin(_a)], [np.sin(_a), np.cos(_a)]]),
    "translation": np.eye(2),
}

TENSORS = ["LagrangeStrainTensor", "HenckyStrainTensor", "EulerStrainTensor",
           "LogarithmicEulerTensor", "EngineeringStrain", "BiotStrainTensor"]


def local_frame(n):
    """Rows a, b of the left-handed frame of a unit normal."""
    s = np.hypot(n[0], n[2])
    a = np.array([n[2], 0, -n[0]]) / s if s > 0 else np.array([1.0, 0, 0])
    b = np.cross(a, n)
    return a, b / np.linalg.norm(b)


def deformed_grid(rerod, surface, F, shift=(0.7, -1.3, 0.4)):
    e1, e2 = SURFACES[surface]
    x, y = mesh(ROWS, COLUMNS, PITCH)
    xd = F[0, 0] * x + F[0, 1] * y
    yd = F[1, 0] * x + F[1, 1] * y
    ref = ORIGIN + x[..., None] * e1 + y[..., None] * e2
    dis = (xd - x)[..., None] * e1 + (yd - y)[..., None] * e2 + np.asarray(shift)
    return grid_set(rerod, grid_record(ref[..., 0], ref[..., 1], ref[..., 2],
                                       dis[..., 0], dis[..., 1], dis[..., 2]))


def matrix_function(S, f):
    w, Q = np.linalg.eigh(S)
    return Q @ np.diag(f(w)) @ Q.T


def expected_tensor(tensor, F):
    C, B = F.T @ F, F @ F.T
    if tensor == "HenckyStrainTensor":
        E = matrix_function(C, np.log) / 2
    elif tensor == "EulerStrainTensor":
        E = (np.eye(2) - np.linalg.inv(B)) / 2
    elif tensor == "LogarithmicEulerTensor":
        E = matrix_function(B, np.log) / 2
    elif tensor == "BiotStrainTensor":
        E = matrix_function(C, np.sqrt) - np.eye(2)
    elif tensor == "EngineeringStrain":
        return (np.sqrt(C[0, 0]) - 1, np.sqrt(C[1, 1]) - 1,
                np.arcsin(C[0, 1] / np.sqrt(C[0, 0] * C[1, 1])))
    else:
        E = (C - np.eye(2)) / 2
    return E[0, 0], E[1, 1], E[0, 1]


@pytest.mark.parametrize("tensor", TENSORS)
@pytest.mark.parametrize("deformation", sorted(DEFORMATIONS))
@pytest.mark.parametrize("surface", sorted(SURFACES))
def test_homogeneous_deformations_give_their_closed_form_strain(rerod, surface, deformation, tensor):
    Fg = DEFORMATIONS[deformation]
    ds = deformed_grid(rerod, surface, Fg)
    ds.compute_strain(5, rerod.TensorType[tensor], compute_tresca=True, compute_von_mises=True,
                      output_gradient=True)

    # The deformation gradient in the local frame of the surface normal.
    e1, e2 = SURFACES[surface]
    a, b = local_frame(unit(np.cross(e1, e2)))
    Q = np.array([[a @ e1, a @ e2], [b @ e1, b @ e2]])
    F = Q @ Fg @ Q.T
    exx, eyy, exy = expected_tensor(tensor, F)
    shear = exy / 2 if tensor == "EngineeringStrain" else exy
    centre, half = (exx + eyy) / 2, (exx - eyy) / 2
    radius = np.hypot(half, shear)
    p1, p2 = centre + radius, centre - radius
    expected = {
        "exx": exx, "eyy": eyy, "exy": exy, "e1": p1, "e2": p2,
        "e_tresca": (max(p1, p2, 0) - min(p1, p2, 0)) / 2,
        "e_vonmises": 2 / 3 * np.sqrt(p1 * p1 - p1 * p2 + p2 * p2),
        "fxx": F[0, 0] - 1, "fxy": F[0, 1], "fyx": F[1, 0], "fyy": F[1, 1] - 1,
    }
    got = dict(zip(expected, values(ds, *expected)))
    for name, want in expected.items():
        np.testing.assert_allclose(got[name], want, atol=2e-5, err_msg=name)
    if deformation in ("rigid_rotation", "translation"):
        for name in ("exx", "eyy", "exy", "e1", "e2", "e_tresca", "e_vonmises"):
            np.testing.assert_allclose(got[name], 0.0, atol=2e-5, err_msg=name)
    (gamma,) = values(ds, "gamma")
    if radius > 1e-3:
        # gamma is an axis direction: compare it modulo pi.
        want = 0.5 * np.arctan2(shear, half)
        np.testing.assert_allclose(np.cos(2 * gamma), np.cos(2 * want), atol=1e-4)
        np.testing.assert_allclose(np.sin(2 * gamma), np.sin(2 * want), atol=1e-4)


def sheared_set(rerod, gamma=0.1, rows=7, columns=8, correlation=None, extra=()):
    x, y = mesh(rows, columns)
    return grid_set(rerod, grid_record(x, y, np.zeros_like(x), gamma * y, None, np.zeros_like(x),
                                       correlation=correlation, extra=extra))


def test_defaults_append_the_lagrange_outputs_with_their_descriptions(rerod):
    ds = sheared_set(rerod)
    assert ds.compute_strain() is None
    d = ds.data(0)
    names = [d.variable_name(i) for i in range(d.num_variables())]
    assert names[-6:] == ["exx", "eyy", "exy", "e1", "e2", "gamma"]
    descriptions = [d.variable_description(i) for i in range(d.num_variables())][-6:]
    assert descriptions == ["exx [1] - Lagrange", "eyy [1] - Lagrange", "exy [1] - Lagrange",
                            "e1 [1] - Lagrange", "e2 [1] - Lagrange", "gamma [1] - Lagrange"]
    assert all(d.variable_type(i) == rerod.ZofDataVariableType.Strain
               for i in range(d.num_variables() - 6, d.num_variables()))
    # Local y runs along -Y: u = 0.1 Y gives exy = -0.05, eyy = 0.005.
    exx, eyy, exy = values(ds, "exx", "eyy", "exy")
    np.testing.assert_allclose(exx, 0, atol=1e-6)
    np.testing.assert_allclose(eyy, 0.005, atol=1e-6)
    np.testing.assert_allclose(exy, -0.05, atol=1e-6)


@pytest.mark.parametrize("member, tensor_name", [
    ("LagrangeStrainTensor", "Lagrange"), ("HenckyStrainTensor", "Hencky"),
    ("EulerStrainTensor", "Euler"), ("LogarithmicEulerTensor", "Log. Euler"),
    ("EngineeringStrain", "engr."), ("BiotStrainTensor", "Biot")])
def test_tensor_names_in_the_descriptions(rerod, member, tensor_name):
    ds = sheared_set(rerod)
    ds.compute_strain(3, rerod.TensorType[member], False, True, True, True, True, True)
    d = ds.data(0)
    descriptions = [d.variable_description(i) for i in range(d.num_variables())]
    assert descriptions[-9:] == [
        "exx [1] - " + tensor_name, "eyy [1] - " + tensor_name, "exy [1] - " + tensor_name,
        "Fxx [1]", "Fxy [1]", "Fyx [1]", "Fyy [1]",
        "Tresca Strain [1] - " + tensor_name, "Von Mises Strain [1] - " + tensor_name]


def test_codes_outside_the_enumeration_compute_lagrange(rerod):
    ds = sheared_set(rerod)
    ds.compute_strain(3, types.SimpleNamespace(value=9))
    d = ds.data(0)
    assert d.variable_description(d.variable_index("exx")) == "exx [1] - Lagrange"


def test_reuse_takes_variables_over_append_adds_a_second_set(rerod):
    old = oi.variable("strain xx", np.full(56, 3.0), 4, "exx")        # taken over via description
    other = oi.variable("eyy", np.full(56, 4.0), 6, "not a strain")  # other type: not taken over
    grad = oi.variable("fxx", np.full(56, 5.0), 4, "my gradient")
    ds = sheared_set(rerod, extra=[old, other, grad])
    d = ds.data(0)
    count = d.num_variables()
    ds.compute_strain(3, output_gradient=True)
    assert d.num_variables() == count + 2 + 3 + 3   # eyy, exy, fxy, fyx, fyy, e1, e2, gamma
    i = d.variable_index("exx")
    assert d.variable_description(i) == "exx [1] - Lagrange"
    assert d.variable_description(d.variable_index("fxx")) == "my gradient"
    assert d.variable_description(d.variable_index("eyy")) == "not a strain"

    ds.compute_strain(3, rerod.TensorType.BiotStrainTensor, output_gradient=True)
    assert d.num_variables() == count + 8
    assert d.variable_description(i) == "exx [1] - Biot"

    ds.compute_strain(3, reuse_variables=False)
    assert d.num_variables() == count + 8 + 6
    names = [d.variable_name(k) for k in range(d.num_variables())]
    assert names.count("exx") == 2


def test_invalid_points_and_holes(rerod):
    correlation = np.zeros((8, 8))
    correlation[3:5, 3:5] = -1.0           # a hole
    correlation[0, 6] = correlation[1, 7] = -1.0   # corner (0, 7) loses both neighbours
    correlation[6, 1] = np.nan             # NaN is not valid
    ds = sheared_set(rerod, rows=8, columns=8, correlation=correlation)
    ds.compute_strain(3, compute_tresca=True, compute_von_mises=True)
    mask, exx, eyy, e1, tresca = values(ds, "sigma", "exx", "eyy", "e1", "e_tresca")
    assert mask[0, 7] == -1.0
    invalid = ~(mask >= 0)
    assert invalid[3:5, 3:5].all() and invalid[6, 1]
    for field in (exx, eyy, e1, tresca):
        assert (field[invalid] == 0).all()
    # The hole's border points still see the uniform shear.
    np.testing.assert_allclose(eyy[~invalid], 0.005, atol=1e-6)


def test_invalid_points_keep_the_values_of_taken_over_variables(rerod):
    correlation = np.zeros((7, 8))
    correlation[2, 2] = -1.0
    old = oi.variable("exx", np.full(56, 9.0), 4, "exx old")
    ds = sheared_set(rerod, correlation=correlation, extra=[old])
    ds.compute_strain(3)
    (exx,) = values(ds, "exx")
    assert exx[2, 2] == 9.0
    np.testing.assert_allclose(exx[correlation >= 0], 0, atol=1e-6)


def test_window_errors_and_even_windows(rerod, capfd):
    ds = sheared_set(rerod)
    with pytest.raises(ValueError, match=r"^Error in calculating strain\.$"):
        ds.compute_strain(2)
    assert "Smoothing window too small in computeStrain()" in capfd.readouterr().err
    ds14, ds15 = sheared_set(rerod, 0.07, 20, 20), sheared_set(rerod, 0.07, 20, 20)
    ds14.compute_strain(14)
    assert ("Even smoothing window in computeStrain(). Proceeding with next valid size."
            in capfd.readouterr().err)
    ds15.compute_strain(15)
    for name in ("exx", "eyy", "exy", "e1", "e2", "gamma"):
        np.testing.assert_array_equal(*(values(s, name)[0] for s in (ds14, ds15)))


def test_argument_errors(rerod):
    ds = sheared_set(rerod)
    with pytest.raises(AttributeError):
        ds.compute_strain(15, 0)
    with pytest.raises(OverflowError, match="value too large to convert to enum strell::TensorType"):
        ds.compute_strain(15, types.SimpleNamespace(value=2 ** 40))


def test_missing_coordinates_and_other_layouts(rerod, capfd):
    x, y = mesh(4, 4)
    bare = oi.aoi(4, 4, [oi.variable("X", x.ravel(), 1), oi.variable("sigma", np.zeros(16), 5)])
    ds = grid_set(rerod, bare)
    with pytest.raises(ValueError, match=r"^Error in calculating strain\.$"):
        ds.compute_strain()
    assert "Could not find coordinates for strain computation." in capfd.readouterr().err

    layout0 = grid_set(rerod, grid_record(x, y, np.zeros_like(x), layout=0xA0110000))
    before = layout0.data(0).num_variables()
    assert layout0.compute_strain() is None
    assert layout0.data(0).num_variables() == before
    assert rerod.ZofDataSet().compute_strain() is None

    # The first AOI keeps its strain when the second one fails.
    two = grid_set(rerod, grid_record(x, y, np.zeros_like(x), 0.1 * y, None, np.zeros_like(x)), bare)
    with pytest.raises(ValueError):
        two.compute_strain(3)
    assert two.data(0).variable_index("exx") >= 0


def test_two_dimensional_coordinates(rerod):
    x, y = mesh(6, 6)
    record = oi.aoi(6, 6, [oi.variable("x_c", x.ravel(), 1), oi.variable("y_c", y.ravel(), 1),
                           oi.variable("u_c", 0.02 * x.ravel(), 3), oi.variable("v_c", np.zeros(36), 3),
                           oi.variable("sigma", np.zeros(36), 5)])
    ds = grid_set(rerod, record)
    ds.compute_strain(3, rerod.TensorType.EngineeringStrain)
    (exx,) = values(ds, "exx")
    np.testing.assert_allclose(exx, 0.02, atol=1e-6)
