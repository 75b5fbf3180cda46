"""ZofDataSet: construction, copying, loading and saving (.out files, bytes,
HDF5 datasets), the raw export and the refusal of pickling."""
import copy
import gc
import os
import pickle
import weakref

import h5py
import numpy as np
import pytest

import out_image as oi


@pytest.fixture
def two_aois(rerod):
    return oi.data_set(rerod, [oi.plate(2, 3, name="left"), oi.plate(1, 4, name="right", offset=10)],
                       "ref.tif", "def.tif")


def snapshot(data_set):
    """Everything a data set holds, for comparisons."""
    aois = []
    for d in data_set:
        names = [d.variable_name(i) for i in range(d.num_variables())]
        aois.append((d.num_rows(), d.num_columns(),
                     [(n, d.variable_description(i), d.variable_type(i)) for i, n in enumerate(names)],
                     d.as_array(names).tobytes() if names and len(set(names)) == len(names) else None))
    return data_set.reference_image(), data_set.deformed_image(), aois


class Sub:
    pass


# Construction and copying.

@pytest.mark.parametrize("other", [None, 0, "", [], False])
def test_false_source_gives_empty_data_set(rerod, other):
    d = rerod.ZofDataSet(other)
    assert (d.num_data(), d.file_name(), d.reference_image(), d.deformed_image()) == (0, None, "", "")
    assert rerod.ZofDataSet(other=other).num_data() == 0


def test_construction_refuses_other_sources(rerod):
    class SubSet(rerod.ZofDataSet):
        pass
    for other in (1, "x", [0], SubSet(), rerod.ZofData(None, yes_create_the_object_i_know_what_i_do=True)):
        with pytest.raises(TypeError, match="^other is not a ZofDataSet$"):
            rerod.ZofDataSet(other)
    with pytest.raises(TypeError, match="^other is not a ZofDataSet$"):
        SubSet().copy()
    with pytest.raises(TypeError, match=r"takes at most 1 positional argument \(2 given\)"):
        rerod.ZofDataSet(None, None)


@pytest.mark.parametrize("how", ["copy", "construct"])
def test_copy_is_deep_and_keeps_the_name_object(rerod, two_aois, how):
    name = "some/name.out"
    two_aois.set_file_name(name)
    other = two_aois.copy() if how == "copy" else rerod.ZofDataSet(two_aois)
    assert type(other) is rerod.ZofDataSet
    assert other.file_name() is name
    assert snapshot(other) == snapshot(two_aois)
    other.data(0).set_value(0, "X", 42.0)
    other.set_reference_image("changed")
    assert two_aois.data(0).value(0, 0) == 0.0 and two_aois.reference_image() == "ref.tif"


def test_pickling_is_refused(rerod, two_aois):
    message = "^no default __reduce__ due to non-trivial __cinit__$"
    for action in (lambda: pickle.dumps(two_aois), lambda: copy.copy(two_aois),
                   lambda: copy.deepcopy(two_aois), two_aois.__reduce__,
                   lambda: two_aois.__setstate__(None)):
        with pytest.raises(TypeError, match=message):
            action()
    with pytest.raises(TypeError, match=r"takes exactly one argument|takes exactly 1 positional"):
        two_aois.__setstate__()


def test_type_shape(rerod):
    t = rerod.ZofDataSet
    assert t.__module__ == "revodu.rerod.rerod" and t.__qualname__ == "ZofDataSet"
    assert t.__doc__ == ("Holds all the Zof data in a data file.\n\n    This is the main data class. It has "
                         "access and can modify all the different AOIs in a dataset. It is\n    an "
                         "iterable class that returns all ZofData for each AOI in the dataset.\n    ")
    d = t()
    with pytest.raises(AttributeError):
        d.anything = 1
    assert not gc.is_tracked(d)
    with pytest.raises(TypeError):
        weakref.ref(d)
    with pytest.raises(TypeError):
        len(d)
    methods = [n for n in vars(t) if not n.startswith("__") or n == "__getitem__"]
    order = ["__getitem__", "_ZofDataSet__check_thisptr", "_ZofDataSet__is_hdf5", "copy",
             "load_from_data", "load", "save", "variables", "variables_descriptions", "variables_types",
             "export_raw", "file_name", "set_file_name", "reference_image", "set_reference_image",
             "deformed_image", "set_deformed_image", "num_data", "data", "matrix_size", "get_values",
             "set_values", "triangulation", "range", "sum_range", "add_variables", "add_variable",
             "compute_strain", "compute_curvature", "smooth", "transform", "at_global_xy",
             "lookup_variables", "aoi_area"]
    assert [n for n in order if n in methods] == [n for n in methods if n in order]
    assert t.load.__doc__.startswith("ZofDataSet.load(self, str file_name) -> None\n")
    assert t.save.__doc__.startswith("ZofDataSet.save(self, str file_name=None) -> None\n")
    assert "path/to/file.h5:out:index" in t.save.__doc__
    assert d._ZofDataSet__check_thisptr() is None


