// Writes the seed corpus of the post-row fuzz target (see postrow_fuzz.cpp):
// rows that encodeRow made for a few posts and row lengths (up to 64 KiB),
// with and without the check flag, an empty row, a garbled one and one cut
// short.
// Usage: postrow_seeds DIR
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_seeds.h"
#include "posting/common/post_row.h"
#include "posting/common/protocol.h"

using namespace posting;

namespace {

std::vector<uint8_t> input(uint8_t flags, const std::vector<uint8_t> &row) {
  std::vector<uint8_t> bytes = {flags};
  common::appendBigEndian(bytes, row.size(), 3);
  bytes.insert(bytes.end(), row.begin(), row.end());
  return bytes;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const struct {
    const char *topic, *text;
    int64_t round;
    size_t dataLen;
  } posts[] = {{"news", "hello", 0, 160}, {"", "", 0, 117}, {"sport", "caf\xc3\xa9 \x01\n\\", -5, 256},
               {"weather", "rain\x7f then sun", 1LL << 40, 1024},
               {"news", "the longest row", 7, 65536}};
  int written = 0;
  bool ok = true;
  for (const auto &p : posts) {
    records::Tweet post;
    post.TopicPointer = p.topic;
    post.Text = p.text;
    post.RoundPosted = p.round;
    std::vector<uint8_t> row;
    if (!common::encodeRow(post, p.dataLen, row)) return 1;
    for (uint8_t flags : {0, 1}) ok &= fuzz_seeds::writeSeed(argv[1], "post" + std::to_string(written++), input(flags, row));
  }
  ok &= fuzz_seeds::writeSeed(argv[1], "empty", input(0, std::vector<uint8_t>(117)));
  ok &= fuzz_seeds::writeSeed(argv[1], "garbled", input(1, std::vector<uint8_t>(117, 0x33)));
  ok &= fuzz_seeds::writeSeed(argv[1], "short", input(1, {0x00, 0x05, 0x01}));
  if (!ok) {
    std::fprintf(stderr, "cannot write the seeds in %s\n", argv[1]);
    return 1;
  }
  std::printf("%d seeds in %s\n", written + 3, argv[1]);
  return 0;
}
