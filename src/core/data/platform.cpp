#include "data/platform.h"

#include <atomic>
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
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace strell {
namespace platform {

InputFile::~InputFile() { close(); }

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
    // At most 64 bytes of the name, so that the temporary name stays within
    // the file system's limit for any target name that fits it.
    return folder + "." + name.substr(0, 64) + ".tmp-" + std::to_string(pid) + "-" +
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

namespace {

// Writes the pieces at the handle's position; false on a failed write.
bool writePieces(HANDLE file, const ConstBytes* pieces, std::size_t count) {
    for (size_t k = 0; k < count; ++k) {
        const auto* bytes = static_cast<const uint8_t*>(pieces[k].data);
        size_t left = pieces[k].size;
        while (left > 0) {
            const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
            DWORD written = 0;
            if (WriteFile(file, bytes, chunk, &written, nullptr) == 0 || written == 0) return false;
            bytes += written;
            left -= written;
        }
    }
    return true;
}

// What a plain write does: create or truncate a file, open a device, then
// write.
bool writeInPlace(const std::string& path, const ConstBytes* pieces, std::size_t count, bool device) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              device ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = writePieces(file, pieces, count);
    return (CloseHandle(file) != 0) && ok;
}

// True when path names something that is not a file on a disk (NUL, CON, a
// named pipe): that is written in place, it cannot be replaced.
bool isDevice(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool device = GetFileType(file) != FILE_TYPE_DISK;
    CloseHandle(file);
    return device;
}

}  // namespace

bool replaceFile(const std::string& path, const ConstBytes* pieces, std::size_t count) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    if (isDevice(path)) return writeInPlace(path, pieces, count, true);
    std::string folder, name;
    splitPath(path, folder, name);
    if (name.empty()) return false;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string temporary;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporaryName(folder, name, GetCurrentProcessId());
        // No sharing: nobody else opens it while it is written.
        file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS) continue;
            // A folder that takes no new file, with a target that can be
            // written: as a plain write would.
            if (exists && error == ERROR_ACCESS_DENIED) return writeInPlace(path, pieces, count, false);
            return false;
        }
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = writePieces(file, pieces, count);
    ok = (CloseHandle(file) != 0) && ok;
    if (ok) {
        // ReplaceFile keeps the target's security descriptor, owner and
        // attributes; a target that is gone meanwhile is simply created.
        ok = exists && ReplaceFileA(path.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                    nullptr, nullptr) != 0;
        if (!ok && (!exists || GetLastError() == ERROR_FILE_NOT_FOUND)) {
            ok = MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
        }
    }
    if (!ok) DeleteFileA(temporary.c_str());
    return ok;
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

