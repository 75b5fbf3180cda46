"""Data sets and views stay memory safe while Python code run in the middle of
a method (argument conversions, subclass overrides, other threads) reloads or
changes the data set: every call either raises cleanly or works on valid data.

Most faults here show as heap errors only under AddressSanitizer; the tests
also run in that build."""
import sys
import threading
import time

import numpy as np
import pytest

import out_image as oi

BIG = oi.image([oi.plate(3, 4), oi.plate(2, 2, offset=10.0)])
SMALL = oi.image([oi.plate(1, 1)])
POINTS = 16
# What a call may raise when the data set changed under it: the view's "not
# initialized" error, the data set's RuntimeError, or the ordinary errors of
# the changed data (sizes, indices).
CLEAN = (ValueError, RuntimeError, IndexError)


def reload_small(data_set):
    data_set.load_from_data(SMALL, None)


def reload_empty(data_set):
    data_set.load_from_data(oi.image(), None)


def clear_aois(data_set):
    for k in range(data_set.num_data()):
        data_set.data(k).clear()


class Reentrant:
    """Stands for a value; runs the hook whenever Python converts, compares or
    indexes it (and reads its value attribute, as a variable type)."""

    def __init__(self, value, hook):
        self._value, self._hook = value, hook

    def _get(self):
        self._hook()
        return self._value

    def __index__(self):
        return int(self._get())

    __int__ = __index__

    def __float__(self):
        return float(self._get())

    def __bool__(self):
        return bool(self._get())

    def __lt__(self, other):
        return self._get() < other

    def __le__(self, other):
        return self._get() <= other

    def __gt__(self, other):
        return self._get() > other

    def __ge__(self, other):
        return self._get() >= other

    def __len__(self):
        self._hook()
        return len(self._value)

    def __getitem__(self, key):
        return self._get()[key]

    def __iter__(self):
        for item in self._value:
            self._hook()
            yield item

    @property
    def value(self):
        return self._get()


# The hook of the subclasses of built-in types below, which cannot carry it.
HOOK = [None]


class ReentrantName(str):
    """A variable name whose encoding runs the hook."""

    def encode(self, *args, **kwargs):
        HOOK[0]()
        return str(self).encode(*args, **kwargs)


class ReentrantArray(np.ndarray):
    """A structured array whose indexing runs the hook."""

    def __getitem__(self, key):
        HOOK[0]()
        return np.asarray(self)[key]


def reentrant_records(names):
    return np.ones(POINTS, dtype=[(name, np.float32) for name in names]).view(ReentrantArray)


def displaced(data_set):
    """The data set with zero displacements U, V added, so that global lookups
    find its points."""
    kinds = sys.modules[type(data_set).__module__].ZofDataVariableType
    for name in ("U", "V"):
        data_set.add_variable(name, "", kinds.GlobalDisplacement, np.zeros(POINTS))
    return data_set


