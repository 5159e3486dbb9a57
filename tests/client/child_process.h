// A program run by a test: its standard output and error are captured, and
// it is killed when it outlives the time given to it, or at destruction.
#ifndef TESTS_CLIENT_CHILD_PROCESS_H
#define TESTS_CLIENT_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

// Whether environment, NAME=value entries, sets name.
bool setsVariable(const std::vector<std::string> &environment, const std::string &name);

class ChildProcess {
 public:
  static constexpr int kTimedOut = -1;

  // Starts argv[0] with the test's environment, less every LEADER_ variable
  // and FOLLOWER_KEYS_FILE, plus the NAME=value entries of environment. Its standard input holds
  // input (at most a pipe's capacity, 64 KiB), then ends; with
  // inputStaysOpen it stays open after input, with nothing more to read,
  // until this object is destroyed. Throws std::runtime_error when the
  // program cannot be started.
  ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &environment = {},
               const std::string &input = "", bool inputStaysOpen = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Waits up to seconds for a whole line on standard output and returns it
  // without its newline; empty when none came in time or the output ended.
  std::string readLine(int seconds);

  // Waits up to seconds for the program to end, collecting its output, and
  // returns its exit status, or kTimedOut after killing it.
  int wait(int seconds);

  // Sends the program the signal number, while it runs.
  void signal(int number);

  // The program's process id while it runs, -1 once it has been waited for.
  pid_t pid() const { return pid_; }
  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }

 private:
  // Reads what is available within timeoutMs into out_ and err_; false once
  // both streams have ended.
  bool pump(int timeoutMs);
  void kill();

  pid_t pid_ = -1;
  int inFd_ = -1;  // the input's write end while it stays open
  int outFd_ = -1;
  int errFd_ = -1;
  size_t lineStart_ = 0;
  std::string out_;
  std::string err_;
};

#endif
