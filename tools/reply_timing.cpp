// Times the client's replies to the leader, for posts and for cover writes,
// as the leader sees them: it starts one client program, stands between it
// and a running leader as a relay (reply_relay.h) that passes every byte on,
// puts a post on the client's input for each WRITE chosen to be a post, and
// prints the median reply time of each kind and their difference. The post
// goes in while the client waits for the verdict of the write before, and
// the verdict is held back until the client has taken it in (or for at most
// kInputTakenMillis), so the post's arrival is timed with neither write.
//
//   reply_timing --leader-port P --leader-ca FILE --dir DIR --client PATH
//                --client-output FILE [--posts N] [--covers N] [--warm-up N]
//                [--data-len D] [--rows R]
//
// The leader must serve this one client with one follower, R rows of D bytes
// and at least warm-up + posts + covers WRITEs. The first --warm-up writes
// are cover writes and are not counted; the posts and the counted cover
// writes follow in a fixed shuffled order. The relay presents a throw-away
// certificate made in memory; the client verifies it against the throw-away
// authority's certificate, the one file written into DIR (removed at the
// end). The relay verifies the leader against FILE. The client's own lines go to
// --client-output. Exit status 0 when the client ended with status 0.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "key_folder.h"
#include "options.h"
#include "posting/client/tls_connection.h"
#include "posting/common/post_row.h"
#include "posting/common/protocol.h"
#include "posting/server/tls_peer.h"
#include "reply_relay.h"
#include "throwaway_pki.h"

extern char **environ;

using namespace posting;
using namespace posting::tools;

