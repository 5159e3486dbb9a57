// The writes a server holds between a key's arrival and the verdict, one
// per writer: each key checked when it arrives, audited at most once, and
// wiped when its write ends.
#ifndef SERVER_PENDING_WRITES_H
#define SERVER_PENDING_WRITES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "secret_bytes.h"
#include "table_share.h"

namespace posting::server {

// Threads: one caller at a time: the share that holds it, under its lock.
class PendingWrites {
 public:
  explicit PendingWrites(size_t dataLen) : dataLen_(dataLen) {}

  // Checks the n bytes at key with checkDPFKey (128 levels, the data
  // length) and holds them as the writer's write, dropping the one it had.
  // False, with nothing held for the writer, when the key is malformed.
  bool take(uint32_t writer, const uint8_t *key, size_t n);
  // The writer's key for its one audit; null when it holds none or the
  // write has been audited already.
  const std::vector<uint8_t> *toAudit(uint32_t writer);
  // The writers whose writes verdicts accept (a writer's first verdict
  // counts) and who hold one, in the verdicts' order.
  std::vector<uint32_t> acceptedWriters(const TableShare::Verdicts &verdicts) const;
  // Their keys, valid until end(verdicts) drops them all.
  std::vector<const uint8_t *> accepted(const TableShare::Verdicts &verdicts) const;
  // Ends the writes of verdicts as end does, and hands out the keys of
  // those accepted, in the verdicts' order.
  std::vector<SecretBytes> takeAccepted(const TableShare::Verdicts &verdicts);
  // The writer's key; null when it holds none.
  const std::vector<uint8_t> *key(uint32_t writer) const;
  void end(const TableShare::Verdicts &verdicts);

  bool any() const { return !writes_.empty(); }
  bool has(uint32_t writer) const { return writes_.count(writer) != 0; }

 private:
  struct Write {
    SecretBytes key;
    bool audited = false;
  };

  size_t dataLen_;
  std::map<uint32_t, Write> writes_;
};

}  // namespace posting::server

#endif
