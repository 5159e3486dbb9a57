// The development deployment in one command: the leader (server A and the
// verifier) and, started by it, one follower (server B, posting_follower),
// both on loopback. At start-up it makes a throw-away certificate authority
// and the certificates of both servers, starts the follower, which connects
// back over mutual TLS, and listens for clients. It waits for --clients
// clients to complete the handshake, runs --rounds rounds of --writes WRITE
// phases each (one write per client per phase, one write at a time) and a
// READ, then sends DONE and ends. PROTOCOL.md describes every message.
//
//   posting_leader [options]
//     --port N            the clients' port on 127.0.0.1 (default 4441; 0: a
//                         free one); printed as "port N" once it listens
//     --clients N         clients per session (default 3)
//     --rounds N          rounds (default 2)
//     --writes N          WRITE phases per round (default 1)
//     --rows N            rows of the table (default 1000)
//     --data-len N        bytes per row (default 256)
//     --threads N         threads per server for evaluating a key (default 4)
//     --topics JSON       the topic list (default ["news","sport","weather"])
//     --dir DIR           where the certificates go (default: a new
//                         temporary folder, removed at the end); clients
//                         trust DIR/ca.pem (LEADER_CA_FILE)
//     --drop-mid-write N  fault for tests: close client N's connection in
//                         its first write, after its keys arrive
//
// Clients run with followerAmount 1 and the same rows and data length. Each
// event is reported on standard output, one line each (the follower's lines
// start with "follower: "). Exit status: 0 when the session ran to its end
// (dropped clients included), 2 when the deployment could not start or the
// follower failed.
#include <openssl/rand.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_source.h"
#include "client_error.h"
#include "frames.h"
#include "keystream.h"
#include "protocol.h"
#include "rsa_key.h"
#include "server_link.h"
#include "server_share.h"
#include "throwaway_pki.h"
#include "tls_peer.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using protocol::Bytes;

struct Options {
  int port = 4441;
  int clients = 3;
  int rounds = 2;
  int writes = 1;
  int rows = 1000;
  size_t dataLen = 256;
  int threads = 4;
  std::string topics = "[\"news\",\"sport\",\"weather\"]";
  std::string dir;
  uint32_t dropMidWrite = 0;  // 0: none
};

[[noreturn]] void usage(const std::string &why) {
  std::fprintf(stderr, "posting_leader: %s\nsee the top of tools/posting_leader.cpp for the options\n", why.c_str());
  std::exit(2);
}

Options parseOptions(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--port") o.port = std::stoi(value);
    else if (name == "--clients") o.clients = std::stoi(value);
    else if (name == "--rounds") o.rounds = std::stoi(value);
    else if (name == "--writes") o.writes = std::stoi(value);
    else if (name == "--rows") o.rows = std::stoi(value);
    else if (name == "--data-len") o.dataLen = std::stoul(value);
    else if (name == "--threads") o.threads = std::stoi(value);
    else if (name == "--topics") o.topics = value;
    else if (name == "--dir") o.dir = value;
    else if (name == "--drop-mid-write") o.dropMidWrite = static_cast<uint32_t>(std::stoul(value));
    else usage("unknown option " + name);
  }
  if (o.clients < 1 || o.rounds < 0 || o.writes < 0 || o.threads < 1)
    usage("--clients and --threads must be at least 1, --rounds and --writes at least 0");
  const std::string problem = protocol::roundSettingsProblem(o.rows, static_cast<int64_t>(o.dataLen));
  if (!problem.empty()) usage(problem);
  return o;
}

