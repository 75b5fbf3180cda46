#include "data/safe_replace.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <cerrno>

#include "data/windows_api.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/random.h>
#endif
#endif

namespace strell {
namespace platform {

namespace detail {
namespace {

constexpr int kSteps = 8;
// Per step: the error to fail with and how many times to let it pass first;
// armed while g_armed[step] is set.
std::atomic<bool> g_armed[kSteps];
std::atomic<int> g_faultError[kSteps];
std::atomic<int> g_faultSkip[kSteps];
std::atomic<void (*)(const char*, void*)> g_hook{nullptr};
std::atomic<void*> g_hookContext{nullptr};
std::atomic<bool (*)()> g_interruptCheck{nullptr};

}  // namespace

void injectReplaceFault(ReplaceStep step, int error, int skip) noexcept {
    const int k = static_cast<int>(step);
    if (k <= 0 || k >= kSteps) {
        for (auto& armed : g_armed) armed.store(false);
        return;
    }
    g_armed[k].store(false);
    g_faultError[k].store(error);
    g_faultSkip[k].store(skip);
    g_armed[k].store(true);
}

bool replaceFaultPending() noexcept {
    for (const auto& armed : g_armed) {
        if (armed.load()) return true;
    }
    return false;
}

void setReplaceHook(void (*hook)(const char*, void*), void* context) noexcept {
    g_hookContext.store(context);
    g_hook.store(hook);
}

namespace {

// True (with errno set to the injected error) when a fault was injected at
// this step and its turn has come.
bool faultAt(ReplaceStep step) noexcept {
    const int k = static_cast<int>(step);
    if (k <= 0 || k >= kSteps || !g_armed[k].load(std::memory_order_relaxed)) return false;
    if (g_faultSkip[k].fetch_sub(1) > 0) return false;
    bool expected = true;
    if (!g_armed[k].compare_exchange_strong(expected, false)) return false;
    errno = g_faultError[k].load();
    return true;
}

void runHook(const std::string& temporaryPath) {
    if (auto hook = g_hook.load()) hook(temporaryPath.c_str(), g_hookContext.load());
}

}  // namespace
}  // namespace detail

namespace {

using detail::faultAt;
using detail::ReplaceStep;

#ifndef _WIN32
// After EINTR: true when the caller wants the save stopped (errno is EINTR
// again then), false when the call is to be made again.
bool stopOnInterrupt() {
    auto check = detail::g_interruptCheck.load();
    const bool stop = check != nullptr && check();
    errno = EINTR;
    return stop;
}
#endif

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

// An unpredictable name for the temporary file of a save to name: another
// user who can create files in the folder cannot guess it. At most 64 bytes
// of the name, so that it stays within the file system's limit for any
// target name that fits it.
std::string temporaryName(const std::string& name) {
    unsigned char random[8];
    bool filled = false;
#ifdef __linux__
    filled = getrandom(random, sizeof random, 0) == static_cast<ssize_t>(sizeof random);
#endif
    if (!filled) {
        std::random_device device;
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(device());
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text = "." + name.substr(0, 64) + ".";
    for (unsigned char byte : random) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text + ".tmp";
}

}  // namespace

SafeReplace::~SafeReplace() { abort(); }

bool SafeReplace::write(const void* data, std::size_t size) {
    const ConstBytes whole{data, size};
    return write(&whole, 1);
}

bool SafeReplace::fail(int error) noexcept {
    error_ = error != 0 ? error : EIO;
    abort();
    return false;
}

void setSaveInterruptCheck(bool (*interrupted)()) noexcept { detail::g_interruptCheck.store(interrupted); }

int replaceFile(const std::string& path, const ConstBytes* pieces, std::size_t count) {
    SafeReplace replace;
    if (!replace.open(path) || !replace.write(pieces, count) || !replace.commit()) return replace.error();
    return 0;
}

#ifdef _WIN32

// Windows: the temporary file is created with CREATE_NEW and no sharing, so
// nobody else opens it while it is written; ReplaceFileA keeps the target's
// security descriptor, owner and attributes. A folder that takes no new file
// and a device (NUL, CON, a named pipe) are written in place.

namespace {

int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    default: return EIO;
    }
}

bool isDevice(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool device = GetFileType(file) != FILE_TYPE_DISK;
    CloseHandle(file);
    return device;
}

int descriptorOf(HANDLE file) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY | _O_WRONLY);
    if (fd < 0) CloseHandle(file);
    return fd;
}

}  // namespace

