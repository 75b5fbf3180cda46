# The core's geometry over AOI grids that is not a member of ZofData: the
# deformed surface area and the arc length along it.
from libc.stdint cimport int32_t
from libcpp.set cimport set as cpp_set

from revodu.rerod.core_data cimport CZofData
from revodu.rerod.cpp_optional cimport optional

cdef extern from "data/spatial.h" namespace "strell":
    optional[double] aoiArea(const CZofData& aoi, const cpp_set[int32_t]& indices) except +
    optional[double] arclength(CZofData& aoi, double ax, double ay, double bx, double by,
                               int32_t steps) except +
