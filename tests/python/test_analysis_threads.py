"""compute_strain, compute_curvature and smooth as the worker threads meet
them: the CPUs the process may use (taskset), a tiny address space, two
Python threads at once, and grids of awkward shapes whose results must not
depend on the number of workers. Every case runs in a child interpreter, so
that a crash fails one test."""
import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Builds the data sets of a case and defines run(name) -> sha256 of the data
# set after the analysis `name`, on a fresh copy.
SETUP = r"""
import hashlib, os, sys
sys.path.insert(0, %(here)r)
import numpy as np
from revodu.rerod import rerod
import out_image as oi
from field_grids import grid_record, grid_set, mesh

def surface(rows, columns, seed, holes=0.05, correlation=None):
    x, y = mesh(rows, columns, 0.5)
    rng = np.random.default_rng(seed)
    Z = 0.002 * x * x + 0.05 * np.sin(0.1 * y)
    U = 0.01 * x + 3e-4 * y * y + rng.normal(0, 1e-3, x.shape)
    V = -0.004 * y + 0.002 * x * y / max(columns, 1) + rng.normal(0, 1e-3, x.shape)
    W = 5e-4 * x + rng.normal(0, 1e-3, x.shape)
    if correlation is None:
        correlation = np.where(rng.random(x.shape) < holes, -1.0, 0.01)
    return grid_record(x, y, Z, U, V, W, correlation)

def shapes(name):
    if name == "edges":
        # (An AOI without points ends strain and curvature: it comes last.)
        return [surface(1, 40, 1), surface(40, 1, 2),
                surface(12, 9, 3, correlation=np.full((12, 9), -1.0)),
                surface(12, 9, 4, correlation=np.full((12, 9), np.nan)),
                surface(20, 30, 5), surface(2, 2, 6), surface(150, 170, 7),
                grid_record(np.zeros((0, 0)), np.zeros((0, 0)))]
    if name == "tiny":
        return [surface(3 + k %% 3, 4 + k %% 2, 100 + k, holes=0.1) for k in range(5000)]
    if name == "large":
        return [surface(1000, 1000, 8, holes=0.02)]
    if name == "huge":
        return [surface(3000, 3000, 9, holes=0.02)]
    raise ValueError(name)

ANALYSES = {
    "strain": lambda ds: ds.compute_strain(15, rerod.TensorType.EulerStrainTensor, True, True, True,
                                           True, True, True),
    "strain_window_101": lambda ds: ds.compute_strain(101),
    "curvature": lambda ds: ds.compute_curvature(7),
    "curvature_window_101": lambda ds: ds.compute_curvature(101, True, True, False),
    "smooth": lambda ds: ds.smooth("U", 15),
    "smooth_window_101": lambda ds: ds.smooth("W", 101, False),
}

def run(original, name):
    ds = original.copy()
    try:
        ANALYSES[name](ds)
    except ValueError as e:
        return "ValueError: " + str(e)
    return hashlib.sha256(ds.export_raw()).hexdigest()
"""


def run_child(code, env=None, timeout=120):
    full = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    full.update(env or {})
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=full)
    return done.returncode, done.stdout, done.stderr


def one_cpu():
    return min(os.sched_getaffinity(0))


def digests(shape, names, cpus=None):
    code = SETUP % {"here": HERE} + r"""
if %(cpus)r is not None:
    os.sched_setaffinity(0, %(cpus)r)
original = grid_set(rerod, *shapes(%(shape)r))
for name in %(names)r:
    print(name, run(original, name))
""" % {"cpus": cpus, "shape": shape, "names": names}
    code_, out, err = run_child(code)
    assert code_ == 0, err[-2000:]
    return dict(line.split(" ", 1) for line in out.splitlines())


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
@pytest.mark.parametrize("shape, names", [
    ("edges", ["strain", "strain_window_101", "curvature", "curvature_window_101", "smooth",
               "smooth_window_101"]),
    ("tiny", ["strain", "curvature", "smooth"]),
    ("large", ["strain", "curvature"]),
    ("huge", ["smooth"]),
])
def test_results_do_not_depend_on_the_cpus(shape, names):
    """Single rows and columns, an AOI without points, all invalid, all NaN,
    windows larger than the grid, 5000 tiny AOIs and large grids: the data
    set comes out byte for byte the same on one CPU (taskset) as on all."""
    alone = digests(shape, names, cpus={one_cpu()})
    shared = digests(shape, names)
    assert alone == shared
    assert set(alone) == set(names)


