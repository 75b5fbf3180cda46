"""ZofData: construction, views and copies, accessors, values and arrays."""
import copy
import gc
import pickle
import weakref

import numpy as np
import pytest

import out_image as oi

NOT_INITIALIZED = r"^C\+\+ object pointer for {} has not been initialized properly.$"
KEYWORD = "yes_create_the_object_i_know_what_i_do"


@pytest.fixture
def data_set(rerod):
    """One 3 x 4 AOI: X (0 .. 11), Y, a second variable named X and
    Correlation (point 5 invalid), in this order once decoded; then one 1 x 2
    AOI."""
    correlation = np.zeros(12)
    correlation[5] = -1
    first = oi.aoi(3, 4, [oi.variable("X", np.arange(12), 1, "x position"),
                          oi.variable("Y", np.arange(12) * 2.0, 1, "Y"),
                          oi.variable("Correlation", correlation, 5, "score"),
                          oi.variable("X", np.full(12, 9.0), 6)])
    return oi.data_set(rerod, [first, oi.plate(1, 2)])


@pytest.fixture
def aoi(data_set):
    return data_set.data(0)


# Construction.

@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((None,), {}), ((0,), {}), ((None,), {KEYWORD: False}), ((None,), {KEYWORD: 0}),
    ((), {"other": None, "unrelated": True}),
])
def test_direct_construction_is_refused(rerod, args, kwargs):
    with pytest.raises(TypeError, match="^Instances of ZofData must not be created directly.$"):
        rerod.ZofData(*args, **kwargs)


def test_construction_names_the_subclass(rerod):
    class Mine(rerod.ZofData):
        pass
    with pytest.raises(TypeError, match="^Instances of Mine must not be created directly.$"):
        Mine()


def test_object_without_aoi(rerod, data_set):
    empty = rerod.ZofData(data_set, **{KEYWORD: True})
    for call in (empty.num_rows, empty.copy, empty.clear, lambda: empty.value(0, 0),
                 lambda: empty.as_array([]), lambda: empty.set_values(0, [])):
        with pytest.raises(ValueError, match=NOT_INITIALIZED.format("ZofData")):
            call()
    with pytest.raises(ValueError, match=NOT_INITIALIZED.format("ZofData")):
        rerod.ZofData(empty)  # a copy of nothing
    with pytest.raises(TypeError, match="^Instances of ZofData must not be created directly.$"):
        rerod.ZofData(data_set)
    with pytest.raises(TypeError, match=r"takes at most 1 positional argument \(2 given\)"):
        rerod.ZofData(None, None)


def test_copy_is_independent(rerod, data_set, aoi):
    for own in (aoi.copy(), rerod.ZofData(aoi), rerod.ZofData(other=aoi, **{KEYWORD: False})):
        assert type(own) is rerod.ZofData
        assert own.as_array(["X", "Y"]).tobytes() == aoi.as_array(["X", "Y"]).tobytes()
        own.set_value(0, "X", 100.0)
        own.clear()
        assert own.num_rows() == 0
    assert aoi.num_rows() == 3 and aoi.value(0, 0) == 0.0


def test_copies_come_from_plain_sources_only(rerod, aoi):
    class Mine(rerod.ZofData):
        pass
    mine = Mine(aoi)  # copying looks at the source's type only
    assert type(mine) is Mine and mine.num_rows() == 3
    for call in (mine.copy, lambda: rerod.ZofData(mine)):  # a subclass instance is no source
        with pytest.raises(TypeError, match="^Instances of ZofData must not be created directly.$"):
            call()


def test_clear_a_view(rerod, data_set, aoi):
    other_view = data_set.data(0)
    assert aoi.clear() is None
    assert (other_view.num_rows(), other_view.num_columns(), other_view.num_variables(),
            other_view.matrix_size()) == (0, 0, 0, 0)
    assert data_set.matrix_size() == 2 and data_set.data(1).num_columns() == 2


def test_pickling_is_refused(rerod, aoi):
    for action in (lambda: pickle.dumps(aoi), lambda: copy.copy(aoi), lambda: copy.deepcopy(aoi),
                   aoi.__reduce__, lambda: aoi.__setstate__({})):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            action()


def test_type_shape(rerod, aoi):
    t = rerod.ZofData
    assert t.__module__ == "revodu.rerod.rerod"
    assert t.__doc__.startswith("Holds all the data for an AOI in a ZofDataSet.\n\n    This class should")
    assert "ZofDataSet is prefered since that includes and affects the whole dataset." in t.__doc__
    with pytest.raises(AttributeError):
        aoi.anything = 1
    assert gc.is_tracked(aoi)  # a view's data set may refer back to it
    with pytest.raises(TypeError):
        weakref.ref(aoi)
    methods = [n for n in vars(t) if not n.startswith("__")]
    order = ["_ZofData__check_thisptr", "clear", "copy", "num_rows", "num_columns", "num_variables",
             "matrix_size", "variable_name", "variable_description", "variable_type", "variable_index",
             "find_minimum", "find_maximum", "value", "as_array", "values", "set_value", "set_values",
             "at_global_xy", "lookup_variables", "arclength"]
    assert [n for n in order if n in methods] == [n for n in methods if n in order]
    lines = [line.strip() for line in t.variable_type.__doc__.splitlines()]
    assert lines[:3] == ["ZofData.variable_type(self, int n) -> ZofDataVariableType", "",
                         "Returns the type of a variable."]
    assert aoi._ZofData__check_thisptr() is None


