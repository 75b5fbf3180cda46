"""ZofDataSet: names, AOI access and views, values as arrays, ranges and
adding variables."""
import gc
import tracemalloc
import warnings
import weakref

import numpy as np
import pytest

import out_image as oi


@pytest.fixture
def two_aois(rerod):
    """AOIs of 2 x 3 and 1 x 4 points with X, Y and Correlation."""
    return oi.data_set(rerod, [oi.plate(2, 3, name="left"), oi.plate(1, 4, name="right", offset=10)])


def values_of(data_set, name):
    return data_set.get_values([name])[name].tolist()


# Names, images and counts.

def test_new_data_set(rerod):
    d = rerod.ZofDataSet()
    assert (d.num_data(), d.matrix_size(), d.variables(), d.variables_descriptions(),
            d.variables_types(), d.file_name(), d.reference_image(), d.deformed_image()) == \
        (0, 0, [], [], [], None, "", "")
    assert list(d) == []
    with pytest.raises(IndexError, match=r"^Index 0 outside valid range \(0, -1\)$"):
        d.data(0)


def test_variable_lists_follow_first_appearance(rerod):
    first = oi.aoi(1, 1, [oi.variable("X", [0], 1, "x"), oi.variable("Y", [0], 1, "y"),
                          oi.variable("Z", [0], 1, "z")])
    second = oi.aoi(1, 1, [oi.variable("X", [0], 1, "other x"), oi.variable("s", [0], 6, "X"),
                           oi.variable("Z", [0], 1, "z"), oi.variable("Correlation", [0], 5)])
    d = oi.data_set(rerod, [first, second])
    t = rerod.ZofDataVariableType
    assert d.variables() == ["X", "Y", "Z", "s", "Correlation"]
    # one entry per listed name, so the three lists line up
    assert d.variables_descriptions() == ["x", "y", "z", "X", ""]
    assert d.variables_types() == [t.GlobalCoordinate] * 3 + [t.Unknown, t.Correlation]


def test_matrix_size_counts_all_points(rerod):
    d = oi.data_set(rerod, [oi.plate(3, 4), oi.plate(10, 10), oi.aoi(0, 5)])
    assert d.matrix_size() == 112


def test_file_name_record(rerod):
    d = rerod.ZofDataSet()
    name = "x.out"
    assert d.set_file_name(name) is None and d.file_name() is name
    d.set_file_name(file_name=None)
    assert d.file_name() is None
    with pytest.raises(TypeError, match="^Argument 'file_name' has incorrect type"):
        d.set_file_name(b"x")


@pytest.mark.parametrize("text", ["", "ref.tif", "Prüfkörper_α.tif", "\U0001F600.png"])
def test_image_names(rerod, text):
    d = rerod.ZofDataSet()
    d.set_reference_image(text)
    d.set_deformed_image("deformed " + text)
    assert d.reference_image() == text and d.deformed_image() == "deformed " + text
    other = rerod.ZofDataSet()
    other.load_from_data(d.export_raw(), None)
    assert other.reference_image() == text and other.deformed_image() == "deformed " + text


def test_image_name_errors(rerod):
    d = rerod.ZofDataSet()
    d.set_reference_image("kept")
    for setter in (d.set_reference_image, d.set_deformed_image):
        with pytest.raises(TypeError):
            setter(None)
        with pytest.raises(ValueError, match="must not contain a NUL character"):
            setter("a\0b")
    assert d.reference_image() == "kept" and d.deformed_image() == ""


# AOI access and views.

@pytest.mark.parametrize("index", [2, -1, 100])
def test_data_index_errors(rerod, two_aois, index):
    message = r"^Index %d outside valid range \(0, 1\)$" % index
    with pytest.raises(IndexError, match=message):
        two_aois.data(index)
    with pytest.raises(IndexError, match=message):
        two_aois[index]


