"""Speed of the field analyses against a vectorised numpy/scipy reference.

One AOI of 1000 x 1000 points on a gently curved, deformed surface with a
hole. The reference does what a numpy user would write: the window plane fit
as a normalised convolution with the same separable weights (scipy.ndimage)
and a closed-form per-point 3 x 3 solve; the strain pass as whole-array
triangle fits. Each timing is the best of several runs in this process; the
results are checked against the reference (relative 1e-5) before any ratio
is printed.

    bash bench/run_field_bench.sh        # installs python3-scipy if needed

The same points as 200 AOIs of 71 x 71 (the tiles of a 710 x 1420 grid)
are timed against that grid as one AOI, for strain, curvature and smoothing:
the AOIs of a data set share the worker threads, so many small AOIs should
cost about what one AOI of their points costs.

Not a test: it prints ratios and the targets and never fails on the numbers.
"""
import os
import sys
import time

import numpy as np
from scipy import ndimage

from revodu.rerod import rerod

import bench_common

ROWS = COLUMNS = int(os.environ.get("FIELD_BENCH_SIZE", "1000"))
REPEATS = int(os.environ.get("FIELD_BENCH_REPEATS", "3"))
PITCH = 0.2


def fields(rows=None, columns=None):
    rows = ROWS if rows is None else rows
    columns = COLUMNS if columns is None else columns
    c, r = np.meshgrid(np.arange(columns, dtype=float), np.arange(rows, dtype=float))
    X, Y = PITCH * c, PITCH * r
    Z = 0.002 * (X - X.mean()) ** 2 + 0.001 * (Y - Y.mean()) ** 2
    U = 0.01 * X + 0.02 * np.sin(Y / 7.0)
    V = -0.004 * Y + 0.003 * X + 0.01 * np.cos(X / 11.0)
    W = 0.0005 * X * Y / X.max()
    sigma = np.full_like(X, 0.01)
    hole = (c - columns / 3) ** 2 + (r - rows / 2) ** 2 < (rows / 10) ** 2
    sigma[hole] = -1.0
    out = dict(X=X, Y=Y, Z=Z, U=U, V=V, W=W, sigma=sigma)
    return {k: v.astype(np.float32) for k, v in out.items()}


# Many AOIs: the tiles of one grid, against that grid as one AOI.
TILE = int(os.environ.get("FIELD_BENCH_TILE", "71"))
TILE_ROWS, TILE_COLUMNS = 10, 20


def tiled_data_sets():
    """The same points as 200 AOIs of TILE x TILE (the tiles of a grid, in
    row-major order) and as one AOI of the whole grid."""
    rows, columns = TILE_ROWS * TILE, TILE_COLUMNS * TILE
    f = fields(rows, columns)
    types = dict(X=1, Y=1, Z=1, U=3, V=3, W=3, sigma=5)

    def tiles(a):
        return a.reshape(TILE_ROWS, TILE, TILE_COLUMNS, TILE).transpose(0, 2, 1, 3).ravel()

    def build(shapes, order):
        def make():
            ds = rerod.ZofDataSet()
            ds.load_from_data(bench_common.empty_grids_image(shapes), None)
            for name in ["X", "Y", "Z", "U", "V", "W", "sigma"]:
                ds.add_variable(name, name, rerod.ZofDataVariableType(types[name]), order(f[name]))
            return ds
        return make

    many = build([(TILE, TILE)] * (TILE_ROWS * TILE_COLUMNS), tiles)
    one = build([(rows, columns)], np.ravel)
    return many, one


def many_aoi_rows():
    many, one = tiled_data_sets()
    calls = [
        ("compute_strain w15", lambda d: d.compute_strain(15, rerod.TensorType.LagrangeStrainTensor,
                                                          True, True, True, False, True, False), 1.5),
        ("compute_curvature w15", lambda d: d.compute_curvature(15), 1.5),
        ("smooth w15", lambda d: d.smooth("U", 15, True), 2.0),
    ]
    rows = []
    for label, call, target in calls:
        t_many, _ = best(call, many)
        t_one, _ = best(call, one)
        rows.append(("%s %d AOIs %dx%d / one AOI" % (label, TILE_ROWS * TILE_COLUMNS, TILE, TILE),
                     t_many, t_one, target))
    return rows


def data_set(f):
    ds = rerod.ZofDataSet()
    ds.load_from_data(bench_common.empty_grid_image(ROWS, COLUMNS), None)
    types = dict(X=1, Y=1, Z=1, U=3, V=3, W=3, sigma=5)
    for name in ["X", "Y", "Z", "U", "V", "W", "sigma"]:
        ds.add_variable(name, name, rerod.ZofDataVariableType(types[name]), f[name].ravel())
    return ds