# Accessors.

def test_sizes(aoi):
    assert (aoi.num_rows(), aoi.num_columns(), aoi.num_variables(), aoi.matrix_size()) == (3, 4, 4, 12)


@pytest.mark.parametrize("n, name, description, type_name", [
    (0, "X", "x position", "GlobalCoordinate"),
    (2, "X", "", "Unknown"),
    (3, "Correlation", "score", "Correlation"),
    (-1, "", "", "Unknown"),
    (4, "", "", "Unknown"),
    (99, "", "", "Unknown"),
    (1.7, "Y", "Y", "GlobalCoordinate"),  # a float index is truncated
])
def test_variable_accessors(rerod, aoi, n, name, description, type_name):
    assert aoi.variable_name(n) == name
    assert aoi.variable_description(n=n) == description
    assert aoi.variable_type(n) is rerod.ZofDataVariableType[type_name]


@pytest.mark.parametrize("bad, error", [("1", TypeError), (None, TypeError), (2 ** 31, OverflowError)])
def test_variable_accessor_conversions(aoi, bad, error):
    for accessor in (aoi.variable_name, aoi.variable_description, aoi.variable_type):
        with pytest.raises(error):
            accessor(bad)


@pytest.mark.parametrize("text, expected", [("X", 0), ("Y", 1), ("x position", -1), ("x", -1),
                                            ("Correlation", 3), ("", -1)])
def test_variable_index(aoi, text, expected):
    assert aoi.variable_index(text) == expected


def test_variable_index_types(aoi):
    with pytest.raises(TypeError, match=r"^Argument 'variable' has incorrect type \(expected str, got int\)$"):
        aoi.variable_index(5)
    with pytest.raises(TypeError):
        aoi.variable_index(None)


# Minimum and maximum.

@pytest.mark.parametrize("variable, minimum, maximum", [
    ("X", (0.0, 0), (11.0, 11)),
    (0, (0.0, 0), (11.0, 11)),
    (1, (0.0, 0), (22.0, 11)),
    (2, (9.0, 0), (9.0, 0)),  # ties keep the first point
    (2.9, (9.0, 0), (9.0, 0)),
    (3, (0.0, 0), (0.0, 0)),
])
def test_extremes(aoi, variable, minimum, maximum):
    assert aoi.find_minimum(variable) == minimum
    assert aoi.find_maximum(variable_index=variable) == maximum


def test_extremes_skip_invalid_points(rerod):
    d = oi.data_set(rerod, [oi.aoi(1, 3, [oi.variable("v", [5, 7, 7]),
                                          oi.variable("Correlation", [0, -1, -1], 5)])])
    assert d.data(0).find_maximum("v") == (5.0, 0)


@pytest.mark.parametrize("record", [
    oi.aoi(1, 2, [oi.variable("v", [1, 2])]),  # no Correlation variable
    oi.aoi(1, 2, [oi.variable("v", [1, 2]), oi.variable("Correlation", [-1, np.nan], 5)]),
])
def test_extremes_without_valid_points(rerod, record):
    view = oi.data_set(rerod, [record]).data(0)
    assert view.find_minimum("v") == (None, None) and view.find_maximum(0) == (None, None)


def test_extremes_errors(aoi):
    for find in (aoi.find_minimum, aoi.find_maximum):
        with pytest.raises(ValueError, match="^nope is not a valid variable$"):
            find("nope")
        for index in (-1, 4):
            with pytest.raises(IndexError, match="^Variable index out of range.$"):
                find(index)


# Values.

def test_value_and_values(aoi):
    assert aoi.value(7, 1) == 14.0
    assert aoi.values(7, [1, 0, 1]) == [14.0, 7.0, 14.0]
    assert aoi.values(0, []) == []
    assert aoi.values(n=3, variable_ids=(0,)) == [3.0]


@pytest.mark.parametrize("call, message", [
    (lambda a: a.value(12, 0), r"^Index 12 outside valid range \(0, 11\)$"),
    (lambda a: a.value(-1, 0), r"^Index -1 outside valid range \(0, 11\)$"),
    (lambda a: a.values(12, [0]), r"^Index 12 outside valid range \(0, 11\)$"),
    (lambda a: a.set_value(12, 0, 1.0), r"^Index 12 outside valid range \(0, 11\)$"),
    (lambda a: a.value(0, 4), "^Variable index out of range.$"),
    (lambda a: a.values(0, [0, 99]), "^Variable index out of range.$"),
    (lambda a: a.set_value(0, "missing", 1.0), "^Variable index out of range.$"),
    (lambda a: a.set_value(0, -1, 1.0), "^Variable index out of range.$"),
    (lambda a: a.set_values("missing", [0.0] * 12), "^Variable index out of range.$"),
    (lambda a: a.set_values(4, [0.0] * 12), "^Variable index out of range.$"),
    (lambda a: a.set_values("X", [0.0] * 5), r"^Size mismatch. Matrix size is 12 while values are 5.$"),
    (lambda a: a.set_values("missing", [0.0] * 5), r"^Size mismatch. Matrix size is 12 while values are 5.$"),
])
def test_index_errors(aoi, call, message):
    before = aoi.as_array(["X", "Y"]).tobytes()
    with pytest.raises(IndexError, match=message):
        call(aoi)
    assert aoi.as_array(["X", "Y"]).tobytes() == before


