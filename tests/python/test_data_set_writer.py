"""ZofDataSetWriter: destinations, prefixes, derived names and saving."""
import os

import h5py
import pytest

from data_set_files import out_bytes, write_h5


def data_set(rerod, name, tag="x"):
    data = rerod.ZofDataSet()
    data.load_from_data(out_bytes(tag), name)
    return data


def h5_keys(path):
    with h5py.File(str(path), "r") as f:
        return sorted(f["out"].keys())


def dest(writer):
    return writer.output_dest, writer.output_prefix, writer.dest_is_h5


@pytest.fixture
def out_dir(tmp_path):
    d = tmp_path / "out"
    d.mkdir()
    return d


def test_class_layout(rerod):
    cls = rerod.ZofDataSetWriter
    assert cls.__bases__ == (object,)
    assert cls.__annotations__ == {"output_dest": "str | None", "output_prefix": "str | None",
                                   "dest_is_h5": "bool"}
    assert (cls.output_dest, cls.output_prefix, cls.dest_is_h5) == (None, None, False)
    methods = [n for n, v in vars(cls).items() if callable(v)]
    assert methods == ["__init__", "_ZofDataSetWriter__is_hdf5",
                       "_ZofDataSetWriter__update_h5_destination", "reset", "set_reader",
                       "set_output", "set_output_prefix", "save"]
    assert cls.__doc__.startswith("Writes ZofDataSet to a specified output.\n\n    This class "
                                  "provides some convenience methods to write a set of ZofDataSet.")
    writer = cls()
    assert dest(writer) == (None, None, False) and vars(writer) == {"output_prefix": None}


# --- derived names ------------------------------------------------------------

NAMES = [
    # (data set name, prefix, file written into a directory destination, HDF5 key)
    ("/data/spec-0007_0.out", None, "spec-0007_0.out", "0007"),
    ("/data/spec-0007_0.out", "s", "s_spec-0007_0.out", "0007"),
    ("/data/spec_0007_1.out", None, "spec-0007_0.out", "0007"),
    ("data_00001_0.out", None, "data-00001_0.out", "00001"),
    ("/data/run.h5:out:0012", None, "run-0012_0.out", "0012"),
    ("/data/run.h5:out:0012", "p", "p_run-0012_0.out", "0012"),
    ("/data/a_1_2_3.out", None, "a_1-2_0.out", "2"),
    ("/data/x-12_3", None, "x-12_0.out", "12"),
    ("/data/run.h5:out:key one", None, "run-key one_0.out", "key one"),
    ("/data/spec-0007_0.out", "", "spec-0007_0.out", "0007"),
    ("/data/v2.1-3_4.out", 7, "7_v2.1-3_0.out", "3"),
]


@pytest.mark.parametrize("name, prefix, file, key", NAMES)
def test_names_in_a_directory(rerod, out_dir, name, prefix, file, key):
    writer = rerod.ZofDataSetWriter(output_dest=str(out_dir), output_prefix=prefix)
    data = data_set(rerod, name)
    written = writer.save(data)
    assert written == os.path.join(str(out_dir), file)
    assert data.file_name() == name
    assert os.listdir(out_dir) == [file]
    again = rerod.ZofDataSet()
    again.load(written)
    assert again.reference_image() == "ref-x"


@pytest.mark.parametrize("name, prefix, file, key", NAMES)
def test_names_in_an_hdf5_file(rerod, out_dir, name, prefix, file, key):
    writer = rerod.ZofDataSetWriter(output_dest=str(out_dir / "all.h5"), output_prefix=prefix)
    h5 = str(out_dir / ("all.h5" if prefix is None else "%s_all.h5" % prefix))
    assert dest(writer) == (h5, prefix, True)
    written = writer.save(data_set(rerod, name))
    assert written == h5 + ":out:" + key
    assert h5_keys(h5) == [key]
    again = rerod.ZofDataSet()
    again.load(written)
    assert again.reference_image() == "ref-x"


@pytest.mark.parametrize("name", [
    "C:/My Data/x-0001_0.out",         # whitespace before the index
    "/data/spec-0007.out",              # no "_" and digit after the index
    "/data/spec.out",
    "/data/run.H5:out:1",               # not an HDF5 name, and no index
    "/data/run.h5:out:1:out:2",
])
def test_names_without_base_and_index(rerod, out_dir, name):
    writer = rerod.ZofDataSetWriter(output_dest=str(out_dir))
    with pytest.raises(NameError):
        writer.save(data_set(rerod, name))
    assert os.listdir(out_dir) == []


@pytest.mark.parametrize("key", ["../../escape", "a/b", "..", "."])
@pytest.mark.parametrize("destination", ["out", "out/all.h5"])
def test_names_never_leave_the_destination(rerod, tmp_path, out_dir, key, destination):
    writer = rerod.ZofDataSetWriter(output_dest=str(tmp_path / destination))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(NameError):
        writer.save(data_set(rerod, "/data/run.h5:out:" + key))
    assert sorted(os.listdir(tmp_path)) == before and os.listdir(out_dir) == []


