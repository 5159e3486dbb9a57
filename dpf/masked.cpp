// The masked-digest audit: client and servers mask every row with the same
// seed-derived pad PRF(0, i), so two masked vectors differ exactly where the
// vectors do. The auditor counts the differing rows of the servers' masked
// vectors and checks each against the client's SHA-256 digest of the masked
// vector that server should hold; equal check values PRF(1, 0) show that
// both servers used the same seed.
//
// Byte lengths of masked vectors are signed 32-bit, which bounds dbSize by
// DPF_MAX_MASKED_ROWS. The client and the auditor, which hash, reject larger
// sizes; the server forms no byte length and masks any number of rows.
//
// The pads come many rows per cipher call (row_prf.h), bit-identical to
// PRF's; the server's rows may be split over several threads.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/failed_steps.h"
#include "internal/row_prf.h"
#include "internal/streaming_digest.h"
#include "internal/worker_pool.h"

namespace dpf {
namespace {


bool rowsWithinLimit(int dbSize) {
  if (dbSize <= DPF_MAX_MASKED_ROWS) return true;
  std::printf("masked-digest audit rejected: dbSize %d exceeds %d rows\n", dbSize,
              DPF_MAX_MASKED_ROWS);
  return false;
}

int differenceCount(const uint128_t *ma, const uint128_t *mb, int dbSize) {
  int count = 0;
  for (int i = 0; i < dbSize; i++) count += ma[i] != mb[i];
  return count;
}

// memcmp of the two digests; 1 when either is missing.
int compareDigests(const uint8_t *expected, const uint8_t *computed) {
  if (!expected || !computed) return 1;
  return std::memcmp(expected, computed, DPF_DIGEST_BYTES);
}

// SHA-256 of the dbSize rows at v (no rows for dbSize <= 0).
uint8_t *digestRows(const uint128_t *v, int dbSize) {
  StreamingDigest hash;
  hash.update(v, dbSize > 0 ? (size_t)dbSize * DPF_BLOCK_BYTES : 0);
  return hash.finish();
}

}  // namespace
}  // namespace dpf

using namespace dpf;

extern "C" {

// The masked vectors are never held whole: chunks of masked rows go to the
// two digests as they are made. Pads the cipher did not make would be known
// to everyone: no digest is then handed out.
void riposteClientVerify(EVP_CIPHER_CTX *ctx, uint128_t seed, int dbSize, const uint128_t *va,
                         const uint128_t *vb, uint8_t **digestA, uint8_t **digestB) {
  *digestA = nullptr;
  *digestB = nullptr;
  if (!rowsWithinLimit(dbSize)) return;
  const FailedStepWatch watch;
  const RowPrf prf(ctx, seed);
  StreamingDigest hashA, hashB;
  uint128_t pads[kRowRun], chunkA[kRowRun], chunkB[kRowRun];
  for (int start = 0; start < dbSize; start += kRowRun) {
    const int rows = std::min(kRowRun, dbSize - start);
    prf.values(0, start, rows, pads);
    for (int k = 0; k < rows; k++) {
      chunkA[k] = va[start + k] ^ pads[k];
      chunkB[k] = vb[start + k] ^ pads[k];
    }
    hashA.update(chunkA, (size_t)rows * DPF_BLOCK_BYTES);
    hashB.update(chunkB, (size_t)rows * DPF_BLOCK_BYTES);
  }
  OPENSSL_cleanse(chunkA, sizeof chunkA);
  OPENSSL_cleanse(chunkB, sizeof chunkB);
  if (watch.anyFailed()) return;
  *digestA = hashA.finish();
  *digestB = hashB.finish();
}

void riposteServerVerify(EVP_CIPHER_CTX *ctx, uint128_t seed, int dbSize, const uint128_t *vector,
                         uint128_t *mVector, uint128_t *cValue) {
  riposteServerVerifyThreads(ctx, seed, dbSize, vector, mVector, cValue, 1);
}

void riposteServerVerifyThreads(EVP_CIPHER_CTX *ctx, uint128_t seed, int dbSize,
                                const uint128_t *vector, uint128_t *mVector, uint128_t *cValue,
                                int numThreads) {
  PRF(ctx, seed, 1, 0, cValue);
  if (dbSize <= 0) return;
  RowSplit split = splitRows(dbSize, numThreads);
  const PartContexts contexts(ctx, split.parts);
  if (contexts.parts() == 1) split = {1, 1};
  const int parts = split.parts;
  runParts(split, [&](int p) {
    const int first = (int)partStart(dbSize, parts, p), end = (int)partStart(dbSize, parts, p + 1);
    RowPrf(contexts[p], seed).mask(0, first, end - first, vector + first, mVector + first);
  });
}

int riposteAuditorVerify(const uint8_t *digestA, const uint8_t *digestB, const uint128_t *ma,
                         const uint128_t *mb, uint128_t ca, uint128_t cb, int dbSize) {
  if (!rowsWithinLimit(dbSize)) return 0;
  int pass = 1;
  if (ca != cb) {
    std::puts("failed audit, masked seeds unequal");
    pass = 0;
  }
  const int differences = differenceCount(ma, mb, dbSize);
  if (differences != 1) {
    std::printf("failed audit, difference count incorrect %d\n", differences);
    pass = 0;
  }
  uint8_t *newDigestA = digestRows(ma, dbSize);
  uint8_t *newDigestB = digestRows(mb, dbSize);
  const int compareA = compareDigests(digestA, newDigestA);
  const int differsB = compareDigests(digestB, newDigestB) != 0;
  if (compareA != 0 || differsB) {
    std::printf("failed audit, digest mismatch %d %d\n", compareA, differsB);
    pass = 0;
  }
  std::free(newDigestA);
  std::free(newDigestB);
  return pass;
}

}  // extern "C"
