// Writes the seed corpus of the key-stream fuzz target (see
// keystream_fuzz.cpp): key streams of a 2048-bit key in the client's layout
// and with extra fields, two streams back to back, and the streams whose
// value message is the longest the reader takes (64 KiB) and a byte longer.
// Usage: keystream_seeds DIR
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_seeds.h"
#include "posting/records/byte_reader.h"
#include "posting/records/keystream.h"

using namespace posting;

namespace {

using Bytes = std::vector<uint8_t>;

records::RsaPublicKey keyOf(size_t modulusBytes) {
  records::RsaPublicKey key;
  key.modulus.assign(modulusBytes, 0xc5);
  key.exponent = 65537;
  return key;
}

bool readable(size_t modulusBytes) {
  const Bytes stream = records::encodeKeyStream(keyOf(modulusBytes));
  records::BufferReader in(stream);
  records::RsaPublicKey key;
  std::string why;
  return records::readKeyStream(in, key, why) == records::StreamStatus::Ok;
}

// The longest modulus whose key stream the reader takes.
size_t longestModulus() {
  size_t lo = 256, hi = 2 * records::kMaxKeyStreamMessage;  // readable(lo), !readable(hi)
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (readable(mid) ? lo : hi) = mid;
  }
  return lo;
}

fuzz_seeds::Seeds makeSeeds() {
  const records::RsaPublicKey key = keyOf(256);
  const Bytes once = records::encodeKeyStream(key);
  Bytes twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  records::KeyStreamLayout other;
  other.extraFields = true;
  other.firstTypeId = 100;
  const size_t longest = longestModulus();
  return {{"key", once},
          {"key-extra-fields", records::encodeKeyStream(key, other)},
          {"two-keys", twice},
          {"longest-message", records::encodeKeyStream(keyOf(longest))},
          {"message-too-long", records::encodeKeyStream(keyOf(longest + 1))}};
}

}  // namespace

int main(int argc, char **argv) { return fuzz_seeds::writeSeeds(argc, argv, makeSeeds); }
