/*
 * Counts failures per thread; a watch compares against its starting snapshot.
 */
#include "internal/failed_steps.h"

namespace dpf {
namespace {

thread_local uint64_t failedSteps = 0;

}  // namespace

void noteFailedStep() { ++failedSteps; }

FailedStepWatch::FailedStepWatch() : start_(failedSteps) {}

// Call on the constructing thread; other threads' counts are unrelated.
bool FailedStepWatch::anyFailed() const { return failedSteps != start_; }

}  // namespace dpf
