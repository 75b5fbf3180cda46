// Surface curvature over the point grid of an AOI (layout 2; the AOI's
// Correlation variable is the validity mask, as for strain.h).
#pragma once

#include <cstdint>

namespace strell {

class ZofData;
class ZofDataSet;

// Curvature of the deformed surface: per point a local quadratic height
// t = cxx*u^2 + cyy*v^2 + ... + cxy*u*v fitted in the frame of the smoothed
// surface normal. Writes cxx, cyy, cxy and, with principal, c1, c2, gamma_c
// (type 13). A window below 1 is refused (false); an even window is raised to
// the next odd size (the descriptions keep the window as given).
bool computeCurvature(ZofDataSet* dataSet, int32_t window, bool principal, bool reuse,
                      bool weighted, uint32_t* progress);
bool computeCurvature(ZofData& aoi, int32_t window, bool principal, bool reuse, bool weighted,
                      uint32_t* progress);

// The triangles around one grid point, formed with its usable (in-grid and
// valid) neighbours: (centre, top, right), (centre, right, bottom),
// (centre, bottom, left), (centre, left, top), in this order.
class GridTriangleFan {
public:
    struct GridPoint {
        int32_t row = -1;
        int32_t column = -1;
        bool operator==(const GridPoint& o) const { return row == o.row && column == o.column; }
    };
    struct Record {
        GridPoint point;
        int32_t count = 0;
        GridPoint triangles[4][3];
    };

    GridTriangleFan(int32_t rows, int32_t columns, const float* mask, const float* X,
                    const float* Y, const float* Z, const float* U, const float* V,
                    const float* W);

    // The triangles of the point (cached for the last point asked).
    const Record& trianglesAt(GridPoint point);
    // Reference and deformed positions of the three vertices of triangle k
    // around the point; a vertex outside the grid gives zeros.
    void triangleVertices(double ref[9], double def[9], int32_t k, GridPoint point);

private:
    int32_t rows_;
    int32_t columns_;
    const float* mask_;
    const float* X_;
    const float* Y_;
    const float* Z_;
    const float* U_;
    const float* V_;
    const float* W_;
    Record cache_;
};

}  // namespace strell
