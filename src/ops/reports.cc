// Read-only reports: integration status, sending limits, T-Mobile usage.
#include <map>
#include <string>

#include "absl/strings/str_cat.h"
#include "core/app.h"
#include "ops/worker_record.h"

namespace lw {
namespace {

// The newest migration this build knows; the database is not asked.
constexpr int kSchemaVersion = 4;

// Looks at the settings only and does not contact Twilio. The account SID and token are both
// required, plus at least one sender: SID, token and a sender number give true, SID and token
// alone give false.
bool twilioConfigured(const Config& cfg) {
  return !cfg.twilioAccountSid.empty() && !cfg.twilioAuthToken.empty() &&
         (!cfg.twilioMessagingSid.empty() || !cfg.twilioSenderNumber.empty());
}

}  // namespace

// Answers 200 with status "ok" even when the ping fails; only database_connected tells a caller
// that the database is down.
void App::handleIntegrationStatus(const HttpRequest& r, HttpResponse& w) {
  bool connected = db().ping().ok();
  writeJson(w, 200,
            sortedObject({
                {"service", "lark-wire"},
                {"status", "ok"},
                {"database_connected", connected},
                {"schema_version", kSchemaVersion},
                {"twilio_configured", twilioConfigured(cfg)},
                {"public_base_url", cfg.publicBaseUrl},
                {"listen_url", absl::StrCat(cfg.scheme, "://", cfg.host, ":", cfg.port)},
                {"queue_rate_limit_per_sec", cfg.queueRatePerSecond},
                {"global_mps", cfg.globalMps},
                {"global_segment_mps", cfg.globalSegmentMps},
                {"tmobile_daily_segment_cap", cfg.tmobileDailyCap},
                {"worker", workerStatusRecord(workerStatus())},
            }));
}

// The usage is read first, and if that fails the whole answer is a 500, although the configured
// limits could be given without it.
void App::handleLimits(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> usage = tmobileUsage();
  if (!usage.ok()) {
    writeJson(w, 500, Json{{"error", errorText(usage.status())}});
    return;
  }
  // sortedObject orders the top level only, so content_policy comes first whatever the order here,
  // while nested objects keep theirs. The content policy and the warning thresholds are literals:
  // they do not follow the configuration and must be edited here.
  writeJson(w, 200,
            sortedObject({
                {"global_mps", cfg.globalMps},
                {"global_segment_mps", cfg.globalSegmentMps},
                {"tmobile_daily_segment_cap", cfg.tmobileDailyCap},
                {"tmobile_usage", OrderedJson(*usage)},
                {"worker", workerStatusRecord(workerStatus())},
                {"content_policy", OrderedJson{{"embedded_links_allowed", true},
                                               {"embedded_phone_numbers_allowed", false}}},
                {"tmobile_warning_thresholds", OrderedJson::array({50, 80, 95, 100})},
            }));
}

// Serves the same usage object that handleLimits nests under tmobile_usage, here as the whole
// answer, with the same error form.
void App::handleTMobileUsage(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> usage = tmobileUsage();
  if (!usage.ok()) {
    writeJson(w, 500, Json{{"error", errorText(usage.status())}});
    return;
  }
  writeJson(w, 200, *usage);
}

}  // namespace lw
