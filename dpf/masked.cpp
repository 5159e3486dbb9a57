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
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/cipher.h"

namespace dpf {
namespace {

// Masked rows hashed per digest update: 1 KiB per vector on the stack.
constexpr int kChunkRows = 64;

bool rowsWithinLimit(int dbSize) {
  if (dbSize <= DPF_MAX_MASKED_ROWS) return true;
  std::printf("masked-digest audit rejected: dbSize %d exceeds %d rows\n", dbSize,
              DPF_MAX_MASKED_ROWS);
  return false;
}

inline uint128_t rowPad(EVP_CIPHER_CTX *ctx, uint128_t seed, int row) {
  uint128_t pad;
  PRF(ctx, seed, 0, row, &pad);
  return pad;
}

// SHA-256 fed in pieces, with digest_message's failure line ("digest error")
// for each failing step and its result buffer. Gives the same digest as
// digest_message of the concatenated pieces.
class StreamingDigest {
 public:
  StreamingDigest() : md_(EVP_MD_CTX_new()) {
    if (!md_) {
      std::puts("digest error");
      return;
    }
    if (EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) std::puts("digest error");
  }

  // A failing stream reports once, however many pieces follow.
  void update(const void *bytes, size_t len) {
    if (!md_ || updateFailed_) return;
    if (EVP_DigestUpdate(md_.get(), bytes, len) != 1) {
      std::puts("digest error");
      updateFailed_ = true;
    }
  }

  // A new 32-byte buffer from OPENSSL_malloc, released with free; null when
  // the digest context or the buffer could not be made.
  uint8_t *finish() {
    if (!md_) return nullptr;
    const int size = EVP_MD_size(EVP_sha256());
    uint8_t *digest = (uint8_t *)OPENSSL_malloc(size);
    if (!digest) {
      std::puts("digest error");
      return nullptr;
    }
    std::memset(digest, 0, size);  // a failed finish leaves zeros, not heap garbage
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md_.get(), digest, &len) != 1) std::puts("digest error");
    return digest;
  }

 private:
  MdCtxPtr md_;
  bool updateFailed_ = false;
};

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

// digest_message of the dbSize rows at v (no rows for dbSize <= 0).
uint8_t *digestRows(const uint128_t *v, int dbSize) {
  const size_t len = dbSize > 0 ? (size_t)dbSize * DPF_BLOCK_BYTES : 0;
  unsigned char *digest = nullptr;
  unsigned int digestLen = 0;
  digest_message(reinterpret_cast<const unsigned char *>(v), len, &digest, &digestLen);
  return digest;
}

}  // namespace
}  // namespace dpf

using namespace dpf;

extern "C" {

// The masked vectors are never held whole: chunks of masked rows go to the
// two digests as they are made.
void riposteClientVerify(EVP_CIPHER_CTX *ctx, uint128_t seed, int dbSize, const uint128_t *va,
                         const uint128_t *vb, uint8_t **digestA, uint8_t **digestB) {
  *digestA = nullptr;
  *digestB = nullptr;
  if (!rowsWithinLimit(dbSize)) return;
  StreamingDigest hashA, hashB;
  uint128_t chunkA[kChunkRows], chunkB[kChunkRows];
  for (int start = 0; start < dbSize; start += kChunkRows) {
    const int rows = std::min(kChunkRows, dbSize - start);
    for (int k = 0; k < rows; k++) {
      const uint128_t pad = rowPad(ctx, seed, start + k);
      chunkA[k] = va[start + k] ^ pad;
      chunkB[k] = vb[start + k] ^ pad;
    }
    hashA.update(chunkA, (size_t)rows * DPF_BLOCK_BYTES);
    hashB.update(chunkB, (size_t)rows * DPF_BLOCK_BYTES);
  }
  *digestA = hashA.finish();
  *digestB = hashB.finish();
}

void riposteServerVerify(EVP_CIPHER_CTX *ctx, uint128_t seed, int dbSize, const uint128_t *vector,
                         uint128_t *mVector, uint128_t *cValue) {
  PRF(ctx, seed, 1, 0, cValue);
  for (int i = 0; i < dbSize; i++) mVector[i] = vector[i] ^ rowPad(ctx, seed, i);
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
