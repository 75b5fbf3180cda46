/*
 * Moves a cursor through a fixed byte range, converting integers to and from big-endian order and
 * text between UTF-8 in memory and UTF-16 in the buffer. Calls share position_, so they have to
 * follow the field order of the data. Strings are built on the u32 calls for their length field.
 * Value runs either go through writeBytes() or, once deferral is on, are only noted for a later
 * gather write.
 */
#include "data/byte_buffer.h"

#include <cstdlib>
#include <cstring>

#include "data/text_conversion.h"

namespace strell {
namespace {

constexpr uint32_t kEmptyString = 0xFFFFFFFFu;

inline uint32_t loadBigEndian(const uint8_t* p) noexcept {
    // Each byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by
    // 24 would overflow a signed int. The bytes 00 00 01 02 give 258.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void storeBigEndian(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

ByteBuffer::~ByteBuffer() {
    if (ownsData_) std::free(data_);
}

bool ByteBuffer::readUInt32(uint32_t& value) noexcept {
    if (remaining() < 4) return false;
    value = loadBigEndian(data_ + position_);
    position_ += 4;
    return true;
}

bool ByteBuffer::writeUInt32(uint32_t value) noexcept {
    if (remaining() < 4) return false;
    storeBigEndian(data_ + position_, value);
    position_ += 4;
    return true;
}

bool ByteBuffer::skip(std::size_t bytes) noexcept {
    if (remaining() < bytes) return false;
    position_ += bytes;
    return true;
}

bool ByteBuffer::writeBytes(const void* bytes, std::size_t count) noexcept {
    if (remaining() < count) return false;
    // memcpy must not be given a null pointer even for zero bytes, so an empty write skips it.
    if (count > 0) std::memcpy(data_ + position_, bytes, count);
    position_ += count;
    return true;
}

bool ByteBuffer::writeValues(const void* bytes, std::size_t count) {
    if (deferred_ == nullptr) return writeBytes(bytes, count);
    // position_ does not advance here, so successive runs may share one position and their order
    // in the vector decides the order of their bytes. The caller's memory must stay valid until
    // the runs are written.
    if (count > 0) deferred_->push_back(DeferredRun{position_, bytes, count});
    return true;
}

bool ByteBuffer::readString(std::string& text) {
    uint32_t length = 0;
    if (!readUInt32(length)) return false;
    text.clear();
    if (length == kEmptyString) return true;
    if (length % 2 != 0) return false;
    // Checking the length before the allocation below keeps a damaged length field from requesting
    // gigabytes. The cursor already stands behind the length field when this fails.
    if (length > remaining()) return false;
    const size_t units = length / 2;
    std::u16string wide(units, u'\0');
    const uint8_t* p = data_ + position_;
    for (size_t i = 0; i < units; ++i) {
        wide[i] = static_cast<char16_t>((uint32_t{p[2 * i]} << 8) | p[2 * i + 1]);
    }
    position_ += length;
    text = utf16ToUtf8(wide);
    return true;
}

bool ByteBuffer::writeString(const std::string& text) {
    const std::u16string wide = utf8ToUtf16(text);
    if (wide.empty()) return writeUInt32(kEmptyString);
    const uint64_t bytes = 2 * static_cast<uint64_t>(wide.size());
    // An odd length or 0xFFFFFFFF cannot be written; 2 * units is even and
    // below 2^32 for every string that fits a buffer the format allows.
    if (bytes >= kEmptyString) return false;
    if (!writeUInt32(static_cast<uint32_t>(bytes))) return false;
    if (remaining() < bytes) return false;
    uint8_t* p = data_ + position_;
    for (size_t i = 0; i < wide.size(); ++i) {
        p[2 * i] = static_cast<uint8_t>(wide[i] >> 8);
        p[2 * i + 1] = static_cast<uint8_t>(wide[i]);
    }
    position_ += static_cast<size_t>(bytes);
    return true;
}

// "ab" needs 4 + 2 * 2 = 8 bytes, and an empty string needs 4 for its marker alone.
uint64_t ByteBuffer::stringSize(const std::string& text) { return 4 + 2 * utf16Length(text); }

}  // namespace strell
