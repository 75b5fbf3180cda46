// Cancellation flag and progress counter handed to long numeric routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace strell {

class AnalysisContext {
public:
    AnalysisContext();
    virtual ~AnalysisContext();
    AnalysisContext(const AnalysisContext&) = delete;
    AnalysisContext& operator=(const AnalysisContext&) = delete;

    virtual bool isCancelled() const;
    virtual void cancel();
    virtual std::uint32_t progress() const;
    virtual void incrementProgress();
    virtual void resetProgress();
    // Clears the cancelled flag, then the progress counter.
    virtual void reset();

private:
    struct State {
        std::atomic<std::uint32_t> progress{0};
        // Written and read without ordering: a cancel is noticed at the next poll.
        bool cancelled = false;
    };
    std::unique_ptr<State> state_;
};

// The process-wide context used whenever a caller passes none. Nothing in
// the system cancels it.
extern AnalysisContext defaultAnalysisContext;

}  // namespace strell
