// Feeds arbitrary bytes to the key stream reader, one key after another until
// the stream is broken, and to the post decoder. Whatever reads back must
// encode and read back to the same thing, and a reader must never take more
// than the stream holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "posting/records/byte_reader.h"
#include "posting/records/keystream.h"
#include "posting/records/records.h"

using namespace posting;

namespace {

void checkKeyRoundTrip(const records::RsaPublicKey &key) {
  const std::vector<uint8_t> again = records::encodeKeyStream(key);
  records::BufferReader in(again);
  records::RsaPublicKey back;
  std::string why;
  if (records::readKeyStream(in, back, why) != records::StreamStatus::Ok || back.modulus != key.modulus ||
      back.exponent != key.exponent || in.consumed() != again.size())
    abort();
}

void checkTweetRoundTrip(const records::Tweet &tweet) {
  const std::vector<uint8_t> again = records::encodeTweet(tweet);
  records::Tweet back;
  std::string why;
  if (!records::decodeTweet(again.data(), again.size(), back, why) || !(back == tweet)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  records::BufferReader in(data, size);
  for (;;) {
    records::RsaPublicKey key;
    std::string why;
    const size_t before = in.consumed();
    const records::StreamStatus status = records::readKeyStream(in, key, why);
    if (in.consumed() > size) abort();
    if (status == records::StreamStatus::Broken) break;
    if (in.consumed() == before) abort();  // every key stream takes a message
    if (status == records::StreamStatus::Ok) checkKeyRoundTrip(key);
  }
  records::Tweet tweet;
  std::string why;
  if (records::decodeTweet(data, size, tweet, why)) checkTweetRoundTrip(tweet);
  return 0;
}
