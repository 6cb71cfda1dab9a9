/*
 * Turns one readiness check into the answer a load balancer acts on: a 200 or 503 status code, and
 * a JSON body whose per-check states are derived from the single failed check in the report.
 */
#include "handlers/readiness_handlers.h"

#include "core/json.h"
#include "storage/migrations.h"

namespace lw {
namespace {

// "ok", "failed" or "not checked" (a check after the one that failed).
Json checkStates(ReadyCheck failed) {
  // With kDatabase as the failed check, the schema entry becomes "not checked"; a value that
  // matches neither check leaves both "ok".
  Json checks = Json::object();
  bool reached = true;
  for (ReadyCheck check : {ReadyCheck::kDatabase, ReadyCheck::kSchema}) {
    const std::string name(readyCheckName(check));
    if (!reached) {
      checks[name] = "not checked";
    } else if (check == failed) {
      checks[name] = "failed";
      reached = false;
    } else {
      checks[name] = "ok";
    }
  }
  return checks;
}

}  // namespace

void ReadinessHandlers::handleReady(const HttpRequest&, HttpResponse& w) {
  const ReadinessReport report = readiness_.check();
  Json body = {{"service", "lark-wire"},
               {"status", report.ready() ? "ready" : "not ready"},
               {"checks", checkStates(report.failed)},
               {"expected_schema_version", kSchemaVersion},
               {"worker_lease", report.holdsWorkerLease}};
  // After a database failure the schema counts as not checked, so the body carries no version for
  // it.
  if (report.failed != ReadyCheck::kDatabase) body["schema_version"] = report.schemaVersion;
  if (!report.ready()) body["failed"] = std::string(readyCheckName(report.failed));
  // A balancer must see every answer afresh.
  w.setHeader("Cache-Control", "no-store");
  writeJson(w, report.ready() ? 200 : 503, body);
}

}  // namespace lw
