/*
 * Runs posting_follower as a child process, directly or under mpirun, with one pipe as its
 * standard input and another as its standard output. The constructor builds the command line and
 * environment, spawns the child and starts a thread in relay(), which passes output lines to the
 * report callback and stores the announced address. listening() waits for that thread, with mutex_
 * guarding what they share. The identity travels over input_, so it has to be handed over before
 * finish() or the destructor closes that pipe. Whichever of these two comes first waits for the
 * child and joins the thread.
 */
#include "dev_follower.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "handed_identity.h"
#include "posting/common/client_error.h"
#include "server_faults.h"

extern char **environ;

namespace posting::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char *kListening = "listening ";
// When one of its ranks fails, mpirun ends the follower's job itself; a
// signal while it does so can crash it, so it gets this long first.
constexpr int kMpiJobEndSeconds = 3;

// The null pointer that ends environ is not counted: the constructor filters the copied entries
// first and appends a terminator of its own.
size_t countOf(char **entries) {
  size_t n = 0;
  while (entries[n]) ++n;
  return n;
}

// The environment without what mpirun set for this process's own MPI job,
// which would make the follower's mpirun take itself for part of it.
std::vector<char *> withoutMpiJobVariables(const std::vector<char *> &environment) {
  std::vector<char *> kept;
  for (char *entry : environment) {
    const std::string text = entry;
    // With position 0, rfind can match only at the very start, so this is a prefix test: OMPI_X=1
    // is dropped, MY_OMPI_X=1 stays.
    if (text.rfind("OMPI_", 0) != 0 && text.rfind("PMIX_", 0) != 0 && text.rfind("OPAL_", 0) != 0)
      kept.push_back(entry);
  }
  return kept;
}

std::vector<std::string> followerArguments(const LeaderOptions &o) {
  // Resolving the running program's own path finds the follower beside it, whatever the working
  // directory or PATH.
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "posting_follower";
  std::vector<std::string> arguments = {program.string(),
                                        "--listen", "127.0.0.1:0",
                                        "--keys-on-stdin", "--throwaway-key",
                                        "--rows", std::to_string(o.rows),
                                        "--data-len", std::to_string(o.dataLen),
                                        "--threads", std::to_string(o.threads),
                                        "--min-writers", std::to_string(o.minWriters),
                                        "--handshake-seconds", std::to_string(o.handshakeSeconds)};
  const std::vector<std::string> faults = server_faults::ownFollowerArguments();
  arguments.insert(arguments.end(), faults.begin(), faults.end());
  if (o.followerRanks > 0) {
    arguments.push_back("--sharded");
    // Unbound: mpirun's default binding for one or two ranks puts rank 0 of
    // this job on the same core as the leader's, threads and all.
    std::vector<std::string> mpirun = {"mpirun", "-n", std::to_string(o.followerRanks), "--oversubscribe",
                                       "--bind-to", "none"};
    if (geteuid() == 0) mpirun.push_back("--allow-run-as-root");
    // In front, so that mpirun becomes the program to spawn and the follower's path one of its
    // arguments: with 2 ranks, mpirun -n 2 --oversubscribe --bind-to none .../posting_follower
    // --listen and so on.
    arguments.insert(arguments.begin(), mpirun.begin(), mpirun.end());
  }
  return arguments;
}

// Whether the process ended within seconds (then it has been waited for).
bool endsWithin(pid_t pid, int seconds, int &status) {
  // Ten polls a second, so 3 seconds make 30 polls. Once this has returned true the process id is
  // free for reuse and must not be signalled or waited for again.
  for (int tenths = 0; tenths < 10 * seconds; ++tenths) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    usleep(100000);
  }
  return false;
}

}  // namespace