namespace {

// Gather writes of up to kBatch pieces, resumed after partial writes; false
// on a failed write.
bool writePieces(int fd, const ConstBytes* pieces, std::size_t count) {
    constexpr size_t kBatch = 512;
    std::vector<iovec> pending;
    pending.reserve(count < kBatch ? count : kBatch);
    size_t next = 0;
    while (next < count || !pending.empty()) {
        while (next < count && pending.size() < kBatch) {
            if (pieces[next].size > 0) {
                pending.push_back(iovec{const_cast<void*>(pieces[next].data), pieces[next].size});
            }
            ++next;
        }
        if (pending.empty()) break;
        const ssize_t written = ::writev(fd, pending.data(), static_cast<int>(pending.size()));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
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
    return true;
}

// What a plain write does: open for writing (created with 0666 less the
// umask when missing), truncate, write, close.
bool writeInPlace(const std::string& path, const ConstBytes* pieces, std::size_t count) {
    const int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = writePieces(fd, pieces, count);
    // A failed close can be the first report of a failed write.
    return (::close(fd) == 0) && ok;
}

// The process's file mode creation mask, read without changing it where the
// system tells it (umask() sets the mask while it reads it, and another
// thread creating a file in between would get the wrong one).
mode_t currentUmask() {
#ifdef __linux__
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask & 0777);
    }
#endif
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Gives the finished temporary file the owner and permissions of the file
// it replaces, or for a new file the mode a plain write gives. ownerKept
// turns false when the target's owner or group cannot be given (only a
// privileged process may give a file away; the group may be any group this
// process is in): a replace would then take the file from its owner.
bool takeOverAccess(int fd, bool exists, const struct stat& existing, bool& ownerKept) {
    ownerKept = true;
    if (!exists) return fchmod(fd, 0666 & ~currentUmask()) == 0;
    struct stat mine;
    if (fstat(fd, &mine) != 0) return false;
    if (mine.st_uid != existing.st_uid || mine.st_gid != existing.st_gid) {
        // Before the mode: a change of owner clears set-id bits.
        ownerKept = fchown(fd, existing.st_uid, existing.st_gid) == 0;
        if (!ownerKept) return true;
    }
    return fchmod(fd, existing.st_mode & 07777) == 0;
}

}  // namespace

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
    if (exists && S_ISDIR(existing.st_mode)) return false;
    // A device or FIFO cannot be replaced by a file: it is written to.
    if (exists && !S_ISREG(existing.st_mode)) return writeInPlace(target, pieces, count);
    if (exists) {
        // A file that a plain write could not open stays as it is: replacing
        // it must not get round its write protection.
        const int probe = openRetrying(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) return false;
        ::close(probe);
    }

    std::string folder, name;
    splitPath(target, folder, name);
    if (name.empty()) return false;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(folder, name, static_cast<unsigned long>(getpid()));
        // Owner only until complete: a private file is never readable by
        // others while it is written.
        fd = openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno == EEXIST) continue;
        // A folder that takes no new file, with a target that may still be
        // writable: as a plain write would.
        if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            return writeInPlace(target, pieces, count);
        }
        return false;
    }
    if (fd < 0) return false;

    bool ownerKept = true;
    bool ok = writePieces(fd, pieces, count) && takeOverAccess(fd, exists, existing, ownerKept);
    // A failed close can be the first report of a failed write.
    ok = (::close(fd) == 0) && ok;
    if (ok && !ownerKept) {
        // Another user's file that this process may write: as a plain write.
        unlink(temporary.c_str());
        return writeInPlace(target, pieces, count);
    }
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

// ---------------------------------------------------------------------------
// CPUs for worker threads

#ifndef _WIN32
#include <sched.h>
#endif
#include <cstdio>
#include <cstdlib>

namespace strell {
namespace platform {

int32_t cpuQuotaLimit(const char* text) noexcept {
    if (text == nullptr) return 0;
    char quota[32] = {0};
    unsigned long long period = 0;
    if (std::sscanf(text, "%31s %llu", quota, &period) != 2 || period == 0) return 0;
    if (std::strcmp(quota, "max") == 0) return 0;
    char* end = nullptr;
    const unsigned long long q = std::strtoull(quota, &end, 10);
    if (end == quota || *end != '\0' || q == 0) return 0;
    const unsigned long long cpus = (q + period - 1) / period;
    return cpus > 0x7fffffffull ? 0x7fffffff : static_cast<int32_t>(cpus);
}

int32_t usableCpuCount() noexcept {
    int32_t count = 0;
#ifdef _WIN32
    DWORD_PTR process = 0, systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &systemMask))
        for (; process != 0; process &= process - 1) ++count;
    if (count == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        count = static_cast<int32_t>(info.dwNumberOfProcessors);
    }
#else
#ifdef __linux__
    // The mask may be wider than the default cpu_set_t on machines of many CPUs.
    for (int cpus = 1024; cpus <= (1 << 16) && count == 0; cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        const bool ok = sched_getaffinity(0, size, set) == 0;
        const int error = errno;
        if (ok) count = CPU_COUNT_S(size, set);
        CPU_FREE(set);
        if (!ok && error != EINVAL) break;
    }
    // A quota set on the cgroup (a container limited to some CPUs' time).
    if (FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "re")) {
        char text[64] = {0};
        const bool read = std::fgets(text, sizeof text, f) != nullptr;
        std::fclose(f);
        const int32_t limit = read ? cpuQuotaLimit(text) : 0;
        if (limit > 0 && (count == 0 || limit < count)) count = limit;
    }
#endif
    if (count == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<int32_t>(online) : 1;
    }
#endif
    return count > 0 ? count : 1;
}

}  // namespace platform
}  // namespace strell
