#include "analysis/worker_threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "data/platform.h"
#include "logging/log.h"

namespace strell {

namespace {

std::atomic<int32_t> g_workerCount{0};
std::atomic<int32_t> g_startFailureFrom{-1};
std::atomic<int32_t> g_joinFailureFrom{-1};

bool hookFails(const std::atomic<int32_t>& from, int32_t worker) {
    const int32_t f = from.load(std::memory_order_relaxed);
    return f >= 0 && worker >= f;
}

}  // namespace

int32_t analysisWorkerCount() {
    const int32_t forced = g_workerCount.load(std::memory_order_relaxed);
    if (forced > 0) return forced;
    return std::max<int32_t>(1, platform::usableCpuCount());
}

int32_t analysisWorkerCount(int64_t points) {
    const int32_t count = analysisWorkerCount();
    if (g_workerCount.load(std::memory_order_relaxed) > 0 || points < 0) return count;
    const int64_t worth = points / 4096 + 1;
    return worth < count ? static_cast<int32_t>(worth) : count;
}

bool analysisWorkersInline(int32_t count) {
    return count == 1 && g_workerCount.load(std::memory_order_relaxed) == 0;
}

std::unique_ptr<std::thread> startWorkerThread(int32_t worker, std::function<void()> body) {
    if (hookFails(g_startFailureFrom, worker))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread start refused");
    return std::make_unique<std::thread>(std::move(body));
}

void joinWorkerThread(int32_t worker, std::thread& thread) {
    if (hookFails(g_joinFailureFrom, worker)) {
        // Stands in for a platform join failure: the thread is left running,
        // detached, as after a real one.
        if (thread.joinable()) thread.detach();
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "thread join refused");
    }
    try {
        thread.join();
    } catch (...) {
        if (thread.joinable()) thread.detach();
        throw;
    }
}

namespace {

// A runner's log line. Formatting it allocates, and nothing may leave the
// runner while one of its threads may run: a record that cannot be made is
// dropped.
void logRunnerFailure(const char* what, int32_t worker, const char* detail) noexcept {
    try {
        STRELL_LOG_ERROR << what << worker << ": " << detail;
    } catch (...) {
    }
}

// The state the threads of one runTasks call share with it. The call waits
// until every started thread has said it is finished with it (finishWorker)
// before it returns or destroys it, even when a join fails, so a thread never
// touches it once the call is gone.
struct TaskRun {
    const std::function<void(int64_t)>* body = nullptr;
    int64_t tasks = 0;
    std::unique_ptr<std::atomic<bool>[]> done;
    std::atomic<int64_t> next{0};
    std::mutex lock;
    std::condition_variable finishedSignal;
    int32_t finished = 0;

    // Tasks are handed out in turn; each one marks itself done. An exception
    // escaping a thread's function ends the process, so a thread whose task
    // throws (a failed allocation, say) stops there, and whatever is not
    // marked done at the end is done again on the calling thread, where the
    // exception reaches the caller.
    void work() noexcept {
        try {
            for (;;) {
                const int64_t t = next.fetch_add(1, std::memory_order_relaxed);
                if (t >= tasks) return;
                (*body)(t);
                done[static_cast<size_t>(t)].store(true, std::memory_order_release);
            }
        } catch (...) {
            // Left undone: redone on the calling thread.
        }
    }

    // The last thing a started thread does with this state.
    void finishWorker() noexcept {
        std::lock_guard<std::mutex> hold(lock);
        ++finished;
        finishedSignal.notify_all();
    }

    void waitForWorkers(int32_t started) noexcept {
        std::unique_lock<std::mutex> hold(lock);
        while (finished < started) finishedSignal.wait(hold);
    }
};

}  // namespace

