# Core declarations of the geometry code: rotations, rigid transforms, the fits
# and the rigid transformation of data sets.
from libcpp cimport bool

from revodu.rerod.core_data cimport CZofDataSet

cdef extern from "geometry/types.h" namespace "strell":
    cdef cppclass Vector3:
        double x
        double y
        double z

    cdef cppclass Matrix4x4:
        double m[16]

cdef extern from "geometry/rotation.h" namespace "strell":
    # Declared as a plain enum so that conversions report the core's type name.
    cdef enum RotationAngleType "strell::Rotation::AngleType":
        RotationRad "strell::Rotation::Rad"
        RotationDeg "strell::Rotation::Deg"

    cdef cppclass CoreRotation "strell::Rotation":
        CoreRotation() except +
        CoreRotation(double alpha, double beta, double gamma, RotationAngleType type) except +
        CoreRotation& operator=(const CoreRotation& other) except +
        void setMatrix(const double* R) except +
        void setAngles(const double* angles, RotationAngleType type) except +
        void loadIdentity() except +
        const double* matrix() except +
        Vector3 angles(RotationAngleType type) except +
        Vector3 apply(const double* p) except +

cdef extern from "geometry/rigid_transform.h" namespace "strell":
    cdef cppclass CoreRigidTransform "strell::RigidTransform":
        CoreRigidTransform() except +
        CoreRigidTransform(const CoreRotation& rotation, const double* t) except +
        CoreRigidTransform& operator=(const CoreRigidTransform& other) except +
        CoreRigidTransform compose(const CoreRigidTransform& other) except +
        Vector3 apply(const double* p) except +
        const double* invert() except +
        Matrix4x4 matrix() except +
        const CoreRotation& rotation() except +
        const double* translation() except +
        bint isEmpty() except +
        void setRotation(const CoreRotation& r) except +
        void setTranslation(const double* t) except +


cdef extern from "geometry/fit.h" namespace "strell":
    bool planeFit(CoreRigidTransform& out, CZofDataSet& dataSet, bool ignoreDisplacement) except +
    bool fromDisplacement(CoreRigidTransform& out, double* residual,
                          CZofDataSet& dataSet) except +

cdef extern from "analysis/transform.h" namespace "strell":
    void transformDataSet "strell::transform"(CZofDataSet& dataSet, CoreRigidTransform& T,
                                              bool displacementOnly, int mode) except +
