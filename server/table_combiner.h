// Table A XOR table B, the table every client's READ sends: one server's
// table is XORed into the other's, part after part in row order, a word at a
// time on several threads, and the rows then in use (not all zero) are
// counted in the same pass. Parts need not end at row boundaries.
#ifndef SERVER_TABLE_COMBINER_H
#define SERVER_TABLE_COMBINER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace posting::server {

class TableCombiner {
 public:
  // XORs into table, rows of dataLen bytes (dataLen > 0), on up to threads
  // threads.
  TableCombiner(std::vector<uint8_t> &table, size_t dataLen, int threads);

  // XORs the n bytes at part into the table at byte offset, which must be
  // where the last part ended (0 for the first); throws std::logic_error
  // otherwise, or when the part runs past the table.
  void xorPart(size_t offset, const uint8_t *part, size_t n);

  // The rows, among those every byte of which has been combined, that are
  // not all zero.
  size_t rowsInUse() const { return rowsInUse_; }

 private:
  size_t xorRows(uint8_t *into, const uint8_t *from, size_t rows) const;

  std::vector<uint8_t> &table_;
  size_t dataLen_;
  int threads_;
  size_t next_ = 0;          // the byte offset the next part starts at
  bool rowInUse_ = false;    // whether the row under way has a nonzero byte so far
  size_t rowsInUse_ = 0;
};

}  // namespace posting::server

#endif
