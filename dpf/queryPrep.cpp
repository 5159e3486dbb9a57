// The client bridge: the process-wide PRG context, the row of the current
// write, and the two calls that turn a write into a DPF key pair and the
// sketch-proof shares for it.
//
// The row is the client's secret: it is drawn from the system's CSPRNG, and
// no code here branches on it or indexes memory by it (genDPF and evalDPF
// select with masks; clientGenProof uses the row only as PRF input and in
// mask-based field arithmetic). tests/consttime checks this under memcheck.
//
// Nothing is handed out that a failed random source or cipher step left:
// no keys, and zero proof shares and corrections (see dpf.h).
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "dpf.h"
#include "internal/block.h"
#include "internal/cipher.h"
#include "internal/constant_time.h"
#include "internal/failed_steps.h"

namespace dpf {
namespace {

// Smallest all-ones value at least n - 1, for n >= 1.
uint32_t rowMask(int n) {
  uint32_t m = (uint32_t)(n - 1);
  m |= m >> 1;
  m |= m >> 2;
  m |= m >> 4;
  m |= m >> 8;
  m |= m >> 16;
  return m;
}

// A row uniform over 0 .. dbSize - 1: masked candidates from RAND_bytes,
// those of dbSize or more rejected (at most half of them), so no modulo bias
// and no division. Whether a candidate is rejected may show: a rejected one
// is independent of the row kept. False when RAND_bytes fails.
bool drawRow(int dbSize, uint32_t *row) {
  const uint32_t mask = rowMask(dbSize);
  for (;;) {
    uint32_t candidate;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&candidate), sizeof candidate) != 1)
      return false;
    candidate &= mask;
    if (dpfDeclassify(candidate < (uint32_t)dbSize)) {
      *row = candidate;
      return true;
    }
  }
}

// What prepAudit hands out when it makes no proof.
void storeZeroProofs(uint8_t *outputsA, uint8_t *outputsB) {
  std::memset(outputsA, 0, DPF_PROOF_SHARE_BYTES);
  std::memset(outputsB, 0, DPF_PROOF_SHARE_BYTES);
}

}  // namespace
}  // namespace dpf

using namespace dpf;

extern "C" {

EVP_CIPHER_CTX *ctx = nullptr;
uint128_t position = 0;

// After a failed creation `ctx` stays null; every later operation on it then
// reports "errors occured in encrypt" instead of touching a missing object.
void initializeCipher(void) { ctx = dpf::newPrgContext(); }

void prepQuery(int dbSize, const uint8_t *dataToWrite, int dataSize, int *querySize,
               uint8_t **dpfQueryA, uint8_t **dpfQueryB) {
  *querySize = 0;
  *dpfQueryA = nullptr;
  *dpfQueryB = nullptr;
  if (dbSize < 1) {
    std::printf("invalid dbSize %d (want at least 1 row); no query made\n", dbSize);
    return;
  }
  if (dataSize < 0 || dataSize > INT_MAX - DPF_QUERY_OVERHEAD_BYTES) {
    std::printf("invalid dataSize %d (want 0 to %d bytes); no query made\n", dataSize,
                INT_MAX - DPF_QUERY_OVERHEAD_BYTES);
    return;
  }
  uint32_t row;
  if (!drawRow(dbSize, &row)) {
    std::puts("RAND_bytes failed to draw the row; no query made");
    return;
  }
  uint8_t *keyA = nullptr, *keyB = nullptr;
  genDPF(ctx, DPF_MAX_LEVELS, row, dataSize, dataToWrite, &keyA, &keyB);
  if (!keyA || !keyB) {
    std::puts("the random source or the cipher failed; no query made");
    return;
  }
  position = row;
  *dpfQueryA = keyA;
  *dpfQueryB = keyB;
  *querySize = DPF_KEY_BYTES(DPF_MAX_LEVELS, dataSize);
}

// Only the seeds the keys reach at `position` enter the proof, and they do
// not depend on the data length; evaluating with no data bytes reads no data
// correction word, so keys with fewer than 16 data bytes are safe too.
void prepAudit(const uint8_t *seed, uint8_t *outputsA, uint8_t *outputsB,
               const uint8_t *dpfQueryA, const uint8_t *dpfQueryB) {
  if (!dpfQueryA || !dpfQueryB) {
    std::puts("no query to audit; no proof made");
    storeZeroProofs(outputsA, outputsB);
    return;
  }
  const FailedStepWatch watch;
  uint128_t shares[2] = {evalDPF(ctx, dpfQueryA, position, 0, nullptr), evalDPF(ctx, dpfQueryB, position, 0, nullptr)};
  clientGenProof(ctx, loadBlock(seed), (int)position, shares[0], shares[1], outputsA, outputsB);
  OPENSSL_cleanse(shares, sizeof shares);
  if (watch.anyFailed()) storeZeroProofs(outputsA, outputsB);
}

int prepRowTag(const uint8_t *seed, uint8_t *correctionOut, const uint8_t *dpfQueryA,
               const uint8_t *dpfQueryB) {
  if (!dpfQueryA || !dpfQueryB) {
    std::puts("no query to audit; no correction made");
    storeBlock(correctionOut, 0);
    return 0;
  }
  return clientRowTagCorrection(ctx, seed, (int)position, dpfQueryA, dpfQueryB, correctionOut);
}

}  // extern "C"