# The data set name.

@pytest.mark.parametrize("name, expected", [
    ("results.h5:out:7", ["results.h5", "7"]),
    ("/data/run.h5:out:step one", ["/data/run.h5", "step one"]),
    ("results.h5:out:", ["results.h5", ""]),
    ("run.out", None),
    ("results.H5:out:7", None),
    ("results.hdf5:out:7", None),
    ("a.h5:out:b.h5:out:c", None),
    ("results.out:out:7", None),
    ("", None),
])
def test_is_hdf5(rerod, name, expected):
    assert rerod.ZofDataSet()._ZofDataSet__is_hdf5(name) == expected


def test_is_hdf5_needs_split(rerod):
    with pytest.raises(AttributeError):
        rerod.ZofDataSet()._ZofDataSet__is_hdf5(None)


# Loading from memory.

def test_load_from_data_round_trip(rerod, two_aois):
    raw = two_aois.export_raw()
    other = rerod.ZofDataSet()
    assert other.load_from_data(raw, "given") is None
    assert other.file_name() == "given"
    assert snapshot(other) == snapshot(two_aois)
    other.load_from_data(buffer=raw, file_name=None)
    assert other.file_name() is None


BAD_IMAGES = {
    "not an image": b"hello world, not a data set",
    "too short": b"\xa2\x51",
    "bad magic": oi.u32(1) + oi.image()[4:],
    "header not closed": oi.image()[:-4],
    "second AOI cut off": oi.image([oi.plate(), oi.plate()])[:-3],
}


@pytest.mark.parametrize("label", BAD_IMAGES)
def test_failed_load_from_data_changes_nothing(rerod, two_aois, label):
    two_aois.set_file_name("kept.out")
    before = snapshot(two_aois)
    view = two_aois.data(1)
    with pytest.raises(ValueError, match="^Unable to decode memory buffer$"):
        two_aois.load_from_data(BAD_IMAGES[label], "other.out")
    assert snapshot(two_aois) == before and two_aois.file_name() == "kept.out"
    assert view.num_columns() == 4  # the AOIs were not replaced


@pytest.mark.parametrize("buffer", [bytearray(b"abc"), "abc", memoryview(b"abc")])
def test_load_from_data_takes_bytes_only(rerod, buffer):
    with pytest.raises(TypeError, match="^Argument 'buffer' has incorrect type"):
        rerod.ZofDataSet().load_from_data(buffer, "x")


def test_load_from_data_none_buffer(rerod):
    with pytest.raises(TypeError):
        rerod.ZofDataSet().load_from_data(None, "x")


@pytest.mark.parametrize("data, line", [
    (oi.u32(1) + oi.image()[4:], "Unknown file type. 1"),
    (oi.u32(0xFFFFFFFF) + oi.image()[4:], "Unknown file type. 4294967295"),
    (oi.image()[:-4] + oi.u32(0x12345678), "Not on data tag after reading header. Likely wrong data "
                                           "file version."),
    (oi.image([oi.plate()])[:-4], "Could not read aoi."),
    (oi.image([oi.u32(oi.AOI_START) + oi.u32(0xA0000999)]),
     "Not on variable start tag after aoi header. Likely wrong version.\nCould not read aoi."),
])
def test_decode_failures_log_one_line(rerod, capfd, data, line):
    with pytest.raises(ValueError, match="^Unable to decode memory buffer$"):
        rerod.ZofDataSet().load_from_data(data, None)
    assert capfd.readouterr().err == line + "\n"


def test_version_mismatch_logs_and_reads_on(rerod, capfd):
    d = rerod.ZofDataSet()
    d.load_from_data(oi.image([oi.plate()], version=b"2.00"), None)
    assert capfd.readouterr().err == "Version mismatch, proceeding anyway...\n"
    assert d.num_data() == 1


def test_second_magic_and_layout_codes(rerod):
    d = rerod.ZofDataSet()
    d.load_from_data(oi.image([oi.plate(1, 1), oi.aoi(1, 2, [oi.variable("a", [1, 2])], layout=0xA0110001)],
                              magic=oi.SECOND_MAGIC), None)
    assert d.num_data() == 2
    # written back with the default magic and layout value, whatever was read
    assert d.export_raw() == oi.image([oi.plate(1, 1), oi.aoi(1, 2, [oi.variable("a", [1, 2])])])