def test_data_set_without_name(rerod, out_dir):
    writer = rerod.ZofDataSetWriter(output_dest=str(out_dir))
    for data in (rerod.ZofDataSet(), data_set(rerod, "")):
        with pytest.raises(NameError) as err:
            writer.save(data)
        assert str(err.value) == "A filename is required"


@pytest.mark.parametrize("name, parts", [
    ("a.h5:out:k", ["a.h5", "k"]),
    ("dir/a.h5:out:", ["dir/a.h5", ""]),
    ("a.H5:out:k", None),
    ("a.h5:out:k:out:j", None),
    ("a.h5", None),
    ("a-1_0.out", None),
])
def test_is_hdf5(rerod, name, parts):
    assert rerod.ZofDataSetWriter()._ZofDataSetWriter__is_hdf5(name) == parts


# --- saving -------------------------------------------------------------------

def test_save_over_the_source(rerod, tmp_path):
    # A data set read from a folder and written back lands on its own file.
    d = tmp_path / "runs"
    d.mkdir()
    path = str(d / "spec-0003_0.out")
    with open(path, "wb") as f:
        f.write(out_bytes("old"))
    reader = rerod.ZofDataSetReader(str(d))
    writer = rerod.ZofDataSetWriter(reader)
    data = reader[0]
    data.set_reference_image("new")
    assert writer.save(data) == path
    assert os.listdir(d) == ["spec-0003_0.out"]
    assert reader[0].reference_image() == "new"


def test_save_over_an_hdf5_source(rerod, tmp_path):
    h5 = write_h5(tmp_path / "all.h5", ["1", "2"])
    reader = rerod.ZofDataSetReader(h5)
    writer = rerod.ZofDataSetWriter(reader)
    data = reader[1]
    data.set_reference_image("new")
    assert writer.save(data) == h5 + ":out:2"
    assert h5_keys(h5) == ["1", "2"]
    assert [d.reference_image() for d in reader] == ["ref-1", "new"]


def test_save_goes_through_the_data_set(rerod, out_dir):
    calls = []

    class Recorded(rerod.ZofDataSet):
        def save(self, file_name=None):
            calls.append(file_name)

    data = Recorded()
    data.load_from_data(out_bytes("x"), "/data/r-5_0.out")
    writer = rerod.ZofDataSetWriter(output_dest=str(out_dir))
    assert writer.save(data) == str(out_dir / "r-5_0.out")
    assert calls == [str(out_dir / "r-5_0.out")] and os.listdir(out_dir) == []


@pytest.mark.parametrize("error", [KeyError("k"), ValueError("v"), OSError("o")])
def test_save_failure_becomes_oserror(rerod, out_dir, error):
    class Failing(rerod.ZofDataSet):
        def save(self, file_name=None):
            raise error

    data = Failing()
    data.load_from_data(out_bytes("x"), "/data/r-5_0.out")
    with pytest.raises(OSError) as err:
        rerod.ZofDataSetWriter(output_dest=str(out_dir)).save(data)
    assert type(err.value) is OSError
    assert str(err.value) == "Unable to save file: " + str(out_dir / "r-5_0.out")


def test_interrupts_are_not_converted(rerod, out_dir):
    class Interrupted(rerod.ZofDataSet):
        def save(self, file_name=None):
            raise KeyboardInterrupt

    data = Interrupted()
    data.load_from_data(out_bytes("x"), "/data/r-5_0.out")
    with pytest.raises(KeyboardInterrupt):
        rerod.ZofDataSetWriter(output_dest=str(out_dir)).save(data)


def test_save_into_a_vanished_directory(rerod, tmp_path):
    d = tmp_path / "gone"
    d.mkdir()
    writer = rerod.ZofDataSetWriter(output_dest=str(d))
    d.rmdir()
    with pytest.raises(OSError) as err:
        writer.save(data_set(rerod, "/data/r-5_0.out"))
    assert str(err.value) == "Unable to save file: " + str(d / "r-5_0.out")


def test_save_argument(rerod, out_dir):
    writer = rerod.ZofDataSetWriter(output_dest=str(out_dir))
    for wrong, got in ((None, "NoneType"), ("a-1_0.out", "str")):
        with pytest.raises(TypeError) as err:
            writer.save(wrong)
        assert str(err.value) == ("Argument 'data' has incorrect type (expected "
                                  "revodu.rerod.rerod.ZofDataSet, got %s)" % got)


def test_save_without_destination(rerod):
    writer = rerod.ZofDataSetWriter()
    with pytest.raises(TypeError):
        writer.save(data_set(rerod, "/data/r-5_0.out"))


