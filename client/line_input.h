// Where the client's posts come from: its input, one line at a time.
#ifndef CLIENT_LINE_INPUT_H
#define CLIENT_LINE_INPUT_H

#include <istream>
#include <string>

namespace client {

class LineInput {
 public:
  virtual ~LineInput() = default;
  // The next line, without its newline, into line; false once the input has
  // ended (a last line without a newline still counts). Throws ClientError
  // when the wait for a line must end for another reason.
  virtual bool nextLine(std::string &line) = 0;
};

// The lines of an istream (tests and fuzz targets). The stream must outlive
// the object.
class StreamLines : public LineInput {
 public:
  explicit StreamLines(std::istream &in) : in_(in) {}
  bool nextLine(std::string &line) override { return static_cast<bool>(std::getline(in_, line)); }

 private:
  std::istream &in_;
};

// The lines of a file descriptor (the program's standard input), read
// without stdio's buffering while the leader's socket is watched: the leader
// sends nothing while the client waits for a post, so when its socket turns
// readable or fails during the wait, the connection has closed or the
// leader broke the protocol, and nextLine throws ClientError ("the leader
// ended the session while the client waited for its input") instead of
// waiting for input that no one will take. Input that is ready is read
// first. Not thread-safe.
class WatchedFdLines : public LineInput {
 public:
  WatchedFdLines(int inputFd, int leaderFd) : inputFd_(inputFd), leaderFd_(leaderFd) {}
  bool nextLine(std::string &line) override;

 private:
  // Waits until the input is readable; throws when the leader's socket
  // turns readable or fails first.
  void awaitInput() const;

  int inputFd_;
  int leaderFd_;
  std::string pending_;  // bytes read past the last line returned
  bool ended_ = false;
};

}  // namespace client

#endif
