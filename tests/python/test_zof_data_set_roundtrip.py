"""Every data set the API can produce encodes to an image that decodes back
to it: a property over random data sets (empty ones, AOIs emptied by
ZofData.clear(), AOIs with zero rows or columns, AOIs without variables)."""
import numpy as np
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.extra.numpy import arrays

import out_image as oi

TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=6)
NAMES = st.one_of(st.sampled_from(["X", "Y", "Z", "U", "V", "W", "x_c", "y_c", "u_c", "v_c", "x", "y",
                                   "u", "v", "exx", "Correlation"]), TEXT)
SHAPES = st.tuples(st.integers(0, 4), st.integers(0, 4))


@st.composite
def aoi_records(draw):
    rows, columns = draw(SHAPES)
    size = rows * columns
    variables = []
    for _ in range(draw(st.integers(0, 4))):
        values = draw(arrays(np.float32, size, elements=st.floats(width=32)))
        variables.append(oi.variable(draw(NAMES), values, draw(st.integers(0, 19)),
                                     draw(st.one_of(st.just(""), st.just("Sigma U"), TEXT))))
    return oi.aoi(rows, columns, variables, name=draw(TEXT))


@st.composite
def changes(draw):
    """What a script may do after loading: clear AOIs, add variables."""
    return draw(st.lists(st.one_of(
        st.tuples(st.just("clear"), st.integers(0, 3)),
        st.tuples(st.just("add"), NAMES, TEXT, st.integers(0, 19), st.booleans())), max_size=4))


def canonical(data_set):
    """What must survive a round trip: per AOI its shape and its variables
    (in any order: decoding puts them into the canonical one), also on an
    AOI without points, whose variables hold no values."""
    result = []
    for d in data_set:
        variables = []
        for i in range(d.num_variables()):
            values = np.array([d.value(n, i) for n in range(d.matrix_size())], np.float32)
            variables.append((d.variable_name(i), d.variable_description(i),
                              d.variable_type(i).value, values.tobytes()))
        result.append((d.num_rows(), d.num_columns(), sorted(variables)))
    return data_set.reference_image(), data_set.deformed_image(), result


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(aois=st.lists(aoi_records(), max_size=3), reference=TEXT, deformed=TEXT, edits=changes(),
       data=st.data())
def test_round_trip(rerod, aois, reference, deformed, edits, data):
    original = oi.data_set(rerod, aois, reference, deformed)
    for edit in edits:
        if edit[0] == "clear":
            if original.num_data():
                original.data(edit[1] % original.num_data()).clear()
        else:
            _, name, description, code, with_values = edit
            values = []
            if with_values:
                values = data.draw(arrays(np.float32, original.matrix_size(), elements=st.floats(width=32)))
            original.add_variable(name, description, rerod.ZofDataVariableType(code), values)
    raw = original.export_raw()
    copy = rerod.ZofDataSet()
    copy.load_from_data(raw, None)
    assert canonical(copy) == canonical(original)
    # a decoded data set is a fixed point of the round trip
    again = rerod.ZofDataSet()
    again.load_from_data(copy.export_raw(), None)
    assert again.export_raw() == copy.export_raw()


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(aois=st.lists(aoi_records(), min_size=1, max_size=3), cut=st.integers(0, 10 ** 6),
       flips=st.lists(st.tuples(st.integers(0, 10 ** 6), st.integers(1, 255)), max_size=3))
def test_damaged_images_load_whole_or_not_at_all(rerod, aois, cut, flips):
    damaged = bytearray(oi.image(aois))
    for position, mask in flips:
        damaged[position % len(damaged)] ^= mask
    damaged = bytes(damaged[:len(damaged) - cut % len(damaged)])
    target = oi.data_set(rerod, [oi.plate(2, 2)], "kept.tif")
    target.set_file_name("kept.out")
    before = target.export_raw()
    view = target.data(0)
    try:
        target.load_from_data(damaged, "new.out")
    except ValueError as error:
        assert str(error) == "Unable to decode memory buffer"
        assert target.export_raw() == before and target.file_name() == "kept.out"
        assert view.num_rows() == 2
    else:
        assert target.file_name() == "new.out"
        again = rerod.ZofDataSet()
        again.load_from_data(target.export_raw(), None)
        assert canonical(again) == canonical(target)


def test_variables_added_to_a_cleared_aoi_survive(rerod):
    """The script's way to an AOI without points that has variables."""
    original = oi.data_set(rerod, [oi.plate(2, 2), oi.plate(1, 3)])
    original.data(0).clear()
    original.add_variable("W", "added", rerod.ZofDataVariableType.GlobalDisplacement)
    copy = rerod.ZofDataSet()
    copy.load_from_data(original.export_raw(), None)
    first = copy.data(0)
    assert (first.num_rows(), first.num_columns(), first.num_variables()) == (0, 0, 1)
    assert (first.variable_name(0), first.variable_description(0)) == ("W", "added")
    assert first.variable_type(0) == rerod.ZofDataVariableType.GlobalDisplacement
    assert [copy.data(1).variable_name(i) for i in range(4)] == ["X", "Y", "W", "Correlation"]
    assert canonical(copy) == canonical(original)
