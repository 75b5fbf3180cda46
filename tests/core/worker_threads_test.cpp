/*
 * Drives the row and task runners, the grid splitter and the CPU limit readers through normal,
 * failing and malformed input, and checks what comes back. The runner tests count executions per
 * row or task in atomics, because the bodies may run on several threads at once. Worker count and
 * simulated thread failures are process-wide settings, so scoped objects set them before a run and
 * reset them afterwards. The CPU tests work on quota strings, on a temporary cgroup tree and on
 * the real affinity mask, which must be restored before the test ends.
 */
#include "analysis/worker_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include <cstdio>
#include <string>
#include <utility>

#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "data/platform.h"

using namespace strell;

namespace {

// Overrides the worker count for one scope; the destructor puts back 0 even when a test leaves
// early. The affinity test at the end sets no count of its own, so an override left behind would
// spoil its result.
struct WorkerCount {
    explicit WorkerCount(int32_t count) { worker_testing::setWorkerCount(count); }
    ~WorkerCount() { worker_testing::setWorkerCount(0); }
};

// Rows whose body throws on a worker thread (an allocation failing there, say)
// must not end the process: they are redone on the calling thread, and what
// that throws reaches the caller.
TEST(WorkerThreads, RowsThatThrowOnAWorkerAreRedoneOnTheCallingThread) {
    WorkerCount workers(4);
    const std::thread::id caller = std::this_thread::get_id();
    // Sized at construction because atomics can be neither copied nor moved. There is one counter
    // for each of the 4 workers, indexed by the first row the body is given.
    std::vector<std::atomic<int>> done(4);
    runInterleavedRows([&](int32_t first, int32_t) {
        // Workers starting at rows 1 and 3 throw before they count, so the failed attempt leaves
        // no trace. The redo on the calling thread passes the id check and brings the counter to
        // 1.
        if (first % 2 == 1 && std::this_thread::get_id() != caller) throw std::bad_alloc();
        done[static_cast<size_t>(first)]++;
    });
    for (size_t t = 0; t < done.size(); ++t) EXPECT_EQ(done[t].load(), 1) << "worker " << t;
}

TEST(WorkerThreads, AFailureOnTheCallingThreadReachesTheCaller) {
    WorkerCount workers(3);
    // This body throws on whichever thread runs it, so a redo on the calling thread fails too and
    // the exception has to leave the call.
    EXPECT_THROW(runRowBlocks([](int32_t, int32_t) { throw std::bad_alloc(); }, 30),
                 std::bad_alloc);
}

// Makes thread starts or joins fail from a given index for one scope. -1 switches a hook off, and
// the destructor does so for both, so the next case begins without simulated failures.
struct FailureHooks {
    FailureHooks(int32_t start, int32_t join) {
        worker_testing::setStartFailureFrom(start);
        worker_testing::setJoinFailureFrom(join);
    }
    ~FailureHooks() {
        worker_testing::setStartFailureFrom(-1);
        worker_testing::setJoinFailureFrom(-1);
    }
};

struct RunnerCase {
    int32_t workers;
    int32_t startFailureFrom;
    int32_t joinFailureFrom;
};

class RunTasks : public ::testing::TestWithParam<RunnerCase> {};

// Whatever threads start or join, every task runs exactly once.
TEST_P(RunTasks, EveryTaskRunsOnce) {
    WorkerCount workers(GetParam().workers);
    FailureHooks hooks(GetParam().startFailureFrom, GetParam().joinFailureFrom);
    // Keeps what the simulated failures print out of the test log. GoogleTest allows one stderr
    // capture at a time, so each capture must be closed by GetCapturedStderr before another
    // begins.
    testing::internal::CaptureStderr();
    std::vector<std::atomic<int>> runs(97);
    runTasks(97, [&](int64_t t) { runs[static_cast<size_t>(t)]++; });
    testing::internal::GetCapturedStderr();
    for (size_t t = 0; t < runs.size(); ++t) EXPECT_EQ(runs[t].load(), 1) << "task " << t;
}

// A task that throws on a worker is done again on the calling thread; one that
// throws there too reaches the caller, and only after every thread is joined
// (no task still runs then).
TEST_P(RunTasks, ThrowingTasksAreRedoneThenReachTheCaller) {
    WorkerCount workers(GetParam().workers);
    FailureHooks hooks(GetParam().startFailureFrom, GetParam().joinFailureFrom);
    testing::internal::CaptureStderr();
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> done(40);
    runTasks(40, [&](int64_t t) {
        // Selects tasks 3, 10, 17, 24, 31 and 38. The throw comes before the increment, so a count
        // of 2 would mean a task really completed twice.
        if (t % 7 == 3 && std::this_thread::get_id() != caller) throw std::bad_alloc();
        done[static_cast<size_t>(t)]++;
    });
    for (size_t t = 0; t < done.size(); ++t) EXPECT_EQ(done[t].load(), 1) << "task " << t;

    std::atomic<int> running{0};
    // Task 5 fails on every thread, the calling one included. It lowers the counter before
    // throwing, so a nonzero value after the call can only come from a task still in progress.
    EXPECT_THROW(runTasks(40, [&](int64_t t) {
        running++;
        if (t == 5) {
            running--;
            throw std::bad_alloc();
        }
        // Keeps other tasks busy while task 5 fails, so that a call returning too early would be
        // noticed.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        running--;
    }), std::bad_alloc);
    // Read straight after the call, since ending the capture first would give a stray task time to
    // finish unseen.
    const int stillRunning = running.load();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stillRunning, 0);
}

