"""Spatial queries: global and pixel lookups, arc length, triangulation and
AOI areas, and the lookup tree that must follow every change of positions."""
import numpy as np
import pytest

import out_image as oi


def grid(rows, columns, invalid=(), shift=0.0, layout=oi.LAYOUT_2, values=None, drop=(),
         extra=()):
    """An AOI record at unit spacing: X = column + shift, Y = row (type 1),
    Z, U, V, W zero, Correlation 0 (-1 at the invalid grid indices), pixel
    positions x = 10 column, y = 10 row (type 0) and T = X + 4 Y. values
    replaces variables by name; drop leaves variables out; extra adds
    variable blocks."""
    size = rows * columns
    g = np.arange(size)
    correlation = np.zeros(size)
    correlation[list(invalid)] = -1
    zero = np.zeros(size)
    columns_of = g % columns if columns else g
    rows_of = g // columns if columns else g
    content = {"X": (columns_of + shift, 1), "Y": (rows_of, 1), "Z": (zero, 1),
               "U": (zero, 3), "V": (zero, 3), "W": (zero, 3),
               "Correlation": (correlation, 5), "x": (10.0 * columns_of, 0),
               "y": (10.0 * rows_of, 0), "T": (columns_of + shift + 4.0 * rows_of, 6)}
    for name, data in (values or {}).items():
        content[name] = (np.asarray(data, dtype=float), content[name][1])
    blocks = [oi.variable(name, data, code) for name, (data, code) in content.items()
              if name not in drop]
    return oi.aoi(rows, columns, blocks + list(extra), layout=layout)


@pytest.fixture
def plate(rerod):
    """A data set with one 4 x 5 AOI."""
    return oi.data_set(rerod, [grid(4, 5)])


# ZofData.at_global_xy

@pytest.mark.parametrize("use_tree", [False, True])
def test_at_global_xy_interpolates(plate, use_tree):
    aoi = plate.data(0)
    x_index = aoi.variable_index("X")
    assert aoi.at_global_xy(1.4, 1.3, ["T", "X", x_index], use_tree) == pytest.approx(
        [1.4 + 4 * 1.3, 1.4, 1.4], abs=1e-5)
    assert aoi.at_global_xy(1.4, 1.3, [], use_tree=use_tree) == []
    assert aoi.at_global_xy(4.0, 3.0, ["X"], use_tree) == [4.0]  # the corner counts
    assert aoi.at_global_xy(4.001, 3.0, ["X"], use_tree) is None


@pytest.mark.parametrize("variables, error, message", [
    ([True], ValueError, "Expected integer or string for variable"),
    ([1.0], ValueError, "Expected integer or string for variable"),
    ([np.int32(0)], ValueError, "Expected integer or string for variable"),
    (["X", "nope"], IndexError, "Variable index out of range."),
    ([10], IndexError, "Variable index out of range."),
    ([-1], IndexError, "Variable index out of range."),
    ([2 ** 70], IndexError, "Variable index out of range."),
])
def test_at_global_xy_variable_errors(plate, variables, error, message):
    aoi = plate.data(0)
    assert aoi.num_variables() == 10
    with pytest.raises(error, match="^" + message + "$"):
        aoi.at_global_xy(1.5, 1.5, variables)
    # Outside the AOI the list is not looked at.
    assert aoi.at_global_xy(100, 100, variables) is None


def test_at_global_xy_needs_coordinates_and_displacements(rerod):
    aoi = oi.data_set(rerod, [grid(3, 3, drop=("U",))]).data(0)
    assert aoi.at_global_xy(0.5, 0.5, ["X"]) is None
    assert aoi.at_global_xy(0.5, 0.5, ["X"], True) is None


def test_failed_tree_build_is_logged_once_and_answered(rerod, capfd):
    aoi = oi.data_set(rerod, [grid(3, 3, invalid=[4])]).data(0)
    capfd.readouterr()
    for _ in range(3):
        assert aoi.at_global_xy(1.5, 1.5, ["T"], True) == pytest.approx([7.5])
    assert capfd.readouterr().err == (
        "Caught an exception while building tree: point storage must have at least one point\n")
    # Arc lengths with and without the tree agree.
    assert aoi.arclength((0, 0.2), (2, 0.2), 99) == aoi.arclength((0, 0.2), (2, 0.2), 100) == 2.0


