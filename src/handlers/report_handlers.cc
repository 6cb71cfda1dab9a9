// Read-only reports: health, integration status, sending limits, T-Mobile
// usage, queue counts and sends per minute.
#include <map>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "core/json.h"
#include "handlers/failure.h"
#include "handlers/report_handlers.h"
#include "ops/worker_record.h"
#include "storage/migrations.h"

namespace lw {

void ReportHandlers::handlePublicHealth(const HttpRequest&, HttpResponse& w) {
  // The newest migration this build knows; the database is not asked.
  writeJson(w, 200,
            Json{{"schema_version", kSchemaVersion}, {"service", "lark-wire"}, {"status", "ok"}});
}

void ReportHandlers::handleIntegrationStatus(const HttpRequest& r, HttpResponse& w) {
  // The probe's result is only a field of the answer: with the database away this still returns
  // 200 and status "ok", so a monitor has to read database_connected.
  const bool connected = databaseConnected_();
  writeJson(w, 200,
            sortedObject({
                {"service", "lark-wire"},
                {"status", "ok"},
                {"database_connected", connected},
                {"schema_version", kSchemaVersion},
                {"twilio_configured", settings_.twilioConfigured},
                {"public_base_url", settings_.publicBaseUrl},
                {"listen_url", settings_.listenUrl},
                {"queue_rate_limit_per_sec", settings_.queueRatePerSecond},
                {"global_mps", settings_.globalMps},
                {"global_segment_mps", settings_.globalSegmentMps},
                {"tmobile_daily_segment_cap", settings_.tmobileDailyCap},
                {"worker", worker_.record()},
            }));
}

void ReportHandlers::handleLimits(const HttpRequest& r, HttpResponse& w) {
  // Usage is fetched before anything is written, so a failure answers with the error alone, even
  // though the configured limits do not depend on it.
  StatusOr<Json> usage = carrier_.usage();
  if (!usage.ok()) {
    writeFailure(w, "T-Mobile usage", usage.status());
    return;
  }
  writeJson(w, 200,
            sortedObject({
                {"global_mps", settings_.globalMps},
                {"global_segment_mps", settings_.globalSegmentMps},
                {"tmobile_daily_segment_cap", settings_.tmobileDailyCap},
                {"tmobile_usage", OrderedJson(*usage)},
                {"worker", worker_.record()},
                {"content_policy", OrderedJson{{"embedded_links_allowed", true},
                                               {"embedded_phone_numbers_allowed", false}}},
                {"tmobile_warning_thresholds", OrderedJson::array({50, 80, 95, 100})},
            }));
}

void ReportHandlers::handleQueueCounts(const HttpRequest&, HttpResponse& w) {
  StatusOr<std::map<std::string, int64_t>> counts = listings_.queueCountsByStatus();
  if (!counts.ok()) {
    writeFailure(w, "queue counts", counts.status());
    return;
  }
  // The object holds just the statuses the listing returned; no zero is filled in here for a
  // status missing from the map.
  writeJson(w, 200, Json{{"counts", *counts}});
}

void ReportHandlers::handleSendsPerMinute(const HttpRequest&, HttpResponse& w) {
  // Sixty whole minutes, the current one last.
  constexpr int kMinutes = 60;
  // Integer division drops the seconds and the added minute moves to the next boundary, so the
  // window includes the minute in progress. At 12:34:56 the end is 12:35:00 and the start
  // 11:35:00; at exactly 12:35:00 the end is already 12:36:00.
  const absl::Time end = absl::FromUnixSeconds((absl::ToUnixSeconds(absl::Now()) / 60 + 1) * 60);
  const absl::Time start = end - absl::Minutes(kMinutes);
  StatusOr<std::vector<MinuteCounts>> counts = listings_.sendsPerMinute(start, kMinutes);
  if (!counts.ok()) {
    writeFailure(w, "sends per minute", counts.status());
    return;
  }
  Json minutes = Json::array();
  // Rows keep the order and number the listing gave them; nothing here sorts them or fills a
  // missing minute.
  for (const MinuteCounts& m : *counts) {
    minutes.push_back(
        Json{{"minute", formatTime(m.minute)}, {"sent", m.sent}, {"failed", m.failed}});
  }
  // "to" is the end of the current minute, so it lies up to a minute in the future, and the last
  // entry's counts can still grow between two calls.
  writeJson(w, 200,
            Json{{"from", formatTime(start)}, {"to", formatTime(end)}, {"minutes", minutes}});
}

// Gives the same usage object that handleLimits nests under "tmobile_usage", here as the whole
// body, and fails the same way when it cannot be read.
void ReportHandlers::handleTMobileUsage(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> usage = carrier_.usage();
  if (!usage.ok()) {
    writeFailure(w, "T-Mobile usage", usage.status());
    return;
  }
  writeJson(w, 200, *usage);
}

}  // namespace lw
