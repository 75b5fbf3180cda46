from cython.operator cimport dereference as deref
from libc.stdint cimport int32_t, uint32_t
from libcpp.memory cimport unique_ptr
from libcpp.vector cimport vector

from revodu.rerod.core_calibration cimport (
    Calibration3D, Camera, ImageMap, Point2, Rect, Spline2)
from revodu.rerod.core_geometry cimport (
    CoreRigidTransform, CoreRotation, RotationDeg, Vector3)

# The calibration section of the project XML and the stereo calibration read
# from it.


cdef list _calibration_numbers(text):
    # A whitespace-separated list of numbers as Python's float reads them.
    return [float(token) for token in text.split()]


cdef str _calibration_exact(values):
    # Numbers as the shortest text that reads back to the same double.
    return " ".join([repr(float(value)) for value in values])


cdef str _calibration_coefficient_text(const Spline2& spline):
    cdef vector[double] values
    values.resize(<size_t>spline.coefficientCount())
    spline.getCoefficients(values, 0)
    parts = []
    for k, value in enumerate(values):
        if k % 8 == 0:
            parts.append("\n    ")
        parts.append(" {}".format(value))
    return "".join(parts)


cdef _calibration_read_camera(Calibration3D* calibration, element):
    cdef int32_t camera_id
    cdef Camera camera
    cdef CoreRotation rotation
    cdef CoreRigidTransform pose
    cdef double translation[3]
    cdef int32_t system_type
    cdef int direction_count
    cdef int offset_count

    keys = element.keys()
    if "id" not in keys or "type" not in keys:
        raise ValueError("The project contains an invalid camera type")
    camera_id = int(element.get("id"))
    camera = Camera(<uint32_t>0)
    camera.model = 0 if element.get("type") in ("air", "pinhole") else 1

    if element.find("intrinsics") is None:
        raise ValueError("Missing required intrinsics element.")
    values = _calibration_numbers(element.xpath("./intrinsics/text()")[0])
    camera.cx = values[0]
    camera.cy = values[1]
    camera.fx = values[2]
    camera.fy = values[3]
    camera.skew = values[4]

    if element.find("distortion") is None:
        raise ValueError("Missing required distortion element.")
    distortion = element.xpath("./distortion")[0]
    keys = distortion.keys()
    if camera.model == 0:
        if "r" not in keys:
            raise ValueError("Missing radial distortion parameters number.")
        count = int(distortion.get("r"))
        if count < 0 or count > 3:
            raise ValueError("Radial distortion parameters number is wrong.")
        camera.radialCount = count
        if "t" not in keys:
            raise ValueError("Missing tangential distortion parameters number")
        count = int(distortion.get("t"))
        if count not in (0, 2, 4):
            raise ValueError("Tangential distortion parameters number is wrong.")
        camera.tangentialCount = count
        if "p" not in keys:
            raise ValueError("Missing prismatic distortion parameters number")
        count = int(distortion.get("p"))
        if count not in (0, 2, 4):
            raise ValueError("Prismatic distortion parameters number is wrong.")
        camera.prismCount = count
        values = _calibration_numbers(distortion.xpath("./text()")[0])
        if len(values) != 11:
            raise ValueError("Could not read distortion parameters.")
        for i in range(3):
            camera.radial[i] = values[i]
        for i in range(4):
            camera.tangential[i] = values[3 + i]
            camera.prism[i] = values[7 + i]
    else:
        system_type = int(distortion.get("cs_type")) if "cs_type" in keys else 0
        camera.qpt.systemType = <uint32_t>system_type
        direction_count = camera.qpt.numDirectionParameters()
        offset_count = camera.qpt.numOffsetParameters()
        # The writer leaves the text out when a system type stores nothing.
        texts = distortion.xpath("./text()")
        values = _calibration_numbers(texts[0]) if texts else []
        if len(values) != direction_count + offset_count:
            raise ValueError("Could not read distortion parameters.")
        camera.qpt.setDirectionParameters(values[:direction_count])
        camera.qpt.setOffsetParameters(values[direction_count:])

    if element.find("orientation") is None:
        raise ValueError("Could not read transformation parameters.")
    values = _calibration_numbers(element.xpath("./orientation/text()")[0])
    if len(values) != 6:
        raise ValueError("Could not read transformation parameters.")
    rotation = CoreRotation(values[0], values[1], values[2], RotationDeg)
    translation[0] = values[3]
    translation[1] = values[4]
    translation[2] = values[5]
    pose = CoreRigidTransform(rotation, translation)
    calibration.setCamera(camera_id, camera, pose)


