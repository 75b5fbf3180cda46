"""ZofDataSetIO: one reader and one writer behind one object."""
import os

import numpy as np
import pytest

from data_set_files import out_bytes, write_h5


def make_folder(path, names):
    path.mkdir()
    for name in names:
        (path / name).write_bytes(out_bytes(name))
    return str(path)


@pytest.fixture
def runs(tmp_path):
    return make_folder(tmp_path / "runs", ["s-1_0.out", "s-2_0.out"])


def test_class_layout(rerod):
    cls = rerod.ZofDataSetIO
    assert cls.__bases__ == (object,)
    assert cls.__annotations__ == {"dataset_reader": "ZofDataSetReader | None",
                                   "dataset_writer": "ZofDataSetWriter | None"}
    assert (cls.dataset_reader, cls.dataset_writer) == (None, None)
    methods = [n for n, v in vars(cls).items() if callable(v)]
    assert methods == ["__init__", "__getitem__", "__iter__", "reset", "set_reader",
                       "get_data_source", "get_dataset_list", "load_from_hdf5",
                       "load_from_directory", "load_from_project", "dataset", "set_output",
                       "set_output_prefix", "save"]
    assert cls.__doc__.startswith("Holds a pair of a ZofDataSetReader and a ZofDataSetWriter.")
    # Indexing and replacing the reader carry only their signature line.
    for method in ("__getitem__", "set_reader"):
        assert "\n" not in getattr(cls, method).__doc__


def test_pair_over_a_directory(rerod, runs):
    pair = rerod.ZofDataSetIO(runs)
    assert isinstance(pair.dataset_reader, rerod.ZofDataSetReader)
    assert pair.dataset_writer.output_dest == runs and not pair.dataset_writer.dest_is_h5
    assert pair.get_data_source() == runs
    assert pair.get_dataset_list() is pair.dataset_reader.get_dataset_list()
    data = pair[1]
    data.set_reference_image("changed")
    assert pair.save(data) == os.path.join(runs, "s-2_0.out")
    assert sorted(os.listdir(runs)) == ["s-1_0.out", "s-2_0.out"]
    assert [d.reference_image() for d in pair] == ["ref-s-1_0.out", "changed"]
    assert pair.dataset(os.path.join(runs, "s-1_0.out")).reference_image() == "ref-s-1_0.out"


def test_pair_over_an_hdf5_file(rerod, tmp_path):
    h5 = write_h5(tmp_path / "all.h5", ["1", "2"])
    pair = rerod.ZofDataSetIO(h5)
    data = pair[0]
    data.set_reference_image("changed")
    assert pair.save(data) == h5 + ":out:1"
    assert [d.reference_image() for d in pair] == ["changed", "ref-2"]


def test_pair_over_one_file_cannot_be_built(rerod, runs):
    with pytest.raises(AttributeError) as err:
        rerod.ZofDataSetIO(os.path.join(runs, "s-1_0.out"))
    assert str(err.value) == "ZofDatasetReader needs to be initialized"
    with pytest.raises(ValueError, match="Cannot find any valid files"):
        rerod.ZofDataSetIO([])


def test_indexing(rerod, runs):
    pair = rerod.ZofDataSetIO(runs)
    with pytest.raises(IndexError) as err:
        pair[2]
    assert err.value.args == ()
    assert pair[-1].reference_image() == "ref-s-2_0.out"
    with pytest.raises(IndexError):
        pair[-3]
    for wrong, got in ((True, "bool"), (np.int32(0), "int32"), ("0", "str")):
        with pytest.raises(TypeError) as err:
            pair[wrong]
        assert str(err.value) == "Argument 'idx' has incorrect type (expected int, got %s)" % got
    with pytest.raises(TypeError):
        len(pair)


def test_pair_without_reader(rerod, runs):
    pair = rerod.ZofDataSetIO(runs)
    pair.set_reader(None)
    assert pair.dataset_reader is None
    assert pair[0] is None and pair[10 ** 6] is None
    # Iteration ends instead of yielding None for ever.
    assert list(pair) == []
    assert [d for d in pair] == []
    with pytest.raises(AttributeError):
        pair.get_dataset_list()
    with pytest.raises(AttributeError):
        pair.load_from_directory(runs)


