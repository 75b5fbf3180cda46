"""The analog data table: a CSV member of the container named in the document."""
import zipfile

import pytest


def container(tmp_path, files, members=(), name="p.y3d"):
    path = str(tmp_path / name)
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("project.xml", f"<project><files>{files}</files></project>")
        for member, data in members:
            archive.writestr(member, data)
    return path


def zofsnap(text):
    return f'<csvfile type="zofsnap">{text}</csvfile>'


@pytest.mark.parametrize("text, member", [
    ("prj:/analog/data.csv", "pfs/analog/data.csv"),
    ("analog.csv", "analog.csv"),
    ("prj:data.csv", "pfsdata.csv"),
    (" prj:x.csv", " prj:x.csv"),
])
def test_member_name(rerod, tmp_path, text, member):
    path = container(tmp_path, zofsnap(text), [(member, "A\n1\n")])
    assert rerod.ProjectFile(path).get_analog_data_csv() == {"header": ["A"], "A": ["1"]}


def test_the_last_zofsnap_element_wins(rerod, tmp_path):
    files = zofsnap("first.csv") + '<csvfile type="other">o.csv</csvfile>' + zofsnap("second.csv")
    path = container(tmp_path, files, [("first.csv", "A\n1\n"), ("second.csv", "B\n2\n")])
    assert rerod.ProjectFile(path).get_analog_data_csv() == {"header": ["B"], "B": ["2"]}


@pytest.mark.parametrize("xml", [
    "<project/>",
    '<project><files><csvfile type="other">a.csv</csvfile><csvfile>a.csv</csvfile></files></project>',
    f"<project><g><files>{zofsnap('a.csv')}</files></g></project>",
])
def test_no_table(rerod, tmp_path, xml):
    path = str(tmp_path / "p.y3d")
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("project.xml", xml)
    assert rerod.ProjectFile(path).get_analog_data_csv() is None


TABLES = [
    ("Time,Force\n0,1.5\n1,2.5\n",
     {"header": ["Time", "Force"], "Time": ["0", "1"], "Force": ["1.5", "2.5"]}),
    ("Time,Force\r\n0,1.5\r\n2\r\n3,4,5\r\n\r\n",
     {"header": ["Time", "Force"], "Time": ["0", "2", "3"], "Force": ["1.5", None, "4"]}),
    ("A,B,A\n1,2,3\n", {"header": ["A", "B", "A"], "A": ["3", "3"], "B": ["2"]}),
    ("header,x\n1,2\n", {"header": ["1"], "x": ["2"]}),
    ("\ufeffTime,Force\n0,1\n", {"header": ["\ufeffTime", "Force"], "\ufeffTime": ["0"],
                                "Force": ["1"]}),
    ("Time,Force\n", {"header": ["Time", "Force"], "Time": [], "Force": []}),
    ('"a,b",c\n"1\n2",3\n', {"header": ["a,b", "c"], "a,b": ["1\n2"], "c": ["3"]}),
]


@pytest.mark.parametrize("csv_text, expected", TABLES)
def test_table(rerod, tmp_path, csv_text, expected):
    path = container(tmp_path, zofsnap("prj:/a.csv"), [("pfs/a.csv", csv_text.encode("utf-8"))])
    result = rerod.ProjectFile(path).get_analog_data_csv()
    assert result == expected
    assert list(result) == list(expected)  # key order: header first, then the columns


@pytest.mark.parametrize("members", [
    [("pfs/a.csv", b"")],                      # empty member: no header row
    [],                                         # member missing
    [("pfs/a.csv", b"A\n\xff\xfe\n")],         # not UTF-8
])
def test_unreadable_table(rerod, tmp_path, members):
    path = container(tmp_path, zofsnap("prj:/a.csv"), members)
    with pytest.raises(ValueError) as err:
        rerod.ProjectFile(path).get_analog_data_csv()
    assert str(err.value) == "Could not process " + path
    assert isinstance(err.value.__context__, Exception)


def test_table_of_a_container_not_on_disk(rerod, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    project = rerod.ProjectFile("new.y3d")
    project.set_reference_image("r")  # creates files
    project.root.find("files").append(rerod.etree.fromstring(zofsnap("a.csv")))
    with pytest.raises(ValueError, match="^Could not process new.y3d$"):
        project.get_analog_data_csv()


def test_document_in_memory_and_container_on_disk(rerod, tmp_path):
    path = container(tmp_path, "", [("a.csv", "A\n1\n")])
    project = rerod.ProjectFile(path)
    assert project.get_analog_data_csv() is None
    project.root.find("files").append(rerod.etree.fromstring(zofsnap("a.csv")))
    assert project.get_analog_data_csv() == {"header": ["A"], "A": ["1"]}


def test_zofsnap_element_without_text(rerod, tmp_path, monkeypatch):
    path = container(tmp_path, '<csvfile type="zofsnap"/>' + zofsnap("a.csv"), [("a.csv", "A\n")])
    project = rerod.ProjectFile(path)
    opened = []
    monkeypatch.setattr(rerod, "PyZipFile", lambda *args: opened.append(args))
    with pytest.raises(IndexError):
        project.get_analog_data_csv()
    assert opened == []  # raised during the search, before the container is opened


def test_project_file_not_set(rerod, tmp_path):
    project = rerod.ProjectFile(container(tmp_path, zofsnap("a.csv")))
    project.project_file = None
    with pytest.raises(AttributeError, match="^Project file is not initialized$"):
        project.get_analog_data_csv()


def test_keyboard_interrupt_is_not_converted(rerod, tmp_path, monkeypatch):
    project = rerod.ProjectFile(container(tmp_path, zofsnap("a.csv"), [("a.csv", "A\n")]))

    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(rerod, "PyZipFile", interrupted)
    with pytest.raises(KeyboardInterrupt):
        project.get_analog_data_csv()


def test_argument_count(rerod, tmp_path):
    project = rerod.ProjectFile(container(tmp_path, ""))
    with pytest.raises(TypeError, match=r"^get_analog_data_csv\(\) takes exactly 1 positional "
                                        r"argument \(2 given\)$"):
        project.get_analog_data_csv(1)
