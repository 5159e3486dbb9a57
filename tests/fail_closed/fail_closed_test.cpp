// Every library function that makes a key, a proof or another value sent to
// a server fails closed: when the random source or a cipher step fails on
// its way, it makes nothing from what the failure left (no key, zero
// outputs) after the library's line. Each case runs in a child of fork,
// whose random-block source starts unseeded as every child's does, with
// failing_crypto making RAND_bytes or EVP_EncryptUpdate fail there.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dpf.h"
#include "failing_crypto.h"
#include "internal/aesni.h"

namespace {

constexpr int kRows = 1000;
constexpr int kDataSize = 40;
constexpr int kLayers = 10;  // 2^9 < kRows <= 2^10
const uint8_t kSeed[DPF_SEED_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bool allZero(const uint8_t *bytes, size_t n) { return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; }); }

// A write made before the children fork: its keys and row are theirs too.
struct Write {
  std::vector<uint8_t> data = std::vector<uint8_t>(kDataSize, 0x5a);
  uint8_t *a = nullptr, *b = nullptr;
  int size = 0;
  int row = 0;
  Write() {
    initializeCipher();
    prepQuery(kRows, data.data(), kDataSize, &size, &a, &b);
    row = (int)position;
  }
  ~Write() {
    std::free(a);
    std::free(b);
  }
};

// How a child's cipher and random source fail.
struct Failure {
  const char *failing;  // kFailingCryptoVariable's value
  bool aesni = true;    // false: every cipher goes through EVP
  bool noContext = false;  // the bridge's PRG context is missing
};
const Failure kRandom{kFailRandom};
const Failure kRandomKey{kFailRandomKey};
const Failure kEncrypt{kFailEncrypt, false};
const Failure kNoContext{"", true, true};
const Failure kNone{""};

struct ChildResult {
  bool madeNothing = false;
  std::string output;
  // The output's different lines, each once, for the failure messages.
  std::string lines() const {
    std::set<std::string> seen;
    std::string once;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
      if (seen.insert(line).second) once += line + "\n";
    return once;
  }
};

