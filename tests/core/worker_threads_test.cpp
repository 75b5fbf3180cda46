#include "analysis/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

using namespace strell;

namespace {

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
    std::vector<std::atomic<int>> done(4);
    runInterleavedRows([&](int32_t first, int32_t) {
        if (first % 2 == 1 && std::this_thread::get_id() != caller) throw std::bad_alloc();
        done[static_cast<size_t>(first)]++;
    });
    for (size_t t = 0; t < done.size(); ++t) EXPECT_EQ(done[t].load(), 1) << "worker " << t;
}

TEST(WorkerThreads, AFailureOnTheCallingThreadReachesTheCaller) {
    WorkerCount workers(3);
    EXPECT_THROW(runRowBlocks([](int32_t, int32_t) { throw std::bad_alloc(); }, 30),
                 std::bad_alloc);
}

}  // namespace
