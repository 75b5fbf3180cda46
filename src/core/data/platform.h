// The one place with operating-system calls: read-only memory maps of whole
// files and atomic replacement of a file's content. Paths are narrow strings
// handed to the platform's narrow file calls unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace strell {
namespace platform {

// A read-only view of a whole file: a memory map where the file allows one,
// else the file read into memory. Released with the object.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    // Maps the file at path (releasing what was mapped before). False when it
    // cannot be opened or read, or is larger than maxSize bytes (then nothing
    // is mapped or read).
    bool open(const std::string& path, uint64_t maxSize = std::numeric_limits<uint64_t>::max());
    void close() noexcept;

    // The file's bytes; null for an empty file or when nothing is open.
    const uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;  // mapped (else read into a buffer owned by data_)
};

// Memory for value arrays, released with releaseValues(); null when it
// cannot be had. Blocks of megabytes are aligned for, and offered
// to, transparent huge pages where the system has them: first touch of
// fresh memory is then several times faster (numpy does the same for its
// large arrays).
void* allocateValues(std::size_t bytes) noexcept;
void releaseValues(void* memory) noexcept;

// A run of bytes to write.
struct ConstBytes {
    const void* data;
    std::size_t size;
};

// Replaces the content of the file at path with size bytes at data: writes a
// temporary file in the same folder, closes it and renames it over the
// target, so the target holds either its old or its complete new content; a
// failed write or close leaves the old file untouched. The data is not
// forced to the disk (no fsync): saves stay as fast as a plain write, and
// the file system's ordering of replace-by-rename covers crashes. An
// existing target keeps its permissions; a symbolic link is followed and its
// target replaced. False on any failure (the temporary file is then removed).
bool replaceFile(const std::string& path, const void* data, std::size_t size);
// The same with the content given as consecutive pieces (one gather write).
bool replaceFile(const std::string& path, const ConstBytes* pieces, std::size_t count);

}  // namespace platform
}  // namespace strell