def test_position_error_on_an_empty_aoi(aoi):
    aoi.clear()
    with pytest.raises(IndexError, match=r"^Index 0 outside valid range \(0, -1\)$"):
        aoi.value(0, 0)


def test_typed_arguments(aoi):
    with pytest.raises(TypeError):
        aoi.value(0, "X")
    with pytest.raises(TypeError):
        aoi.values(0, ["X"])
    with pytest.raises(TypeError):
        aoi.set_value(0, 0, "1.0")
    with pytest.raises(TypeError):
        aoi.set_values(0, 5)


def test_set_value(rerod, data_set, aoi):
    assert aoi.set_value(0, "X", 0.1) is None
    assert aoi.value(0, 0) == 0.10000000149011612
    aoi.set_value(1, 1.5, 3.0)  # a float index is truncated
    assert data_set.get_values(["Y"])["Y"][1] == 3.0
    assert data_set.data(0).value(1, 1) == 3.0


@pytest.mark.parametrize("values", [[1.5] * 12, np.full(12, 1.5), np.full(24, 1.5, np.float32)[::2],
                                    np.full(12, 1.5, ">f8"), np.ones(12, np.int16) * 1.5])
def test_set_values(aoi, values):
    assert aoi.set_values("Y", values) is None
    assert aoi.as_array(["Y"])["Y"].tolist() == [1.5] * 12


def test_set_values_by_index_on_a_copy(aoi):
    own = aoi.copy()
    own.set_values(variable_index=0, values=range(12, 24))
    assert own.as_array(["X"])["X"].tolist() == list(range(12, 24))
    assert aoi.value(0, 0) == 0.0


# Arrays.

def test_as_array(aoi):
    result = aoi.as_array(["Y", "X"])
    assert result.dtype == np.dtype([("Y", np.float32), ("X", np.float32)]) and result.shape == (12,)
    assert result["X"].tolist() == list(range(12)) and result["Y"].tolist() == list(range(0, 24, 2))
    assert aoi.as_array([]).shape == (12,)


def test_as_array_errors(aoi):
    with pytest.raises(ValueError, match="^Could not find variable x position$"):
        aoi.as_array(["X", "x position"])
    with pytest.raises(ValueError):
        aoi.as_array(["X", "X"])  # numpy refuses the repeated field


def test_as_array_copies(aoi):
    result = aoi.as_array(["X"])
    result["X"][:] = -1
    assert aoi.value(0, 0) == 0.0


# Moving points drops the lookup tree.

def mirrored_grid(rerod, size=10):
    """A size x size grid at X = column, Y = row, with U = column as well."""
    index = np.arange(size * size)
    column, row = index % size, index // size
    return oi.data_set(rerod, [oi.aoi(size, size, [
        oi.variable("X", column, 1), oi.variable("Y", row, 1), oi.variable("Z", np.zeros(index.size), 1),
        oi.variable("U", column, 3), oi.variable("V", np.zeros(index.size), 3),
        oi.variable("W", np.zeros(index.size), 3), oi.variable("Correlation", np.zeros(index.size), 5)])])


def mirror_by_set_value(view, x):
    for n, value in enumerate(x):
        view.set_value(n, "X", float(value))


@pytest.mark.parametrize("mirror", [
    mirror_by_set_value,
    lambda view, x: view.set_values("X", x),
    lambda view, x: view.set_values(0, x.tolist()),
])
def test_moved_points_are_found_at_their_new_place(rerod, mirror):
    data_set = mirrored_grid(rerod)
    view = data_set.data(0)
    if not hasattr(view, "at_global_xy"):
        pytest.skip("global lookups are not built in")
    assert view.at_global_xy(1.5, 4.5, ["U"], True) == [1.5]  # builds the tree
    x = view.as_array(["X"])["X"]
    mirror(view, 9 - x)
    assert view.at_global_xy(1.5, 4.5, ["U"], True) == [7.5]


def test_data_set_writes_drop_the_tree(rerod):
    data_set = mirrored_grid(rerod)
    if not hasattr(data_set, "at_global_xy"):
        pytest.skip("global lookups are not built in")
    assert data_set.at_global_xy(1.5, 4.5, ["U"], True) == [1.5]
    values = data_set.get_values(["X"])
    values["X"] = 9 - values["X"]
    data_set.set_values(values)
    assert data_set.at_global_xy(1.5, 4.5, ["U"], True) == [7.5]
