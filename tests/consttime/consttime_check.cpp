// Runs the client's secret-handling calls under memcheck with their secrets
// marked undefined: every byte RAND_bytes returns (so the drawn row, the root
// seeds and the proof masks), the index of genDPF, the point of evalDPF, and
// the row and post of the client's check of its own row in a READ's table.
// Memcheck then reports every conditional jump, conditional move or memory
// address that depends on them; the run (see run_memcheck.sh) fails on any
// report. The only secret-derived values allowed to steer control flow are
// the rejection tests that pass through dpfDeclassify, whose results the
// wrapper below marks defined.
//
// Outputs are marked defined again before they are checked: the keys and
// proof shares are sent to the servers, and the checks here branch on them.
// The results must be those of a run that is not watched: the same keys on
// every kernel tier, the data at the index, a sketch proof and row tags that
// pass, and the right verdict on the client's own row.
#include <openssl/rand.h>
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dpf.h"
#include "internal/aesni.h"
#include "internal/dpf_internal.h"
#include "posting/client/own_row.h"

using namespace posting;

// Every byte RAND_bytes returns to the library is secret.
extern "C" int I_WRAP_SONAME_FNNAME_ZU(libcryptoZdsoZa, RAND_bytes)(unsigned char *buf, int num) {
  OrigFn fn;
  int result;
  VALGRIND_GET_ORIG_FN(fn);
  CALL_FN_W_WW(result, fn, buf, num);
  if (result == 1 && num > 0) VALGRIND_MAKE_MEM_UNDEFINED(buf, (size_t)num);
  return result;
}

// What passes through dpfDeclassify may be revealed.
extern "C" uint64_t I_WRAP_SONAME_FNNAME_ZU(NONE, dpfDeclassify)(uint64_t value) {
  OrigFn fn;
  uint64_t result;
  VALGRIND_GET_ORIG_FN(fn);
  CALL_FN_W_W(result, fn, value);
  VALGRIND_MAKE_MEM_DEFINED(&result, sizeof result);
  return result;
}

namespace {

int failures = 0;

void expect(bool ok, const std::string &what) {
  if (ok) return;
  std::printf("FAILED: %s\n", what.c_str());
  failures++;
}

template <typename T>
void markSecret(T &value) {
  VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value);
}

template <typename T>
void declassify(T &value) {
  VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
}

void declassify(uint8_t *bytes, size_t len) { VALGRIND_MAKE_MEM_DEFINED(bytes, len); }

// True when memcheck holds any bit of value as undefined.
template <typename T>
bool heldSecret(const T &value) {
  T vbits;
  if (VALGRIND_GET_VBITS(&value, &vbits, sizeof value) != 1) return false;
  const uint8_t *v = reinterpret_cast<const uint8_t *>(&vbits);
  for (size_t i = 0; i < sizeof vbits; i++)
    if (v[i]) return true;
  return false;
}

// What OpenSSL's AES runs on, as it decides: the AES instructions, the
// SSSE3 vector-permute code, or the table-based code, each unless the
// OPENSSL_ia32cap mask in the environment switches it off (only a leading
// "~mask" of the first word is read here).
const char *opensslAesCode() {
  unsigned long long caps = ~0ULL;
  const char *env = std::getenv("OPENSSL_ia32cap");
  if (env && env[0] == '~') caps = ~std::strtoull(env + 1, nullptr, 0);
  const bool aes = __builtin_cpu_supports("aes") && (caps >> 57 & 1);
  const bool ssse3 = __builtin_cpu_supports("ssse3") && (caps >> 41 & 1);
  if (aes) return "AES instructions (table-free)";
  if (ssse3) return "SSSE3 vector permutes (table-free)";
  return "lookup tables (indexes memory by key and data)";
}

struct Tier {
  const char *name;
  bool aesni;
};

std::vector<Tier> tiers() {
  std::vector<Tier> out;
  if (dpf::aesniAvailable()) out.push_back({"AES instructions", true});
  out.push_back({"EVP", false});
  return out;
}

std::vector<uint8_t> keyBytes(const uint8_t *key, int len) { return std::vector<uint8_t>(key, key + len); }

// XOR of the two keys' data shares at x equals want (dataSize bytes).
bool sharesCombineTo(const uint8_t *k0, const uint8_t *k1, uint128_t x, const uint8_t *want,
                     int dataSize) {
  std::vector<uint8_t> share0(dataSize + 16), share1(dataSize + 16);
  evalDPF(ctx, k0, x, dataSize, share0.data());
  evalDPF(ctx, k1, x, dataSize, share1.data());
  for (int m = 0; m < dataSize; m++)
    if ((uint8_t)(share0[m] ^ share1[m]) != want[m]) return false;
  return true;
}

