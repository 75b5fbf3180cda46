import pytest

CASES = [
    (r"C:\data\run.out", ".csv", r"C:\data\run.csv"),
    (r"C:\data\run.out", "csv", r"C:\data\run.csv"),
    ("run.tar.out", ".csv", "run.tar.csv"),
    (".hidden", ".csv", ".hidden.csv"),
    ("name.", ".csv", "name.csv"),
    (r"C:\data.old\run", ".csv", r"C:\data.old\run.csv"),
    (r"C:\data\results_out.h5:out:DIC_1", ".out", r"C:\data\results-DIC_1_0.out"),
    ("results.h5:out:7", "csv", "results-7_0.csv"),
    (r"\\server\share\a.h5:out:k", ".csv", r"\\server\share\a-k_0.csv"),
    (r"C:\a.h5:out:k", ".csv", r"C:\a-k_0.csv"),
    ("x:y", ".csv", "x:y.csv"),
    ("run.out:tag", ".csv", "run.csv"),
    ("data.out:x", ".csv", "data.csv"),
    ("a:b:c", ".x", "a-c_0.x"),
    ("ab:c:d:e", ".x", "ab-e_0.x"),
    ("a:b:c:d:e.out", ".x", "a:b.x"),  # five pieces: a plain path with a stream mark
    ("r.h5:out:k.5", ".x", "r-k.x"),
    (r"C:\d\r.h5:out:s/k", ".x", r"C:\d\r-s/k_0.x"),
    (r"C:\d\_out.h5:out:k", ".x", r"C:\d\-k_0.x"),
    (r"C:\d\Out.h5:out:k", ".x", r"C:\d\Out-k_0.x"),
    (r"C:\d\_OUT.h5:out:k", ".x", r"C:\d\_OUT-k_0.x"),
    ("name.out", ".", "name."),
    (r"C:\d" "\\", ".csv", r"C:\d\.csv"),
    ("Ergebnis_Über.out", ".csv", "Ergebnis_Über.csv"),
    ("/data/run_out.h5:out:step", ".csv", "/data/run-step_0.csv"),
]


@pytest.mark.parametrize("name, extension, expected", CASES)
def test_derived_names(rerod, name, extension, expected):
    assert rerod.change_file_extension(name, extension) == expected
    assert rerod.change_file_extension(full_file_name=name, extension=extension) == expected


@pytest.mark.parametrize("name, extension", [("", ".csv"), ("a.out", "")])
def test_empty_argument_is_refused(rerod, name, extension, capfd):
    with pytest.raises(ValueError) as err:
        rerod.change_file_extension(name, extension)
    assert str(err.value) == f"Error in changing the extension for '{name}' to '{extension}'."
    assert capfd.readouterr().err == ""  # the core's warning is not printed


class StrSub(str):
    pass


@pytest.mark.parametrize("args, message", [
    ((None, ".x"), "Argument 'full_file_name' has incorrect type (expected str, got NoneType)"),
    (("a", None), "Argument 'extension' has incorrect type (expected str, got NoneType)"),
    ((b"a", 1), "Argument 'full_file_name' has incorrect type (expected str, got bytes)"),
    ((StrSub("a"), ".x"), "Argument 'full_file_name' has incorrect type (expected str, got StrSub)"),
])
def test_argument_types(rerod, args, message):
    with pytest.raises(TypeError) as err:
        rerod.change_file_extension(*args)
    assert str(err.value) == message


def test_unencodable_name(rerod):
    with pytest.raises(UnicodeEncodeError):
        rerod.change_file_extension("a\udcff.out", ".x")


def test_annotations(rerod):
    assert rerod.change_file_extension.__annotations__ == {
        "full_file_name": "str", "extension": "str", "return": "str"}
