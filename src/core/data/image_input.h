// Where the ".out" decoders read an image from: bytes in memory, or a file
// read front to back with ordinary reads. From a file, tags and strings pass
// through a small window while value arrays are read straight into the
// buffers they end up in, so each value byte is copied once, as from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace strell {

namespace platform {
class InputFile;
}

class ImageInput {
public:
    // The size bytes at data, which stay the caller's.
    ImageInput(const uint8_t* data, std::size_t size) noexcept;
    // The next size bytes of file. A file that holds fewer (it shrank since
    // its size was taken) makes the read that reaches past them fail.
    ImageInput(platform::InputFile& file, std::size_t size);
    ImageInput(const ImageInput&) = delete;
    ImageInput& operator=(const ImageInput&) = delete;

    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return size_ - position_; }

    // Each read moves on only on success; false when the bytes are not there.
    bool readUInt32(uint32_t& value);
    // The next u32 without moving on.
    bool peekUInt32(uint32_t& value);
    // A string as ByteBuffer::readString reads it.
    bool readString(std::string& text);
    // bytes raw bytes into destination.
    bool read(void* destination, std::size_t bytes);

private:
    // At least bytes unread bytes in the window; false past the end of the
    // image or when the file holds fewer.
    bool fill(std::size_t bytes);

    const uint8_t* window_;
    std::size_t windowSize_;
    std::size_t windowPosition_ = 0;
    std::size_t position_ = 0;
    std::size_t size_;
    platform::InputFile* file_ = nullptr;
    std::vector<uint8_t> buffer_;
};

}  // namespace strell
