#include "analysis/worker_threads.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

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
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware >= 1 ? static_cast<int32_t>(hardware) : 1;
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
        // Stands in for a platform join failure; the thread is really waited
        // for so that a test never leaves one running.
        if (thread.joinable()) thread.join();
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

void runInterleavedRows(const std::function<void(int32_t, int32_t)>& body, int64_t points) {
    const int32_t count = analysisWorkerCount(points);
    if (analysisWorkersInline(count)) {
        body(0, 1);
        return;
    }
    std::vector<std::unique_ptr<std::thread>> threads(static_cast<size_t>(count));
    // An exception escaping a thread's function ends the process: a worker
    // whose rows throw (a failed allocation, say) only marks them, and they
    // are redone on this thread, where the exception reaches the caller.
    std::unique_ptr<std::atomic<bool>[]> failed(new std::atomic<bool>[static_cast<size_t>(count)]);
    for (int32_t t = 0; t < count; ++t) failed[static_cast<size_t>(t)].store(false);
    std::vector<int32_t> redo;
    redo.reserve(static_cast<size_t>(count));
    int32_t started = 0;
    for (; started < count; ++started) {
        const int32_t t = started;
        try {
            threads[static_cast<size_t>(t)] = startWorkerThread(t, [&body, &failed, t, count] {
                try {
                    body(t, count);
                } catch (...) {
                    failed[static_cast<size_t>(t)].store(true);
                }
            });
        } catch (const std::system_error& e) {
            STRELL_LOG_ERROR << "Could not start worker thread " << t << ": " << e.what();
            break;
        }
    }
    // Nothing may throw past a started thread before it is joined (destroying
    // a joinable thread ends the process): rows run here are redone or their
    // exception is held until every started thread is joined.
    std::exception_ptr error;
    auto runHere = [&](int32_t t) {
        if (error) return;
        try {
            body(t, count);
        } catch (...) {
            error = std::current_exception();
        }
    };
    // Workers that never started: their rows on this thread, while the others run.
    for (int32_t t = started; t < count; ++t) runHere(t);
    for (int32_t t = 0; t < started; ++t) {
        try {
            joinWorkerThread(t, *threads[static_cast<size_t>(t)]);
        } catch (const std::system_error& e) {
            STRELL_LOG_ERROR << "Could not join worker thread " << t << ": " << e.what();
            redo.push_back(t);
            continue;
        }
        if (failed[static_cast<size_t>(t)].load()) redo.push_back(t);
    }
    for (int32_t t : redo) runHere(t);
    if (error) std::rethrow_exception(error);
}

void runRowBlocks(const std::function<void(int32_t, int32_t)>& body, int32_t rows, int64_t points) {
    runInterleavedRows([&body, rows](int32_t t, int32_t count) {
        const int32_t first = static_cast<int32_t>(static_cast<int64_t>(rows) * t / count);
        const int32_t end = static_cast<int32_t>(static_cast<int64_t>(rows) * (t + 1) / count);
        if (first < end) body(first, end);
    }, points);
}

namespace worker_testing {
void setWorkerCount(int32_t count) { g_workerCount.store(count > 0 ? count : 0); }
void setStartFailureFrom(int32_t worker) { g_startFailureFrom.store(worker); }
void setJoinFailureFrom(int32_t worker) { g_joinFailureFrom.store(worker); }
}  // namespace worker_testing

}  // namespace strell
