// The data set image of the ".out" format: header, AOI records, loading from
// and saving to files.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "data/byte_buffer.h"
#include "data/out_format.h"
#include "data/platform.h"
#include "data/zof_data_impl.h"
#include "data/zof_data_set.h"
#include "logging/log.h"

namespace strell {

using namespace out_format;

bool ZofDataSet::decode(const void* bytes, std::size_t size, bool magicFlag) {
    // Positions and sizes of the format are 32-bit signed.
    if (size > kMaxImageSize) return false;
    const auto* data = static_cast<const uint8_t*>(bytes);
    ByteBuffer in(data, size);

    uint32_t magic = 0;
    if (!in.readUInt32(magic)) return false;
    if (!(magic == kSecondMagic || (!magicFlag && magic == kMagic))) {
        STRELL_LOG_ERROR << "Unknown file type. " << magic;
        return false;
    }
    if (size < 8) return false;
    if (std::memcmp(data + 4, "1.00", 4) != 0) {
        STRELL_LOG_ERROR << "Version mismatch, proceeding anyway...";
    }
    in.skip(4);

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
        const int32_t used = aoi->decode(in.current(), in.remaining());
        if (used < 1) {
            STRELL_LOG_ERROR << "Could not read aoi.";
            return false;
        }
        aois.push_back(std::move(aoi));
        if (!in.skip(static_cast<size_t>(used))) {
            STRELL_LOG_ERROR << "Past buffer end, seriously confused.";
            return false;
        }
    }
    impl_->referenceImage = std::move(referenceImage);
    impl_->deformedImage = std::move(deformedImage);
    return true;
}

bool ZofDataSet::decodeString(const std::string& bytes, bool magicFlag) {
    return decode(bytes.data(), bytes.size(), magicFlag);
}

bool ZofDataSet::load(const std::string& path) {
    platform::MappedFile file;
    if (!file.open(path, kMaxImageSize)) return false;
    // Decode into a fresh data set so that a failure leaves this one as it was.
    ZofDataSet fresh;
    if (!fresh.decode(file.data(), file.size(), false)) return false;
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

bool ZofDataSet::encodeInto(void* destination, std::size_t capacity, bool magicFlag) const {
    const uint64_t size = encodedSize();
    if (size > kMaxImageSize || capacity < size) return false;
    ByteBuffer out(static_cast<uint8_t*>(destination), static_cast<size_t>(size));
    if (!(out.writeUInt32(magicFlag ? kSecondMagic : kMagic) && out.writeBytes("1.00", 4) &&
          out.writeUInt32(kTagAoiCount) && out.writeUInt32(static_cast<uint32_t>(impl_->aois.size())) &&
          out.writeUInt32(kTagReferenceImage) && out.writeString(impl_->referenceImage) &&
          out.writeUInt32(kTagDeformedImage) && out.writeString(impl_->deformedImage))) {
        return false;
    }
    if (impl_->aois.empty() && !out.writeUInt32(kTagAoiStart)) return false;
    for (const auto& aoi : impl_->aois) {
        const uint64_t recordSize = aoi->encodedSize();
        if (recordSize > out.remaining()) return false;
        if (!aoi->encode(out.data() + out.position(), static_cast<size_t>(recordSize))) return false;
        out.skip(static_cast<size_t>(recordSize));
    }
    return out.remaining() == 0;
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
    uint64_t size = 0;
    std::unique_ptr<uint8_t, void (*)(void*)> image(encode(size, false), std::free);
    if (!image) return false;
    return platform::replaceFile(path, image.get(), static_cast<size_t>(size));
}

}  // namespace strell
