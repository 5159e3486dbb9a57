// Inspection of the random-block source, for tests of its key erasure.
#ifndef DPF_INTERNAL_RANDOM_SOURCE_H
#define DPF_INTERNAL_RANDOM_SOURCE_H

#include "dpf.h"

namespace dpf {

// What an image of the source's memory shows: the key its next batch is made
// under (AES-128 of the counter blocks 0, 1, ...: block 0 becomes the key
// after it, blocks 1 on are handed out) and how many blocks of the current
// batch are still to be handed out before that.
struct RandomSourceView {
  uint8_t key[16];
  int buffered;
  bool seeded;
};

RandomSourceView randomSourceView();

}  // namespace dpf

#endif