def get(ds, *names):
    table = ds.data(0).as_array(list(names))
    return [np.asarray(table[n], dtype=np.float64).reshape(ROWS, COLUMNS) for n in names]


def best(function, setup=None):
    times = []
    for _ in range(REPEATS):
        arg = setup() if setup else None
        t = time.perf_counter()
        result = function(arg) if setup else function()
        times.append(time.perf_counter() - t)
    return min(times), result


# --- reference ------------------------------------------------------------

def weights(window, float_k):
    h = window // 2
    off = np.arange(-h, h + 1, dtype=np.float32)
    k = np.float32(6.283) / np.float32(window * window) if float_k else np.float32(6.283 / (window * window))
    return np.exp((-k * off) * off).astype(np.float64), np.arange(-h, h + 1, dtype=np.float64)


def plane_fit(sources, valid, window, float_k):
    """Centre values of the weighted plane fits of several fields (NaN where
    the fit is singular)."""
    w, d = weights(window, float_k)
    k0, k1, k2 = w, w * d, w * d * d
    corr = lambda a, k, axis: ndimage.correlate1d(a, k, axis=axis, mode="constant", cval=0.0)
    v = valid.astype(np.float64)
    r0, r1, r2 = corr(v, k0, 0), corr(v, k1, 0), corr(v, k2, 0)
    m00, m01, m11 = corr(r0, k0, 1), corr(r0, k1, 1), corr(r0, k2, 1)
    m02, m12, m22 = corr(r1, k0, 1), corr(r1, k1, 1), corr(r2, k0, 1)
    # Row 0 of the inverse of the symmetric matrix, by cofactors.
    c00 = m11 * m22 - m12 * m12
    c01 = m12 * m02 - m01 * m22
    c02 = m01 * m12 - m11 * m02
    det = m00 * c00 + m01 * c01 + m02 * c02
    singular = np.abs(det) < 1e-12
    det[singular] = 1.0
    out = []
    for s in sources:
        sv = np.where(valid, s.astype(np.float64), 0.0)
        q0, q1 = corr(sv, k0, 0), corr(sv, k1, 0)
        b0, b1, b2 = corr(q0, k0, 1), corr(q0, k1, 1), corr(q1, k0, 1)
        a = (c00 * b0 + c01 * b1 + c02 * b2) / det
        a[singular] = np.nan
        out.append(a)
    return out


def reference_smooth(f, name, window):
    valid = f["sigma"] >= 0
    (a,) = plane_fit([f[name]], valid, window, True)
    return np.where(valid & ~np.isnan(a), a, 0.0)


def reference_strain(f, window):
    """Lagrange strain: mean over the point's triangles tl, tr, rb, bl of the
    triangle tensors, then the plane-fit smoothing, principal strains and von
    Mises strain."""
    valid = f["sigma"] >= 0
    ref = np.stack([f["X"], f["Y"], f["Z"]], -1).astype(np.float64)
    dis = np.stack([f["U"], f["V"], f["W"]], -1).astype(np.float64)
    dfm = ref + dis

    def shifted(a, dr, dc, fill):
        out = np.full_like(a, fill)
        rs, re = max(0, -dr), ROWS - max(0, dr)
        cs, ce = max(0, -dc), COLUMNS - max(0, dc)
        out[rs:re, cs:ce] = a[rs + dr:re + dr, cs + dc:ce + dc]
        return out

    nb = {"top": (-1, 0), "left": (0, -1), "right": (0, 1), "bottom": (1, 0)}
    P = {k: shifted(ref, *o, 0.0) for k, o in nb.items()}
    D = {k: shifted(dfm, *o, 0.0) for k, o in nb.items()}
    ok = {k: shifted(valid, *o, False) for k, o in nb.items()}

    def coords(A, B, C):
        n = np.cross(A - C, B - C)
        n /= np.linalg.norm(n, axis=-1, keepdims=True)
        s = np.hypot(n[..., 0], n[..., 2])
        a = np.stack([n[..., 2] / s, np.zeros_like(s), -n[..., 0] / s], -1)
        b = np.cross(a, n)
        b /= np.linalg.norm(b, axis=-1, keepdims=True)
        x = [np.einsum("...i,...i", a, V) for V in (A, B, C)]
        y = [np.einsum("...i,...i", b, V) for V in (A, B, C)]
        mx, my = sum(x) / 3, sum(y) / 3
        return [v - mx for v in x], [v - my for v in y]

    esum = np.zeros((3, ROWS, COLUMNS))
    count = np.zeros((ROWS, COLUMNS))
    with np.errstate(invalid="ignore", divide="ignore"):
        for a_name, b_name in [("left", "top"), ("top", "right"), ("right", "bottom"), ("bottom", "left")]:
            use = valid & ok[a_name] & ok[b_name]
            x, y = coords(P[a_name], P[b_name], ref)
            xd, yd = coords(D[a_name], D[b_name], dfm)
            # Exact affine map of three centred points: J = X' X^T (X X^T)^-1.
            sxx = sum(v * v for v in x)
            sxy = sum(u * v for u, v in zip(x, y))
            syy = sum(v * v for v in y)
            det = sxx * syy - sxy * sxy
            i00, i01, i11 = syy / det, -sxy / det, sxx / det
            pxx = sum(u * v for u, v in zip(xd, x))
            pxy = sum(u * v for u, v in zip(xd, y))
            pyx = sum(u * v for u, v in zip(yd, x))
            pyy = sum(u * v for u, v in zip(yd, y))
            g0 = pxx * i00 + pxy * i01 - 1
            g1 = pxx * i01 + pxy * i11
            g2 = pyx * i00 + pyy * i01
            g3 = pyx * i01 + pyy * i11 - 1
            exx = g0 + (g0 * g0 + g2 * g2) / 2
            eyy = g3 + (g1 * g1 + g3 * g3) / 2
            exy = (g1 + g2 + g0 * g1 + g2 * g3) / 2
            for k, e in enumerate((exx, eyy, exy)):
                esum[k] += np.where(use, e, 0.0)
            count += use
    valid = valid & (count > 0)
    mean = esum / np.maximum(count, 1)
    sm = plane_fit([m.astype(np.float32) for m in mean], valid, window, False)
    exx, eyy, exy = [np.where(valid, s, 0.0) for s in sm]
    c, d = (exx + eyy) / 2, (exx - eyy) / 2
    R = np.hypot(d, exy)
    e1, e2 = c + R, c - R
    vm = 2 / 3 * np.sqrt(e1 * e1 - e1 * e2 + e2 * e2)
    return dict(exx=exx, eyy=eyy, exy=exy, e1=e1, e2=e2, e_vonmises=vm), valid


