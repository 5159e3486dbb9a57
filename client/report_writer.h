// The client's report lines, written to standard output by a thread of their
// own. The rounds only queue them, so writing a line never stands between a
// message of the leader and the client's reply, where the leader could time
// it.
#ifndef CLIENT_REPORT_WRITER_H
#define CLIENT_REPORT_WRITER_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "report_sink.h"

namespace posting::client {

class ReportWriter : public ReportSink {
 public:
  // Starts the thread. Throws std::system_error when it cannot.
  ReportWriter();
  // Writes every line still queued, then ends the thread.
  ~ReportWriter();
  ReportWriter(const ReportWriter &) = delete;
  ReportWriter &operator=(const ReportWriter &) = delete;

  // Queues line for standard output, where it is written with a newline and
  // flushed, after every line queued before it. A line that is not shown is
  // dropped by the thread: queuing it costs the caller what queuing any line
  // does.
  void add(std::string line, bool shown = true) override;

 private:
  struct Entry {
    std::string line;
    bool shown;
  };

  void writeQueued();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Entry> entries_;
  bool ending_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace posting::client

#endif
