// Failed allocations while the analyses and the tree build run their worker
// threads: on a worker, on the calling thread, in a thread's start. Every
// global allocation of this binary goes through the replacement below, which
// can be told to fail the n-th allocation of a kind of thread. The process
// must never end through std::terminate: a failure on a worker costs time
// (its task is redone on the calling thread), one on the calling thread
// reaches the caller as std::bad_alloc, and a result that comes back is the
// one of an undisturbed run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/curvature.h"
#include "analysis/smoothing.h"
#include "analysis/strain.h"
#include "analysis/worker_threads.h"
#include "data/kd_tree.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"
#include "logging/log.h"
#include "analysis_grid.h"

// The replacements below pair malloc with free, which GCC cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

enum class Threads { None, Workers, Caller, Any };

std::atomic<int> g_threads{static_cast<int>(Threads::None)};
std::atomic<long> g_skip{0};      // allocations of those threads let through first
std::atomic<long> g_failures{0};  // then this many fail
std::atomic<long> g_seen{0};      // allocations of those threads counted while armed
std::thread::id g_caller;

bool injected() {
    const Threads threads = static_cast<Threads>(g_threads.load(std::memory_order_relaxed));
    if (threads == Threads::None) return false;
    const bool caller = std::this_thread::get_id() == g_caller;
    if ((threads == Threads::Workers && caller) || (threads == Threads::Caller && !caller))
        return false;
    g_seen.fetch_add(1, std::memory_order_relaxed);
    if (g_skip.fetch_sub(1, std::memory_order_relaxed) > 0) return false;
    return g_failures.fetch_sub(1, std::memory_order_relaxed) > 0;
}

}  // namespace

void* operator new(std::size_t size) {
    if (injected()) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace strell;
using analysis_test::Variable;

// Warnings on, as in the module: the analyses' log records of single points
// are made on the workers too, and must fail like any other allocation.
const bool g_logging = [] {
    init_plog_all_statically_message_only_console_cerr(static_cast<int>(Severity::warning));
    return true;
}();

// Arms the injection for one scope: after `skip` allocations of `threads`,
// the next `failures` fail.
struct Injection {
    Injection(Threads threads, long skip, long failures) {
        g_caller = std::this_thread::get_id();
        g_seen.store(0);
        g_skip.store(skip);
        g_failures.store(failures);
        g_threads.store(static_cast<int>(threads));
    }
    ~Injection() { disarm(); }
    // The allocations of the armed threads seen so far.
    long disarm() {
        g_threads.store(static_cast<int>(Threads::None));
        return g_seen.load();
    }
};

struct Workers {
    explicit Workers(int32_t count) { worker_testing::setWorkerCount(count); }
    ~Workers() { worker_testing::setWorkerCount(0); }
};

// A displaced, curved surface with holes; point (1, 0) invalid, so that the
// corner (0, 0) has a single usable neighbour and no triangle, and its right
// neighbour loses a triangle through it when the mask is swept.
std::vector<Variable> surface(uint32_t rows, uint32_t columns, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const size_t n = static_cast<size_t>(rows) * columns;
    std::vector<float> X(n), Y(n), Z(n), U(n), V(n), W(n), sigma(n);
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < columns; ++c) {
            const size_t p = static_cast<size_t>(r) * columns + c;
            const double x = 0.3 * c, y = 0.3 * r;
            X[p] = static_cast<float>(x);
            Y[p] = static_cast<float>(y);
            Z[p] = static_cast<float>(0.01 * x * x + 0.02 * y);
            U[p] = static_cast<float>(0.01 * x + 0.003 * y * y + 1e-3 * uniform(rng));
            V[p] = static_cast<float>(-0.004 * y + 0.02 * x * y + 1e-3 * uniform(rng));
            W[p] = static_cast<float>(5e-4 * x * y);
            sigma[p] = uniform(rng) < 0.1 ? -1.0f : 0.01f;
        }
    if (rows >= 2 && columns >= 2) {
        sigma[0] = 0.01f;
        sigma[1] = 0.01f;
        sigma[columns] = -1.0f;
        sigma[columns + 1] = 0.01f;
    }
    return {{1, "X", "X [mm]", X}, {1, "Y", "Y [mm]", Y}, {1, "Z", "Z [mm]", Z},
            {3, "U", "U [mm]", U}, {3, "V", "V [mm]", V}, {3, "W", "W [mm]", W},
            {5, "sigma", "sigma [pixel]", sigma}};
}

