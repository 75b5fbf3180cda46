"""project.xml as its three readers see it (ProjectFile, ProjectCalibration,
ZofDataSetReader on a project): memory bounds on hostile documents, DTD
entities, and saves that always load again."""
import json
import os
import subprocess
import sys
import zipfile

import pytest

READERS = ["ProjectFile", "ProjectCalibration", "ZofDataSetReader"]


def make_container(path, xml):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("project.xml", xml)
    return str(path)


def read_with(rerod, reader, path):
    """Opens `path` with one of the readers and returns what it read."""
    if reader == "ProjectFile":
        return rerod.ProjectFile(path).get_data_files()
    if reader == "ProjectCalibration":
        return rerod.ProjectCalibration(path)
    return rerod.ZofDataSetReader(path).get_dataset_list()


def messages(error):
    """An error and every error it arose from, outermost first."""
    found = []
    while error is not None:
        found.append(error)
        error = error.__context__
    return found


# --- memory ------------------------------------------------------------------

BLANKS = 128 << 20
PLACES = {
    # where the blanks go: text before, text after, and whether it loads
    "between elements": ('<project dir="D:/m">', '<files><datafile>a.out</datafile></files></project>',
                         False),
    "in an attribute": ('<project dir="', '"><files><datafile>a.out</datafile></files></project>',
                        False),
    "before the root": ('<?xml version="1.0" encoding="utf-8"?>',
                        '<project><files><datafile>a.out</datafile></files></project>', True),
}

MEASURE = r"""
import json, resource, sys
from revodu.rerod import rerod
path, reader = sys.argv[1], sys.argv[2]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    if reader == "ProjectFile":
        result = rerod.ProjectFile(path).get_data_files()
    elif reader == "ProjectCalibration":
        rerod.ProjectCalibration(path)
        result = "loaded"
    else:
        result = rerod.ZofDataSetReader(path).get_dataset_list()
except ValueError as err:
    chain = []
    while err is not None:
        chain.append(type(err).__name__ + ": " + str(err))
        err = err.__context__
    result = chain
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"result": result, "grown_kib": grown}))
"""


@pytest.fixture(scope="module")
def blank_containers(tmp_path_factory):
    """One container per place, each 128 MiB of blanks packed into a few
    hundred KB."""
    folder = tmp_path_factory.mktemp("blanks")
    paths = {}
    block = b" " * (1 << 20)
    for n, (place, (head, tail, _)) in enumerate(PLACES.items()):
        path = str(folder / ("p%d.y3d" % n))
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            with archive.open("project.xml", "w", force_zip64=True) as member:
                member.write(head.encode())
                for _ in range(BLANKS // len(block)):
                    member.write(block)
                member.write(tail.encode())
        assert os.path.getsize(path) < BLANKS // 200
        paths[place] = path
    return paths


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ru_maxrss in KiB is Linux's")
@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("place", PLACES)
def test_blank_padding_takes_bounded_memory(rerod, blank_containers, place, reader):
    path = blank_containers[place]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(os.path.dirname(rerod.__file__)))]
        + [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, "-c", MEASURE, path, reader], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    measured = json.loads(done.stdout.splitlines()[-1])
    # Reading the member whole took more than its size; chunks take a
    # small, fixed amount whatever the size.
    assert measured["grown_kib"] < 48 << 10, measured
    result, loads = measured["result"], PLACES[place][2]
    if not loads:
        assert result[0] == "ValueError: Could not process " + path
        assert "XMLSyntaxError" in result[-1]
    elif reader == "ProjectCalibration":
        # the document was read; it just has no calibration
        assert result[-1] == "ValueError: The project does not contain a calibration"
    else:
        assert result == (["a.out"] if reader == "ProjectFile" else [])


@pytest.mark.parametrize("reader", READERS)
def test_a_large_project_loads_whole(rerod, tmp_path, reader):
    # Some megabytes of elements: read in many pieces, cut at arbitrary
    # places, and still one document.
    names = ["run_%05d/data_%05d_0.out" % (i, i) for i in range(40000)]
    project = rerod.ProjectFile()
    project.create_project_file(str(tmp_path / "big.y3d"), str(tmp_path))
    project.set_data_files(names)
    project.save_project()
    path = str(tmp_path / "big.y3d")
    assert os.path.getsize(path) > 1 << 20
    if reader == "ProjectFile":
        assert rerod.ProjectFile(path).get_data_files() == names
    elif reader == "ProjectCalibration":
        with pytest.raises(ValueError) as err:
            rerod.ProjectCalibration(path)
        assert str(messages(err.value)[-1]) == "The project does not contain a calibration"
    else:
        (tmp_path / "data_00007_0.out").write_bytes(b"")
        # read, compared with the folder: none of the listed names is there
        reader_ = rerod.ZofDataSetReader(path)
        assert reader_.get_dataset_list() == [] and reader_.out_directory == str(tmp_path)


