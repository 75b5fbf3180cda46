# ZofDataSetReader: the sorted names of the data sets of one source (a folder
# of .out files, an HDF5 file, a project, a pattern or a list); every access
# loads a new ZofDataSet from its file.

cdef tuple _SOURCE_EXTENSIONS = (".y3d", ".y2d", ".h5", ".out")


class ZofDataSetReader:
    """Holds a set of ZofDataSet from a source.

    This class holds all available datasets from a supported source. Supported sources include directories
    with out files, HDF5 files, and project files. It also supports global patterns. If the source is a
    project file, the source will be set to either the directory or HDF5 holding the data.It is an iterable
    class that returns all ZofDataSet in the source.
    """

    __annotations__ = {
        "out_directory": "str | None",
        "h5_file_path": "str | None",
        "dataset_list": "list[str]",
    }
    out_directory = None
    h5_file_path = None
    dataset_list = []

    def __init__(self, source):
        """ZofDataSetReader.__init__(self, source: str | list[str] | tuple(str)) -> None

        Initializes the instance from a supported source.

        Args:
            source: A valid source of ZofDataSet.
        """
        self._ZofDataSetReader__reset()
        if type(source) == str:
            source = [source]
        _source = []
        for f in source:
            if os.path.isfile(f):
                # An existing file is never taken for a pattern.
                if os.path.splitext(f)[1] in _SOURCE_EXTENSIONS:
                    _source.append(f)
            elif os.path.isdir(f):
                _source.append(f)
            else:
                for q in glob.glob(f):
                    if os.path.splitext(q)[1] in _SOURCE_EXTENSIONS:
                        _source.append(q)
        if len(_source) == 1:
            file = os.path.abspath(_source[0])
            if os.path.isdir(file):
                self.load_from_directory(file)
            else:
                extension = os.path.splitext(file)[1]
                if extension == ".y3d" or extension == ".y2d":
                    self.load_from_project(file)
                elif extension == ".h5":
                    self.load_from_hdf5(file)
                elif extension == ".out":
                    self.dataset_list.append(file)
                else:
                    raise NameError("Unknown file type: " + file)
        elif len(_source) > 1:
            self.out_directory = os.path.dirname(_source[0])
            self.dataset_list = _source
            self.dataset_list.sort()
        else:
            self._ZofDataSetReader__reset()
            raise ValueError("Cannot find any valid files")

    def __getitem__(self, idx):
        """ZofDataSetReader.__getitem__(self, int idx: int) -> ZofDataSet"""
        if type(idx) is not int:
            raise _argument_type_error("idx", int, idx)
        # The list is read under the reader's lock, so that a load running on
        # another thread is seen done or not begun, never half built; the
        # data set itself loads outside it.
        with _object_lock(self):
            names = self.dataset_list
            if idx >= len(names):
                raise IndexError()
            name = names[idx]
        cdef ZofDataSet result
        if type(self).dataset is ZofDataSetReader.dataset and type(name) is str:
            # A name taken from the list needs no search of the list.
            result = ZofDataSet()
            result.load(name)
        else:
            result = self.dataset(name)
        return result

    @_serialised
    def _ZofDataSetReader__reset(self):
        """ZofDataSetReader.__reset(self) -> None"""
        self.out_directory = None
        self.h5_file_path = None
        self.dataset_list = []

    @_serialised
    def get_data_source(self):
        """ZofDataSetReader.get_data_source(self) -> str

        Returns the dataset source.

        Returns:
            The HDF5 file or the directory the data sets come from, or None.
        """
        if self.h5_file_path:
            return _collection_str_result(self.h5_file_path)
        if self.out_directory:
            return _collection_str_result(self.out_directory)
        return None

    @_serialised
    def get_dataset_list(self):
        """ZofDataSetReader.get_dataset_list(self) -> list[str]

        Returns the list of all dataset in the source.

        Returns:
            The reader's own list of data set names (not a copy).
        """
        cdef list result = self.dataset_list
        return result

    @_serialised
    def load_from_hdf5(self, str h5_file_name not None):
        """ZofDataSetReader.load_from_hdf5(self, str h5_file_name: str) -> None

        Loads all available dataset in an HDF5 file.

        Args:
            h5_file_name: The path to the HDF5 file.
        """
        self._ZofDataSetReader__reset()
        try:
            # Read-only: listing a file never writes to it.
            keys = _hdf5_keys(h5_file_name)
        except NameError:
            self._ZofDataSetReader__reset()
            raise
        if keys is None:
            self._ZofDataSetReader__reset()
            raise ValueError(h5_file_name + " does not contain an 'out' group.")
        self.h5_file_path = os.path.abspath(h5_file_name)
        prefix = self.h5_file_path + ":out:"
        names = self.dataset_list
        for key in keys:
            names.append(prefix + key)
        names.sort()

    @_serialised
    def load_from_directory(self, str directory not None):
        """ZofDataSetReader.load_from_directory(self, str directory: str) -> None

        Loads all available dataset in a directory.

        Args:
            directory: The path to the directory.
        """
        self._ZofDataSetReader__reset()
        if not os.path.exists(directory):
            self._ZofDataSetReader__reset()
            raise NameError("Cannot find path '" + directory + "'.")
        self.out_directory = os.path.abspath(directory)
        folder = self.out_directory
        names = self.dataset_list
        for name in os.listdir(folder):
            if name.endswith(".out"):
                names.append(os.path.join(folder, name))
        names.sort()

    @_serialised
    def load_from_project(self, str project not None):
        """ZofDataSetReader.load_from_project(self, str project: str) -> None

        Loads all available dataset in a project.

        Args:
            project: The path to the Zof-3D project file.
        """
        self._ZofDataSetReader__reset()
        data_files = []
        try:
            project_file = ProjectFile(project)
            project = os.path.abspath(project)
            data_files = project_file.get_data_files()
        except Exception:
            raise ValueError("Could not process " + project)
        if not data_files:
            return
        first = data_files[0]
        if ".h5:out:" in first:
            out_loc = first.find(":out:")
            h5_file_name = os.path.abspath(os.path.join(os.path.dirname(project),
                                                        first[:out_loc]))
            project_datasets = {h5_file_name + f[out_loc:] for f in data_files}
            self.load_from_hdf5(h5_file_name)
        else:
            project_dir = os.path.dirname(project)
            project_datasets = {os.path.join(project_dir, f) for f in data_files}
            self.load_from_directory(project_dir)
        self.dataset_list = list(project_datasets.intersection(self.dataset_list))
        self.dataset_list.sort()

    def dataset(self, str dataset_name not None):
        """ZofDataSetReader.dataset(self, str dataset_name: str) -> ZofDataSet

        Returns the ZofDataSet with the specified name.

        Args:
            dataset_name: The dataset name as in the get_dataset_list().

        Returns:
            A ZofDataSet for the data file.
        """
        with _object_lock(self):
            listed = dataset_name in self.dataset_list
        if not listed:
            raise ValueError(dataset_name + " not in dataset")
        data = ZofDataSet()
        data.load(dataset_name)
        return data
