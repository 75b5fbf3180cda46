"""One project, calibration or collection object used from two threads at once.

lxml drops the interpreter lock while it serialises a tree and evaluates
XPath, so an object whose calls overlap can have its tree changed under a
running call: libxml2 then reads freed nodes and the process dies, or a getter
returns pieces of the wrong nodes. Each case runs in a child process for a
bounded time, so that a crash fails one case only."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import out_image as oi

SECONDS = 1.5

CHILD = """
import os, sys, threading, time
from revodu.rerod import rerod
folder, seconds = sys.argv[1], float(sys.argv[2])
errors = []
stop = threading.Event()

def loop(action):
    try:
        n = 0
        while not stop.is_set():
            action(n)
            n += 1
    except BaseException as error:
        errors.append(repr(error))
    finally:
        stop.set()

{setup}

threads = [threading.Thread(target=loop, args=(a,)) for a in (first, second)]
for t in threads:
    t.start()
time.sleep(seconds)
stop.set()
for t in threads:
    t.join(60)
{check}
print("errors:", errors)
sys.exit(1 if errors else 0)
"""

PROJECT = """
project = rerod.ProjectFile()
path = os.path.join(folder, "shared.y3d")
project.create_project_file(path)
project.set_reference_image("ref.tif")
LISTS = [["a%05d.out" % i for i in range(400)], ["b%05d.out" % i for i in range(300)]]
project.set_data_files(LISTS[0])
project.set_deformed_images(LISTS[1])
polygon = rerod.AOIPolygon()
polygon.set_outline([0.0, 0.0, 10.0, 0.0, 10.0, 10.0])
project.set_aoi_polygon_masks([polygon], 100, 100)
project.save_project()
"""

PROJECT_CHECK = """
again = rerod.ProjectFile(path)
assert again.get_data_files() in LISTS, "the saved list is neither of the lists set"
"""

READER = """
import h5py
folder_source = os.path.join(folder, "outs")
os.mkdir(folder_source)
for i in range(300):
    open(os.path.join(folder_source, "s-%04d_0.out" % i), "wb").close()
h5_source = os.path.join(folder, "steps.h5")
with h5py.File(h5_source, "w") as f:
    group = f.create_group("out")
    for i in range(300):
        group.create_dataset("%04d" % i, data=b"x")
reader = rerod.ZofDataSetReader(folder_source)
"""

READER_CHECK = """
names = reader.get_dataset_list()
if reader.h5_file_path is not None:
    assert reader.out_directory is None and all(":out:" in n for n in names), "mixed sources"
else:
    assert reader.out_directory is not None and all(n.endswith(".out") for n in names), "mixed"
assert len(names) == 300
"""


READER_ITEMS = """
blob = bytes.fromhex(os.environ["DATA_SET"])
source = os.path.join(folder, "steps")
os.mkdir(source)
for i in range(400):
    with open(os.path.join(source, "s-%04d_0.out" % i), "wb") as f:
        f.write(blob)
reader = rerod.ZofDataSetReader(source)
expected = list(reader.get_dataset_list())

def read(n):
    # The same folder is loaded again and again: every read sees its list.
    if reader.get_dataset_list() != expected:
        errors.append("a list half built")
    k = 399 * (n % 2)
    if reader[k].file_name() != expected[k]:
        errors.append("another data set at %d" % k)
    reader.dataset(expected[n % 400])
"""


# (name, setup code, the two actions, the check afterwards)
CASES = [
    ("save beside set", PROJECT,
     "lambda n: project.save_project()",
     "lambda n: project.set_data_files(LISTS[n % 2])", PROJECT_CHECK),
    ("get beside set", PROJECT,
     "lambda n: project.get_data_files() in LISTS or errors.append('mixed list')",
     "lambda n: project.set_data_files(LISTS[n % 2])", ""),
    ("reference and images beside set", PROJECT,
     "lambda n: (project.get_reference_image(), project.get_deformed_images())",
     "lambda n: (project.set_reference_image('r%d.tif' % (n % 7)),"
     " project.set_deformed_images(LISTS[n % 2]))", ""),
    ("masks beside save", PROJECT,
     "lambda n: project.get_aoi_polygon_masks() if n % 2 else "
     "project.set_aoi_polygon_masks([polygon], 100, 100)",
     "lambda n: project.save_project()", ""),
    ("start points beside masks", PROJECT,
     "lambda n: project.set_startpoint_guess(project.add_startpoint() if n % 50 == 0 else "
     "project.get_startpoints()[0], 'ref.tif', (1.0, 2.0), (0.0, 1.0), (1.0, 0.0))",
     "lambda n: (project.get_aoi_polygon_masks(), project.get_deformed_images())", ""),
    ("load beside get", PROJECT,
     "lambda n: project.load(path)",
     "lambda n: (project.get_data_files(), project.get_reference_image())", ""),
    ("calibration beside save", PROJECT + """
