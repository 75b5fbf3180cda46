// The strain output variables of an AOI: their set-up (reuse or append) and
// the fields derived from the smoothed tensor components: principal strains
// and direction, Tresca and von Mises strain.
#include <cmath>
#include <string>

#include "analysis/strain.h"
#include "data/variable_type.h"
#include "data/zof_data.h"

namespace strell {
namespace strain_outputs {

namespace {

// The index of the variable to write: an existing type-4 variable with this
// name or description when reuse is set (renamed unless keepInfo), else a
// new, zeroed one.
int32_t setUp(ZofData& aoi, bool reuse, const std::string& name, const std::string& description,
              bool keepInfo = false) {
    // Reuse is only a preference: when the lookup finds nothing, control falls through and
    // appends. A reused variable keeps its old values until a later step overwrites them.
    if (reuse) {
        const int32_t idx = aoi.findVariableOfType(variable_type::Strain, name);
        if (idx >= 0) {
            if (!keepInfo) aoi.setVariableInfo(idx, name, description, variable_type::Strain);
            return idx;
        }
    }
    return aoi.addVariable(variable_type::Strain, name, description);
}

// Principal values of one point, e1 >= e2.
void principalValues(float exx, float eyy, float exy, bool engineering, float& e1, float& e2,
                     float& d) {
    // Mohr's circle: c is the centre, d the half difference, R the radius. With exx = 5, eyy = -1
    // and a tensor exy = 4, c = 2, d = 3 and R = 5, so e1 = 7 and e2 = -3. d is handed back
    // because the direction angle needs it.
    const float c = (exx + eyy) * 0.5f;
    d = (exx - eyy) * 0.5f;
    float R;
    // Engineering shear is twice the tensor shear, so its square is weighted by 0.25: an
    // engineering exy of 8 gives the same R = 5 as a tensor exy of 4.
    if (engineering)
        R = static_cast<float>(std::sqrt(static_cast<double>(d * d) +
                                         0.25 * static_cast<double>(exy) * static_cast<double>(exy)));
    else
        R = std::sqrt(exy * exy + d * d);
    e1 = R + c;
    e2 = c - R;
}

// out[p] = value(e1, e2) of each valid point's principal strains, p from
// begin to end - 1; 0 where the mask marks the point invalid.
template <typename Value>
void writeFromPrincipal(float* out, size_t begin, size_t end, const float* mask, const float* exx,
                        const float* eyy, const float* exy, bool engineering, Value value) {
    for (size_t p = begin; p < end; ++p) {
        if (!(mask[p] >= 0.0f)) {
            // A reused variable may still hold values of an earlier run, so invalid points are
            // cleared rather than skipped.
            out[p] = 0.0f;
            continue;
        }
        float e1, e2, d;
        principalValues(exx[p], eyy[p], exy[p], engineering, e1, e2, d);
        out[p] = value(e1, e2);
    }
}

}  // namespace

void setUpTensorVariables(ZofData& aoi, bool reuse, const std::string& tensorName,
                          StrainVariableIndices& indices) {
    // New variables are appended in the order exx, eyy, exy, which differs from the field order of
    // the record; address them through the record, not by offset from exx.
    indices.exx = setUp(aoi, reuse, "exx", "exx [1] - " + tensorName);
    indices.eyy = setUp(aoi, reuse, "eyy", "eyy [1] - " + tensorName);
    indices.exy = setUp(aoi, reuse, "exy", "exy [1] - " + tensorName);
}

void setUpGradientVariables(ZofData& aoi, bool reuse, StrainVariableIndices& indices) {
    // Reused gradient variables keep their name and description.
    indices.fxx = setUp(aoi, reuse, "fxx", "Fxx [1]", true);
    indices.fxy = setUp(aoi, reuse, "fxy", "Fxy [1]", true);
    indices.fyx = setUp(aoi, reuse, "fyx", "Fyx [1]", true);
    indices.fyy = setUp(aoi, reuse, "fyy", "Fyy [1]", true);
}

void setUpDerived(ZofData& aoi, const StrainVariableIndices& indices, const float* mask,
                  int32_t tensorType, const std::string& tensorName, bool reuse, bool negateShear,
                  bool principal, bool tresca, bool vonMises, DerivedOutputs& out) {
    // Clears pointers left from another AOI; a null pointer is what makes writeDerivedPoints skip
    // a step.
    out = DerivedOutputs{};
    const size_t N = static_cast<size_t>(aoi.numRows()) * aoi.numColumns();
    out.mask = mask;
    out.exx = aoi.variableData(indices.exx);
    out.eyy = aoi.variableData(indices.eyy);
    out.exy = aoi.variableData(indices.exy);
    out.negate = negateShear && out.exy;
    out.engineering = tensorType == EngineeringStrain;
    // The variables asked for are set up even when this is false; their pointers then stay null
    // and no values are computed.
    const bool haveTensor = N > 0 && out.exx && out.eyy && out.exy;
    if (principal) {
        const int32_t i1 = setUp(aoi, reuse, "e1", "e1 [1] - " + tensorName);
        const int32_t i2 = setUp(aoi, reuse, "e2", "e2 [1] - " + tensorName);
        const int32_t ig = setUp(aoi, reuse, "gamma", "gamma [1] - " + tensorName);
        float* e1 = aoi.variableData(i1);
        float* e2 = aoi.variableData(i2);
        float* gamma = aoi.variableData(ig);
        // writeDerivedPoints tests e1 alone, so the three pointers are set together or not at all.
        if (haveTensor && e1 && e2 && gamma) {
            out.e1 = e1;
            out.e2 = e2;
            out.gamma = gamma;
        }
    }
    if (tresca) {
        float* t = aoi.variableData(setUp(aoi, reuse, "e_tresca", "Tresca Strain [1] - " + tensorName));
        if (haveTensor) out.tresca = t;
    }
    if (vonMises) {
        float* v =
            aoi.variableData(setUp(aoi, reuse, "e_vonmises", "Von Mises Strain [1] - " + tensorName));
        if (haveTensor) out.vonMises = v;
    }
}

void writeDerivedPoints(const DerivedOutputs& out, size_t begin, size_t end) {
    const float* mask = out.mask;
    const float* exx = out.exx;
    const float* eyy = out.eyy;
    float* exy = out.exy;
    const bool engineering = out.engineering;
    // Must come first, since the later steps read exy: the flip leaves e1 and e2 unchanged but
    // reverses the direction angle. It works in place, on invalid points too, so ranges must not
    // overlap; a point passed twice gets its old sign back.
    if (out.negate)
        for (size_t p = begin; p < end; ++p) exy[p] = -exy[p];
    if (out.e1)
        for (size_t p = begin; p < end; ++p) {
            if (mask[p] >= 0.0f) {
                float d;
                principalValues(exx[p], eyy[p], exy[p], engineering, out.e1[p], out.e2[p], d);
                // Halving turns engineering shear into tensor shear, to match d. The angle is in
                // radians: shear = 4 and d = 3 give gamma = 0.46. atan2 also covers d = 0, where a
                // quotient would fail.
                const float shear = engineering ? exy[p] * 0.5f : exy[p];
                out.gamma[p] = 0.5f * std::atan2(shear, d);
            } else {
                out.e1[p] = out.e2[p] = out.gamma[p] = 0.0f;
            }
        }
    if (out.tresca)
        writeFromPrincipal(out.tresca, begin, end, mask, exx, eyy, exy, engineering, [](float e1, float e2) {
            double t;
            // Half the largest difference among e1, e2 and 0, relying on e1 >= e2: (7, -3) gives
            // 5, (7, 2) gives 3.5 and (-1, -3) gives 1.5.
            if (e1 > 0.0f)
                t = e2 < 0.0f ? static_cast<double>(e1 - e2) * 0.5 : static_cast<double>(e1) * 0.5;
            else
                t = -0.5 * static_cast<double>(e2);
            return static_cast<float>(t);
        });
    if (out.vonMises)
        writeFromPrincipal(out.vonMises, begin, end, mask, exx, eyy, exy, engineering, [](float e1, float e2) {
            // For (7, -3) this is sqrt(49 + 21 + 9) = 8.89, which the factor below scales to 5.93.
            const float v = std::sqrt(e1 * e1 - e1 * e2 + e2 * e2);
            return static_cast<float>(static_cast<double>(v) * 0.6666666666666666);
        });
}

void writeDerived(ZofData& aoi, const StrainVariableIndices& indices, const float* mask,
                  int32_t tensorType, const std::string& tensorName, bool reuse, bool negateShear,
                  bool principal, bool tresca, bool vonMises) {
    DerivedOutputs out;
    setUpDerived(aoi, indices, mask, tensorType, tensorName, reuse, negateShear, principal, tresca,
                 vonMises, out);
    writeDerivedPoints(out, 0, static_cast<size_t>(aoi.numRows()) * aoi.numColumns());
}

}  // namespace strain_outputs
}  // namespace strell
