"""ZofDataSetReader: listing directories, HDF5 files, projects, patterns and
lists, and loading the listed data sets."""
import glob
import os

import h5py
import numpy as np
import pytest

from data_set_files import out_bytes, write_h5


def write_out(path, tag=None):
    path = str(path)
    with open(path, "wb") as f:
        f.write(out_bytes(tag or os.path.basename(path)))
    return path


def write_project(rerod, path, data_files):
    project = rerod.ProjectFile()
    project.create_project_file(str(path))
    project.set_data_files(list(data_files))
    project.save_project()
    return str(path)


def state(reader):
    return reader.out_directory, reader.h5_file_path, reader.get_dataset_list()


def references(reader):
    return [data.reference_image() for data in reader]


def folder_of(tmp_path):
    """A reader source to start from: a folder with one data set."""
    d = tmp_path / "single"
    d.mkdir(exist_ok=True)
    write_out(d / "x-1_0.out")
    return d


@pytest.fixture
def folder(tmp_path):
    """a-1_0.out, a-2_0.out, a-10_0.out, notes.txt, RUN-1_0.OUT and a
    sub-folder named sub.out."""
    d = tmp_path / "runs"
    d.mkdir()
    for name in ("a-1_0.out", "a-2_0.out", "a-10_0.out", "RUN-1_0.OUT"):
        write_out(d / name)
    (d / "notes.txt").write_text("notes")
    (d / "sub.out").mkdir()
    return d


# --- the class itself -------------------------------------------------------

def test_class_layout(rerod):
    cls = rerod.ZofDataSetReader
    names = [n for n in vars(rerod) if not n.startswith("__")]
    order = ["ZofDataSetReader", "ZofDataSetWriter", "ZofDataSetIO", "AOIPolygon",
             "ProjectFile", "RTClientMessageType", "RTClient"]
    assert [n for n in names if n in order] == order
    assert names.index("change_file_extension") < names.index("ZofDataSetReader")
    assert cls.__bases__ == (object,)
    assert cls.__annotations__ == {"out_directory": "str | None", "h5_file_path": "str | None",
                                   "dataset_list": "list[str]"}
    assert (cls.out_directory, cls.h5_file_path, cls.dataset_list) == (None, None, [])
    methods = [n for n, v in vars(cls).items() if callable(v)]
    assert methods == ["__init__", "__getitem__", "_ZofDataSetReader__reset", "get_data_source",
                       "get_dataset_list", "load_from_hdf5", "load_from_directory",
                       "load_from_project", "dataset"]
    assert cls.__doc__ == (
        "Holds a set of ZofDataSet from a source.\n\n"
        "    This class holds all available datasets from a supported source. Supported sources"
        " include directories\n"
        "    with out files, HDF5 files, and project files. It also supports global patterns. If"
        " the source is a\n"
        "    project file, the source will be set to either the directory or HDF5 holding the"
        " data.It is an iterable\n"
        "    class that returns all ZofDataSet in the source.\n    ")
    assert cls.__init__.__doc__.startswith(
        "ZofDataSetReader.__init__(self, source: str | list[str] | tuple(str)) -> None\n")
    assert cls.dataset.__doc__.startswith(
        "ZofDataSetReader.dataset(self, str dataset_name: str) -> ZofDataSet\n\n"
        "        Returns the ZofDataSet with the specified name.")


def test_readers_do_not_share_names(rerod, folder):
    first = rerod.ZofDataSetReader(str(folder))
    second = rerod.ZofDataSetReader(str(folder / "a-1_0.out"))
    assert first.get_dataset_list() is not second.get_dataset_list()
    assert len(first.get_dataset_list()) == 4 and len(second.get_dataset_list()) == 1
    assert rerod.ZofDataSetReader.dataset_list == []


# --- directories --------------------------------------------------------------

