/*
 * Keeps a cancel flag and a progress counter in a state object owned by the context; the flag
 * stays set until reset, and the counter is atomic, so concurrent increments are not lost.
 */
#include "geometry/analysis_context.h"

namespace strell {

AnalysisContext defaultAnalysisContext;

AnalysisContext::AnalysisContext() : state_(new State) {}

AnalysisContext::~AnalysisContext() = default;

bool AnalysisContext::isCancelled() const { return state_->cancelled; }

void AnalysisContext::cancel() { state_->cancelled = true; }

std::uint32_t AnalysisContext::progress() const { return state_->progress.load(); }

void AnalysisContext::incrementProgress() { state_->progress.fetch_add(1); }

void AnalysisContext::resetProgress() { state_->progress.exchange(0); }

void AnalysisContext::reset() {
    state_->cancelled = false;
    state_->progress.exchange(0);
}

}  // namespace strell
