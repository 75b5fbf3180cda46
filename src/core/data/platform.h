// The one place with operating-system calls: reading files and memory for
// value arrays here, replacing a file's content in safe_replace.h. Paths are
// narrow strings handed to the platform's narrow file calls unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace strell {
namespace platform {

// A file read from its start with ordinary reads, piece by piece into the
// caller's memory. Another process truncating or rewriting the file meanwhile
// makes a read come up short (or give other bytes), never a signal, as a
// memory map of the file would. Closed with the object.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens the file at path for reading (closing what was open before).
    // False when it cannot be opened or is a folder.
    bool open(const std::string& path);
    void close() noexcept;

    // The size of a regular file when it was opened; -1 for files without a
    // size known in advance (pipes, devices) and when nothing is open.
    int64_t size() const noexcept { return size_; }
    // Reads up to bytes bytes at the current position into destination and
    // returns how many it read: fewer only at the end of the file or after a
    // read error (failed() then tells).
    std::size_t read(void* destination, std::size_t bytes);
    bool failed() const noexcept { return failed_; }

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    int64_t size_ = -1;
    bool failed_ = false;
};

// Memory for value arrays, released with releaseValues(); null when it
// cannot be had. Blocks of megabytes are aligned for, and offered
// to, transparent huge pages where the system has them: first touch of
// fresh memory is then several times faster (numpy does the same for its
// large arrays).
void* allocateValues(std::size_t bytes) noexcept;
void releaseValues(void* memory) noexcept;

// A run of bytes to write (see SafeReplace).
struct ConstBytes {
    const void* data;
    std::size_t size;
};

// ---------------------------------------------------------------------------
// CPUs for worker threads

// The number of CPUs the calling thread may run on (its affinity mask, as
// taskset or a container sets it), at most the CPUs a cgroup v2 CPU quota
// allows (cgroupCpuLimit of /sys/fs/cgroup and /proc/self/cgroup); at
// least 1. Reads a few small files on the stack; allocates nothing.
int32_t usableCpuCount() noexcept;

// The whole CPUs the cgroup v2 quotas over the process allow: the smallest
// cpuQuotaLimit of the cpu.max files of its cgroup and of the cgroups above
// it, below the cgroup v2 mount at mountRoot. The process's cgroup is the
// path of the "0::" line of membershipFile (as /proc/self/cgroup lists it);
// without one, or with a path leading out of the mount, only the mount's own
// cpu.max counts. 0 when no quota is found.
int32_t cgroupCpuLimit(const char* mountRoot, const char* membershipFile) noexcept;

// The whole CPUs a cgroup v2 cpu.max text ("<quota> <period>", quota "max"
// for none) allows: quota / period rounded up, at least 1; 0 for no limit or
// a text of another form.
int32_t cpuQuotaLimit(const char* text) noexcept;

}  // namespace platform
}  // namespace strell