cdef _calibration_read_magnification(Calibration3D* calibration, element):
    cdef int32_t camera_id
    cdef double magnification[3]
    if "id" not in element.keys():
        raise ValueError("Missing camera id from magnification parameters.")
    camera_id = int(element.get("id"))
    values = _calibration_numbers(element.xpath("./text()")[0])
    if len(values) != 3:
        raise ValueError("Could not read magnification parameters.")
    for i in range(3):
        magnification[i] = values[i]
    calibration.setMagnification(camera_id, magnification)


cdef _calibration_read_residual_error(Calibration3D* calibration, element):
    cdef int32_t camera_id
    keys = element.keys()
    if "id" not in keys or "value" not in keys:
        raise ValueError("Missing attribute in residual error.")
    camera_id = int(element.get("id"))
    if camera_id < 0:
        camera_id = -1
    value = float(element.get("value"))
    calibration.setResidualError(camera_id, <float>value)


cdef _calibration_read_spline(ImageMap* target, element):
    cdef int32_t nx
    cdef int32_t ny
    cdef Rect domain
    cdef unique_ptr[Spline2] u_spline
    cdef unique_ptr[Spline2] v_spline
    cdef vector[double] coefficients

    keys = element.keys()
    if "dir" not in keys:
        raise ValueError("Missing direction attribute.")
    if "nx" not in keys or "ny" not in keys:
        raise ValueError("Missing number of coefficients for spline.")
    if "tlx" not in keys or "tly" not in keys:
        raise ValueError("Missing definition domain for spline.")
    if "brx" not in keys or "bry" not in keys:
        raise ValueError("Missing definition domain for spline.")
    if element.find("u_coeff") is None:
        raise ValueError("Missing spline u coefficients.")
    if element.find("v_coeff") is None:
        raise ValueError("Missing spline v coefficients.")
    nx = int(element.get("nx"))
    ny = int(element.get("ny"))
    domain = Rect(float(element.get("tlx")), float(element.get("tly")),
                  float(element.get("brx")), float(element.get("bry")))

    # The grid size follows from the counts as the spline normalizes them;
    # both lists are checked against it before any grid is allocated.
    nx_used, ny_used = nx, ny
    if nx_used < 1 and ny_used < 1:
        nx_used = ny_used = 0
    elif nx_used < 1:
        nx_used = ny_used
    elif ny_used < 1:
        ny_used = nx_used
    count = (3 + nx_used) * (3 + ny_used)
    u_values = _calibration_numbers(element.xpath("./u_coeff/text()")[0])
    if len(u_values) != count:
        raise ValueError("Could not read horizontal spline coefficients.")
    v_values = _calibration_numbers(element.xpath("./v_coeff/text()")[0])
    if len(v_values) != count:
        raise ValueError("Could not read vertical spline coefficients.")

    u_spline.reset(new Spline2(3, domain, nx, ny))
    v_spline.reset(new Spline2(3, domain, nx, ny))
    coefficients = u_values
    u_spline.get().setCoefficients(coefficients, 0)
    coefficients = v_values
    v_spline.get().setCoefficients(coefficients, 0)
    target[0] = ImageMap(deref(u_spline), deref(v_spline))


cdef _calibration_read_image_maps(Calibration3D* calibration, project_file):
    # Forward and reverse maps of camera 0, then of camera 1.
    cdef vector[ImageMap] maps
    maps.resize(4)
    for imap in project_file.xpath("//calibration/imap"):
        if "id" not in imap.keys():
            raise ValueError("Missing camera id from image map.")
        side = 0 if int(imap.get("id")) == 0 else 1
        if imap.find("spline") is None:
            raise ValueError("Missing required spline element.")
        for spline in imap.xpath("./spline"):
            reverse = 1 if spline.get("dir") == "rev" else 0
            _calibration_read_spline(&maps[2 * side + reverse], spline)
    calibration.setImageMaps0(maps[0], maps[1])
    calibration.setImageMaps1(maps[2], maps[3])


cdef _calibration_read_section(Calibration3D* calibration, project_file):
    if project_file.find("calibration") is None:
        raise ValueError("The project does not contain a calibration")
    if project_file.find("calibration/camera") is None:
        raise ValueError("The project does not contain a valid calibration")
    for element in project_file.xpath("//calibration/camera"):
        _calibration_read_camera(calibration, element)
    if project_file.find("calibration/magnification") is not None:
        for element in project_file.xpath("//calibration/magnification"):
            _calibration_read_magnification(calibration, element)
    if project_file.find("calibration/residualerror") is not None:
        for element in project_file.xpath("//calibration/residualerror"):
            _calibration_read_residual_error(calibration, element)
    if project_file.find("calibration/imap") is not None:
        _calibration_read_image_maps(calibration, project_file)


