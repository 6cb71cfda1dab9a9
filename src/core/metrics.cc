/*
 * Holds counters, gauges and histograms and renders them as Prometheus text. The registry finds or
 * creates a family by name, and the family finds or creates one child for each set of label
 * values; callers then update the child they were given. One lock guards the registry's entries
 * and another each family's children, while histogram updates are atomic and take neither.
 * Entries, families and children sit behind unique_ptr, so references stay valid as the lists
 * grow. Wrong use, such as a changed type or label count, is logged and aborts the process.
 */
#include "core/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/log.h"

namespace lw {
namespace {

bool validName(std::string_view name, bool colonAllowed) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  (colonAllowed && c == ':');
    bool digit = c >= '0' && c <= '9';
    // A digit is refused only in first place: "p99" passes and "9p" does not.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Does not return, so code after a failed check can rely on the condition it tested.
[[noreturn]] void misuse(std::string_view what, std::string_view name) {
  logf("metrics: %s: %s", std::string(what), std::string(name));
  std::abort();
}

// Shortest text that reads back as the same double; Prometheus spellings for
// the infinities and NaN.
std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // The longest shortest-form double has 24 characters, so the buffer is large enough.
  auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

// Help text stands unquoted in the output, so double quotes need no escape here, unlike in label
// values.
std::string escapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// "{a="x",b="y"}" with `extra` (already formatted, e.g. le="0.5") last;
// "" when there is nothing to put between the braces.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extra = {}) {
  // Names and values pair up by index; find has already made sure that their counts agree.
  std::vector<std::string> parts;
  for (size_t i = 0; i < names.size(); ++i) {
    parts.push_back(absl::StrCat(names[i], "=\"", escapeLabelValue(values[i]), "\""));
  }
  if (!extra.empty()) parts.emplace_back(extra);
  if (parts.empty()) return "";
  return absl::StrCat("{", absl::StrJoin(parts, ","), "}");
}

// The length before each value keeps different sets apart: {"a","bc"} gives "1:a2:bc" and
// {"ab","c"} gives "2:ab1:c", where plain joining would give "abc" for both.
std::string childKey(const std::string_view* values, size_t n) {
  std::string key;
  for (size_t i = 0; i < n; ++i) {
    key += std::to_string(values[i].size());
    key += ':';
    key += values[i];
  }
  return key;
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The bounds ascend strictly, as keepBounds demands of any list given to a histogram.
const std::vector<double>& latencyBuckets() {
  static const std::vector<double> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,  0.5,    1,     2.5,  5,     10};
  return kBuckets;
}

// ---- Histogram ---------------------------------------------------------

Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds), buckets_(new std::atomic<uint64_t>[bounds->size() + 1]) {
  // There is one slot more than there are bounds, hence the <=; it counts values above the last
  // bound.
  for (size_t i = 0; i <= bounds_->size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// Bounds are inclusive, since lower_bound stops at the first one not less than v. With
// latencyBuckets, 0.005 lands in slot 2, 0.006 in slot 3, and 20 in slot 13, past the last bound.
void Histogram::observe(double v) {
  // The first bucket whose upper bound holds v; the last one is +Inf.
  size_t i = std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin();
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // The bucket and the sum are two separate relaxed updates, so a snapshot taken between them can
  // show one without the other.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Slots hold separate counts and are added up only here: slots of 1, 0 and 2 become 1, 1 and 3,
// the last being the total.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// The total comes from the buckets, so there is no second counter that could disagree with them.
uint64_t Histogram::count() const { return snapshot().cumulative.back(); }

// ---- MetricFamily ------------------------------------------------------

template <typename T>
std::unique_ptr<T> MetricFamily<T>::make() const {
  // Only a histogram is built with bounds; the other branch is not compiled for it.
  if constexpr (std::is_same_v<T, Histogram>) {
    return std::make_unique<T>(bounds_);
  } else {
    return std::make_unique<T>();
  }
}

template <typename T>
T& MetricFamily<T>::labels(std::initializer_list<std::string_view> values) {
  return find(values.begin(), values.size());
}

template <typename T>
T& MetricFamily<T>::labels(const std::vector<std::string_view>& values) {
  return find(values.data(), values.size());
}

template <typename T>
T& MetricFamily<T>::find(const std::string_view* values, size_t n) {
  if (n != labelNames_.size()) misuse("wrong number of label values", absl::StrJoin(labelNames_, ","));
  // Built before the lock is taken, to keep the locked part short.
  std::string key = childKey(values, n);
  // Lookup and insertion share one lock, so two threads asking for the same new labels get the
  // same child.
  MutexLock lock(&mu_);
  auto it = byKey_.find(key);
  if (it != byKey_.end()) return *it->second->metric;
  std::vector<std::string> owned(values, values + n);
  // Children that already exist were returned above and keep their own series. With a cap of 2 and
  // children a and b, c creates the "other" child, a third one, and d then finds it.
  if (order_.size() >= maxChildren_) {
    // Past the cap every new label set shares one series.
    owned.assign(n, "other");
    key = childKey(std::vector<std::string_view>(owned.begin(), owned.end()).data(), n);
    it = byKey_.find(key);
    if (it != byKey_.end()) return *it->second->metric;
  }
  auto entry = std::make_unique<Entry>(Entry{std::move(owned), make()});
  T& metric = *entry->metric;
  // The map takes the plain pointer before the entry moves into order_, which owns it; after the
  // move entry.get() would be null.
  byKey_.emplace(std::move(key), entry.get());
  order_.push_back(std::move(entry));
  return metric;
}

// The member templates are defined in this source file, so each metric type used elsewhere needs
// its instantiation here.
template class MetricFamily<Counter>;
template class MetricFamily<Gauge>;
template class MetricFamily<Histogram>;

// ---- MetricsRegistry ---------------------------------------------------

struct MetricsRegistry::Entry {
  std::string name;
  std::string help;
  MetricType type;
  std::vector<std::string> labelNames;
  // Points into the registry's bounds_; null for counters and gauges.
  const std::vector<double>* bounds = nullptr;
  // Only the family that matches `type` is set, and exposition picks the pointer by `type` without
  // a null check.
  std::unique_ptr<CounterFamily> counters;
  std::unique_ptr<GaugeFamily> gauges;
  std::unique_ptr<HistogramFamily> histograms;
};

// Defined after Entry because destroying a unique_ptr needs the complete type.
MetricsRegistry::MetricsRegistry() = default;
MetricsRegistry::~MetricsRegistry() = default;

const std::vector<double>* MetricsRegistry::keepBounds(const std::vector<double>& bounds) {
  // is_sorted accepts equal neighbours, so adjacent_find is needed to refuse a list such as {1, 2,
  // 2}.
  if (bounds.empty() || !std::is_sorted(bounds.begin(), bounds.end()) ||
      std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end()) {
    misuse("histogram bounds must ascend strictly", "");
  }
  // Equal lists share one stored copy, which lets entry compare bounds by address. The caller must
  // hold mu_.
  for (const auto& kept : bounds_) {
    if (*kept == bounds) return kept.get();
  }
  bounds_.push_back(std::make_unique<std::vector<double>>(bounds));
  return bounds_.back().get();
}

MetricsRegistry::Entry& MetricsRegistry::entry(std::string_view name, std::string_view help,
                                               MetricType type,
                                               const std::vector<std::string>& labelNames,
                                               const std::vector<double>* bounds) {
  for (auto& e : entries_) {
    if (e->name != name) continue;
    // Help text and the child cap are not compared, so those of the first registration stay in
    // force.
    if (e->type != type || e->labelNames != labelNames || e->bounds != bounds) {
      misuse("registered again with another shape", name);
    }
    return *e;
  }
  if (!validName(name, true)) misuse("invalid metric name", name);
  for (const std::string& label : labelNames) {
    // Prometheus reserves names that begin with "__", and "le" is the label that histogram buckets
    // add themselves.
    if (!validName(label, false) || label.starts_with("__") || label == "le") {
      misuse("invalid label name", label);
    }
  }
  auto e = std::make_unique<Entry>();
  e->name = std::string(name);
  e->help = std::string(help);
  e->type = type;
  e->labelNames = labelNames;
  e->bounds = bounds;
  entries_.push_back(std::move(e));
  return *entries_.back();
}

CounterFamily& MetricsRegistry::counterFamily(std::string_view name, std::string_view help,
                                              std::vector<std::string> labelNames,
                                              size_t maxChildren) {
  MutexLock lock(&mu_);
  Entry& e = entry(name, help, MetricType::kCounter, labelNames, nullptr);
  // labelNames may be moved only now, after entry has compared or copied it.
  if (!e.counters) e.counters = std::make_unique<CounterFamily>(std::move(labelNames), maxChildren);
  return *e.counters;
}

GaugeFamily& MetricsRegistry::gaugeFamily(std::string_view name, std::string_view help,
                                          std::vector<std::string> labelNames,
                                          size_t maxChildren) {
  MutexLock lock(&mu_);
  Entry& e = entry(name, help, MetricType::kGauge, labelNames, nullptr);
  if (!e.gauges) e.gauges = std::make_unique<GaugeFamily>(std::move(labelNames), maxChildren);
  return *e.gauges;
}

HistogramFamily& MetricsRegistry::histogramFamily(std::string_view name, std::string_view help,
                                                  std::vector<std::string> labelNames,
                                                  const std::vector<double>& bounds,
                                                  size_t maxChildren) {
  MutexLock lock(&mu_);
  // Must come before entry, which expects the stored pointer rather than the caller's vector.
  const std::vector<double>* kept = keepBounds(bounds);
  Entry& e = entry(name, help, MetricType::kHistogram, labelNames, kept);
  if (!e.histograms) {
    e.histograms = std::make_unique<HistogramFamily>(std::move(labelNames), maxChildren, kept);
  }
  return *e.histograms;
}

// A metric without labels is the single child of a family with no label names. Each call searches
// again under both locks, so frequent users should keep the reference.
Counter& MetricsRegistry::counter(std::string_view name, std::string_view help) {
  return counterFamily(name, help, {}).labels({});
}

Gauge& MetricsRegistry::gauge(std::string_view name, std::string_view help) {
  return gaugeFamily(name, help, {}).labels({});
}

Histogram& MetricsRegistry::histogram(std::string_view name, std::string_view help,
                                      const std::vector<double>& bounds) {
  return histogramFamily(name, help, {}, bounds).labels({});
}

std::string MetricsRegistry::exposition() const {
  // Held for the whole rendering, so no family is added meanwhile, though metric values may still
  // change.
  MutexLock lock(&mu_);
  std::vector<const Entry*> sorted;
  for (const auto& e : entries_) sorted.push_back(e.get());
  // Sorting pointers gives an output order that does not depend on registration order and leaves
  // entries_ as it is.
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* a, const Entry* b) { return a->name < b->name; });
  std::string out;
  for (const Entry* e : sorted) {
    absl::StrAppend(&out, "# HELP ", e->name, " ", escapeHelp(e->help), "\n");
    switch (e->type) {
      case MetricType::kCounter:
        absl::StrAppend(&out, "# TYPE ", e->name, " counter\n");
        e->counters->forEach([&](const std::vector<std::string>& values, const Counter& c) {
          absl::StrAppend(&out, e->name, labelText(e->labelNames, values), " ", c.value(), "\n");
        });
        break;
      case MetricType::kGauge:
        absl::StrAppend(&out, "# TYPE ", e->name, " gauge\n");
        e->gauges->forEach([&](const std::vector<std::string>& values, const Gauge& g) {
          absl::StrAppend(&out, e->name, labelText(e->labelNames, values), " ",
                          formatValue(g.value()), "\n");
        });
        break;
      case MetricType::kHistogram:
        absl::StrAppend(&out, "# TYPE ", e->name, " histogram\n");
        e->histograms->forEach([&](const std::vector<std::string>& values, const Histogram& h) {
          // One snapshot serves all the lines, so _count equals the +Inf bucket even while values
          // are being observed.
          Histogram::Snapshot s = h.snapshot();
          for (size_t i = 0; i < s.cumulative.size(); ++i) {
            // The last index lies past the bounds and stands for infinity: bounds {0.5, 1} give
            // le="0.5", le="1" and le="+Inf".
            double bound = i < e->bounds->size() ? (*e->bounds)[i] : INFINITY;
            std::string le = absl::StrCat("le=\"", formatValue(bound), "\"");
            absl::StrAppend(&out, e->name, "_bucket", labelText(e->labelNames, values, le), " ",
                            s.cumulative[i], "\n");
          }
          std::string labels = labelText(e->labelNames, values);
          absl::StrAppend(&out, e->name, "_sum", labels, " ", formatValue(s.sum), "\n");
          absl::StrAppend(&out, e->name, "_count", labels, " ", s.cumulative.back(), "\n");
        });
        break;
    }
  }
  return out;
}

}  // namespace lw
