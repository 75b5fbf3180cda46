// Worker threads of the grid analyses and of the tree build. Work is cut into
// numbered tasks (rows of a grid, blocks of rows of several grids, subtrees)
// that write only their own part of the results, so a result never depends
// on the number of workers or on which worker ran a task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace strell {

// T = the number of CPUs this process may run on (at least 1), unless a test
// has set a count.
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
// process. The thread may then still run: the caller must not free what it
// works on before it has said it is done (runTasks waits for that).
void joinWorkerThread(int32_t worker, std::thread& thread);

// Runs body(task) once for every task 0 .. tasks - 1 and waits for all of
// them. The tasks are taken in turn by min(analysisWorkerCount(points), tasks,
// maxWorkers if > 0) workers. A worker that cannot be started (whatever the
// reason) has its share taken by the calling thread; a task that throws on a
// worker thread, and the tasks a worker whose thread cannot be joined left
// undone, are done again on the calling thread once every started thread is
// finished with its tasks, and an exception from there reaches the caller.
// The call never returns, nor throws, while one of its threads may still run
// a task or touch the call's state. A task must give the same result when it
// runs again after an exception left it half done.
void runTasks(int64_t tasks, const std::function<void(int64_t task)>& body, int64_t points = -1,
              int32_t maxWorkers = 0);

// Runs body(firstRow, rowStep) for t = 0 .. T - 1 on T workers and waits for
// all of them; given the grid's point count, T is analysisWorkerCount(points).
// Failures are handled as by runTasks.
void runInterleavedRows(const std::function<void(int32_t firstRow, int32_t rowStep)>& body,
                        int64_t points = -1);

// Runs body(firstRow, endRow) over contiguous blocks of rows that together
// cover rows 0 .. rows - 1 once, one block per worker of runInterleavedRows
// (same worker count, same fallback when a thread cannot be started or
// joined). For passes whose neighbouring rows share data to read.
void runRowBlocks(const std::function<void(int32_t firstRow, int32_t endRow)>& body, int32_t rows,
                  int64_t points = -1);

// The shape of one grid of a multi-grid pass (an AOI).
struct GridShape {
    int32_t rows;
    int32_t columns;
};

// A block of rows [firstRow, endRow) of grid number `grid`.
struct GridRowBlock {
    int32_t grid;
    int32_t firstRow;
    int32_t endRow;
};

// Cuts the rows of the grids, in grid order, into blocks for `workers`
// workers: one block per grid for a single worker, else blocks of about
// 1/8 of a worker's share of all the points (at least 2048 points and one
// row). Grids without points get no block.
std::vector<GridRowBlock> gridRowBlocks(const std::vector<GridShape>& grids, int32_t workers);

// Runs body(grid, firstRow, endRow) over the blocks of gridRowBlocks for all
// the grids together, on the workers worth starting for their total number
// of points (runTasks). Many small grids thus share the workers the way the
// rows of one large grid do.
void runGridRowBlocks(const std::vector<GridShape>& grids,
                      const std::function<void(int32_t grid, int32_t firstRow, int32_t endRow)>& body);

// The data set forms of the analyses work on batches of consecutive AOIs of
// about this many points together (their working arrays exist at once).
constexpr int64_t kAnalysisBatchPoints = int64_t{1} << 20;

// What the set-up of one AOI found: compute it, leave it out, or stop.
enum class AoiSetUp { Ready, Skipped, Failed };

// The walk of the data set forms of the analyses over AOIs 0 .. count - 1:
// setUp(i, job) prepares AOI i on the calling thread, in order, and
// run(jobs) computes a batch of about kAnalysisBatchPoints points (Job has
// points()). An AOI whose set-up fails ends the walk once the AOIs set up
// before it are computed, and no later AOI is touched. Returns the index of
// that AOI, or -1 when none failed.
template <class Job, class SetUp, class Run>
int64_t computeInBatches(size_t count, SetUp&& setUp, Run&& run) {
    std::vector<Job> jobs;
    int64_t batchPoints = 0;
    int64_t failed = -1;
    for (size_t i = 0; i < count; ++i) {
        jobs.emplace_back();
        const AoiSetUp state = setUp(i, jobs.back());
        if (state != AoiSetUp::Ready) {
            jobs.pop_back();
            if (state == AoiSetUp::Skipped) continue;
            failed = static_cast<int64_t>(i);
            break;
        }
        batchPoints += static_cast<int64_t>(jobs.back().points());
        if (batchPoints >= kAnalysisBatchPoints) {
            run(jobs);
            jobs.clear();
            batchPoints = 0;
        }
    }
    if (!jobs.empty()) run(jobs);
    return failed;
}

// Hooks for tests: a fixed worker count (0: the machine's), and failures of
// the platform's thread start or join for worker numbers >= the given one
// (-1: none).
namespace worker_testing {
void setWorkerCount(int32_t count);
void setStartFailureFrom(int32_t worker);
void setJoinFailureFrom(int32_t worker);
}  // namespace worker_testing

}  // namespace strell
