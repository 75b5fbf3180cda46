import pytest

from messages import type_message


class ListSub(list):
    pass


def test_class_attributes(rerod):
    cls = rerod.AOIPolygon
    assert cls.__annotations__ == {
        "outline": "list[float] | None", "cutouts": "list[list[float]]",
        "subset_size": "int", "step_size": "int"}
    assert (cls.outline, cls.cutouts, cls.subset_size, cls.step_size) == (None, [], 29, 7)
    assert cls.__doc__.startswith("Implements a polygon with cutouts used to define AOIs.")
    methods = [name for name, value in vars(cls).items() if callable(value)]
    assert methods == ["__init__", "set_outline", "set_cutouts", "add_cutout",
                       "set_subset_size", "set_step_size"]


@pytest.mark.parametrize("args", [(), (None,)])
def test_new_polygon_defaults(rerod, args):
    polygon = rerod.AOIPolygon(*args)
    assert polygon.outline is None
    assert polygon.cutouts == []
    assert (polygon.subset_size, polygon.step_size) == (29, 7)


def test_outline_given_to_constructor_is_kept_itself(rerod):
    outline = [1, 2, 3, 4]
    polygon = rerod.AOIPolygon(outline=outline)
    assert polygon.outline is outline
    with pytest.raises(ValueError, match="^The size of the list is not even$"):
        rerod.AOIPolygon([1, 2, 3])


def test_every_polygon_has_its_own_cutouts(rerod):
    first, second = rerod.AOIPolygon(), rerod.AOIPolygon()
    first.add_cutout([1, 2])
    assert second.cutouts == []
    assert rerod.AOIPolygon.cutouts == []


def test_set_outline(rerod):
    polygon = rerod.AOIPolygon()
    outline = [1.5, 2.5]
    polygon.set_outline(outline)
    outline.append(3)
    assert polygon.outline is outline  # later changes by the caller show through
    polygon.set_outline([])
    assert polygon.outline == []
    with pytest.raises(ValueError, match="^The size of the list is not even$"):
        polygon.set_outline([1])
    assert polygon.outline == []


@pytest.mark.parametrize("method, name", [
    ("set_outline", "outline"), ("add_cutout", "cutout"), ("set_cutouts", "cutouts")])
@pytest.mark.parametrize("value, given", [
    ((1, 2), "tuple"), (None, "NoneType"), (ListSub([1, 2]), "ListSub"), ("12", "str")])
def test_list_arguments_are_tested_exactly(rerod, method, name, value, given):
    polygon = rerod.AOIPolygon([1, 2])
    with pytest.raises(TypeError) as err:
        getattr(polygon, method)(value)
    assert str(err.value) == type_message(name, "list", given)
    assert (polygon.outline, polygon.cutouts) == ([1, 2], [])


def test_constructor_refuses_a_tuple(rerod):
    with pytest.raises(TypeError) as err:
        rerod.AOIPolygon((1, 2))
    assert str(err.value) == type_message("outline", "list", "tuple")


def test_add_cutout_appends_the_list_itself(rerod):
    polygon = rerod.AOIPolygon()
    a, b = [1, 2], [3, 4, 5, 6]
    polygon.add_cutout(a)
    polygon.add_cutout(cutout=b)
    assert polygon.cutouts[0] is a and polygon.cutouts[1] is b
    with pytest.raises(ValueError, match="^The size of the list is not even$"):
        polygon.add_cutout([1, 2, 3])
    assert polygon.cutouts == [a, b]


def test_set_cutouts(rerod):
    polygon = rerod.AOIPolygon()
    polygon.set_cutouts([[1, 2], [3, 4]])
    assert polygon.cutouts == [[1, 2], [3, 4]]
    polygon.set_cutouts(polygon.cutouts)  # emptied before it is walked
    assert polygon.cutouts == []
    polygon.set_cutouts([[1, 2]])
    polygon.set_cutouts([])
    assert polygon.cutouts == []


@pytest.mark.parametrize("bad, error, message", [
    ((5, 6), TypeError, type_message("cutout", "list", "tuple")),
    ([5], ValueError, "The size of the list is not even"),
])
def test_set_cutouts_stops_at_a_refused_cutout(rerod, bad, error, message):
    polygon = rerod.AOIPolygon()
    polygon.add_cutout([9, 9])
    with pytest.raises(error) as err:
        polygon.set_cutouts([[1, 2], bad, [3, 4]])
    assert str(err.value) == message
    assert polygon.cutouts == [[1, 2]]  # cleared, plus those before the refused one


@pytest.mark.parametrize("value, message", [
    (8, "The subset size should be an odd number"),
    (0, "The subset size should be an odd number"),
    (7, "The subset size should be between 9 and 151"),
    (153, "The subset size should be between 9 and 151"),
    (-1, "The subset size should be between 9 and 151"),
    (10**30 + 1, "The subset size should be between 9 and 151"),
])
def test_subset_size_refused(rerod, value, message):
    polygon = rerod.AOIPolygon()
    with pytest.raises(ValueError) as err:
        polygon.set_subset_size(value)
    assert str(err.value) == message
    assert polygon.subset_size == 29


@pytest.mark.parametrize("value", [9, 31, 151])
def test_subset_size_accepted(rerod, value):
    polygon = rerod.AOIPolygon()
    polygon.set_subset_size(subset_size=value)
    assert polygon.subset_size == value


@pytest.mark.parametrize("value", [0, 31, -5])
def test_step_size_refused(rerod, value):
    polygon = rerod.AOIPolygon()
    with pytest.raises(ValueError, match="^The step size should be between 1 and 30$"):
        polygon.set_step_size(value)
    assert polygon.step_size == 7


@pytest.mark.parametrize("value", [1, 30])
def test_step_size_accepted(rerod, value):
    polygon = rerod.AOIPolygon()
    polygon.set_step_size(step_size=value)
    assert polygon.step_size == value


@pytest.mark.parametrize("method, name", [
    ("set_subset_size", "subset_size"), ("set_step_size", "step_size")])
@pytest.mark.parametrize("value, given", [
    (True, "bool"), (9.0, "float"), (None, "NoneType"), ("9", "str")])
def test_int_arguments_are_tested_exactly(rerod, method, name, value, given):
    with pytest.raises(TypeError) as err:
        getattr(rerod.AOIPolygon(), method)(value)
    assert str(err.value) == type_message(name, "int", given)


@pytest.mark.parametrize("call, message", [
    (lambda p: p.set_outline(), "set_outline() takes exactly 2 positional arguments (1 given)"),
    (lambda p: p.set_step_size(1, 2), "set_step_size() takes exactly 2 positional arguments (3 given)"),
    (lambda p: p.add_cutout([1, 2], [3, 4]), "add_cutout() takes exactly 2 positional arguments (3 given)"),
])
def test_argument_count(rerod, call, message):
    with pytest.raises(TypeError) as err:
        call(rerod.AOIPolygon())
    assert str(err.value) == message