# The lookup tree never answers from positions that have since changed: every
# way of writing values drops it.

def shift_by_set_value(data_set):
    aoi = data_set.data(0)
    for n in range(aoi.matrix_size()):
        aoi.set_value(n, "X", aoi.value(n, aoi.variable_index("X")) + 10)


def shift_by_set_values(data_set):
    aoi = data_set.data(0)
    aoi.set_values("X", aoi.as_array(["X"])["X"] + 10)


def shift_by_data_set_values(data_set):
    data_set.set_values({"X": data_set.get_values(["X"])["X"] + 10})


def shift_by_loading(data_set):
    data_set.load_from_data(oi.image([grid(4, 5, shift=10.0)]), None)


@pytest.mark.parametrize("shift", [shift_by_set_value, shift_by_set_values,
                                   shift_by_data_set_values, shift_by_loading])
def test_tree_follows_changed_positions(plate, shift):
    assert plate.data(0).at_global_xy(1.4, 1.3, ["X"], True) == pytest.approx([1.4])
    shift(plate)
    aoi = plate.data(0)
    assert aoi.at_global_xy(1.4, 1.3, ["X"], True) is None
    assert aoi.at_global_xy(11.4, 1.3, ["X"], True) == pytest.approx([11.4])
    assert aoi.arclength((11, 1), (13, 1), 200) == pytest.approx(2.0)


def test_tree_is_dropped_by_clear(plate):
    aoi = plate.data(0)
    assert aoi.at_global_xy(1.4, 1.3, ["X"], True) is not None
    aoi.clear()
    assert aoi.at_global_xy(1.4, 1.3, ["X"], True) is None


def test_tree_of_a_copy_is_its_own(plate):
    view = plate.data(0)
    assert view.at_global_xy(1.4, 1.3, ["X"], True) is not None
    copy = view.copy()
    copy.set_values("X", copy.as_array(["X"])["X"] + 10)
    assert copy.at_global_xy(11.4, 1.3, ["X"], True) == pytest.approx([11.4])
    assert view.at_global_xy(1.4, 1.3, ["X"], True) == pytest.approx([1.4])


# ZofData.lookup_variables

def test_lookup_variables(plate):
    aoi = plate.data(0)
    assert aoi.lookup_variables(25, 15, ["T", "X"]) == [2.5 + 6.0, 2.5]
    assert aoi.lookup_variables(25, 15, []) == []
    assert aoi.lookup_variables(25, 15, ["T", "nope"]) is None
    assert aoi.lookup_variables(45, 15, ["T"]) is None
    with pytest.raises(AttributeError):
        aoi.lookup_variables(25, 15, ["T", 3])


def test_lookup_variables_needs_layout_2(rerod):
    aoi = oi.data_set(rerod, [grid(2, 2, layout=0xA0110000)]).data(0)
    assert aoi.lookup_variables(5, 5, ["X"]) is None


# ZofData.arclength

def test_arclength(plate):
    aoi = plate.data(0)
    assert aoi.arclength((0, 0), [4, 3], 10) == pytest.approx(5.0)
    assert aoi.arclength((0, 1), (10, 1), 10) == pytest.approx(4.0)  # up to the last hit
    assert aoi.arclength((7, 7), (9, 9), 10) is None
    assert aoi.arclength((0, 0), (1, 1), 0) is None
    assert aoi.arclength((0, 0), (1, 1), -1) is None
    assert aoi.arclength((4, 3), (9, 9), 1) == 0.0


def test_arclength_is_rounded_to_float32(plate):
    length = plate.data(0).arclength((0.1, 0.3), (3.7, 2.9), 7)
    expected = float(np.hypot(3.6, 2.6))
    assert length == float(np.float32(length))
    assert length == pytest.approx(expected, abs=1e-5)