// Two AOIs of layout 2 and one of another layout between them, so that the
// per-AOI passes run on workers of their own.
std::string image() {
    using analysis_test::aoiRecord;
    return analysis_test::dataSetImage({aoiRecord(9, 11, surface(9, 11, 1)),
                                        aoiRecord(4, 4, surface(4, 4, 2), 0),
                                        aoiRecord(7, 6, surface(7, 6, 3))});
}

std::vector<std::vector<uint8_t>> bytesOf(const ZofDataSet& set) {
    std::vector<std::vector<uint8_t>> out;
    for (int32_t i = 0; i < set.numData(); ++i) {
        const ZofData& aoi = *set.data(i);
        std::vector<uint8_t> bytes(static_cast<size_t>(aoi.encodedSize()));
        aoi.encode(bytes.data(), bytes.size());
        out.push_back(bytes);
    }
    return out;
}

struct Analysis {
    const char* name;
    std::function<bool(ZofDataSet*)> run;
};

void PrintTo(const Analysis& a, std::ostream* os) { *os << a.name; }

const std::vector<Analysis>& analyses() {
    static const std::vector<Analysis> all = {
        {"strain_euler", [](ZofDataSet* s) {
             return computeStrain(s, 5, true, true, true, EulerStrainTensor, true, true, true, false,
                                  nullptr, false);
         }},
        {"strain_lagrange", [](ZofDataSet* s) {
             return computeStrain(s, 3, true, false, false, LagrangeStrainTensor, false, true, false,
                                  true, nullptr, true);
         }},
        {"curvature", [](ZofDataSet* s) { return computeCurvature(s, 5, true, true, true, nullptr); }},
        {"smooth", [](ZofDataSet* s) { return smooth(s, "U", 5, true, nullptr); }},
    };
    return all;
}

class FailedAllocation : public ::testing::TestWithParam<Analysis> {
protected:
    void SetUp() override {
        ASSERT_TRUE(original_.decodeString(image(), false));
        ZofDataSet set(original_);
        Workers workers(4);
        Injection counting(Threads::Workers, 1L << 40, 0);
        ASSERT_TRUE(GetParam().run(&set));
        workerAllocations_ = counting.disarm();
        expected_ = bytesOf(set);
        ASSERT_GT(workerAllocations_, 0);
    }

    ZofDataSet original_;
    long workerAllocations_ = 0;
    std::vector<std::vector<uint8_t>> expected_;
};

// Whichever allocation fails on a worker, once or from then on, the task is
// redone on the calling thread and the data set comes out as undisturbed.
TEST_P(FailedAllocation, OnAWorkerCostsNothingButTime) {
    Workers workers(4);
    testing::internal::CaptureStderr();
    for (long skip = 0; skip <= workerAllocations_; ++skip)
        for (long failures : {1L, 1L << 40}) {
            ZofDataSet set(original_);
            bool ok = false;
            {
                Injection fail(Threads::Workers, skip, failures);
                ok = GetParam().run(&set);
            }
            ASSERT_TRUE(ok) << "allocation " << skip << " on a worker";
            ASSERT_EQ(bytesOf(set), expected_) << "allocation " << skip << " on a worker, "
                                               << failures << " failures";
        }
    testing::internal::GetCapturedStderr();
}