bool SafeReplace::open(const std::string& path) {
    abort();
    error_ = 0;
    swapped_ = false;
    path_ = path;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    exists_ = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists_ && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(EISDIR);
    if (isDevice(path)) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail(errnoOf(GetLastError()));
        fd_ = descriptorOf(file);
        if (fd_ < 0) return fail(EIO);
        mode_ = Mode::Stream;
        seekable_ = false;
        return true;
    }
    std::string folder;
    splitPath(path, folder, name_);
    if (name_.empty()) return fail(EISDIR);
    if (exists_) {
        // A plain write must be able to open the target.
        HANDLE probe = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) return fail(errnoOf(GetLastError()));
        CloseHandle(probe);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = temporaryName(name_);
        temporaryPath_ = folder + temporary_;
        HANDLE file = faultAt(ReplaceStep::CreateTemporary)
                          ? INVALID_HANDLE_VALUE
                          : CreateFileA(temporaryPath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            fd_ = descriptorOf(file);
            if (fd_ < 0) {
                DeleteFileA(temporaryPath_.c_str());
                temporary_.clear();
                return fail(EIO);
            }
            mode_ = Mode::Replace;
            seekable_ = true;
            return true;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS) continue;
        temporary_.clear();
        if (exists_ && error == ERROR_ACCESS_DENIED) {
            // A folder that takes no new file: staged in a private file,
            // then written in place.
            char folderName[MAX_PATH + 1], stagingName[MAX_PATH + 1];
            if (GetTempPathA(sizeof folderName, folderName) == 0 ||
                GetTempFileNameA(folderName, "sav", 0, stagingName) == 0) {
                return fail(errnoOf(GetLastError()));
            }
            HANDLE staging = CreateFileA(stagingName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            if (staging == INVALID_HANDLE_VALUE) return fail(errnoOf(GetLastError()));
            fd_ = descriptorOf(staging);
            if (fd_ < 0) return fail(EIO);
            mode_ = Mode::InPlace;
            seekable_ = true;
            return true;
        }
        return fail(errnoOf(error));
    }
    return fail(EEXIST);
}

bool SafeReplace::write(const ConstBytes* pieces, std::size_t count) {
    if (fd_ < 0) return fail(EBADF);
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    for (size_t k = 0; k < count; ++k) {
        const auto* bytes = static_cast<const uint8_t*>(pieces[k].data);
        size_t left = pieces[k].size;
        while (left > 0) {
            const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
            DWORD written = 0;
            if (faultAt(ReplaceStep::Write)) return fail(errno);
            if (WriteFile(file, bytes, chunk, &written, nullptr) == 0 || written == 0) {
                return fail(errnoOf(GetLastError()));
            }
            bytes += written;
            left -= written;
        }
    }
    return true;
}

bool SafeReplace::commitInPlace(int source) {
    HANDLE from = reinterpret_cast<HANDLE>(_get_osfhandle(source));
    LARGE_INTEGER size, start;
    start.QuadPart = 0;
    if (!GetFileSizeEx(from, &size) || !SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) {
        return fail(errnoOf(GetLastError()));
    }
    HANDLE to = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (to == INVALID_HANDLE_VALUE) return fail(errnoOf(GetLastError()));
    // Reserve the new size first: a full disk fails before the old content is
    // touched. Only when it grows: an allocation below the end of the file
    // cuts the file there at once, before the new content is written.
    LARGE_INTEGER oldSize;
    if (!GetFileSizeEx(to, &oldSize)) {
        const int error = errnoOf(GetLastError());
        CloseHandle(to);
        return fail(error);
    }
    FILE_ALLOCATION_INFO reserve;
    reserve.AllocationSize = size;
    const bool injected = size.QuadPart > oldSize.QuadPart && faultAt(ReplaceStep::Reserve);
    if (injected || (size.QuadPart > oldSize.QuadPart &&
                     !SetFileInformationByHandle(to, FileAllocationInfo, &reserve, sizeof reserve))) {
        const int error = injected ? errno : errnoOf(GetLastError());
        CloseHandle(to);
        return fail(error);
    }
    std::vector<char> buffer(size_t{1} << 20);
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        DWORD written = 0;
        if (faultAt(ReplaceStep::Write) || !WriteFile(to, buffer.data(), got, &written, nullptr) ||
            written != got) {
            ok = false;
            break;
        }
    }
    ok = ok && SetEndOfFile(to) != 0 && FlushFileBuffers(to) != 0;
    const int error = ok ? 0 : errnoOf(GetLastError());
    ok = CloseHandle(to) != 0 && ok;
    if (!ok) return fail(error);
    closeAll();
    return true;
}

