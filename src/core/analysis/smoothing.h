// Window smoothing over the point grid of an AOI (layout 2; the AOI's
// Correlation variable is the validity mask, as for strain.h).
//
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace strell {

class ZofData;
class ZofDataSet;

// Both smoothers replace the value of every valid point by the centre value
// of a weighted least-squares plane v ~ a + b*dj + c*di fitted to the valid
// points of a window x window square of grid offsets (di rows, dj columns)
// around it, clipped at the grid border. Weights are flat or Gaussian,
// w = exp(-k*dj^2) * exp(-k*di^2) with k = 6.283 / (window * window). The
// weights are separable, so the window sums are formed as a vertical then a
// horizontal pass: the cost grows linearly with the window.

// Smooths each source array into its target at once on worker threads (one
// per CPU the process may use, worker t taking rows t, t + T, ...). window must be odd
// and >= 3; targets must differ from sources and mask. Invalid points and
// points whose fit is singular are not written. When a worker thread cannot
// be started or joined, its rows are done on the calling thread.
void smoothFieldsThreaded(const std::vector<float*>& targets,
                          const std::vector<const float*>& sources, const float* mask,
                          int32_t columns, int32_t rows, int32_t window, bool weighted);

// The one-dimensional weight factors of smoothFieldsThreaded for a window
// (raised to odd) on a rows x columns grid, and the half width they cover.
std::vector<double> smoothFieldsWeights(int32_t window, int32_t rows, int32_t columns,
                                        bool weighted, int32_t& halfWindow);
// The fits of smoothFieldsThreaded for rows firstRow, firstRow + rowStep, ...
// below endRow, on the calling thread, with weights and halfWindow from
// smoothFieldsWeights. The rows' results are those of smoothFieldsThreaded.
void smoothFieldRows(const std::vector<float*>& targets, const std::vector<const float*>& sources,
                     const float* mask, const std::vector<double>& weights, int32_t columns,
                     int32_t rows, int32_t halfWindow, int32_t firstRow, int32_t endRow,
                     int32_t rowStep);

// One worker of smoothFieldsThreaded.
class SmoothThread {
public:
    SmoothThread(std::vector<float*> targets, std::vector<const float*> sources,
                 const float* mask, std::vector<double> weights, int32_t columns, int32_t rows,
                 int32_t halfWindow, int32_t firstRow, int32_t rowStep);
    ~SmoothThread();
    SmoothThread(const SmoothThread&) = delete;
    SmoothThread& operator=(const SmoothThread&) = delete;

    // Starts the worker's thread on run(). Throws std::system_error when the
    // platform cannot start it (std::bad_alloc when its state cannot be
    // had); a second call logs an error and does nothing.
    void start();
    // Waits for the thread. Throws std::system_error when it cannot be
    // joined; the thread object is then detached, and the call returns
    // only once the thread is done with this worker.
    void join();
    bool started() const { return thread_ != nullptr; }
    // True when run() threw on the worker's thread (its rows are to be done
    // again); valid after join().
    bool failed() const { return failed_; }
    // The worker body: fits rows firstRow, firstRow + rowStep, ...
    void run();

private:
    std::vector<float*> targets_;
    std::vector<const float*> sources_;
    const float* mask_;
    std::vector<double> weights_;  // one-dimensional factors of the weight table
    int32_t columns_;
    int32_t rows_;
    int32_t halfWindow_;
    int32_t firstRow_;
    int32_t rowStep_;
    // Set by the thread when it is done with this worker; waited for where
    // a join fails, so the worker is never destroyed under a running thread.
    std::mutex finishedLock_;
    std::condition_variable finishedSignal_;
    bool finished_ = false;
    bool failed_ = false;
    std::unique_ptr<std::thread> thread_;

    void waitUntilFinished() noexcept;
};

// Smooths the variable with this name or description in place, its rows
// shared out over the worker threads in contiguous blocks (a small grid stays
// on the calling thread; the result never depends on the worker count).
// Invalid points and points whose fit is singular become 0.0. A window
// below 1 is refused (false); an even window is raised to the next odd size.
// The AOI's lookup tree is dropped. progress, when given, grows by one for
// every grid point whose index is not a multiple of 16 (on the calling
// thread, once the fits are done).
bool smooth(ZofData& aoi, const std::string& name, int32_t window, bool weighted,
            uint32_t* progress);
// The same over every AOI of layout 2, stopping with false at the first
// failure; a window below 1 gives false at once.
bool smooth(ZofDataSet* dataSet, const std::string& name, int32_t window, bool weighted,
            uint32_t* progress);

}  // namespace strell
