"""The data set's lookups over many AOIs give what asking the AOIs one by one
gives: the answer of the first AOI in order that finds the position, None,
or the error of that AOI, with overlapping AOIs, holes, invalid and NaN
points, AOIs the lookup cannot use, and positions on edges and corners."""
import math

import numpy as np
import pytest

import out_image as oi
from field_grids import grid_record


def scattered_aois(seed=3, count=40):
    """AOI records over a field of about 60 x 40 with overlaps and gaps; T
    tells the AOIs apart, "only_<k>" is a variable of every fifth AOI."""
    rng = np.random.default_rng(seed)
    records = []
    for k in range(count):
        rows, columns = (int(n) for n in rng.integers(2, 12, size=2))
        if k % 13 == 4:
            rows = 1  # no cell
        x0, y0 = rng.uniform(0, 50), rng.uniform(0, 30)
        pitch = rng.uniform(0.5, 1.5)
        c, r = np.meshgrid(np.arange(columns), np.arange(rows))
        X = x0 + pitch * c + rng.uniform(-0.2, 0.2, size=c.shape) * pitch
        Y = y0 + pitch * r + rng.uniform(-0.2, 0.2, size=c.shape) * pitch
        if k % 6 == 1:
            # Grid points exactly on another AOI's points: overlaps with ties.
            X, Y = np.round(X), np.round(Y)
        correlation = np.zeros(X.shape)
        holes = rng.random(X.shape)
        correlation[holes < 0.12] = -1.0
        correlation[(holes >= 0.12) & (holes < 0.16)] = np.nan
        if k % 7 == 2:
            X = X.copy()
            X.flat[rng.integers(0, X.size)] = np.nan  # a valid point without a position
        extra = [oi.variable("T", (1000 * k + c + 0.5 * r).ravel(), 6),
                 oi.variable("x", (10.0 * c).ravel(), 0), oi.variable("y", (10.0 * r).ravel(), 0)]
        if k % 5 == 0:
            extra.append(oi.variable("only_%d" % k, np.full(X.size, float(k)), 6))
        record = grid_record(X, Y, correlation=correlation, extra=extra)
        if k % 11 == 3:
            # Without U and V: the global lookup passes the AOI over.
            record = oi.aoi(rows, columns, [oi.variable("X", X.ravel(), 1),
                                            oi.variable("Y", Y.ravel(), 1),
                                            oi.variable("sigma", correlation.ravel(), 5)] + extra)
        records.append(record)
    return records


IMAGE = oi.image(scattered_aois())


def loaded(rerod):
    d = rerod.ZofDataSet()
    d.load_from_data(IMAGE, None)
    return d


def outcome(call):
    try:
        value = call()
    except Exception as error:
        return type(error), str(error)
    return None if value is None else [v if not math.isnan(v) else "nan" for v in value]


def one_by_one(data_set, method, *args):
    """What the AOIs answer when asked in order, each through its view."""
    for k in range(data_set.num_data()):
        found = getattr(data_set.data(k), method)(*args)
        if found is not None:
            return found
    return None


def positions(rerod):
    """Random positions, every grid point, the midpoints of grid edges, both
    ends of each AOI's range, outside and non-finite positions."""
    rng = np.random.default_rng(11)
    d = loaded(rerod)
    points = [tuple(p) for p in rng.uniform(-2, 62, size=(600, 2))]
    for k in range(d.num_data()):
        X, Y = (np.asarray(d.data(k).as_array([n])[n], dtype=float) for n in ("X", "Y"))
        points += list(zip(X[::3], Y[::3]))
        points += list(zip((X[:-1] + X[1:])[::4] / 2, (Y[:-1] + Y[1:])[::4] / 2))
        finite = np.isfinite(X)
        points += [(np.nanmin(X), Y[finite][0]), (np.nanmax(X), Y[finite][-1]),
                   (np.nextafter(np.float32(np.nanmin(X)), np.float32(-1e9)), Y[finite][0])]
    points += [(-1e9, 5.0), (float("nan"), 5.0), (5.0, float("inf")), (float("-inf"), 1.0)]
    return [(float(x), float(y)) for x, y in points]