def test_item_access_conversions(rerod, two_aois):
    assert two_aois[1.9].num_columns() == 4
    with pytest.raises(TypeError, match="^an integer is required$"):
        two_aois["1"]
    with pytest.raises(OverflowError):
        two_aois[2 ** 40]
    with pytest.raises(TypeError):
        two_aois[0] = None


def test_iteration_gives_new_views_in_order(rerod, two_aois):
    views = list(two_aois)
    assert [v.num_columns() for v in views] == [3, 4]
    a, b = two_aois.data(0), two_aois.data(0)
    assert a is not b
    a.set_value(1, "X", 5.5)
    assert b.value(1, 0) == 5.5 and values_of(two_aois, "X")[1] == 5.5


def test_view_keeps_its_data_set_alive(rerod):
    view = oi.data_set(rerod, [oi.plate(2, 2)]).data(0)
    gc.collect()
    assert view.num_rows() == 2 and view.as_array(["X"])["X"].tolist() == [0, 1, 0, 1]


@pytest.mark.parametrize("keep", [lambda s: s.data(0), lambda s: [s.data(0), {"v": s.data(1)}]])
def test_a_data_set_that_keeps_its_views_is_freed(rerod, keep):
    class Keeping(rerod.ZofDataSet):
        pass
    s = Keeping()
    s.load_from_data(oi.image([oi.plate(2, 2), oi.plate(1, 3)]), None)
    s.keep = keep(s)
    dead = weakref.ref(s)
    del s
    gc.collect()
    assert dead() is None


def test_view_of_replaced_aois_is_refused(rerod, two_aois, tmp_path):
    raw = two_aois.export_raw()
    view = two_aois.data(0)
    message = "^C\\+\\+ object pointer for ZofData has not been initialized properly.$"
    two_aois.load_from_data(raw, None)
    for call in (view.num_rows, lambda: view.value(0, 0), view.clear, view.copy,
                 lambda: view.set_values(0, [0] * 6), lambda: rerod.ZofData(view)):
        with pytest.raises(ValueError, match=message):
            call()
    fresh = two_aois.data(0)
    path = str(tmp_path / "x.out")
    two_aois.save(path)
    two_aois.load(path)
    with pytest.raises(ValueError, match=message):
        fresh.num_rows()
    assert two_aois.data(0).num_rows() == 2


def test_copy_of_a_view_outlives_its_data_set(rerod):
    d = oi.data_set(rerod, [oi.plate(2, 2)])
    own = d.data(0).copy()
    d.load_from_data(oi.image(), None)
    del d
    gc.collect()
    assert own.as_array(["X"])["X"].tolist() == [0, 1, 0, 1]


def test_views_of_a_copied_data_set_point_into_the_copy(rerod, two_aois):
    view = two_aois.data(0)
    other = two_aois.copy()
    other.data(0).set_value(0, 0, 3.0)
    assert view.value(0, 0) == 0.0


# get_values

def test_get_values_lays_out_all_points(rerod, two_aois):
    result = two_aois.get_values(["X", "Y"])
    assert result.dtype == np.dtype([("X", np.float32), ("Y", np.float32)])
    assert result.shape == (10,)
    assert result["X"].tolist() == [0, 1, 2, 0, 1, 2, 10, 11, 12, 13]
    assert result["Y"].tolist() == [0, 0, 0, 1, 1, 1, 0, 0, 0, 0]
    assert two_aois.get_values(("Y",)).dtype.names == ("Y",)


@pytest.mark.parametrize("name", ["missing", "x", "described"])
def test_get_values_needs_the_name_in_every_aoi(rerod, name):
    d = oi.data_set(rerod, [oi.plate(1, 2), oi.aoi(1, 1, [oi.variable("only", [1], 6, "described")])])
    with pytest.raises(ValueError, match="^Could not find variable " + name + "$"):
        d.get_values([name])


def test_get_values_checks_names_before_sizing(rerod):
    # About 2**31 points without a single value: nothing to read, nothing to allocate.
    d = oi.data_set(rerod, [oi.plate(1, 2), oi.aoi(65536, 32767)])
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="^Could not find variable X$"):
            d.get_values(["X"])
        assert d.get_values([]).shape == (65536 * 32767 + 2,)
        assert tracemalloc.get_traced_memory()[1] < 2 ** 20
    finally:
        tracemalloc.stop()


