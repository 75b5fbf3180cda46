// The data set image of the ".out" format: header, AOI records, loading from
// and saving to files.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "data/byte_buffer.h"
#include "data/image_input.h"
#include "data/out_format.h"
#include "data/platform.h"
#include "data/safe_replace.h"
#include "data/zof_data_impl.h"
#include "data/zof_data_set.h"
#include "logging/log.h"

namespace strell {

using namespace out_format;

bool ZofDataSet::decode(const void* bytes, std::size_t size, bool magicFlag) {
    // Positions and sizes of the format are 32-bit signed.
    if (size > kMaxImageSize) return false;
    ImageInput in(static_cast<const uint8_t*>(bytes), size);
    return decode(in, magicFlag);
}

bool ZofDataSet::decode(ImageInput& in, bool magicFlag) {
    uint32_t magic = 0;
    if (!in.readUInt32(magic)) return false;
    if (!(magic == kSecondMagic || (!magicFlag && magic == kMagic))) {
        STRELL_LOG_ERROR << "Unknown file type. " << magic;
        return false;
    }
    char version[4];
    if (!in.read(version, 4)) return false;
    if (std::memcmp(version, "1.00", 4) != 0) {
        STRELL_LOG_ERROR << "Version mismatch, proceeding anyway...";
    }

    uint32_t count = 0;
    std::string referenceImage;
    std::string deformedImage;
    for (bool header = true; header;) {
        uint32_t tag = 0;
        if (!in.readUInt32(tag)) return false;
        switch (tag) {
            case kTagAoiCount:
                if (!in.readUInt32(count)) return false;
                break;
            case kTagReferenceImage:
                if (!in.readString(referenceImage)) return false;
                break;
            case kTagDeformedImage:
                if (!in.readString(deformedImage)) return false;
                break;
            case kTagAoiStart:
                header = false;
                break;
            default:
                STRELL_LOG_ERROR << "Not on data tag after reading header. Likely wrong data file version.";
                return false;
        }
    }
    // An AOI number must fit the signed 32-bit index every caller uses.
    if (count > 0x7FFFFFFFu) return false;

    clear();
    auto& aois = impl_->aois;
    for (uint32_t k = 0; k < count; ++k) {
        auto aoi = std::make_unique<ZofData>();
        if (!aoi->decode(in)) {
            STRELL_LOG_ERROR << "Could not read aoi.";
            return false;
        }
        aois.push_back(std::move(aoi));
    }
    impl_->referenceImage = std::move(referenceImage);
    impl_->deformedImage = std::move(deformedImage);
    return true;
}

bool ZofDataSet::decodeString(const std::string& bytes, bool magicFlag) {
    return decode(bytes.data(), bytes.size(), magicFlag);
}

bool ZofDataSet::load(const std::string& path) {
    platform::InputFile file;
    if (!file.open(path)) return false;
    // Decode into a fresh data set so that a failure leaves this one as it was.
    ZofDataSet fresh;
    const int64_t size = file.size();
    if (size >= 0) {
        // A regular file is decoded as it is read, its values read straight
        // into their arrays. Should it shrink meanwhile, a read comes up
        // short and the load fails as for a cut file; should it grow, the
        // bytes past its size when opened are not read.
        if (static_cast<uint64_t>(size) > kMaxImageSize) return false;
        ImageInput in(file, static_cast<std::size_t>(size));
        if (!fresh.decode(in, false)) return false;
    } else {
        // A pipe or device has no size to check counts against: read it
        // whole (up to the largest image), then decode that.
        std::vector<uint8_t> bytes(std::size_t{1} << 20);
        std::size_t used = 0;
        for (;;) {
            if (used == bytes.size()) bytes.resize(2 * bytes.size());
            used += file.read(bytes.data() + used, bytes.size() - used);
            if (file.failed() || used > kMaxImageSize) return false;
            if (used < bytes.size()) break;  // a read stops short only at the end
        }
        if (!fresh.decode(bytes.data(), used, false)) return false;
    }
    swap(fresh);
    return true;
}

uint64_t ZofDataSet::encodedSize() const {
    uint64_t size = 16 + 4 + ByteBuffer::stringSize(impl_->referenceImage) + 4 +
                    ByteBuffer::stringSize(impl_->deformedImage);
    // Without AOIs the header still needs its closing tag to be readable.
    if (impl_->aois.empty()) size += 4;
    for (const auto& aoi : impl_->aois) size += aoi->encodedSize();
    return size;
}

namespace {

// The whole image at the cursor; false when something does not fit.
bool writeImage(const ZofDataSet& set, ByteBuffer& out, bool magicFlag) {
    const int32_t count = set.numData();
    if (!(out.writeUInt32(magicFlag ? ZofDataSet::kSecondMagic : ZofDataSet::kMagic) &&
          out.writeBytes("1.00", 4) && out.writeUInt32(kTagAoiCount) && out.writeUInt32(static_cast<uint32_t>(count)) &&
          out.writeUInt32(kTagReferenceImage) && out.writeString(set.referenceImage()) &&
          out.writeUInt32(kTagDeformedImage) && out.writeString(set.deformedImage()))) {
        return false;
    }
    if (count == 0 && !out.writeUInt32(kTagAoiStart)) return false;
    for (int32_t k = 0; k < count; ++k) {
        if (!set.data(k)->encode(out)) return false;
    }
    return out.remaining() == 0;
}

}  // namespace

bool ZofDataSet::encodeInto(void* destination, std::size_t capacity, bool magicFlag) const {
    const uint64_t size = encodedSize();
    if (size > kMaxImageSize || capacity < size) return false;
    ByteBuffer out(static_cast<uint8_t*>(destination), static_cast<size_t>(size));
    return writeImage(*this, out, magicFlag);
}

uint8_t* ZofDataSet::encode(uint64_t& size, bool magicFlag) const {
    size = encodedSize();
    if (size > kMaxImageSize) return nullptr;
    auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (buffer == nullptr) return nullptr;
    if (!encodeInto(buffer, static_cast<size_t>(size), magicFlag)) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

bool ZofDataSet::save(const std::string& path) const {
    const uint64_t size = encodedSize();
    if (size > kMaxImageSize) return false;
    // Everything but the values goes into one small buffer; the values are
    // written straight from the variables' arrays in one gather write, so
    // the bytes are copied once, into the file.
    uint64_t valueBytes = 0;
    for (const auto& aoi : impl_->aois) valueBytes += aoi->encodedValueBytes();
    const auto skeletonSize = static_cast<size_t>(size - valueBytes);
    std::unique_ptr<uint8_t[]> skeleton(new uint8_t[skeletonSize]);
    std::vector<ByteBuffer::DeferredRun> runs;
    ByteBuffer out(skeleton.get(), skeletonSize);
    out.deferValues(&runs);
    if (!writeImage(*this, out, false)) return false;

    std::vector<platform::ConstBytes> pieces;
    pieces.reserve(2 * runs.size() + 1);
    size_t position = 0;
    for (const ByteBuffer::DeferredRun& run : runs) {
        pieces.push_back({skeleton.get() + position, run.position - position});
        pieces.push_back({run.data, run.size});
        position = run.position;
    }
    pieces.push_back({skeleton.get() + position, skeletonSize - position});
    return platform::replaceFile(path, pieces.data(), pieces.size()) == 0;
}

}  // namespace strell
