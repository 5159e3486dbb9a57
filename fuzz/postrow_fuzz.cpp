// Feeds arbitrary bytes to the decoder of the rows that a client reads back
// (decodeRow), as one row of a chosen length. Input: a flags byte (bit 0: put
// the right check after the encoded post, so that the post decoder behind it
// is reached), three bytes of row length (big-endian, modulo 65537: up to
// the longest row, 64 KiB), then the row's bytes, zero-padded or cut to that
// length. A row that decodes as a
// post must encode again, to a row that decodes to the same post, and must
// show on one output line without control bytes.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "posting/client/posts.h"
#include "posting/common/post_row.h"
#include "posting/common/protocol.h"

using namespace posting;

namespace {

constexpr size_t kHeaderBytes = 4;

// Writes the check that encodeRow would write after the length field and the
// post it announces, when they fit the row.
void putCheck(std::vector<uint8_t> &row) {
  if (row.size() < common::kRowOverheadBytes) return;
  const size_t encodedLen = size_t{row[0]} << 8 | row[1];
  if (encodedLen > row.size() - common::kRowOverheadBytes) return;
  const size_t checked = common::kRowLengthBytes + encodedLen;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(row.data(), checked, digest, &digestLen, EVP_sha256(), nullptr) != 1) abort();
  std::copy_n(digest, common::kRowCheckBytes, row.begin() + static_cast<long>(checked));
}

bool showsOnOneLine(const std::string &text) {
  const std::string shown = common::printable(text);
  return std::none_of(shown.begin(), shown.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const bool withCheck = data[0] & 1;
  const size_t dataLen = common::loadBigEndian(data + 1, kHeaderBytes - 1) % (common::kMaxDataLen + 1);
  std::vector<uint8_t> row(data + kHeaderBytes, data + std::min(size, kHeaderBytes + dataLen));
  row.resize(dataLen);
  if (withCheck) putCheck(row);

  records::Tweet post;
  if (common::decodeRow(row.data(), row.size(), post) != common::RowContent::Post) return 0;
  if (!showsOnOneLine(post.TopicPointer) || !showsOnOneLine(post.Text)) abort();
  std::vector<uint8_t> again;
  if (!common::encodeRow(post, dataLen, again)) abort();
  records::Tweet back;
  if (common::decodeRow(again.data(), again.size(), back) != common::RowContent::Post || !(back == post)) abort();
  return 0;
}