calibration = rerod.ProjectCalibration(os.environ["CALIBRATED_PROJECT"])
project.set_project_calibration(calibration)
""",
     "lambda n: project.set_project_calibration(calibration) if n % 2 else "
     "project.get_project_calibration().project((1.0, 2.0, 3.0))",
     "lambda n: project.save_project()", PROJECT_CHECK),
    ("calibration read beside write", """
import lxml.etree as etree
calibration = rerod.ProjectCalibration(os.environ["CALIBRATED_PROJECT"])
source = rerod.ProjectFile(os.environ["CALIBRATED_PROJECT"]).root
targets = [etree.Element("project"), etree.Element("project")]
""",
     "lambda n: calibration.read_calibration(source)",
     "lambda n: (calibration.write_calibration(targets[n % 2]),"
     " calibration.triangulate((1.0, 2.0), (3.0, 4.0)))", ""),
    ("writer outputs beside save", """
data = rerod.ZofDataSet()
data.load_from_data(bytes.fromhex(os.environ["DATA_SET"]), "spec-0001_0.out")
folders = [os.path.join(folder, "one"), os.path.join(folder, "two")]
for f in folders:
    os.mkdir(f)
writer = rerod.ZofDataSetWriter(output_dest=folders[0])
def save(n):
    written = writer.save(data)
    if os.path.dirname(written) not in folders:
        errors.append("written outside both folders: " + written)
""",
     "save",
     "lambda n: (writer.set_output(folders[n % 2]), writer.set_output_prefix('p' if n % 3 else None))",
     ""),
    # An HDF5 file slow to open (a network file system): a folder loaded
    # meanwhile must not mix its state with the file's.
    ("reader load beside a slow load", READER + """
import types
class SlowFile(h5py.File):
    def __init__(self, *args, **kwargs):
        time.sleep(0.3)
        super().__init__(*args, **kwargs)
slow = types.ModuleType("h5py")
slow.__dict__.update(vars(h5py))
slow.File = SlowFile
rerod.h5py = slow
""",
     "lambda n: (reader.load_from_hdf5(h5_source), stop.set())",
     "lambda n: (time.sleep(0.05), reader.load_from_directory(folder_source), stop.wait())",
     READER_CHECK),
    ("reader items beside a reload", READER_ITEMS,
     "lambda n: reader.load_from_directory(source)", "read", ""),
]


@pytest.fixture(scope="module")
def calibrated_project(tmp_path_factory):
    """A project container with the two-camera calibration of the calibration tests."""
    from test_project_calibration import PROJECT_XML, make_project
    return make_project(tmp_path_factory.mktemp("calibrated") / "calibrated.y3d", PROJECT_XML)


@pytest.mark.parametrize("name, setup, first, second, check", CASES, ids=[c[0] for c in CASES])
def test_two_threads_on_one_object(tmp_path, calibrated_project, name, setup, first, second,
                                   check):
    script = CHILD.format(setup=textwrap.dedent(setup) + "\nfirst = " + first +
                          "\nsecond = " + second, check=textwrap.dedent(check))
    env = dict(os.environ, CALIBRATED_PROJECT=str(calibrated_project),
               DATA_SET=oi.image([oi.plate(3, 4, name="aoi")]).hex())
    child = subprocess.run([sys.executable, "-c", script, str(tmp_path), str(SECONDS)],
                           capture_output=True, text=True, timeout=120, env=env)
    assert child.returncode == 0, "%s\n%s" % (
        "the child died of " + signal.Signals(-child.returncode).name
        if child.returncode < 0 else child.stdout, child.stderr[-2000:])


# The interpreter's exit handlers run while daemon threads still run: a call
# made then must still wait for the call another thread is in.
AT_EXIT = """
import atexit, os, sys, threading
held, release, later = threading.Event(), threading.Event(), threading.Event()

def check_at_exit():
    # Registered before the module is imported, so it runs after every exit
    # handler the import or the objects register.
    assert held.wait(10)
    def second_call():
        project.get_data_files()
        later.set()
    threading.Thread(target=second_call, daemon=True).start()
    print("overlapped" if later.wait(0.5) else "waited", flush=True)
    release.set()

atexit.register(check_at_exit)
from revodu.rerod import rerod

class HeldProject(rerod.ProjectFile):
    def is_empty(self):
        # save_project asks this under the project's lock.
        if threading.current_thread() is worker:
            held.set()
            release.wait(10)
        return super().is_empty()

project = HeldProject()
project.create_project_file(os.path.join(sys.argv[1], "held.y3d"))
worker = threading.Thread(target=project.save_project, daemon=True)
worker.start()
assert held.wait(10)
"""


def test_calls_stay_serialised_while_the_interpreter_exits(tmp_path):
    child = subprocess.run([sys.executable, "-c", AT_EXIT, str(tmp_path)], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["waited"], child.stderr[-2000:]
