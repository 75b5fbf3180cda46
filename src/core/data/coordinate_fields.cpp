/*
 * Resolves a naming scheme to variable indices in an AOI, then turns those indices into value
 * pointers; findCoordinateFields tries whole schemes in order, so position and displacement never
 * come from different schemes.
 */
#include "data/coordinate_fields.h"

#include "data/zof_data.h"

namespace strell {

namespace {

// Looks one field up; a field the scheme lacks (null name) counts as found
// and leaves index as it is.
bool findField(const ZofData& aoi, int32_t type, const char* name, int32_t& index) {
    if (name == nullptr) return true;
    // Written even when the lookup fails, so a failed search overwrites the caller's earlier
    // index.
    index = aoi.findVariableOfType(type, name);
    return index >= 0;
}

}  // namespace

bool findPositionFields(const ZofData& aoi, const CoordinateScheme& scheme, CoordinateFields& fields) {
    // Stops at the first missing name: without y, x is already set and z keeps its old value.
    return findField(aoi, scheme.positionType, scheme.x, fields.x) &&
           findField(aoi, scheme.positionType, scheme.y, fields.y) &&
           findField(aoi, scheme.positionType, scheme.z, fields.z);
}

bool findDisplacementFields(const ZofData& aoi, const CoordinateScheme& scheme,
                            CoordinateFields& fields) {
    return findField(aoi, scheme.displacementType, scheme.u, fields.u) &&
           findField(aoi, scheme.displacementType, scheme.v, fields.v) &&
           findField(aoi, scheme.displacementType, scheme.w, fields.w);
}

bool findCoordinateFields(const ZofData& aoi, std::initializer_list<CoordinateScheme> schemes,
                          CoordinateFields& fields) {
    for (const CoordinateScheme& scheme : schemes) {
        // Fresh for each scheme: if X, Y, Z exist but U doesn't, a flat scheme tried next would
        // otherwise keep the stale z index.
        CoordinateFields found;
        if (findPositionFields(aoi, scheme, found) && findDisplacementFields(aoi, scheme, found)) {
            fields = found;
            return true;
        }
    }
    fields = CoordinateFields();
    return false;
}

CoordinateData coordinateData(const ZofData& aoi, const CoordinateFields& fields) {
    CoordinateData data;
    // Indices go in unchecked, so a flat scheme's z and w reach variableData as -1.
    data.x = aoi.variableData(fields.x);
    data.y = aoi.variableData(fields.y);
    data.z = aoi.variableData(fields.z);
    data.u = aoi.variableData(fields.u);
    data.v = aoi.variableData(fields.v);
    data.w = aoi.variableData(fields.w);
    return data;
}

}  // namespace strell