def test_get_values_dtype_errors_pass_through(rerod, two_aois):
    with pytest.raises(ValueError):
        two_aois.get_values(["X", "X"])
    with pytest.raises(TypeError):
        two_aois.get_values([1])


def test_get_values_without_aois(rerod):
    result = rerod.ZofDataSet().get_values(["a", "b"])
    assert result.shape == (0,) and result.dtype.names == ("a", "b")


# set_values

def test_set_values_round_trip_and_rounding(rerod, two_aois):
    before = two_aois.export_raw()
    assert two_aois.set_values(two_aois.get_values(["X", "Y"])) is None
    assert two_aois.export_raw() == before
    array = np.zeros(10, dtype=[("X", np.float32)])
    array["X"] = 0.1
    two_aois.set_values(array)
    assert set(values_of(two_aois, "X")) == {0.10000000149011612}


@pytest.mark.parametrize("column", [
    [2.5] * 10,
    np.full(10, 2.5),
    np.full(10, 2.5, dtype=np.float32),
    np.full(12, 2.5, dtype=">f4"),
    np.full(20, 2.5)[::2],
    tuple([2.5] * 10),
    np.full(10, 2.5).astype(np.float16),
])
def test_set_values_columns(rerod, two_aois, column):
    two_aois.set_values({"Y": column})
    assert values_of(two_aois, "Y") == [2.5] * 10


def test_set_values_integer_columns_round_like_float(rerod):
    d = oi.data_set(rerod, [oi.aoi(1, 2, [oi.variable("v", [0, 0])])])
    big = 2 ** 53 + 2 ** 29 + 1  # rounds differently when taken to float32 directly
    for column in ([big, 3], np.array([big, 3], dtype=np.int64)):
        d.set_values({"v": column})
        assert values_of(d, "v") == [float(np.float32(float(big))), 3.0]


@pytest.mark.parametrize("write", [
    lambda d, column: d.set_values({"Y": column}),
    lambda d, column: [d.data(k).set_values("Y", column[o:o + n]) for k, o, n in ((0, 0, 6), (1, 6, 4))],
    lambda d, column: d.add_variable("Y", "", values=column),
], ids=["ZofDataSet.set_values", "ZofData.set_values", "add_variable"])
@pytest.mark.parametrize("kind", ["list", "float64 array"])
def test_values_beyond_float32_become_infinities_quietly(rerod, two_aois, write, kind):
    column = [1e300, -1e300, 3.0] * 3 + [1e39]
    if kind != "list":
        column = np.array(column)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        write(two_aois, column)
    stored = []
    for d in two_aois:  # the last variable Y: the one written or added
        last = max(i for i in range(d.num_variables()) if d.variable_name(i) == "Y")
        stored += [d.value(g, last) for g in range(d.matrix_size())]
    assert stored == [np.inf, -np.inf, 3.0] * 3 + [np.inf]


def test_set_values_size_error_writes_nothing(rerod, two_aois):
    before = two_aois.export_raw()
    with pytest.raises(IndexError, match=r"^Size mismatch. Matrix size is 4 while values are 3.$"):
        two_aois.set_values({"Y": [1.0] * 10, "X": [1.0] * 9})
    assert two_aois.export_raw() == before


def test_set_values_checks_names_in_every_aoi_first(rerod):
    d = oi.data_set(rerod, [oi.plate(1, 2), oi.aoi(1, 1, [oi.variable("X", [5])])])
    before = d.export_raw()
    with pytest.raises(ValueError, match="^Could not find variable Y$"):
        d.set_values({"X": [1, 2, 3], "Y": [1, 2, 3]})
    assert d.export_raw() == before


def test_set_values_longer_columns_are_cut(rerod, two_aois):
    two_aois.set_values({"X": list(range(15))})
    assert values_of(two_aois, "X") == list(range(10))


