"""Helpers shared by the benchmark scripts."""
import struct
import time


def empty_grid_image(rows, columns):
    """A .out image of one AOI with this grid and no variables yet: the
    benchmarks load it and add their variables through the API."""
    return empty_grids_image([(rows, columns)])


def empty_grids_image(shapes):
    """A .out image of one AOI per (rows, columns) shape, without variables."""
    u32 = lambda v: struct.pack(">I", v)
    data = (u32(0xA2515754) + b"1.00" + u32(0xA0000002) + u32(len(shapes)) + u32(0xA0000003) +
            u32(0xFFFFFFFF) + u32(0xA0000004) + u32(0xFFFFFFFF))
    for rows, columns in shapes:
        data += (u32(0xA0000101) + u32(0xA0000110) + u32(0xA0110002) + u32(0xA0000103) + u32(0) +
                 u32(0xA0000104) + u32(rows) + u32(0xA0000105) + u32(columns) + u32(0xA0000201))
    return data


def best(call, repeats):
    """The shortest of several timed runs of call(), in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def random_data_set(rerod, np, rows, columns, names, seed=1):
    """A data set of one AOI with a standard-normal float32 variable per name."""
    data_set = rerod.ZofDataSet()
    data_set.load_from_data(empty_grid_image(rows, columns), None)
    rng = np.random.default_rng(seed)
    for name in names:
        data_set.add_variable(name, name, rerod.ZofDataVariableType.Unknown,
                              rng.standard_normal(rows * columns).astype(np.float32))
    return data_set