@pytest.mark.parametrize("relative", [False, True])
def test_directory_listing_in_code_point_order(rerod, folder, monkeypatch, relative):
    if relative:
        monkeypatch.chdir(folder.parent)
    reader = rerod.ZofDataSetReader("runs" if relative else str(folder))
    d = str(folder)
    assert state(reader) == (d, None, [os.path.join(d, n) for n in
                                       ("a-10_0.out", "a-1_0.out", "a-2_0.out", "sub.out")])
    assert reader.get_data_source() == d
    assert [reader[i].reference_image() for i in range(3)] == [
        "ref-a-10_0.out", "ref-a-1_0.out", "ref-a-2_0.out"]


def test_directory_listing_keeps_no_other_case_or_kind(rerod, folder):
    reader = rerod.ZofDataSetReader(str(folder))
    listed = [os.path.basename(n) for n in reader.get_dataset_list()]
    assert "RUN-1_0.OUT" not in listed and "notes.txt" not in listed


def test_load_from_directory_errors(rerod, folder):
    reader = rerod.ZofDataSetReader(str(folder))
    with pytest.raises(NameError) as err:
        reader.load_from_directory("no/such/folder")
    assert str(err.value) == "Cannot find path 'no/such/folder'."
    assert state(reader) == (None, None, [])
    # A file exists but cannot be listed: the system's error, the folder kept.
    with pytest.raises(NotADirectoryError):
        reader.load_from_directory(str(folder / "notes.txt"))
    assert state(reader) == (str(folder / "notes.txt"), None, [])


# --- single entries, patterns, lists ----------------------------------------

@pytest.mark.parametrize("name", ["RUN-1_0.OUT", "notes.txt", "missing-1_0.out", "*.dat"])
def test_no_usable_entry(rerod, folder, monkeypatch, name):
    monkeypatch.chdir(folder)
    with pytest.raises(ValueError) as err:
        rerod.ZofDataSetReader(name)
    assert str(err.value) == "Cannot find any valid files"


def test_single_out_file(rerod, folder, monkeypatch):
    monkeypatch.chdir(folder)
    for source in ("a-1_0.out", ["a-1_0.out"], ("a-1_0.out",), "a-1_*.out"):
        reader = rerod.ZofDataSetReader(source)
        assert state(reader) == (None, None, [str(folder / "a-1_0.out")])
        assert reader.get_data_source() is None
        assert references(reader) == ["ref-a-1_0.out"]


def test_pattern_gives_names_as_globbed(rerod, folder, monkeypatch):
    monkeypatch.chdir(folder.parent)
    pattern = os.path.join("runs", "a-[12]*_0.out")
    hits = glob.glob(pattern)
    reader = rerod.ZofDataSetReader(pattern)
    assert state(reader) == ("runs", None, sorted(hits))
    assert reader.get_dataset_list() == [os.path.join("runs", n) for n in
                                         ("a-10_0.out", "a-1_0.out", "a-2_0.out")]
    assert reader.get_data_source() == "runs"
    assert references(reader) == ["ref-a-10_0.out", "ref-a-1_0.out", "ref-a-2_0.out"]


def test_list_entries_taken_as_names(rerod, folder, monkeypatch):
    monkeypatch.chdir(folder)
    # An existing file of another extension is skipped and not used as a pattern.
    reader = rerod.ZofDataSetReader(["a-2_0.out", "notes.txt", "a-1_0.out", "RUN-1_0.OUT"])
    assert state(reader) == ("", None, ["a-1_0.out", "a-2_0.out"])
    assert reader.get_data_source() is None
    assert references(reader) == ["ref-a-1_0.out", "ref-a-2_0.out"]
    tupled = rerod.ZofDataSetReader(("a-2_0.out", "a-1_0.out"))
    assert state(tupled) == state(reader)


def test_list_of_directories_is_not_expanded(rerod, tmp_path, folder):
    other = tmp_path / "other"
    other.mkdir()
    reader = rerod.ZofDataSetReader([str(other), str(folder)])
    assert state(reader) == (str(tmp_path), None, sorted([str(other), str(folder)]))
    with pytest.raises(NameError, match="Unable to find file: "):
        reader[0]