@pytest.mark.parametrize("a, b, error, message", [
    ((0, 0, 0), (1, 1), IndexError, "The point size should be 2"),
    ((0, 0), [1], IndexError, "The point size should be 2"),
    (np.array([0.0, 0.0]), (1, 1), TypeError, "Expected array or tuple."),
    ((0, 0), range(2), TypeError, "Expected array or tuple."),
    ((0, "1"), (1, 1), TypeError, None),
])
def test_arclength_point_errors(plate, a, b, error, message):
    with pytest.raises(error, match=None if message is None else "^" + message + "$"):
        plate.data(0).arclength(a, b, 10)


def test_arclength_follows_the_surface(rerod):
    size = 25
    x = np.arange(size) % 5
    aoi = oi.data_set(rerod, [grid(5, 5, values={"W": x})]).data(0)
    assert aoi.arclength((0, 1), (4, 1), 20) == pytest.approx(4 * np.sqrt(2), abs=1e-5)


# ZofDataSet.triangulation

def test_triangulation_indexes_get_values(rerod):
    data_set = oi.data_set(rerod, [grid(2, 2), grid(3, 3, invalid=[4])])
    triangles = data_set.triangulation()
    assert triangles.dtype == np.int32 and triangles.shape == (6, 3)
    assert triangles.tolist() == [[0, 1, 2], [1, 3, 2],
                                  [4, 5, 7], [5, 6, 9], [11, 10, 7], [12, 11, 9]]
    assert triangles.max() < len(data_set.get_values(["X"]))


def test_triangulation_sub_sampling(rerod):
    data_set = oi.data_set(rerod, [grid(2, 2, layout=0xA0110000), grid(4, 9)])
    assert data_set.triangulation(2).tolist() == [
        [4, 6, 22], [6, 24, 22], [6, 8, 24], [8, 26, 24], [8, 10, 26], [10, 28, 26]]
    assert data_set.triangulation(4) is None
    assert oi.data_set(rerod, [grid(1, 5)]).triangulation() is None
    assert rerod.ZofDataSet().triangulation() is None


def test_triangulation_and_area_past_a_huge_grid_without_variables(rerod):
    """An AOI of 65536 x 32767 points and no variables takes a few bytes of
    image: it gives no triangle and no area, allocates nothing for its grid
    and keeps the other AOIs' triangles and areas."""
    data_set = oi.data_set(rerod, [grid(2, 2), oi.aoi(65536, 32767), grid(2, 2)])
    o = 4 + 65536 * 32767
    assert data_set.triangulation().tolist() == [[0, 1, 2], [1, 3, 2], [o, o + 1, o + 2], [o + 1, o + 3, o + 2]]
    assert data_set.aoi_area() == 2.0 and data_set.aoi_area(1) is None


@pytest.mark.parametrize("sub_sample", [0, 5, -1])
def test_triangulation_sub_sample_range(plate, sub_sample):
    with pytest.raises(ValueError, match=r"^sub_sample must be in range \[1,4\], got {}$".format(sub_sample)):
        plate.triangulation(sub_sample)


# ZofDataSet.aoi_area

def test_aoi_area(rerod):
    stretched = grid(2, 2, values={"U": [0, 1, 0, 1]})
    tilted = grid(2, 2, values={"W": [0, 1, 0, 1]})
    data_set = oi.data_set(rerod, [grid(2, 2), stretched, tilted])
    assert data_set.aoi_area(0) == 1.0
    assert data_set.aoi_area(1) == 2.0
    assert data_set.aoi_area(2) == float(np.float32(np.sqrt(2)))
    assert data_set.aoi_area() == 1.0 + 2.0 + float(np.float32(np.sqrt(2)))


def test_aoi_area_without_result(rerod):
    data_set = oi.data_set(rerod, [grid(2, 2, drop=("W",)), grid(2, 2, layout=0xA0110000)])
    assert data_set.aoi_area(0) is None
    assert data_set.aoi_area(1) == 0.0  # no triangle: 0, not None
    assert data_set.aoi_area() == 0.0
    assert oi.data_set(rerod, [grid(2, 2, drop=("W",))]).aoi_area() is None
    assert oi.data_set(rerod, [grid(2, 2, invalid=[0, 1, 2, 3])]).aoi_area() == 0.0