void report(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The certificates of one deployment, in a folder of their own.
struct Certificates {
  std::string dir;
  bool temporary = false;
  std::string path(const char *name) const { return dir + "/" + name; }
};

Certificates makeCertificates(const std::string &wanted) {
  Certificates made{wanted, wanted.empty()};
  if (made.temporary) {
    std::string pattern = (fs::temp_directory_path() / "posting-XXXXXX").string();
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("cannot make a temporary folder");
    made.dir = pattern;
  } else {
    fs::create_directories(made.dir);
  }
  ThrowAwayAuthority authority("posting deployment authority");
  authority.writeCertificate(made.path("ca.pem"));
  authority.issueServer("IP:127.0.0.1", made.path("leader.pem"), made.path("leader.key"));
  authority.issueClient("posting follower", made.path("follower.pem"), made.path("follower.key"));
  return made;
}

// The follower's process: started here, waited for at the end, and stopped
// if the leader ends first.
class FollowerProcess {
 public:
  FollowerProcess(const Options &o, const Certificates &certificates, int linkPort) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "posting_follower";
    std::vector<std::string> arguments = {program.string(),
                                          "--leader-port", std::to_string(linkPort),
                                          "--cert", certificates.path("follower.pem"),
                                          "--key", certificates.path("follower.key"),
                                          "--ca", certificates.path("ca.pem"),
                                          "--rows", std::to_string(o.rows),
                                          "--data-len", std::to_string(o.dataLen),
                                          "--threads", std::to_string(o.threads)};
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(rc));
  }
  ~FollowerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  FollowerProcess(const FollowerProcess &) = delete;
  FollowerProcess &operator=(const FollowerProcess &) = delete;

  // Waits for the follower to end; its exit status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Accepts the follower's link; fails when the follower ends first.
  std::unique_ptr<devserver::TlsPeer> acceptLink(SSL_CTX *context, int listener) {
    pollfd waiting = {listener, POLLIN, 0};
    while (poll(&waiting, 1, 100) == 0) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the follower ended before it connected");
      }
    }
    return devserver::TlsPeer::accept(context, listener);
  }

 private:
  pid_t pid_ = -1;
};

// The leader's side of the link: requests to the follower, and its answers.
// A failure of the link ends the deployment (std::runtime_error).
class FollowerLink {
 public:
  FollowerLink(std::unique_ptr<devserver::TlsPeer> peer, size_t tableBytes)
      : peer_(std::move(peer)), in_(*peer_), tableBytes_(tableBytes) {}

  Bytes keyStream() { return receive(1, devserver::kMaxKeyStreamFrame, "its key stream"); }

  void secret(uint32_t client, const Bytes &wrapped) {
    send(devserver::linkRequest(devserver::kLinkSecret, client, {wrapped}));
  }

  void key(uint32_t client, uint64_t round, const Bytes &sealedKey) {
    send(devserver::linkRequest(devserver::kLinkKey, client, {roundBytes(round), sealedKey}));
  }

  // Follower B's answer for the client's pending write; false when it has none.
  bool answer(uint32_t client, uint64_t round, const Bytes &seed, const Bytes &sealedProof, uint8_t *answerOut) {
    send(devserver::linkRequest(devserver::kLinkProof, client, {roundBytes(round), seed, sealedProof}));
    const Bytes reply = receive(1, devserver::kProofAnswerBytes, "an answer");
    if (reply[0] != devserver::kAnswer) return false;
    if (reply.size() != devserver::kProofAnswerBytes) throw std::runtime_error("the follower sent a short answer");
    std::copy(reply.begin() + 1, reply.end(), answerOut);
    return true;
  }

  void verdict(uint32_t client, bool accepted) {
    send(devserver::linkRequest(devserver::kLinkVerdict, client,
                                {{accepted ? protocol::kAccepted : protocol::kRejected}}));
  }

  // The follower's table; it starts the next round's afresh.
  Bytes table() {
    send(devserver::linkRequest(devserver::kLinkTable, 0));
    return receive(tableBytes_, tableBytes_, "its table");
  }

  // Closes the link, which ends the follower.
  void close() { peer_.reset(); }

 private:
  static Bytes roundBytes(uint64_t round) {
    const auto bytes = protocol::roundAsBytes(round);
    return Bytes(bytes.begin(), bytes.end());
  }

  void send(const Bytes &payload) {
    Bytes frame;
    protocol::appendFrame(frame, payload.data(), payload.size());
    peer_->writeAll(frame.data(), frame.size());
  }

  Bytes receive(size_t minLength, size_t maxLength, const char *what) {
    Bytes payload;
    size_t declared = 0;
    if (protocol::readFrame(in_, minLength, maxLength, payload, declared) != protocol::FrameStatus::Ok)
      throw std::runtime_error(std::string("the follower did not send ") + what + ": " + peer_->failure());
    return payload;
  }

  std::unique_ptr<devserver::TlsPeer> peer_;
  client::BufferedByteReader in_;
  size_t tableBytes_;
};

// A client of the session. Its connection is gone once it is dropped.
struct ClientSession {
  uint32_t id = 0;
  std::unique_ptr<devserver::TlsPeer> conn;
  std::unique_ptr<client::BufferedByteReader> in;
  bool secretsRelayed = false;
};