def test_str_subclass_is_iterated(rerod, folder, monkeypatch):
    class Name(str):
        pass

    monkeypatch.chdir(folder)
    with pytest.raises(ValueError, match="Cannot find any valid files"):
        rerod.ZofDataSetReader(Name("a-1_0"))
    # Of the characters of ".x" only "." names something: the current folder.
    reader = rerod.ZofDataSetReader(Name(".x"))
    assert reader.out_directory == str(folder) and len(reader.get_dataset_list()) == 4


def test_source_not_iterable(rerod):
    with pytest.raises(TypeError):
        rerod.ZofDataSetReader(5)


def test_single_directory_by_pattern_or_list(rerod, folder, monkeypatch):
    monkeypatch.chdir(folder.parent)
    reader = rerod.ZofDataSetReader(["runs"])
    assert reader.out_directory == str(folder) and len(reader.get_dataset_list()) == 4
    # Pattern hits are kept by their extension only: a folder named sub.out is
    # taken, the folder runs is not.
    reader = rerod.ZofDataSetReader(os.path.join("runs", "sub.o*"))
    assert state(reader) == (str(folder / "sub.out"), None, [])
    with pytest.raises(ValueError, match="Cannot find any valid files"):
        rerod.ZofDataSetReader("run?")


# --- HDF5 files -------------------------------------------------------------

def test_hdf5_keys_in_code_point_order(rerod, tmp_path, monkeypatch):
    write_h5(tmp_path / "all.h5", ["2", "10", "b"])
    monkeypatch.chdir(tmp_path)
    reader = rerod.ZofDataSetReader("all.h5")
    h5 = str(tmp_path / "all.h5")
    assert state(reader) == (None, h5, [h5 + ":out:10", h5 + ":out:2", h5 + ":out:b"])
    assert reader.get_data_source() == h5
    assert references(reader) == ["ref-10", "ref-2", "ref-b"]


