// Field analyses over the point grid of an AOI: strain tensors with their
// derived outputs, window smoothing and surface curvature.
//
// All of them work on AOIs of layout 2, read the AOI's Correlation variable as
// validity mask (a point is valid when its value is >= 0; NaN is not valid)
// and write their results into variables of the AOI. Failures are results
// (false); nothing here throws except on allocation failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace strell {

class ZofData;
class ZofDataSet;

// Strain tensor kinds; any other value is treated as LagrangeStrainTensor.
enum TensorType : int32_t {
    LagrangeStrainTensor = 0,
    HenckyStrainTensor = 1,
    EulerStrainTensor = 2,
    LogarithmicEulerTensor = 3,
    EngineeringStrain = 4,
    BiotStrainTensor = 5,
};

// Variable indices of the strain outputs of one AOI (note exy before eyy);
// -1 for each that was not set up.
struct StrainVariableIndices {
    int32_t exx = -1;
    int32_t exy = -1;
    int32_t eyy = -1;
    int32_t fxx = -1;
    int32_t fxy = -1;
    int32_t fyx = -1;
    int32_t fyy = -1;
};

// ---------------------------------------------------------------------------
// Strain

// Computes strain on every AOI of layout 2, in AOI order; stops with false at
// the first AOI that fails (earlier AOIs keep their results). When outIndices
// is given it is emptied and receives one record per AOI, whatever its layout.
//
// window: smoothing window edge in grid points, at least 3; an even window is
// raised to the next odd size (with an error record). principal: also e1, e2,
// gamma. reuse: take over existing strain variables instead of appending new
// ones. weighted: Gaussian instead of flat smoothing weights. tresca,
// vonMises: also e_tresca, e_vonmises. gradient: also the displacement
// gradient fxx, fxy, fyx, fyy. negateShear: negate exy after smoothing.
// filterSuffix: append " (<window> filter)" to the tensor name.
bool computeStrain(ZofDataSet* dataSet, int32_t window, bool principal, bool reuse, bool weighted,
                   TensorType tensorType, bool tresca, bool vonMises, bool gradient,
                   bool negateShear, std::vector<StrainVariableIndices>* outIndices,
                   bool filterSuffix);

// The same on one AOI; false for an AOI of another layout. The record, when
// given, receives the indices of the variables set up.
bool computeStrain(ZofData& aoi, int32_t window, bool principal, bool reuse, bool weighted,
                   TensorType tensorType, bool tresca, bool vonMises, bool gradient,
                   bool negateShear, StrainVariableIndices* outIndices, bool filterSuffix);

// Finds reference positions X, Y, Z and displacements U, V, W by the first
// complete naming scheme: "X".."W" (types 1 and 3), "x_c", "y_c", "u_c",
// "v_c" (types 1 and 3, then 0 and 2), "x", "y", "u", "v" (types 0 and 2).
// For the two-dimensional schemes Z and W point at zeros, resized to
// rows x columns values.
bool findStrainCoordinates(ZofData& aoi, float*& X, float*& Y, float*& Z, float*& U, float*& V,
                           float*& W, std::vector<float>& zeros);

// Local frame of a surface normal n, row-major rows a, b, n: a = (n_z, 0, -n_x)
// normalised, b = a x n normalised (a left-handed frame). For a normal parallel
// to the Y axis, where that a is undefined, a = (1, 0, 0).
void localFrame(double frame[9], const double n[3]);

// Empties the vector first unless keep is set, then resizes it to n values
// (new values 0.0).
void resizeFloatVector(std::vector<float>& v, int32_t n, bool keep);

// Strain output steps on one AOI, after the smoothed tensor components are
// in place. mask is the AOI's Correlation values.
namespace strain_outputs {

// Sets up exx, eyy, exy and fills entries exx, exy, eyy of the record.
void setUpTensorVariables(ZofData& aoi, bool reuse, const std::string& tensorName,
                          StrainVariableIndices& indices);
// Sets up fxx, fxy, fyx, fyy and fills their entries of the record.
void setUpGradientVariables(ZofData& aoi, bool reuse, StrainVariableIndices& indices);
// The arrays of the derived steps of one AOI; null where a step does not run.
struct DerivedOutputs {
    const float* mask = nullptr;
    const float* exx = nullptr;
    const float* eyy = nullptr;
    float* exy = nullptr;
    bool negate = false;
    bool engineering = false;
    float* e1 = nullptr;  // with e2 and gamma
    float* e2 = nullptr;
    float* gamma = nullptr;
    float* tresca = nullptr;
    float* vonMises = nullptr;
};
// Sets up e1, e2, gamma / e_tresca / e_vonmises as asked, in this order, and
// fills out with what writeDerivedPoints is to do.
void setUpDerived(ZofData& aoi, const StrainVariableIndices& indices, const float* mask,
                  int32_t tensorType, const std::string& tensorName, bool reuse, bool negateShear,
                  bool principal, bool tresca, bool vonMises, DerivedOutputs& out);
// Negation of exy, then e1, e2, gamma / e_tresca / e_vonmises at the points
// begin .. end - 1; every point depends on its own values only.
void writeDerivedPoints(const DerivedOutputs& out, size_t begin, size_t end);
// Negation of exy, then e1, e2, gamma / e_tresca / e_vonmises as asked
// (setUpDerived, then writeDerivedPoints over every point).
void writeDerived(ZofData& aoi, const StrainVariableIndices& indices, const float* mask,
                  int32_t tensorType, const std::string& tensorName, bool reuse,
                  bool negateShear, bool principal, bool tresca, bool vonMises);

}  // namespace strain_outputs

