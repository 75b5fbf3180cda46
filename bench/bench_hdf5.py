"""Data sets in HDF5 files: saves over one key, and reading long series.

Each line compares with what a script would otherwise use, in the same run:
- re-saving one key: the file's size after 20 saves against its size after
  one, and the time of a save against the scheme saves used before (new
  dataset under a staging name, links swapped, no free-space tracking; a
  reference implementation in this file), for a 2.5 MB data set;
- reading a series: ZofDataSetReader over every key of one file against a
  loop of h5py reads, opening the file once, that hands each dataset's bytes
  to ZofDataSet.load_from_data, at 1,000, 3,000 and 10,000 keys.

    PYTHONPATH=build/install /usr/bin/python3 bench/bench_hdf5.py

Not a test: it prints a table and never fails on the numbers.
"""
import os
import sys
import tempfile
import time

import h5py
import numpy as np

from revodu.rerod import rerod

import bench_common

SAVES = 20
SERIES = (1000, 3000, 10000)


def save_before(data_set, path, key):
    """The save scheme used before: staging dataset in the root group, links
    moved, no persistent free space."""
    data = np.frombuffer(data_set.export_raw(), dtype=np.uint8)
    with h5py.File(path, "a") as h5:
        if "out" not in h5:
            h5.create_group("out")
        h5.create_dataset("out.saving~", data=data)
        target = ("out/" + key).encode()
        links = h5.id.links
        if links.exists(target):
            links.move(target, h5.id, b"out.replaced~")
        links.move(b"out.saving~", h5.id, target)
        if links.exists(b"out.replaced~"):
            h5.id.unlink(b"out.replaced~")


def resave(tmp, data_set, save, label):
    path = os.path.join(tmp, label + ".h5")
    save(data_set, path, "k")
    once = os.path.getsize(path)
    times = []
    for i in range(SAVES - 1):
        data_set.data(0).set_value(0, "X", float(i))
        start = time.perf_counter()
        save(data_set, path, "k")
        times.append(time.perf_counter() - start)
    return os.path.getsize(path) / once, sorted(times)[len(times) // 2]


def read_with_h5py(path):
    data_set = rerod.ZofDataSet()
    with h5py.File(path, "r") as h5:
        group = h5["out"]
        for key in group:
            data_set.load_from_data(group[key][()].tobytes(), path + ":out:" + key)


def read_with_reader(path):
    for data_set in rerod.ZofDataSetReader(path):
        pass


def main():
    with tempfile.TemporaryDirectory() as tmp:
        big = bench_common.random_data_set(rerod, np, 250, 250, ["X", "Y", "Z", "U", "V", "W",
                                                                 "x", "y", "Correlation", "e"])
        print("re-saving one key of %.1f MB %d times" % (len(big.export_raw()) / 1e6, SAVES))
        print("%-34s %14s %14s" % ("scheme", "size / one", "save [ms]"))
        rows = [("ZofDataSet.save", lambda d, p, k: d.save(p + ":out:" + k)),
                ("swap without free-space tracking", save_before)]
        results = {}
        for label, save in rows:
            results[label] = resave(tmp, big.copy(), save, label.split()[0].replace(".", "_"))
            print("%-34s %14.2f %14.2f" % (label, results[label][0], results[label][1] * 1e3))
        print("%-34s %14s %14.2f" % ("save time ratio", "",
                                     results[rows[0][0]][1] / results[rows[1][0]][1]))

        small = bench_common.random_data_set(rerod, np, 10, 10, ["X", "Y", "Z"])
        print()
        print("reading a series of %d-byte data sets from one file" % len(small.export_raw()))
        print("%-10s %12s %12s %8s" % ("keys", "reader [s]", "h5py [s]", "ratio"))
        image = np.frombuffer(small.export_raw(), dtype=np.uint8)
        for count in SERIES:
            path = os.path.join(tmp, "series%d.h5" % count)
            with h5py.File(path, "w") as h5:
                group = h5.create_group("out")
                for i in range(count):
                    group.create_dataset("%06d" % i, data=image)
            read_with_reader(path)  # warm the file cache
            repeats = 3 if count < 10000 else 1
            reader_time = bench_common.best(lambda: read_with_reader(path), repeats)
            h5py_time = bench_common.best(lambda: read_with_h5py(path), repeats)
            print("%-10d %12.3f %12.3f %8.2f" % (count, reader_time, h5py_time,
                                               reader_time / h5py_time))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