# (name, call): call(data_set, view, r) with r(value) making a Reentrant.
CALLS = [
    # ZofData
    ("find_minimum", lambda d, v, r: v.find_minimum(r(0))),
    ("find_maximum", lambda d, v, r: v.find_maximum(r(1))),
    ("value index", lambda d, v, r: v.value(r(11), 0)),
    ("values ids", lambda d, v, r: v.values(11, [0, r(1)])),
    ("variable_name", lambda d, v, r: v.variable_name(r(0))),
    ("variable_type", lambda d, v, r: v.variable_type(r(0))),
    ("variable_description", lambda d, v, r: v.variable_description(r(0))),
    ("set_value position", lambda d, v, r: v.set_value(r(11), 0, 1.0)),
    ("set_value variable", lambda d, v, r: v.set_value(11, r(0), 1.0)),
    ("set_value value", lambda d, v, r: v.set_value(11, 0, r(1.0))),
    ("set_values variable", lambda d, v, r: v.set_values(r(0), np.ones(12))),
    ("set_values elements", lambda d, v, r: v.set_values(0, [r(1.0)] * 12)),
    ("set_values sequence", lambda d, v, r: v.set_values("X", r([1.0] * 12))),
    ("as_array names", lambda d, v, r: v.as_array(r(["X", "Y"]))),
    ("at_global_xy point", lambda d, v, r: v.at_global_xy(r(1.0), r(1.0), ["X", 1])),
    ("at_global_xy names", lambda d, v, r: v.at_global_xy(1.0, 1.0, r([0, "X", "Y"]))),
    ("at_global_xy tree", lambda d, v, r: v.at_global_xy(1.0, 1.0, ["X"], r(True))),
    ("lookup_variables point", lambda d, v, r: v.lookup_variables(r(1.0), 1.0, ["X"])),
    ("lookup_variables names", lambda d, v, r: v.lookup_variables(1.0, 1.0, r(["X", "Y"]))),
    ("lookup_variables encode", lambda d, v, r: v.lookup_variables(1.0, 1.0, [ReentrantName("X")])),
    ("arclength points", lambda d, v, r: v.arclength((r(0.0), 0), [1, r(2.0)], 5)),
    ("arclength steps", lambda d, v, r: v.arclength((0, 0), (2, 2), r(5))),
    ("copy", lambda d, v, r: type(v)(v) if r(True) else None),
    # ZofDataSet
    ("data", lambda d, v, r: d.data(r(1)).num_rows()),
    ("item", lambda d, v, r: d[r(1)].as_array(["X"])),
    ("get_values names", lambda d, v, r: d.get_values(r(["X", "Y"]))),
    ("set_values column", lambda d, v, r: d.set_values({"X": r(np.ones(POINTS))})),
    ("set_values dict elements", lambda d, v, r: d.set_values({"X": [r(2.0)] * POINTS})),
    ("set_values names", lambda d, v, r: d.set_values({"X": np.ones(POINTS),
                                                       "Y": r(np.ones(POINTS))})),
    ("set_values array", lambda d, v, r: d.set_values(reentrant_records(["X", "Y"]))),
    ("set_values float32", lambda d, v, r: d.set_values({"X": r(np.ones(POINTS, np.float32))})),
    ("add_variable array", lambda d, v, r: d.add_variable("new", "", values=reentrant_records(["X"])["X"])),
    ("add_variable type", lambda d, v, r: d.add_variable("new", "", r(2), np.ones(POINTS))),
    ("add_variable values", lambda d, v, r: d.add_variable("new", "", values=[r(1.0)] * POINTS)),
    ("add_variable sequence", lambda d, v, r: d.add_variable("new", "", values=r([3.0] * POINTS))),
    ("add_variables", lambda d, v, r: d.add_variables(r({"a": "first", "b": "second"}))),
    ("aoi_area", lambda d, v, r: d.aoi_area(r(1))),
    ("triangulation", lambda d, v, r: d.triangulation(r(1))),
    ("smooth", lambda d, v, r: d.smooth("X", r(3))),
    ("compute_strain window", lambda d, v, r: d.compute_strain(r(3))),
    ("compute_strain type", lambda d, v, r: d.compute_strain(3, r(0))),
    ("compute_strain flags", lambda d, v, r: d.compute_strain(3, compute_von_mises=r(True))),
    ("compute_curvature", lambda d, v, r: d.compute_curvature(r(3), r(True))),
    ("at_global_xy", lambda d, v, r: d.at_global_xy(r(1.0), 1.0, r(["X"]))),
    ("at_global_xy found names", lambda d, v, r: displaced(d).at_global_xy(1.5, 0.5, r(["X", 0]))),
    ("at_global_xy found tree", lambda d, v, r: displaced(d).at_global_xy(1.5, 0.5, ["X"], r(True))),
    ("lookup_variables", lambda d, v, r: d.lookup_variables(1.0, r(1.0), ["X"])),
    ("lookup_variables names", lambda d, v, r: d.lookup_variables(1.0, 1.0, r(["X", "Y"]))),
    ("lookup_variables encode", lambda d, v, r: d.lookup_variables(1.0, 1.0, [ReentrantName("X")])),
]


# Methods whose arguments are converted without running Python code: exact
# str and bytes (a str subclass is encoded without calling its methods), or
# an extension type (transform: its flag is in the other types' table).
NO_PYTHON_CODE_IN_ARGUMENTS = {
    "variable_index", "load", "load_from_data", "save", "set_file_name",
    "set_reference_image", "set_deformed_image", "range", "sum_range", "transform",
}


@pytest.mark.parametrize("class_name", ["ZofData", "ZofDataSet"])
def test_every_method_with_arguments_has_a_row(rerod, class_name):
    # A new method that takes arguments needs its own row above.
    import inspect
    rows = {name.split()[0] for name, _ in CALLS}
    missing = []
    for name, method in inspect.getmembers(getattr(rerod, class_name), callable):
        if name.startswith("_") or name in rows or name in NO_PYTHON_CODE_IN_ARGUMENTS:
            continue
        if len(inspect.signature(method).parameters) > 1:
            missing.append(name)
    assert missing == []


@pytest.mark.parametrize("hook", [reload_small, reload_empty, clear_aois])
@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_python_code_in_the_middle_of_a_call(rerod, hook, name, call):
    data_set = rerod.ZofDataSet()
    data_set.load_from_data(BIG, None)
    view = data_set.data(0)
    HOOK[0] = lambda: hook(data_set)
    try:
        call(data_set, view, lambda value: Reentrant(value, lambda: hook(data_set)))
    except CLEAN:
        pass
    # Whatever happened, the data set is whole.
    again = rerod.ZofDataSet()
    again.load_from_data(data_set.export_raw(), None)
    assert again.matrix_size() == data_set.matrix_size()
    assert len(data_set.get_values(list(data_set.variables()))) == data_set.matrix_size()


