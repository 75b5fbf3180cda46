# ZofDataSetWriter: writes data sets into a directory (.out files) or an HDF5
# file (datasets of group out) under names derived from their own.

# Base, index and one digit of a data file name such as spec-0007_0.out.
cdef object _DATA_FILE_NAME = re.compile(r"^([\S]+)[\-_]([0-9]+)_([0-9])")


cdef bint _index_leaves_destination(str index) except -1:
    # The index becomes part of a file name in the destination folder or a
    # dataset name in the group out; a path separator or a "." / ".."
    # component would put the data set somewhere else.
    if "/" in index or os.sep in index or (os.altsep is not None and os.altsep in index):
        return True
    return index == "." or index == ".."


class ZofDataSetWriter:
    """Writes ZofDataSet to a specified output.

    This class provides some convenience methods to write a set of ZofDataSet.
    """

    __annotations__ = {
        "output_dest": "str | None",
        "output_prefix": "str | None",
        "dest_is_h5": "bool",
    }
    output_dest = None
    output_prefix = None
    dest_is_h5 = False

    def __init__(self, reader=None, output_dest=None, output_prefix=None):
        """ZofDataSetWriter.__init__(self, reader: ZofDataSetReader | None = None, output_dest: str | None = None, output_prefix: str | None = None) -> None

        Initializes the instance to a supported output.

        Args:
            reader: A ZofDataSetReader
            output_dest: A directory or HDF5 file to save the data
            output_prefix: A prefix that will be applied to every out file name or the HDF5 file name
        """
        if reader:
            self.set_reader(reader)
        elif output_dest:
            self.set_output(output_dest)
        self.set_output_prefix(output_prefix)

    def _ZofDataSetWriter__is_hdf5(self, file_name):
        """ZofDataSetWriter.__is_hdf5(self, file_name: str) -> list[str] | None"""
        parts = file_name.split(":out:")
        if len(parts) == 2 and parts[0].endswith(".h5"):
            return parts
        return None

    def _ZofDataSetWriter__update_h5_destination(self):
        """ZofDataSetWriter.__update_h5_destination(self) -> None"""
        if self.dest_is_h5 and self.output_prefix is not None:
            folder = os.path.dirname(self.output_dest)
            name = os.path.basename(self.output_dest)
            self.output_dest = os.path.join(folder, str(self.output_prefix) + "_" + name)

    @_serialised
    def reset(self):
        """ZofDataSetWriter.reset(self) -> None

        Resets the state of the writer
        """
        self.output_dest = None
        self.output_prefix = None
        self.dest_is_h5 = False

    @_serialised
    def set_reader(self, reader):
        """ZofDataSetWriter.set_reader(self, reader: ZofDataSetReader) -> None

        Sets a ZofDataSetReader.

        The ZofDataSetWriter will overwrite the data in the reader.

        Args:
            reader: A ZofDataSetReader that will specify the output for this writer.
        """
        out_directory = reader.out_directory
        if out_directory:
            self.output_dest = out_directory
            self.dest_is_h5 = False
            return
        h5_file_path = reader.h5_file_path
        if h5_file_path:
            self.output_dest = h5_file_path
            self.dest_is_h5 = True
            self._ZofDataSetWriter__update_h5_destination()
            return
        raise AttributeError("ZofDatasetReader needs to be initialized")

    @_serialised
    def set_output(self, str output_dest not None):
        """ZofDataSetWriter.set_output(self, str output_dest: str) -> None

        Sets the output destination.

        Args:
            output_dest: The output destination. It can be either a directory or an HDF5 file.
        """
        if os.path.isdir(output_dest):
            self.output_dest = os.path.abspath(output_dest)
            self.dest_is_h5 = False
        elif os.path.splitext(output_dest)[1] == ".h5":
            self.output_dest = os.path.abspath(output_dest)
            self.dest_is_h5 = True
            self._ZofDataSetWriter__update_h5_destination()
        else:
            raise AttributeError(
                "Only HDF5 files and directories can be used as output destination")

    @_serialised
    def set_output_prefix(self, output_prefix):
        """ZofDataSetWriter.set_output_prefix(self, output_prefix: str | None) -> None

        Sets a string to be used as prefix when saving data

        Args:
            output_prefix: The prefix
        """
        self.output_prefix = output_prefix
        self._ZofDataSetWriter__update_h5_destination()

    @_serialised
    def save(self, ZofDataSet data not None):
        """ZofDataSetWriter.save(self, ZofDataSet data: ZofDataSet) -> str

        Saves a ZofDataSet

        Args:
            data: The dataset to save

        Returns:
            The full name under which the data set was written.
        """
        file_name = data.file_name()
        if not file_name:
            raise NameError("A filename is required")
        hdf5 = self._ZofDataSetWriter__is_hdf5(file_name)
        if hdf5 is not None:
            base = os.path.basename(os.path.splitext(hdf5[0])[0])
            index = hdf5[1]
        else:
            found = _DATA_FILE_NAME.findall(file_name)
            if len(found) != 1 or len(found[0]) != 3:
                raise NameError("Cannot derive a base name and an index from " + file_name)
            base = os.path.basename(found[0][0])
            index = found[0][1]
        if _index_leaves_destination(index):
            raise NameError("Cannot derive a name inside the destination from " + file_name)
        if self.dest_is_h5:
            new_name = self.output_dest + ":out:" + index
        else:
            if self.output_prefix:
                file = str(self.output_prefix) + "_" + base + "-" + index + "_0.out"
            else:
                file = base + "-" + index + "_0.out"
            new_name = os.path.join(self.output_dest, file)
        try:
            data.save(new_name)
        except Exception:
            raise OSError("Unable to save file: " + new_name)
        return new_name
