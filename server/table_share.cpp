/*
 * Supplies the default ways to audit a batch, one request after another, and to combine two
 * tables, by streaming this one through a TableCombiner.
 */
#include "table_share.h"

#include "table_combiner.h"

namespace posting::server {

std::vector<bool> TableShare::auditAll(const std::vector<AuditRequest> &requests) {
  std::vector<bool> made;
  for (const AuditRequest &r : requests) made.push_back(audit(r.writer, r.seed, r.foldSeed, r.proof, r.n, *r.out));
  return made;
}

size_t TableShare::combineInto(std::vector<uint8_t> &other, size_t dataLen, int threads) {
  TableCombiner combiner(other, dataLen, threads);
  // xorPart throws unless the parts arrive back to back from offset 0.
  readTable([&combiner](size_t offset, const uint8_t *part, size_t n) { combiner.xorPart(offset, part, n); });
  clearTable();
  return combiner.rowsInUse();
}

}  // namespace posting::server