@pytest.mark.parametrize("variables, error, message", [
    ([("X", [1])], ValueError, "^Expected dict or numpy structured array.$"),
    ({"X": 5}, TypeError, "^'int' object is unsliceable$"),
    ({"X": ["a"] * 10}, TypeError, None),
    (np.zeros(10), TypeError, None),
])
def test_set_values_errors(rerod, two_aois, variables, error, message):
    before = two_aois.export_raw()
    with pytest.raises(error, match=message):
        two_aois.set_values(variables)
    assert two_aois.export_raw() == before


def test_set_values_without_aois(rerod):
    assert rerod.ZofDataSet().set_values({"anything": 5}) is None


# range and sum_range

def ranged(rerod, values, correlation, values1=None):
    variables = [oi.variable("v", values, 6, "desc"), oi.variable("Correlation", correlation, 5)]
    if values1 is not None:
        variables.append(oi.variable("w", values1))
    return oi.data_set(rerod, [oi.aoi(1, len(values), variables)])


@pytest.mark.parametrize("values, correlation, expected", [
    ([-100, 1, 5], [-1, 0, 2], (1.0, 5.0)),
    ([3, 3], [0, 0], (3.0, 3.0)),
    ([np.nan, 2, 7, np.nan], [0, 0, 0, 0], (2.0, 7.0)),
    ([4, np.nan], [0, 0], (4.0, 4.0)),
    ([1, 9], [np.nan, 0], (1.0, 9.0)),  # a NaN correlation does not mark a point invalid here
    ([0.1, 2], [0, 0], (float(np.float32(0.1)), 2.0)),
])
def test_range(rerod, values, correlation, expected):
    d = ranged(rerod, values, correlation)
    assert d.range("v") == expected
    assert d.range("desc") == expected


@pytest.mark.parametrize("values, correlation", [([1, 2], [-1, -1]), ([np.nan], [0])])
def test_range_without_qualifying_point(rerod, values, correlation):
    with pytest.raises(ValueError, match="^Error in calculating range for 'v'.$"):
        ranged(rerod, values, correlation).range("v")


def test_range_skips_aois_without_the_variable_or_correlation(rerod):
    d = oi.data_set(rerod, [oi.aoi(1, 1, [oi.variable("exx", [50])]),
                            oi.aoi(1, 2, [oi.variable("Correlation", [0, 0], 5)]),
                            oi.aoi(1, 2, [oi.variable("exx", [-2, 3]),
                                          oi.variable("Correlation", [0, 0], 5)])])
    assert d.range("exx") == (-2.0, 3.0)
    with pytest.raises(ValueError, match="^Error in calculating range for 'exx'.$"):
        oi.data_set(rerod, [oi.aoi(1, 1, [oi.variable("exx", [50])])]).range("exx")


@pytest.mark.parametrize("v, w, expected", [
    ([1, 2], [10, -5], (-3.0, 11.0)),
    ([1, np.nan, 4], [1, 1, 1], (2.0, 5.0)),
])
def test_sum_range(rerod, v, w, expected):
    assert ranged(rerod, v, [0] * len(v), w).sum_range("v", "w") == expected


def test_sum_range_error(rerod):
    with pytest.raises(ValueError) as err:
        ranged(rerod, [1], [0], [1]).sum_range("v", "nope")
    assert str(err.value) == "Error in calculating range for the sum of variables 'v' and 'nope'."


# add_variable and add_variables

def test_add_variable_defaults(rerod, two_aois):
    assert two_aois.add_variable("exx", "strain xx") == "exx"
    for d in two_aois:
        last = d.num_variables() - 1
        assert (d.variable_name(last), d.variable_description(last), d.variable_type(last)) == \
            ("exx", "strain xx", rerod.ZofDataVariableType.Unknown)
    assert values_of(two_aois, "exx") == [0.0] * 10


