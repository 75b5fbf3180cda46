#include "data/platform.h"

#include <cstdlib>
#include <cstring>
#include <string>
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
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace strell {
namespace platform {

InputFile::~InputFile() { close(); }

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

#ifdef _WIN32

void InputFile::close() noexcept {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    size_ = -1;
    failed_ = false;
}

bool InputFile::open(const std::string& path) {
    close();
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(file) == FILE_TYPE_DISK) {
        LARGE_INTEGER length;
        if (!GetFileSizeEx(file, &length) || length.QuadPart < 0) {
            CloseHandle(file);
            return false;
        }
        size_ = static_cast<int64_t>(length.QuadPart);
    }
    handle_ = file;
    return true;
}

std::size_t InputFile::read(void* destination, std::size_t bytes) {
    if (handle_ == nullptr) return 0;
    auto* out = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < bytes) {
        const size_t left = bytes - done;
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), out + done, chunk, &got, nullptr)) {
            // The writer closing a pipe is its end, not an error.
            if (GetLastError() != ERROR_BROKEN_PIPE) failed_ = true;
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

#else  // POSIX

namespace {

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

void InputFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = -1;
    failed_ = false;
}

bool InputFile::open(const std::string& path) {
    close();
    const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return false;
    }
    if (S_ISREG(info.st_mode)) {
        size_ = static_cast<int64_t>(info.st_size);
#ifdef POSIX_FADV_SEQUENTIAL
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint; failure is harmless
#endif
    }
    fd_ = fd;
    return true;
}

std::size_t InputFile::read(void* destination, std::size_t bytes) {
    if (fd_ < 0) return 0;
    auto* out = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < bytes) {
        // Linux reads at most about 2 GiB at once; stay below on every system.
        const size_t left = bytes - done;
        const ssize_t got = ::read(fd_, out + done, left > (size_t{1} << 30) ? (size_t{1} << 30) : left);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failed_ = true;
            break;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

#endif

}  // namespace platform
}  // namespace strell