namespace {

// How long a post given to the client may wait in its input (a client that
// reads its input only at a WRITE leaves it there).
constexpr int kInputTakenMillis = 5;

struct TimingOptions {
  int leaderPort = 0;
  std::string leaderCa, dir, client, clientOutput;
  int posts = 1000, covers = 1000, warmUp = 50;
  int dataLen = 3000, rows = 64;
};

TimingOptions parseOptions(int argc, char **argv) {
  TimingOptions o;
  CLI::App app("Times the client's replies to the leader for posts and for cover writes, through a relay.",
               "reply_timing");
  options::configure(app);
  app.add_option("--leader-port", o.leaderPort, "the leader's client port on 127.0.0.1")
      ->required()
      ->check(options::inRange(1, 65535));
  app.add_option("--leader-ca", o.leaderCa, "the authority (PEM) that the leader's certificate verifies against")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--dir", o.dir, "a new folder for the certificate of the relay's throw-away authority")->required();
  app.add_option("--client", o.client, "the client program")->required()->check(CLI::ExistingFile);
  app.add_option("--client-output", o.clientOutput, "a file for the client's standard output")->required();
  app.add_option("--posts", o.posts, "counted posts")->check(options::atLeast(1));
  app.add_option("--covers", o.covers, "counted cover writes")->check(options::atLeast(1));
  app.add_option("--warm-up", o.warmUp, "cover writes first, not counted")->check(options::atLeast(1));
  app.add_option("--data-len", o.dataLen, "bytes per row, as the leader's")
      ->check(options::inRange(static_cast<int64_t>(common::smallestRowBytes()), common::kMaxDataLen));
  app.add_option("--rows", o.rows, "rows of the table, as the leader's")->check(options::inRange(1, common::kMaxRows));
  options::parseOrExit(app, argc, argv);
  return o;
}

// Whether each write is a post: the warm-up's cover writes, then the posts
// and the counted cover writes in an order fixed by a seed.
std::vector<bool> scheduleOf(const TimingOptions &o) {
  std::vector<bool> counted(static_cast<size_t>(o.posts + o.covers), false);
  std::fill(counted.begin(), counted.begin() + o.posts, true);
  std::mt19937 shuffler(20);
  std::shuffle(counted.begin(), counted.end(), shuffler);
  std::vector<bool> schedule(static_cast<size_t>(o.warmUp), false);
  schedule.insert(schedule.end(), counted.begin(), counted.end());
  return schedule;
}

// An input line whose post fills a row of dataLen bytes as far as one does
// under any topic of up to kLongestNormalTopic bytes in any round.
std::string postLine(size_t dataLen) {
  records::Tweet post;
  post.TopicPointer.assign(common::kLongestNormalTopic, 't');
  post.RoundPosted = std::numeric_limits<int64_t>::max();
  post.Text.assign(dataLen - common::smallestRowBytes(), 'p');
  while (common::rowBytesFor(post) > dataLen) post.Text.pop_back();
  for (size_t i = 0; i < post.Text.size(); ++i) post.Text[i] = static_cast<char>('a' + i % 26);
  return post.Text + "\n";
}

void writeAll(int fd, const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("cannot write the client's input: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// The client program, its input a pipe held here and its output a file;
// stopped if it still runs when the object goes.
class ClientProcess {
 public:
  ClientProcess(const TimingOptions &o, int relayPort, const std::string &relayCa) {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the client's input pipe");
    inputFd_ = input[1];
    std::vector<std::string> environment = {"LEADER_ENDPOINT=127.0.0.1:" + std::to_string(relayPort),
                                            "LEADER_CA_FILE=" + relayCa};
    for (char **entry = environ; *entry; ++entry)
      if (std::strncmp(*entry, "LEADER_", 7) != 0) environment.push_back(*entry);
    std::vector<std::string> arguments = {o.client, "1", std::to_string(o.dataLen), "1", std::to_string(o.rows)};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, o.clientOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc = posix_spawn(&pid_, o.client.c_str(), &files, nullptr, pointersTo(arguments).data(),
                               pointersTo(environment).data());
    posix_spawn_file_actions_destroy(&files);
    close(input[0]);
    if (rc != 0) throw std::runtime_error("cannot start " + o.client + ": " + std::strerror(rc));
  }
  ~ClientProcess() {
    if (inputFd_ >= 0) close(inputFd_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  ClientProcess(const ClientProcess &) = delete;
  ClientProcess &operator=(const ClientProcess &) = delete;

  // Writes line to the program's input and waits until the program has
  // read it, or for at most kInputTakenMillis.
  void give(const std::string &line) const {
    writeAll(inputFd_, line);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInputTakenMillis);
    int unread = 0;
    while (ioctl(inputFd_, FIONREAD, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }

  // Ends the input and waits for the program; its exit status (-1 when a
  // signal ended it).
  int wait() {
    close(inputFd_);
    inputFd_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static std::vector<char *> pointersTo(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    for (std::string &text : texts) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
  }

  pid_t pid_ = 0;
  int inputFd_ = -1;
};

// Waits for the client to connect to listener: false after seconds.
bool connectionWaiting(int listener, int seconds) {
  pollfd waiting = {listener, POLLIN, 0};
  return poll(&waiting, 1, seconds * 1000) == 1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void printMedians(const char *reply, const std::vector<double> &posts, const std::vector<double> &covers) {
  const double post = median(posts), cover = median(covers);
  std::printf("%s: posts median %.1f us, cover writes median %.1f us, difference %.1f us\n", reply, post, cover,
              post - cover);
}

// The relay's TLS server context, for 127.0.0.1, with a certificate that
// authority issues in memory (its key is wiped when the identity goes).
common::SslCtxPtr relayContext(const ThrowAwayAuthority &authority) {
  server::TlsIdentity relay;
  authority.issueServer("IP:127.0.0.1", relay);
  return server::serverContext(relay);
}

int run(const TimingOptions &o) {
  std::signal(SIGPIPE, SIG_IGN);
  const KeyFolder folder(o.dir, {"ca.pem"});
  const ThrowAwayAuthority authority("reply timing relay");
  authority.writeCertificate(folder.path("ca.pem"));
  const common::SslCtxPtr context = relayContext(authority);
  const server::Listener listener = server::listenOnLoopback(0);

  ClientProcess clientProgram(o, listener.port, folder.path("ca.pem"));
  constexpr int kConnectSeconds = 30;
  if (!connectionWaiting(listener.fd.get(), kConnectSeconds))
    throw std::runtime_error("the client did not connect within " + std::to_string(kConnectSeconds) + " seconds");
  const auto clientConn = server::TlsPeer::accept(context.get(), listener.fd.get(), kConnectSeconds);
  client::TlsConnection leaderConn(common::parseEndpoint("127.0.0.1:" + std::to_string(o.leaderPort)), o.leaderCa);

  const std::vector<bool> schedule = scheduleOf(o);
  const std::string line = postLine(static_cast<size_t>(o.dataLen));
  const std::vector<timing::WriteTimes> times =
      timing::relaySession({*clientConn, *clientConn}, {leaderConn, leaderConn}, 2, [&](int writes) {
        if (static_cast<size_t>(writes) < schedule.size() && schedule[static_cast<size_t>(writes)])
          clientProgram.give(line);
      });
  const int status = clientProgram.wait();

  std::vector<double> postKeys, coverKeys, postProofs, coverProofs;
  for (const timing::WriteTimes &t : times) {
    const size_t at = static_cast<size_t>(t.write - 1);
    if (at < static_cast<size_t>(o.warmUp) || at >= schedule.size()) continue;
    (schedule[at] ? postKeys : coverKeys).push_back(t.keys);
    (schedule[at] ? postProofs : coverProofs).push_back(t.proofs);
  }
  std::printf("%zu posts and %zu cover writes timed, rows of %d bytes, after %d warm-up writes; client status %d\n",
              postKeys.size(), coverKeys.size(), o.dataLen, o.warmUp, status);
  printMedians("reply to WRITE (the keys)", postKeys, coverKeys);
  printMedians("reply to the seed (the proof shares)", postProofs, coverProofs);
  const bool complete = postKeys.size() == static_cast<size_t>(o.posts) && coverKeys.size() == static_cast<size_t>(o.covers);
  return status == 0 && complete ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  const TimingOptions o = parseOptions(argc, argv);
  try {
    return run(o);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
}
