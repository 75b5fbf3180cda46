// Loading and saving ".out" files: the memory-mapped read, the atomic replace
// and what a failure leaves behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "data/platform.h"
#include "data/zof_data_set.h"
#include "logging/log.h"
#include "out_image.h"

namespace {

using out_image::Aoi;
using out_image::Bytes;

class OutFile : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "strell_out_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern + "/";
        strell::init_plog_all_statically_message_only_console_cerr(2);
    }
    void TearDown() override {
        for (const std::string& name : entries()) std::remove((folder_ + name).c_str());
        rmdir(folder_.c_str());
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder_.c_str())) {
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
        }
        return names;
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

    std::string folder_;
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

TEST(MappedFile, MapsWholeFileAndReleases) {
    strell::platform::MappedFile file;
    EXPECT_EQ(file.data(), nullptr);
    EXPECT_FALSE(file.open("/nonexistent/definitely/not/here"));
    const std::string path = testing::TempDir() + "strell_mapped_" + std::to_string(getpid());
    {
        std::ofstream out(path, std::ios::binary);
        out << "hello";
    }
    ASSERT_TRUE(file.open(path));
    ASSERT_EQ(file.size(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), 5), "hello");
    strell::platform::MappedFile moved(std::move(file));
    EXPECT_EQ(file.data(), nullptr);
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_FALSE(moved.open(path, 4));  // larger than allowed: nothing mapped
    EXPECT_EQ(moved.data(), nullptr);
    std::remove(path.c_str());
}

TEST(MappedFile, ReadsWhatCannotBeMapped) {
    const std::string path = testing::TempDir() + "strell_fifo_" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::thread writer([&path] {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd >= 0) {
            (void)!write(fd, "pipe", 4);
            close(fd);
        }
    });
    strell::platform::MappedFile file;
    const bool opened = file.open(path);
    writer.join();
    std::remove(path.c_str());
    ASSERT_TRUE(opened);
    ASSERT_EQ(file.size(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), 4), "pipe");
}

}  // namespace
