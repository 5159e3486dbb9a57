// Inspection of the random-block source, for tests of its counter.
#ifndef DPF_INTERNAL_RANDOM_SOURCE_H
#define DPF_INTERNAL_RANDOM_SOURCE_H

#include "dpf.h"

namespace dpf {

// The key and the counter of the next block; the source is set up first.
const unsigned char *randomSourceKey();
uint128_t randomSourceCounter();
void setRandomSourceCounter(uint128_t counter);

}  // namespace dpf

#endif
