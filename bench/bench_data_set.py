"""Speed and memory of loading, saving and reading data sets.

One AOI of 1000 x 1000 points with 20 variables (about 80 MB), and a project
container holding its image as a member. Each line
compares a rerod call with what a numpy user would otherwise do with the same
number of bytes, timed in the same run (best of several, warm file cache).

    PYTHONPATH=build/install /usr/bin/python3 bench/bench_data_set.py

Not a test: it prints a table and never fails on the numbers.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

import h5py
import numpy as np

from revodu.rerod import rerod

import bench_common

ROWS, COLUMNS, VARIABLES, REPEATS = 1000, 1000, 20, 5
NAMES = ["X", "Y", "Z", "U", "V", "W", "x", "y", "u", "v", "Correlation"] + \
        ["e%d" % i for i in range(VARIABLES - 11)]


def build():
    return bench_common.random_data_set(rerod, np, ROWS, COLUMNS, NAMES)


def best(call, repeats=REPEATS):
    return bench_common.best(call, repeats)


def peak_memory(code, path):
    """Growth of the peak resident set (and of the anonymous memory kept
    afterwards) of a fresh interpreter running code on path, in bytes."""
    script = f"""
import numpy as np
from revodu.rerod import rerod
def status():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return int(fields["VmHWM"].split()[0]) * 1024, int(fields["RssAnon"].split()[0]) * 1024
path = {path!r}
d = rerod.ZofDataSet()
hwm0, anon0 = status()
result = {code}
hwm1, anon1 = status()
print(hwm1 - hwm0, anon1 - anon0)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         env=dict(os.environ))
    return [int(v) for v in out.stdout.split()]


def project_container(folder, member):
    """A project container holding project.xml and one stored member."""
    path = os.path.join(folder, "bench.y3d")
    document = '<?xml version="1.0" encoding="utf-8"?>\n<project structure_version="2" dir="D:/m"/>\n'
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("project.xml", document)
        archive.writestr("pfs/data.bin", member)
    return path, document


def copy_container(source, target, document):
    """What a script would do by hand: a new archive with the other members
    copied over and project.xml written anew."""
    with zipfile.ZipFile(source) as old, open(target, "wb") as stream:
        with zipfile.ZipFile(stream, "w") as new:
            for info in old.infolist():
                if info.filename != "project.xml":
                    with old.open(info) as reading, new.open(info, "w") as writing:
                        shutil.copyfileobj(reading, writing, 1 << 20)
            new.writestr("project.xml", document)
        stream.flush()
        os.fsync(stream.fileno())


def main():
    data_set = build()
    five = NAMES[:5]
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.out")
        data_set.save(path)
        size = os.path.getsize(path)
        raw = data_set.export_raw()
        flat = np.frombuffer(raw, dtype=np.uint8).copy()

        np.fromfile(path, np.uint8)  # warm the file cache
        target = rerod.ZofDataSet()
        rows.append(("load(path)", best(lambda: target.load(path)),
                     "numpy.fromfile(path, uint8)", best(lambda: np.fromfile(path, np.uint8)), 1.2))
        rows.append(("load_from_data(bytes)", best(lambda: target.load_from_data(raw, None)),
                     "bytes -> numpy copy", best(lambda: np.frombuffer(raw, np.uint8).copy()), 1.2))
        h5_path = os.path.join(folder, "bench.h5")
        data_set.save(h5_path + ":out:0")
        with h5py.File(h5_path, "r") as f:
            h5_read = best(lambda: f["out"]["0"][()])
        rows.append(("load(HDF5 dataset name)", best(lambda: target.load(h5_path + ":out:0")),
                     "h5py read of the dataset", h5_read, None))
        rows.append(("export_raw()", best(data_set.export_raw), "ndarray.tobytes()", best(flat.tobytes),
                     1.3))
        copy_path = os.path.join(folder, "copy.out")
        rows.append(("save(path)", best(lambda: data_set.save(copy_path)), "ndarray.tofile(path)",
                     best(lambda: flat.tofile(copy_path)), 1.3))

        def tofile_synced():
            with open(copy_path, "wb") as stream:
                flat.tofile(stream)
                stream.flush()
                os.fsync(stream.fileno())
        rows.append(("save(path)", best(lambda: data_set.save(copy_path)), "ndarray.tofile(path) + fsync",
                     best(tofile_synced), None))
        project_path, document = project_container(folder, raw)
        project = rerod.ProjectFile(project_path)
        rows.append(("ProjectFile.save_project() (80 MB member)", best(project.save_project),
                     "zipfile copy of the members + fsync", best(lambda: copy_container(
                         project_path, os.path.join(folder, "copy.y3d"), document)), None))

        columns = [data_set.data(0).as_array([n])[n] for n in five]
        dtype = [(n, np.float32) for n in five]

        def fill():
            result = np.zeros(ROWS * COLUMNS, dtype=dtype)
            for n, c in zip(five, columns):
                result[n] = c
            return result
        reference = best(fill)
        rows.append(("get_values(5 variables)", best(lambda: data_set.get_values(five)),
                     "structured array from 5 float32 arrays", reference, 1.5))
        view = data_set.data(0)
        rows.append(("ZofData.as_array(5 variables)", best(lambda: view.as_array(five)),
                     "structured array from 5 float32 arrays", reference, 1.5))

        array = data_set.get_values(five)
        copies = [np.empty(ROWS * COLUMNS, np.float32) for _ in five]

        def copy_fields():
            for n, c in zip(five, copies):
                np.copyto(c, array[n])
        rows.append(("set_values(structured array, 5 variables)",
                     best(lambda: data_set.set_values(array)),
                     "copy 5 fields into float32 arrays", best(copy_fields), None))
        column = columns[0]
        one = np.empty_like(column)
        rows.append(("ZofData.set_values(float32 array)", best(lambda: view.set_values(0, column)),
                     "numpy.copyto of one float32 array", best(lambda: np.copyto(one, column)), None))

        def add_and_drop():
            data_set.add_variable("extra", "", rerod.ZofDataVariableType.Unknown, column)
        rows.append(("add_variable(values=float32 array)", best(add_and_drop, 3),
                     "numpy.copyto of one float32 array", best(lambda: np.copyto(one, column)), None))

        load_memory = peak_memory("d.load(path)", path)
        numpy_memory = peak_memory("np.fromfile(path, np.uint8)", path)

    print(f"One AOI of {ROWS} x {COLUMNS} points, {VARIABLES} variables, .out image of "
          f"{size / 1e6:.1f} MB; best of {REPEATS} runs.\n")
    print(f"{'operation':44} {'ms':>8}   {'compared with':40} {'ms':>8} {'ratio':>7} {'target':>7}")
    for name, mine, reference_name, reference, goal in rows:
        goal_text = f"<= {goal}" if goal else "-"
        print(f"{name:44} {mine * 1e3:8.1f}   {reference_name:40} {reference * 1e3:8.1f} "
              f"{mine / reference:7.2f} {goal_text:>7}")
    print()
    print("Peak memory growth while loading (file size = 1.00; target for load(path): <= 1.2):")
    for name, (hwm, anon) in (("load(path)", load_memory), ("numpy.fromfile(path, uint8)", numpy_memory)):
        print(f"  {name:30} peak resident {hwm / size:5.2f}, anonymous memory kept {anon / size:5.2f}")
    print("  (the file is read with ordinary reads straight into the value arrays: the peak is those"
          " arrays, rounded up to whole huge pages)")

if __name__ == "__main__":
    main()