def test_output_is_kept_when_the_source_changes(rerod, tmp_path, runs):
    other = make_folder(tmp_path / "other", [])
    third = make_folder(tmp_path / "third", ["t-7_0.out"])
    pair = rerod.ZofDataSetIO(runs)
    pair.set_output(other)
    pair.set_output_prefix("p")
    pair.load_from_directory(third)
    assert pair.get_data_source() == third
    assert pair.save(pair[0]) == os.path.join(other, "p_t-7_0.out")
    assert os.listdir(third) == ["t-7_0.out"]


def test_set_reader_builds_a_new_writer(rerod, tmp_path, runs):
    other = make_folder(tmp_path / "other", [])
    pair = rerod.ZofDataSetIO(runs)
    pair.set_output(other)
    pair.set_output_prefix("p")
    h5 = write_h5(tmp_path / "all.h5", ["5"])
    reader = rerod.ZofDataSetReader(h5)
    pair.set_reader(reader)
    assert pair.dataset_reader is reader
    assert (pair.dataset_writer.output_dest, pair.dataset_writer.output_prefix) == (h5, None)
    assert pair.save(pair[0]) == h5 + ":out:5"
    # The pair's own reader, loaded elsewhere, takes the writer along.
    pair.load_from_directory(runs)
    assert pair.dataset_writer.output_dest == h5
    pair.set_reader(pair.dataset_reader)
    assert pair.dataset_writer.output_dest == runs
    # A reader the writer cannot follow: the pair keeps it and the old writer.
    writer = pair.dataset_writer
    single = rerod.ZofDataSetReader(os.path.join(runs, "s-1_0.out"))
    with pytest.raises(AttributeError, match="ZofDatasetReader needs to be initialized"):
        pair.set_reader(single)
    assert pair.dataset_reader is single and pair.dataset_writer is writer


def test_reset(rerod, runs):
    pair = rerod.ZofDataSetIO(runs)
    data = pair[0]
    reader, writer = pair.dataset_reader, pair.dataset_writer
    pair.reset()
    assert pair.dataset_reader is reader and pair.dataset_writer is writer
    assert pair.get_dataset_list() == [] and pair.get_data_source() is None
    with pytest.raises(IndexError):
        pair[0]
    assert list(pair) == []
    with pytest.raises(TypeError):
        pair.save(data)


def test_forwarded_errors_pass_unchanged(rerod, tmp_path, runs):
    pair = rerod.ZofDataSetIO(runs)
    with pytest.raises(ValueError) as err:
        pair.dataset("nothing")
    assert str(err.value) == "nothing not in dataset"
    with pytest.raises(NameError, match="Cannot open missing.h5."):
        pair.load_from_hdf5("missing.h5")
    with pytest.raises(NameError, match="Cannot find path 'missing'."):
        pair.load_from_directory("missing")
    (tmp_path / "broken.y3d").write_bytes(b"")
    with pytest.raises(ValueError, match="Could not process "):
        pair.load_from_project(str(tmp_path / "broken.y3d"))
    with pytest.raises(AttributeError, match="Only HDF5 files and directories"):
        pair.set_output("x.txt")
    with pytest.raises(NameError, match="A filename is required"):
        pair.save(rerod.ZofDataSet())


@pytest.mark.parametrize("method, argument, expected", [
    ("load_from_hdf5", "h5_file_name", "str"),
    ("load_from_directory", "directory", "str"),
    ("load_from_project", "project", "str"),
    ("dataset", "dataset_id", "str"),
    ("set_output", "output_dest", "str"),
    ("set_output_prefix", "output_prefix", "str"),
    ("save", "data", "revodu.rerod.rerod.ZofDataSet"),
])
def test_argument_types(rerod, runs, method, argument, expected):
    pair = rerod.ZofDataSetIO(runs)
    with pytest.raises(TypeError) as err:
        getattr(pair, method)(**{argument: None})
    assert str(err.value) == (
        "Argument '%s' has incorrect type (expected %s, got NoneType)" % (argument, expected))


def test_declared_result_types(rerod, runs):
    class Odd:
        def get_data_source(self):
            return 1

        def get_dataset_list(self):
            return ("a",)

        def dataset(self, name):
            return "not a data set"

    pair = rerod.ZofDataSetIO(runs)
    pair.dataset_reader = Odd()
    for call, message in ((pair.get_data_source, "Expected str, got int"),
                          (pair.get_dataset_list, "Expected list, got tuple"),
                          (lambda: pair.dataset("a"),
                           "Cannot convert str to revodu.rerod.rerod.ZofDataSet"),
                          (lambda: pair[0], "Cannot convert str to revodu.rerod.rerod.ZofDataSet")):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message
