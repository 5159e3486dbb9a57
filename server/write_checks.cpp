/*
 * Compares two audit parts check by check, stopping at the first failure, and turns the resulting
 * verdict into text.
 */
#include "write_checks.h"

#include <openssl/crypto.h>

namespace posting::server {

WriteCheck failedWriteCheck(const TableShare::Audit &a, const TableShare::Audit &b) {
  if (serverVerifyProof(a.answer.data(), b.answer.data()) != 1) return WriteCheck::kSketchProof;
  // Compares in time that does not depend on where the digests differ; nonzero means they do.
  if (CRYPTO_memcmp(a.correctionDigest.data(), b.correctionDigest.data(), a.correctionDigest.size()) != 0)
    return WriteCheck::kCorrectionWords;
  if (serverRowTagVerify(a.tagDigest.data(), b.tagDigest.data()) != 1) return WriteCheck::kRowTags;
  return WriteCheck::kPasses;
}

const char *writeCheckText(WriteCheck check) {
  switch (check) {
    case WriteCheck::kSketchProof:
      return "the sketch proof fails";
    case WriteCheck::kCorrectionWords:
      return "the keys' correction words differ";
    case WriteCheck::kRowTags:
      return "the row tags differ";
    case WriteCheck::kPasses:
      // Leaves the switch for the empty text below, as there is no failure to name.
      break;
  }
  return "";
}

}  // namespace posting::server
