// One published round as the board shows it: the READ table (table A XOR
// table B, public by design) decoded into its posts by topic, with the
// round's counts, and its answers to readers made once, when the round is
// taken in. A BoardRound is never changed after it is made, so readers on
// any thread share it without a lock.
#ifndef SERVER_BOARD_ROUND_H
#define SERVER_BOARD_ROUND_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol.h"

namespace devserver {

// What the leader knows of a round when its READ table is made.
struct RoundRecord {
  uint64_t round = 0;
  int64_t unixTime = 0;  // seconds since 1970, when the table was made
  uint64_t writers = 0;  // clients whose writes went into it
  std::shared_ptr<const protocol::Bytes> table;
};

struct BoardRound {
  RoundRecord record;
  size_t rows = 0, dataLen = 0;
  size_t rowsInUse = 0;  // rows that are not all zero
  size_t garbledRows = 0;
  size_t posts = 0;
  std::string summaryJson;  // its entry in GET /api/rounds
  std::string postsJson;    // GET /api/rounds/N
};

// The round of record, its table holding rows of dataLen bytes (its size a
// multiple of dataLen). Decodes every row; a post's text and topic are kept
// as text, and bytes that are not UTF-8 become U+FFFD in the JSON.
std::shared_ptr<const BoardRound> boardRound(RoundRecord record, size_t dataLen);

// "N" as a round number: decimal digits only, no leading zero, no more than
// 2^64 - 1; false otherwise.
bool parseRoundNumber(const std::string &text, uint64_t &round);

}  // namespace devserver

#endif
