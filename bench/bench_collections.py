"""Reading a collection of data sets with ZofDataSetReader.

200 data sets of one AOI of 100 x 100 points with 10 variables, once as .out
files in a folder and once as datasets of one HDF5 file. Each line compares
listing and iterating a ZofDataSetReader with what a script would otherwise
do: load the same names one by one with ZofDataSet.load. Timed in the same
run, best of several, warm file cache. A last line does the same over a
folder of 10,000 small .out files, where the cost per name shows.

    PYTHONPATH=build/install /usr/bin/python3 bench/bench_collections.py

Not a test: it prints a table and never fails on the numbers.
"""
import os
import sys
import tempfile

import numpy as np

from revodu.rerod import rerod

import bench_common

COUNT, ROWS, COLUMNS, REPEATS = 200, 100, 100, 7
MANY = 10000
NAMES = ["X", "Y", "Z", "U", "V", "W", "x", "y", "u", "Correlation"]


def build():
    return bench_common.random_data_set(rerod, np, ROWS, COLUMNS, NAMES)


def best(call, repeats=REPEATS):
    return bench_common.best(call, repeats)


def one_by_one(names):
    for name in names:
        data_set = rerod.ZofDataSet()
        data_set.load(name)


def with_reader(source):
    for data_set in rerod.ZofDataSetReader(source):
        pass


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "runs")
        os.mkdir(folder)
        h5 = os.path.join(tmp, "all.h5")
        data_set = build()
        for i in range(COUNT):
            data_set.save(os.path.join(folder, "spec-%04d_0.out" % i))
            data_set.save("%s:out:%04d" % (h5, i))
        size = os.path.getsize(os.path.join(folder, "spec-0000_0.out"))
        print("%d data sets of %d x %d points, %d variables, %.1f MB each"
              % (COUNT, ROWS, COLUMNS, len(NAMES), size / 1e6))
        print("%-34s %12s %12s %8s" % ("source", "reader [s]", "one by one", "ratio"))
        for label, source in (("folder of .out files", folder), ("one HDF5 file", h5)):
            # The names a script would have to know to load them itself.
            names = rerod.ZofDataSetReader(source).get_dataset_list()
            assert len(names) == COUNT
            with_reader(source)          # warm the file cache
            reader_time = best(lambda: with_reader(source))
            plain_time = best(lambda: one_by_one(names))
            print("%-34s %12.4f %12.4f %8.2f" % (label, reader_time, plain_time,
                                                 reader_time / plain_time))
        many = os.path.join(tmp, "many")
        os.mkdir(many)
        small = bench_common.random_data_set(rerod, np, 10, 10, ["X", "Y", "Z"])
        for i in range(MANY):
            small.save(os.path.join(many, "step-%05d_0.out" % i))
        names = rerod.ZofDataSetReader(many).get_dataset_list()
        with_reader(many)
        reader_time = best(lambda: with_reader(many), 3)
        plain_time = best(lambda: one_by_one(names), 3)
        print("%-34s %12.4f %12.4f %8.2f" % ("%d small .out files" % MANY, reader_time,
                                             plain_time, reader_time / plain_time))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
