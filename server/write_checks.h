// The checks of a write on both servers' parts of its audit: each server
// runs them itself, the leader on the follower's part and the follower on
// the leader's, and both come to the same verdict from the same parts.
#ifndef SERVER_WRITE_CHECKS_H
#define SERVER_WRITE_CHECKS_H

#include "table_share.h"

namespace devserver {

// Which check fails for server A's part a and server B's part b: the
// sketch proof, the keys' correction words and row-tag correction, or the
// row-tag digests; nullptr when the write changes one row.
const char *writeCheckFailure(const TableShare::Audit &a, const TableShare::Audit &b);

}  // namespace devserver

#endif
