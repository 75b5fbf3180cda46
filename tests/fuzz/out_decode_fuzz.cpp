// Fuzz target of the ".out" decoder, the parser for files, HDF5 blobs and
// network payloads. Beyond not crashing: whatever decodes must encode, the
// encoding must decode, and encoding that again gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "data/zof_data_set.h"
#include "logging/log.h"

namespace {

struct Image {
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
    ~Image() { std::free(bytes); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Error records are tested elsewhere; here they would only flood the output.
    static const bool quiet = [] {
        strell::init_plog_all_statically_message_only_console_cerr(1);
        return true;
    }();
    (void)quiet;

    strell::ZofDataSet set;
    if (!set.decode(data, size, false)) return 0;

    // Touch what the decoder built.
    (void)set.matrixSize();
    (void)set.range("X");
    (void)set.sumRange("U", "V");
    for (int32_t k = 0; k < set.numData(); ++k) {
        const strell::ZofData* aoi = set.data(k);
        float value = 0;
        for (int32_t i = 0; i < aoi->numVariables(); ++i) (void)aoi->findMaximum(i, value);
    }
    const strell::ZofDataSet copy(set);

    Image first;
    first.bytes = copy.encode(first.size, false);
    if (first.bytes == nullptr || first.size != copy.encodedSize()) std::abort();
    strell::ZofDataSet again;
    if (!again.decode(first.bytes, first.size, false)) std::abort();
    Image second;
    second.bytes = again.encode(second.size, false);
    if (second.bytes == nullptr || second.size != first.size ||
        std::memcmp(first.bytes, second.bytes, first.size) != 0) {
        std::abort();
    }
    return 0;
}
