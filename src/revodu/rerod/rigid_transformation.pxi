from revodu.rerod.core_geometry cimport (CoreRigidTransform, CoreRotation, Matrix4x4,
                                         RotationAngleType, Vector3, fromDisplacement,
                                         planeFit)


cdef class RigidTransformation:
    """Implements a three dimensional rigid transformation."""

    cdef CoreRigidTransform* thisptr

    def __cinit__(self, double alpha=0.0, double beta=0.0, double gamma=0.0,
                  double Tx=0.0, double Ty=0.0, double Tz=0.0, angle_type=AngleType.Deg):
        cdef RotationAngleType unit = angle_type.value
        cdef double t[3]
        t[0] = Tx
        t[1] = Ty
        t[2] = Tz
        cdef CoreRotation* rotation = new CoreRotation(alpha, beta, gamma, unit)
        try:
            self.thisptr = new CoreRigidTransform(rotation[0], t)
        finally:
            del rotation

    def __dealloc__(self):
        del self.thisptr
        self.thisptr = NULL

    def _RigidTransformation__check_thisptr(self):
        """RigidTransformation.__check_thisptr(self)

        Checks that the object holds its core transformation.

        Raises:
            ValueError: when it does not.
        """
        if self.thisptr == NULL:
            raise ValueError("C++ object pointer for " + self.__class__.__name__ +
                             " has not been initialized properly.")

    def rotation(self):
        """RigidTransformation.rotation(self) -> Rotation

        Returns the rotation of the transformation.

        Returns:
            A new Rotation, independent of this transformation.
        """
        self._RigidTransformation__check_thisptr()
        cdef CoreRotation copy
        copy = self.thisptr.rotation()
        result = Rotation()
        (<Rotation>result).thisptr[0] = copy
        return result

    def translation(self):
        """RigidTransformation.translation(self) -> tuple(float)

        Returns the translation of the transformation.

        Returns:
            The tuple (tx, ty, tz).
        """
        self._RigidTransformation__check_thisptr()
        cdef const double* t = self.thisptr.translation()
        return (t[0], t[1], t[2])

    def set_rotation(self, Rotation rotation not None):
        """RigidTransformation.set_rotation(self, Rotation rotation) -> None

        Replaces the rotation of the transformation by a copy of rotation.

        Args:
            rotation: the new rotation; later changes to it do not reach
                the transformation.

        Returns:
            None.
        """
        self._RigidTransformation__check_thisptr()
        rotation._Rotation__check_thisptr()
        self.thisptr.setRotation(rotation.thisptr[0])

    def set_translation(self, translation):
        """RigidTransformation.set_translation(self, translation) -> None

        Replaces the translation of the transformation.

        Args:
            translation: a list or a tuple of three numbers.

        Returns:
            None.
        """
        self._RigidTransformation__check_thisptr()
        if len(translation) != 3:
            raise IndexError("Expected a vector of size 3.")
        if type(translation) is not list and type(translation) is not tuple:
            raise TypeError("Expected array or tuple.")
        cdef double t[3]
        t[0] = translation[0]
        t[1] = translation[1]
        t[2] = translation[2]
        self.thisptr.setTranslation(t)

    def matrix(self):
        """RigidTransformation.matrix(self) -> np.ndarray

        Returns the homogeneous matrix of the transformation.

        Returns:
            A new 4x4 float64 array [[R, t], [0, 0, 0, 1]].
        """
        self._RigidTransformation__check_thisptr()
        cdef Matrix4x4 M = self.thisptr.matrix()
        result = np.empty([4, 4])
        cdef int i, j
        for i in range(4):
            row = result[i]
            for j in range(4):
                row[j] = M.m[4 * i + j]
        return result

    def apply(self, point):
        """RigidTransformation.apply(self, point)

        Applies the rigid transformation to the point

        Args:
            point: a list or a tuple of three numbers, or a
                RigidTransformation.

        Returns:
            For a point, the transformed point R @ p + t, of the type of
            point (list or tuple). For a RigidTransformation, a new
            RigidTransformation that applies point first and this
            transformation second.
        """
        self._RigidTransformation__check_thisptr()
        cdef CoreRigidTransform composed
        if type(point) is RigidTransformation:
            point._RigidTransformation__check_thisptr()
            result = RigidTransformation()
            composed = self.thisptr.compose((<RigidTransformation>point).thisptr[0])
            (<RigidTransformation>result).thisptr[0] = composed
            return result
        if len(point) != 3:
            raise IndexError("Expected a vector of size 3.")
        cdef double p[3]
        cdef Vector3 r
        if type(point) is list or type(point) is tuple:
            p[0] = point[0]
            p[1] = point[1]
            p[2] = point[2]
            r = self.thisptr.apply(p)
            if type(point) is list:
                return [r.x, r.y, r.z]
            return (r.x, r.y, r.z)
        raise TypeError("Expected array or tuple.")

    def __mul__(self, other):
        """Applies the rigid transformation to the point

        Args:
            point: a list or a tuple of three numbers, or a
                RigidTransformation.

        Returns:
            For a point, the transformed point R @ p + t, of the type of
            point (list or tuple). For a RigidTransformation, a new
            RigidTransformation that applies point first and this
            transformation second.
        """
        if not isinstance(self, RigidTransformation):
            return NotImplemented
        self._RigidTransformation__check_thisptr()
        return self.apply(other)

    def invert(self):
        """RigidTransformation.invert(self)

        Replaces the transformation by its inverse (R^T, -R^T t).

        Returns:
            None.
        """
        self._RigidTransformation__check_thisptr()
        self.thisptr.invert()

    def plane_fit(self, ZofDataSet dataset, bint ignore_displacement=False):
        """RigidTransformation.plane_fit(self, ZofDataSet dataset, bool ignore_displacement=False) -> bool

        Fits a plane to the valid points of the data set and sets this
        transformation to the one that lays the plane onto z = 0.

        The centroid of the points goes to the origin and the plane's normal
        to +z, so the transformed points get their distance from the plane
        as z.

        Args:
            dataset: the data set; its points need X, Y, Z.
            ignore_displacement: if True, the plane is fitted to the reference
                positions X, Y, Z; otherwise to the deformed positions
                X + U, Y + V, Z + W where the displacements exist.

        Returns:
            True on success; False when no plane could be fitted (fewer than
            three valid points), leaving the transformation unchanged.
        """
        cdef CoreRigidTransform fitted
        self._RigidTransformation__check_thisptr()
        if type(dataset) is not ZofDataSet:
            raise TypeError("Expected ZofDataSet argument.")
        dataset._ZofDataSet__check_thisptr()
        if not planeFit(fitted, dataset.thisptr[0], ignore_displacement):
            return False
        self.thisptr[0] = fitted
        return True

    def from_displacement(self, ZofDataSet dataset):
        """RigidTransformation.from_displacement(self, ZofDataSet dataset) -> tuple(bint, float)

        Fits the rigid motion between the two states of the data set and sets
        this transformation to the one that maps the deformed positions
        X + U, Y + V, Z + W of the valid points onto their reference
        positions X, Y, Z.

        Args:
            dataset: the data set; its points need X, Y, Z and U, V, W.

        Returns:
            (True, residual) on success, the residual being the root mean
            square residual per coordinate; (False, -1.0) on failure, leaving
            the transformation unchanged.
        """
        cdef CoreRigidTransform fitted
        cdef double residual = -1.0
        self._RigidTransformation__check_thisptr()
        if type(dataset) is not ZofDataSet:
            raise TypeError("Expected ZofDataSet argument.")
        dataset._ZofDataSet__check_thisptr()
        if not fromDisplacement(fitted, &residual, dataset.thisptr[0]):
            return (False, residual)
        self.thisptr[0] = fitted
        return (True, residual)
