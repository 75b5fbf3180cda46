"""Spatial queries on a 1000 x 1000 AOI against what a script would otherwise
use: scipy's cKDTree for the lookup tree and a vectorised numpy construction
for the triangulation; lookups on a data set of 200 AOIs against the same
points in one AOI. Prints the times side by side and their ratios (ours /
theirs); a benchmark, not a test.

Run (needs python3-scipy): bash bench/run_spatial_bench.sh, or
    PYTHONPATH=build/install /usr/bin/python3 bench/spatial_bench.py
"""
import os
import sys
import time

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import out_image as oi  # noqa: E402
from revodu.rerod import rerod  # noqa: E402

ROWS = COLUMNS = 1000
QUERIES = 100_000


def best_of(repeats, run):
    """Smallest wall time of repeats runs of run()."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def make_data_set():
    """Measured positions: a slightly rotated 0.05 grid with noise, a bulge in
    Z, a few invalid points."""
    rng = np.random.default_rng(1)
    g = np.arange(ROWS * COLUMNS)
    col, row = g % COLUMNS, g // COLUMNS
    angle = 0.01
    x0, y0 = col * 0.05, row * 0.05
    X = x0 * np.cos(angle) - y0 * np.sin(angle) + rng.normal(0, 0.002, g.size)
    Y = x0 * np.sin(angle) + y0 * np.cos(angle) + rng.normal(0, 0.002, g.size)
    Z = 0.1 * np.sin(X) * np.cos(Y)
    correlation = np.where(rng.random(g.size) < 0.01, -1.0, 0.01)
    zero = np.zeros(g.size)
    blocks = [oi.variable("X", X, 1), oi.variable("Y", Y, 1), oi.variable("Z", Z, 1),
              oi.variable("U", zero, 3), oi.variable("V", zero, 3), oi.variable("W", 0.01 * X, 3),
              oi.variable("sigma", correlation, 5), oi.variable("x", 10.0 * col, 0),
              oi.variable("y", 10.0 * row, 0)]
    return oi.data_set(rerod, [oi.aoi(ROWS, COLUMNS, blocks)])


def tiled(rows, columns, tile_rows, tile_columns):
    """The same measured grid twice: as one AOI of rows x columns points, and
    cut into AOIs of tile_rows x tile_columns points, in row order of tiles."""
    rng = np.random.default_rng(3)
    r, c = np.mgrid[0:rows, 0:columns]
    X = c * 0.05 + rng.normal(0, 0.002, r.shape)
    Y = r * 0.05 + rng.normal(0, 0.002, r.shape)
    correlation = np.where(rng.random(r.shape) < 0.01, -1.0, 0.01)

    def record(part):
        zero = np.zeros(X[part].size)
        return oi.aoi(X[part].shape[0], X[part].shape[1],
                      [oi.variable("X", X[part].ravel(), 1), oi.variable("Y", Y[part].ravel(), 1),
                       oi.variable("U", zero, 3), oi.variable("V", zero, 3),
                       oi.variable("sigma", correlation[part].ravel(), 5)])

    tiles = [record((slice(i, i + tile_rows), slice(j, j + tile_columns)))
             for i in range(0, rows, tile_rows) for j in range(0, columns, tile_columns)]
    return oi.data_set(rerod, [record((slice(None), slice(None)))]), oi.data_set(rerod, tiles)


def aoi_lookup_row(queries=2000):
    """Lookups on a data set of 200 AOIs of 71 x 71 points against the same
    points in one AOI (both with their trees built)."""
    one, many = tiled(10 * 71, 20 * 71, 71, 71)
    assert many.num_data() == 200
    rng = np.random.default_rng(4)
    points = list(zip(rng.uniform(0.1, 20 * 71 * 0.05 - 0.1, queries).tolist(),
                      rng.uniform(0.1, 10 * 71 * 0.05 - 0.1, queries).tolist()))

    def run(data_set):
        lookup = data_set.at_global_xy
        return [lookup(x, y, ["X"], True) for x, y in points]

    # The first pass builds the trees; the tiles leave gaps between them that
    # only the one AOI covers, so compare where both answer.
    first, second = run(one), run(many)
    both = [(a, b) for a, b in zip(first, second) if a is not None and b is not None]
    assert len(both) > queries // 2 and all(a == b for a, b in both)
    return ("%d at_global_xy, 200 AOIs vs 1 AOI" % queries,
            best_of(5, lambda: run(many)), best_of(5, lambda: run(one)), 4.0)


def numpy_triangulation(valid, step):
    """The same triangles as ZofDataSet.triangulation, built with whole-array
    operations: per sampled cell, its first and second triangle and whether
    they exist."""
    rows, columns = valid.shape
    sampled_rows, sampled_columns = rows // step, columns // step
    if sampled_rows < 2 or sampled_columns < 2:
        return None
    v = valid[:sampled_rows * step:step, :sampled_columns * step:step]
    k, j = np.meshgrid(np.arange(sampled_rows - 1), np.arange(sampled_columns - 1), indexing="ij")
    tl = (k * step * columns + j * step).astype(np.int32).ravel()
    tr, bl = tl + step, tl + step * columns
    br = bl + step
    vtl, vtr = v[:-1, :-1].ravel(), v[:-1, 1:].ravel()
    vbl, vbr = v[1:, :-1].ravel(), v[1:, 1:].ravel()
    four = vtl & vtr & vbl & vbr
    no_br = vtl & vtr & vbl & ~vbr
    no_bl = vtl & vtr & vbr & ~vbl
    bottom = vbl & vbr & (vtl ^ vtr)
    first = np.where((four | no_br)[:, None], np.stack([tl, tr, bl], 1),
                     np.where(no_bl[:, None], np.stack([tl, tr, br], 1),
                              np.stack([br, bl, np.where(vtl, tl, tr)], 1)))
    second = np.stack([tr, br, bl], 1)
    triangles = np.stack([first, second], 1)                       # cells x 2 x 3
    exists = np.stack([four | no_br | no_bl | bottom, four], 1)    # cells x 2
    result = triangles[exists]
    return result if len(result) else None


def main():
    data_set = make_data_set()
    aoi = data_set.data(0)
    X = aoi.as_array(["X"])["X"]
    Y = aoi.as_array(["Y"])["Y"]
    valid = aoi.as_array(["sigma"])["sigma"] >= 0
    interior = np.zeros((ROWS, COLUMNS), bool)
    interior[1:-1, 1:-1] = True
    take = interior.ravel() & valid
    points = np.stack([X[take], Y[take]], 1).astype(np.float64)
    rows = []

    # Tree build: the first tree lookup builds it; rewriting X drops it.
    def ours_build():
        aoi.at_global_xy(10.0, 10.0, [], True)

    def drop_tree():
        aoi.set_values("X", X)

    times = []
    for _ in range(5):
        drop_tree()
        times.append(best_of(1, ours_build))
    ours = min(times)
    theirs = best_of(5, lambda: cKDTree(points))
    rows.append(("tree build, %d points" % len(points), ours, theirs, 1.0))

    rng = np.random.default_rng(2)
    qx = rng.uniform(1.0, 48.0, QUERIES).tolist()
    qy = rng.uniform(1.0, 48.0, QUERIES).tolist()
    tree = cKDTree(points)
    ours_build()

    def ours_queries():
        lookup = aoi.at_global_xy
        for x, y in zip(qx, qy):
            lookup(x, y, [], True)

    def theirs_queries():
        query = tree.query
        for x, y in zip(qx, qy):
            query((x, y))

    rows.append(("%d single at_global_xy vs cKDTree.query" % QUERIES,
                 best_of(3, ours_queries), best_of(3, theirs_queries), 1.5))

    valid_grid = valid.reshape(ROWS, COLUMNS)
    for step in range(1, 5):
        ours_result = data_set.triangulation(step)
        theirs_result = numpy_triangulation(valid_grid, step)
        assert np.array_equal(ours_result, theirs_result), "triangulations differ at step %d" % step
        rows.append(("triangulation, step %d (%d triangles)" % (step, len(ours_result)),
                     best_of(5, lambda: data_set.triangulation(step)),
                     best_of(5, lambda: numpy_triangulation(valid_grid, step)), 1.0))

    rows.append(aoi_lookup_row())

    print("%-48s %12s %12s %8s %8s" % ("", "rerod [ms]", "other [ms]", "ratio", "limit"))
    for name, ours, theirs, limit in rows:
        print("%-48s %12.2f %12.2f %8.2f %8.2f" % (name, ours * 1e3, theirs * 1e3, ours / theirs, limit))


if __name__ == "__main__":
    main()
