/*
 * Passes a connection's bytes through to an inner one and ends it at a chosen step of the
 * protocol, found by watching both directions. Writes reveal the phase, seed and verdict by their
 * size and leading number; reads are parsed as length-prefixed frames once a phase has gone out.
 * Once closed_ is set, reads return 0 and writes throw.
 */
#include "closing_connection.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "posting/common/frames.h"
#include "posting/common/protocol.h"

namespace posting::server {

// An unknown name returns false and leaves step as it was.
bool closeStepNamed(const std::string &text, CloseStep &step) {
  const std::pair<const char *, CloseStep> names[] = {
      {"phase", CloseStep::Phase},   {"secret", CloseStep::Secret},   {"keys", CloseStep::Keys},
      {"seed", CloseStep::Seed},     {"proofs", CloseStep::Proofs},   {"verdict", CloseStep::Verdict},
      {"read", CloseStep::Read}};
  for (const auto &[name, named] : names)
    if (text == name) {
      step = named;
      return true;
    }
  return false;
}

size_t ClosingConnection::readSome(uint8_t *out, size_t capacity) {
  if (closed_) return 0;
  const size_t got = inner_->readSome(out, capacity);
  return phaseSent_ ? follow(out, got) : got;
}

// After the first phase the client sends only frames: its wrapped secret,
// then keys and proof shares by turns, and after each READ whether it stays.
size_t ClosingConnection::follow(const uint8_t *in, size_t n) {
  // Header and payload progress live in members, so a frame may span several reads. The result
  // falls short of n when the connection closes mid-buffer, which drops the bytes after that
  // frame.
  size_t at = 0;
  while (at < n && !closed_) {
    if (headerHave_ < sizeof header_) {
      header_[headerHave_++] = in[at++];
      if (headerHave_ == sizeof header_) payloadLeft_ = common::loadBigEndian(header_, sizeof header_);
    } else {
      const size_t take = std::min(payloadLeft_, n - at);
      at += take;
      payloadLeft_ -= take;
    }
    if (headerHave_ == sizeof header_ && payloadLeft_ == 0) {
      // An answer to a read phase stays out of framesIn_, or the odd and even turns would swap:
      // frame 0 is the secret, 1 keys, 2 proofs, 3 keys.
      if (answerDue_) {
        answerDue_ = false;
      } else {
        const int frame = framesIn_++;
        closeAt(frame == 0 ? CloseStep::Secret : frame % 2 == 1 ? CloseStep::Keys : CloseStep::Proofs);
      }
      headerHave_ = 0;
    }
  }
  return at;
}

void ClosingConnection::writeAll(const uint8_t *data, size_t n) {
  if (closed_) throw std::runtime_error(kFailure);
  // Sent before any closeAt, so the message that triggers the close still goes out.
  inner_->writeAll(data, n);
  const uint64_t value = n == common::kPhaseBytes || n == common::kFrameHeaderBytes + 16 ||
                                 n == common::kFrameHeaderBytes + 1
                             ? common::loadBigEndian(data, common::kFrameHeaderBytes)
                             : 0;
  if (n == common::kPhaseBytes && (value == common::kWritePhase || value == common::kReadPhase)) {
    phaseSent_ = true;
    closeAt(CloseStep::Phase);
    if (value == common::kReadPhase) {
      closeAt(CloseStep::Read);
      answerDue_ = true;
    }
  } else if (phaseSent_ && n == common::kFrameHeaderBytes + 16 && value == 16) {
    closeAt(CloseStep::Seed);
  } else if (phaseSent_ && n == common::kFrameHeaderBytes + 1 && value == 1) {
    closeAt(CloseStep::Verdict);
  }
}

}  // namespace posting::server