@pytest.mark.parametrize("use_tree", [False, True])
@pytest.mark.parametrize("variables", [["T", "X", 0], ["only_10"], [2, 99], ["T", 1.5], []],
                         ids=["names and index", "name of one AOI", "index out of range",
                              "bad element", "none"])
def test_at_global_xy_answers_as_the_aois_one_by_one(rerod, use_tree, variables):
    looked_up, asked = loaded(rerod), loaded(rerod)
    answered = set()
    for x, y in positions(rerod):
        expected = outcome(lambda: one_by_one(asked, "at_global_xy", x, y, variables, use_tree))
        # Twice: the second lookup runs with the trees the first one built.
        for _ in range(2):
            got = outcome(lambda: looked_up.at_global_xy(x, y, variables, use_tree))
            assert got == expected, (x, y)
        if type(expected) is list and expected:
            answered.add(expected[0])
    if variables == ["T", "X", 0]:
        assert len({int(t) // 1000 for t in answered}) > 20  # most AOIs answer


@pytest.mark.parametrize("variables", [["T", "x"], ["only_5", "y"], ["missing"], []])
def test_lookup_variables_answers_as_the_aois_one_by_one(rerod, variables):
    looked_up, asked = loaded(rerod), loaded(rerod)
    rng = np.random.default_rng(5)
    for x, y in list(rng.uniform(-5, 120, size=(400, 2))) + [(0.0, 0.0), (10.0, 10.0)]:
        x, y = float(x), float(y)
        expected = outcome(lambda: one_by_one(asked, "lookup_variables", x, y, variables))
        assert outcome(lambda: looked_up.lookup_variables(x, y, variables)) == expected


def test_one_shot_names_are_read_as_the_aois_read_them(rerod):
    looked_up, asked = loaded(rerod), loaded(rerod)
    # A position in no AOI's first cell but in later ones: the first AOI uses
    # the iterator up, the one that answers finds it empty.
    for x, y in [(15.0, 15.0), (5.0, 5.0), (40.0, 20.0), (0.0, 0.0)]:
        expected = outcome(lambda: one_by_one(asked, "lookup_variables", x, y,
                                              iter(["T", "x"])))
        assert outcome(lambda: looked_up.lookup_variables(x, y, iter(["T", "x"]))) == expected
        expected = outcome(lambda: one_by_one(asked, "at_global_xy", x, y, iter(["T", 0]),
                                              True))
        assert outcome(lambda: looked_up.at_global_xy(x, y, iter(["T", 0]), True)) == expected
    with pytest.raises(AttributeError):
        looked_up.lookup_variables(0.0, 0.0, [1])
    assert rerod.ZofDataSet().lookup_variables(0.0, 0.0, [1]) is None


def test_bounds_follow_moved_points(rerod):
    # The bounds are kept with the tree: moving the points (which drops the
    # tree) must not leave the old bounds in the way.
    d = oi.data_set(rerod, [grid_record(*np.meshgrid(np.arange(5.0), np.arange(4.0))),
                            grid_record(*np.meshgrid(np.arange(5.0) + 20, np.arange(4.0)))])
    assert d.at_global_xy(21.5, 1.5, ["X"], True) == pytest.approx([21.5])
    first = d.data(0)
    first.set_values("X", np.asarray(first.as_array(["X"])["X"], dtype=float) + 30)
    assert d.at_global_xy(31.5, 1.5, ["X"], True) == pytest.approx([31.5])
    assert d.at_global_xy(1.5, 1.5, ["X"], True) is None
    d.set_values({"X": np.concatenate([np.tile(np.arange(5.0), 4), np.tile(np.arange(5.0), 4)])})
    assert d.at_global_xy(1.5, 1.5, ["X"], True) == pytest.approx([1.5])
