// Strain over the point grid of an AOI: strain tensors with their derived
// outputs.
//
// Like the other field analyses (smoothing.h, curvature.h) it works on AOIs
// of layout 2, reads the AOI's Correlation variable as validity mask (a point
// is valid when its value is >= 0; NaN is not valid) and writes its results
// into variables of the AOI. Failures are results (false); nothing here
// throws except on allocation failure.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace strell
