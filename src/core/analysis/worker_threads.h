// Worker threads of the grid analyses. The grid rows are handed out
// interleaved (of T workers, worker t takes rows t, t + T, t + 2T, ...) or in
// contiguous blocks, and each worker writes only its own rows, so the result
// never depends on T.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace strell {

// T = max(1, number of hardware threads), unless a test has set a count.
int32_t analysisWorkerCount();

// The workers worth starting for a grid of `points` points: T, but without a
// count set by a test at most one per 4096 points (at least 1), since starting
// a thread costs more than the whole pass over a small grid.
int32_t analysisWorkerCount(int64_t points);

// True when `count` workers (from the overload above) are best run on the
// calling thread: a single worker, and no count set by a test.
bool analysisWorkersInline(int32_t count);

// Starts a thread running body for worker number `worker`; throws
// std::system_error when the platform cannot start it.
std::unique_ptr<std::thread> startWorkerThread(int32_t worker, std::function<void()> body);

// Joins the thread of worker number `worker`; throws std::system_error when it
// cannot be joined, after detaching it so that destroying it cannot end the
// process.
void joinWorkerThread(int32_t worker, std::thread& thread);

// Runs body(firstRow, rowStep) for t = 0 .. T - 1 on T workers and waits for
// all of them; given the grid's point count, T is analysisWorkerCount(points).
// A worker that cannot be started, whose thread cannot be joined, or whose
// rows throw on its thread has its rows done on the calling thread; an
// exception from there reaches the caller once every started thread is
// joined. The call never returns while one of its threads is known to run.
void runInterleavedRows(const std::function<void(int32_t firstRow, int32_t rowStep)>& body,
                        int64_t points = -1);

// Runs body(firstRow, endRow) over contiguous blocks of rows that together
// cover rows 0 .. rows - 1 once, one block per worker of runInterleavedRows
// (same worker count, same fallback when a thread cannot be started or
// joined). For passes whose neighbouring rows share data to read.
void runRowBlocks(const std::function<void(int32_t firstRow, int32_t endRow)>& body, int32_t rows,
                  int64_t points = -1);

// Hooks for tests: a fixed worker count (0: the hardware's), and failures of
// the platform's thread start or join for worker numbers >= the given one
// (-1: none).
namespace worker_testing {
void setWorkerCount(int32_t count);
void setStartFailureFrom(int32_t worker);
void setJoinFailureFrom(int32_t worker);
}  // namespace worker_testing

}  // namespace strell
