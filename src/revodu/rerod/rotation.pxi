from revodu.rerod.core_geometry cimport CoreRotation, RotationAngleType, Vector3


cdef class Rotation:
    """Implements a three dimensional rotation."""

    cdef CoreRotation* thisptr

    def __cinit__(self, double alpha=0.0, double beta=0.0, double gamma=0.0,
                  angle_type=AngleType.Deg):
        cdef RotationAngleType unit = angle_type.value
        self.thisptr = new CoreRotation(alpha, beta, gamma, unit)

    def __dealloc__(self):
        del self.thisptr
        self.thisptr = NULL

    def _Rotation__check_thisptr(self):
        """Rotation.__check_thisptr(self)

        Checks that the object holds its core rotation.

        Raises:
            ValueError: when it does not.
        """
        if self.thisptr == NULL:
            raise ValueError("C++ object pointer for " + self.__class__.__name__ +
                             " has not been initialized properly.")

    def angles(self, angle_type=AngleType.Deg):
        """Rotation.angles(self, angle_type=AngleType.Deg) -> tuple(float, float, float)

        Returns the Cardan-Bryant angles of the rotation.

        Args:
            angle_type: the unit of the returned angles, degrees by default.

        Returns:
            The tuple (alpha, beta, gamma): the angles about x, y and z, with
            R = Rz(gamma) * Ry(beta) * Rx(alpha).
        """
        self._Rotation__check_thisptr()
        cdef RotationAngleType unit = angle_type.value
        cdef Vector3 a = self.thisptr.angles(unit)
        return (a.x, a.y, a.z)

    def set_angles(self, double alpha=0, double beta=0, double gamma=0,
                   angle_type=AngleType.Deg):
        """Rotation.set_angles(self, double alpha=0, double beta=0, double gamma=0, angle_type=AngleType.Deg) -> None

        Sets the rotation from Cardan-Bryant angles.

        Args:
            alpha: the angle about x.
            beta: the angle about y.
            gamma: the angle about z.
            angle_type: the unit of the angles, degrees by default.

        Returns:
            None. Omitted angles are 0.
        """
        self._Rotation__check_thisptr()
        cdef RotationAngleType unit = angle_type.value
        cdef double a[3]
        a[0] = alpha
        a[1] = beta
        a[2] = gamma
        self.thisptr.setAngles(a, unit)

    def matrix(self):
        """Rotation.matrix(self) -> np.ndarray

        Returns the rotation matrix.

        Returns:
            A new 3x3 float64 array R; a point p is rotated to R @ p.
        """
        self._Rotation__check_thisptr()
        cdef const double* R = self.thisptr.matrix()
        result = np.empty([3, 3])
        cdef int i, j
        for i in range(3):
            row = result[i]
            for j in range(3):
                row[j] = R[3 * i + j]
        return result

    def set_matrix(self, mat):
        """Rotation.set_matrix(self, mat) -> None

        Sets the rotation from a matrix.

        The matrix is stored as given, without any test of orthonormality.

        Args:
            mat: a numpy array of shape (3, 3).

        Returns:
            None.
        """
        self._Rotation__check_thisptr()
        if type(mat) is not np.ndarray:
            raise TypeError("Expected a 3x3 numpy array.")
        if mat.shape != (3, 3):
            raise TypeError("Expected a 3x3 numpy array.")
        cdef double R[9]
        cdef int i, j
        for i in range(9):
            R[i] = 0.0
        for i in range(3):
            row = mat[i]
            for j in range(3):
                R[3 * i + j] = row[j]
        self.thisptr.setMatrix(R)

    def load_identity(self):
        """Rotation.load_identity(self) -> None

        Sets the rotation to the identity.

        Returns:
            None.
        """
        self._Rotation__check_thisptr()
        self.thisptr.loadIdentity()

    def apply(self, point):
        """Rotation.apply(self, point) -> tuple(float) | list(float)

        Applies the rotation to the point

        Args:
            point: a list or a tuple of three numbers.

        Returns:
            The rotated point R @ p, of the type of point (list or tuple).
        """
        self._Rotation__check_thisptr()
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
        """Applies the rotation to the point

        Args:
            point: a list or a tuple of three numbers.

        Returns:
            The rotated point R @ p, of the type of point (list or tuple).
        """
        if not isinstance(self, Rotation):
            return NotImplemented
        self._Rotation__check_thisptr()
        return self.apply(other)