@pytest.mark.parametrize("count, aoi, message", [
    (2, 2, "Index 2 outside valid range (0, 1)"),
    (0, 0, "Index 0 outside valid range (0, -1)"),
])
def test_aoi_area_index_error(rerod, count, aoi, message):
    data_set = oi.data_set(rerod, [grid(2, 2)] * count)
    with pytest.raises(IndexError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        data_set.aoi_area(aoi)


# ZofDataSet.at_global_xy and lookup_variables ask the AOIs in order.

@pytest.fixture
def overlapping(rerod):
    """Two AOIs: the second shifted by 2 in X and holding a variable S."""
    second = grid(3, 3, shift=2.0, extra=[oi.variable("S", np.full(9, 5.0))])
    return oi.data_set(rerod, [grid(3, 3), second])


@pytest.mark.parametrize("use_tree", [False, True])
def test_data_set_at_global_xy(overlapping, use_tree, rerod):
    assert overlapping.at_global_xy(2.0, 1.0, ["T"], use_tree) == pytest.approx([6.0])
    assert overlapping.at_global_xy(3.5, 1.0, ["T"], use_tree) == pytest.approx([7.5])
    assert overlapping.at_global_xy(9.0, 1.0, [1.5], use_tree) is None
    with pytest.raises(IndexError, match="^Variable index out of range.$"):
        overlapping.at_global_xy(1.0, 1.0, ["S"], use_tree)
    assert rerod.ZofDataSet().at_global_xy(0, 0, ["X"]) is None


def test_data_set_lookup_variables(overlapping, rerod):
    # Pixel positions of both AOIs are the same; only the second has S.
    assert overlapping.lookup_variables(5, 5, ["T"]) == [2.5]
    assert overlapping.lookup_variables(5, 5, ["S"]) == [5.0]
    assert overlapping.lookup_variables(50, 5, ["T"]) is None
    with pytest.raises(AttributeError):
        overlapping.lookup_variables(5, 5, [1])
    assert rerod.ZofDataSet().lookup_variables(0, 0, ["X"]) is None


@pytest.mark.parametrize("cls, method, signature, summary, following", [
    ("ZofData", "at_global_xy",
     "ZofData.at_global_xy(self, float x, float y, variable_list, bool use_tree=False) -> list[float] | None",
     "Returns the values of a set of variables at a specific global position.", "Args:"),
    ("ZofData", "lookup_variables",
     "ZofData.lookup_variables(self, float x, float y, variable_list) -> list[float] | None",
     "Returns the values of a set of variables at a specific pixel position.", "Args:"),
    ("ZofData", "arclength", "ZofData.arclength(self, point_a, point_b, int steps) -> float | None",
     "Returns the arclength between two points.",
     "The points are defined by their x,y coordinates only."),
    ("ZofDataSet", "triangulation", "ZofDataSet.triangulation(self, int sub_sample=1) -> np.ndarray",
     "Returns a triangulation for the dataset.", "Args:"),
    ("ZofDataSet", "aoi_area", "ZofDataSet.aoi_area(self, int aoi=-1) -> float | None",
     "Returns the area for a specific AOI or the sum of the areas of all AOIs.", "Args:"),
    ("ZofDataSet", "at_global_xy",
     "ZofDataSet.at_global_xy(self, float x, float y, variable_list, bool use_tree=False) -> list[float] | None",
     "Returns the values of a set of variables at a specific global position.", "Args:"),
    ("ZofDataSet", "lookup_variables",
     "ZofDataSet.lookup_variables(self, float x, float y, variable_list) -> list[float] | None",
     "Returns the values of a set of variables at a specific pixel position.", "Args:"),
])
def test_docstring_paragraphs(rerod, cls, method, signature, summary, following):
    # help() shows the signature, the summary, then the arguments (only the
    # arc length has a paragraph of its own in between).
    paragraphs = [p.strip() for p in getattr(getattr(rerod, cls), method).__doc__.split("\n\n")]
    assert paragraphs[:2] == [signature, summary]
    assert paragraphs[2].startswith(following)