WATCHED = r"""
if %(cpus)r is not None:
    os.sched_setaffinity(0, %(cpus)r)
original = grid_set(rerod, *shapes("large"))
sys.stdout.write("ready %%d\n" %% len(os.listdir("/proc/self/task")))
sys.stdout.flush()
ds = original.copy()
for _ in range(3):
    ds.compute_strain(15)
    ds.smooth("U", 15)
sys.stdout.write("done\n")
sys.stdout.flush()
"""


def most_threads(cpus):
    """The threads of a child computing strain on a large grid, beyond the
    ones it had before, sampled from outside (the call holds the interpreter
    lock)."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    code = SETUP % {"here": HERE} + WATCHED % {"cpus": cpus}
    child = subprocess.Popen([sys.executable, "-c", code],
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        ready = child.stdout.readline().split()
        assert ready and ready[0] == "ready"
        before = int(ready[1])
        most = before
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            try:
                most = max(most, len(os.listdir("/proc/%d/task" % child.pid)))
            except FileNotFoundError:
                break
            time.sleep(0.002)
        assert child.wait(timeout=60) == 0
        return most - before
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
def test_one_cpu_means_no_worker_threads():
    """Under taskset -c <one CPU> the analyses start no thread at all; with
    all CPUs they do (which shows that the sampling sees them)."""
    assert most_threads({one_cpu()}) == 0
    assert most_threads(None) > 0


TINY_ADDRESS_SPACE = SETUP % {"here": HERE} + r"""
import resource
original = grid_set(rerod, *(shapes("edges")[:-1] + [surface(300, 260, 11)]))
def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
outcomes = {}
for name in ["strain", "curvature", "smooth"]:
    for margin_mb in [0, 1, 2, 4, 8, 16, 32, 64, 128, 256]:
        ds = original.copy()
        base = vm_size()
        resource.setrlimit(resource.RLIMIT_AS, (base + margin_mb * 2**20, resource.RLIM_INFINITY))
        try:
            ANALYSES[name](ds)
            outcome = "ok"
        except MemoryError:
            outcome = "MemoryError"
        except ValueError as e:
            outcome = "ValueError " + str(e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        outcomes.setdefault(name, set()).add(outcome)
        # The data set stays usable after whatever happened.
        ds.export_raw()
        ANALYSES[name](ds)
for name in sorted(outcomes):
    print(name, ",".join(sorted(outcomes[name])))
"""


def test_a_tiny_address_space_gives_memory_error_never_a_crash():
    """Under RLIMIT_AS just above what the process holds, at several margins,
    each analysis raises MemoryError or succeeds (threads that cannot get
    their stacks leave their work to the calling thread); the interpreter
    never dies and the data set stays usable."""
    code, out, err = run_child(TINY_ADDRESS_SPACE, timeout=300)
    assert code == 0, err[-3000:]
    outcomes = dict(line.split(" ", 1) for line in out.splitlines())
    assert set(outcomes) == {"strain", "curvature", "smooth"}
    for name, seen in outcomes.items():
        assert set(seen.split(",")) <= {"ok", "MemoryError"}, (name, seen)
    assert any("MemoryError" in seen for seen in outcomes.values())
    assert any("ok" in seen for seen in outcomes.values())


TWO_THREADS = SETUP % {"here": HERE} + r"""
import threading
first = grid_set(rerod, *shapes("edges")[:-1])
second = grid_set(rerod, surface(200, 210, 21), surface(30, 40, 22))
def strain(ds):
    ds.compute_strain(9, rerod.TensorType.BiotStrainTensor, True, True, True, True, True, True)
expected = {}
for key, ds in (("first", first), ("second", second)):
    a = ds.copy()
    strain(a)
    expected[key] = a.export_raw()
# The same data set twice in a row: the second call starts from the first's mask.
twice = first.copy()
strain(twice)
strain(twice)
expected["twice"] = twice.export_raw()

for round in range(5):
    own = {"first": first.copy(), "second": second.copy()}
    shared = first.copy()
    start = threading.Barrier(4)
    errors = []
    def work(ds):
        try:
            start.wait()
            strain(ds)
        except Exception as e:
            errors.append(repr(e))
    threads = [threading.Thread(target=work, args=(own["first"],)),
               threading.Thread(target=work, args=(own["second"],)),
               threading.Thread(target=work, args=(shared,)),
               threading.Thread(target=work, args=(shared,))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert own["first"].export_raw() == expected["first"]
    assert own["second"].export_raw() == expected["second"]
    assert shared.export_raw() == expected["twice"]
print("ok")
"""


def test_two_threads_at_once():
    """Two threads computing strain on their own data sets and two on one
    shared data set at the same time: each call runs whole (the interpreter
    lock is held through it), so the results are those of calls one after
    the other."""
    code, out, err = run_child(TWO_THREADS, timeout=120)
    assert code == 0, err[-3000:]
    assert out.strip() == "ok"
