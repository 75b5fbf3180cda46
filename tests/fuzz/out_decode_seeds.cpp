// Writes valid ".out" images into the folder given as the only argument: the
// seed corpus of out_decode_fuzz.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/zof_data_set.h"
#include "out_image.h"

namespace {

using out_image::Aoi;
using out_image::Bytes;

// True only when every byte was written and the close succeeded too, since buffered data may fail
// to reach the disk until then. fclose stands first in the condition so that the file is also
// closed after a short write.
bool writeFile(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// Returns 2 for wrong usage, 1 as soon as a seed cannot be built or written, and 0 otherwise. The
// folder has to exist already, because fopen does not create it.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    // The shapes run from a set without AOIs to grids with no points (3 x 0, 0 x 0, 0 x 4), and
    // each variable lists rows times columns values.
    const std::vector<std::vector<Aoi>> sets = {
        {},
        {Aoi{1, 1, {{5, u"C", u"", {0}}}}},
        {Aoi{2, 2, {{1, u"x_c", u"", {1, 2, 3, 4}}, {3, u"u_c", u"", {0, 1, 0, 1}}, {5, u"C", u"c", {0, 0, -1, 0}}},
             u"plate"}},
        {Aoi{1, 2,
             {{1, u"X", u"", {1, 2}},
              {1, u"Y", u"", {1, 2}},
              {1, u"Z", u"", {1, 2}},
              {3, u"U", u"", {0, 0}},
              {3, u"V", u"", {0, 0}},
              {3, u"W", u"", {0, 0}},
              {3, u"sU", u"Sigma U", {0, 0}},
              {4, u"exx", u"", {0, 0}},
              {5, u"C", u"", {0, 0}}},
             u"\u00e9\U0001F600"},
         Aoi{3, 0, {}, u"bare"}, Aoi{0, 0, {}}, Aoi{0, 4, {{1, u"x_c", u"", {}}, {5, u"C", u"", {}}}, u"flat"}},
        {Aoi{1, 3, {{0, u"x", u"", {1, 2, 3}}, {2, u"u", u"", {4, 5, 6}}, {17, u"a", u"", {7, 8, 9}}}, u"",
             0xA0110001u},
         Aoi{1, 1, {{19, u"", u"", {1}}}}},
    };
    // Counts files, not sets: each set produces two, so the five sets give seed0.out to seed9.out.
    int n = 0;
    for (const auto& aois : sets) {
        if (!writeFile(folder + "seed" + std::to_string(n++) + ".out",
                       out_image::dataSet(aois, u"ref.tif", u"def\u00e9.tif")))
            return 1;
        // The same content as the core writes it (second magic for variety).
        auto set = out_image::makeDataSet(aois);
        if (!set) return 1;
        uint64_t size = 0;
        uint8_t* image = set->encode(size, n % 2 == 0);
        if (image == nullptr) return 1;
        const bool ok = writeFile(folder + "seed" + std::to_string(n++) + ".out", Bytes(image, image + size));
        // encode hands over a buffer that the caller must release with free. It is released before
        // the result is tested, so a failed write does not leak it.
        std::free(image);
        if (!ok) return 1;
    }
    return 0;
}
