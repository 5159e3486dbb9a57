// One published round as the board shows it: the READ table (table A XOR
// table B, public by design) decoded into its posts by topic, with the
// round's counts, and its answers to readers made once, when the round is
// taken in. Of the table it keeps the rows in use only (a table of 2^20
// rows holds a few thousand posts), and gives the whole table back in
// pieces. A BoardRound is never changed after it is made, so readers on
// any thread share it without a lock.
#ifndef SERVER_BOARD_ROUND_H
#define SERVER_BOARD_ROUND_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "posting/common/protocol.h"

namespace posting::server {

// What the leader knows of a round when its READ table is made.
struct RoundRecord {
  uint64_t round = 0;
  int64_t unixTime = 0;  // seconds since 1970, when the table was made
  uint64_t writers = 0;  // clients whose writes went into it
  std::shared_ptr<const common::Bytes> table;
};

struct BoardRound {
  uint64_t round = 0;
  int64_t unixTime = 0;
  uint64_t writers = 0;
  size_t rows = 0, dataLen = 0;
  std::vector<uint32_t> rowsInUse;  // the rows that are not all zero, in order,
  common::Bytes inUseBytes;       // and their bytes, dataLen each
  size_t garbledRows = 0;
  size_t posts = 0;
  std::string summaryJson;  // its entry in GET /api/rounds
  std::string postsJson;    // GET /api/rounds/N

  size_t tableBytes() const { return rows * dataLen; }
  // Bytes [offset, offset + n) of the READ table into out (the rows not in
  // use as zeros); the range must lie within tableBytes().
  void copyTable(size_t offset, size_t n, uint8_t *out) const;
};

// The round of record, its table holding rows of dataLen bytes (its size a
// multiple of dataLen). Decodes every row in use; a post's text and topic
// are kept as text, and bytes that are not UTF-8 become U+FFFD in the JSON.
std::shared_ptr<const BoardRound> boardRound(const RoundRecord &record, size_t dataLen);
// The same from a round's rows in use (its fields up to inUseBytes set; the
// rows in increasing order, each below rows), as its file holds them.
std::shared_ptr<const BoardRound> boardRound(BoardRound kept);

// "N" as a round number: decimal digits only, no leading zero, no more than
// 2^64 - 1; false otherwise.
bool parseRoundNumber(const std::string &text, uint64_t &round);

}  // namespace posting::server

#endif