cdef _calibration_write_camera(Calibration3D* calibration, section, int32_t camera_id):
    cdef Camera camera = calibration.camera(camera_id)
    cdef CoreRigidTransform pose
    cdef CoreRotation rotation
    cdef Vector3 angles
    cdef const double* translation
    if camera.isUncalibrated():
        return
    element = etree.SubElement(section, "camera")
    element.set("id", str(camera_id))
    element.set("type", "pinhole" if camera.model == 0 else "QPT")
    intrinsics = etree.SubElement(element, "intrinsics")
    intrinsics.text = _calibration_exact(
        [camera.cx, camera.cy, camera.fx, camera.fy, camera.skew])
    distortion = etree.SubElement(element, "distortion")
    if camera.model == 0:
        distortion.set("r", str(camera.radialCount))
        distortion.set("t", str(camera.tangentialCount))
        distortion.set("p", str(camera.prismCount))
        values = ([camera.radial[i] for i in range(3)] +
                  [camera.tangential[i] for i in range(4)] +
                  [camera.prism[i] for i in range(4)])
    else:
        # Signed, as the reader takes it.
        distortion.set("cs_type", str(<int32_t>camera.qpt.systemType))
        values = ([camera.qpt.direction[i]
                   for i in range(camera.qpt.numDirectionParameters())] +
                  [camera.qpt.offset[i] for i in range(camera.qpt.numOffsetParameters())])
    distortion.text = _calibration_exact(values)
    pose = calibration.pose(camera_id)
    if pose.isEmpty():
        return
    rotation = pose.rotation()
    angles = rotation.angles(RotationDeg)
    translation = pose.translation()
    orientation = etree.SubElement(element, "orientation")
    orientation.text = _calibration_exact(
        [angles.x, angles.y, angles.z, translation[0], translation[1], translation[2]])


cdef _calibration_write_section(Calibration3D* calibration, section):
    cdef double magnification[3]
    cdef vector[ImageMap] maps
    cdef ImageMap* image_map
    ids = [0, 1] + list(calibration.externalCameraIds())
    for camera_id in ids:
        _calibration_write_camera(calibration, section, camera_id)
    for camera_id in calibration.magnificationIds():
        calibration.magnification(camera_id, magnification)
        element = etree.SubElement(section, "magnification")
        element.set("id", str(camera_id))
        element.text = "{} {} {}".format(magnification[0], magnification[1], magnification[2])
    for camera_id in calibration.residualErrorIds():
        element = etree.SubElement(section, "residualerror")
        element.set("id", str(camera_id))
        element.set("value", str(<double>calibration.residualError(camera_id)))
    maps.resize(4)
    calibration.imageMaps0(maps[0], maps[1])
    calibration.imageMaps1(maps[2], maps[3])
    imaps = {}
    for k in range(4):
        image_map = &maps[k]
        if image_map.isNull():
            continue
        side = k // 2
        if side not in imaps:
            imaps[side] = etree.SubElement(section, "imap")
            imaps[side].set("id", str(side))
        spline = etree.SubElement(imaps[side], "spline")
        spline.set("dir", "fwd" if k % 2 == 0 else "rev")
        spline.set("nx", str(image_map.u().nx()))
        spline.set("ny", str(image_map.u().ny()))
        spline.set("tlx", str(image_map.u().domain().topLeftX))
        spline.set("tly", str(image_map.u().domain().topLeftY))
        spline.set("brx", str(image_map.u().domain().bottomRightX))
        spline.set("bry", str(image_map.u().domain().bottomRightY))
        etree.SubElement(spline, "u_coeff").text = _calibration_coefficient_text(image_map.u())
        etree.SubElement(spline, "v_coeff").text = _calibration_coefficient_text(image_map.v())


