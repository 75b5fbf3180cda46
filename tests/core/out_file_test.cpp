// Loading and saving ".out" files: the piecewise read, the atomic replace, the
// writes in place where no replace can be had, and what a failure leaves.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "data/image_input.h"
#include "data/platform.h"
#include "data/zof_data_set.h"
#include "logging/log.h"
#include "out_image.h"
#include "temp_folder.h"

namespace {

using out_image::Aoi;
using out_image::Bytes;

class OutFile : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        strell::init_plog_all_statically_message_only_console_cerr(2);
    }

    static void write(const std::string& path, const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static std::unique_ptr<strell::ZofDataSet> sample() {
        return out_image::makeDataSet({Aoi{2, 2, {{1, u"x_c", u"", {1, 2, 3, 4}}, {5, u"C", u"", {0, 0, -1, 0}}},
                                           u"plate"}},
                                      u"ref.tif", u"def.tif");
    }
};

TEST_F(OutFile, SaveWritesTheEncodedImageAndLoadReadsIt) {
    auto set = sample();
    const std::string path = folder_ + "a.out";
    ASSERT_TRUE(set->save(path));
    uint64_t size = 0;
    uint8_t* image = set->encode(size, false);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(read(path), Bytes(image, image + size));
    std::free(image);
    EXPECT_EQ(entries(), std::vector<std::string>{"a.out"});  // no temporary file left

    strell::ZofDataSet loaded;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loaded.load(path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(loaded.numData(), 1);
    EXPECT_EQ(loaded.referenceImage(), "ref.tif");
    EXPECT_EQ(loaded.data(0)->name(), "plate");
    EXPECT_EQ(loaded.data(0)->variableData(0)[3], 4.0f);
}

// The file is written in pieces (values straight from the variables), in
// batches of gather writes: its bytes must be exactly the encoded image.
TEST_F(OutFile, SavedBytesEqualTheEncodedImage) {
    Aoi many{1, 3, {}, u"many"};
    for (int v = 0; v < 700; ++v) many.variables.push_back({6, u"v" + std::u16string(1, u'a' + v % 26), u"", {1, 2, 3}});
    const std::vector<std::vector<Aoi>> cases = {
        {},
        {Aoi{0, 0, {}}, Aoi{2, 0, {}, u"flat"}},
        {Aoi{1, 1, {{5, u"C", u"", {0}}}}, Aoi{3, 4, {}}, Aoi{1, 2, {{6, u"a", u"", {1, 2}}}, u"last"}},
        {many},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        auto set = out_image::makeDataSet(cases[k], u"r", u"d");
        ASSERT_TRUE(set) << k;
        const std::string path = folder_ + "case.out";
        ASSERT_TRUE(set->save(path)) << k;
        uint64_t size = 0;
        uint8_t* image = set->encode(size, false);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(read(path), Bytes(image, image + size)) << k;
        std::free(image);
    }
}

TEST_F(OutFile, SaveReplacesAndKeepsPermissions) {
    const std::string path = folder_ + "b.out";
    write(path, Bytes{1, 2, 3});
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    auto set = sample();
    ASSERT_TRUE(set->save(path));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(read(path).size(), set->encodedSize());
}

// A name as long as the file system takes: the temporary name must fit too.
TEST_F(OutFile, SaveUnderTheLongestName) {
    const std::string path = folder_ + std::string(251, 'n') + ".out";
    auto set = sample();
    for (bool exists : {false, true}) {
        ASSERT_TRUE(set->save(path)) << exists;
        EXPECT_EQ(read(path).size(), set->encodedSize());
    }
    std::remove(path.c_str());
}

TEST_F(OutFile, SaveThroughSymlinkReplacesItsTarget) {
    const std::string target = folder_ + "target.out";
    const std::string link = folder_ + "link.out";
    write(target, Bytes{1});
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    auto set = sample();
    ASSERT_TRUE(set->save(link));
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(read(target).size(), set->encodedSize());
}

TEST_F(OutFile, FailedSaveLeavesNothingBehind) {
    auto set = sample();
    EXPECT_FALSE(set->save(folder_ + "missing/x.out"));
    const std::string asFile = folder_ + "plain";
    write(asFile, Bytes{7});
    EXPECT_FALSE(set->save(asFile + "/x.out"));
    EXPECT_FALSE(set->save(folder_));  // a folder is not replaced
    EXPECT_EQ(read(asFile), Bytes{7});
    EXPECT_EQ(entries(), std::vector<std::string>{"plain"});
}

struct BadFile {
    const char* label;
    bool create;
    Bytes content;
    std::string log;
};
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.label; }

