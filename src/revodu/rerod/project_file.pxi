# ProjectFile: a Zof-3D project container (a zip file holding project.xml)
# held in memory as one lxml element tree.
#
# Uses the helpers of aoi_polygon.pxi (included before this file).


cdef str _PROJECT_EXTENSION = ".y3d"
cdef str _PROJECT_MEMBER = "project.xml"
cdef str _NOT_INITIALIZED = "ProjectFile is not initialized"
cdef str _NO_REFERENCE_IMAGE = "The project does not have a reference image"
cdef Py_ssize_t _COPY_CHUNK = 1 << 20


cdef _invalid_project_name(name):
    return ValueError(str(name) + " is not a valid Zof3D project file.")


cdef _container_child(parent, str tag):
    # The first direct child `tag`, appended with lri = tag when missing.
    child = parent.find(tag)
    if child is None:
        child = etree.SubElement(parent, tag)
        child.set("lri", tag)
    return child


cdef str _first_text(element, str path):
    # The first text node at `path`; "" when there is none, so that an
    # element written with empty text (saved as <x></x>) reads back as "".
    found = element.xpath(path)
    if len(found) == 0:
        return ""
    return str(found[0])


cdef str _element_text(element):
    return "".join(element.itertext())


# Saving ---------------------------------------------------------------------

cdef bytes _extra_without_zip64(bytes extra):
    # The extra fields of a member (extended timestamps and the like) minus
    # the ZIP64 sizes record, which zipfile writes anew where it is needed.
    cdef list kept = []
    cdef Py_ssize_t at = 0, size
    while at + 4 <= len(extra):
        size = extra[at + 2] | (extra[at + 3] << 8)
        if (extra[at] | (extra[at + 1] << 8)) != 1:
            kept.append(extra[at:at + 4 + size])
        at += 4 + size
    return b"".join(kept)


cdef _copy_stream(source, target):
    while True:
        chunk = source.read(_COPY_CHUNK)
        if not chunk:
            break
        target.write(chunk)


cdef set _copy_members(source, archive, set skip):
    # Copies every member of the container `source` except project.xml and
    # the names in `skip` into the open archive, keeping each member's name,
    # date, compression and attributes. Returns the names copied.
    from zipfile import ZipInfo
    cdef set copied = set()
    with ZipFile(source, "r") as old:
        for info in old.infolist():
            if info.filename == _PROJECT_MEMBER or info.filename in skip:
                continue
            member = ZipInfo(info.filename, info.date_time)
            member.compress_type = info.compress_type
            member.comment = info.comment
            member.create_system = info.create_system
            member.external_attr = info.external_attr
            member.internal_attr = info.internal_attr
            member.extra = _extra_without_zip64(info.extra)
            member.file_size = info.file_size
            with old.open(info, "r") as reading, archive.open(member, "w") as writing:
                _copy_stream(reading, writing)
            copied.add(info.filename)
    return copied


cdef _open_old_container(path):
    # The container being replaced, open for reading, or None when the path
    # names no container. Its members are read through this descriptor,
    # which the save checks to be the file it replaces: never again by name.
    from stat import S_ISREG
    from zipfile import is_zipfile
    try:
        # Never opened unless a regular file: opening a FIFO or a device can
        # act on it.
        if not S_ISREG(os.stat(path).st_mode):
            return None
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
                     | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    reading = os.fdopen(fd, "rb")
    try:
        if S_ISREG(os.fstat(fd).st_mode) and is_zipfile(reading):
            reading.seek(0)
            return reading
    except OSError:
        pass
    reading.close()
    return None


cdef list _member_sources(loaded_from, old_container):
    # The containers whose members go into the new file: the one the project
    # was loaded from, then the file being replaced, each once.
    from zipfile import is_zipfile
    cdef list sources = []
    if loaded_from is not None and os.path.isfile(loaded_from) and is_zipfile(loaded_from):
        if old_container is not None and os.path.samestat(os.stat(loaded_from), os.fstat(old_container.fileno())):
            return [old_container]
        sources.append(loaded_from)
    if old_container is not None:
        sources.append(old_container)
    return sources


