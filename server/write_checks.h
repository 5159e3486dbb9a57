// The checks of a write on both servers' parts of its audit: each server
// runs them itself, the leader on the follower's part and the follower on
// the leader's, and both come to the same verdict from the same parts.
#ifndef SERVER_WRITE_CHECKS_H
#define SERVER_WRITE_CHECKS_H

#include "table_share.h"

namespace posting::server {

// The first check that fails, in the order they run.
enum class WriteCheck { kPasses, kSketchProof, kCorrectionWords, kRowTags };

// Which check fails for server A's part a and server B's part b: the
// sketch proof, the keys' correction words and row-tag correction, or the
// row-tag digests; kPasses when the write changes one row.
WriteCheck failedWriteCheck(const TableShare::Audit &a, const TableShare::Audit &b);

// The line that says a check failed ("the row tags differ"); "" for kPasses.
const char *writeCheckText(WriteCheck check);

}  // namespace posting::server

#endif
