// Cursor over a byte range used by the ".out" coders: big-endian u32 fields,
// UTF-16BE strings and raw value copies, each checking the bytes left first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace strell {

class ByteBuffer {
public:
    // A cursor over size bytes at data. With ownsData the cursor releases
    // data with std::free when it is destroyed (unless release() was called).
    ByteBuffer(uint8_t* data, std::size_t size, bool ownsData = false) noexcept
        : data_(data), size_(size), ownsData_(ownsData) {}
    // A read-only cursor; writing through it is a programming error.
    ByteBuffer(const uint8_t* data, std::size_t size) noexcept
        : data_(const_cast<uint8_t*>(data)), size_(size) {}
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    std::size_t size() const noexcept { return size_; }
    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return size_ - position_; }
    const uint8_t* current() const noexcept { return data_ + position_; }
    uint8_t* data() const noexcept { return data_; }
    // Gives up ownership and returns the bytes.
    uint8_t* release() noexcept {
        ownsData_ = false;
        return data_;
    }

    bool readUInt32(uint32_t& value) noexcept;
    bool writeUInt32(uint32_t value) noexcept;
    // Moves the position forward; false (and no move) past the end.
    bool skip(std::size_t bytes) noexcept;
    bool writeBytes(const void* bytes, std::size_t count) noexcept;

    // A run of value bytes left out of the buffer: it belongs at position
    // (of the buffer without the runs) and stays where it is in memory.
    struct DeferredRun {
        std::size_t position;
        const void* data;
        std::size_t size;
    };
    // From now on writeValues() records runs in runs instead of copying them,
    // so the buffer holds everything but the values (for gather writes).
    void deferValues(std::vector<DeferredRun>* runs) noexcept { deferred_ = runs; }
    // Raw float32 bytes: copied, or recorded when values are deferred.
    bool writeValues(const void* bytes, std::size_t count);

    // A string: u32 byte length (0xFFFFFFFF for the empty string), then
    // UTF-16BE code units. On false the output is empty or unchanged.
    bool readString(std::string& text);
    bool writeString(const std::string& text);

    // Bytes writeString() needs for text.
    static uint64_t stringSize(const std::string& text);

private:
    uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    bool ownsData_ = false;
    std::vector<DeferredRun>* deferred_ = nullptr;
};

}  // namespace strell