// The cases cover a single worker, more workers than tasks (64 against 40), failures starting at
// each index from 0 to 3, and starts and joins failing together.
INSTANTIATE_TEST_SUITE_P(Workers, RunTasks,
                         ::testing::Values(RunnerCase{1, -1, -1}, RunnerCase{3, -1, -1},
                                           RunnerCase{8, -1, -1}, RunnerCase{64, -1, -1},
                                           RunnerCase{4, 0, -1}, RunnerCase{4, 1, -1},
                                           RunnerCase{4, 2, -1}, RunnerCase{4, 3, -1},
                                           RunnerCase{4, -1, 0}, RunnerCase{4, -1, 1},
                                           RunnerCase{4, -1, 2}, RunnerCase{4, -1, 3},
                                           RunnerCase{4, 1, 2}, RunnerCase{4, 0, 0}));

// A thread that cannot be joined is left detached and may still be in its
// task: the call waits until it is done with it, so that no task runs twice
// at once or after the call has returned (its state and the caller's arrays
// would be gone).
TEST(WorkerThreads, AThreadThatCannotBeJoinedIsWaitedForBeforeTheCallReturns) {
    for (int32_t joinFailureFrom : {0, 1, 3}) {
        WorkerCount workers(4);
        FailureHooks hooks(-1, joinFailureFrom);
        testing::internal::CaptureStderr();
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::vector<std::atomic<int>> runs(12);
        runTasks(12, [&](int64_t t) {
            // Records the highest number of tasks in progress at once. When the exchange fails,
            // seen is reloaded: with now 3 and seen 2, if another thread has just stored 4, seen
            // becomes 4 and the loop ends without lowering the maximum.
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            runs[static_cast<size_t>(t)]++;
            --running;
        });
        const int atReturn = running.load();
        // Longer than two 15 ms tasks, so a thread still at work after the return would show up as
        // an extra run. The counters it would touch are still alive here.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(atReturn, 0) << "join failure from " << joinFailureFrom;
        EXPECT_LE(most.load(), 4);
        for (size_t t = 0; t < runs.size(); ++t)
            EXPECT_EQ(runs[t].load(), 1) << "task " << t << ", join failure from " << joinFailureFrom;
    }
}

