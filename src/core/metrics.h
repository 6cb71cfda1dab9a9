// Process metrics in the Prometheus text format: counters, gauges and
// histograms with fixed buckets, alone or as families keyed by label values.
//
// The registry owns every metric; the references it hands out stay valid for
// its lifetime, so callers look a metric up once and keep the reference.
// Recording is lock-free (relaxed atomics). Looking up a labelled child takes
// the family's lock for one hash lookup; rendering holds only in-memory
// locks, never across I/O. Everything here is thread-safe.
//
// Label values must never carry phone numbers, message identifiers, bodies
// or raw request paths: each family caps its number of children, and label
// sets beyond the cap are counted under the value "other" for every label.
#ifndef LARK_WIRE_CORE_METRICS_H_
#define LARK_WIRE_CORE_METRICS_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "core/mutex.h"

namespace lw {

class Counter {
 public:
  void inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  // For a counter that mirrors a running total kept elsewhere: raises the
  // value to `total`, never lowers it.
  void raiseTo(uint64_t total) {
    uint64_t seen = value_.load(std::memory_order_relaxed);
    while (seen < total && !value_.compare_exchange_weak(seen, total, std::memory_order_relaxed)) {
    }
  }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double d) { value_.fetch_add(d, std::memory_order_relaxed); }
  void inc() { add(1); }
  void dec() { add(-1); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `bounds` are the buckets' upper bounds, ascending; "+Inf" is implied.
  explicit Histogram(const std::vector<double>* bounds);
  void observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  // The +Inf bucket always equals the count, even while observations land.
  Snapshot snapshot() const;
  uint64_t count() const;

 private:
  const std::vector<double>* bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // not cumulative
  std::atomic<double> sum_{0};
};

// Request latencies in seconds, from 1 ms to 10 s.
const std::vector<double>& latencyBuckets();

enum class MetricType { kCounter, kGauge, kHistogram };

// A metric with label names, one child per distinct set of label values.
template <typename T>
class MetricFamily {
 public:
  MetricFamily(std::vector<std::string> labelNames, size_t maxChildren,
               const std::vector<double>* bounds = nullptr)
      : labelNames_(std::move(labelNames)), maxChildren_(maxChildren), bounds_(bounds) {}

  // The child for `values`, one per label name, created at 0 when new.
  T& labels(std::initializer_list<std::string_view> values);
  T& labels(const std::vector<std::string_view>& values);

  const std::vector<std::string>& labelNames() const { return labelNames_; }

  // Calls fn(labelValues, child) for each child in creation order.
  template <typename Fn>
  void forEach(Fn fn) const {
    MutexLock lock(&mu_);
    for (const auto& entry : order_) fn(entry->values, *entry->metric);
  }

 private:
  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<T> metric;
  };
  T& find(const std::string_view* values, size_t n);
  std::unique_ptr<T> make() const;

  const std::vector<std::string> labelNames_;
  const size_t maxChildren_;
  const std::vector<double>* bounds_;
  mutable Mutex mu_;
  absl::flat_hash_map<std::string, Entry*> byKey_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Entry>> order_ ABSL_GUARDED_BY(mu_);
};

using CounterFamily = MetricFamily<Counter>;
using GaugeFamily = MetricFamily<Gauge>;
using HistogramFamily = MetricFamily<Histogram>;

class MetricsRegistry {
 public:
  static constexpr size_t kDefaultMaxChildren = 200;

  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Registering a name again returns the metric registered first; a name
  // registered with another type or other labels is a programming error and
  // aborts. Names and label names must be valid Prometheus names.
  Counter& counter(std::string_view name, std::string_view help);
  Gauge& gauge(std::string_view name, std::string_view help);
  Histogram& histogram(std::string_view name, std::string_view help,
                       const std::vector<double>& bounds);
  CounterFamily& counterFamily(std::string_view name, std::string_view help,
                               std::vector<std::string> labelNames,
                               size_t maxChildren = kDefaultMaxChildren);
  GaugeFamily& gaugeFamily(std::string_view name, std::string_view help,
                           std::vector<std::string> labelNames,
                           size_t maxChildren = kDefaultMaxChildren);
  HistogramFamily& histogramFamily(std::string_view name, std::string_view help,
                                   std::vector<std::string> labelNames,
                                   const std::vector<double>& bounds,
                                   size_t maxChildren = kDefaultMaxChildren);

  // Every metric in the text exposition format 0.0.4, families sorted by name.
  std::string exposition() const;

 private:
  struct Entry;
  Entry& entry(std::string_view name, std::string_view help, MetricType type,
               const std::vector<std::string>& labelNames, const std::vector<double>* bounds)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  const std::vector<double>* keepBounds(const std::vector<double>& bounds)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable Mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<std::vector<double>>> bounds_ ABSL_GUARDED_BY(mu_);
};

// The exposition's content type.
inline constexpr std::string_view kPrometheusTextType = "text/plain; version=0.0.4; charset=utf-8";

// Escapes a label value for the text format (backslash, quote, newline).
std::string escapeLabelValue(std::string_view value);

}  // namespace lw

#endif  // LARK_WIRE_CORE_METRICS_H_
