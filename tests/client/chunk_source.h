// A byte source for tests that delivers fixed chunks, one per read, as a
// connection delivers records; a chunk longer than the read's capacity is
// split. After the last chunk it reports the end of the stream.
#ifndef TESTS_CLIENT_CHUNK_SOURCE_H
#define TESTS_CLIENT_CHUNK_SOURCE_H

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "posting/common/byte_source.h"

class ChunkSource : public posting::common::ByteSource {
 public:
  static constexpr const char *kEndText = "end of test stream";

  explicit ChunkSource(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}

  size_t readSome(uint8_t *out, size_t capacity) override {
    ++reads_;
    if (chunks_.empty()) {
      failure_ = kEndText;
      return 0;
    }
    std::string &chunk = chunks_.front();
    const size_t take = std::min(capacity, chunk.size());
    std::memcpy(out, chunk.data(), take);
    chunk.erase(0, take);
    if (chunk.empty()) chunks_.pop_front();
    return take;
  }
  std::string failure() const override { return failure_; }

  int reads() const { return reads_; }
  size_t chunksLeft() const { return chunks_.size(); }

 private:
  std::deque<std::string> chunks_;
  std::string failure_;
  int reads_ = 0;
};

#endif