// ---------------------------------------------------------------------------
// Smoothing
//
// Both smoothers replace the value of every valid point by the centre value
// of a weighted least-squares plane v ~ a + b*dj + c*di fitted to the valid
// points of a window x window square of grid offsets (di rows, dj columns)
// around it, clipped at the grid border. Weights are flat or Gaussian,
// w = exp(-k*dj^2) * exp(-k*di^2) with k = 6.283 / (window * window). The
// weights are separable, so the window sums are formed as a vertical then a
// horizontal pass: the cost grows linearly with the window.

// Smooths each source array into its target at once on worker threads (one
// per CPU the process may use, worker t taking rows t, t + T, ...). window must be odd
// and >= 3; targets must differ from sources and mask. Invalid points and
// points whose fit is singular are not written. When a worker thread cannot
// be started or joined, its rows are done on the calling thread.
void smoothFieldsThreaded(const std::vector<float*>& targets,
                          const std::vector<const float*>& sources, const float* mask,
                          int32_t columns, int32_t rows, int32_t window, bool weighted);

// The one-dimensional weight factors of smoothFieldsThreaded for a window
// (raised to odd) on a rows x columns grid, and the half width they cover.
std::vector<double> smoothFieldsWeights(int32_t window, int32_t rows, int32_t columns,
                                        bool weighted, int32_t& halfWindow);
// The fits of smoothFieldsThreaded for rows firstRow, firstRow + rowStep, ...
// below endRow, on the calling thread, with weights and halfWindow from
// smoothFieldsWeights. The rows' results are those of smoothFieldsThreaded.
void smoothFieldRows(const std::vector<float*>& targets, const std::vector<const float*>& sources,
                     const float* mask, const std::vector<double>& weights, int32_t columns,
                     int32_t rows, int32_t halfWindow, int32_t firstRow, int32_t endRow,
                     int32_t rowStep);

// One worker of smoothFieldsThreaded.
class SmoothThread {
public:
    SmoothThread(std::vector<float*> targets, std::vector<const float*> sources,
                 const float* mask, std::vector<double> weights, int32_t columns, int32_t rows,
                 int32_t halfWindow, int32_t firstRow, int32_t rowStep);
    ~SmoothThread();
    SmoothThread(const SmoothThread&) = delete;
    SmoothThread& operator=(const SmoothThread&) = delete;

    // Starts the worker's thread on run(). Throws std::system_error when the
    // platform cannot start it; a second call logs an error and does nothing.
    void start();
    // Waits for the thread. Throws std::system_error when it cannot be
    // joined; the thread object is then detached.
    void join();
    bool started() const { return thread_ != nullptr; }
    // The worker body: fits rows firstRow, firstRow + rowStep, ...
    void run();

private:
    std::vector<float*> targets_;
    std::vector<const float*> sources_;
    const float* mask_;
    std::vector<double> weights_;  // one-dimensional factors of the weight table
    int32_t columns_;
    int32_t rows_;
    int32_t halfWindow_;
    int32_t firstRow_;
    int32_t rowStep_;
    std::unique_ptr<std::thread> thread_;
};

// Smooths the variable with this name or description in place, its rows
// shared out over the worker threads in contiguous blocks (a small grid stays
// on the calling thread; the result never depends on the worker count).
// Invalid points and points whose fit is singular become 0.0. A window
// below 1 is refused (false); an even window is raised to the next odd size.
// The AOI's lookup tree is dropped. progress, when given, grows by one for
// every grid point whose index is not a multiple of 16 (on the calling
// thread, once the fits are done).
bool smooth(ZofData& aoi, const std::string& name, int32_t window, bool weighted,
            uint32_t* progress);
// The same over every AOI of layout 2, stopping with false at the first
// failure; a window below 1 gives false at once.
bool smooth(ZofDataSet* dataSet, const std::string& name, int32_t window, bool weighted,
            uint32_t* progress);

// ---------------------------------------------------------------------------
// Curvature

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
