#include "data/image_input.h"

#include <cstring>

#include "data/byte_buffer.h"
#include "data/platform.h"

namespace strell {
namespace {

// Room of the window: many small records per file read, little memory.
constexpr std::size_t kWindow = std::size_t{64} << 10;

}  // namespace

ImageInput::ImageInput(const uint8_t* data, std::size_t size) noexcept
    : window_(data), windowSize_(size), size_(size) {}

ImageInput::ImageInput(platform::InputFile& file, std::size_t size)
    : window_(nullptr), windowSize_(0), size_(size), file_(&file) {}

bool ImageInput::fill(std::size_t bytes) {
    const std::size_t unread = windowSize_ - windowPosition_;
    if (unread >= bytes) return true;
    if (file_ == nullptr || bytes > remaining()) return false;
    // Keep what is unread, then read on, but never past the image.
    if (buffer_.size() < bytes || buffer_.size() < kWindow) {
        std::vector<uint8_t> larger(bytes > kWindow ? bytes : kWindow);
        if (unread > 0) std::memcpy(larger.data(), window_ + windowPosition_, unread);
        buffer_.swap(larger);
    } else if (unread > 0) {
        std::memmove(buffer_.data(), window_ + windowPosition_, unread);
    }
    std::size_t want = buffer_.size() - unread;
    if (want > remaining() - unread) want = remaining() - unread;
    const std::size_t got = file_->read(buffer_.data() + unread, want);
    window_ = buffer_.data();
    windowPosition_ = 0;
    windowSize_ = unread + got;
    return windowSize_ >= bytes;
}

bool ImageInput::readUInt32(uint32_t& value) {
    if (!peekUInt32(value)) return false;
    windowPosition_ += 4;
    position_ += 4;
    return true;
}

bool ImageInput::peekUInt32(uint32_t& value) {
    if (!fill(4)) return false;
    // ByteBuffer's reading of it, as for strings below.
    ByteBuffer in(window_ + windowPosition_, 4);
    return in.readUInt32(value);
}

bool ImageInput::readString(std::string& text) {
    uint32_t length = 0;
    if (!peekUInt32(length)) return false;
    // The whole string in the window, then ByteBuffer's reading of it (the
    // empty string is its length field alone; a length past the image fails).
    std::size_t bytes = 4;
    if (length != 0xFFFFFFFFu && length <= remaining() - 4) bytes += length;
    if (!fill(bytes)) return false;
    ByteBuffer in(window_ + windowPosition_, bytes);
    if (!in.readString(text)) return false;
    windowPosition_ += in.position();
    position_ += in.position();
    return true;
}

bool ImageInput::read(void* destination, std::size_t bytes) {
    if (bytes > remaining()) return false;
    auto* out = static_cast<uint8_t*>(destination);
    std::size_t fromWindow = windowSize_ - windowPosition_;
    if (fromWindow > bytes) fromWindow = bytes;
    const std::size_t rest = bytes - fromWindow;
    // The bytes past the window come from the file without a stop there.
    if (rest > 0 && (file_ == nullptr || file_->read(out + fromWindow, rest) != rest)) return false;
    if (fromWindow > 0) std::memcpy(out, window_ + windowPosition_, fromWindow);
    windowPosition_ += fromWindow;
    position_ += bytes;
    return true;
}

}  // namespace strell