# Raw export: exact bytes.

EXPORT_CASES = {
    "one AOI": ([oi.aoi(1, 2, [oi.variable("X", [1.5, -2], 1, "x pos")], name="a")], "ab", ""),
    "non-ASCII names": ([oi.aoi(2, 1, [oi.variable("Dehnung ε", [0, 1], 4, "\U0001F600")],
                                name="Fläche")], "Über.tif", "日本.tif"),
    "three AOIs": ([oi.plate(2, 2), oi.plate(1, 3, name="b"), oi.plate(3, 1)], "r", "d"),
    "values with NaN and infinities": ([oi.aoi(1, 3, [oi.variable("v", [np.nan, np.inf, -0.0])])], "", ""),
}


@pytest.mark.parametrize("label", EXPORT_CASES)
def test_export_raw_exact_bytes(rerod, label):
    aois, reference, deformed = EXPORT_CASES[label]
    expected = oi.image(aois, reference, deformed)
    d = oi.data_set(rerod, aois, reference, deformed)
    raw = d.export_raw()
    assert type(raw) is bytes and raw == expected


def test_reference_name_encoding(rerod):
    d = rerod.ZofDataSet()
    d.set_reference_image("ab")
    assert d.export_raw()[16:28] == bytes.fromhex("A0000003 00000004 00610062")


# Loading and saving .out files.

def test_save_and_load_out_file(rerod, two_aois, tmp_path):
    path = str(tmp_path / "result.out")
    two_aois.save(path)
    with open(path, "rb") as f:
        assert f.read() == two_aois.export_raw()
    other = rerod.ZofDataSet()
    assert other.load(path) is None
    assert other.file_name() == path and snapshot(other) == snapshot(two_aois)
    # without a name, the recorded one is written
    other.data(0).set_value(0, "X", 7.0)
    other.save()
    check = rerod.ZofDataSet()
    check.load(file_name=path)
    assert check.data(0).value(0, 0) == 7.0


def test_save_elsewhere_keeps_the_record(rerod, two_aois, tmp_path):
    first, second = str(tmp_path / "a.out"), str(tmp_path / "b.out")
    two_aois.save(first)
    two_aois.load(first)
    two_aois.save(second)
    assert two_aois.file_name() == first and os.path.exists(second)


def test_save_without_a_name(rerod):
    d = rerod.ZofDataSet()
    with pytest.raises(NameError, match="^A file name is required$"):
        d.save()
    d.set_file_name("x.out")
    d.set_file_name(None)
    with pytest.raises(NameError, match="^A file name is required$"):
        d.save(None)


def test_save_failure(rerod, two_aois, tmp_path):
    path = str(tmp_path / "missing" / "x.out")
    with pytest.raises(OSError, match="^Unable to save file: " + path.replace("\\", "\\\\") + "$"):
        two_aois.save(path)


def test_failed_save_keeps_the_old_file(rerod, two_aois, tmp_path):
    # Neither a temporary file nor a write in place can be had.
    target = tmp_path / "kept.out"
    target.write_bytes(b"old contents")
    os.chmod(target, 0o400)
    os.chmod(tmp_path, 0o500)
    try:
        if os.access(tmp_path, os.W_OK):
            pytest.skip("running with rights that ignore directory permissions")
        with pytest.raises(OSError, match="^Unable to save file: "):
            two_aois.save(str(target))
    finally:
        os.chmod(tmp_path, 0o700)
    assert target.read_bytes() == b"old contents"
    assert os.listdir(tmp_path) == ["kept.out"]


def test_failed_replace_leaves_no_trace(rerod, two_aois, tmp_path):
    in_the_way = tmp_path / "taken.out"
    in_the_way.mkdir()
    (in_the_way / "inside").write_bytes(b"x")
    with pytest.raises(OSError, match="^Unable to save file: "):
        two_aois.save(str(in_the_way))
    assert os.listdir(tmp_path) == ["taken.out"] and os.listdir(in_the_way) == ["inside"]


@pytest.mark.parametrize("content, line", [
    (None, ""),  # a missing file is no decoding error
    (b"", ""),
    (b"garbage that is no data set", "Unknown file type. %d\n" % int.from_bytes(b"garb", "big")),
    (oi.image()[:-4], ""),
])
def test_failed_load_changes_nothing(rerod, two_aois, tmp_path, capfd, content, line):
    path = str(tmp_path / "bad.out")
    if content is not None:
        with open(path, "wb") as f:
            f.write(content)
    two_aois.set_file_name("good.out")
    before = snapshot(two_aois)
    view = two_aois.data(0)
    with pytest.raises(NameError) as err:
        two_aois.load(path)
    assert str(err.value) == "Unable to find file: " + path + " or file is corrupted"
    assert snapshot(two_aois) == before and two_aois.file_name() == "good.out"
    assert view.num_rows() == 2
    assert capfd.readouterr().err == line