# --- destinations -------------------------------------------------------------

def test_set_output(rerod, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "x.h5").mkdir()
    writer = rerod.ZofDataSetWriter()
    writer.set_output("x.h5")
    assert dest(writer) == (str(tmp_path / "x.h5"), None, False)
    writer.set_output("new.h5")
    assert dest(writer) == (str(tmp_path / "new.h5"), None, True)
    assert not os.path.exists("new.h5")
    for wrong in ("out.H5", "missing_folder", "notes.txt"):
        with pytest.raises(AttributeError) as err:
            writer.set_output(wrong)
        assert str(err.value) == "Only HDF5 files and directories can be used as output destination"
        assert dest(writer) == (str(tmp_path / "new.h5"), None, True)

    class Text(str):
        pass

    for wrong, got in ((None, "NoneType"), (Text("x.h5"), "Text"), (1, "int")):
        with pytest.raises(TypeError) as err:
            writer.set_output(wrong)
        assert str(err.value) == (
            "Argument 'output_dest' has incorrect type (expected str, got %s)" % got)


def test_prefixes_stack_on_hdf5_destinations(rerod, out_dir):
    h5 = str(out_dir / "all.h5")
    writer = rerod.ZofDataSetWriter(output_dest=h5)
    assert dest(writer) == (h5, None, True)
    writer.set_output_prefix("a")
    writer.set_output_prefix("b")
    assert writer.output_dest == str(out_dir / "b_a_all.h5")
    writer.set_output_prefix(None)
    assert dest(writer) == (str(out_dir / "b_a_all.h5"), None, True)
    writer.set_output_prefix("")
    assert writer.output_dest == str(out_dir / "_b_a_all.h5")
    # A destination set anew starts from its own name and takes the prefix once.
    writer.set_output_prefix("c")
    writer.set_output(h5)
    assert writer.output_dest == str(out_dir / "c_all.h5")
    assert writer.save(data_set(rerod, "/d/s-9_0.out")) == str(out_dir / "c_all.h5") + ":out:9"


def test_prefix_on_a_directory_is_applied_per_file(rerod, out_dir):
    writer = rerod.ZofDataSetWriter(output_dest=str(out_dir), output_prefix="a")
    writer.set_output_prefix("b")
    assert dest(writer) == (str(out_dir), "b", False)
    assert writer.save(data_set(rerod, "/d/s-9_0.out")) == str(out_dir / "b_s-9_0.out")


def test_construction(rerod, tmp_path, out_dir):
    h5 = write_h5(tmp_path / "src.h5", ["1"])
    reader = rerod.ZofDataSetReader(h5)
    # The reader wins over a destination given with it; the prefix comes last.
    writer = rerod.ZofDataSetWriter(reader, str(out_dir), "p")
    assert dest(writer) == (str(tmp_path / "p_src.h5"), "p", True)
    assert dest(rerod.ZofDataSetWriter(output_dest="")) == (None, None, False)
    with pytest.raises(AttributeError):
        rerod.ZofDataSetWriter(output_dest="nowhere.txt")
    with pytest.raises(TypeError, match="takes at most 4 positional arguments"):
        rerod.ZofDataSetWriter(None, None, None, None)


def test_set_reader(rerod, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    d = tmp_path / "runs"
    d.mkdir()
    for name in ("a-1_0.out", "a-2_0.out"):
        (d / name).write_bytes(out_bytes(name))
    writer = rerod.ZofDataSetWriter(output_prefix="p")
    # A reader of a pattern holds its folder as globbed: taken unchanged.
    writer.set_reader(rerod.ZofDataSetReader(os.path.join("runs", "*.out")))
    assert dest(writer) == ("runs", "p", False)
    writer.set_reader(rerod.ZofDataSetReader(write_h5(tmp_path / "all.h5", ["1"])))
    assert dest(writer) == (str(tmp_path / "p_all.h5"), "p", True)
    before = dest(writer)
    single = rerod.ZofDataSetReader(os.path.join("runs", "a-1_0.out"))
    with pytest.raises(AttributeError) as err:
        writer.set_reader(single)
    assert str(err.value) == "ZofDatasetReader needs to be initialized"
    with pytest.raises(AttributeError) as err:
        writer.set_reader(object())
    assert "out_directory" in str(err.value)
    assert dest(writer) == before
    with pytest.raises(AttributeError, match="ZofDatasetReader needs to be initialized"):
        rerod.ZofDataSetWriter(single)


def test_reset(rerod, out_dir):
    writer = rerod.ZofDataSetWriter(output_dest=str(out_dir / "all.h5"), output_prefix="p")
    writer.reset()
    assert dest(writer) == (None, None, False)
    with pytest.raises(TypeError):
        writer.save(data_set(rerod, "/d/s-9_0.out"))