// The blocks cover every row of every grid once, in grid and row order.
TEST(GridRowBlocks, CoverEveryRowOnceInOrder) {
    // Two of the six grids are empty, one by each dimension, and must receive no block.
    const std::vector<GridShape> grids = {{71, 71}, {0, 5}, {1, 9000}, {300, 257}, {9, 1}, {4, 0}};
    for (int32_t workers : {1, 2, 15, 64}) {
        const std::vector<GridRowBlock> blocks = gridRowBlocks(grids, workers);
        // Carries on from grid to grid. A block out of grid order, or one for an empty grid, stops
        // it early, and the check against blocks.size() then fails.
        size_t k = 0;
        for (size_t g = 0; g < grids.size(); ++g) {
            if (grids[g].rows * grids[g].columns == 0) continue;
            int32_t next = 0;
            for (; k < blocks.size() && blocks[k].grid == static_cast<int32_t>(g); ++k) {
                // Each block must start where the previous one ended, which rules out both gaps
                // and overlaps.
                EXPECT_EQ(blocks[k].firstRow, next);
                EXPECT_GT(blocks[k].endRow, blocks[k].firstRow);
                next = blocks[k].endRow;
            }
            EXPECT_EQ(next, grids[g].rows) << "grid " << g << ", " << workers << " workers";
        }
        EXPECT_EQ(k, blocks.size());
        if (workers == 1) {
            // A single worker gets one undivided block for each of the four grids that are not
            // empty.
            EXPECT_EQ(blocks.size(), 4u);
        }
    }
    // A large grid is cut into more blocks than there are workers.
    EXPECT_GT(gridRowBlocks({{3000, 3000}}, 15).size(), 15u);
}

struct QuotaCase {
    const char* text;
    int32_t cpus;
};

class CpuQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CpuQuota, WholeCpusRoundedUp) {
    EXPECT_EQ(platform::cpuQuotaLimit(GetParam().text), GetParam().cpus) << GetParam().text;
}

// Quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2, while 1 / 100000 still
// gives 1. The result 0 stands for no limit, and also covers a missing or zero period, a negative
// quota and text that is not a number.
INSTANTIATE_TEST_SUITE_P(Texts, CpuQuota,
                         ::testing::Values(QuotaCase{"max 100000\n", 0}, QuotaCase{"200000 100000\n", 2},
                                           QuotaCase{"150000 100000", 2}, QuotaCase{"50000 100000", 1},
                                           QuotaCase{"1 100000", 1}, QuotaCase{"", 0},
                                           QuotaCase{"abc 100000", 0}, QuotaCase{"100000 0", 0},
                                           QuotaCase{"100000", 0}, QuotaCase{"-5 100000", 0}));

