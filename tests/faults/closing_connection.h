// A fault for tests, installed by the test build of the leader around one
// client's connection: the connection closes at a given step of the
// client's session, as if the client had gone away there. The services
// never see it: to them it is a connection that fails.
#ifndef TESTS_FAULTS_CLOSING_CONNECTION_H
#define TESTS_FAULTS_CLOSING_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "posting/server/peer_connection.h"

namespace posting::server {

// The steps at which the connection can close.
enum class CloseStep {
  Phase,    // "phase": after the leader sent the first WRITE or READ phase
  Secret,   // "secret": after the client's wrapped secret arrived
  Keys,     // "keys": after its first keys arrived
  Seed,     // "seed": after the leader sent the first audit seed
  Proofs,   // "proofs": after its first proof shares arrived
  Verdict,  // "verdict": after the leader sent the first verdict
  Read,     // "read": after the leader sent a READ phase, before the table
};

// The step named by text; false for an unknown name.
bool closeStepNamed(const std::string &text, CloseStep &step);

class ClosingConnection : public PeerConnection {
 public:
  ClosingConnection(std::unique_ptr<PeerConnection> inner, CloseStep step)
      : inner_(std::move(inner)), step_(step) {}

  // Once closed, reads end and writes throw, with failure() "dropped, as asked".
  size_t readSome(uint8_t *out, size_t capacity) override;
  std::string failure() const override { return closed_ ? kFailure : inner_->failure(); }
  void writeAll(const uint8_t *data, size_t n) override;
  void armDeadline(int seconds) override { inner_->armDeadline(seconds); }
  void cancel() override { inner_->cancel(); }

 private:
  static constexpr const char *kFailure = "dropped, as asked";
  // Follows the client's frames after the first phase; the bytes of in that
  // belong to the frame at which the connection closes, or all of them.
  size_t follow(const uint8_t *in, size_t n);
  void closeAt(CloseStep step) { closed_ = closed_ || step == step_; }

  std::unique_ptr<PeerConnection> inner_;
  CloseStep step_;
  bool closed_ = false;
  bool phaseSent_ = false;   // the first WRITE or READ went out
  uint8_t header_[4] = {};   // of the client's frame being read
  size_t headerHave_ = 0;
  size_t payloadLeft_ = 0;
  int framesIn_ = 0;         // the client's frames since the first phase, but its answers to READs
  bool answerDue_ = false;   // a READ went out: the client's next frame says whether it stays
};

}  // namespace posting::server

#endif
