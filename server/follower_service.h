// Server B's side of the rounds, apart from its link: it holds its RSA key
// and its share of the table, and answers the leader's requests (one frame
// payload each, see server_link.h). It opens what each client sealed for it,
// checks every key B (length, level count, bit bytes) and proof share B
// before using them, and applies a write only when the checks pass on its
// own part of the audit and the leader's.
#ifndef SERVER_FOLLOWER_SERVICE_H
#define SERVER_FOLLOWER_SERVICE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "durable_share.h"
#include "follower_metrics.h"
#include "posting/common/openssl_ptr.h"
#include "posting/common/protocol.h"
#include "posting/common/sealing.h"
#include "secret_bytes.h"
#include "secret_ledger.h"
#include "server_link.h"
#include "server_share.h"

namespace posting::server {

// Threads: one caller at a time: the thread of the leader link it serves
// (LeaderLinks serves one leader at a time).
class FollowerService {
 public:
  // Reports what a client sent that does not open or check, one line each.
  using Report = std::function<void(const std::string &)>;

  // A share of rows x dataLen bytes, keys evaluated on threads threads:
  // share, or a ServerShare when it is null. Table B goes out once per
  // round, with no write pending, and only when the writes of at least
  // minWriters (>= 1) clients went into it; with a state folder the same
  // table goes out again, made from the same writes, until the leader
  // confirms the round's READ or a later round begins, and never another
  // table of the round. The follower counts the rounds
  // itself, from the rounds its clients sealed their keys for and the round
  // each table request names: the table holds the writes of one round, and
  // a round whose table went out takes no more keys. A leader's session
  // opens only with the same rows and data length, and with acceptedTopics
  // (when given) as the digest of its topic list. With a stateDir, the
  // share is a DurableShare in that folder, and the digests of the
  // secrets taken are kept there (secret_ledger.h): a follower restarted
  // on it resumes the round its journal holds with the leader that holds
  // it too (from its READ, when its table went out unconfirmed), and takes
  // no secret twice. Throws std::runtime_error when the folder cannot be
  // used.
  FollowerService(int rows, size_t dataLen, int threads, int minWriters, common::PkeyPtr privateKey, Report report,
                  std::unique_ptr<TableShare> share = nullptr,
                  std::optional<common::TopicDigest> acceptedTopics = std::nullopt,
                  const std::string &stateDir = "");

  // The follower's key stream, which the opening of a session hands out.
  common::Bytes keyStream() const;

  // Handles one request and returns the payload of its answer frame, or
  // nothing for requests that get none. The first request of a leader's
  // link must open its session (kLinkSession); a session whose parameters
  // differ from the follower's is refused, with a line, and stays closed.
  // What a client sent and the leader relayed is checked, and reported when
  // it fails: a secret that does not unwrap, a sealed payload that does not
  // open, a malformed key B or proof share B, or a sealed audit seed other
  // than the one the leader drew end that client's write as rejected, with
  // the table untouched. A write is applied only when the follower's own
  // checks pass on its part of the audit and the part the leader sends with
  // the verdict request: it never takes the leader's word for a verdict.
  // Throws std::runtime_error when the request itself
  // is malformed (the leader breaks the link's protocol), among them any
  // request but the opening while no session is open. Each client has at
  // most one write pending: a new key B drops the one before.
  std::optional<common::Bytes> handle(const common::Bytes &request);
  // Handles requests in order, as handle does one after the other, and
  // returns the answers of those that get one, in order, as handle would
  // one after the other. The writes of its verdict requests are settled
  // together (one record, one pass over the table) where nothing between
  // them could tell, and all before this returns, so before any of their
  // answers goes out. So are the audits of its proof requests, where no
  // request between could tell.
  std::vector<common::Bytes> handleAll(const std::vector<common::Bytes> &requests);

  // Whether a leader's session is open.
  bool sessionOpen() const { return sessionTopics_.has_value(); }
  // Ends the session when its link ends: what it left (writes without a
  // verdict, the clients' channels) is dropped, so that the next leader's
  // session starts cleanly; without a state folder, the unfinished round's
  // table and its writers too, while a durable one keeps them for the
  // next session to resume.
  void endSession();
  // Counts into metrics (which must outlive the service) from now on, in
  // place of counts of its own.
  void countInto(FollowerMetrics &metrics) { metrics_ = &metrics; }

 private:
  std::optional<common::Bytes> answerRequest(const common::Bytes &request);
  void takeSecret(uint32_t client, const uint8_t *wrapped, size_t n);
  void forget(uint32_t client);
  bool openFrom(uint32_t client, common::SealPlace place, const uint8_t *sealed, size_t n, common::Bytes &opened,
                const char *what);
  void takeKey(uint32_t client, const uint8_t *body, size_t n);
  bool enterRound(uint32_t client, uint64_t round);
  std::optional<common::Bytes> handleOne(const common::Bytes &request);
  bool observesDecided(uint8_t type, uint32_t client, const uint8_t *body, size_t n) const;
  common::Bytes decide(uint32_t client, const uint8_t *leaders);
  void settleDecided();
  common::Bytes handOutTable(const uint8_t *body, size_t n);
  std::string tableProblem(uint64_t round) const;
  common::Bytes openSession(const uint8_t *body, size_t n);
  LinkOpening resume(const LinkSession &session);
  bool handsOutAgain(uint64_t round) const;
  void moveToRound(uint64_t round);
  std::string sessionMismatch(const LinkSession &session) const;
  void auditProof(uint32_t client, const uint8_t *body, size_t n);
  const char *proofProblem(uint32_t client, const common::Bytes &opened, const uint8_t *seed);
  bool observesDeferred(uint8_t type, uint32_t client) const;
  void auditDeferred();

  common::PkeyPtr privateKey_;
  int rows_;
  size_t dataLen_;
  size_t tableBytes_;
  std::unique_ptr<TableShare> ownedShare_;
  DurableShare *durable_ = nullptr;  // the share, when it is durable
  TableShare &share_;
  SecretLedger secrets_;
  Report report_;
  std::map<uint32_t, std::unique_ptr<common::SealedChannel>> channels_;
  // The follower's part of the check of each audited write, until its verdict.
  struct Audited {
    uint64_t round = 0;
    TableShare::Audit audit;
  };
  std::map<uint32_t, Audited> audited_;
  // A proof share whose audit waits to run with the others of its run of
  // requests, in one pass over the rows (auditDeferred).
  struct DeferredAudit {
    uint32_t client;
    uint64_t round;
    SecretBytes opened;  // proof share B, the correction, the sealed seed
    std::array<uint8_t, 2 * common::kSeedBytes> seeds;  // the audit seed, then the fold seed
  };
  std::vector<DeferredAudit> deferred_;
  TableShare::Verdicts decided_;  // verdicts decided and not yet settled
  std::set<uint32_t> secretsSeen_;                     // clients that sent a secret this session
  size_t minWriters_;
  std::set<uint32_t> writers_;                          // clients whose writes went in this round
  uint64_t round_ = 0;                                   // the round whose writes the table holds
  std::optional<uint64_t> handedOut_;                    // the last round whose table went out
  std::optional<common::TopicDigest> acceptedTopics_;  // none: any
  std::optional<common::TopicDigest> sessionTopics_;   // the open session's
  FollowerMetrics ownMetrics_;
  FollowerMetrics *metrics_ = &ownMetrics_;
};

}  // namespace posting::server

#endif