const uint8_t kData[24] = {'p', 'o', 's', 't', ' ', 't', 'o', ' ', 'a', ' ', 's', 'e',
                           'c', 'r', 'e', 't', ' ', 'r', 'o', 'w', ' ', '1', '2', '3'};
constexpr int kDataSize = sizeof kData;
const uint8_t kZeros[kDataSize] = {0};

// genDPF from fixed roots at a secret index, on one tier; the keys come back
// declassified.
std::vector<uint8_t> generate(uint128_t index, std::vector<uint8_t> *k1) {
  uint128_t root0 = ((uint128_t)0x0123456789abcdefULL << 64) | 0x1122334455667788ULL;
  uint128_t root1 = ((uint128_t)0xfedcba9876543210ULL << 64) | 0x99aabbccddeeff00ULL;
  markSecret(root0);
  markSecret(root1);
  markSecret(index);
  uint8_t *key0 = nullptr, *key1 = nullptr;
  dpf::genDPFFromSeeds(ctx, DPF_MAX_LEVELS, index, kDataSize, kData, root0, root1, &key0, &key1);
  const int len = DPF_KEY_BYTES(DPF_MAX_LEVELS, kDataSize);
  declassify(key0, (size_t)len);
  declassify(key1, (size_t)len);
  *k1 = keyBytes(key1, len);
  std::vector<uint8_t> k0 = keyBytes(key0, len);
  std::free(key0);
  std::free(key1);
  return k0;
}

// evalDPF of both keys at a secret point; the seeds come back declassified.
std::pair<uint128_t, uint128_t> evaluate(const std::vector<uint8_t> &k0,
                                         const std::vector<uint8_t> &k1, uint128_t x) {
  markSecret(x);
  uint8_t share[kDataSize + 16];
  uint128_t s0 = evalDPF(ctx, k0.data(), x, kDataSize, share);
  uint128_t s1 = evalDPF(ctx, k1.data(), x, kDataSize, share);
  declassify(s0);
  declassify(s1);
  return {s0, s1};
}

// genDPF and evalDPF at a secret index on every tier: identical keys and
// seeds, the data at the index and nothing elsewhere.
void checkGenerationAndEvaluation() {
  const uint128_t index = ((uint128_t)0x8000000000000001ULL << 64) | 0x00000000deadbeefULL;
  std::vector<uint8_t> firstK0, firstK1;
  std::pair<uint128_t, uint128_t> firstAt;
  for (const Tier &tier : tiers()) {
    dpf::setAesniEnabled(tier.aesni);
    std::vector<uint8_t> k1;
    const std::vector<uint8_t> k0 = generate(index, &k1);
    const auto at = evaluate(k0, k1, index);
    const auto off = evaluate(k0, k1, index ^ 4);
    const std::string where = std::string(" (") + tier.name + ")";
    expect(at.first != at.second && off.first == off.second, "seeds differ only at the index" + where);
    expect(sharesCombineTo(k0.data(), k1.data(), index, kData, kDataSize), "data at the index" + where);
    expect(sharesCombineTo(k0.data(), k1.data(), index ^ 4, kZeros, kDataSize), "zero off the index" + where);
    if (firstK0.empty()) {
      firstK0 = k0;
      firstK1 = k1;
      firstAt = at;
    }
    expect(k0 == firstK0 && k1 == firstK1 && at == firstAt, "same keys and seeds on every tier" + where);
  }
  dpf::setAesniEnabled(true);
}