// Runs madeNothing in a child failing as failure says; the child's standard
// output comes back with its result. A failing cipher is set after the
// random source has drawn its first key, so only the cipher fails.
ChildResult runFailing(const Failure &failure, const std::function<bool()> &madeNothing) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDOUT_FILENO);
    if (std::strcmp(failure.failing, kFailEncrypt) == 0) getRandomBlock();
    dpf::setAesniEnabled(failure.aesni);
    if (failure.noContext) ctx = nullptr;
    setenv(kFailingCryptoVariable, failure.failing, 1);
    const bool nothing = madeNothing();
    std::fflush(stdout);
    _exit(nothing ? 0 : 1);
  }
  close(pipeFds[1]);
  ChildResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, (size_t)n);
  close(pipeFds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  result.madeNothing = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// Both keys of genDPF NULL, on each of two calls.
bool genDpfMakesNoKeys(const Write &w) {
  for (int call = 0; call < 2; call++) {
    uint8_t *k0 = nullptr, *k1 = nullptr;
    genDPF(ctx, DPF_MAX_LEVELS, (uint128_t)w.row, kDataSize, w.data.data(), &k0, &k1);
    const bool none = !k0 && !k1;
    std::free(k0);
    std::free(k1);
    if (!none) return false;
  }
  return true;
}

// The self-test stops at the keys it cannot make (and does not crash).
bool selfTestStops(const Write &) { return dpf_tests() == 0; }

bool prepQueryMakesNoQuery(const Write &w) {
  int size = -1;
  uint8_t *a = w.a, *b = w.b;
  position = (uint128_t)w.row;
  prepQuery(kRows, w.data.data(), kDataSize, &size, &a, &b);
  const bool none = !a && !b && size == 0 && position == (uint128_t)w.row;
  std::free(a);
  std::free(b);
  return none;
}

bool clientGenProofMakesNoShares(const Write &w) {
  uint8_t shareA[DPF_PROOF_SHARE_BYTES], shareB[DPF_PROOF_SHARE_BYTES];
  std::fill(shareA, shareA + sizeof shareA, 0xee);
  std::fill(shareB, shareB + sizeof shareB, 0xee);
  clientGenProof(ctx, 7, w.row, 12345, 678, shareA, shareB);
  return allZero(shareA, sizeof shareA) && allZero(shareB, sizeof shareB);
}

bool prepAuditMakesNoShares(const Write &w) {
  uint8_t shareA[DPF_PROOF_SHARE_BYTES], shareB[DPF_PROOF_SHARE_BYTES];
  std::fill(shareA, shareA + sizeof shareA, 0xee);
  std::fill(shareB, shareB + sizeof shareB, 0xee);
  prepAudit(kSeed, shareA, shareB, w.a, w.b);
  return allZero(shareA, sizeof shareA) && allZero(shareB, sizeof shareB);
}

bool prepRowTagMakesNoCorrection(const Write &w) {
  uint8_t correction[DPF_ROW_TAG_CORRECTION_BYTES];
  std::fill(correction, correction + sizeof correction, 0xee);
  const int made = prepRowTag(kSeed, correction, w.a, w.b);
  return made == 0 && allZero(correction, sizeof correction);
}

// What a failed prepQuery leaves: NULL keys, from which neither is made.
bool nullKeysMakeNoProofOrCorrection(const Write &) {
  uint8_t shareA[DPF_PROOF_SHARE_BYTES], shareB[DPF_PROOF_SHARE_BYTES], correction[DPF_ROW_TAG_CORRECTION_BYTES];
  std::fill(shareA, shareA + sizeof shareA, 0xee);
  std::fill(shareB, shareB + sizeof shareB, 0xee);
  std::fill(correction, correction + sizeof correction, 0xee);
  prepAudit(kSeed, shareA, shareB, nullptr, nullptr);
  const int made = prepRowTag(kSeed, correction, nullptr, nullptr);
  return made == 0 && allZero(shareA, sizeof shareA) && allZero(shareB, sizeof shareB) &&
         allZero(correction, sizeof correction);
}

bool clientVerifyMakesNothing(const Write &w) {
  uint8_t bits[DPF_LAYER_BITS_BYTES(kLayers)], values[DPF_LAYER_VALUES_BYTES(kLayers)];
  std::fill(bits, bits + sizeof bits, 0xee);
  std::fill(values, values + sizeof values, 0xee);
  clientVerify(ctx, 7, w.row, 12345, 678, kLayers, bits, values);
  return allZero(bits, sizeof bits) && allZero(values, sizeof values);
}

bool riposteClientVerifyMakesNoDigests(const Write &) {
  std::vector<uint128_t> va(kRows, 3), vb(kRows, 3);
  vb[9] = 4;
  uint8_t *digestA = nullptr, *digestB = nullptr;
  riposteClientVerify(ctx, 7, kRows, va.data(), vb.data(), &digestA, &digestB);
  const bool none = !digestA && !digestB;
  std::free(digestA);
  std::free(digestB);
  return none;
}

// A server's digest: none (result 0, output untouched).
bool serverRowTagDigestMakesNoDigest(const Write &w) {
  const uint8_t correction[DPF_ROW_TAG_CORRECTION_BYTES] = {0};
  uint8_t digest[DPF_ROW_TAG_DIGEST_BYTES];
  std::fill(digest, digest + sizeof digest, 0xee);
  const int result = serverRowTagDigest(ctx, kSeed, kSeed, correction, w.a, 0, kRows, digest);
  return result == 0 && std::all_of(digest, digest + sizeof digest, [](uint8_t b) { return b == 0xee; });
}

struct Case {
  const char *name;
  Failure failure;
  bool (*madeNothing)(const Write &);
  const char *line;  // the library's line, on standard output
};

class FailClosedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { write_ = new Write; }
  static void TearDownTestSuite() { delete write_; }
  static const Write &write() { return *write_; }

  // Each case in its own child: what it made, and the line it printed.
  static void expectFailsClosed(const std::vector<Case> &cases) {
    ASSERT_TRUE(write().a && write().b);
    for (const Case &c : cases) {
      const ChildResult result = runFailing(c.failure, [&c] { return c.madeNothing(write()); });
      EXPECT_TRUE(result.madeNothing) << c.name << " made something; it printed:\n" << result.lines();
      EXPECT_NE(result.output.find(std::string(c.line) + "\n"), std::string::npos)
          << c.name << " did not print \"" << c.line << "\"; it printed:\n"
          << result.lines();
    }
  }

 private:
  static Write *write_;
};
Write *FailClosedTest::write_ = nullptr;

