// A post as one row of the servers' table. A row of dataLen bytes holds:
//   2 bytes   L, the length of the encoded post, most significant first
//   L bytes   the post (posting::records::encodeTweet, self-describing)
//   8 bytes   the first 8 bytes of SHA-256 over the 2 + L bytes before them
//   the rest  zero
// An all-zero row is empty (cover writes and untouched rows). Any other row
// that does not follow this layout exactly, above all the exclusive or of two
// posts that were written to the same row, is garbled.
#ifndef CLIENT_POST_ROW_H
#define CLIENT_POST_ROW_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "posting/records/records.h"

namespace posting::common {

constexpr size_t kRowLengthBytes = 2;
constexpr size_t kRowCheckBytes = 8;
constexpr size_t kRowOverheadBytes = kRowLengthBytes + kRowCheckBytes;

// The longest topic name, in bytes, that every row of smallestRowBytes holds.
constexpr size_t kLongestNormalTopic = 32;

// The row bytes that a post needs: its encoding plus kRowOverheadBytes.
size_t rowBytesFor(const records::Tweet &post);
// rowBytesFor an empty text under a topic of kLongestNormalTopic bytes in the
// last round a round field holds: a row this long holds a post under any
// topic of up to that length in every round (the round field grows with the
// round), though a text needs more room.
size_t smallestRowBytes();

// Writes post into row (resized to dataLen bytes). Returns false, with row
// unchanged, when the post needs more than dataLen bytes (rowBytesFor says
// how many) or its encoding is longer than the length field holds. The
// digest work is that of dataLen bytes, whatever the post's length.
bool encodeRow(const records::Tweet &post, size_t dataLen, std::vector<uint8_t> &row);

enum class RowContent { Empty, Post, Garbled };

// What the dataLen bytes at row hold; post is filled for RowContent::Post
// and undefined otherwise. Never reads outside the row.
RowContent decodeRow(const uint8_t *row, size_t dataLen, records::Tweet &post);

}  // namespace posting::common

#endif
