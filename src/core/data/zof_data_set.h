// A result data set: the AOIs of one measurement step together with the names
// of the reference and deformed images, and its binary ".out" image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/zof_data.h"

namespace strell {

struct ZofDataSetImpl;

class ZofDataSet {
public:
    ZofDataSet();
    ZofDataSet(const ZofDataSet& other);
    ZofDataSet& operator=(const ZofDataSet& other);
    // Moves take the state over; the source is left an empty data set.
    ZofDataSet(ZofDataSet&& other);
    ZofDataSet& operator=(ZofDataSet&& other) noexcept;
    virtual ~ZofDataSet();

    // Exchanges the whole content (AOIs and image names) in constant time.
    // Pointers from data() keep pointing at the same AOIs, now held by other.
    void swap(ZofDataSet& other) noexcept;

    // Deletes every AOI and empties both image names.
    void clear();

    int32_t numData() const;
    // The AOI at index (still owned by the data set); null when out of range.
    // Valid until the next clear, assignment, decode, swap or destruction.
    ZofData* data(int32_t index) const;

    const std::string& referenceImage() const;
    void setReferenceImage(const std::string& name);
    const std::string& deformedImage() const;
    void setDeformedImage(const std::string& name);

    // Sum of rows x columns over all AOIs.
    int32_t matrixSize() const;

    // (minimum, maximum) of a variable (found by name or description in each
    // AOI) over the points of every AOI that has it and a Correlation
    // variable, skipping points with a negative Correlation and NaN values.
    // None when no point qualified.
    std::optional<std::pair<double, double>> range(const std::string& variable) const;
    // The same for the float sum of two variables at each point.
    std::optional<std::pair<double, double>> sumRange(const std::string& variable0,
                                                      const std::string& variable1) const;

    // Triangles of every AOI (ZofData::triangulateGrid) with indices raised
    // by the AOI's offset, the points of all AOIs before it; three indices per
    // triangle. Throws std::overflow_error when an index leaves int32.
    std::vector<int32_t> triangulation(int32_t step) const;

    // The global lookup over the AOIs in order (data/spatial.h): the index of
    // the first AOI whose ZofData::extractGlobalPoint finds (x, y), with its
    // answer in `found`; -1 (found untouched) when none does. With useTree an
    // AOI whose tree bounds exclude the position is passed over unasked.
    int32_t extractGlobalPoint(double x, double y, bool useTree, GlobalPoint& found) const;
    // The pixel lookup (ZofData::lookupVariables) over the AOIs from index
    // `first` on: the index of the first AOI that answers, its values in
    // `values`; -1 when none does.
    int32_t lookupVariables(float x, float y, const std::vector<std::string>& names,
                            std::vector<float>& values, int32_t first) const;

    // --- .out codec -----------------------------------------------------
    // Magic numbers of the format: the one every writer uses, and the second
    // one some readers accept.
    static constexpr uint32_t kMagic = 0xA2515754u;
    static constexpr uint32_t kSecondMagic = 0xC3275B51u;

    // Replaces the content with the image in [data, data + size); the memory
    // stays the caller's and is only read. magicFlag false accepts both
    // magics, true only the second one. Images of 2^31 bytes or more are
    // refused. On failure see the format notes in zof_data_set_codec.cpp.
    bool decode(const void* data, std::size_t size, bool magicFlag);
    bool decodeString(const std::string& bytes, bool magicFlag);

    // Reads the file at path (narrow string, UTF-8 here) with ordinary reads,
    // the values straight into their arrays, and decodes it into a fresh data
    // set, which replaces this one only on success: a failed load leaves this
    // data set unchanged. False (no log line) when the file cannot be opened
    // or read; a file that changes while it is read fails or decodes, as its
    // bytes happen to be, and never raises a signal.
    bool load(const std::string& path);

    // Exact size of the image encode() builds (may be 2^31 or more, which
    // encoding refuses).
    uint64_t encodedSize() const;
    // Builds the image into [out, out + capacity); false when it does not fit
    // or is 2^31 bytes or more. Does not allocate beyond string conversions.
    bool encodeInto(void* out, std::size_t capacity, bool magicFlag) const;
    // Builds the image in a new buffer allocated with std::malloc (the caller
    // releases it with std::free) and reports its size; null on failure
    // (size still reports the computed size).
    uint8_t* encode(uint64_t& size, bool magicFlag) const;

    // Encodes with the default magic and replaces the file at path through
    // platform::SafeReplace (data/safe_replace.h), writing the values straight
    // from the variables' arrays. False when encoding or the save fails; the
    // old file is then left as it was.
    bool save(const std::string& path) const;

private:
    // decode() from a memory image or a file.
    bool decode(ImageInput& in, bool magicFlag);

    std::unique_ptr<ZofDataSetImpl> impl_;
};

inline void swap(ZofDataSet& a, ZofDataSet& b) noexcept { a.swap(b); }

}  // namespace strell
