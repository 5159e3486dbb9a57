// Writes the seed corpus of the fuzz target of the messages between a
// sharded server's ranks (see shardorders_input.h): the orders of a share's
// life (Start with and without a PRG key, Audit and Settle with genuine
// keys, of one write and of two, an empty Settle, Read, Combine, Clear,
// Stop) for rows of 256 bytes and of 64 KiB, and orders rank 0 would not
// send (a short Audit, an Audit of one write too many, a Clear with a
// payload, an unknown order, a flag of 2); and rows in parts, whole, with
// a part cut short and with one too long.
// Usage: shardorders_seeds DIR
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dpf/dpf.h"
#include "fuzz_seeds.h"
#include "posting/common/protocol.h"
#include "posting/server/shard_orders.h"
#include "shardorders_input.h"

using namespace posting;

namespace {

using namespace server;
using Bytes = std::vector<uint8_t>;

class Orders {
 public:
  Orders() : bytes_{shardorders_fuzz::kOrders} {}
  Orders &order(ShardOrder order, const Bytes &payload = {}, bool flag = false) {
    const OrderHeader header = encodeOrderHeader(order, flag, payload.size());
    bytes_.insert(bytes_.end(), header.begin(), header.end());
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    return *this;
  }
  Orders &raw(const Bytes &bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const Bytes &bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

Bytes genuineKey(size_t dataLen, int row) {
  const Bytes data(dataLen, 0x61);
  uint8_t *a = nullptr, *b = nullptr;
  genDPF(ctx, DPF_MAX_LEVELS, static_cast<uint128_t>(row), static_cast<int>(dataLen), data.data(), &a, &b);
  if (!a || !b) std::abort();
  const Bytes key(a, a + DPF_KEY_BYTES(DPF_MAX_LEVELS, dataLen));
  std::free(a);
  std::free(b);
  return key;
}

Bytes audit(const Bytes &key) {
  const Bytes seed(16, 0x5a), foldSeed(16, 0x3c), correction(16, 0x0f);
  return encodeAudit(seed.data(), foldSeed.data(), correction.data(), key);
}

Bytes rowsParts(size_t bytes, uint8_t partByte, const std::vector<size_t> &parts) {
  Bytes input = {shardorders_fuzz::kRowsParts, static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(bytes),
                 partByte};
  for (size_t part : parts) {
    common::appendBigEndian(input, part, shardorders_fuzz::kPartLengthBytes);
    input.insert(input.end(), part, static_cast<uint8_t>(part));
  }
  return input;
}

fuzz_seeds::Seeds makeSeeds() {
  initializeCipher();
  fuzz_seeds::Seeds seeds;
  for (size_t dataLen : {size_t{256}, size_t{65536}}) {
    const std::string shape = "-" + std::to_string(dataLen);
    const Bytes start = encodeStart({8, dataLen, std::nullopt});
    const Bytes key = genuineKey(dataLen, 3), other = genuineKey(dataLen, 5);
    Bytes two = key;
    two.insert(two.end(), other.begin(), other.end());
    Bytes twoAudits = audit(key);
    const Bytes otherAudit = audit(other);
    twoAudits.insert(twoAudits.end(), otherAudit.begin(), otherAudit.end());
    seeds.push_back({"life" + shape, Orders()
                                         .order(ShardOrder::Start, start)
                                         .order(ShardOrder::Audit, audit(key))
                                         .order(ShardOrder::Audit, twoAudits)
                                         .order(ShardOrder::Settle, two, true)
                                         .order(ShardOrder::Settle)
                                         .order(ShardOrder::Read)
                                         .order(ShardOrder::Combine)
                                         .order(ShardOrder::Clear)
                                         .order(ShardOrder::Stop)
                                         .bytes()});
    Bytes shortAudit = audit(key);
    shortAudit.pop_back();
    seeds.push_back({"short-audit" + shape,
                     Orders().order(ShardOrder::Start, start).order(ShardOrder::Audit, shortAudit).bytes()});
  }
  const Bytes start = encodeStart({8, 256, std::string("000102030405060708090a0b0c0d0e0f")});
  const Bytes one = audit(genuineKey(256, 3));
  Bytes tooMany;
  for (size_t i = 0; i <= kMaxAuditsPerOrder; ++i) tooMany.insert(tooMany.end(), one.begin(), one.end());
  seeds.push_back(
      {"audits-too-many", Orders().order(ShardOrder::Start, start).order(ShardOrder::Audit, tooMany).bytes()});
  seeds.push_back({"prg-key", Orders().order(ShardOrder::Start, start).order(ShardOrder::Clear).bytes()});
  seeds.push_back(
      {"clear-with-payload", Orders().order(ShardOrder::Start, start).order(ShardOrder::Clear, {1}).bytes()});
  seeds.push_back({"unknown-order", Orders().order(ShardOrder::Start, start).raw({9, 0, 0, 0, 0, 0}).bytes()});
  seeds.push_back({"flag-2", Orders().order(ShardOrder::Start, start).raw({3, 2, 0, 0, 0, 0}).bytes()});
  seeds.push_back({"no-start", Orders().order(ShardOrder::Read).bytes()});
  seeds.push_back({"rows-whole", rowsParts(1000, 255, {256, 256, 256, 232})});
  seeds.push_back({"rows-cut", rowsParts(1000, 255, {256, 200})});
  seeds.push_back({"rows-long", rowsParts(300, 99, {100, 100, 101})});

  return seeds;
}

}  // namespace

int main(int argc, char **argv) { return fuzz_seeds::writeSeeds(argc, argv, makeSeeds); }
