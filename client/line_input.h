// Where the client's posts come from: its input, one line at a time.
#ifndef CLIENT_LINE_INPUT_H
#define CLIENT_LINE_INPUT_H

#include <istream>
#include <mutex>
#include <string>
#include <thread>

namespace posting::client {

class LineInput {
 public:
  virtual ~LineInput() = default;
  // The next line if one is ready now, without waiting, into line (without
  // its newline): true then; false when none is ready yet or the input has
  // ended (a last line without a newline still counts). A WRITE never
  // waits for input, so a post and a cover write take the same time.
  virtual bool nextLine(std::string &line) = 0;
  // Whether the input has ended and every line of it has been taken;
  // never waits.
  virtual bool ended() = 0;
};

// The lines of an istream (tests and fuzz targets), all of them ready. The
// stream must outlive the object.
class StreamLines : public LineInput {
 public:
  explicit StreamLines(std::istream &in) : in_(in) {}
  bool nextLine(std::string &line) override { return static_cast<bool>(std::getline(in_, line)); }
  bool ended() override { return in_.peek() == std::istream::traits_type::eof(); }

 private:
  std::istream &in_;
};

// The lines of a file descriptor (the program's standard input): what has
// arrived when the object is made is read at once, and the rest is gathered
// as it arrives by a thread of its own. nextLine takes a line already
// gathered, with no system call, so a WRITE makes the same calls whether a
// line is there or not. A line is ready once its newline (or the end of the
// input) has been read. nextLine is for one thread at a time.
class ReadyFdLines : public LineInput {
 public:
  // Reads what has arrived, then starts gathering unless the input has
  // ended. Throws ClientError when either fails.
  explicit ReadyFdLines(int inputFd);
  // Stops gathering; what was not taken is dropped.
  ~ReadyFdLines() override;
  ReadyFdLines(const ReadyFdLines &) = delete;
  ReadyFdLines &operator=(const ReadyFdLines &) = delete;

  // Throws ClientError, once the lines gathered before it have been taken,
  // when reading the input failed.
  bool nextLine(std::string &line) override;
  bool ended() override;

 private:
  // Appends what is readable now; notes the end of the input.
  void takeReadyBytes();
  // Reads once into pending_; false once the input has ended.
  bool readSome();
  void gather();  // the thread: reads until the input ends or fails, or stop

  int inputFd_;
  int stopFds_[2] = {-1, -1};  // a byte written to [1] ends the thread
  std::mutex mutex_;
  std::string pending_;  // bytes gathered past the last line taken
  bool ended_ = false;
  std::string failure_;  // why reading failed; empty while it has not
  std::thread thread_;
};

}  // namespace posting::client

#endif