class Leader {
 public:
  Leader(const Options &o, FollowerLink &follower, const Bytes &followerKeyStream)
      : o_(o), follower_(follower), share_(o.rows, o.dataLen, o.threads) {
    // Server 0's key: clients seal nothing for the leader, so its private
    // part is not kept.
    streams_.push_back(wire::encodeKeyStream(client::publicKeyOf(client::generateRsaKeyPair().get())));
    streams_.push_back(followerKeyStream);
    wire::BufferReader reader(followerKeyStream);
    wire::RsaPublicKey key;
    std::string why;
    if (wire::readKeyStream(reader, key, why) != wire::StreamStatus::Ok)
      throw std::runtime_error("the follower's key stream is unreadable: " + why);
    wrappedSecretBytes_ = key.modulus.size();
  }

  // Accepts clients until o.clients have completed the handshake.
  void admitClients(SSL_CTX *context, int listener) {
    while (clients_.size() < static_cast<size_t>(o_.clients)) {
      ClientSession session;
      session.id = nextId_++;
      try {
        session.conn = devserver::TlsPeer::accept(context, listener);
      } catch (const std::exception &error) {
        report("client " + std::to_string(session.id) + " refused: " + error.what());
        continue;
      }
      session.in = std::make_unique<client::BufferedByteReader>(*session.conn);
      if (handshake(session)) clients_.push_back(std::move(session));
    }
  }

  void runSession() {
    for (int round = 0; round < o_.rounds; ++round) {
      for (int write = 1; write <= o_.writes; ++write)
        for (ClientSession &c : clients_)
          if (enterPhase(c, protocol::kWritePhase)) runWrite(c, static_cast<uint64_t>(round), write);
      readRound(static_cast<uint64_t>(round));
    }
    for (ClientSession &c : clients_) {
      if (enterPhase(c, protocol::kDonePhase)) c.conn.reset();
    }
    report("done");
  }

 private:
  bool handshake(ClientSession &c) {
    if (!sendTo(c, Bytes(o_.topics.begin(), o_.topics.end()))) return false;
    for (const Bytes &stream : streams_)
      if (!sendTo(c, stream)) return false;
    wire::RsaPublicKey clientKey;
    std::string why;
    if (wire::readKeyStream(*c.in, clientKey, why) != wire::StreamStatus::Ok) {
      drop(c, "its key stream is unreadable: " + why);
      return false;
    }
    report("client " + std::to_string(c.id) + " connected");
    return true;
  }

  // Sends the phase number; before the first WRITE or READ, relays the
  // client's wrapped secret to the follower.
  bool enterPhase(ClientSession &c, uint32_t phase) {
    if (!c.conn) return false;
    const auto phaseBytes = protocol::phaseAsBytes(phase);
    if (!sendTo(c, Bytes(phaseBytes.begin(), phaseBytes.end()))) return false;
    if (c.secretsRelayed || phase == protocol::kDonePhase) return true;
    Bytes wrapped;
    if (!receiveFrom(c, wrappedSecretBytes_, wrapped, "its wrapped secret")) return false;
    follower_.secret(c.id, wrapped);
    c.secretsRelayed = true;
    return true;
  }

  void runWrite(ClientSession &c, uint64_t round, int write) {
    const size_t keyLen = protocol::keyBytes(o_.dataLen);
    Bytes keys;
    if (!receiveFrom(c, protocol::keysPayloadBytes(o_.dataLen), keys, "its keys")) return;
    const uint64_t clientRound = protocol::loadBigEndian(keys.data(), protocol::kRoundBytes);
    if (clientRound != round) return drop(c, "it is in round " + std::to_string(clientRound));
    const uint8_t *keyA = keys.data() + protocol::kRoundBytes;
    follower_.key(c.id, round, Bytes(keys.begin() + static_cast<long>(protocol::kRoundBytes + keyLen), keys.end()));
    if (c.id == o_.dropMidWrite && !droppedMidWrite_) {
      droppedMidWrite_ = true;
      return abandonWrite(c, "dropped in the middle of a write, as asked");
    }
    bool valid = share_.takeKey(keyA, keyLen);

    Bytes seed(protocol::kSeedBytes);
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) throw std::runtime_error("RAND_bytes failed");
    Bytes frame;
    protocol::appendFrame(frame, seed.data(), seed.size());
    if (!sendTo(c, frame)) return abandonWrite(c, "");