def test_empty_data_set_round_trips(rerod, tmp_path):
    d = rerod.ZofDataSet()
    d.set_reference_image("r")
    path = str(tmp_path / "empty.out")
    d.save(path)
    other = rerod.ZofDataSet()
    other.load(path)
    assert other.num_data() == 0 and other.reference_image() == "r"


def test_load_none_and_wrong_types(rerod):
    d = rerod.ZofDataSet()
    with pytest.raises(AttributeError):
        d.load(None)
    with pytest.raises(TypeError, match="^Argument 'file_name' has incorrect type"):
        d.load(b"x.out")
    with pytest.raises(TypeError, match="^Argument 'file_name' has incorrect type"):
        d.save(5)


@pytest.mark.parametrize("name, loads", [("a\0b.out", True), ("dir\0/x.out", True), ("f.h5\0:out:k", True),
                                         ("f.h5:out:k\0", False)])
def test_names_with_nul_are_refused(rerod, two_aois, tmp_path, name, loads, monkeypatch):
    # A load refuses a NUL in a path only: a key is tested for membership.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="must not contain a NUL character"):
        two_aois.save(name)
    with pytest.raises(ValueError if loads else OSError, match="must not contain a NUL" if loads else "^Cannot open"):
        two_aois.load(name)
    assert os.listdir(tmp_path) == []


# HDF5 datasets.

def test_hdf5_save_creates_file_group_and_dataset(rerod, two_aois, tmp_path):
    path = str(tmp_path / "results.h5")
    two_aois.save(path + ":out:step_1")
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == ["out"] and list(f["out"].keys()) == ["step_1"]
        ds = f["out"]["step_1"]
        assert ds.dtype == np.uint8 and ds.shape == (len(two_aois.export_raw()),)
        assert ds[()].tobytes() == two_aois.export_raw()
        assert ds.chunks is None and ds.compression is None and len(ds.attrs) == 0
    other = rerod.ZofDataSet()
    other.load(path + ":out:step_1")
    assert other.file_name() == path + ":out:step_1"
    assert snapshot(other) == snapshot(two_aois)


def test_hdf5_resave_replaces_only_its_key(rerod, two_aois, tmp_path):
    path = str(tmp_path / "results.h5")
    with h5py.File(path, "w") as f:
        f.create_group("other").attrs["keep"] = 1
        f.create_group("out").create_dataset("neighbour", data=np.arange(5, dtype=np.uint8))
    two_aois.save(path + ":out:k")
    two_aois.data(0).set_value(0, "X", 99.0)
    two_aois.save(path + ":out:k")
    with h5py.File(path, "r") as f:
        assert sorted(f["out"].keys()) == ["k", "neighbour"]
        assert list(f["out"]["neighbour"][()]) == [0, 1, 2, 3, 4]
        assert f["other"].attrs["keep"] == 1
        assert f["out"]["k"][()].tobytes() == two_aois.export_raw()
    assert two_aois.file_name() is None  # saving does not record names


def test_hdf5_failed_write_keeps_the_old_dataset(rerod, two_aois, tmp_path, monkeypatch):
    path = str(tmp_path / "results.h5")
    two_aois.save(path + ":out:k")
    old = two_aois.export_raw()
    two_aois.data(0).set_value(0, "X", 99.0)

    def refuse(*args, **kwargs):
        raise OSError("disk full")
    monkeypatch.setattr(h5py.Group, "create_dataset", refuse)
    with pytest.raises(OSError) as err:
        two_aois.save(path + ":out:k")
    assert str(err.value) == "Unable to save file: " + path + ":out:k"
    assert str(err.value.__context__) == "disk full"
    monkeypatch.undo()
    with h5py.File(path, "r") as f:  # closed again, and the key still holds the old data set
        assert list(f["out"].keys()) == ["k"] and f["out"]["k"][()].tobytes() == old


