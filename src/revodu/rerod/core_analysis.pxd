# The core's field analyses over data sets: strain, smoothing and curvature.
from libc.stdint cimport int32_t, uint32_t
from libcpp cimport bool
from libcpp.string cimport string
from libcpp.vector cimport vector

from revodu.rerod.core_data cimport CZofDataSet

cdef extern from "analysis/strain.h" namespace "strell":
    cdef enum TensorType "strell::TensorType":
        LagrangeStrainTensor "strell::LagrangeStrainTensor"

    cdef cppclass StrainVariableIndices "strell::StrainVariableIndices":
        pass

    bool computeStrain(CZofDataSet* dataSet, int32_t window, bool principal, bool reuse,
                       bool weighted, TensorType tensorType, bool tresca, bool vonMises,
                       bool gradient, bool negateShear,
                       vector[StrainVariableIndices]* outIndices, bool filterSuffix) except +

cdef extern from "analysis/smoothing.h" namespace "strell":
    bool smooth(CZofDataSet* dataSet, const string& name, int32_t window, bool weighted,
                uint32_t* progress) except +

cdef extern from "analysis/curvature.h" namespace "strell":
    bool computeCurvature(CZofDataSet* dataSet, int32_t window, bool principal, bool reuse,
                          bool weighted, uint32_t* progress) except +
