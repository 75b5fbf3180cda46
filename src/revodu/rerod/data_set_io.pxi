# ZofDataSetIO: one reader and one writer behind one object; the writer is
# built from the reader, so that saved data sets replace their sources.


class ZofDataSetIO:
    """Holds a pair of a ZofDataSetReader and a ZofDataSetWriter.

    This class provides the functionality of both a ZofDataSetReader and a ZofDataSetWriter. By default
    the writer overwrites the data in the reader source.
    """

    __annotations__ = {
        "dataset_reader": "ZofDataSetReader | None",
        "dataset_writer": "ZofDataSetWriter | None",
    }
    dataset_reader = None
    dataset_writer = None

    def __init__(self, source):
        """ZofDataSetIO.__init__(self, source: str | list[str] | tuple(str)) -> None

        Initializes the instance from a supported source.

        Args:
            source: A valid source of ZofDataSet.
        """
        self.dataset_reader = ZofDataSetReader(source)
        self.dataset_writer = ZofDataSetWriter(reader=self.dataset_reader)

    def __getitem__(self, idx):
        """ZofDataSetIO.__getitem__(self, int idx: int) -> ZofDataSet"""
        if type(idx) is not int:
            raise _argument_type_error("idx", int, idx)
        reader = self.dataset_reader
        if reader is None:
            return None
        names = reader.get_dataset_list()
        if idx >= len(names):
            raise IndexError()
        cdef ZofDataSet result = reader.dataset(names[idx])
        return result

    def __iter__(self):
        # Without a reader every index gives None, so iteration by index would
        # never end; it yields nothing instead.
        cdef Py_ssize_t idx = 0
        while self.dataset_reader is not None:
            try:
                data = self[idx]
            except IndexError:
                return
            yield data
            idx += 1

    @_serialised
    def reset(self):
        """ZofDataSetIO.reset(self) -> None

        Resets the state of the reader and writer.
        """
        self.dataset_reader._ZofDataSetReader__reset()
        self.dataset_writer.reset()

    @_serialised
    def set_reader(self, reader):
        """ZofDataSetIO.set_reader(self, reader: ZofDataSetReader) -> None"""
        # The new writer writes over the new reader's source; an earlier
        # destination and prefix are dropped.
        self.dataset_reader = reader
        self.dataset_writer = ZofDataSetWriter(reader=self.dataset_reader)

    def get_data_source(self):
        """ZofDataSetIO.get_data_source(self) -> str

        Returns the data source.

        Returns:
            The reader's data source, or None.
        """
        return _collection_str_result(self.dataset_reader.get_data_source())

    def get_dataset_list(self):
        """ZofDataSetIO.get_dataset_list(self) -> list[str]

        Returns the list of all dataset in the source.

        Returns:
            The reader's list of data set names.
        """
        cdef list result = self.dataset_reader.get_dataset_list()
        return result

    def load_from_hdf5(self, str h5_file_name not None):
        """ZofDataSetIO.load_from_hdf5(self, str h5_file_name: str) -> None

        Loads all available dataset in an HDF5 file.

        Args:
            h5_file_name: The path to the HDF5 file.
        """
        self.dataset_reader.load_from_hdf5(h5_file_name)

    def load_from_directory(self, str directory not None):
        """ZofDataSetIO.load_from_directory(self, str directory: str) -> None

        Loads all available dataset in a directory.

        Args:
            directory: The path to the directory.
        """
        self.dataset_reader.load_from_directory(directory)

    def load_from_project(self, str project not None):
        """ZofDataSetIO.load_from_project(self, str project: str) -> None

        Loads all available dataset in a project.

        Args:
            project: The path to the Zof-3D project file.
        """
        self.dataset_reader.load_from_project(project)

    def dataset(self, str dataset_id not None):
        """ZofDataSetIO.dataset(self, str dataset_id: str) -> ZofDataSet

        Returns the ZofDataSet with the specified name.

        Args:
            dataset_name: The dataset name as in the get_dataset_list().

        Returns:
            A ZofDataSet for the data file.
        """
        cdef ZofDataSet result = self.dataset_reader.dataset(dataset_id)
        return result

    def set_output(self, str output_dest not None):
        """ZofDataSetIO.set_output(self, str output_dest: str) -> None

        Sets the output destination.

        Args:
            output_dest: The output destination. It can be either a directory or an HDF5 file.
        """
        self.dataset_writer.set_output(output_dest)

    def set_output_prefix(self, str output_prefix not None):
        """ZofDataSetIO.set_output_prefix(self, str output_prefix: str) -> None

        Sets a string to be used as prefix when saving data

        Args:
            output_prefix: The prefix
        """
        self.dataset_writer.set_output_prefix(output_prefix)

    @_serialised
    def save(self, ZofDataSet data not None):
        """ZofDataSetIO.save(self, ZofDataSet data: ZofDataSet) -> str

        Saves a ZofDataSet

        Args:
            data: The dataset to save

        Returns:
            The name under which the writer wrote the data set.
        """
        return self.dataset_writer.save(data)