cdef class ProjectCalibration:
    """Holds a Zof-3D project's calibration data."""

    cdef Calibration3D* thisptr
    # write_calibration reads the calibration through a raw pointer while it
    # builds elements, which can run Python code (custom element classes)
    # that reads a new calibration into this object, or let another thread
    # do so: while a write runs, a replaced calibration is kept here and
    # freed when the last write ends. Every other change is one step under
    # the interpreter lock, so the object needs no lock of its own.
    cdef int writing
    cdef vector[Calibration3D*] replaced

    def __cinit__(self, project=None):
        self.thisptr = NULL
        self.writing = 0
        if project is None:
            return
        if not os.path.exists(project):
            raise FileNotFoundError("Cannot find " + str(project) + ".")
        if not project.endswith(".y3d"):
            raise ValueError(str(project) + " is not a valid Zof3D project file.")
        try:
            with PyZipFile(project, "r") as container:
                root = _read_project_xml(container)
            self.read_calibration(root)
        except Exception:
            raise ValueError("Could not process " + str(project))

    def __dealloc__(self):
        del self.thisptr
        self.thisptr = NULL
        self._free_replaced()

    cdef void _free_replaced(self):
        cdef Calibration3D* old
        cdef size_t k
        for k in range(self.replaced.size()):
            old = self.replaced[k]
            del old
        self.replaced.clear()

    cdef int _require_core(self) except -1:
        # The check of __check_thisptr, without a Python call per point.
        if self.thisptr == NULL:
            raise ValueError("C++ object pointer for " + self.__class__.__name__ +
                             " has not been initialized properly.")
        return 0

    cdef Calibration3D* _core(self) except NULL:
        """The calibration, after the check of _require_core: taken once the
        arguments are converted (which may run Python code that reads another
        calibration in), right before the core call."""
        self._require_core()
        return self.thisptr

    def _ProjectCalibration__check_thisptr(self):
        """ProjectCalibration.__check_thisptr(self)"""
        self._require_core()

    def read_calibration(self, project_file):
        """ProjectCalibration.read_calibration(self, project_file) -> None

        Reads the project calibration from an xml etree object 

        Args:
            project_file: The project file as an xml.etree.Element
        """
        if not isinstance(project_file, etree._Element):
            raise TypeError("The project_file must be an xml.etree.Element")
        # Built aside and installed only when complete: a failed read keeps
        # the calibration held before.
        cdef Calibration3D* fresh = new Calibration3D()
        try:
            try:
                _calibration_read_section(fresh, project_file)
            except Exception:
                raise ValueError("Could not process project file")
        except BaseException:
            del fresh
            raise
        if self.writing > 0 and self.thisptr != NULL:
            self.replaced.push_back(self.thisptr)
        else:
            del self.thisptr
        self.thisptr = fresh

    def write_calibration(self, project_file):
        """ProjectCalibration.write_calibration(self, project_file) -> None

        Writes the project calibration to an xml etree object.

        Args:
            project_file: The project file as an xml.etree Element
        """
        self._ProjectCalibration__check_thisptr()
        if not isinstance(project_file, etree._Element):
            raise TypeError("The project_file must be an xml.etree.Element")
        # Built detached, so that a failure leaves the old section in place.
        section = project_file.makeelement("calibration")
        section.set("lri", "calibration")
        self.writing += 1
        try:
            _calibration_write_section(self.thisptr, section)
        finally:
            self.writing -= 1
            if self.writing == 0:
                self._free_replaced()
        if project_file.find("calibration") is not None:
            for old in project_file.xpath("//calibration"):
                parent = old.getparent()
                if parent is not None:
                    parent.remove(old)
        project_file.append(section)

    def triangulate(self, position_left, position_right):
        """ProjectCalibration.triangulate(self, position_left, position_right) -> tuple(float) | list(float) | None

        Triangulates a 3D point from its image coordinates

        Args:
            position_left: A tuple or a list of size 2 representing the pixel position in the left image
            position_right: A tuple or a list of size 2 representing the pixel position in the right image

        Returns:
            A tuple or list of size 3 representing the triangulated position in world coordinates
        """
        self._require_core()
        cdef Point2 left
        cdef Point2 right
        cdef Vector3 world
        if type(position_left) is not list and type(position_left) is not tuple:
            raise TypeError("Expected array or tuple.")
        if type(position_right) is not list and type(position_right) is not tuple:
            raise TypeError("Expected array or tuple.")
        if len(position_left) != 2 or len(position_right) != 2:
            raise ValueError("Position size should be 2.")
        left.x = position_left[0]
        left.y = position_left[1]
        right.x = position_right[0]
        right.y = position_right[1]
        if not self._core().triangulate(world, left, right, NULL, NULL):
            return None
        if type(position_left) is list:
            return [world.x, world.y, world.z]
        return (world.x, world.y, world.z)

    def project(self, world_position):
        """ProjectCalibration.project(self, world_position) -> tuple(tuple(float)) | list(list(float)) | None

        Computes the projection of a 3D point into the camera coordinate systems

        Args:
            world_position: A tuple or a list of size 3 representing a world position

        Returns:
            A tuple or list of size (2, 2) representing the camera positions. Left camera first followed by the right
        """
        self._require_core()
        cdef Vector3 world
        cdef Point2 left
        cdef Point2 right
        if type(world_position) is not list and type(world_position) is not tuple:
            raise TypeError("Expected array or tuple.")
        if len(world_position) != 3:
            raise ValueError("Position size should be 3.")
        world.x = world_position[0]
        world.y = world_position[1]
        world.z = world_position[2]
        if not self._core().project(world, left, right):
            return None
        if type(world_position) is list:
            return [[left.x, left.y], [right.x, right.y]]
        return ((left.x, left.y), (right.x, right.y))
