// The client's check of its own post in a READ's table: whether the row it
// wrote came back as written, empty, or overwritten. The row is the client's
// secret, so the check reads the table without an address or a branch that
// depends on it.
#ifndef CLIENT_OWN_ROW_H
#define CLIENT_OWN_ROW_H

#include <cstddef>
#include <cstdint>

namespace posting::client {

enum class RowBack { AsWritten = 0, Empty = 1, Overwritten = 2 };

// What the table (rows rows of rowLen bytes) holds at rowIndex (below rows)
// compared with the rowLen bytes at written: the same bytes, all zero bytes,
// or anything else.
RowBack rowBack(const uint8_t *table, size_t rows, size_t rowLen, size_t rowIndex, const uint8_t *written);

}  // namespace posting::client

#endif
