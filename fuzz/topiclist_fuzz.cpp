// Feeds arbitrary bytes to the topic-list reader as a stream of reads whose
// sizes come from the input, and checks that the scanner finds the same end
// of the value, and the reader the same list, however the bytes are split;
// lists up to the reader's bound (1 MiB) and past it. A list the leader's
// check lets through must reach the client whole.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "posting/common/client_error.h"
#include "posting/common/topic_list.h"
#include "refusal.h"

using namespace posting;

namespace {

// Delivers data in reads whose sizes cycle through sizes (1 to 16 bytes each).
class SplitSource : public common::ByteSource {
 public:
  SplitSource(const uint8_t *data, size_t n, const uint8_t *sizes, size_t sizeCount)
      : data_(data), n_(n), sizes_(sizes), sizeCount_(sizeCount) {}
  size_t readSome(uint8_t *out, size_t capacity) override {
    if (at_ == n_) return 0;
    size_t take = sizeCount_ ? 1 + sizes_[reads_++ % sizeCount_] % 16 : n_ - at_;
    take = std::min({take, capacity, n_ - at_});
    std::copy_n(data_ + at_, take, out);
    at_ += take;
    return take;
  }
  std::string failure() const override { return "end"; }

 private:
  const uint8_t *data_;
  size_t n_;
  const uint8_t *sizes_;
  size_t sizeCount_;
  size_t at_ = 0;
  size_t reads_ = 0;
};

// Scans data with reads of the given sizes; returns the state and the bytes
// of the value.
std::pair<common::JsonValueScanner::State, size_t> scan(const uint8_t *data, size_t n, const uint8_t *sizes,
                                                        size_t sizeCount) {
  common::JsonValueScanner scanner;
  size_t used = 0;
  for (size_t at = 0, read = 0; at < n && scanner.state() == common::JsonValueScanner::State::Incomplete;) {
    const size_t take = std::min(n - at, sizeCount ? 1 + sizes[read++ % sizeCount] % 16 : n);
    used += scanner.feed(data + at, take);
    at += take;
  }
  return {scanner.state(), used};
}

}  // namespace

// Input: one byte k, then k bytes of read sizes, then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size == 0) return 0;
  const size_t sizeCount = std::min<size_t>(input[0] % 8, size - 1);
  const uint8_t *sizes = input + 1;
  const uint8_t *data = sizes + sizeCount;
  const size_t n = size - 1 - sizeCount;

  const auto whole = scan(data, n, nullptr, 0);
  const auto split = scan(data, n, sizes, sizeCount);
  if (whole.first != split.first) std::abort();
  if (whole.first == common::JsonValueScanner::State::Complete && whole.second != split.second) std::abort();

  // However the reads fall, the list is that of the value's bytes; a stream
  // that ends first, or a value that runs past the bound, is an error, and
  // text that opens no value (within the bound) gives nothing.
  SplitSource source(data, n, sizes, sizeCount);
  bool failed = false;
  std::vector<std::string> topics;
  try {
    topics = common::receiveTopicList(source);
  } catch (const common::ClientError &) {
    failed = true;
  }
  switch (whole.first) {
    case common::JsonValueScanner::State::Complete:
      if (whole.second > common::kTopicListBound ? !failed
                                                 : failed || topics != common::decodeTopicList(data, whole.second))
        std::abort();
      break;
    case common::JsonValueScanner::State::Undelimited:
      if (whole.second >= common::kTopicListBound ? !failed : failed || !topics.empty()) std::abort();
      break;
    case common::JsonValueScanner::State::Incomplete:
      if (!failed) std::abort();
      break;
  }
  // A list that a leader may send is one value to its last byte, and reaches
  // the client whole, however the reads fall.
  const std::string text(reinterpret_cast<const char *>(data), n);
  if (testing_support::refusalOf([&] { common::checkTopicList(text); }).empty() &&
      (whole.first != common::JsonValueScanner::State::Complete || whole.second != n || failed ||
       topics != common::decodeTopicList(data, n)))
    std::abort();
  return 0;
}