class OutFileLoadFailure : public OutFile, public testing::WithParamInterface<BadFile> {};

// A failed load leaves the data set exactly as it was.
TEST_P(OutFileLoadFailure, LeavesDataSetUnchanged) {
    const BadFile& c = GetParam();
    const std::string path = folder_ + "bad.out";
    if (c.create) write(path, c.content);
    auto set = sample();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(set->load(path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    ASSERT_EQ(set->numData(), 1);
    EXPECT_EQ(set->referenceImage(), "ref.tif");
    EXPECT_EQ(set->deformedImage(), "def.tif");
    EXPECT_EQ(set->data(0)->name(), "plate");
}

Bytes truncatedSecondAoi() {
    Bytes image = out_image::dataSet({Aoi{1, 1, {{5, u"C", u"", {0}}}}, Aoi{1, 1, {{5, u"C", u"", {0}}}}});
    image.resize(image.size() - 2);
    return image;
}

INSTANTIATE_TEST_SUITE_P(Cases, OutFileLoadFailure,
                         testing::Values(BadFile{"missing", false, {}, ""}, BadFile{"empty", true, {}, ""},
                                         BadFile{"garbage", true, Bytes{0, 0, 0, 1, 0, 0, 0, 0},
                                                 "Unknown file type. 1\n"},
                                         BadFile{"second_aoi_cut", true, truncatedSecondAoi(),
                                                 "Could not read aoi.\n"}),
                         [](const testing::TestParamInfo<BadFile>& info) { return info.param.label; });

TEST_F(OutFile, LoadOfFolderFails) {
    auto set = sample();
    EXPECT_FALSE(set->load(folder_));
    EXPECT_EQ(set->numData(), 1);
}

// Writes bytes into a FIFO from another thread, as a plain writer would.
class FifoWriter {
public:
    FifoWriter(const std::string& path, Bytes bytes)
        : thread_([path, bytes = std::move(bytes)] {
              const int fd = open(path.c_str(), O_WRONLY);
              if (fd < 0) return;
              size_t done = 0;
              while (done < bytes.size()) {
                  const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                  if (n <= 0) break;
                  done += static_cast<size_t>(n);
              }
              close(fd);
          }) {}
    ~FifoWriter() { thread_.join(); }

private:
    std::thread thread_;
};

TEST_F(OutFile, InputFileReadsInPieces) {
    strell::platform::InputFile file;
    EXPECT_FALSE(file.open(folder_ + "missing"));
    EXPECT_FALSE(file.open(folder_));  // a folder is no file
    EXPECT_EQ(file.size(), -1);
    const std::string path = folder_ + "f";
    write(path, Bytes{'h', 'e', 'l', 'l', 'o'});
    ASSERT_TRUE(file.open(path));
    EXPECT_EQ(file.size(), 5);
    char piece[8] = {};
    EXPECT_EQ(file.read(piece, 2), 2u);
    EXPECT_EQ(file.read(piece + 2, 8), 3u);  // short at the end
    EXPECT_EQ(std::string(piece), "hello");
    EXPECT_EQ(file.read(piece, 1), 0u);
    EXPECT_FALSE(file.failed());

    const std::string fifo = folder_ + "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FifoWriter writer(fifo, Bytes{'p', 'i', 'p', 'e'});
    ASSERT_TRUE(file.open(fifo));
    EXPECT_EQ(file.size(), -1);  // no size known in advance
    char got[8] = {};
    EXPECT_EQ(file.read(got, sizeof got), 4u);
    EXPECT_EQ(std::string(got), "pipe");
}

// A file is decoded while it is read, values straight into their arrays;
// whatever it holds, a load must give what decoding the same bytes from
// memory gives. Cut at every length around the record boundaries, inside
// headers, strings longer than the read window and value arrays across it.
TEST_F(OutFile, LoadFromFileMatchesDecodeFromMemory) {
    std::vector<float> many(300 * 100);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i) * 0.5f;
    const std::u16string longName(40000, u'n');  // 80 KB, above the read window
    const Bytes image = out_image::dataSet(
        {Aoi{1, 2, {{5, u"C", u"", {0, -1}}}, u"small"}, Aoi{300, 100, {{1, u"X", u"", many}, {5, u"C", u"", many}}, longName},
         Aoi{0, 0, {}}, Aoi{2, 1, {{6, u"a", u"d", {1, 2}}}}},
        u"ref", u"def");
    std::vector<size_t> lengths;
    for (size_t n = 0; n < 400; ++n) lengths.push_back(n);
    for (size_t n = 400; n < image.size(); n += 997) lengths.push_back(n);
    for (size_t n = image.size() - 200; n <= image.size(); ++n) lengths.push_back(n);
    const std::string path = folder_ + "cut.out";
    testing::internal::CaptureStderr();  // cut images log; the lines are not the subject here
    for (size_t n : lengths) {
        write(path, Bytes(image.begin(), image.begin() + static_cast<long>(n)));
        strell::ZofDataSet fromMemory;
        const bool decoded = fromMemory.decode(image.data(), n, false);
        strell::ZofDataSet fromFile;
        ASSERT_EQ(fromFile.load(path), decoded) << n;
        if (!decoded) continue;
        uint64_t a = 0, b = 0;
        uint8_t* first = fromMemory.encode(a, false);
        uint8_t* second = fromFile.encode(b, false);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(Bytes(first, first + a), Bytes(second, second + b)) << n;
        std::free(first);
        std::free(second);
    }
    testing::internal::GetCapturedStderr();
    strell::ZofDataSet whole;
    write(path, image);
    ASSERT_TRUE(whole.load(path));
    ASSERT_EQ(whole.numData(), 4);
    EXPECT_EQ(whole.data(1)->variableData(0)[29999], 14999.5f);
}

// A file that shrinks after its size was taken (another process truncating
// it): the read that reaches past its new end fails, as for a cut file.
TEST_F(OutFile, FileThatShrinksWhileReadFailsToDecode) {
    const Bytes record = out_image::aoiRecord(Aoi{100, 200, {{5, u"C", u"", std::vector<float>(20000, 1.0f)}}});
    const std::string path = folder_ + "record";
    for (const size_t cut : {size_t{0}, size_t{30}, record.size() / 2, record.size() - 1, record.size()}) {
        write(path, record);
        strell::platform::InputFile file;
        ASSERT_TRUE(file.open(path));
        strell::ImageInput in(file, static_cast<size_t>(file.size()));
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        strell::ZofData aoi;
        EXPECT_EQ(aoi.decode(in), cut == record.size()) << cut;
        EXPECT_EQ(aoi.numVariables(), cut == record.size() ? 1 : 0);
    }
}

TEST_F(OutFile, LoadsFromPipe) {
    const std::string fifo = folder_ + "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<float> values(400000, 2.0f);  // more than a pipe buffer holds
    FifoWriter writer(fifo, out_image::dataSet({Aoi{1000, 400, {{5, u"C", u"", values}}}}));
    strell::ZofDataSet set;
    ASSERT_TRUE(set.load(fifo));
    ASSERT_EQ(set.numData(), 1);
    EXPECT_EQ(set.data(0)->variableData(0)[399999], 2.0f);
}

// Where a file cannot be replaced, a save writes in place as a plain write
// would; where that cannot be done either, it fails and changes nothing.
TEST_F(OutFile, SaveWritesInPlaceWhereNoReplaceCanBeHad) {
    auto set = sample();
    const uint64_t size = set->encodedSize();
    EXPECT_TRUE(set->save("/dev/null"));

    const std::string fifo = folder_ + "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes received;
    std::thread reader([&] { received = read(fifo); });
    EXPECT_TRUE(set->save(fifo));
    reader.join();
    EXPECT_EQ(received.size(), size);

    // A folder that takes no new file. Permissions do not bind root: then the
    // saves run with the file-system rights of an ordinary user.
    const std::string locked = folder_ + "locked/";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    write(locked + "open.out", Bytes{1, 2, 3});
    write(locked + "shut.out", Bytes{4, 5, 6});
    ASSERT_EQ(chmod((locked + "shut.out").c_str(), 0400), 0);
    const bool root = geteuid() == 0;
    const uid_t user = 65534;
    if (root) {
        ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
        for (const char* name : {"", "open.out", "shut.out"}) ASSERT_EQ(chown((locked + name).c_str(), user, user), 0);
    }
    ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
    // As root, also another user's writable file in a folder this user may
    // write: a replace would take it from its owner.
    const std::string shared = folder_ + "shared/";
    if (root) {
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(chown(shared.c_str(), user, user), 0);
        write(shared + "theirs.out", Bytes{7});
        ASSERT_EQ(chmod((shared + "theirs.out").c_str(), 0666), 0);
        setfsgid(user);
        setfsuid(user);
    }
    EXPECT_TRUE(set->save(locked + "open.out"));
    EXPECT_FALSE(set->save(locked + "shut.out"));
    EXPECT_FALSE(set->save(locked + "new.out"));
    if (root) {
        EXPECT_TRUE(set->save(shared + "theirs.out"));
        setfsuid(0);
        setfsgid(0);
        struct stat info;
        ASSERT_EQ(stat((shared + "theirs.out").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0666u);
        EXPECT_EQ(read(shared + "theirs.out").size(), size);
        std::remove((shared + "theirs.out").c_str());
        EXPECT_EQ(rmdir(shared.c_str()), 0);  // empty: no temporary left
    }
    ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
    EXPECT_EQ(read(locked + "open.out").size(), size);
    EXPECT_EQ(read(locked + "shut.out"), (Bytes{4, 5, 6}));
    std::vector<std::string> names;
    if (DIR* dir = opendir(locked.c_str())) {
        while (dirent* e = readdir(dir)) names.push_back(e->d_name);
        closedir(dir);
    }
    EXPECT_EQ(names.size(), 4u);  // ".", "..", the two files: no temporary
    for (const char* name : {"open.out", "shut.out"}) std::remove((locked + name).c_str());
    rmdir(locked.c_str());
}

// A file that a plain write could not open is not replaced either, also in a
// folder that takes new files (as root, with the rights of an ordinary user).
TEST_F(OutFile, SaveLeavesAWriteProtectedFile) {
    auto set = sample();
    const std::string open = folder_ + "open/";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string path = open + "protected.out";
    write(path, Bytes{1, 2, 3});
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const bool root = geteuid() == 0;
    if (root) {
        const uid_t user = 65534;
        ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
        ASSERT_EQ(chown(path.c_str(), user, user), 0);
        setfsgid(user);
        setfsuid(user);
    }
    EXPECT_FALSE(set->save(path));
    if (root) {
        setfsuid(0);
        setfsgid(0);
    }
    EXPECT_EQ(read(path), (Bytes{1, 2, 3}));
    std::remove(path.c_str());
    EXPECT_EQ(rmdir(open.c_str()), 0);  // empty: no temporary left
}

// The temporary file is the owner's alone until it is complete: watch every
// file created in the folder while large saves run and look at its mode.
TEST_F(OutFile, TemporaryFileIsPrivateUntilComplete) {
    const std::string path = folder_ + "shared.out";
    write(path, Bytes{1});
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder_.c_str(), IN_CREATE), 0);
    auto big = out_image::makeDataSet({Aoi{2000, 2000, {{5, u"C", u"", std::vector<float>(4000000, 1.0f)}}}});
    ASSERT_TRUE(big);

    std::vector<unsigned> modes;
    bool done = false;
    std::thread watcher([&] {
        alignas(inotify_event) char events[4096];
        pollfd wait{watch, POLLIN, 0};
        while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE) || poll(&wait, 1, 0) > 0) {
            if (poll(&wait, 1, 20) <= 0) continue;
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                struct stat info;
                if (e->len > 0 && fstatat(AT_FDCWD, (folder_ + e->name).c_str(), &info, 0) == 0) {
                    modes.push_back(info.st_mode & 07777);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    });
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(big->save(path));
    __atomic_store_n(&done, true, __ATOMIC_RELEASE);
    watcher.join();
    close(watch);
    ASSERT_FALSE(modes.empty());
    for (unsigned mode : modes) EXPECT_EQ(mode, 0600u);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);  // the target's mode, once complete
}

// A new file gets the mode a plain write gives it: 0666 less the umask.
TEST_F(OutFile, NewFileGetsThePlainWriteMode) {
    auto set = sample();
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        const mode_t previous = umask(mask);
        const std::string path = folder_ + "new" + std::to_string(mask) + ".out";
        const bool saved = set->save(path);
        umask(previous);
        ASSERT_TRUE(saved);
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask) << mask;
    }
}

}  // namespace
