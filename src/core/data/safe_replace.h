// Replacing a file's content so that a failure never destroys it: every save
// (".out" files, project containers) goes through SafeReplace.
#pragma once

#include <cstddef>
#include <string>

#include "data/platform.h"

namespace strell {
namespace platform {

// One save of a file. open() finds the file a plain write of the path would
// write (following symbolic links only as far as the system lets this
// process follow them) and prepares the place the content goes; the caller
// writes the content into descriptor() (or through write()), then commit()
// puts it in place or abort() drops it. A SafeReplace destroyed without
// commit() aborts.
//
// Where it can, the content goes into a new temporary file beside the target,
// created exclusively under an unpredictable name, readable and writable by
// its owner only while it is written. commit() forces it to the disk, gives it
// the target's owner and then its permissions (for a new file the mode a
// plain write gives: 0666 less the umask) through the open descriptor, checks
// that the name still holds this file and renames it over the target: the
// target holds either its old or its complete new content, and other hard
// links of the old file keep the old content.
//
// In place, as a plain write would, only where a replace is refused: the
// target is no regular file (a device, a FIFO: the caller writes straight into
// it, with no positions), the folder refuses a new file by its permissions or
// a read-only mount while the target can be written, or the target's owner or
// mode cannot be given to a new file (only a privileged process gives files
// away). A regular file written in place gets the content staged in a
// private file first; commit() reserves the new size in the target before
// touching it, so a full disk fails with the old content intact.
//
// Every other failure (no space, no free inode, a quota, an input/output
// error, a refused rename or change of mode, ...) leaves the target byte for
// byte as it was and no temporary file behind; error() then tells the
// system's error number. A target a plain write could not open (write
// protected, a folder) is refused in open() and never replaced.
class SafeReplace {
public:
    SafeReplace() = default;
    SafeReplace(const SafeReplace&) = delete;
    SafeReplace& operator=(const SafeReplace&) = delete;
    ~SafeReplace();

    // Prepares a save to path (a narrow path handed to the system as it
    // stands). False when no save can be had: nothing was changed then.
    bool open(const std::string& path);
    // Where the content goes; -1 before open() and after commit() or abort().
    // The caller writes from its start and never closes it.
    int descriptor() const noexcept { return fd_; }
    // False for a device or FIFO written in place: positions mean nothing
    // there, the content must be written front to back.
    bool seekable() const noexcept { return seekable_; }
    // Writes the pieces at the descriptor's position (one gather write,
    // resumed after partial writes). False on a failed write.
    bool write(const ConstBytes* pieces, std::size_t count);
    bool write(const void* data, std::size_t size);
    // Puts the written content in place. False on failure (see above).
    bool commit();
    // Drops the content: removes the temporary file, leaves the target.
    void abort() noexcept;

    // The system error number of the last failure (0 when none).
    int error() const noexcept { return error_; }
    // True when the last failure was another process moving this save's
    // temporary file away or replacing it before or during the rename.
    bool swapped() const noexcept { return swapped_; }
    // True when fd is open on the very file this save replaces (an existing
    // regular file, found by open()): a caller that reads the old content
    // while it writes the new one reads it through such a descriptor, never
    // by a name another process could point elsewhere meanwhile.
    bool replaces(int fd) const noexcept;

private:
    enum class Mode { None, Replace, InPlace, Stream };

    bool fail(int error) noexcept;
    bool openOnce(const std::string& path);
    bool commitReplace();
    bool commitInPlace(int source);
    bool removeTemporary() noexcept;
    void closeAll() noexcept;

    Mode mode_ = Mode::None;
    int fd_ = -1;          // what the caller writes into
    int target_ = -1;      // the target, open for writing (in place)
    int folder_ = -1;      // the target's folder
    std::string folderPath_;  // the target's folder as a path (for tests)
    std::string name_;     // the target's name in that folder
    std::string temporary_;  // the temporary file's name in that folder
    bool exists_ = false;    // the target existed: its owner and mode are kept
    bool created_ = false;   // open() created the target (a link to nothing)
    bool seekable_ = false;
    bool swapped_ = false;
    int error_ = 0;
    unsigned long long targetDevice_ = 0, targetInode_ = 0;
    unsigned targetOwner_ = 0, targetGroup_ = 0, targetMode_ = 0;
    unsigned long long device_ = 0, inode_ = 0;  // the temporary file
#ifdef _WIN32
    std::string path_, temporaryPath_;
#endif
};

// Replaces the content of the file at path with the pieces in one save.
// Returns 0 on success, else the system error number.
int replaceFile(const std::string& path, const ConstBytes* pieces, std::size_t count);

// Asked whenever a signal interrupts a save while it waits (opening a FIFO
// that has no reader yet, writing into one that is full): true makes the
// save fail with EINTR, leaving the target as a failure does; false (and no
// check set) waits on. Lets the caller's Ctrl-C stop a save nobody reads.
void setSaveInterruptCheck(bool (*interrupted)()) noexcept;

namespace detail {

// For tests only: points in a save where a fault can be injected.
enum class ReplaceStep : int {
    None = 0,
    CreateTemporary,  // creating the temporary file
    Write,            // each write of content (also the copy into a target written in place)
    Sync,             // forcing the content to the disk
    Owner,            // giving the temporary file the target's owner
    Mode,             // giving it the target's (or a new file's) mode
    Rename,           // the rename over the target
    Reserve,          // reserving the space of a target written in place
};
// The (skip + 1)-th time any save reaches step it fails there with error, as
// if the system call had failed. Steps Owner and Mode take error 0 as "the
// call succeeded but the owner or mode was not kept". One fault per step;
// step None clears them all.
void injectReplaceFault(ReplaceStep step, int error, int skip = 0) noexcept;
// True while an injected fault has not fired yet.
bool replaceFaultPending() noexcept;
// Called with the temporary file's path right before a save checks and
// renames it (null: no hook).
void setReplaceHook(void (*hook)(const char* temporaryPath, void* context), void* context) noexcept;

}  // namespace detail

}  // namespace platform
}  // namespace strell
