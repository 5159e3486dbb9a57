// The library's self-test and timing harness: a DPF key pair evaluated at
// six points, the sketch proof and the masked-digest audit on those six rows,
// then the time of every side of both audits for 1,000 to 1,000,000 rows.
// It uses a PRG context of its own and calls only the public interface.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "internal/block.h"
#include "internal/cipher.h"

namespace dpf {
namespace {

// The text in dpf_tests has 17 characters, and its closing zero byte makes 18; a smaller size
// would not compile, since C++ wants room for the terminator.
constexpr int kTestDataSize = 18;
constexpr uint128_t kTestIndex = 300;
constexpr int kTestRows = 6;
constexpr int kTestWrittenRow = 4;  // the row of point 300
// A point's position here is its row number in the test vectors, so moving 300 means changing
// kTestWrittenRow as well.
const uint128_t kTestPoints[kTestRows] = {4343423, 232132, 465437, 43, 300, 5346643};

// No size may exceed kTimingRows, the length of the timing vectors, and the smallest must stay
// above kTimingWrittenRow, or the differing row would fall outside the first n rows.
constexpr int kDbSizes[] = {1000, 10000, 100000, 1000000};
constexpr int kTimingRows = 1000000;
constexpr int kTimingWrittenRow = 10;

// Owns the two buffers genDPF hands back through its pointer arguments. Freeing null does nothing,
// so the early return in dpf_tests needs no special case. Pass it by reference: a copy would free
// the same buffers again.
struct KeyPair {
  uint8_t *k0 = nullptr, *k1 = nullptr;
  ~KeyPair() {
    std::free(k0);
    std::free(k1);
  }
};

// Holds what riposteClientVerify allocates; it must live until riposteAuditorVerify has read both
// digests.
struct Digests {
  uint8_t *a = nullptr, *b = nullptr;
  ~Digests() {
    std::free(a);
    std::free(b);
  }
};

// Two equal vectors of bytes 0x61 except at the written row (13 and 12).
struct TimingVectors {
  std::vector<uint128_t> a, b;
  TimingVectors() : a(kTimingRows), b(kTimingRows) {
    std::memset(a.data(), 0x61, a.size() * sizeof(uint128_t));
    std::memset(b.data(), 0x61, b.size() * sizeof(uint128_t));
    a[kTimingWrittenRow] = 13;
    b[kTimingWrittenRow] = 12;
  }
};

// Views blocks as raw bytes without copying, 16 bytes per row, for serverSetupProof; the result is
// valid as long as the vector is.
inline const uint8_t *bytesOf(const uint128_t *v) { return reinterpret_cast<const uint8_t *>(v); }

// The messages of one sketch proof, sides A and B. Nothing is initialised, so the order of calls
// matters: the client's proof shares and each server's m and c come first, then the answers made
// from them, then the verification of both answers.
struct SketchRun {
  alignas(16) uint8_t proofA[DPF_PROOF_SHARE_BYTES], proofB[DPF_PROOF_SHARE_BYTES];
  alignas(16) uint8_t ansA[DPF_ANSWER_BYTES], ansB[DPF_ANSWER_BYTES];
  alignas(16) uint8_t mA[16], cA[16], mB[16], cB[16];
};

// Leaves each key's data share in share0 and share1 for the caller, besides printing the XOR of
// the two returned blocks. The cast to int suits the small points used here, 12 and 300.
void printPointXor(EVP_CIPHER_CTX *c, const KeyPair &keys, uint128_t x, uint8_t *share0,
                   uint8_t *share1) {
  const uint128_t r0 = evalDPF(c, keys.k0, x, kTestDataSize, share0);
  const uint128_t r1 = evalDPF(c, keys.k1, x, kTestDataSize, share1);
  std::printf("\nresult evaluated at %d: ", (int)x);
  print_block(r0 ^ r1);
}

// The sketch proof on the six test rows.
void checkSketchProof(EVP_CIPHER_CTX *c, const uint8_t *seed, const uint128_t *vectorsA,
                      const uint128_t *vectorsB) {
  SketchRun run;
  // The client needs just the two values at the written row, not the whole vectors.
  clientGenProof(c, loadBlock(seed), kTestWrittenRow, vectorsA[kTestWrittenRow],
                 vectorsB[kTestWrittenRow], run.proofA, run.proofB);
  // Both servers must use the same seed and row count; they differ in the vector and in where m
  // and c go.
  serverSetupProof(c, seed, kTestRows, bytesOf(vectorsA), run.mA, run.cA);
  serverSetupProof(c, seed, kTestRows, bytesOf(vectorsB), run.mB, run.cB);
  serverComputeQuery(c, seed, run.mA, run.cA, run.proofA, run.ansA);
  serverComputeQuery(c, seed, run.mB, run.cB, run.proofB, run.ansB);
  const int pass = serverVerifyProof(run.ansA, run.ansB);
  std::printf("dpf check verification: %d (should be 1)\n", pass);
}

// The masked-digest audit on the six test rows.
void checkMaskedDigest(EVP_CIPHER_CTX *c, uint128_t seed, const uint128_t *vectorsA,
                       const uint128_t *vectorsB) {
  uint128_t outVectorsA[kTestRows], outVectorsB[kTestRows];
  uint128_t cValueA = 0, cValueB = 0;
  Digests digests;
  riposteClientVerify(c, seed, kTestRows, vectorsA, vectorsB, &digests.a, &digests.b);
  riposteServerVerify(c, seed, kTestRows, vectorsA, outVectorsA, &cValueA);
  riposteServerVerify(c, seed, kTestRows, vectorsB, outVectorsB, &cValueB);
  const int pass = riposteAuditorVerify(digests.a, digests.b, outVectorsA, outVectorsB, cValueA,
                                        cValueB, kTestRows);
  std::printf("riposte dpf check verification: %d (should be 1)\n", pass);
}

void timeSketchProof(EVP_CIPHER_CTX *c, const uint8_t *seed, const TimingVectors &v) {
  const int numSizes = (int)(sizeof kDbSizes / sizeof kDbSizes[0]);
  for (int j = 0; j < numSizes; j++) {
    const int n = kDbSizes[j];
    SketchRun run;
    // std::clock counts processor time, not elapsed time, and its ticks are microseconds where
    // CLOCKS_PER_SEC is 1,000,000, as POSIX requires.
    clock_t start = std::clock();
    clientGenProof(c, loadBlock(seed), kTimingWrittenRow, v.a[kTimingWrittenRow],
                   v.b[kTimingWrittenRow], run.proofA, run.proofB);
    // The clock is read while the arguments are evaluated, before printf writes, so the printing
    // is not timed.
    std::printf("client proof gen time for db size %d: %ld microseconds\n", n,
                (long)(std::clock() - start));

    start = std::clock();
    serverSetupProof(c, seed, n, bytesOf(v.a.data()), run.mA, run.cA);
    std::printf("server prep time for db size %d: %ld microseconds\n", n,
                (long)(std::clock() - start));
    // Side B's work is needed for the verification but stays out of the figures, because start is
    // set again after it.
    serverSetupProof(c, seed, n, bytesOf(v.b.data()), run.mB, run.cB);

    start = std::clock();
    serverComputeQuery(c, seed, run.mA, run.cA, run.proofA, run.ansA);
    std::printf("server query time for db size %d: %ld microseconds\n", n,
                (long)(std::clock() - start));
    serverComputeQuery(c, seed, run.mB, run.cB, run.proofB, run.ansB);

    start = std::clock();
    const int pass = serverVerifyProof(run.ansA, run.ansB);
    std::printf("server verification time for db size %d: %ld microseconds\n", n,
                (long)(std::clock() - start));
    // Prints the position in kDbSizes, not the row count: 2 stands for 100000 rows. The loop goes
    // on to the next size.
    if (!pass) std::printf("dpf check verification failed %d\n", j);
  }
}

// The masked-vector buffers are made once, for the largest size; each pass
// uses its first n rows.
void timeMaskedDigest(EVP_CIPHER_CTX *c, uint128_t seed, const TimingVectors &v) {
  std::vector<uint128_t> outVectorsA(kTimingRows), outVectorsB(kTimingRows);
  const int numSizes = (int)(sizeof kDbSizes / sizeof kDbSizes[0]);
  for (int j = 0; j < numSizes; j++) {
    const int n = kDbSizes[j];
    uint128_t cValueA = 0, cValueB = 0;
    // Declared inside the loop so that each size's digests are freed before the next call
    // allocates new ones.
    Digests digests;
    clock_t start = std::clock();
    riposteClientVerify(c, seed, n, v.a.data(), v.b.data(), &digests.a, &digests.b);
    std::printf("riposte client verification time for db size %d: %ld microseconds\n", n,
                (long)(std::clock() - start));

    start = std::clock();
    riposteServerVerify(c, seed, n, v.a.data(), outVectorsA.data(), &cValueA);
    std::printf("riposte server verification time for db size %d: %ld microseconds\n", n,
                (long)(std::clock() - start));
    riposteServerVerify(c, seed, n, v.b.data(), outVectorsB.data(), &cValueB);

    start = std::clock();
    const int pass = riposteAuditorVerify(digests.a, digests.b, outVectorsA.data(),
                                          outVectorsB.data(), cValueA, cValueB, n);
    std::printf("riposte auditor verification time for db size %d: %ld microseconds\n", n,
                (long)(std::clock() - start));
    if (!pass) std::printf("riposte dpf check verification failed %d\n", j);
  }
}

}  // namespace
}  // namespace dpf