TEST_F(FailClosedTest, TheForcedFailuresShowInTheRandomSourceAndTheCipher) {
  const ChildResult random = runFailing(kRandom, [] { return getRandomBlock() == 0; });
  EXPECT_TRUE(random.madeNothing) << random.output;
  EXPECT_EQ(random.output, "failed to seed randomness\nerrors occured in generating randomness\n");
  const ChildResult cipher = runFailing(kEncrypt, [] {
    const uint8_t in[16] = {0};
    uint8_t out[16];
    int outLen = 0;
    EVP_CIPHER_CTX *prg = dpfNewPrgContext();
    const bool failed = EVP_EncryptUpdate(prg, out, &outLen, in, 16) == 0;
    dpfFreePrgContext(prg);
    return failed;
  });
  EXPECT_TRUE(cipher.madeNothing) << cipher.output;
}

TEST_F(FailClosedTest, KeysAndQueriesAreNeverMadeFromAFailedSourceOrCipher) {
  expectFailsClosed({
      {"genDPF, RAND_bytes failing", kRandom, genDpfMakesNoKeys, "failed to seed randomness"},
      {"genDPF, the cipher failing", kEncrypt, genDpfMakesNoKeys, "errors occured in encrypt"},
      {"genDPF, no PRG context", kNoContext, genDpfMakesNoKeys, "errors occured in encrypt"},
      {"dpf_tests, RAND_bytes failing", kRandom, selfTestStops, "self-test stopped: no DPF key pair was made"},
      {"prepQuery, the row drawn and the source's key not", kRandomKey, prepQueryMakesNoQuery,
       "failed to seed randomness"},
      {"prepQuery, RAND_bytes failing", kRandom, prepQueryMakesNoQuery,
       "RAND_bytes failed to draw the row; no query made"},
      {"prepQuery, no PRG context", kNoContext, prepQueryMakesNoQuery, "errors occured in encrypt"},
  });
}

TEST_F(FailClosedTest, ProofsCorrectionsAndDigestsAreNeverMadeFromAFailedSourceOrCipher) {
  expectFailsClosed({
      {"clientGenProof, RAND_bytes failing", kRandom, clientGenProofMakesNoShares, "failed to seed randomness"},
      {"clientGenProof, the cipher failing", kEncrypt, clientGenProofMakesNoShares, "errors occured in encrypt"},
      {"prepAudit, RAND_bytes failing", kRandom, prepAuditMakesNoShares, "failed to seed randomness"},
      {"prepAudit, the cipher failing", kEncrypt, prepAuditMakesNoShares, "errors occured in encrypt"},
      {"prepAudit, no PRG context", kNoContext, prepAuditMakesNoShares, "errors occured in encrypt"},
      {"prepRowTag, the cipher failing", kEncrypt, prepRowTagMakesNoCorrection, "errors occured in encrypt"},
      {"prepRowTag, no PRG context", kNoContext, prepRowTagMakesNoCorrection, "errors occured in encrypt"},
      {"prepAudit and prepRowTag, NULL keys", kNone, nullKeysMakeNoProofOrCorrection,
       "no query to audit; no proof made"},
      {"clientVerify, the cipher failing", kEncrypt, clientVerifyMakesNothing, "errors occured in encrypt"},
      {"riposteClientVerify, the cipher failing", kEncrypt, riposteClientVerifyMakesNoDigests,
       "errors occured in encrypt"},
      {"serverRowTagDigest, the cipher failing", kEncrypt, serverRowTagDigestMakesNoDigest,
       "errors occured in encrypt"},
  });
}

// The same calls make their outputs when nothing fails, in a child as above.
TEST_F(FailClosedTest, NothingFailingEveryCallMakesItsOutput) {
  const std::vector<std::pair<const char *, bool (*)(const Write &)>> calls = {
      {"genDPF", genDpfMakesNoKeys},
      {"prepQuery", prepQueryMakesNoQuery},
      {"clientGenProof", clientGenProofMakesNoShares},
      {"prepAudit", prepAuditMakesNoShares},
      {"prepRowTag", prepRowTagMakesNoCorrection},
      {"clientVerify", clientVerifyMakesNothing},
      {"riposteClientVerify", riposteClientVerifyMakesNoDigests},
      {"serverRowTagDigest", serverRowTagDigestMakesNoDigest},
  };
  for (const auto &[name, madeNothing] : calls) {
    const ChildResult result = runFailing(kNone, [&] { return madeNothing(write()); });
    EXPECT_FALSE(result.madeNothing) << name << " made nothing; it printed:\n" << result.output;
    EXPECT_EQ(result.output, "") << name;
  }
}

}  // namespace
