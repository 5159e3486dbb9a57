// SHA-256 fed in pieces: the one digest implementation behind digest_message
// and the masked-digest audit's streamed digests.
#ifndef DPF_INTERNAL_STREAMING_DIGEST_H
#define DPF_INTERNAL_STREAMING_DIGEST_H

#include <cstddef>

#include "internal/cipher.h"

namespace dpf {

// Each failing step prints "digest error" and the digest goes on as far as it
// can; the result equals digest_message of the concatenated pieces.
class StreamingDigest {
 public:
  StreamingDigest();

  // A failing stream reports once, however many pieces follow.
  void update(const void *bytes, size_t len);

  // A new 32-byte buffer from OPENSSL_malloc, released with free; null when
  // the digest context or the buffer could not be made. Call once.
  uint8_t *finish();

 private:
  MdCtxPtr md_;
  bool updateFailed_ = false;
};

}  // namespace dpf

#endif
