// The safe replace behind every save: a failure at any step leaves the target
// as it was and no temporary file; a name swapped by another process is never
// renamed; the caller writes through the descriptor or write().
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "data/safe_replace.h"
#include "temp_folder.h"

namespace {

using strell::platform::replaceFile;
using strell::platform::SafeReplace;
using strell::platform::detail::injectReplaceFault;
using strell::platform::detail::ReplaceStep;
using Bytes = std::vector<unsigned char>;

class SafeReplaceTest : public TempFolderTest {
protected:
    void TearDown() override {
        injectReplaceFault(ReplaceStep::None, 0);
        strell::platform::detail::setReplaceHook(nullptr, nullptr);
        TempFolderTest::TearDown();
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static int save(const std::string& path, const std::string& text) {
        const strell::platform::ConstBytes piece{text.data(), text.size()};
        return replaceFile(path, &piece, 1);
    }
};

struct Fault {
    const char* label;
    ReplaceStep step;
    int error;
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.label; }

class SafeReplaceFault : public SafeReplaceTest, public testing::WithParamInterface<Fault> {};

TEST_P(SafeReplaceFault, LeavesTheTargetAndNoTemporary) {
    const std::string path = folder_ + "t.out";
    write(path, "old content");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);  // the owner step runs too
    }
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    injectReplaceFault(GetParam().step, GetParam().error);
    EXPECT_EQ(save(path, "new content, longer than the old"), GetParam().error);
    EXPECT_FALSE(strell::platform::detail::replaceFaultPending());
    EXPECT_EQ(read(path), "old content");
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(entries(), std::vector<std::string>{"t.out"});
}

INSTANTIATE_TEST_SUITE_P(Steps, SafeReplaceFault,
                         testing::Values(Fault{"no_free_inode", ReplaceStep::CreateTemporary, ENOSPC},
                                         Fault{"quota", ReplaceStep::CreateTemporary, EDQUOT},
                                         Fault{"write", ReplaceStep::Write, EIO},
                                         Fault{"disk_full", ReplaceStep::Write, ENOSPC},
                                         Fault{"fsync", ReplaceStep::Sync, EIO},
                                         Fault{"chown", ReplaceStep::Owner, EIO},
                                         Fault{"chmod", ReplaceStep::Mode, EPERM},
                                         Fault{"rename_refused", ReplaceStep::Rename, EPERM},
                                         Fault{"rename_other_device", ReplaceStep::Rename, EXDEV}),
                         [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.label); });

// Where a replace is refused, the target is written in place: the same file
// (inode, owner, mode) gets the new content.
TEST_F(SafeReplaceTest, InPlaceOnlyWhereAReplaceIsRefused) {
    const std::string path = folder_ + "t.out";
    for (const Fault& fault : {Fault{"folder_refuses", ReplaceStep::CreateTemporary, EACCES},
                               Fault{"read_only", ReplaceStep::CreateTemporary, EROFS},
                               Fault{"owner_not_kept", ReplaceStep::Owner, EPERM},
                               Fault{"mode_not_kept", ReplaceStep::Mode, 0}}) {
        write(path, "old content");
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
        } else if (fault.step == ReplaceStep::Owner) {
            continue;
        }
        struct stat before, after;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        injectReplaceFault(fault.step, fault.error);
        EXPECT_EQ(save(path, "new"), 0) << fault.label;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(read(path), "new") << fault.label;
        EXPECT_EQ(after.st_ino, before.st_ino) << fault.label;
        EXPECT_EQ(after.st_uid, before.st_uid) << fault.label;
        EXPECT_EQ(after.st_mode, before.st_mode) << fault.label;
        EXPECT_EQ(entries(), std::vector<std::string>{"t.out"}) << fault.label;
    }
    // The reservation of the new size fails: the old content stays.
    write(path, "old content");
    injectReplaceFault(ReplaceStep::CreateTemporary, EACCES);
    injectReplaceFault(ReplaceStep::Reserve, ENOSPC);
    EXPECT_EQ(save(path, std::string(100000, 'n')), ENOSPC);
    EXPECT_EQ(read(path), "old content");
}

struct SwapContext {
    std::string secret;
    bool link;
};

void swapTemporary(const char* temporary, void* context) {
    const auto* swap = static_cast<const SwapContext*>(context);
    const std::string moved = std::string(temporary) + ".moved";
    ASSERT_EQ(rename(temporary, moved.c_str()), 0);
    if (swap->link) {
        ASSERT_EQ(symlink(swap->secret.c_str(), temporary), 0);
    } else {
        std::ofstream(temporary, std::ios::binary) << "not written by the save";
    }
}