// prepQuery, prepAudit and prepRowTag with the row, the roots and the proof
// masks secret, on every tier; then the servers' side on the declassified
// keys.
void checkQueryAndAudit() {
  const int dbSize = 1000;
  uint8_t seed[16] = {7, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
  for (const Tier &tier : tiers()) {
    dpf::setAesniEnabled(tier.aesni);
    const std::string where = std::string(" (") + tier.name + ")";
    int querySize = 0;
    uint8_t *keyA = nullptr, *keyB = nullptr;
    prepQuery(dbSize, kData, kDataSize, &querySize, &keyA, &keyB);
    if (RUNNING_ON_VALGRIND) expect(heldSecret(position), "the drawn row is held secret" + where);
    declassify(keyA, (size_t)querySize);
    declassify(keyB, (size_t)querySize);
    uint8_t proofA[DPF_PROOF_SHARE_BYTES], proofB[DPF_PROOF_SHARE_BYTES];
    prepAudit(seed, proofA, proofB, keyA, keyB);
    declassify(proofA, sizeof proofA);
    declassify(proofB, sizeof proofB);
    uint8_t correction[DPF_ROW_TAG_CORRECTION_BYTES];
    const int corrected = prepRowTag(seed, correction, keyA, keyB);
    declassify(correction, sizeof correction);
    expect(corrected == 1, "the correction is made" + where);

    uint128_t row = position;
    declassify(row);
    expect(row < (uint128_t)dbSize, "row in range" + where);
    expect(sharesCombineTo(keyA, keyB, row, kData, kDataSize), "data at the row" + where);
    std::vector<uint128_t> vectorA(dbSize), vectorB(dbSize);
    evalDPFRange(ctx, keyA, 0, dbSize, kDataSize, vectorA.data(), nullptr);
    evalDPFRange(ctx, keyB, 0, dbSize, kDataSize, vectorB.data(), nullptr);
    uint8_t mA[16], cA[16], mB[16], cB[16], answerA[DPF_ANSWER_BYTES], answerB[DPF_ANSWER_BYTES];
    serverSetupProof(ctx, seed, dbSize, reinterpret_cast<uint8_t *>(vectorA.data()), mA, cA);
    serverSetupProof(ctx, seed, dbSize, reinterpret_cast<uint8_t *>(vectorB.data()), mB, cB);
    serverComputeQuery(ctx, seed, mA, cA, proofA, answerA);
    serverComputeQuery(ctx, seed, mB, cB, proofB, answerB);
    expect(serverVerifyProof(answerA, answerB) == 1, "the sketch proof passes" + where);
    const uint8_t foldSeed[16] = {2, 7, 1, 8, 2, 8};
    uint8_t tagsA[DPF_ROW_TAG_DIGEST_BYTES], tagsB[DPF_ROW_TAG_DIGEST_BYTES];
    expect(serverRowTagDigest(ctx, seed, foldSeed, correction, keyA, 0, dbSize, tagsA) == 1 &&
               serverRowTagDigest(ctx, seed, foldSeed, correction, keyB, 0, dbSize, tagsB) == 1 &&
               serverRowTagVerify(tagsA, tagsB) == 1,
           "the row tags pass" + where);
    std::free(keyA);
    std::free(keyB);
  }
  dpf::setAesniEnabled(true);
}

// The client's check of its own row in a READ's table, with the row and the
// post it wrote secret: as written, empty and overwritten, the row first,
// inside and last.
void checkOwnRow() {
  constexpr size_t kRows = 64, kRowLen = 37;
  std::vector<uint8_t> written(kRowLen);
  for (size_t i = 0; i < kRowLen; i++) written[i] = (uint8_t)(i * 7 + 1);
  const struct {
    const char *what;
    uint8_t change;  // XORed into one byte of the written row; 0 keeps it
    bool empty;
    client::RowBack want;
  } cases[] = {{"as written", 0, false, client::RowBack::AsWritten},
               {"empty", 0, true, client::RowBack::Empty},
               {"overwritten", 0x40, false, client::RowBack::Overwritten}};
  for (const size_t row : {size_t{0}, size_t{37}, kRows - 1}) {
    for (const auto &c : cases) {
      std::vector<uint8_t> table(kRows * kRowLen, 0x5c), mine = written;
      uint8_t *at = table.data() + row * kRowLen;
      std::copy(written.begin(), written.end(), at);
      if (c.empty) std::fill(at, at + kRowLen, 0);
      at[kRowLen / 2] ^= c.change;
      size_t secretRow = row;
      markSecret(secretRow);
      VALGRIND_MAKE_MEM_UNDEFINED(mine.data(), mine.size());
      client::RowBack back = client::rowBack(table.data(), kRows, kRowLen, secretRow, mine.data());
      declassify(back);
      expect(back == c.want, std::string("own row ") + c.what + " at row " + std::to_string(row));
    }
  }
}

}  // namespace

int main() {
  std::printf("under memcheck: %s\n", RUNNING_ON_VALGRIND ? "yes" : "no (only the results are checked)");
  std::printf("DPF kernels: %s; vector AES tier: %s\n",
              dpf::aesniAvailable() ? "AES instructions, then EVP" : "EVP only",
              dpf::aesTier() == dpf::AesTier::aesni ? "none" : dpf::aesTierName(dpf::aesTier()));
  std::printf("OpenSSL AES (EVP tier, PRF, random blocks): %s\n", opensslAesCode());
  initializeCipher();
  checkGenerationAndEvaluation();
  checkQueryAndAudit();
  checkOwnRow();
  std::printf("%s\n", failures ? "results differ" : "results as expected");
  return failures ? 1 : 0;
}
