// The seam through which a test build of the client makes its writes
// faulty. Every hook of WriteFaults itself leaves what it is given as it is,
// and the client program uses only that: the faults that change bytes are
// in tests/faults, linked only by test programs. Each hook sees a copy of
// what is about to be sent, so a fault changes only what this client sends.
#ifndef CLIENT_WRITE_FAULTS_H
#define CLIENT_WRITE_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dpf/dpf.h"

namespace posting::client {

// Threads: the rounds' thread only.
class WriteFaults {
 public:
  virtual ~WriteFaults() = default;
  // The pair of keyLen-byte keys just made for row, before anything of
  // them is sent.
  virtual void keysMade(uint8_t * /*keyA*/, uint8_t * /*keyB*/, size_t /*keyLen*/,
                        const std::vector<uint8_t> & /*row*/) const {}
  // Key A as the leader receives it; key B as it is sealed for the follower;
  // the sealed key B.
  virtual void keyASent(uint8_t * /*keyA*/) const {}
  virtual void keyBSealed(uint8_t * /*keyB*/) const {}
  virtual void sealedKeyBSent(std::vector<uint8_t> & /*sealed*/) const {}
  // The row, of rows, that the proofs are made for.
  virtual uint128_t provedRow(uint128_t row, int64_t /*rows*/) const { return row; }
  // What is sealed for server B with the proofs: its proof share, the
  // row-tag correction and the audit seed.
  virtual void proofForBSealed(uint8_t * /*plain*/) const {}
  // The proofs are made and about to go out (a fault may hold them back).
  virtual void proofsReady() const {}
};

}  // namespace posting::client

#endif
