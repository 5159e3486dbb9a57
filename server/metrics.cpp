/*
 * Sorts measured durations into histogram buckets and renders metrics as scrape text. Observations
 * touch only atomics. A scrape calls one MetricsText method per metric, which appends the HELP and
 * TYPE lines and then the samples to text_. Bucket counts are stored separately and become
 * cumulative only when rendered.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdio>

namespace posting::server {

constexpr std::array<double, 12> Histogram::kSecondsBuckets;

void Histogram::observe(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // lower_bound finds the first bound not below the value, so a bound belongs to its own bucket,
  // as le requires: 0.003 s goes to index 2 (0.005), and 10.5 s runs past the end to index 12,
  // +Inf.
  const auto bucket = std::lower_bound(kSecondsBuckets.begin(), kSecondsBuckets.end(), seconds);
  buckets_[static_cast<size_t>(bucket - kSecondsBuckets.begin())].fetch_add(1, std::memory_order_relaxed);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // A negative duration adds 0, as the cast to unsigned would turn it into a huge sum.
  sumMicroseconds_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(micros, 0)), std::memory_order_relaxed);
}

namespace {

std::string decimal(const char *format, double v) {
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

}  // namespace

void MetricsText::describe(const char *name, const char *help, const char *type) {
  text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void MetricsText::sample(const std::string &name, const std::string &value) { text_ += name + " " + value + "\n"; }

void MetricsText::counter(const char *name, const char *help, uint64_t value) {
  describe(name, help, "counter");
  sample(name, std::to_string(value));
}

void MetricsText::counters(const char *name, const char *help, const Labelled &values) {
  describe(name, help, "counter");
  for (const auto &[labels, value] : values) sample(std::string(name) + "{" + labels + "}", std::to_string(value));
}

void MetricsText::gauge(const char *name, const char *help, int64_t value) {
  describe(name, help, "gauge");
  sample(name, std::to_string(value));
}

void MetricsText::histogram(const char *name, const char *help, const Histogram &h) {
  describe(name, help, "histogram");
  const std::string bucket = std::string(name) + "_bucket{le=\"";
  uint64_t seen = 0;
  for (size_t i = 0; i < Histogram::kSecondsBuckets.size(); ++i) {
    seen += h.bucketCount(i);
    sample(bucket + decimal("%g", Histogram::kSecondsBuckets[i]) + "\"}", std::to_string(seen));
  }
  // The +Inf total also serves as _count, so the two agree even if observe runs during the scrape.
  // Stored counts 2, 1, 0 come out as 2, 3, 3.
  seen += h.bucketCount(Histogram::kSecondsBuckets.size());
  sample(bucket + "+Inf\"}", std::to_string(seen));
  sample(std::string(name) + "_sum", decimal("%.6f", static_cast<double>(h.sumMicroseconds()) / 1e6));
  sample(std::string(name) + "_count", std::to_string(seen));
}

}  // namespace posting::server