// A failure on the calling thread, the thread starts included, either reaches
// the caller as std::bad_alloc or leaves nothing changed in the result.
TEST_P(FailedAllocation, OnTheCallingThreadReachesTheCaller) {
    Workers workers(4);
    long callerAllocations = 0;
    {
        ZofDataSet set(original_);
        Injection counting(Threads::Caller, 1L << 40, 0);
        GetParam().run(&set);
        callerAllocations = counting.disarm();
    }
    testing::internal::CaptureStderr();
    int thrown = 0;
    for (long skip = 0; skip <= callerAllocations; ++skip) {
        ZofDataSet set(original_);
        bool ok = false, threw = false;
        {
            Injection fail(Threads::Caller, skip, 1);
            try {
                ok = GetParam().run(&set);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        if (threw) {
            ++thrown;
            continue;
        }
        ASSERT_TRUE(ok) << "allocation " << skip << " on the calling thread";
        ASSERT_EQ(bytesOf(set), expected_) << "allocation " << skip << " on the calling thread";
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(thrown, 0);
}

INSTANTIATE_TEST_SUITE_P(Analyses, FailedAllocation, ::testing::ValuesIn(analyses()),
                         [](const ::testing::TestParamInfo<Analysis>& info) {
                             return std::string(info.param.name);
                         });

// The runner's own allocations on the calling thread, a thread's start among
// them (std::thread allocates the state it hands the new thread): each either
// reaches the caller before any task ran or costs nothing, every task then
// running exactly once.
TEST(RunTasksAllocation, AFailedThreadStartLeavesItsShareToTheCaller) {
    Workers workers(6);
    testing::internal::CaptureStderr();
    for (long skip = 0; skip < 40; ++skip) {
        std::vector<std::atomic<int>> runs(50);
        bool threw = false;
        {
            Injection fail(Threads::Caller, skip, 1);
            try {
                runTasks(50, [&](int64_t t) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    runs[static_cast<size_t>(t)]++;
                });
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        for (size_t t = 0; t < runs.size(); ++t)
            ASSERT_EQ(runs[t].load(), threw ? 0 : 1) << "allocation " << skip << ", task " << t;
    }
    testing::internal::GetCapturedStderr();
}

// The threaded smoother's own workers: a failed allocation on one of them is
// done again on the calling thread, one on the calling thread reaches the
// caller after every worker is joined.
TEST(SmoothFieldsThreadedAllocation, AFailureOnAWorkerIsRedoneOnTheCaller) {
    Workers workers(4);
    const int32_t rows = 40, columns = 30;
    const size_t n = static_cast<size_t>(rows) * columns;
    std::vector<float> source(n), mask(n, 0.0f);
    for (size_t p = 0; p < n; ++p) source[p] = static_cast<float>((p * 7919u) % 101) * 0.01f;
    std::vector<float> expected(n, -5.0f);
    smoothFieldsThreaded({expected.data()}, {source.data()}, mask.data(), columns, rows, 5, true);
    for (Threads threads : {Threads::Workers, Threads::Caller})
        for (long skip = 0; skip < 12; ++skip) {
            std::vector<float> target(n, -5.0f);
            bool threw = false;
            testing::internal::CaptureStderr();
            {
                Injection fail(threads, skip, 1);
                try {
                    smoothFieldsThreaded({target.data()}, {source.data()}, mask.data(), columns, rows,
                                         5, true);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
            }
            testing::internal::GetCapturedStderr();
            if (threads == Threads::Workers) {
                ASSERT_FALSE(threw) << "allocation " << skip;
            }
            if (!threw) {
                ASSERT_EQ(target, expected) << "allocation " << skip;
            }
        }
}

// A large tree build whose subtrees fail on the workers gives the tree of a
// build on one thread; failures on the calling thread reach the caller.
TEST(KDTreeAllocation, FailedSubtreesGiveTheSameTree) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.f, 40.f);
    const std::uint64_t n = 140000;
    std::vector<float> coords(2 * n);
    for (float& c : coords) c = u(rng);
    auto image = [&] {
        KDTree tree(std::make_unique<KDPointStorage<float>>(coords.data(), n, 2));
        std::vector<std::uint64_t> out;
        out.push_back(tree.numInnerNodes());
        out.push_back(tree.maxDepth());
        for (std::uint64_t p = 0; p < n; ++p) out.push_back(tree.storage()->permutation(p));
        return out;
    };
    Workers workers(4);
    const std::vector<std::uint64_t> expected = image();
    for (long skip : {0L, 1L, 2L, 5L, 9L})
        for (long failures : {1L, 1L << 40}) {
            std::vector<std::uint64_t> got;
            {
                Injection fail(Threads::Workers, skip, failures);
                got = image();
            }
            ASSERT_EQ(got, expected) << "allocation " << skip << " on a worker";
        }
    for (long skip = 0; skip < 30; ++skip) {
        std::vector<std::uint64_t> got;
        bool threw = false;
        {
            Injection fail(Threads::Caller, skip, 1);
            try {
                got = image();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        if (!threw) {
            ASSERT_EQ(got, expected) << "allocation " << skip << " on the calling thread";
        }
    }
}

// A log record whose text cannot be had is dropped; the failure never ends
// the process (a record's text is handed on as it is destroyed).
TEST(LogRecordAllocation, ARecordThatCannotBeMadeIsDropped) {
    const std::string longText(200, 'x');
    testing::internal::CaptureStderr();
    for (long skip = 0; skip < 8; ++skip)
        for (long failures : {1L, 1L << 40}) {
            Injection fail(Threads::Caller, skip, failures);
            STRELL_LOG_WARNING << "a record longer than a short string " << skip << ' ' << longText;
        }
    const std::string written = testing::internal::GetCapturedStderr();
    STRELL_LOG_WARNING << "written " << std::string(100, 'y');
    EXPECT_EQ(written.find("xxxxxxxx\n") == std::string::npos, false);
}

}  // namespace