def test_hdf5_load_errors(rerod, two_aois, tmp_path):
    path = str(tmp_path / "r.h5")
    with h5py.File(path, "w") as f:
        f.create_group("elsewhere")
    with pytest.raises(ValueError) as err:
        two_aois.load(path + ":out:k")
    assert str(err.value) == path + " does not contain an 'out' group."
    with h5py.File(path, "a") as f:
        f.create_group("out").create_dataset("junk", data=np.frombuffer(b"junk", np.uint8))
    with pytest.raises(ValueError) as err:
        two_aois.load(path + ":out:k")
    assert str(err.value) == path + " does not contain 'out:k' dataset."
    before = snapshot(two_aois)
    with pytest.raises(ValueError, match="^Unable to decode memory buffer$"):
        two_aois.load(path + ":out:junk")
    assert snapshot(two_aois) == before and two_aois.file_name() is None
    with h5py.File(path, "r+"):  # every error path closed the file
        pass


def test_hdf5_cannot_open(rerod, two_aois, tmp_path):
    missing = str(tmp_path / "missing.h5")
    with pytest.raises(OSError) as err:
        two_aois.load(missing + ":out:k")
    assert str(err.value) == "Cannot open " + missing + "." and err.value.__context__ is not None
    not_hdf5 = tmp_path / "text.h5"
    not_hdf5.write_text("plain text")
    for action in (two_aois.load, two_aois.save):
        with pytest.raises(OSError) as err:
            action(str(not_hdf5) + ":out:k")
        assert str(err.value) == "Cannot open " + str(not_hdf5) + "."
    assert not_hdf5.read_text() == "plain text"


def test_hdf5_load_of_a_read_only_file(rerod, two_aois, tmp_path):
    path = str(tmp_path / "ro.h5")
    two_aois.save(path + ":out:k")
    os.chmod(path, 0o400)
    try:
        loaded = rerod.ZofDataSet()
        loaded.load(path + ":out:k")  # a load needs no write access
        assert snapshot(loaded) == snapshot(two_aois)
    finally:
        os.chmod(path, 0o600)


@pytest.mark.parametrize("key", ["", "a/b", "/abs", "../x", ".", ".."])
def test_hdf5_bad_keys_are_refused_before_opening(rerod, two_aois, tmp_path, key):
    path = str(tmp_path / "r.h5")
    with pytest.raises(ValueError, match="a key must not be empty or contain '/'"):
        two_aois.save(path + ":out:" + key)
    assert not os.path.exists(path)


def test_empty_data_set_in_hdf5(rerod, tmp_path):
    path = str(tmp_path / "r.h5") + ":out:empty"
    rerod.ZofDataSet().save(path)
    d = rerod.ZofDataSet()
    d.load(path)
    assert d.num_data() == 0 and d.file_name() == path


@pytest.mark.parametrize("stored", [
    lambda raw: np.frombuffer(raw, np.uint8),
    lambda raw: np.frombuffer(raw, np.int8),
    lambda raw: np.frombuffer(raw, np.uint8).reshape(-1, 1),
], ids=["uint8", "int8", "column"])
def test_hdf5_load_takes_the_raw_bytes_of_any_dataset(rerod, two_aois, tmp_path, stored):
    path = str(tmp_path / "r.h5")
    with h5py.File(path, "w") as f:
        f.create_group("out").create_dataset("k", data=stored(two_aois.export_raw()))
    other = rerod.ZofDataSet()
    other.load(path + ":out:k")
    assert snapshot(other) == snapshot(two_aois) and other.file_name() == path + ":out:k"


def test_hdf5_load_goes_through_an_overridden_load_from_data(rerod, two_aois, tmp_path):
    path = str(tmp_path / "r.h5")
    two_aois.save(path + ":out:k")
    calls = []

    class Recording(rerod.ZofDataSet):
        def load_from_data(self, buffer, file_name):
            calls.append((type(buffer), file_name))
            rerod.ZofDataSet.load_from_data(self, buffer, file_name)
    d = Recording()
    d.load(path + ":out:k")
    assert calls == [(bytes, path + ":out:k")] and snapshot(d) == snapshot(two_aois)


def test_hdf5_save_leaves_a_member_named_like_its_temporary_key(rerod, two_aois, tmp_path):
    path = str(tmp_path / "r.h5")
    with h5py.File(path, "w") as f:
        group = f.create_group("out")
        for name in ("k.saving~", "k.saving~~"):
            group.create_dataset(name, data=np.arange(3, dtype=np.uint8))
    two_aois.save(path + ":out:k")
    with h5py.File(path, "r") as f:
        assert sorted(f["out"].keys()) == ["k", "k.saving~", "k.saving~~"]
        assert [list(f["out"][n][()]) for n in ("k.saving~", "k.saving~~")] == [[0, 1, 2]] * 2
        assert f["out"]["k"][()].tobytes() == two_aois.export_raw()