bool SafeReplace::commitReplace() {
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    if (faultAt(ReplaceStep::Sync) || !FlushFileBuffers(file)) return fail(EIO);
    _close(fd_);
    fd_ = -1;
    detail::runHook(temporaryPath_);
    bool ok = !faultAt(ReplaceStep::Rename);
    if (ok) {
        // ReplaceFile keeps the target's security descriptor, owner and
        // attributes; a target that is gone meanwhile is simply created.
        ok = exists_ && ReplaceFileA(path_.c_str(), temporaryPath_.c_str(), nullptr,
                                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
        if (!ok && (!exists_ || GetLastError() == ERROR_FILE_NOT_FOUND)) {
            ok = MoveFileExA(temporaryPath_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
        }
    }
    if (!ok) return fail(errnoOf(GetLastError()));
    temporary_.clear();
    closeAll();
    return true;
}

bool SafeReplace::commit() {
    if (fd_ < 0) return fail(EBADF);
    switch (mode_) {
    case Mode::Stream: {
        const bool ok = _close(fd_) == 0;
        fd_ = -1;
        if (!ok) return fail(EIO);
        closeAll();
        return true;
    }
    case Mode::InPlace: return commitInPlace(fd_);
    case Mode::Replace: return commitReplace();
    default: return fail(EBADF);
    }
}

bool SafeReplace::replaces(int fd) const noexcept {
    if (!exists_ || mode_ == Mode::None || mode_ == Mode::Stream) return false;
    HANDLE target = CreateFileA(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a, b;
    const bool same = GetFileInformationByHandle(target, &a) != 0 &&
                      GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &b) != 0 &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(target);
    return same;
}

bool SafeReplace::removeTemporary() noexcept {
    if (temporary_.empty()) return true;
    DeleteFileA(temporaryPath_.c_str());
    temporary_.clear();
    return true;
}

void SafeReplace::closeAll() noexcept {
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
    mode_ = Mode::None;
}

void SafeReplace::abort() noexcept {
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
    removeTemporary();
    mode_ = Mode::None;
}

#else  // POSIX

namespace {

// Looks a path up as an open would, without opening what it names (a FIFO
// would block).
#ifdef O_PATH
constexpr int kLookUp = O_PATH;
#else
constexpr int kLookUp = O_RDONLY | O_NONBLOCK;
#endif

int openRetrying(int folder, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(folder, path, flags, mode);
    } while (fd < 0 && errno == EINTR && !stopOnInterrupt());
    return fd;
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

#ifdef __linux__
std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
#endif

// The path of the file open at fd (as this process sees it), "" when the
// system cannot tell.
std::string pathOf(int fd, const std::string& given) {
#ifdef __linux__
    (void)given;
    std::string link = descriptorPath(fd);
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return "";
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
#else
    // No descriptor paths here: resolve the name as the system does.
    (void)fd;
    char* resolved = realpath(given.c_str(), nullptr);
    if (resolved == nullptr) return "";
    std::string result = resolved;
    std::free(resolved);
    return result;
#endif
}

// The file the path names, opened for writing as a plain write opens it
// (O_CREAT, without truncating), so that the system's checks for such an
// open apply too: another user's file or FIFO in a shared sticky folder is
// refused where the system refuses it (protected_regular, protected_fifos).
// The caller checks that this is the file it looked up.
int reopenForWriting(const std::string& given) {
    return openRetrying(AT_FDCWD, given.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when name in folder is (not a link to) the file open at fd.
bool nameHolds(int folder, const std::string& name, int fd) {
    struct stat named, open;
    return fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
           sameFile(named, open);
}

// An anonymous private file for content staged before a write in place.
int stagingFile() {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0') folder = "/tmp";
#ifdef O_TMPFILE
    const int fd = openRetrying(AT_FDCWD, folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
    std::string pattern = std::string(folder) + "/.staging-XXXXXX";
    const int named = mkstemp(pattern.data());
    if (named >= 0) {
        unlink(pattern.c_str());
        fcntl(named, F_SETFD, FD_CLOEXEC);
    }
    return named;
}

}  // namespace

bool SafeReplace::open(const std::string& path) {
    // Another save of the same file may put its new file in place while this
    // one looks the target up: look it up again then, a few times.
    for (int attempt = 0;; ++attempt) {
        if (openOnce(path)) return true;
        if (!swapped_ || attempt == 2) return false;
    }
}

bool SafeReplace::openOnce(const std::string& path) {
    abort();
    error_ = 0;
    swapped_ = false;
    exists_ = created_ = false;
    if (path.empty()) return fail(ENOENT);

    // What a plain open of the path reaches: links are followed by the
    // system, with its checks (no link planted by another user in a shared
    // sticky folder is followed), never resolved here by name.
    int probe = openRetrying(AT_FDCWD, path.c_str(), kLookUp | O_CLOEXEC);
    if (probe < 0 && errno == ENOENT) {
        struct stat link;
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            // A link to nothing: a plain write creates the file it names.
            const int made = openRetrying(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
            if (made < 0) return fail(errno);
            created_ = true;
            probe = made;
        }
    } else if (probe < 0) {
        return fail(errno);
    }

    std::string folder;
    if (probe >= 0) {
        struct stat info;
        if (fstat(probe, &info) != 0) {
            const int error = errno;
            ::close(probe);
            return fail(error);
        }
        if (S_ISDIR(info.st_mode)) {
            ::close(probe);
            return fail(EISDIR);
        }
        // The target must be writable as a plain write would open it; a file
        // that is write protected is never replaced either.
        target_ = reopenForWriting(path);
        const int reopenError = errno;
        const std::string real = S_ISREG(info.st_mode) ? pathOf(probe, path) : std::string();
        ::close(probe);
        if (target_ < 0) return fail(reopenError);
        struct stat reopened;
        if (fstat(target_, &reopened) != 0) return fail(errno);
        if (!sameFile(reopened, info)) {
            // Another file took the name since it was looked up.
            swapped_ = true;
            return fail(EBUSY);
        }
        if (!S_ISREG(info.st_mode)) {
            // A device or FIFO cannot be replaced by a file: it is written.
            fd_ = target_;
            target_ = -1;
            mode_ = Mode::Stream;
            seekable_ = false;
            return true;
        }
        if (real.empty() || real[0] != '/') return fail(ENOENT);
        splitPath(real, folder, name_);
        exists_ = !created_;
        targetDevice_ = static_cast<unsigned long long>(info.st_dev);
        targetInode_ = static_cast<unsigned long long>(info.st_ino);
        targetOwner_ = static_cast<unsigned>(info.st_uid);
        targetGroup_ = static_cast<unsigned>(info.st_gid);
        targetMode_ = static_cast<unsigned>(info.st_mode & 07777);
    } else {
        splitPath(path, folder, name_);
    }
    if (name_.empty()) return fail(EISDIR);
    folderPath_ = folder;
    folder_ = openRetrying(AT_FDCWD, folder.empty() ? "." : folder.c_str(), kLookUp | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return fail(errno);
    if (target_ >= 0 && !nameHolds(folder_, name_, target_)) {
        // The target was moved or replaced while this save looked it up.
        swapped_ = true;
        return fail(EBUSY);
    }

    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = temporaryName(name_);
        // Owner only until complete: a private file is never readable by
        // others while it is written. O_NOFOLLOW|O_EXCL: never a file or a
        // link someone else put there.
        const int fd = faultAt(ReplaceStep::CreateTemporary)
                           ? -1
                           : openRetrying(folder_, candidate.c_str(),
                                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            struct stat info;
            if (fstat(fd, &info) != 0) {
                const int error = errno;
                ::close(fd);
                return fail(error);
            }
            fd_ = fd;
            temporary_ = candidate;
            device_ = static_cast<unsigned long long>(info.st_dev);
            inode_ = static_cast<unsigned long long>(info.st_ino);
            mode_ = Mode::Replace;
            seekable_ = true;
            return true;
        }
        if (errno == EEXIST) continue;
        // A folder that takes no new file, with a target that can be
        // written: as a plain write would.
        if (target_ >= 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            fd_ = stagingFile();
            if (fd_ < 0) return fail(errno);
            mode_ = Mode::InPlace;
            seekable_ = true;
            return true;
        }
        return fail(errno);
    }
    return fail(EEXIST);
}

bool SafeReplace::write(const ConstBytes* pieces, std::size_t count) {
    if (fd_ < 0) return fail(EBADF);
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
        if (faultAt(ReplaceStep::Write)) return fail(errno);
        const ssize_t written = ::writev(fd_, pending.data(), static_cast<int>(pending.size()));
        if (written < 0 && errno == EINTR && !stopOnInterrupt()) continue;
        if (written < 0) return fail(errno);
        if (written == 0) return fail(EIO);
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
        // A short write is how a signal interrupts a write that had begun
        // (a FIFO read slowly or not at all): the caller's handlers run
        // before the save waits again.
        if (!pending.empty() && stopOnInterrupt()) return fail(EINTR);
    }
    return true;
}

// Copies the whole content of source into the target, which is written in
// place: the new size is reserved first, so that a full disk or a file size
// limit fails before the old content is touched.
bool SafeReplace::commitInPlace(int source) {
    struct stat info;
    if (fstat(source, &info) != 0) return fail(errno);
    const off_t size = info.st_size;
    if (size > 0) {
#ifdef __linux__
        // Beyond the end without changing the size: a reservation that
        // fails leaves the file as it was.
        int reserved = faultAt(ReplaceStep::Reserve) ? -1 : fallocate(target_, FALLOC_FL_KEEP_SIZE, 0, size);
        if (reserved != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) reserved = 0;  // no reservations there
        if (reserved != 0) return fail(errno);
#else
        struct stat old;
        if (fstat(target_, &old) != 0) return fail(errno);
        if (size > old.st_size) {
            const int error = faultAt(ReplaceStep::Reserve) ? errno : posix_fallocate(target_, 0, size);
            if (error != 0 && error != EOPNOTSUPP && error != EINVAL) return fail(error);
        }
#endif
    }
    std::vector<char> buffer(size_t{1} << 20);
    off_t at = 0;
    while (at < size) {
        const ssize_t got = pread(source, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return fail(got < 0 ? errno : EIO);
        ssize_t done = 0;
        while (done < got) {
            if (faultAt(ReplaceStep::Write)) return fail(errno);
            const ssize_t written = pwrite(target_, buffer.data() + done, static_cast<size_t>(got - done), at + done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return fail(written < 0 ? errno : EIO);
            done += written;
        }
        at += got;
    }
    if (ftruncate(target_, size) != 0) return fail(errno);
    if (faultAt(ReplaceStep::Sync) || fsync(target_) != 0) return fail(errno);
    const int target = target_;
    target_ = -1;
    if (::close(target) != 0) return fail(errno);
    removeTemporary();
    closeAll();
    return true;
}

bool SafeReplace::commitReplace() {
    // On the disk before the rename: a crash never leaves the target empty.
    if (faultAt(ReplaceStep::Sync) || fsync(fd_) != 0) return fail(errno);
    bool kept = true;
    if (exists_) {
        struct stat mine;
        if (fstat(fd_, &mine) != 0) return fail(errno);
        if (mine.st_uid != targetOwner_ || mine.st_gid != targetGroup_) {
            // Before the mode: a change of owner clears set-id bits.
            if (faultAt(ReplaceStep::Owner)) {
                if (errno != 0 && errno != EPERM) return fail(errno);
                kept = false;
            } else if (fchown(fd_, static_cast<uid_t>(targetOwner_), static_cast<gid_t>(targetGroup_)) != 0) {
                // Only a privileged process may give a file away; the group
                // may be any this process is in.
                if (errno != EPERM) return fail(errno);
                kept = false;
            }
        }
        if (kept) {
            if (faultAt(ReplaceStep::Mode)) {
                if (errno != 0) return fail(errno);
                kept = false;
            } else if (fchmod(fd_, static_cast<mode_t>(targetMode_)) != 0) {
                return fail(errno);
            } else {
                // The system may drop a set-group-id bit it does not let this
                // process set: the mode is then not the target's.
                if (fstat(fd_, &mine) != 0) return fail(errno);
                kept = (mine.st_mode & 07777) == targetMode_;
            }
        }
    } else {
        if (faultAt(ReplaceStep::Mode)) return fail(errno != 0 ? errno : EPERM);
        if (fchmod(fd_, 0666 & ~currentUmask()) != 0) return fail(errno);
    }
    if (!kept) {
        // A replace would hand another user's file to this process or
        // change who may read it: write the target in place, as a plain
        // write would, from the complete temporary file.
        if (target_ < 0) return fail(EPERM);
        return commitInPlace(fd_);
    }

    detail::runHook(folderPath_ + temporary_);
    // Rename only the file this save created: the name must still hold it.
    if (!nameHolds(folder_, temporary_, fd_)) {
        swapped_ = true;
        temporary_.clear();  // the name is someone else's now: never removed
        return fail(EBUSY);
    }
    if (faultAt(ReplaceStep::Rename) || renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
        return fail(errno);
    }
    const std::string renamed = temporary_;
    temporary_.clear();
    // The target must now be the file written: anything else is content
    // this save did not write.
    if (!nameHolds(folder_, name_, fd_)) {
        swapped_ = true;
        return fail(EBUSY);
    }
    if (target_ >= 0) {
        ::close(target_);
        target_ = -1;
    }
    const int fd = fd_;
    fd_ = -1;
    const bool closed = ::close(fd) == 0;
    closeAll();
    if (!closed) {
        error_ = EIO;
        return false;
    }
    return true;
}

bool SafeReplace::commit() {
    if (fd_ < 0) return fail(error_ != 0 ? error_ : EBADF);
    switch (mode_) {
    case Mode::Stream: {
        const int fd = fd_;
        fd_ = -1;
        // A failed close can be the first report of a failed write.
        if (::close(fd) != 0) return fail(errno);
        closeAll();
        return true;
    }
    case Mode::InPlace: return commitInPlace(fd_);
    case Mode::Replace: return commitReplace();
    default: return fail(EBADF);
    }
}

bool SafeReplace::replaces(int fd) const noexcept {
    if (!exists_ || mode_ == Mode::None || mode_ == Mode::Stream) return false;
    struct stat info;
    return fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == targetDevice_ &&
           static_cast<unsigned long long>(info.st_ino) == targetInode_;
}

bool SafeReplace::removeTemporary() noexcept {
    if (temporary_.empty() || folder_ < 0) return true;
    // Only while the name still holds this save's file: a name another
    // process put there is left alone.
    struct stat named;
    const bool ours = fstatat(folder_, temporary_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      static_cast<unsigned long long>(named.st_dev) == device_ &&
                      static_cast<unsigned long long>(named.st_ino) == inode_;
    const bool removed = ours && unlinkat(folder_, temporary_.c_str(), 0) == 0;
    temporary_.clear();
    return removed;
}

void SafeReplace::closeAll() noexcept {
    if (fd_ >= 0) ::close(fd_);
    if (target_ >= 0) ::close(target_);
    if (folder_ >= 0) ::close(folder_);
    fd_ = target_ = folder_ = -1;
    mode_ = Mode::None;
}

void SafeReplace::abort() noexcept {
    const int saved = errno;
    removeTemporary();
    if (created_ && folder_ >= 0 && target_ >= 0) {
        // The file a link to nothing got when this save looked it up: a
        // failed save leaves nothing behind.
        struct stat named, open;
        if (fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(target_, &open) == 0 &&
            sameFile(named, open) && open.st_size == 0) {
            unlinkat(folder_, name_.c_str(), 0);
        }
    }
    created_ = false;
    closeAll();
    errno = saved;
}

#endif

}  // namespace platform
}  // namespace strell