void runTasks(int64_t tasks, const std::function<void(int64_t)>& body, int64_t points,
              int32_t maxWorkers) {
    if (tasks <= 0) return;
    int32_t count = analysisWorkerCount(points);
    if (maxWorkers > 0) count = std::min(count, maxWorkers);
    if (tasks < count) count = static_cast<int32_t>(tasks);
    if (analysisWorkersInline(count)) {
        for (int64_t t = 0; t < tasks; ++t) body(t);
        return;
    }
    // Everything that can fail before a thread runs comes first.
    TaskRun run;
    run.body = &body;
    run.tasks = tasks;
    run.done.reset(new std::atomic<bool>[static_cast<size_t>(tasks)]);
    for (int64_t t = 0; t < tasks; ++t) run.done[static_cast<size_t>(t)].store(false, std::memory_order_relaxed);
    std::vector<std::unique_ptr<std::thread>> threads(static_cast<size_t>(count));

    // From here nothing may throw past a started thread before it is joined
    // (destroying a joinable thread ends the process) or before it is
    // finished with `run`: a thread that cannot be started, for whatever
    // reason (the platform refusing, its state not allocated), leaves its
    // share to this thread, and an exception of a task run here stops this
    // thread's share, the task being redone after the joins.
    int32_t started = 0;
    for (; started < count; ++started) {
        try {
            threads[static_cast<size_t>(started)] = startWorkerThread(started, [&run] {
                run.work();
                run.finishWorker();
            });
        } catch (const std::exception& e) {
            logRunnerFailure("Could not start worker thread ", started, e.what());
            break;
        } catch (...) {
            logRunnerFailure("Could not start worker thread ", started, "unknown error");
            break;
        }
    }
    if (started < count) run.work();
    for (int32_t t = 0; t < started; ++t) {
        try {
            joinWorkerThread(t, *threads[static_cast<size_t>(t)]);
        } catch (const std::exception& e) {
            logRunnerFailure("Could not join worker thread ", t, e.what());
        } catch (...) {
            logRunnerFailure("Could not join worker thread ", t, "unknown error");
        }
    }
    // A thread that could not be joined is detached and may still be in its
    // task: the undone tasks are redone only once every thread is finished
    // with them.
    run.waitForWorkers(started);
    // What is left runs here, in task order, and may throw to the caller.
    for (int64_t t = 0; t < tasks; ++t)
        if (!run.done[static_cast<size_t>(t)].load(std::memory_order_acquire)) body(t);
}

void runInterleavedRows(const std::function<void(int32_t, int32_t)>& body, int64_t points) {
    const int32_t count = analysisWorkerCount(points);
    runTasks(count, [&body, count](int64_t t) { body(static_cast<int32_t>(t), count); }, points);
}

void runRowBlocks(const std::function<void(int32_t, int32_t)>& body, int32_t rows, int64_t points) {
    runInterleavedRows([&body, rows](int32_t t, int32_t count) {
        const int32_t first = static_cast<int32_t>(static_cast<int64_t>(rows) * t / count);
        const int32_t end = static_cast<int32_t>(static_cast<int64_t>(rows) * (t + 1) / count);
        if (first < end) body(first, end);
    }, points);
}

namespace {

int64_t totalPoints(const std::vector<GridShape>& grids) {
    int64_t points = 0;
    for (const GridShape& g : grids)
        if (g.rows > 0 && g.columns > 0) points += static_cast<int64_t>(g.rows) * g.columns;
    return points;
}

}  // namespace

std::vector<GridRowBlock> gridRowBlocks(const std::vector<GridShape>& grids, int32_t workers) {
    std::vector<GridRowBlock> blocks;
    const int64_t points = totalPoints(grids);
    const int64_t target =
        workers <= 1 ? points : std::max<int64_t>(2048, points / (8 * static_cast<int64_t>(workers)));
    for (size_t g = 0; g < grids.size(); ++g) {
        const GridShape& shape = grids[g];
        if (shape.rows <= 0 || shape.columns <= 0) continue;
        const int64_t step = std::max<int64_t>(1, (target + shape.columns - 1) / shape.columns);
        for (int64_t r = 0; r < shape.rows; r += step)
            blocks.push_back({static_cast<int32_t>(g), static_cast<int32_t>(r),
                              static_cast<int32_t>(std::min<int64_t>(shape.rows, r + step))});
    }
    return blocks;
}

void runGridRowBlocks(const std::vector<GridShape>& grids,
                      const std::function<void(int32_t, int32_t, int32_t)>& body) {
    const int64_t points = totalPoints(grids);
    const int32_t workers = analysisWorkerCount(points);
    const std::vector<GridRowBlock> blocks =
        gridRowBlocks(grids, analysisWorkersInline(workers) ? 1 : workers);
    runTasks(static_cast<int64_t>(blocks.size()), [&](int64_t k) {
        const GridRowBlock& b = blocks[static_cast<size_t>(k)];
        body(b.grid, b.firstRow, b.endRow);
    }, points);
}

namespace worker_testing {
void setWorkerCount(int32_t count) { g_workerCount.store(count > 0 ? count : 0); }
void setStartFailureFrom(int32_t worker) { g_startFailureFrom.store(worker); }
void setJoinFailureFrom(int32_t worker) { g_joinFailureFrom.store(worker); }
}  // namespace worker_testing

}  // namespace strell
