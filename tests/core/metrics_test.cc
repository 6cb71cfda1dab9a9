/*
 * Each test builds its own MetricsRegistry, records through the references it hands out, then
 * checks the text from exposition() or the values read back. No registry is shared, so the
 * expected totals are exact. The cases cover layout and escaping, new and repeated label sets,
 * registrations that end the process, and recording from several threads.
 */
#include "core/metrics.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace lw {
namespace {

// Registered as b, a, c but expected as a, b, c: metrics come out by name, not in order of
// registration.
TEST(MetricsTest, RendersEachTypeInTheTextFormat) {
  MetricsRegistry registry;
  registry.counter("b_requests_total", "Requests.").inc(3);
  registry.gauge("a_depth", "Depth\nof the \\queue.").set(2.5);
  // Buckets are cumulative: 0.1 counts in le="0.1", 0.5 brings le="1" to 2, and 7 lies above both
  // bounds, so only +Inf reaches 3. The sum is 0.1 + 0.5 + 7 = 7.6.
  Histogram& h = registry.histogram("c_seconds", "Latency.", {0.1, 1});
  h.observe(0.1);  // bounds are inclusive
  h.observe(0.5);
  h.observe(7);

  EXPECT_EQ(registry.exposition(),
            "# HELP a_depth Depth\\nof the \\\\queue.\n"
            "# TYPE a_depth gauge\n"
            "a_depth 2.5\n"
            "# HELP b_requests_total Requests.\n"
            "# TYPE b_requests_total counter\n"
            "b_requests_total 3\n"
            "# HELP c_seconds Latency.\n"
            "# TYPE c_seconds histogram\n"
            "c_seconds_bucket{le=\"0.1\"} 1\n"
            "c_seconds_bucket{le=\"1\"} 2\n"
            "c_seconds_bucket{le=\"+Inf\"} 3\n"
            "c_seconds_sum 7.6\n"
            "c_seconds_count 3\n");
}

TEST(MetricsTest, LabelledChildrenKeepCreationOrderAndEscapeValues) {
  MetricsRegistry registry;
  CounterFamily& sends = registry.counterFamily("sends_total", "Sends.", {"outcome", "code"});
  sends.labels({"sent", ""}).inc();
  sends.labels({"failed", "a\"b\\c\nd"}).inc(2);
  sends.labels({"sent", ""}).inc();
  HistogramFamily& lat = registry.histogramFamily("lat_seconds", "L.", {"route"}, {1});
  lat.labels({"/x"}).observe(2);

  std::string text = registry.exposition();
  EXPECT_NE(text.find("sends_total{outcome=\"sent\",code=\"\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sends_total{outcome=\"failed\",code=\"a\\\"b\\\\c\\nd\"} 2\n"),
            std::string::npos)
      << text;
  // Sorted by value, "failed" would come first, so this holds only if children keep their creation
  // order.
  EXPECT_LT(text.find("outcome=\"sent\""), text.find("outcome=\"failed\""));
  EXPECT_NE(text.find("lat_seconds_bucket{route=\"/x\",le=\"1\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lat_seconds_bucket{route=\"/x\",le=\"+Inf\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("lat_seconds_count{route=\"/x\"} 1\n"), std::string::npos);
}

TEST(MetricsTest, FamilyPastItsCapCountsNewLabelSetsAsOther) {
  MetricsRegistry registry;
  // With a cap of 2, "1" and "2" get their own children, while "3" and "4" share "other", which
  // ends at 2.
  CounterFamily& codes = registry.counterFamily("codes_total", "C.", {"code"}, 2);
  codes.labels({"1"}).inc();
  codes.labels({"2"}).inc();
  codes.labels({"3"}).inc();
  codes.labels({"4"}).inc();
  codes.labels({"1"}).inc();  // existing children still count on their own
  std::string text = registry.exposition();
  EXPECT_NE(text.find("codes_total{code=\"1\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("codes_total{code=\"other\"} 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("code=\"3\""), std::string::npos) << text;
}

TEST(MetricsTest, RegisteringAgainReturnsTheSameMetric) {
  MetricsRegistry registry;
  Counter& a = registry.counter("x_total", "X.");
  Counter& b = registry.counter("x_total", "X.");
  EXPECT_EQ(&a, &b);
  // EXPECT_DEATH runs its statement in a child process, so this registry stays as it was. "le" is
  // refused because histograms use it for their bucket bounds.
  EXPECT_DEATH(registry.gauge("x_total", "X."), "another shape");
  EXPECT_DEATH(registry.counter("bad name", "X."), "invalid metric name");
  EXPECT_DEATH(registry.counterFamily("y_total", "Y.", {"le"}), "invalid label name");
}

TEST(MetricsTest, RaiseToMirrorsARunningTotalWithoutGoingBack) {
  MetricsRegistry registry;
  Counter& c = registry.counter("mirrored_total", "M.");
  c.raiseTo(5);
  EXPECT_EQ(c.value(), 5u);
  c.raiseTo(3);  // a total never shrinks; an older read changes nothing
  EXPECT_EQ(c.value(), 5u);
  c.raiseTo(9);
  EXPECT_EQ(c.value(), 9u);
}

TEST(MetricsTest, ConcurrentRecordingLosesNothing) {
  MetricsRegistry registry;
  CounterFamily& family = registry.counterFamily("n_total", "N.", {"worker"});
  Histogram& h = registry.histogram("h_seconds", "H.", latencyBuckets());
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The child is looked up on every pass, so lookups race with recording and rendering too.
        family.labels({t % 2 ? "odd" : "even"}).inc();
        h.observe(0.003);
        if (i % 1000 == 0) (void)registry.exposition();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Two threads feed each label, 40,000 counts a label and 80,000 in all.
  EXPECT_EQ(family.labels({"odd"}).value() + family.labels({"even"}).value(), kThreads * kEach);
  EXPECT_EQ(h.count(), static_cast<uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace lw
