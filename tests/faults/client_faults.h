// The faults a test client commits in its writes, by name, as
// DPF_CLIENT_FAULT names them to client_with_faults. Each changes only what
// the client sends.
#ifndef TESTS_FAULTS_CLIENT_FAULTS_H
#define TESTS_FAULTS_CLIENT_FAULTS_H

#include <memory>
#include <string>

#include "posting/client/write_faults.h"

namespace faults {

constexpr const char *kClientFaultVariable = "DPF_CLIENT_FAULT";

// The writes' faults of name:
//   wrong-row-proof     every proof is made for the row after the written
//                       one (the same row when numRows is 1)
//   tamper-sealed       one bit of every sealed key B is flipped
//   bad-key-a, bad-key-b  every key A (or key B) goes with a control-bit
//                       byte of 2, which no well-formed key holds
//   flood               every pair writes the row into every row (one root
//                       seed, no seed corrections, both bit corrections 1)
//   other-audit-seed-b  every audit seed sealed for server B has one bit
//                       flipped from the one the leader sent
//   late-proofs         the first write's proofs go out 5 s after its seed
//                       came (a straggler)
//   late-second-proofs  the same for the second write
// Throws posting::common::ClientError for any other name.
std::unique_ptr<posting::client::WriteFaults> writeFaultsNamed(const std::string &name);

// The faults kClientFaultVariable names; none when it is unset or empty.
std::unique_ptr<posting::client::WriteFaults> writeFaultsFromEnvironment();

}  // namespace faults

#endif
