"""Speed of the geometry code against what a numpy user would otherwise write.

    CMAKE_ARGS=-DREROD_BUILD_BENCH=ON bash tools/setup.sh
    PYTHONPATH=build/install /usr/bin/python3 bench/bench_geometry.py [path/to/geometry_bench]

1. SVD and inverse of 10^5 random 3 x 3 matrices: the core (the C++
   benchmark geometry_bench, default build/bench/geometry_bench, given the
   same stack through a file) against numpy.linalg.svd / numpy.linalg.inv on
   the whole stack.
2. ZofDataSet.transform of 1M points against numpy's points @ R.T + t.
3. RigidTransformation.from_displacement on 1M points against a numpy Kabsch
   solve on the same points, with the growth of the peak resident set.

Every ratio is rerod time / numpy time measured in the same run (best of
several). Not a test: it prints a table and never fails on the numbers.
"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

from revodu.rerod import rerod

import bench_common

MATRICES, POINTS, REPEATS = 100_000, 1_000_000, 5
ROWS, COLUMNS = 1000, POINTS // 1000


def best(call, repeats=REPEATS):
    return bench_common.best(call, repeats)


def row(label, ours, theirs):
    print(f"{label:<44} {ours * 1e3:9.1f} ms {theirs * 1e3:9.1f} ms {ours / theirs:7.2f}")


def linear_algebra(executable):
    stack = np.random.default_rng(1).uniform(-1.0, 1.0, (MATRICES, 3, 3))
    numpy_svd = best(lambda: np.linalg.svd(stack))
    numpy_inv = best(lambda: np.linalg.inv(stack))
    if not os.path.exists(executable):
        print(f"{executable} not found: configure with -DREROD_BUILD_BENCH=ON "
              f"(numpy: svd {numpy_svd * 1e3:.1f} ms, inv {numpy_inv * 1e3:.1f} ms)")
        return
    with tempfile.NamedTemporaryFile(suffix=".f64", delete=False) as f:
        f.write(np.ascontiguousarray(stack).tobytes())
        path = f.name
    try:
        out = subprocess.run([executable, "--matrices=" + path, "--benchmark_format=json",
                              f"--benchmark_repetitions={REPEATS}",
                              "--benchmark_report_aggregates_only=true"],
                             check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
            times[b["run_name"]] = b["real_time"] * scale
    row("SVD of 10^5 3x3 (core vs numpy.linalg.svd)", times["BM_Svd3x3Stack"], numpy_svd)
    row("inverse of 10^5 3x3 (core vs numpy.linalg.inv)", times["BM_Inverse3x3Stack"], numpy_inv)


def motion_data_set():
    """1M points: a noisy surface, moved by a known rigid motion."""
    rng = np.random.default_rng(2)
    n = ROWS * COLUMNS
    P = np.stack([np.tile(np.arange(COLUMNS), ROWS), np.repeat(np.arange(ROWS), COLUMNS),
                  rng.normal(0, 1, n)], axis=1).astype(np.float64)
    motion = rerod.RigidTransformation(3, -5, 10, 1, 2, 3)
    M = motion.matrix()
    Q = P @ M[:3, :3].T + M[:3, 3] + rng.normal(0, 0.01, P.shape)
    data_set = rerod.ZofDataSet()
    data_set.load_from_data(bench_common.empty_grid_image(ROWS, COLUMNS), None)
    T = rerod.ZofDataVariableType
    for k, name in enumerate("XYZ"):
        data_set.add_variable(name, "", T.GlobalCoordinate, P[:, k].astype(np.float32))
    for k, name in enumerate("UVW"):
        data_set.add_variable(name, "", T.GlobalDisplacement, (Q - P)[:, k].astype(np.float32))
    data_set.add_variable("Correlation", "", T.Correlation, np.zeros(n, np.float32))
    values = data_set.get_values(list("XYZUVW"))
    ref = np.stack([values[c] for c in "XYZ"], axis=1).astype(np.float64)
    deformed = ref + np.stack([values[c] for c in "UVW"], axis=1).astype(np.float64)
    return data_set, ref, deformed


def kabsch(ref, deformed):
    """The rigid transform taking deformed onto ref, least squares."""
    cr, cd = ref.mean(axis=0), deformed.mean(axis=0)
    H = (deformed - cd).T @ (ref - cr)
    U, _, Vt = np.linalg.svd(H)
    D = np.diag([1.0, 1.0, np.sign(np.linalg.det(Vt.T @ U.T))])
    R = Vt.T @ D @ U.T
    return R, cr - R @ cd


def memory_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_growth(call):
    """Growth of the peak resident set during call, in bytes (Linux). Free
    heap memory is returned to the system first, so that memory the call
    allocates has to come in as new pages."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak to the current resident set
    except (OSError, AttributeError):
        return None
    before = memory_kb("VmRSS")
    call()
    return (memory_kb("VmHWM") - before) * 1024


def data_set_geometry():
    data_set, ref, deformed = motion_data_set()
    R = rerod.Rotation(1, 2, 3).matrix()
    t = np.array([1e-3, -1e-3, 0.0])
    T = rerod.RigidTransformation(1, 2, 3, *t)
    row("transform of 1M points (vs points @ R.T + t)",
        best(lambda: data_set.transform(T)), best(lambda: ref @ R.T + t))
    row("  displacement_only=True",
        best(lambda: data_set.transform(T, True)), best(lambda: ref @ R.T + t))

    data_set, ref, deformed = motion_data_set()
    fit = rerod.RigidTransformation()
    ours = best(lambda: fit.from_displacement(data_set), 3)
    theirs = best(lambda: kabsch(ref, deformed), 3)
    row("from_displacement on 1M points (vs Kabsch)", ours, theirs)
    R_np, t_np = kabsch(ref, deformed)
    M = fit.matrix()
    print(f"{'':<44} max |R - R_kabsch| {np.abs(M[:3, :3] - R_np).max():.1e}, "
          f"max |t - t_kabsch| {np.abs(M[:3, 3] - t_np).max():.1e}")
    growth = peak_growth(lambda: fit.from_displacement(data_set))
    if growth is not None:
        print(f"{'':<44} peak memory growth {growth / POINTS:.1f} bytes per point")


def main():
    executable = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench",
                                                                   "geometry_bench")
    print(f"{'':<44} {'rerod':>12} {'numpy':>12} {'ratio':>7}")
    linear_algebra(executable)
    data_set_geometry()


if __name__ == "__main__":
    main()
