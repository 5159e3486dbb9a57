// Sketch-proof shares that a malicious client can make for any key pair:
// what shows that the sketch proof alone does not keep a write to one row.
#ifndef DPF_TESTS_FORGED_PROOF_H
#define DPF_TESTS_FORGED_PROOF_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "dpf/dpf.h"

namespace forged_proof {

// Proof shares (DPF_PROOF_SHARE_BYTES each, into proofA and proofB) that
// pass the sketch proof under the 16-byte seed for the pair keyA, keyB
// (well-formed keys) over a table of rows rows, whatever rows they write:
// the client holds both keys and the seed, so it can compute the combined
// sketch (dm, dc) and prove the products dc * dc and dm * dc it implies.
inline void forgeSketchProof(EVP_CIPHER_CTX *ctx, const uint8_t *seed, int rows, const uint8_t *keyA,
                             const uint8_t *keyB, uint8_t *proofA, uint8_t *proofB) {
  uint8_t m[2][16], c[2][16];
  const uint8_t *keys[2] = {keyA, keyB};
  for (int s = 0; s < 2; ++s) {
    std::vector<uint128_t> seeds((size_t)rows);
    evalDPFRange(ctx, keys[s], 0, rows, 0, seeds.data(), nullptr);
    serverSetupProof(ctx, seed, rows, reinterpret_cast<const uint8_t *>(seeds.data()), m[s], c[s]);
  }
  const auto load = [](const uint8_t *in) {
    uint128_t v;
    std::memcpy(&v, in, 16);
    return v;
  };
  const auto randomBelowP = [] { return getRandomBlock() % (~(uint128_t)0 - 158); };
  const uint128_t dm = subModP(load(m[0]), load(m[1])), dc = subModP(load(c[0]), load(c[1]));
  uint128_t a[10], b[10];
  for (uint128_t &v : b) v = randomBelowP();
  // Per multiplication at `at`: f0, g0 random; h through f * g at 0, 1, 2.
  const auto prove = [&](int at, uint128_t f1, uint128_t g1) {
    const uint128_t f0 = randomBelowP(), g0 = randomBelowP();
    const uint128_t two = 2;
    const uint128_t h[3] = {multModP(f0, g0), multModP(f1, g1),
                            multModP(evalLinearR(two, f0, f1), evalLinearR(two, g0, g1))};
    a[at] = addModP(f0, b[at]);
    a[at + 1] = addModP(g0, b[at + 1]);
    for (int k = 0; k < 3; ++k) a[at + 2 + k] = addModP(h[k], b[at + 2 + k]);
  };
  prove(0, dc, dc);
  prove(5, dm, dc);
  std::memcpy(proofA, a, sizeof a);
  std::memcpy(proofB, b, sizeof b);
}

}  // namespace forged_proof

#endif