def check(name, got, want, valid):
    scale = max(np.abs(want[valid]).max(), 1e-30)
    err = np.abs(got[valid] - want[valid]).max() / scale
    status = "ok" if err <= 1e-5 else "MISMATCH"
    print("  agreement %-12s max |diff| / max |ref| = %.2e  %s" % (name, err, status))
    return err <= 1e-5


def main():
    print("grid %d x %d, %d hardware threads, best of %d" % (ROWS, COLUMNS, os.cpu_count(), REPEATS))
    f = fields()
    valid = f["sigma"] >= 0
    agree = True

    # Smoothing of one variable.
    t_ref15, ref15 = best(lambda: reference_smooth(f, "U", 15))
    t_s15, ds = best(lambda d: (d.smooth("U", 15, True), d)[1], lambda: data_set(f))
    agree &= check("smooth 15", get(ds, "U")[0], ref15, valid)
    t_s31, ds = best(lambda d: (d.smooth("U", 31, True), d)[1], lambda: data_set(f))
    agree &= check("smooth 31", get(ds, "U")[0], reference_smooth(f, "U", 31), valid)

    # Strain.
    t_ref_strain, (ref, ref_valid) = best(lambda: reference_strain(f, 15))
    strain = lambda d: (d.compute_strain(15, rerod.TensorType.LagrangeStrainTensor, True, True,
                                         True, False, True, False), d)[1]
    t_strain, ds = best(strain, lambda: data_set(f))
    names = ["exx", "eyy", "exy", "e1", "e2", "e_vonmises"]
    got = dict(zip(names, get(ds, *names)))
    for n in names:
        agree &= check("strain " + n, got[n], ref[n], ref_valid)

    # Curvature.
    t_curv, _ = best(lambda d: d.compute_curvature(15), lambda: data_set(f))

    print()
    rows = [
        ("smooth w15 / reference w15", t_s15, t_ref15, 0.25),
        ("smooth w31 / smooth w15", t_s31, t_s15, 2.5),
        ("compute_strain w15 / reference", t_strain, t_ref_strain, 0.25),
        ("compute_curvature w15 / compute_strain w15", t_curv, t_strain, 2.0),
    ]
    rows += many_aoi_rows()
    print("%-52s %9s %9s %7s %7s" % ("ratio", "time [s]", "vs [s]", "ratio", "target"))
    for label, a, b, target in rows:
        print("%-52s %9.4f %9.4f %7.3f %7.2f %s" % (label, a, b, a / b, target,
                                                 "ok" if a / b <= target else "ABOVE TARGET"))
    if not agree:
        print("\nresults disagree with the reference")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
