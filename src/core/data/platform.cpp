#include "data/platform.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace strell {
namespace platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        close();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

MappedFile::~MappedFile() { close(); }

namespace {

// Numbers temporary files apart within this process.
std::atomic<unsigned> g_temporaryCounter{0};

// Folder part of a path ("" when there is none) and the file name part.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
#ifdef _WIN32
    const size_t slash = path.find_last_of("\\/:");
#else
    const size_t slash = path.find_last_of('/');
#endif
    if (slash == std::string::npos) {
        folder.clear();
        name = path;
    } else {
        folder = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
}

std::string temporaryName(const std::string& folder, const std::string& name, unsigned long pid) {
    return folder + "." + name + ".tmp-" + std::to_string(pid) + "-" +
           std::to_string(g_temporaryCounter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

void releaseValues(void* memory) noexcept { std::free(memory); }

#if defined(__linux__) && defined(MADV_HUGEPAGE)
void* allocateValues(std::size_t bytes) noexcept {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (bytes < kHugePage) return std::malloc(bytes);
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (rounded < bytes) return nullptr;
    void* memory = std::aligned_alloc(kHugePage, rounded);
    if (memory != nullptr) madvise(memory, rounded, MADV_HUGEPAGE);  // a hint; failure is harmless
    return memory;
}
#else
void* allocateValues(std::size_t bytes) noexcept { return std::malloc(bytes); }
#endif

bool replaceFile(const std::string& path, const void* data, std::size_t size) {
    const ConstBytes whole{data, size};
    return replaceFile(path, &whole, 1);
}

#ifdef _WIN32

void MappedFile::close() noexcept {
    if (data_ != nullptr) {
        if (mapped_) {
            UnmapViewOfFile(data_);
        } else {
            std::free(const_cast<uint8_t*>(data_));
        }
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

bool MappedFile::open(const std::string& path, uint64_t maxSize) {
    close();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length) || length.QuadPart < 0 ||
        static_cast<uint64_t>(length.QuadPart) > maxSize ||
        static_cast<uint64_t>(length.QuadPart) > static_cast<uint64_t>(SIZE_MAX)) {
        CloseHandle(file);
        return false;
    }
    if (length.QuadPart == 0) {  // an empty file cannot be mapped
        CloseHandle(file);
        return true;
    }
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);
    if (mapping == nullptr) return false;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);  // the view keeps the mapping alive
    if (view == nullptr) return false;
    data_ = static_cast<const uint8_t*>(view);
    size_ = static_cast<size_t>(length.QuadPart);
    mapped_ = true;
    return true;
}

bool replaceFile(const std::string& path, const ConstBytes* pieces, std::size_t count) {
    std::string folder, name;
    splitPath(path, folder, name);
    if (name.empty()) return false;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string temporary;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporaryName(folder, name, GetCurrentProcessId());
        file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    for (size_t k = 0; ok && k < count; ++k) {
        const auto* bytes = static_cast<const uint8_t*>(pieces[k].data);
        size_t left = pieces[k].size;
        while (ok && left > 0) {
            const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
            DWORD written = 0;
            ok = WriteFile(file, bytes, chunk, &written, nullptr) != 0 && written > 0;
            bytes += written;
            left -= written;
        }
    }
    ok = (CloseHandle(file) != 0) && ok;
    ok = ok && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!ok) DeleteFileA(temporary.c_str());
    return ok;
}

#else  // POSIX

void MappedFile::close() noexcept {
    if (data_ != nullptr) {
        if (mapped_) {
            munmap(const_cast<uint8_t*>(data_), size_);
        } else {
            std::free(const_cast<uint8_t*>(data_));
        }
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

namespace {

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads what a file that cannot be mapped holds, at most maxSize bytes;
// false when there is more.
bool readWhole(int fd, uint64_t maxSize, uint8_t*& data, size_t& size) {
    size_t capacity = 1 << 16;
    size_t used = 0;
    auto* buffer = static_cast<uint8_t*>(std::malloc(capacity));
    if (buffer == nullptr) return false;
    for (;;) {
        if (used == capacity) {
            if (capacity > SIZE_MAX / 2) break;
            auto* grown = static_cast<uint8_t*>(std::realloc(buffer, capacity * 2));
            if (grown == nullptr) break;
            buffer = grown;
            capacity *= 2;
        }
        const ssize_t got = ::read(fd, buffer + used, capacity - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) {
            if (used == 0) {
                std::free(buffer);
                buffer = nullptr;
            }
            data = buffer;
            size = used;
            return true;
        }
        used += static_cast<size_t>(got);
        if (used > maxSize) break;
    }
    std::free(buffer);
    return false;
}

}  // namespace

bool MappedFile::open(const std::string& path, uint64_t maxSize) {
    close();
    const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return false;
    }
    bool ok = false;
    if (S_ISREG(info.st_mode)) {
        const auto length = static_cast<uint64_t>(info.st_size);
        if (length > maxSize || length > static_cast<uint64_t>(SIZE_MAX)) {
            ::close(fd);
            return false;
        }
        if (length == 0) {
            ok = true;
        } else {
            int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
            // The whole file is read right away: fault it in in one go.
            flags |= MAP_POPULATE;
#endif
            void* view = mmap(nullptr, static_cast<size_t>(length), PROT_READ, flags, fd, 0);
            if (view != MAP_FAILED) {
                madvise(view, static_cast<size_t>(length), MADV_SEQUENTIAL);
                data_ = static_cast<const uint8_t*>(view);
                size_ = static_cast<size_t>(length);
                mapped_ = true;
                ok = true;
            }
        }
    }
    // Pipes, and files on file systems that cannot map them, are read instead.
    if (!ok) {
        uint8_t* buffer = nullptr;
        size_t length = 0;
        ok = readWhole(fd, maxSize, buffer, length);
        if (ok) {
            data_ = buffer;
            size_ = length;
        }
    }
    ::close(fd);
    return ok;
}

bool replaceFile(const std::string& path, const ConstBytes* pieces, std::size_t count) {
    // Replace what a symbolic link points at, not the link.
    std::string target = path;
    struct stat linkInfo;
    if (lstat(path.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return false;
        target = resolved;
        std::free(resolved);
    }
    struct stat existing;
    const bool exists = stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) return false;

    std::string folder, name;
    splitPath(target, folder, name);
    if (name.empty()) return false;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(folder, name, static_cast<unsigned long>(getpid()));
        fd = openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool ok = !exists || fchmod(fd, existing.st_mode & 07777) == 0;
    // Gather writes of up to kBatch pieces, resumed after partial writes.
    constexpr size_t kBatch = 512;
    std::vector<iovec> pending;
    pending.reserve(count < kBatch ? count : kBatch);
    size_t next = 0;
    while (ok && (next < count || !pending.empty())) {
        while (next < count && pending.size() < kBatch) {
            if (pieces[next].size > 0) {
                pending.push_back(iovec{const_cast<void*>(pieces[next].data), pieces[next].size});
            }
            ++next;
        }
        if (pending.empty()) break;
        const ssize_t written = ::writev(fd, pending.data(), static_cast<int>(pending.size()));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        auto done = static_cast<size_t>(written);
        size_t used = 0;
        while (used < pending.size() && done >= pending[used].iov_len) {
            done -= pending[used].iov_len;
            ++used;
        }
        if (used < pending.size() && done > 0) {
            pending[used].iov_base = static_cast<uint8_t*>(pending[used].iov_base) + done;
            pending[used].iov_len -= done;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
    }
    // A failed close can be the first report of a failed write.
    ok = (::close(fd) == 0) && ok;
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

#endif

}  // namespace platform
}  // namespace strell