    Bytes proofs;
    if (!receiveFrom(c, protocol::kProofsPayloadBytes, proofs, "its proof shares")) return abandonWrite(c, "");
    uint8_t answerA[DPF_ANSWER_BYTES], answerB[DPF_ANSWER_BYTES];
    const Bytes sealedProofB(proofs.begin() + DPF_PROOF_SHARE_BYTES, proofs.end());
    valid = follower_.answer(c.id, round, seed, sealedProofB, answerB) && valid &&
            share_.answer(seed.data(), proofs.data(), DPF_PROOF_SHARE_BYTES, answerA) &&
            serverVerifyProof(answerA, answerB) == 1;
    follower_.verdict(c.id, valid);
    share_.settle(valid);
    report("round " + std::to_string(round) + " write " + std::to_string(write) + ": client " + std::to_string(c.id) +
           (valid ? " accepted" : " rejected"));
    frame.clear();
    const uint8_t verdict = valid ? protocol::kAccepted : protocol::kRejected;
    protocol::appendFrame(frame, &verdict, 1);
    sendTo(c, frame);
  }

  // Ends the client's write with nothing applied; drops the client when a
  // reason is given (otherwise it has been dropped already).
  void abandonWrite(ClientSession &c, const std::string &reason) {
    follower_.verdict(c.id, false);
    share_.settle(false);
    if (!reason.empty()) drop(c, reason);
  }

  void readRound(uint64_t round) {
    Bytes combined = follower_.table();
    const std::vector<uint8_t> &mine = share_.table();
    size_t rowsInUse = 0;
    for (size_t row = 0; row < combined.size(); row += o_.dataLen) {
      bool used = false;
      for (size_t i = row; i < row + o_.dataLen; ++i) used |= (combined[i] ^= mine[i]) != 0;
      rowsInUse += used;
    }
    share_.clearTable();
    report("round " + std::to_string(round) + ": rows in use " + std::to_string(rowsInUse));
    Bytes frame;
    protocol::appendFrame(frame, combined.data(), combined.size());
    for (ClientSession &c : clients_)
      if (enterPhase(c, protocol::kReadPhase)) sendTo(c, frame);
  }

  bool sendTo(ClientSession &c, const Bytes &bytes) {
    try {
      c.conn->writeAll(bytes.data(), bytes.size());
      return true;
    } catch (const std::exception &error) {
      drop(c, error.what());
      return false;
    }
  }

  // Reads one frame of exactly length bytes from the client.
  bool receiveFrom(ClientSession &c, size_t length, Bytes &payload, const char *what) {
    size_t declared = 0;
    switch (protocol::readFrame(*c.in, length, length, payload, declared)) {
      case protocol::FrameStatus::Ok:
        return true;
      case protocol::FrameStatus::Ended:
        drop(c, std::string("it did not send ") + what + ": " + c.conn->failure());
        return false;
      case protocol::FrameStatus::OutOfBounds:
        break;
    }
    drop(c, std::string("it sent ") + what + " in " + std::to_string(declared) + " bytes, not " +
                std::to_string(length));
    return false;
  }

  void drop(ClientSession &c, const std::string &reason) {
    report("client " + std::to_string(c.id) + " dropped: " + reason);
    c.in.reset();
    c.conn.reset();
  }

  const Options &o_;
  FollowerLink &follower_;
  devserver::ServerShare share_;
  std::vector<Bytes> streams_;  // the key streams of server A and server B
  size_t wrappedSecretBytes_ = 0;
  std::vector<ClientSession> clients_;
  uint32_t nextId_ = 1;
  bool droppedMidWrite_ = false;
};

int runDeployment(const Options &o) {
  const Certificates certificates = makeCertificates(o.dir);
  struct RemoveIfTemporary {
    const Certificates &c;
    ~RemoveIfTemporary() {
      std::error_code ignored;
      if (c.temporary) fs::remove_all(c.dir, ignored);
    }
  } cleanup{certificates};
  if (certificates.temporary) report("certificates in " + certificates.dir);

  initializeCipher();
  const devserver::Listener linkListener = devserver::listenOnLoopback(0);
  const client::SslCtxPtr linkContext = devserver::serverContext(
      certificates.path("leader.pem"), certificates.path("leader.key"), certificates.path("ca.pem"));
  FollowerProcess followerProcess(o, certificates, linkListener.port);
  FollowerLink follower(followerProcess.acceptLink(linkContext.get(), linkListener.fd.get()),
                        static_cast<size_t>(o.rows) * o.dataLen);
  Leader leader(o, follower, follower.keyStream());

  const client::SslCtxPtr clientContext =
      devserver::serverContext(certificates.path("leader.pem"), certificates.path("leader.key"));
  const devserver::Listener listener = devserver::listenOnLoopback(o.port);
  report("port " + std::to_string(listener.port));
  leader.admitClients(clientContext.get(), listener.fd.get());
  leader.runSession();
  follower.close();
  const int followerStatus = followerProcess.wait();
  if (followerStatus != 0) report("the follower ended with status " + std::to_string(followerStatus));
  return followerStatus == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return runDeployment(o);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "posting_leader: %s\n", error.what());
    return 2;
  }
}