DevFollower::DevFollower(const LeaderOptions &o, Report report, std::function<void(pid_t)> started)
    : report_(std::move(report)), started_(std::move(started)), mpiJob_(o.followerRanks > 0) {
  std::vector<std::string> arguments = followerArguments(o);
  std::vector<char *> environment(environ, environ + countOf(environ));
  if (mpiJob_ && o.sharded) environment = withoutMpiJobVariables(environment);
  environment.push_back(nullptr);
  std::vector<char *> argv;
  // These pointers lead into the strings of arguments, which must stay unchanged until the spawn
  // has returned.
  for (std::string &argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  int input[2], output[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets just the two copies
  // made by dup2 below. If it inherited the write end of its own input, closing input_ would never
  // show it an end of file.
  if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&files, output[1], STDOUT_FILENO);
  // The follower starts with no signal held back, whatever is held here.
  posix_spawnattr_t attributes;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // Searches PATH for a bare name such as mpirun. Failure comes back as the returned error number,
  // so the message below uses rc and not errno.
  const int rc = posix_spawnp(&pid_, argv[0], &files, &attributes, argv.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  close(input[0]);
  // With this copy of the write end still open, relay() would never see the output end, and
  // joining its thread would hang.
  close(output[1]);
  if (rc != 0) {
    pid_ = -1;
    // The destructor does not run when a constructor throws, so the remaining pipe ends are closed
    // here.
    close(input[1]);
    close(output[0]);
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(rc));
  }
  input_ = input[1];
  started_(pid_);
  // From here on the thread owns the read end; relay() closes it.
  relay_ = std::thread([this, fd = output[0]] { relay(fd); });
}

DevFollower::~DevFollower() {
  if (pid_ > 0) {
    closeInput();
    int status = 0;
    // A closed input is the request to end; SIGTERM follows only when the grace period runs out,
    // and the wait after it has no limit. After finish() pid_ is -1 and all this is skipped.
    if (!endsWithin(pid_, mpiJob_ ? kMpiJobEndSeconds : 1, status)) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    started_(0);
  }
  if (relay_.joinable()) relay_.join();
}

// Qualified, because inside the class the plain name would find this one-argument member instead
// of the free function.
void DevFollower::handIdentity(const server::TlsIdentity &identity) { posting::tools::handIdentity(input_, identity); }

common::Endpoint DevFollower::listening() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition also covers an address that came before this call, and one that is followed by
  // the end of the output.
  said_.wait(lock, [&] { return listening_ || outputEnded_; });
  if (!listening_) throw std::runtime_error("the follower ended before it listened");
  try {
    return common::endpointFromText(*listening_, 0);
  } catch (const common::ClientError &refusal) {
    throw std::runtime_error("the follower listens on " + *listening_ + ": " + refusal.what());
  }
}

// To be called at most once. Setting pid_ to -1 tells the destructor that the child has already
// been waited for.
int DevFollower::finish() {
  closeInput();
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  started_(0);
  relay_.join();
  // A child killed by a signal gives 128 plus its number, as in a shell: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DevFollower::closeInput() {
  if (input_ >= 0) close(input_);
  // Marks the pipe as closed, so a second call cannot close a descriptor that has since been given
  // the same number.
  input_ = -1;
}

// Relays the follower's lines until its output ends; the first
// "listening HOST:PORT" is kept.
void DevFollower::relay(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    // One read may bring several lines or part of one: after "a\nlis", the line "a" is reported
    // and "lis" waits in pending for the rest.
    for (size_t newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line.rfind(kListening, 0) != 0) {
        report_(line);
        continue;
      }
      // Reported before the lock is taken, so the callback never runs with mutex_ held.
      report_("follower: " + line);
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!listening_) listening_ = line.substr(std::strlen(kListening));
      said_.notify_all();
    }
  }
  close(fd);
  const std::lock_guard<std::mutex> lock(mutex_);
  // Wakes a listening() that would otherwise wait forever for an address that cannot come any
  // more.
  outputEnded_ = true;
  said_.notify_all();
}

}  // namespace posting::tools
