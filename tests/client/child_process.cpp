/*
 * Runs a program with its three standard streams on pipes and collects what it prints. The
 * constructor writes the input, starts the program and closes the program's ends of the pipes;
 * readLine and wait then both read through pump, which appends to out_ and err_ until the streams
 * end. A process id of -1 means that nothing is left to signal or wait for, and an output
 * descriptor of -1 means that its stream has ended.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative timeout as no limit.
  return left > 0 ? static_cast<int>(left) : 0;
}

// The pointers lead into the strings themselves, so texts must stay alive and unchanged until the
// program has been spawned. The closing null is what ends argv and envp.
std::vector<char *> pointersTo(std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  for (std::string &text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
                           const std::string &input, bool inputStaysOpen) {
  std::vector<std::string> arguments = argv;
  std::vector<std::string> variables;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "LEADER_", 7) != 0 && std::strncmp(*e, "FOLLOWER_KEYS_FILE=", 19) != 0)
      variables.push_back(*e);
  variables.insert(variables.end(), environment.begin(), environment.end());

  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the original descriptors out of the program, and out of other programs
  // started meanwhile; the copies that dup2 makes do not inherit the flag.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // The whole input fits the pipe, so it is written before the program starts.
  if (write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("input longer than a pipe holds");
  if (inputStaysOpen) inFd_ = inPipe[1];
  else close(inPipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<char *> argp = pointersTo(arguments), envp = pointersTo(variables);
  // Returns the error number itself and does not search PATH, so argv[0] must be a path.
  const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(inPipe[0]);
  // As long as this process held a write end, reading would never reach the end of the stream.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  kill();
  if (inFd_ >= 0) close(inFd_);
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// A timeout also returns true, since the streams are still open; callers keep their own deadline.
bool ChildProcess::pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  if (poll(fds, 2, timeoutMs) <= 0) return true;
  int *owners[2] = {&outFd_, &errFd_};
  std::string *sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // poll skips a negative descriptor, so a stream that has ended stays quiet while the other
    // goes on. On a hang-up the remaining data is still read first, and only a read without data
    // closes the stream.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(got));
    } else {
      close(fds[i].fd);
      *owners[i] = -1;
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

std::string ChildProcess::readLine(int seconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // out_ keeps the whole output and lineStart_ marks what was handed out. A last line without a
    // newline is not returned here, but is found in out().
    const size_t newline = out_.find('\n', lineStart_);
    if (newline != std::string::npos) {
      std::string line = out_.substr(lineStart_, newline - lineStart_);
      lineStart_ = newline + 1;
      return line;
    }
    if (Clock::now() >= deadline || !pump(millisecondsUntil(deadline))) return "";
  }
}

int ChildProcess::wait(int seconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  // The output is drained before the exit is awaited, since a program blocked on a full pipe would
  // not end.
  while (Clock::now() < deadline && pump(millisecondsUntil(deadline))) {
  }
  int status = 0;
  while (pid_ > 0) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // A program ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) break;
    usleep(10000);
  }
  kill();
  return kTimedOut;
}

void ChildProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

void ChildProcess::kill() {
  // This guard matters: the system's kill with -1 would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool setsVariable(const std::vector<std::string> &environment, const std::string &name) {
  // The "=" belongs to the comparison, so a name that merely begins another entry's name does not
  // match.
  return std::any_of(environment.begin(), environment.end(),
                     [&name](const std::string &entry) { return entry.rfind(name + "=", 0) == 0; });
}
