/*
 * Binds one set of metric references to families and single metrics obtained from a registry, and
 * turns raw strings into label values drawn from a bounded form. Construction does all the
 * registration, so components holding the struct record through its references without looking a
 * metric up by name. The two label functions keep no state and do not touch the registry; a caller
 * runs a value through one of them before using it as a label.
 */
#include "core/service_metrics.h"

namespace lw {

// The members are references, so each has to be bound in this list and cannot be pointed elsewhere
// later; the metrics they refer to must outlive this object. Registration follows the declaration
// order in the header, whatever order the list is written in.
ServiceMetrics::ServiceMetrics(MetricsRegistry& r)
    : queueItems(r.gaugeFamily("lark_wire_queue_items", "Queue items by status.", {"status"}, 20)),
      workerState(r.gaugeFamily("lark_wire_worker_state",
                                "The delivery worker's state: 1 for the current one.", {"state"},
                                10)),
      sendsInFlight(r.gauge("lark_wire_sends_in_flight", "Sends to Twilio under way.")),
      workerLeaseHeld(r.gauge("lark_wire_worker_lease_held",
                              "1 while this instance holds the worker lease, else 0.")),
      oldestDueSeconds(r.gauge("lark_wire_queue_oldest_due_seconds",
                               "Seconds since the queue item due first became due (queued or "
                               "pending retry); 0 when none is due.")),
      sends(r.counterFamily("lark_wire_sends_total",
                            "Send attempts of the worker by outcome: sent, retry, stuck, failed, "
                            "refused (by the pre-send check), expired (never posted).",
                            {"outcome"}, 10)),
      sendErrors(r.counterFamily("lark_wire_send_errors_total",
                                 "Failed send attempts by Twilio error code.", {"code"}, 100)),
      settleLostRaces(r.counterFamily(
          "lark_wire_settle_lost_races_total",
          "Writes settling a send attempt that found the attempt's row moved on (taken over, "
          "moved by an operator or a callback) and changed nothing, by write.",
          {"write"}, 10)),
      twilioLatency(r.histogramFamily("lark_wire_twilio_request_duration_seconds",
                                      "Time of each Messages API exchange, by result: accepted, "
                                      "rejected (an error answer), error (no answer).",
                                      {"result"}, latencyBuckets(), 5)),
      signatureFailures(r.counterFamily("lark_wire_webhook_signature_failures_total",
                                        "Webhook requests refused for their Twilio signature.",
                                        {"webhook"}, 5)),
      inboundKeywords(r.counterFamily("lark_wire_inbound_keywords_total",
                                      "Inbound messages by the consent action they carry: "
                                      "opt_out, opt_in, help or none.",
                                      {"action"}, 10)),
      consentChanges(r.counterFamily("lark_wire_consent_changes_total",
                                     "Consent writes by source and new status.",
                                     {"source", "status"}, 100)),
      tmobileSegmentsUsed(r.gauge("lark_wire_tmobile_segments_used",
                                  "Segments sent to known T-Mobile numbers this Pacific day.")),
      tmobileSegmentsCap(r.gauge("lark_wire_tmobile_segments_cap",
                                 "The daily T-Mobile segment cap (below 1: off).")),
      clickHouseRows(r.counterFamily("lark_wire_clickhouse_rows_total",
                                     "ClickHouse mirror rows by fate: queued, sent, dropped.",
                                     {"result"}, 5)),
      poolOpen(r.gauge("lark_wire_db_pool_connections_open", "Open database connections.")),
      poolInUse(r.gauge("lark_wire_db_pool_connections_in_use",
                        "Database connections lent out to a task.")),
      poolWaits(r.counter("lark_wire_db_pool_waits_total",
                          "Times a task waited for a free database connection.")) {
  // Series that exist from the start, so rates and alerts see zeros.
  for (const char* outcome : {"sent", "retry", "stuck", "failed", "refused", "expired"}) {
    // Called for its effect alone, the result being dropped. An outcome added to the worker
    // belongs in this list too, or its series is not created here.
    sends.labels({outcome});
  }
  for (const char* result : {"queued", "sent", "dropped"}) clickHouseRows.labels({result});
  for (const char* webhook : {"inbound", "status"}) signatureFailures.labels({webhook});
  // sendErrors, settleLostRaces and consentChanges get no such loop, so nothing here creates their
  // series in advance.
  for (const char* action : {"opt_out", "opt_in", "help", "none"}) inboundKeywords.labels({action});
}

// Rejects rather than repairs: one bad character, an upper-case letter included, turns the whole
// value into "other", so distinct odd inputs share one series. `empty` is returned unchecked, so
// pass a fixed word.
std::string metricLabel(std::string_view value, std::string_view empty) {
  if (value.empty()) return std::string(empty);
  if (value.size() > 40) return "other";
  int digits = 0;
  for (char c : value) {
    bool digit = c >= '0' && c <= '9';
    bool ok = (c >= 'a' && c <= 'z') || digit || c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return "other";
    // Any non-digit restarts the count, so the limit is on a run and not on the total:
    // "a1234.5678" is returned whole, while "a12345" becomes "other" at its fifth digit.
    digits = digit ? digits + 1 : 0;
    if (digits >= 5) return "other";
  }
  return std::string(value);
}

// Separate from metricLabel() because that one would turn a five-digit code such as "30007" into
// "other". Digits are compared as text, so leading zeros are kept.
std::string twilioCodeLabel(std::string_view code) {
  if (code.empty()) return "none";
  if (code.size() > 6) return "other";
  for (char c : code) {
    if (c < '0' || c > '9') return "other";
  }
  return std::string(code);
}

}  // namespace lw
