#include "post_row.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>

namespace posting::common {

namespace {

// The largest length that two bytes hold; 0x10000 would be stored as 0.
constexpr size_t kMaxEncodedPost = 0xFFFF;

using Check = std::array<uint8_t, kRowCheckBytes>;

// The check over the length field and the encoding that follows it.
Check checkOf(const uint8_t *lengthAndPost, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(lengthAndPost, n, digest, &digestLen, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  Check check;
  std::copy_n(digest, check.size(), check.begin());
  return check;
}

}  // namespace

size_t rowBytesFor(const records::Tweet &post) { return records::encodeTweet(post).size() + kRowOverheadBytes; }

size_t smallestRowBytes() {
  static const size_t smallest = [] {
    records::Tweet post;
    post.TopicPointer.assign(kLongestNormalTopic, 't');
    post.RoundPosted = std::numeric_limits<int64_t>::max();
    return rowBytesFor(post);
  }();
  return smallest;
}

bool encodeRow(const records::Tweet &post, size_t dataLen, std::vector<uint8_t> &row) {
  const std::vector<uint8_t> encoded = records::encodeTweet(post);
  if (encoded.size() > kMaxEncodedPost || encoded.size() + kRowOverheadBytes > dataLen) return false;
  row.assign(dataLen, 0);
  row[0] = static_cast<uint8_t>(encoded.size() >> 8);
  row[1] = static_cast<uint8_t>(encoded.size());
  std::copy(encoded.begin(), encoded.end(), row.begin() + kRowLengthBytes);
  const size_t checked = kRowLengthBytes + encoded.size();
  const Check check = checkOf(row.data(), checked);
  std::copy(check.begin(), check.end(), row.begin() + static_cast<long>(checked));
  // The zero bytes after the check are digested too, and the digest dropped:
  // every row of dataLen bytes then costs the same digest work, so the time
  // to encode one does not tell how long its post is.
  checkOf(row.data() + checked + kRowCheckBytes, dataLen - checked - kRowCheckBytes);
  return true;
}

RowContent decodeRow(const uint8_t *row, size_t dataLen, records::Tweet &post) {
  const uint8_t *end = row + dataLen;
  if (std::all_of(row, end, [](uint8_t b) { return b == 0; })) return RowContent::Empty;
  if (dataLen < kRowOverheadBytes) return RowContent::Garbled;
  const size_t encodedLen = size_t{row[0]} << 8 | row[1];
  if (encodedLen == 0 || encodedLen > dataLen - kRowOverheadBytes) return RowContent::Garbled;
  const size_t checked = kRowLengthBytes + encodedLen;
  const Check check = checkOf(row, checked);
  if (!std::equal(check.begin(), check.end(), row + checked)) return RowContent::Garbled;
  if (!std::all_of(row + checked + kRowCheckBytes, end, [](uint8_t b) { return b == 0; })) return RowContent::Garbled;
  std::string why;
  return records::decodeTweet(row + kRowLengthBytes, encodedLen, post, why) ? RowContent::Post : RowContent::Garbled;
}

}  // namespace posting::common
