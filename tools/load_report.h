// posting_load's report: one line per round of what its clients saw, and a
// last line on the clients themselves.
#ifndef TOOLS_LOAD_REPORT_H
#define TOOLS_LOAD_REPORT_H

#include <string>
#include <vector>

#include "load_client.h"

namespace posting::tools {

// One line per round any client wrote or read in, in order:
//
//   round R: accepted A, rejected J, left out L; rows back B of C; verdict ms
//   p50 . p90 . p99 . max .; READ after verdict ms p50 . max .; next round
//   after READ ms p50 . max .; round S s
//
// (one line). The counts are of every write. The rest is of the clients
// not asked to misbehave: the rows back, of their accepted writes (a cover
// write counts) in the tables they took; the times ("-" where none has
// one), a write's verdict
// from its proofs going out, the READ's table taken after the client's last
// verdict of the round, the next round's first WRITE after the table of
// this one; the round's time from its first WRITE to the last table taken.
std::vector<std::string> roundLines(const std::vector<ClientRun> &runs);

// "clients N: connected C, ended with DONE E, ended before DONE F
// (misbehaving M); connected within S s" and, when any ended before DONE
// without being asked to misbehave, "; first failure: why".
std::string clientsLine(const std::vector<ClientRun> &runs, LoadClock::time_point start);

}  // namespace posting::tools

#endif
