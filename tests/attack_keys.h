// Key pairs that a malicious client can make, each of which writes more
// than one row (or something other than its data) while its two keys share
// every correction word: the cases the rounds' write audit must reject.
#ifndef DPF_TESTS_ATTACK_KEYS_H
#define DPF_TESTS_ATTACK_KEYS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dpf/dpf.h"

namespace attack_keys {

using Key = std::vector<uint8_t>;

struct KeyPair {
  Key a, b;
};

constexpr int kLevels = DPF_MAX_LEVELS;
inline size_t levelOffset(int j) { return 18 + 18 * (size_t)j; }

// A genuine pair of 128-level keys writing data at row.
inline KeyPair genuinePair(EVP_CIPHER_CTX *ctx, int row, const std::vector<uint8_t> &data) {
  uint8_t *k0 = nullptr, *k1 = nullptr;
  genDPF(ctx, kLevels, (uint128_t)row, (int)data.size(), data.data(), &k0, &k1);
  const size_t len = DPF_KEY_BYTES(kLevels, data.size());
  KeyPair pair{Key(k0, k0 + len), Key(k1, k1 + len)};
  std::free(k0);
  std::free(k1);
  return pair;
}

// Both keys with one root seed, root bits 0 and 1, every seed correction 0
// and both bit corrections 1 at every level: the two keys reach equal seeds
// at every row with opposite control bits, so one of them applies the data
// correction everywhere and data lands in every row.
inline KeyPair floodPair(const std::vector<uint8_t> &data) {
  Key key(DPF_KEY_BYTES(kLevels, data.size()), 0);
  key[0] = kLevels;
  for (int i = 1; i <= 16; i++) key[(size_t)i] = (uint8_t)(0x30 + i);
  for (int j = 0; j < kLevels; j++) key[levelOffset(j) + 16] = key[levelOffset(j) + 17] = 1;
  std::memcpy(key.data() + DPF_KEY_BYTES(kLevels, 0), data.data(), data.size());
  KeyPair pair{key, key};
  pair.b[17] = 1;
  return pair;
}

// A genuine pair for row with the last level's bit correction for the
// child off the path flipped: the sibling row is written too.
inline KeyPair siblingPair(KeyPair pair, int row) {
  const size_t at = levelOffset(kLevels - 1) + 16 + (size_t)(1 - (row & 1));
  pair.a[at] ^= 1;
  pair.b[at] ^= 1;
  return pair;
}

// A genuine pair with delta XORed into the last seed correction: the
// sibling row's two seeds then differ by delta with equal control bits (a
// seed whose bit 0 is set for delta = 1, one that a map dropping the top
// bit loses for delta = 2^127).
inline KeyPair lastSeedDeltaPair(KeyPair pair, uint128_t delta) {
  for (Key *k : {&pair.a, &pair.b})
    for (int i = 0; i < 16; i++) (*k)[levelOffset(kLevels - 1) + (size_t)i] ^= (uint8_t)(delta >> (8 * i));
  return pair;
}

}  // namespace attack_keys

#endif
