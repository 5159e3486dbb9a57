// Feeds arbitrary bytes to the key stream reader, one key after another until
// the stream is broken, and to the post decoder. Whatever reads back must
// encode and read back to the same thing, and a reader must never take more
// than the stream holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/byte_reader.h"
#include "lib/keystream.h"
#include "lib/records.h"

namespace {

void checkKeyRoundTrip(const wire::RsaPublicKey &key) {
  const std::vector<uint8_t> again = wire::encodeKeyStream(key);
  wire::BufferReader in(again);
  wire::RsaPublicKey back;
  std::string why;
  if (wire::readKeyStream(in, back, why) != wire::StreamStatus::Ok || back.modulus != key.modulus ||
      back.exponent != key.exponent || in.consumed() != again.size())
    abort();
}

void checkTweetRoundTrip(const lib::Tweet &tweet) {
  const std::vector<uint8_t> again = lib::encodeTweet(tweet);
  lib::Tweet back;
  std::string why;
  if (!lib::decodeTweet(again.data(), again.size(), back, why) || !(back == tweet)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wire::BufferReader in(data, size);
  for (;;) {
    wire::RsaPublicKey key;
    std::string why;
    const size_t before = in.consumed();
    const wire::StreamStatus status = wire::readKeyStream(in, key, why);
    if (in.consumed() > size) abort();
    if (status == wire::StreamStatus::Broken) break;
    if (in.consumed() == before) abort();  // every key stream takes a message
    if (status == wire::StreamStatus::Ok) checkKeyRoundTrip(key);
  }
  lib::Tweet tweet;
  std::string why;
  if (lib::decodeTweet(data, size, tweet, why)) checkTweetRoundTrip(tweet);
  return 0;
}
