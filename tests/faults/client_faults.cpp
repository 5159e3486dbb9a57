#include "client_faults.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "posting/common/client_error.h"
#include "posting/common/protocol.h"

using namespace posting;

namespace faults {

namespace {

// The left bit correction of a key's first level becomes 2.
void breakKey(uint8_t *key) { key[DPF_KEY_BYTES(0, 0) + 16] = 2; }

class WrongRowProof : public client::WriteFaults {
  uint128_t provedRow(uint128_t row, int64_t rows) const override { return (row + 1) % static_cast<uint128_t>(rows); }
};

class TamperSealed : public client::WriteFaults {
  void sealedKeyBSent(std::vector<uint8_t> &sealed) const override { sealed[0] ^= 0x01; }
};

class BadKeyA : public client::WriteFaults {
  void keyASent(uint8_t *keyA) const override { breakKey(keyA); }
};

class BadKeyB : public client::WriteFaults {
  void keyBSealed(uint8_t *keyB) const override { breakKey(keyB); }
};

// Key B takes key A's root seed, both lose every seed correction and get
// both bit corrections 1 at every level, and the row becomes their data
// correction. The two keys then reach equal seeds with opposite control
// bits at every row, so the row lands everywhere, and their seeds agree at
// every row.
class Flood : public client::WriteFaults {
  void keysMade(uint8_t *a, uint8_t *b, size_t keyLen, const std::vector<uint8_t> &row) const override {
    for (int j = 0; j < DPF_MAX_LEVELS; j++) {
      uint8_t *level = a + DPF_KEY_BYTES(j, 0);
      std::memset(level, 0, 16);
      level[16] = level[17] = 1;
    }
    std::memcpy(a + DPF_QUERY_OVERHEAD_BYTES, row.data(), row.size());
    std::memcpy(b, a, keyLen);
    b[17] = 1;
  }
};

class OtherAuditSeedB : public client::WriteFaults {
  void proofForBSealed(uint8_t *plain) const override { plain[common::kServerProofBytes] ^= 0x01; }
};

// One write's proofs (the first, or the second) go out seconds late: a
// straggler.
class LateProofs : public client::WriteFaults {
 public:
  explicit LateProofs(int lateWrite) : lateWrite_(lateWrite) {}

 private:
  void proofsReady() const override {
    if (++writes_ == lateWrite_) std::this_thread::sleep_for(std::chrono::seconds(kLateProofsSeconds));
  }
  static constexpr int kLateProofsSeconds = 5;
  const int lateWrite_;
  mutable int writes_ = 0;
};

template <typename T>
std::unique_ptr<client::WriteFaults> make() {
  return std::make_unique<T>();
}

}  // namespace

std::unique_ptr<client::WriteFaults> writeFaultsNamed(const std::string &name) {
  static const std::map<std::string, std::function<std::unique_ptr<client::WriteFaults>()>> kFaults = {
      {"wrong-row-proof", make<WrongRowProof>}, {"tamper-sealed", make<TamperSealed>},
      {"bad-key-a", make<BadKeyA>},             {"bad-key-b", make<BadKeyB>},
      {"flood", make<Flood>},                   {"other-audit-seed-b", make<OtherAuditSeedB>},
      {"late-proofs", [] { return std::make_unique<LateProofs>(1); }},
      {"late-second-proofs", [] { return std::make_unique<LateProofs>(2); }},
  };
  const auto found = kFaults.find(name);
  if (found == kFaults.end())
    throw common::ClientError(std::string("unknown ") + kClientFaultVariable + " value " + name);
  return found->second();
}

std::unique_ptr<client::WriteFaults> writeFaultsFromEnvironment() {
  const char *value = std::getenv(kClientFaultVariable);
  if (!value || !*value) return std::make_unique<client::WriteFaults>();
  return writeFaultsNamed(value);
}

}  // namespace faults