def test_reloaded_view_reports_not_initialized(rerod):
    data_set = rerod.ZofDataSet()
    data_set.load_from_data(BIG, None)
    view = data_set.data(0)
    index = Reentrant(0, lambda: reload_small(data_set))
    for call in (lambda: view.set_value(0, index, 1.0), lambda: view.find_minimum(index),
                 lambda: view.set_values(index, np.ones(12))):
        with pytest.raises(ValueError, match="^C\\+\\+ object pointer for ZofData has not been "
                                             "initialized properly.$"):
            call()
    with pytest.raises(RuntimeError, match="reloaded"):
        data_set.set_values({"X": Reentrant(np.ones(1), lambda: reload_small(data_set))})
    assert data_set.data(0).value(0, 0) == 0.0  # nothing written


def test_changes_during_conversion_write_nothing(rerod):
    data_set = rerod.ZofDataSet()
    data_set.load_from_data(BIG, None)
    before = data_set.export_raw()
    # The first AOI is cleared after it was checked.
    column = Reentrant(np.ones(POINTS), lambda: data_set.data(0).clear())
    with pytest.raises(RuntimeError, match="changed"):
        data_set.set_values({"X": column})
    assert data_set.data(1).as_array(["X"])["X"].tolist() == [10, 11, 10, 11]
    data_set.load_from_data(before, None)
    reads = []
    kind = Reentrant(2, lambda: reads.append(1) or (len(reads) == 2 and data_set.data(0).clear()))
    with pytest.raises(RuntimeError, match="changed"):
        data_set.add_variable("new", "", kind, np.ones(POINTS))
    assert [data_set.data(k).num_variables() for k in range(2)] == [0, 3]


# Subclasses: overrides change results, never memory safety.

def test_data_set_overrides_do_not_reach_the_core(rerod):
    class Lying(rerod.ZofDataSet):
        def num_data(self):
            return 5

        def matrix_size(self):
            return 10 ** 9

        def _ZofDataSet__check_thisptr(self):
            pass

        def data(self, n):
            return rerod.ZofDataSet.data(self, 0)

    lying = Lying()
    lying.load_from_data(BIG, None)
    plain = rerod.ZofDataSet()
    plain.load_from_data(BIG, None)
    assert lying.aoi_area() == plain.aoi_area()
    with pytest.raises(IndexError, match=r"^Index 4 outside valid range \(0, 1\)$"):
        lying.aoi_area(4)
    assert lying.get_values(["X"]).tobytes() == plain.get_values(["X"]).tobytes()
    lying.set_values({"X": np.full(POINTS, 2.0)})
    assert lying.get_values(["X"])["X"].tolist() == [2.0] * POINTS
    assert lying.add_variable("n", "", values=np.ones(POINTS)) == "n"


def test_view_overrides_do_not_reach_the_core(rerod):
    class Lying(rerod.ZofData):
        def _ZofData__check_thisptr(self):
            pass

        def variable_index(self, variable):
            return 0

        def num_variables(self):
            return 99

        def matrix_size(self):
            return 10 ** 9

    empty = Lying(None, yes_create_the_object_i_know_what_i_do=True)
    for call in (empty.num_rows, lambda: empty.value(0, 0), lambda: empty.set_value(0, "X", 1.0),
                 lambda: empty.as_array(["X"]), lambda: empty.set_values("X", [1.0]),
                 lambda: empty.at_global_xy(0.0, 0.0, ["X"]), lambda: empty.find_minimum(0)):
        with pytest.raises(ValueError, match="^C\\+\\+ object pointer for Lying has not been "
                                             "initialized properly.$"):
            call()
    data_set = rerod.ZofDataSet()
    data_set.load_from_data(BIG, None)
    own = Lying(data_set.data(0))
    with pytest.raises(IndexError, match="^Variable index out of range.$"):
        own.set_value(0, "nothing", 1.0)  # the core resolves names
    with pytest.raises(IndexError, match="^Variable index out of range.$"):
        own.set_value(0, 3, 1.0)


# Threads: one thread writes and reads values while another reloads the same
# data set; numpy may drop the interpreter lock inside the conversions.

LARGE = oi.image([oi.plate(300, 300), oi.plate(10, 10)])
LARGE_POINTS = 300 * 300 + 100


@pytest.mark.parametrize("work", ["set_values", "as_array", "get_values", "view set_values"])
def test_reload_race(rerod, work):
    data_set = rerod.ZofDataSet()
    data_set.load_from_data(LARGE, None)
    column = np.linspace(0.0, 1.0, LARGE_POINTS)  # float64: converted on every call
    stop = threading.Event()
    failures = []

    def reader_writer():
        try:
            while not stop.is_set():
                try:
                    if work == "set_values":
                        data_set.set_values({"X": column, "Y": column})
                    elif work == "as_array":
                        data_set.data(0).as_array(["X", "Y", "Correlation"])
                    elif work == "get_values":
                        data_set.get_values(["X", "Y"])
                    else:
                        data_set.data(0).set_values("X", column[:90000])
                except CLEAN:
                    pass
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    thread = threading.Thread(target=reader_writer)
    thread.start()
    try:
        deadline = time.monotonic() + 2.0
        for i in range(2000):
            if time.monotonic() > deadline:
                break
            data_set.load_from_data(SMALL if i % 2 else LARGE, None)
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert not failures
    data_set.load_from_data(LARGE, None)
    assert data_set.matrix_size() == LARGE_POINTS