cdef _check_loads_again(bytes document):
    # A save never writes a container that load refuses (an entity the
    # document refers to, a text node or a depth beyond the parser's limits):
    # the document is read back with the loader's own parser first.
    from io import BytesIO
    try:
        _parse_project_document(BytesIO(document))
    except Exception:
        # The parser's error stays attached as the context.
        raise ValueError("The project cannot be saved: its project.xml would not load again.")


cdef _write_container(file_name, str text, loaded_from):
    # The new container goes through the core's safe replace
    # (safe_replace.pxi): on any failure the target is left as it was. The
    # members copied may come from the target itself, which is read while
    # the new content is written elsewhere.
    # The container it replaces is read through a descriptor the save checks
    # to be that file; another save of the same file may finish in between,
    # so the check is tried a few times before the save gives up.
    # Saves of this process take turns on the file (file_locks.pxi): only
    # another process can replace it in between.
    held = _file_lock(file_name)
    try:
        for attempt in range(3):
            old_container = _open_old_container(file_name)
            try:
                sources = _member_sources(loaded_from, old_container)
                if _save_through_replace(file_name,
                                         lambda stream: _write_archive(stream, sources, text),
                                         old_container):
                    return
            finally:
                if old_container is not None:
                    old_container.close()
    finally:
        _file_unlock(held)
    raise OSError(EBUSY, "Another process moved or replaced the file while it was saved", file_name)


cdef _write_archive(_SaveStream stream, list sources, str text):
    cdef set copied = set()
    archive = ZipFile(stream, "w")
    try:
        for source in sources:
            copied |= _copy_members(source, archive, copied)
        archive.writestr(_PROJECT_MEMBER, text)
    except BaseException:
        # The caller sees this error, not one of zipfile's clean-up: an
        # interrupt inside archive.open() leaves the archive refusing to close
        # ("open writing handle"). The unfinished archive is dropped without
        # its end record, and nothing more is written.
        stream.abort()
        archive.fp = None
        raise
    archive.close()


# Files section ----------------------------------------------------------------
cdef list _get_file_list(root, str path):
    cdef list result = []
    if root.find("files") is None:
        return result
    for element in root.xpath(path):
        result.append(_element_text(element))
    return result


cdef _set_file_list(root, str tag, str path, list items):
    # lxml refuses some items as text (numbers, strings XML does not allow):
    # try each on a detached element first, so that a refused list leaves
    # the document as it was.
    check = etree.Element("check")
    for item in items:
        check.text = item
    files = _container_child(root, "files")
    if files.find(tag) is not None:
        for element in root.xpath(path):
            element.getparent().remove(element)
    for item in items:
        etree.SubElement(files, tag).text = item


# The class ------------------------------------------------------------------


