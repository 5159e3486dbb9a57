// Failed steps of the random source and the cipher, counted per thread as
// errno is: a function that makes a key or another secret watches the steps
// taken on its way, however deep in the kernels, and when one failed makes
// nothing from what the failure left.
#ifndef DPF_INTERNAL_FAILED_STEPS_H
#define DPF_INTERNAL_FAILED_STEPS_H

#include <cstdint>

namespace dpf {

// Counts a failed step of the calling thread: a random block that could not
// be drawn, or a cipher context that could not be made, keyed or run.
void noteFailedStep();

// Watches the calling thread's steps from its construction on.
class FailedStepWatch {
 public:
  FailedStepWatch();
  // True when a step of this thread failed since construction.
  bool anyFailed() const;

 private:
  uint64_t start_;
};

}  // namespace dpf

#endif