// Another process swaps the temporary file's name between the write and the
// rename: nothing else changes and the save reports a failure.
TEST_F(SafeReplaceTest, SwappedTemporaryIsNeverRenamed) {
    const std::string path = folder_ + "t.out";
    const std::string secret = folder_ + "secret";
    for (bool link : {true, false}) {
        write(path, "old content");
        write(secret, "private");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        SwapContext context{secret, link};
        strell::platform::detail::setReplaceHook(swapTemporary, &context);
        SafeReplace replace;
        ASSERT_TRUE(replace.open(path));
        ASSERT_TRUE(replace.write("new", 3));
        EXPECT_FALSE(replace.commit());
        EXPECT_EQ(replace.error(), EBUSY);
        EXPECT_TRUE(replace.swapped());
        strell::platform::detail::setReplaceHook(nullptr, nullptr);
        EXPECT_EQ(read(path), "old content");
        EXPECT_EQ(read(secret), "private");
        struct stat info;
        ASSERT_EQ(stat(secret.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        // What the other process put there stays; its moved file too.
        EXPECT_EQ(entries().size(), 4u) << link;
        for (const std::string& name : entries()) {
            if (name != "t.out" && name != "secret") std::remove((folder_ + name).c_str());
        }
    }
}

// The caller may write through the descriptor; abort leaves nothing.
TEST_F(SafeReplaceTest, DescriptorWritesCommitAndAbort) {
    const std::string path = folder_ + "t.out";
    {
        SafeReplace replace;
        ASSERT_TRUE(replace.open(path));
        EXPECT_TRUE(replace.seekable());
        ASSERT_EQ(::write(replace.descriptor(), "abc", 3), 3);
        ASSERT_EQ(lseek(replace.descriptor(), 0, SEEK_SET), 0);
        ASSERT_EQ(::write(replace.descriptor(), "X", 1), 1);
        EXPECT_TRUE(replace.commit());
        EXPECT_EQ(replace.descriptor(), -1);
    }
    EXPECT_EQ(read(path), "Xbc");
    {
        SafeReplace replace;
        ASSERT_TRUE(replace.open(path));
        ASSERT_TRUE(replace.write("dropped", 7));
    }  // destroyed without commit
    EXPECT_EQ(read(path), "Xbc");
    EXPECT_EQ(entries(), std::vector<std::string>{"t.out"});
}

// A link to nothing: the file it names is created, as a plain write does;
// the link stays a link.
TEST_F(SafeReplaceTest, LinkToNothingGetsItsTargetCreated) {
    const std::string link = folder_ + "link.out";
    ASSERT_EQ(symlink("made.out", link.c_str()), 0);
    EXPECT_EQ(save(link, "new"), 0);
    EXPECT_EQ(read(folder_ + "made.out"), "new");
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    std::remove((folder_ + "made.out").c_str());
    injectReplaceFault(ReplaceStep::Write, ENOSPC);
    EXPECT_EQ(save(link, "new"), ENOSPC);
    EXPECT_EQ(entries(), std::vector<std::string>{"link.out"});  // nothing created
}

// Temporary names are unpredictable: names another user made in advance
// (the process id and a counter) do not stop a save.
TEST_F(SafeReplaceTest, PredictableNamesTakenInAdvance) {
    for (int k = 0; k < 300; ++k) {
        write(folder_ + ".t.out.tmp-" + std::to_string(getpid()) + "-" + std::to_string(k), "");
    }
    EXPECT_EQ(save(folder_ + "t.out", "new"), 0);
    EXPECT_EQ(read(folder_ + "t.out"), "new");
    EXPECT_EQ(entries().size(), 301u);
}


// A signal that interrupts a save waiting on a FIFO asks the interrupt check:
// true stops the save with EINTR, false waits on.
int g_checks = 0;
bool g_stop = false;
bool countingCheck() {
    ++g_checks;
    return g_stop;
}
void onAlarm(int) {}

TEST_F(SafeReplaceTest, InterruptCheckStopsASaveWaitingOnAFifo) {
    const std::string fifo = folder_ + "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction action {};
    action.sa_handler = onAlarm;  // no SA_RESTART: the wait returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    strell::platform::setSaveInterruptCheck(countingCheck);
    for (bool stop : {true, false}) {
        g_checks = 0;
        g_stop = stop;
        // Without a reader the open waits; the timer interrupts it every 20 ms.
        itimerval timer{{0, 20000}, {0, 20000}};
        ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
        std::string received;
        std::thread reader;
        if (!stop) {
            // Waited on through the interrupts until a reader comes.
            reader = std::thread([&] {
                sigset_t alarm;
                sigemptyset(&alarm);
                sigaddset(&alarm, SIGALRM);
                pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
                usleep(200000);
                received = read(fifo);
            });
        }
        SafeReplace replace;
        const bool opened = replace.open(fifo);
        const int error = replace.error();
        const bool written = opened && replace.write("x", 1) && replace.commit();
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (reader.joinable()) reader.join();
        if (stop) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(error, EINTR);
            EXPECT_EQ(g_checks, 1);
        } else {
            EXPECT_TRUE(written);
            EXPECT_EQ(received, "x");
            EXPECT_GE(g_checks, 3);
        }
    }
    strell::platform::setSaveInterruptCheck(nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(entries(), std::vector<std::string>{"pipe"});
}

// A caller reading the old content checks it reads the file being replaced.
TEST_F(SafeReplaceTest, ReplacesTellsTheFileBeingReplaced) {
    const std::string path = folder_ + "t.out";
    const std::string other = folder_ + "other";
    write(path, "old");
    write(other, "other");
    const int same = ::open(path.c_str(), O_RDONLY);
    const int different = ::open(other.c_str(), O_RDONLY);
    SafeReplace replace;
    ASSERT_TRUE(replace.open(path));
    EXPECT_TRUE(replace.replaces(same));
    EXPECT_FALSE(replace.replaces(different));
    replace.abort();
    EXPECT_FALSE(replace.replaces(same));
    SafeReplace fresh;
    ASSERT_TRUE(fresh.open(folder_ + "new.out"));
    EXPECT_FALSE(fresh.replaces(same));  // nothing there to replace
    ::close(same);
    ::close(different);
}

}  // namespace
