/*
 * Reads files through the operating system's own calls, hands out memory for value arrays, and
 * works out how many CPUs worker threads may use, with Windows and POSIX variants of most parts.
 * An input file is opened, read in a loop until the request is met or the data ends, and closed by
 * hand, by the next open or by the destructor. The CPU count starts from the thread's or process's
 * affinity mask; on Linux the smallest cgroup quota found can lower it. Quotas are gathered by
 * walking from the process's cgroup up to the mount, with 0 standing for no limit throughout.
 */
#include "data/platform.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include "data/windows_api.h"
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

// One release serves both allocators, because free() accepts blocks from malloc and from
// aligned_alloc alike.
void releaseValues(void* memory) noexcept { std::free(memory); }

#if defined(__linux__) && defined(MADV_HUGEPAGE)
void* allocateValues(std::size_t bytes) noexcept {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (bytes < kHugePage) return std::malloc(bytes);
    // Whole huge pages, since aligned_alloc wants a size that is a multiple of the alignment: a
    // request of 3 MiB becomes 4 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // Near the top of size_t the sum above wraps round and the result comes out smaller than the
    // request.
    if (rounded < bytes) return nullptr;
    void* memory = std::aligned_alloc(kHugePage, rounded);
    if (memory != nullptr) madvise(memory, rounded, MADV_HUGEPAGE);  // a hint; failure is harmless
    return memory;
}
#else
void* allocateValues(std::size_t bytes) noexcept { return std::malloc(bytes); }
#endif

#ifdef _WIN32

// Clears the failure flag too, so failed() has to be asked before closing or reopening.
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
        // Pipes and devices skip this and keep the -1 that close() set.
        size_ = static_cast<int64_t>(length.QuadPart);
    }
    // Stored only once every check has passed, so a failed open leaves the object closed.
    handle_ = file;
    return true;
}

std::size_t InputFile::read(void* destination, std::size_t bytes) {
    if (handle_ == nullptr) return 0;
    auto* out = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < bytes) {
        const size_t left = bytes - done;
        // ReadFile takes a 32-bit count, so larger requests go in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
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

// Resetting the descriptor makes a second call harmless: without it the destructor could close a
// number the system has since given to another file.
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
    // Opening a folder read-only succeeds on POSIX, so it has to be turned away here.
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
        // A signal arrived before any byte was read; what earlier rounds read stays counted in
        // done.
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

// ---------------------------------------------------------------------------
// CPUs for worker threads

#ifndef _WIN32
#include <sched.h>
#endif
#include <cstdio>
#include <cstdlib>

namespace strell {
namespace platform {

// Rounds up so that part of a CPU counts as a whole one: "150000 100000" gives (150000 + 99999) /
// 100000 = 2, and "50000 100000" gives 1.
int32_t cpuQuotaLimit(const char* text) noexcept {
    if (text == nullptr) return 0;
    char quota[32] = {0};
    unsigned long long period = 0;
    if (std::sscanf(text, "%31s %llu", quota, &period) != 2 || period == 0) return 0;
    if (std::strcmp(quota, "max") == 0) return 0;
    char* end = nullptr;
    const unsigned long long q = std::strtoull(quota, &end, 10);
    // The whole word must be a number; trailing characters or a zero quota count as no limit.
    if (end == quota || *end != '\0' || q == 0) return 0;
    const unsigned long long cpus = (q + period - 1) / period;
    return cpus > 0x7fffffffull ? 0x7fffffff : static_cast<int32_t>(cpus);
}

#ifndef _WIN32
namespace {

// The start of a small file as text (at most size - 1 bytes), read into the
// caller's buffer; false when it cannot be read.
bool readSmallFile(const char* path, char* text, std::size_t size) noexcept {
    const int fd = openRetrying(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    // One read may return only part of the file, so it repeats, keeping the last byte of the
    // buffer for the terminator.
    while (done + 1 < size) {
        const ssize_t got = ::read(fd, text + done, size - 1 - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text[done] = '\0';
    return done > 0;
}

// The cpuQuotaLimit of <mountRoot><cgroup (its first `length` bytes)>/cpu.max.
int32_t cpuMaxLimit(const char* mountRoot, const char* cgroup, std::size_t length) noexcept {
    char path[4096];
    const int written = std::snprintf(path, sizeof path, "%s%.*s/cpu.max", mountRoot,
                                      static_cast<int>(length), cgroup);
    // A path cut to fit the buffer could name a different file, so it counts as no limit.
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof path) return 0;
    char text[128];
    return readSmallFile(path, text, sizeof text) ? cpuQuotaLimit(text) : 0;
}

}  // namespace
#endif

int32_t cgroupCpuLimit(const char* mountRoot, const char* membershipFile) noexcept {
#ifdef _WIN32
    (void)mountRoot;
    (void)membershipFile;
    return 0;
#else
    if (mountRoot == nullptr) return 0;
    int32_t limit = cpuMaxLimit(mountRoot, "", 0);
    char membership[4096];
    if (membershipFile == nullptr || !readSmallFile(membershipFile, membership, sizeof membership))
        return limit;
    // The cgroup v2 line, "0::<path>", whole (ended by a newline or the file's end).
    const char* line = membership;
    const char* path = nullptr;
    std::size_t length = 0;
    const std::size_t total = std::strlen(membership);
    while (*line) {
        const char* end = std::strchr(line, '\n');
        if (std::strncmp(line, "0::", 3) == 0) {
            // The buffer is full and the line has no newline, so the path may lack its end; only
            // the mount's own limit is used then.
            if (end == nullptr && total + 1 >= sizeof membership) break;  // cut short
            path = line + 3;
            length = end ? static_cast<std::size_t>(end - path) : std::strlen(path);
            break;
        }
        if (end == nullptr) break;
        line = end + 1;
    }
    if (path == nullptr || length == 0 || path[0] != '/') return limit;
    for (std::size_t i = 0; i + 1 < length; ++i)
        if (path[i] == '.' && path[i + 1] == '.') return limit;  // outside the mount's view
    // The cgroup and each one above it, up to (not including) the mount's root.
    while (length > 1) {
        // For "/a/b" this reads the cpu.max of "/a/b", then of "/a", and stops at length 0; the
        // mount's own file was read at the start.
        const int32_t own = cpuMaxLimit(mountRoot, path, length);
        // A 0 means no quota, so it must neither replace a real limit nor win the comparison.
        if (own > 0 && (limit == 0 || own < limit)) limit = own;
        while (length > 0 && path[length - 1] != '/') --length;
        if (length > 0) --length;  // the slash
    }
    return limit;
#endif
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
        // Saved before CPU_FREE, which may change errno.
        const int error = errno;
        if (ok) count = CPU_COUNT_S(size, set);
        CPU_FREE(set);
        // EINVAL means the set is smaller than the kernel's mask, so the next round tries one four
        // times as wide; other errors would not go away with size.
        if (!ok && error != EINVAL) break;
    }
    // A quota set on the cgroup (a container limited to some CPUs' time).
    const int32_t limit = cgroupCpuLimit("/sys/fs/cgroup", "/proc/self/cgroup");
    // A quota only lowers the count: 8 CPUs in the mask with a quota of 2 give 2. If the mask
    // could not be read, the quota stands alone.
    if (limit > 0 && (count == 0 || limit < count)) count = limit;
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