class ProjectFile:
    """Implements reading and writing some basic components of a Zof-3D project.

    The project document (project.xml of the .y3d container) is held in
    memory; the accessors change it in place and only save_project writes
    the container.
    """

    __annotations__ = {
        "root": "etree._Element | None",
        "project_file": "str | None",
        "startpoint_list": "list[str] | None",
    }
    root = None
    project_file = None
    startpoint_list = None

    @_serialised
    def __init__(self, source=None):
        """ProjectFile.__init__(self, source: str | None = None) -> None

        Initializes the instance from a supported source.

        Args:
            source: The path to a project file. If None, it creates an empty
                project. An existing file is opened; a path that does not
                exist gives a new empty project of that name (in memory).
        """
        if source is None:
            return
        if not source.endswith(_PROJECT_EXTENSION):
            raise _invalid_project_name(source)
        if os.path.exists(source):
            self.load(source)
        else:
            self.create_project_file(source)

    @_serialised
    def reset(self):
        """ProjectFile.reset(self) -> None

        Resets the state of the object.
        """
        if self.root is not None:
            self.root = None
        if self.project_file is not None:
            self.project_file = None
        if self.startpoint_list is not None:
            self.startpoint_list = None
        if getattr(self, "_loaded_from", None) is not None:
            self._loaded_from = None

    @_serialised
    def is_empty(self):
        """ProjectFile.is_empty(self) -> bool

        Checks if the object is initialized.

        Returns:
            True when no project is held, else False.
        """
        return self.root is None

    @_serialised
    def create_project_file(self, str file_name not None, project_directory=None):
        """ProjectFile.create_project_file(self, str file_name: str, project_directory: str | None = None) -> None

        Creates a new project file.

        The file is only created in memory. Call save_project to save it.

        Args:
            file_name: The project file name; ".y3d" is added when it has no
                extension.
            project_directory: The project directory stored in the project;
                if None, the absolute path of the folder of file_name.
        """
        self.reset()
        self.set_project_file_name(file_name)
        root = etree.Element("project")
        root.set("structure_version", "2")
        root.set("activeWorkspace", "main")
        if project_directory is not None:
            root.set("dir", project_directory)
        else:
            root.set("dir", os.path.abspath(os.path.dirname(file_name)))
        self.root = root

    @_serialised
    def set_project_file_name(self, str file_name not None):
        """ProjectFile.set_project_file_name(self, str file_name: str) -> None

        Sets the project file name.

        Args:
            file_name: The new name; ".y3d" is added when it has no extension.
        """
        extension = os.path.splitext(file_name)[1]
        if extension == "":
            file_name = file_name + _PROJECT_EXTENSION
        elif extension != _PROJECT_EXTENSION:
            raise _invalid_project_name(file_name)
        self.project_file = file_name

    @_serialised
    def load(self, str source not None):
        """ProjectFile.load(self, str source: str) -> None

        Loads a project from a Zof-3D project file.

        Args:
            source: The path of the .y3d container.
        """
        self.reset()
        if not source.endswith(_PROJECT_EXTENSION):
            raise _invalid_project_name(source)
        try:
            with PyZipFile(source, "r") as container:
                root = _read_project_xml(container)
        except Exception:
            raise ValueError("Could not process " + source)
        self.root = root
        self.project_file = source
        # Absolute, so that its members are found after a change of folder.
        self._loaded_from = os.path.abspath(source)

    @_serialised
    def save_project(self, file_name=None):
        """ProjectFile.save_project(self, file_name: str | None = None) -> None

        Saves the project file

        Args:
            file_name: Optional file name used for saving. If not set it will
                use the existing file name.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        if file_name is None:
            file_name = self.project_file
        if not file_name.endswith(_PROJECT_EXTENSION):
            file_name = file_name + _PROJECT_EXTENSION
        document = etree.tostring(self.root, encoding="utf-8", xml_declaration=True,
                                  pretty_print=True, doctype="<!DOCTYPE zpml>")
        _check_loads_again(document)
        text = document.decode("utf-8")
        _write_container(file_name, text, getattr(self, "_loaded_from", None))

    # Data files, images and calibration ------------------------------------

    @_serialised
    def get_data_files(self):
        """ProjectFile.get_data_files(self) -> list[str]

        Returns the list of data files.

        Returns:
            A new list of the data file names.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        cdef list result = _get_file_list(self.root, "//files/datafile")
        return result

    @_serialised
    def set_data_files(self, list data_files not None):
        """ProjectFile.set_data_files(self, list data_files: list[str]) -> None

        Sets the list of data files.

        Args:
            data_files: The data file list.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        _set_file_list(self.root, "datafile", "//files/datafile", data_files)

    @_serialised
    def get_deformed_images(self):
        """ProjectFile.get_deformed_images(self) -> list[str]

        Returns the list of deformed images.

        Returns:
            A new list of the deformed image names.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        cdef list result = _get_file_list(self.root, "//files/deformed")
        return result

    @_serialised
    def set_deformed_images(self, list deformed_images not None):
        """ProjectFile.set_deformed_images(self, list deformed_images: list[str]) -> None

        Sets the list of deformed images.

        Args:
            deformed_images: The list of deformed images.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        _set_file_list(self.root, "deformed", "//files/deformed", deformed_images)

    @_serialised
    def get_reference_image(self):
        """ProjectFile.get_reference_image(self) -> str

        Returns the reference image.

        Returns:
            The reference image name, or None when the project has none.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        if self.root.find("files/reference") is None:
            return None
        cdef str result = _first_text(self.root, "//files/reference/text()")
        return result

    @_serialised
    def set_reference_image(self, str reference_image not None):
        """ProjectFile.set_reference_image(self, str reference_image: str) -> None

        Sets the reference image.

        Args:
            reference_image: The reference image.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        # lxml refuses some strings as text: find out before adding elements.
        etree.Element("check").text = reference_image
        files = _container_child(self.root, "files")
        reference = files.find("reference")
        if reference is None:
            reference = etree.SubElement(files, "reference")
        reference.text = reference_image

    @_serialised
    def get_project_calibration(self):
        """ProjectFile.get_project_calibration(self) -> ProjectCalibration

        Returns the project calibration.

        Returns:
            A new ProjectCalibration read from the project's calibration
            section.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        cdef ProjectCalibration calibration = ProjectCalibration()
        calibration.read_calibration(self.root)
        return calibration

    @_serialised
    def set_project_calibration(self, ProjectCalibration project_calibration not None):
        """ProjectFile.set_project_calibration(self, ProjectCalibration project_calibration: ProjectCalibration) -> None

        Sets the project calibration.

        Args:
            project_calibration: The project calibration as a ProjectCalibration object.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        project_calibration.write_calibration(self.root)

    # Start points -------------------------------------------------------------

    @_serialised
    def get_startpoints(self):
        """ProjectFile.get_startpoints(self) -> list[str]

        Returns the list of startpoints.

        Returns:
            The names of the start points in the project document.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        cdef list names = []
        self.startpoint_list = names
        if self.root.find("projectaois/startpoint") is not None:
            for startpoint in self.root.xpath("//projectaois/startpoint"):
                names.append(startpoint.get("lri"))
        return names

    @_serialised
    def add_startpoint(self):
        """ProjectFile.add_startpoint(self) -> str

        Adds a new startpoint.

        The start point enters the project document with its first guess
        (set_startpoint_guess).

        Returns:
            The name of the new startpoint.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        if self.startpoint_list is None:
            self.get_startpoints()
        names = self.startpoint_list
        cdef str name = "startpoint"
        counter = 0
        while name in names:
            name = "startpoint_" + str(counter)
            counter += 1
        names.append(name)
        return name

    @_serialised
    def set_startpoint_guess(self, str start_point not None, str image_name not None,
                             position, du, dv):
        """ProjectFile.set_startpoint_guess(self, str start_point: str, str image_name: str, position: tuple[float] | list[float], du: tuple[float] | list[float], dv: tuple[float] | list[float]) -> None

        Sets a startpoint guess for the image

        Args:
            start_point: The name of the start point (see add_startpoint).
            image_name: The image the guess belongs to.
            position: The position of the guess in the image coordinates as a tuple or list.
            du: The u derivative as a tuple or list
            dv: The v derivative as a tuple or list
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        for value, label in ((position, "position"), (du, "du"), (dv, "dv")):
            if not isinstance(value, (tuple, list)) or len(value) != 2:
                raise TypeError(label + " must be a tuple or list of size 2")
        if self.get_reference_image() is None:
            raise AttributeError(_NO_REFERENCE_IMAGE)
        if self.startpoint_list is None:
            self.get_startpoints()
        if start_point not in self.startpoint_list:
            raise AttributeError("The startpoint is not in the project. Use add_startpoint first")
        root = self.root
        if root.get("dir") is None:
            raise ValueError("Project does not contain directory parameter.")
        reference = self.get_reference_image()
        reference_path = os.path.join(root.get("dir"), reference)
        text = " ".join([format(value, "") for value in
                         (position[0], position[1], du[0], du[1], dv[0], dv[1])])
        # lxml refuses some strings as names or text: find out before adding
        # elements, so that a refused call leaves the document as it was.
        check = etree.Element("check")
        check.set("lri", start_point)
        check.set("ref_img", reference_path)
        check.set("img", image_name)
        check.text = text

        projectaois = _container_child(root, "projectaois")
        startpoint = None
        for candidate in projectaois.findall("startpoint"):
            if candidate.get("lri") == start_point:
                startpoint = candidate
        if startpoint is None:
            startpoint = etree.SubElement(projectaois, "startpoint")
            startpoint.set("lri", start_point)
            startpoint.set("ref_img", reference_path)
        guess = None
        for candidate in startpoint.findall("guess"):
            if candidate.get("img") == image_name:
                guess = candidate
        if guess is None:
            guess = etree.SubElement(startpoint, "guess")
            guess.set("img", image_name)
        guess.set("score", "-1")
        guess.set("type", "ref" if image_name == reference else "user")
        guess.text = text

    # AOI masks ----------------------------------------------------------------

    @_serialised
    def get_aoi_polygon_masks(self):
        """ProjectFile.get_aoi_polygon_masks(self) -> list[AOIPolygon]

        Returns the list of AOIPolygon masks.

        Returns:
            New AOIPolygon objects, one per polygon of the project, in
            document order.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        cdef list masks = []
        if self.root.find("projectaois/aoinode/polygonmask/polygon") is None:
            return masks
        for element in self.root.xpath("//projectaois/aoinode/polygonmask/polygon"):
            polygon = AOIPolygon()
            polygon.set_subset_size(int(element.get("subsetsize")))
            polygon.set_step_size(int(element.get("stepsize")))
            texts = element.xpath("./outline/text()")
            if len(texts) == 0 and element.find("outline") is not None:
                texts = [""]  # an outline written empty
            polygon.set_outline(_coordinates_from_text(texts[0]))
            for cutout in element.xpath("./cutout"):
                polygon.add_cutout(_coordinates_from_text(_first_text(cutout, "./text()")))
            masks.append(polygon)
        return masks

    @_serialised
    def set_aoi_polygon_masks(self, list masks not None, width, height):
        """ProjectFile.set_aoi_polygon_masks(self, list masks: list[AOIPolygon], int width: int, int height: int) -> None

        Sets the AOIPolygon masks

        Adds one mask group under the reference image; earlier masks stay.

        Args:
            masks: The list of AOIPolygon masks.
            width: The image width.
            height: The image height.
        """
        _check_exact_int("width", width)
        _check_exact_int("height", height)
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        reference = self.get_reference_image()
        if reference is None:
            raise AttributeError(_NO_REFERENCE_IMAGE)
        # Every value is read and turned into text before the document is
        # touched, so a bad mask leaves no half-written polygons behind.
        check = etree.Element("check")
        cdef list polygons = []
        for mask in masks:
            step_size = str(mask.step_size)
            subset_size = str(mask.subset_size)
            outline = _coordinates_to_text(mask.outline)
            cutouts = [_coordinates_to_text(cutout) for cutout in mask.cutouts]
            check.set("stepsize", step_size)
            check.set("subsetsize", subset_size)
            for text in [outline] + cutouts:
                check.text = text
            polygons.append((step_size, subset_size, outline, cutouts))

        projectaois = _container_child(self.root, "projectaois")
        aoinode = projectaois.find("aoinode")
        if aoinode is None:
            aoinode = etree.SubElement(projectaois, "aoinode")
            aoinode.set("lri", "aoinode")
            aoinode.set("img", reference)
        polygonmask = etree.SubElement(aoinode, "polygonmask")
        polygonmask.set("lri", "polygonmask")
        polygonmask.set("height", str(height))
        polygonmask.set("width", str(width))
        for step_size, subset_size, outline, cutouts in polygons:
            polygon = etree.SubElement(polygonmask, "polygon")
            polygon.set("stepsize", step_size)
            polygon.set("height", "7")
            polygon.set("selected", "false")
            polygon.set("subsetsize", subset_size)
            etree.SubElement(polygon, "outline").text = outline
            for cutout in cutouts:
                etree.SubElement(polygon, "cutout").text = cutout

    # Analog data --------------------------------------------------------------

    @_serialised
    def get_analog_data_csv(self):
        """ProjectFile.get_analog_data_csv(self) -> dict

        Returns the analog data csv as a dictionary.

        The dictionary has a key 'header' that contains the csv header and then a key for each element
        in the header.

        Returns:
            The table, or None when the project names no analog data table.
        """
        if self.is_empty():
            raise AttributeError(_NOT_INITIALIZED)
        if self.project_file is None:
            raise AttributeError("Project file is not initialized")
        member = None
        if self.root.find("files/csvfile") is not None:
            for element in self.root.xpath("//files/csvfile"):
                if element.get("type") == "zofsnap":
                    member = str(element.xpath("./text()")[0])
        if member is None:
            return None
        if member.startswith("prj:"):
            member = "pfs" + member[4:]
        cdef dict result = {}
        try:
            with PyZipFile(self.project_file, "r") as container:
                with container.open(member, "r") as stream:
                    reader = csv.DictReader(TextIOWrapper(stream, encoding="utf-8"))
                    header = reader.fieldnames
                    result["header"] = header
                    for name in header:
                        result[name] = []
                    for record in reader:
                        for name in header:
                            result[name].append(record[name])
        except Exception:
            raise ValueError("Could not process " + str(self.project_file))
        return result


