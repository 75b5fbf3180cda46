# The core's data set model: AOIs (strell::ZofData), data sets
# (strell::ZofDataSet) and their .out codec. The Python classes of the same
# names wrap them, so the C++ classes are known here as CZofData and
# CZofDataSet.
from libc.stddef cimport size_t
from libc.stdint cimport int32_t, uint32_t, uint64_t
from libcpp cimport bool
from libcpp.pair cimport pair
from libcpp.string cimport string
from libcpp.vector cimport vector

from revodu.rerod.cpp_optional cimport optional

cdef extern from "data/spatial.h" namespace "strell":
    # Result of a global lookup: grid index (-1 for none) and one value per variable.
    cdef cppclass GlobalPoint:
        int32_t index
        vector[float] values

cdef extern from "data/zof_data.h" namespace "strell":
    cdef cppclass CZofData "strell::ZofData":
        CZofData() except +
        CZofData(const CZofData&) except +

        int32_t addVariable(int32_t type, const string& name, const string& description) except +
        bool setVariableInfo(int32_t index, const string& name, const string& description,
                             int32_t type) except +
        void clear() except +
        void resetTrees() except +

        uint32_t numRows() except +
        uint32_t numColumns() except +
        int32_t matrixSize() except +
        int32_t numVariables() except +
        int32_t layout() except +
        const string& name() except +
        string variableName(int32_t index) except +
        string variableDescription(int32_t index) except +
        int32_t variableType(int32_t index) except +
        float* variableData(int32_t index) except +

        int32_t variableIndex(const string& text) except +
        int32_t findVariable(const string& text) except +
        int32_t findMinimum(int32_t index, float& value) except +
        int32_t findMaximum(int32_t index, float& value) except +

        GlobalPoint extractGlobalPoint(double x, double y, bool useTree) except +
        bool lookupVariables(float x, float y, const vector[string]& names,
                             vector[float]& values) except +
        vector[int32_t] triangulateGrid(int32_t step) except +

cdef extern from "data/zof_data_set.h" namespace "strell":
    cdef cppclass CZofDataSet "strell::ZofDataSet":
        CZofDataSet() except +
        CZofDataSet(const CZofDataSet&) except +

        void clear() except +
        int32_t numData() except +
        CZofData* data(int32_t index) except +
        const string& referenceImage() except +
        void setReferenceImage(const string& name) except +
        const string& deformedImage() except +
        void setDeformedImage(const string& name) except +
        int32_t matrixSize() except +
        vector[int32_t] triangulation(int32_t step) except +
        # The lookups over the AOIs in order: the index of the AOI that answers, or -1.
        int32_t extractGlobalPoint(double x, double y, bool useTree, GlobalPoint& found) except +
        int32_t lookupVariables(float x, float y, const vector[string]& names,
                                vector[float]& values, int32_t first) except +
        optional[pair[double, double]] range(const string& variable) except +
        optional[pair[double, double]] sumRange(const string& variable0,
                                                const string& variable1) except +

        void swap(CZofDataSet& other) except +

        bool decode(const void* data, size_t size, bool magicFlag) except +
        bool load(const string& path) except +
        uint64_t encodedSize() except +
        bool encodeInto(void* out, size_t capacity, bool magicFlag) except +
        bool save(const string& path) except +
