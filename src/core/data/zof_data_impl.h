// Internal state of ZofData and ZofDataSet, shared by the model and the codec.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/zof_data.h"

namespace strell {

struct ZofDataImpl {
    std::vector<ZofDataVariable> variables;
    uint32_t rows = 0;
    uint32_t columns = 0;
    std::string name;
    int32_t layout = 2;
    std::shared_ptr<KDTree> tree;
    std::vector<int32_t> treeIndexMap;
    bool hasTreeBounds = false;
    float treeBounds[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

struct ZofDataSetImpl {
    std::vector<std::unique_ptr<ZofData>> aois;
    std::string referenceImage;
    std::string deformedImage;
};

}  // namespace strell
