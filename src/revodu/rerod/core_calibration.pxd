# Core declarations of the calibration code: cameras, image maps and the
# stereo calibration.
from libc.stdint cimport int32_t, uint32_t
from libcpp.vector cimport vector

from revodu.rerod.core_geometry cimport CoreRigidTransform, Vector3

cdef extern from "calibration/camera.h" namespace "strell":
    cdef cppclass Point2:
        double x
        double y

    cdef cppclass QPTParameters:
        bint directionDisabled
        bint offsetDisabled
        uint32_t systemType
        double direction[11]
        double offset[36]
        int numDirectionParameters() except +
        int numOffsetParameters() except +
        bint setDirectionParameters(const vector[double]& values) except +
        bint setOffsetParameters(const vector[double]& values) except +

    cdef cppclass Camera:
        Camera() except +
        Camera(uint32_t model) except +
        Camera& operator=(const Camera& other) except +
        void reset() except +
        bint isUncalibrated() except +
        uint32_t model
        double cx
        double cy
        double fx
        double fy
        double skew
        int32_t radialCount
        int32_t tangentialCount
        int32_t prismCount
        double radial[3]
        double tangential[4]
        double prism[4]
        QPTParameters qpt

cdef extern from "calibration/image_map.h" namespace "strell":
    cdef cppclass Rect:
        Rect() except +
        Rect(double tlx, double tly, double brx, double bry) except +
        double topLeftX
        double topLeftY
        double bottomRightX
        double bottomRightY

    cdef cppclass Spline2:
        Spline2(int degree) except +
        Spline2(int degree, const Rect& domain, int nx, int ny) except +
        int nx() except +
        int ny() except +
        const Rect& domain() except +
        long long coefficientCount() except +
        void getCoefficients(vector[double]& values, size_t start) except +
        void setCoefficients(const vector[double]& values, size_t start) except +

    cdef cppclass ImageMap:
        ImageMap() except +
        ImageMap(const Spline2& u, const Spline2& v) except +
        ImageMap& operator=(const ImageMap& other) except +
        bint isNull() except +
        const Spline2& u() except +
        const Spline2& v() except +

cdef extern from "calibration/calibration_3d.h" namespace "strell":
    cdef cppclass Calibration3D:
        Calibration3D() except +
        void setCamera(int32_t id, const Camera& camera, const CoreRigidTransform& pose) except +
        void setMagnification(int32_t id, const double* values) except +
        void setResidualError(int32_t id, float value) except +
        void setImageMaps0(const ImageMap& forward, const ImageMap& reverse) except +
        void setImageMaps1(const ImageMap& forward, const ImageMap& reverse) except +
        Camera camera(int32_t id) except +
        CoreRigidTransform pose(int32_t id) except +
        vector[int32_t] externalCameraIds() except +
        void magnification(int32_t id, double* values) except +
        vector[int32_t] magnificationIds() except +
        float residualError(int32_t id) except +
        vector[int32_t] residualErrorIds() except +
        void imageMaps0(ImageMap& forward, ImageMap& reverse) except +
        void imageMaps1(ImageMap& forward, ImageMap& reverse) except +
        bint project(const Vector3& world, Point2& pixel0, Point2& pixel1) except +
        bint triangulate(Vector3& world, const Point2& a, const Point2& b,
                         double* error0, double* error1) except +