def test_hdf5_errors(rerod, tmp_path, folder, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_h5("other.h5", ["1"], group="results")
    (tmp_path / "text.h5").write_text("not HDF5")
    reader = rerod.ZofDataSetReader(str(folder))
    with pytest.raises(ValueError) as err:
        reader.load_from_hdf5("other.h5")
    assert str(err.value) == "other.h5 does not contain an 'out' group."
    assert state(reader) == (None, None, [])
    for name in ("missing.h5", "text.h5"):
        reader = rerod.ZofDataSetReader(str(folder))
        with pytest.raises(NameError) as err:
            reader.load_from_hdf5(name)
        assert str(err.value) == "Cannot open " + name + "."
        assert state(reader) == (None, None, [])


def test_hdf5_file_of_another_extension(rerod, tmp_path):
    h5 = write_h5(tmp_path / "all.hdf", ["1"])
    reader = rerod.ZofDataSetReader(str(folder_of(tmp_path)))
    reader.load_from_hdf5(h5)
    assert reader.get_dataset_list() == [h5 + ":out:1"]
    with pytest.raises(NameError, match="Unable to find file: "):
        reader[0]


# --- projects -----------------------------------------------------------------

def test_project_with_out_files(rerod, tmp_path, monkeypatch):
    d = tmp_path / "proj"
    (d / "sub").mkdir(parents=True)
    write_out(d / "a-1_0.out")
    write_out(d / "c-1_0.out")                   # not listed by the project
    write_out(d / "sub" / "b-1_0.out")           # listed, but not in the project's folder
    write_project(rerod, d / "test.y3d", ["a-1_0.out", os.path.join("sub", "b-1_0.out"),
                                           "missing-1_0.out"])
    monkeypatch.chdir(tmp_path)
    reader = rerod.ZofDataSetReader(os.path.join("proj", "test.y3d"))
    assert state(reader) == (str(d), None, [str(d / "a-1_0.out")])
    assert reader.get_data_source() == str(d)
    assert references(reader) == ["ref-a-1_0.out"]


def test_project_with_hdf5_data(rerod, tmp_path):
    h5 = write_h5(tmp_path / "data.h5", ["1", "2", "3"])
    project = write_project(rerod, tmp_path / "test.y3d",
                            ["data.h5:out:3", "data.h5:out:1", "data.h5:out:9"])
    reader = rerod.ZofDataSetReader([project])
    assert state(reader) == (None, h5, [h5 + ":out:1", h5 + ":out:3"])
    assert references(reader) == ["ref-1", "ref-3"]
    # Every entry is cut where the first one names its dataset.
    reader.load_from_project(write_project(rerod, tmp_path / "other.y3d",
                                           ["data.h5:out:2", "elsewhere.h5:out:1"]))
    assert reader.get_dataset_list() == [h5 + ":out:2"]


def test_project_hdf5_missing(rerod, tmp_path):
    project = write_project(rerod, tmp_path / "test.y3d", ["gone.h5:out:1"])
    reader = rerod.ZofDataSetReader(str(folder_of(tmp_path)))
    with pytest.raises(NameError) as err:
        reader.load_from_project(project)
    assert str(err.value) == "Cannot open " + str(tmp_path / "gone.h5") + "."
    assert state(reader) == (None, None, [])


def test_project_without_data_files(rerod, tmp_path):
    reader = rerod.ZofDataSetReader(write_project(rerod, tmp_path / "empty.y3d", []))
    assert state(reader) == (None, None, []) and reader.get_data_source() is None
    # A project file that does not exist yet is a new empty project.
    reader = rerod.ZofDataSetReader(str(folder_of(tmp_path)))
    reader.load_from_project(str(tmp_path / "new.y3d"))
    assert state(reader) == (None, None, [])


def test_project_that_cannot_be_processed(rerod, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "broken.y3d").write_bytes(b"not a zip file")
    (tmp_path / "old.y2d").write_bytes(b"")
    reader = rerod.ZofDataSetReader(str(folder_of(tmp_path)))
    with pytest.raises(ValueError) as err:
        reader.load_from_project("broken.y3d")
    assert str(err.value) == "Could not process broken.y3d"
    assert state(reader) == (None, None, [])
    with pytest.raises(ValueError) as err:
        rerod.ZofDataSetReader("old.y2d")
    assert str(err.value) == "Could not process " + str(tmp_path / "old.y2d")


def test_project_whose_data_files_cannot_be_read(rerod, tmp_path, monkeypatch):
    # Once the project is open its path is absolute, and so is the message.
    class Unreadable:
        def __init__(self, path):
            pass

        def get_data_files(self):
            raise KeyError("files")

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(rerod, "ProjectFile", Unreadable)
    reader = rerod.ZofDataSetReader(str(folder_of(tmp_path)))
    with pytest.raises(ValueError) as err:
        reader.load_from_project("p.y3d")
    assert str(err.value) == "Could not process " + str(tmp_path / "p.y3d")
    assert state(reader) == (None, None, [])


# --- access -----------------------------------------------------------------

def test_indexing_and_iteration(rerod, folder):
    reader = rerod.ZofDataSetReader(str(folder / "a-*_0.out"))
    n = len(reader.get_dataset_list())
    with pytest.raises(IndexError) as err:
        reader[n]
    assert str(err.value) == "" and err.value.args == ()
    assert reader[-1].reference_image() == "ref-a-2_0.out"
    assert reader[0].file_name() == reader.get_dataset_list()[0]
    assert reader[0] is not reader[0]
    with pytest.raises(IndexError):
        reader[-n - 1]
    with pytest.raises(TypeError):
        len(reader)
    assert references(reader) == ["ref-a-10_0.out", "ref-a-1_0.out", "ref-a-2_0.out"]


@pytest.mark.parametrize("idx, got", [(True, "bool"), (np.int64(0), "int64"), (0.0, "float"),
                                      (None, "NoneType")])
def test_index_must_be_int(rerod, folder, idx, got):
    reader = rerod.ZofDataSetReader(str(folder))
    with pytest.raises(TypeError) as err:
        reader[idx]
    assert str(err.value) == "Argument 'idx' has incorrect type (expected int, got %s)" % got


def test_dataset_by_name(rerod, folder, tmp_path):
    reader = rerod.ZofDataSetReader(str(folder / "a-1_*"))
    name = reader.get_dataset_list()[0]
    assert reader.dataset(name).reference_image() == "ref-a-1_0.out"
    other = write_out(tmp_path / "z-5_0.out")
    with pytest.raises(ValueError) as err:
        reader.dataset(other)
    assert str(err.value) == other + " not in dataset"
    # The list handed out is the reader's own.
    reader.get_dataset_list().append(other)
    assert reader.dataset(other).reference_image() == "ref-z-5_0.out"
    assert references(reader) == ["ref-a-1_0.out", "ref-z-5_0.out"]
    reader.get_dataset_list().append(str(folder / "sub.out"))
    with pytest.raises(NameError, match="Unable to find file: .*sub.out or file is corrupted"):
        reader[2]


@pytest.mark.parametrize("method, argument, value, got", [
    ("load_from_hdf5", "h5_file_name", None, "NoneType"),
    ("load_from_directory", "directory", 1, "int"),
    ("load_from_project", "project", b"x.y3d", "bytes"),
    ("dataset", "dataset_name", None, "NoneType"),
])
def test_argument_types(rerod, folder, method, argument, value, got):
    class Text(str):
        pass

    reader = rerod.ZofDataSetReader(str(folder))
    before = state(reader)
    for wrong, name in ((value, got), (Text("x"), "Text")):
        with pytest.raises(TypeError) as err:
            getattr(reader, method)(wrong)
        assert str(err.value) == (
            "Argument '%s' has incorrect type (expected str, got %s)" % (argument, name))
    assert state(reader) == before


def test_argument_count(rerod, folder):
    reader = rerod.ZofDataSetReader(str(folder))
    with pytest.raises(TypeError) as err:
        reader.get_data_source(1)
    assert str(err.value) == "get_data_source() takes exactly 1 positional argument (2 given)"
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        reader.load_from_directory()


def test_declared_result_types(rerod, folder):
    reader = rerod.ZofDataSetReader(str(folder))
    reader.dataset_list = ("a",)
    with pytest.raises(TypeError) as err:
        reader.get_dataset_list()
    assert str(err.value) == "Expected list, got tuple"
    reader.dataset_list = None
    assert reader.get_dataset_list() is None
    reader.h5_file_path = 5
    with pytest.raises(TypeError) as err:
        reader.get_data_source()
    assert str(err.value) == "Expected str, got int"

    class Odd(rerod.ZofDataSetReader):
        def dataset(self, dataset_name):
            return {"a": None}.get(dataset_name, 5)

    odd = Odd([str(folder / "a-1_0.out"), str(folder / "a-2_0.out")])
    odd.dataset_list = ["a", "b"]
    assert odd[0] is None
    with pytest.raises(TypeError) as err:
        odd[1]
    assert str(err.value) == "Cannot convert int to revodu.rerod.rerod.ZofDataSet"


@pytest.mark.parametrize("error, raised", [(KeyError("k"), ValueError), (OSError("o"), ValueError),
                                           (KeyboardInterrupt(), KeyboardInterrupt)])
def test_only_errors_are_converted(rerod, tmp_path, monkeypatch, error, raised):
    # Opening a project or an HDF5 file turns any error into the reader's own,
    # but an interrupt stays an interrupt.
    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(rerod, "ProjectFile", fail)
    reader = rerod.ZofDataSetReader(str(folder_of(tmp_path)))
    with pytest.raises(raised) as err:
        reader.load_from_project("p.y3d")
    if raised is ValueError:
        assert str(err.value) == "Could not process p.y3d"
    monkeypatch.setattr(h5py, "File", fail)
    with pytest.raises(NameError if raised is ValueError else raised):
        reader.load_from_hdf5("all.h5")
    assert state(reader) == (None, None, [])
