// Window smoothing by local weighted least-squares planes.
//
// At a valid point the plane v ~ a + b*dj + c*di is fitted over the valid
// points of the window; its normal equations need, per point, the six sums
// of w*{1, dj, di, dj^2, dj*di, di^2} and, per field, the three sums of
// w*v*{1, dj, di}. The weights factor as w = wRow(di) * wColumn(dj), so each
// sum is formed by a vertical pass over the window's rows (for every column)
// followed by a horizontal pass over the vertical sums of the row: 2 * window
// terms per point instead of window^2. Points outside the grid are left out,
// which clips the window at the border.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "analysis/smoothing.h"
#include "analysis/window_sums.h"
#include "analysis/worker_threads.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"
#include "geometry/array2.h"
#include "geometry/linalg.h"
#include "logging/log.h"

namespace strell {

namespace {

// window * window without overflowing 32 bits.
int64_t windowArea(int32_t window) { return static_cast<int64_t>(window) * window; }

// The one-dimensional Gaussian factors of the threaded smoother's weight
// table (its entries are products of two of them, exact in double), or ones.
std::vector<double> threadedWeights(int32_t window, int32_t h, bool weighted) {
    const int32_t n = 2 * h + 1;
    std::vector<double> w(static_cast<size_t>(n), 1.0);
    if (weighted) {
        const float k = static_cast<float>(6.283 / static_cast<double>(windowArea(window)));
        for (int32_t i = 0; i < n; ++i) {
            const float off = static_cast<float>(i - h);
            w[static_cast<size_t>(i)] = static_cast<double>(std::exp((-k * off) * off));
        }
    }
    return w;
}

// The factors of the single-variable smoother's float weight table.
std::vector<double> floatWeights(int32_t window, int32_t h, bool weighted) {
    const int32_t n = 2 * h + 1;
    std::vector<double> w(static_cast<size_t>(n), 1.0);
    if (weighted) {
        const float k = 6.283f / static_cast<float>(windowArea(window));
        for (int32_t i = 0; i < n; ++i) {
            const float off = static_cast<float>(i - h);
            w[static_cast<size_t>(i)] = static_cast<double>(std::exp((-k * off) * off));
        }
    }
    return w;
}

}  // namespace

// ---------------------------------------------------------------------------
// Threaded smoother

SmoothThread::SmoothThread(std::vector<float*> targets, std::vector<const float*> sources,
                           const float* mask, std::vector<double> weights, int32_t columns,
                           int32_t rows, int32_t halfWindow, int32_t firstRow, int32_t rowStep)
    : targets_(std::move(targets)),
      sources_(std::move(sources)),
      mask_(mask),
      weights_(std::move(weights)),
      columns_(columns),
      rows_(rows),
      halfWindow_(halfWindow),
      firstRow_(firstRow),
      rowStep_(rowStep) {}

SmoothThread::~SmoothThread() {
    // Never destroy a running thread: that would end the process; nor this
    // worker while a detached thread still works on it.
    if (thread_ && thread_->joinable()) {
        try {
            thread_->join();
        } catch (...) {
            thread_->detach();
            waitUntilFinished();
        }
    }
}

void SmoothThread::start() {
    if (thread_) {
        STRELL_LOG_ERROR << "There is already a thread running.";
        return;
    }
    thread_ = startWorkerThread(firstRow_, [this] {
        // An exception escaping the thread would end the process: the rows
        // are left to the caller instead.
        try {
            run();
        } catch (...) {
            failed_ = true;
        }
        std::lock_guard<std::mutex> hold(finishedLock_);
        finished_ = true;
        finishedSignal_.notify_all();
    });
}

void SmoothThread::waitUntilFinished() noexcept {
    std::unique_lock<std::mutex> hold(finishedLock_);
    while (!finished_) finishedSignal_.wait(hold);
}

void SmoothThread::join() {
    if (!thread_ || !thread_->joinable()) return;
    try {
        joinWorkerThread(firstRow_, *thread_);
    } catch (...) {
        waitUntilFinished();
        throw;
    }
}

void SmoothThread::run() {
    smoothFieldRows(targets_, sources_, mask_, weights_, columns_, rows_, halfWindow_, firstRow_,
                    rows_, rowStep_);
}

std::vector<double> smoothFieldsWeights(int32_t window, int32_t rows, int32_t columns,
                                        bool weighted, int32_t& halfWindow) {
    window |= 1;
    halfWindow = usedHalfWindow(window >> 1, rows, columns);
    return threadedWeights(window, halfWindow, weighted);
}

void smoothFieldRows(const std::vector<float*>& targets, const std::vector<const float*>& sources,
                     const float* mask, const std::vector<double>& weights, int32_t columns,
                     int32_t rows, int32_t halfWindow, int32_t firstRow, int32_t endRow,
                     int32_t rowStep) {
    endRow = std::min(endRow, rows);
    if (rows < 1 || columns < 1 || firstRow >= endRow || rowStep < 1) return;
    PlaneWindowSums<float> sums(rows, columns, halfWindow, weights, mask, sources, firstRow, endRow);
    Matrix M(3, 3);
    const int32_t K = static_cast<int32_t>(targets.size());
    for (int32_t r = firstRow; r < endRow; r += rowStep) {
        sums.computeRow(r);
        const float* mrow = mask + static_cast<size_t>(r) * columns;
        for (int32_t c = 0; c < columns; ++c) {
            if (!(mrow[c] >= 0.0f)) continue;
            M(0, 0) = sums.m(0)[c];
            M(0, 1) = M(1, 0) = sums.m(1)[c];
            M(0, 2) = M(2, 0) = sums.m(2)[c];
            M(1, 1) = sums.m(3)[c];
            M(1, 2) = M(2, 1) = sums.m(4)[c];
            M(2, 2) = sums.m(5)[c];
            if (!sweepInverse(M)) continue;
            const size_t p = static_cast<size_t>(r) * columns + c;
            for (int32_t k = 0; k < K; ++k) {
                // Row 0 of M^-1 * B; zero factors add nothing, as in a matrix product.
                double value = 0.0;
                for (int e = 0; e < 3; ++e) {
                    const double f = M(0, e);
                    if (f != 0.0) value += f * sums.b(k, e)[c];
                }
                if (std::isfinite(value)) targets[static_cast<size_t>(k)][p] = static_cast<float>(value);
            }
        }
    }
}

void smoothFieldsThreaded(const std::vector<float*>& targets,
                          const std::vector<const float*>& sources, const float* mask,
                          int32_t columns, int32_t rows, int32_t window, bool weighted) {
    if (window < 1) return;
    int32_t h = 0;
    const std::vector<double> weights = smoothFieldsWeights(window, rows, columns, weighted, h);
    const int32_t T = analysisWorkerCount(static_cast<int64_t>(rows) * columns);

    std::vector<std::unique_ptr<SmoothThread>> workers;
    workers.reserve(static_cast<size_t>(T));
    bool starting = !analysisWorkersInline(T);
    for (int32_t t = 0; t < T; ++t) {
        // A worker that cannot be made ends the call; the workers already
        // started are joined as they are destroyed.
        workers.push_back(std::make_unique<SmoothThread>(targets, sources, mask, weights, columns,
                                                         rows, h, t, T));
        if (!starting) continue;
        try {
            workers.back()->start();
        } catch (const std::exception& e) {
            try {
                STRELL_LOG_ERROR << "Could not start smoothing thread " << t << ": " << e.what();
            } catch (...) {
            }
            starting = false;  // the rest run on this thread
        }
    }
    // Rows of workers not started, of workers whose thread failed and of
    // workers that could not be joined (the rows are redone: a row's fits
    // depend on the sources and the mask only) run here.
    std::exception_ptr failure;
    for (auto& worker : workers)
        if (!worker->started()) {
            try {
                worker->run();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
    for (size_t t = 0; t < workers.size(); ++t) {
        SmoothThread& worker = *workers[t];
        if (!worker.started()) continue;
        bool redo = false;
        try {
            worker.join();
            redo = worker.failed();
        } catch (const std::exception& e) {
            try {
                STRELL_LOG_ERROR << "Could not join smoothing thread " << t << ": " << e.what();
            } catch (...) {
            }
            redo = true;
        }
        if (redo && !failure) {
            try {
                worker.run();
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
    workers.clear();
}

// ---------------------------------------------------------------------------
// Single-variable smoother

namespace {

// The fitted values of rows firstRow .. endRow - 1 into `fitted` (0.0 at
// invalid points and where the fit is singular).
void fitRows(float* fitted, const float* values, const float* mask, int32_t rows, int32_t columns,
             int32_t h, const std::vector<double>& weights, int32_t firstRow, int32_t endRow) {
    const std::vector<const float*> sources{values};
    PlaneWindowSums<float> sums(rows, columns, h, weights, mask, sources, firstRow, endRow);
    std::vector<double> sharedInverse(9 * static_cast<size_t>(columns));
    std::vector<uint8_t> sharedState(static_cast<size_t>(columns), 0);  // 0 not yet, 1 ok, 2 singular
    for (int32_t r = firstRow; r < endRow; ++r) {
        sums.computeRow(r);
        // Rows sharing their normal matrices share their inverses too.
        const bool shared = sums.sharedMatrix();
        const size_t rowStart = static_cast<size_t>(r) * columns;
        float* out = fitted + rowStart;
        std::fill_n(out, columns, 0.0f);
        for (int32_t c = 0; c < columns; ++c) {
            if (!(mask[rowStart + c] >= 0.0f)) continue;
            double local[9];
            double* m = shared ? &sharedInverse[9 * static_cast<size_t>(c)] : local;
            if (!shared || sharedState[static_cast<size_t>(c)] == 0) {
                sums.matrix(c, m);
                const bool inverted = invertSymmetric3x3(m);
                if (shared) sharedState[static_cast<size_t>(c)] = inverted ? 1 : 2;
                if (!inverted) continue;  // the point becomes 0.0
            } else if (sharedState[static_cast<size_t>(c)] == 2) {
                continue;
            }
            out[c] = static_cast<float>(m[1] * sums.b(0, 1)[c] + m[0] * sums.b(0, 0)[c] +
                                        m[2] * sums.b(0, 2)[c]);
        }
    }
}

}  // namespace

namespace {

// One AOI of a smoothing call between its checks and its write-back.
struct SmoothJob {
    ZofData* aoi = nullptr;
    float* mask = nullptr;
    float* values = nullptr;
    int32_t rows = 0;
    int32_t columns = 0;
    int32_t h = 0;
    std::vector<double> weights;
    std::unique_ptr<float[]> fitted;  // null: nothing to fit
    size_t points() const { return static_cast<size_t>(rows) * static_cast<size_t>(columns); }
};

// The checks of one AOI, in their order, and what its fits need; false (the
// AOI untouched) when it cannot be smoothed. Drops the AOI's lookup tree.
bool prepareSmooth(ZofData& aoi, const std::string& name, int32_t window, bool weighted,
                   SmoothJob& job) {
    if (aoi.layout() != 2) return false;
    float* mask = nullptr;
    if (!aoi.correlationData(mask)) return false;
    float* values = nullptr;
    if (!aoi.findVariableData(name, values)) return false;
    // Windows below 1 have no weights; even windows would need an offset
    // outside the table: raise them to the next odd size.
    if (window < 1) return false;
    window |= 1;
    aoi.resetTrees();
    job.aoi = &aoi;
    job.mask = mask;
    job.values = values;
    job.rows = static_cast<int32_t>(aoi.numRows());
    job.columns = static_cast<int32_t>(aoi.numColumns());
    const size_t N = static_cast<size_t>(job.rows) * static_cast<size_t>(job.columns);
    if (N == 0 || mask == nullptr || values == nullptr) return true;
    job.h = usedHalfWindow(window >> 1, job.rows, job.columns);
    job.weights = floatWeights(window, job.h, weighted);
    job.fitted.reset(new float[N]);
    return true;
}

// The fits of the AOIs, all their rows shared out over the worker threads in
// blocks (neighbouring rows of an AOI read mostly the same window rows), then
// each AOI's values replaced in AOI order. The fits read the values as they
// were before the call, so they go to a temporary array first; a row's fits
// depend on nothing but the values and the mask, so the result does not
// depend on the number of workers or on how the rows are cut. (A block whose
// working memory cannot be had on a worker is redone on the calling thread by
// the runner, where the failure propagates.)
void smoothJobs(std::vector<SmoothJob>& jobs, uint32_t* progress) {
    std::vector<GridShape> shapes;
    shapes.reserve(jobs.size());
    for (const SmoothJob& job : jobs)
        shapes.push_back(job.fitted ? GridShape{job.rows, job.columns} : GridShape{0, 0});
    runGridRowBlocks(shapes, [&](int32_t k, int32_t firstRow, int32_t endRow) {
        const SmoothJob& job = jobs[static_cast<size_t>(k)];
        fitRows(job.fitted.get(), job.values, job.mask, job.rows, job.columns, job.h, job.weights,
                firstRow, endRow);
    });
    for (SmoothJob& job : jobs) {
        if (!job.fitted) continue;
        const size_t N = static_cast<size_t>(job.rows) * static_cast<size_t>(job.columns);
        if (job.values == job.mask) {
            // Smoothing the validity mask itself: invalid points stay invalid.
            for (size_t p = 0; p < N; ++p)
                if (job.values[p] >= 0.0f) job.values[p] = job.fitted[p];
        } else {
            std::memcpy(job.values, job.fitted.get(), N * sizeof(float));
        }
        job.fitted.reset();
        // One count per point whose index is not a multiple of 16.
        if (progress) *progress += static_cast<uint32_t>(N - (N + 15) / 16);
    }
}

}  // namespace

bool smooth(ZofData& aoi, const std::string& name, int32_t window, bool weighted,
            uint32_t* progress) {
    std::vector<SmoothJob> jobs(1);
    if (!prepareSmooth(aoi, name, window, weighted, jobs[0])) return false;
    smoothJobs(jobs, progress);
    return true;
}

bool smooth(ZofDataSet* dataSet, const std::string& name, int32_t window, bool weighted,
            uint32_t* progress) {
    if (dataSet == nullptr || window < 1) return false;
    const int64_t failed = computeInBatches<SmoothJob>(
        static_cast<size_t>(dataSet->numData()),
        [&](size_t i, SmoothJob& job) {
            ZofData& aoi = *dataSet->data(static_cast<int32_t>(i));
            if (aoi.layout() != 2) return AoiSetUp::Skipped;
            return prepareSmooth(aoi, name, window, weighted, job) ? AoiSetUp::Ready
                                                                   : AoiSetUp::Failed;
        },
        [&](std::vector<SmoothJob>& jobs) { smoothJobs(jobs, progress); });
    return failed < 0;
}

}  // namespace strell
