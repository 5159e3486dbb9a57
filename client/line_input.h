// Where the client's posts come from: its input, one line at a time.
#ifndef CLIENT_LINE_INPUT_H
#define CLIENT_LINE_INPUT_H

#include <istream>
#include <string>

namespace client {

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

// The lines of a file descriptor (the program's standard input) that have
// arrived, read without stdio's buffering and without waiting: the bytes
// that are readable now are taken, and a line is ready once its newline
// (or the end of the input) has come. Not thread-safe.
class ReadyFdLines : public LineInput {
 public:
  explicit ReadyFdLines(int inputFd) : inputFd_(inputFd) {}
  bool nextLine(std::string &line) override;
  bool ended() override;

 private:
  // Appends what is readable now; notes the end of the input.
  void takeReadyBytes();

  int inputFd_;
  std::string pending_;  // bytes read past the last line returned
  bool ended_ = false;
};

}  // namespace client

#endif