#ifndef _WIN32
// A cgroup v2 mount laid out in a temporary folder: cpu.max files by cgroup
// path, and the membership file naming the process's cgroup.
struct CgroupCase {
    const char* name;
    // An empty path puts cpu.max directly in the mount's root.
    std::vector<std::pair<std::string, std::string>> cpuMax;  // cgroup path, cpu.max text
    std::string membership;
    int32_t cpus;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CgroupCase. It makes a failing case show its name instead of a dump of the struct's bytes.
void PrintTo(const CgroupCase& c, std::ostream* os) { *os << c.name; }

class CgroupLimit : public ::testing::TestWithParam<CgroupCase> {};

// The quota of the process's own cgroup and of every cgroup above it counts
// (the smallest wins), not only the one at the mount's root.
TEST_P(CgroupLimit, SmallestQuotaOnThePathOfTheProcesssCgroup) {
    // A writable array, because mkdtemp replaces the X's in place.
    char folder[] = "/tmp/cgroup_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string root = folder;
    // Holds paths in order of creation, parents before their contents. Cleanup walks it backwards,
    // since a directory can be removed only once it is empty.
    std::vector<std::string> made;
    for (const auto& entry : GetParam().cpuMax) {
        std::string dir = root;
        std::string rest = entry.first;
        size_t at = 0;
        // Creates one directory per path component. "/a/b" first yields "/a" and leaves "/b",
        // which has no further slash and ends the loop after its directory is made. An empty path
        // skips the loop.
        while ((at = rest.find('/', 1)) != std::string::npos || rest.size() > 1) {
            const std::string part = at == std::string::npos ? rest : rest.substr(0, at);
            dir += part;
            // Fails harmlessly when an earlier entry already made the directory, as "/a" does for
            // "/a/b", so each directory is listed once.
            if (mkdir(dir.c_str(), 0700) == 0) made.push_back(dir);
            if (at == std::string::npos) break;
            rest = rest.substr(at);
        }
        const std::string file = dir + "/cpu.max";
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr) << file;
        std::fputs(entry.second.c_str(), f);
        std::fclose(f);
        made.push_back(file);
    }
    const std::string membership = root + "/membership";
    FILE* f = std::fopen(membership.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(GetParam().membership.c_str(), f);
    std::fclose(f);
    // Must run while the tree still exists; the result is kept and compared after cleanup.
    const int32_t cpus = platform::cgroupCpuLimit(root.c_str(), membership.c_str());
    std::remove(membership.c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it) std::remove(it->c_str());
    rmdir(folder);
    EXPECT_EQ(cpus, GetParam().cpus);
}

// In ParentSmaller the quotas along the path are 1 CPU, 4 CPUs and none, so the parent's 1 wins.
// NoUnifiedLine gives 0 although /svc has a quota, because only a "0::" line names the cgroup to
// follow. Where that path does not exist below the mount, as with the 9000-character name, the
// root's quota still counts.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CgroupLimit,
    ::testing::Values(
        CgroupCase{"NamespaceRoot", {{"", "200000 100000\n"}}, "0::/\n", 2},
        CgroupCase{"NestedOwnCgroup", {{"/user.slice/job.scope", "150000 100000\n"}},
                   "0::/user.slice/job.scope\n", 2},
        CgroupCase{"ParentSmaller",
                   {{"/a", "100000 100000\n"}, {"/a/b", "400000 100000\n"}, {"/a/b/c", "max 100000\n"}},
                   "0::/a/b/c\n", 1},
        CgroupCase{"RootAndOwn", {{"", "300000 100000\n"}, {"/a", "max 100000\n"}}, "0::/a\n", 3},
        CgroupCase{"HybridHostLinesFirst", {{"/svc", "250000 100000\n"}},
                   "4:memory:/x\n3:cpu,cpuacct:/svc\n0::/svc\n", 3},
        CgroupCase{"NoUnifiedLine", {{"/svc", "250000 100000\n"}}, "3:cpu,cpuacct:/svc\n", 0},
        CgroupCase{"OutsideTheMountsView", {{"", "500000 100000\n"}}, "0::/../../other\n", 5},
        CgroupCase{"NoQuotaAnywhere", {{"/a", "max 100000\n"}}, "0::/a\n", 0},
        CgroupCase{"Garbage", {{"/a", "\x01\x02 lots of nothing"}}, "0::/a", 0},
        CgroupCase{"QuotaBelowOneCpu", {{"/a", "5000 100000\n"}}, "0::/a\n", 1},
        CgroupCase{"NoFiles", {}, "", 0},
        CgroupCase{"PathLongerThanAnyBuffer", {{"", "200000 100000\n"}},
                   "0::/" + std::string(9000, 'a') + "\n", 2}));
#endif

#ifdef __linux__
// Restricted to one CPU (as under taskset -c 0), the analyses run on the
// calling thread alone, however large the work.
TEST(WorkerCount, FollowsTheCpusTheProcessMayUse) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    // Looks for a CPU in the current mask instead of assuming CPU 0, because the process may not
    // be allowed to use that one.
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &before)) ++first;
    ASSERT_LT(first, CPU_SETSIZE);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int32_t count = analysisWorkerCount();
    const int32_t forLarge = analysisWorkerCount(int64_t{1} << 30);
    // Collects the id of every thread that runs a task. The mutex is needed because a wrong worker
    // count would bring several threads here at once.
    std::set<std::thread::id> threads;
    std::mutex lock;
    runTasks(1000, [&](int64_t) {
        std::lock_guard<std::mutex> hold(lock);
        threads.insert(std::this_thread::get_id());
    }, int64_t{1} << 30);
    const std::thread::id caller = std::this_thread::get_id();
    // Restored before the expectations, so that later tests get the full mask back whatever they
    // find.
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(forLarge, 1);
    EXPECT_EQ(threads, std::set<std::thread::id>{caller});
    // Asked again under the restored mask: the 1 measured under the restriction must not stick.
    EXPECT_EQ(analysisWorkerCount(), std::min<int32_t>(CPU_COUNT(&before), platform::usableCpuCount()));
}
#endif

}  // namespace