# --- entities ------------------------------------------------------------------

ENTITY_MESSAGE = "project.xml declares or refers to DTD entities, which project files do not support."

# kind: (document, True when the parser itself refuses it before the check)
ENTITY_DOCUMENTS = {
    "internal entity in text": (
        '<!DOCTYPE project [<!ENTITY d "D:/m">]>'
        '<project dir="D:/m"><files><datafile>&d;/a.out</datafile></files></project>', False),
    "internal entity in an attribute": (
        '<!DOCTYPE project [<!ENTITY d "D:/m">]>'
        '<project dir="&d;"><files><datafile>a.out</datafile></files></project>', False),
    "external entity": (
        '<!DOCTYPE project [<!ENTITY s SYSTEM "{secret}">]>'
        '<project><files><datafile>&s;</datafile></files></project>', False),
    "nested expansion": (
        '<!DOCTYPE project [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">'
        '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;">]>'
        '<project><files><datafile>&c;</datafile></files></project>', True),
    "undeclared entity under an external DTD": (
        '<!DOCTYPE project SYSTEM "project.dtd">'
        '<project><files><datafile>&u;</datafile></files></project>', False),
    "unused parameter entity": (
        '<!DOCTYPE project [<!ENTITY % p "x">]>'
        '<project><files><datafile>a.out</datafile></files></project>', False),
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("kind", ENTITY_DOCUMENTS)
def test_documents_with_entities_are_refused(rerod, tmp_path, kind, reader):
    secret = tmp_path / "secret.txt"
    secret.write_text("top secret")
    xml, by_parser = ENTITY_DOCUMENTS[kind]
    path = make_container(tmp_path / "p.y3d", xml.replace("{secret}", secret.as_uri()))
    with pytest.raises(ValueError) as err:
        read_with(rerod, reader, path)
    chain = messages(err.value)
    assert str(chain[0]) == "Could not process " + path
    if by_parser:
        assert isinstance(chain[-1], rerod.etree.XMLSyntaxError)
    else:
        assert type(chain[-1]) is ValueError and str(chain[-1]) == ENTITY_MESSAGE


# --- saves that load again -------------------------------------------------------

@pytest.mark.parametrize("xml", [
    '<!DOCTYPE zpml><project dir="D:/m"><files><reference>r&#233;&amp;&lt;.tif</reference>'
    '</files></project>',
    '<!DOCTYPE project SYSTEM "project.dtd"><project dir="D:/m"><files/></project>',
    '<?xml version="1.0" encoding="iso-8859-1"?><project dir="D:/m"><files>'
    '<reference>r\u00e9.tif</reference></files></project>'.encode("iso-8859-1"),
], ids=["references", "external DTD", "latin-1"])
def test_round_trip(rerod, tmp_path, xml):
    path = make_container(tmp_path / "p.y3d", xml)
    project = rerod.ProjectFile(path)
    reference = project.get_reference_image()
    project.save_project()
    with zipfile.ZipFile(path) as archive:
        saved = archive.read("project.xml")
    again = rerod.ProjectFile(path)
    assert again.get_reference_image() == reference
    again.save_project()
    with zipfile.ZipFile(path) as archive:
        assert archive.read("project.xml") == saved


def add_entity(rerod, root):
    root.append(rerod.etree.Entity("d"))


def add_huge_text(rerod, root):
    rerod.etree.SubElement(root, "note").text = "x" * (11 << 20)


def add_deep_tree(rerod, root):
    for _ in range(300):
        root = rerod.etree.SubElement(root, "x")


@pytest.mark.parametrize("change", [add_entity, add_huge_text, add_deep_tree])
@pytest.mark.parametrize("target_exists", [True, False])
def test_a_document_that_would_not_load_is_not_saved(rerod, tmp_path, change, target_exists):
    path = make_container(tmp_path / "p.y3d", '<project dir="D:/m"/>')
    project = rerod.ProjectFile(path)
    change(rerod, project.root)
    target = path if target_exists else str(tmp_path / "new.y3d")
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    with pytest.raises(ValueError) as err:
        project.save_project(target)
    assert str(err.value) == "The project cannot be saved: its project.xml would not load again."
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)} == before
