// Where the client's rounds queue their report lines: standard output in the
// client program (report_writer.h), a sink of its own for each client that
// posting_load runs.
#ifndef CLIENT_REPORT_SINK_H
#define CLIENT_REPORT_SINK_H

#include <string>

namespace posting::client {

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Queues line; one that is not shown is dropped where it would be shown,
  // and queuing it costs what queuing any line does.
  virtual void add(std::string line, bool shown = true) = 0;
};

}  // namespace posting::client

#endif