@pytest.mark.parametrize("values", [[1.0] * 10, np.ones(10, dtype=np.float32), np.ones(12), range(1, 2)])
def test_add_variable_with_values(rerod, two_aois, values):
    if len(values) < 10:
        with pytest.raises(IndexError, match=r"^Size mismatch. Matrix size is 6 while values are 1.$"):
            two_aois.add_variable("e", "", rerod.ZofDataVariableType.Strain, values)
        assert two_aois.data(0).num_variables() == 3  # nothing added anywhere
        return
    two_aois.add_variable("e", "", rerod.ZofDataVariableType.Strain, values=values)
    assert values_of(two_aois, "e") == [1.0] * 10
    assert two_aois.data(1).variable_type(3) is rerod.ZofDataVariableType.Strain


def test_add_variable_size_error_in_a_later_aoi_adds_nothing(rerod, two_aois):
    before = two_aois.export_raw()
    with pytest.raises(IndexError, match=r"^Size mismatch. Matrix size is 4 while values are 2.$"):
        two_aois.add_variable("e", "", rerod.ZofDataVariableType.Strain, [1.0] * 8)
    assert two_aois.export_raw() == before


def test_add_variable_twice_keeps_both(rerod, two_aois):
    two_aois.add_variable("X", "again", rerod.ZofDataVariableType.Unknown, [7.0] * 10)
    d = two_aois.data(0)
    assert [d.variable_name(i) for i in range(d.num_variables())] == ["X", "Y", "Correlation", "X"]
    assert d.value(0, 3) == 7.0 and values_of(two_aois, "X")[:3] == [0, 1, 2]


def test_add_variable_stores_any_type_code(rerod, two_aois):
    class Code:
        value = 1234
    two_aois.add_variable("odd", "", Code())
    assert two_aois.data(0).num_variables() == 4
    with pytest.raises(ValueError):
        two_aois.data(0).variable_type(3)  # no enumeration member has that code
    with pytest.raises(OverflowError):
        two_aois.add_variable("big", "", type("Big", (), {"value": 2 ** 31})())
    with pytest.raises(AttributeError):
        two_aois.add_variable("plain", "", 4)
    assert two_aois.data(0).num_variables() == 4


def test_add_variable_without_aois(rerod):
    d = rerod.ZofDataSet()
    assert d.add_variable("a", "b") == ""
    assert d.add_variable("a", "b", 4) == ""  # the type is read per AOI
    assert d.add_variables({"a": "x"}) == [""]


def test_add_variable_name_errors(rerod, two_aois):
    with pytest.raises(TypeError):
        two_aois.add_variable(None, "d")
    with pytest.raises(TypeError, match="^Argument 'variable_description' has incorrect type"):
        two_aois.add_variable("n", 5)
    for args in (("a\0b", "d"), ("n", "d\0")):
        with pytest.raises(ValueError, match="must not contain a NUL character"):
            two_aois.add_variable(*args)
    assert two_aois.data(0).num_variables() == 3


def test_add_variable_values_must_be_numbers(rerod, two_aois):
    with pytest.raises(TypeError):
        two_aois.add_variable("e", "", rerod.ZofDataVariableType.Unknown, ["a"] * 10)
    with pytest.raises(TypeError):
        two_aois.add_variable("e", "", rerod.ZofDataVariableType.Unknown, 5)
    assert two_aois.data(0).num_variables() == 3


def test_add_variables(rerod, two_aois):
    assert two_aois.add_variables({"a": "first", "b": "second"}) == ["a", "b"]
    d = two_aois.data(1)
    assert [(d.variable_name(i), d.variable_description(i)) for i in (3, 4)] == \
        [("a", "first"), ("b", "second")]
    assert d.variable_type(4) is rerod.ZofDataVariableType.Unknown


def test_added_variable_survives_a_round_trip(rerod, two_aois):
    two_aois.add_variable("exx", "strain", rerod.ZofDataVariableType.Strain, np.arange(10))
    other = rerod.ZofDataSet()
    other.load_from_data(two_aois.export_raw(), None)
    assert values_of(other, "exx") == list(range(10))
