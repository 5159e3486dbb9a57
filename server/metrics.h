// Counters, gauges and histograms that a server updates on its hot paths
// and an HTTP handler reads at any time, and their text in the exposition
// format that monitoring systems scrape (HELP and TYPE lines, then the
// samples). Every update is one relaxed atomic operation: no lock, no
// allocation, so a metric never holds up the path it counts.
#ifndef SERVER_METRICS_H
#define SERVER_METRICS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace posting::server {

class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Durations in seconds, counted in kSecondsBuckets cumulative buckets (and
// +Inf), with their sum kept in microseconds.
class Histogram {
 public:
  static constexpr std::array<double, 12> kSecondsBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                             0.1,   0.25,   0.5,   1,    2.5,   10};
  void observe(std::chrono::steady_clock::duration elapsed);
  // The samples seen: per bucket (not cumulative; the last is +Inf), and
  // their sum in microseconds.
  uint64_t bucketCount(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t sumMicroseconds() const { return sumMicroseconds_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kSecondsBuckets.size() + 1> buckets_{};
  std::atomic<uint64_t> sumMicroseconds_{0};
};

// The text of a scrape, metric by metric. Names and labels are the
// caller's constants; only numbers come from the metrics.
class MetricsText {
 public:
  using Labelled = std::vector<std::pair<std::string, uint64_t>>;  // label text (a="b"), value

  void counter(const char *name, const char *help, uint64_t value);
  // One counter per label set, as in name{reason="proof"} 3.
  void counters(const char *name, const char *help, const Labelled &values);
  void gauge(const char *name, const char *help, int64_t value);
  void histogram(const char *name, const char *help, const Histogram &h);
  const std::string &text() const { return text_; }

 private:
  void describe(const char *name, const char *help, const char *type);
  void sample(const std::string &name, const std::string &value);

  std::string text_;
};

}  // namespace posting::server

#endif