using namespace dpf;

// Returns 0 on both paths; the outcome of each check is in the printed lines.
extern "C" int dpf_tests(void) {
  // Null when its creation failed (after the message); genDPF then makes
  // no keys, and the test stops.
  CipherCtxPtr prg(newPrgContext());
  // Borrowed from prg, which keeps ownership until the function returns.
  EVP_CIPHER_CTX *c = prg.get();

  const uint8_t data[kTestDataSize] = "this is the data!";
  KeyPair keys;
  genDPF(c, DPF_MAX_LEVELS, kTestIndex, kTestDataSize, data, &keys.k0, &keys.k1);
  if (!keys.k0) {
    std::puts("self-test stopped: no DPF key pair was made");
    return 0;
  }

  uint8_t dataShare0[34], dataShare1[34];
  printPointXor(c, keys, 12, dataShare0, dataShare1);
  // This call must come second: it overwrites the shares of point 12, and the loop below XORs
  // whatever the buffers hold last to recover the data.
  printPointXor(c, keys, kTestIndex, dataShare0, dataShare1);
  std::printf("data recovered: ");
  // Covers all 18 bytes, so the text's closing zero byte is written too.
  for (int i = 0; i < kTestDataSize; i++) std::putchar(dataShare0[i] ^ dataShare1[i]);
  std::putchar('\n');

  alignas(16) uint8_t seed[16];
  storeBlock(seed, getRandomBlock());
  uint128_t vectorsA[kTestRows], vectorsB[kTestRows];
  for (int i = 0; i < kTestRows; i++) {
    // The data shares are scratch space here and the returned blocks become the rows, so this has
    // to follow the printing of the recovered data.
    vectorsA[i] = evalDPF(c, keys.k0, kTestPoints[i], kTestDataSize, dataShare0);
    vectorsB[i] = evalDPF(c, keys.k1, kTestPoints[i], kTestDataSize, dataShare1);
  }
  checkSketchProof(c, seed, vectorsA, vectorsB);
  checkMaskedDigest(c, loadBlock(seed), vectorsA, vectorsB);

  alignas(16) uint8_t timingSeed[16];
  storeBlock(timingSeed, getRandomBlock());
  // Built once and shared by both timing runs, as it takes 2 * 1000000 * 16 = 32000000 bytes of
  // heap.
  const TimingVectors timing;
  timeSketchProof(c, timingSeed, timing);
  timeMaskedDigest(c, loadBlock(timingSeed), timing);
  return 0;
}
