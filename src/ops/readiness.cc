/*
 * Decides whether the instance is ready by reading the schema version over a small private pool
 * and timing the answer. The constructor builds that pool once; a DSN that does not parse leaves
 * it null, and every later check then reports the database as failed.
 */
#include "ops/readiness.h"

#include <chrono>
#include <utility>

#include "storage/migrations.h"

namespace lw {
namespace {

// The DSN with every time-out at the readiness bound.
std::unique_ptr<Pool> boundedPool(std::string_view dsn) {
  StatusOr<Dsn> parsed = parseDsn(dsn);
  if (!parsed.ok()) return nullptr;
  // Whole seconds, rounded down: a bound under one second would become 0 here.
  const unsigned seconds = static_cast<unsigned>(absl::ToInt64Seconds(Readiness::kDatabaseBound));
  parsed->connectTimeoutSeconds = seconds;
  parsed->readTimeoutSeconds = seconds;
  parsed->writeTimeoutSeconds = seconds;
  std::unique_ptr<Pool> pool = Pool::openParsed(*std::move(parsed));
  pool->setLimits(PoolLimits{.maxIdle = 1,
                             .maxOpen = 2,
                             .maxLifetime = absl::Minutes(5),
                             .maxWait = Readiness::kDatabaseBound});
  return pool;
}

}  // namespace

std::string_view readyCheckName(ReadyCheck check) {
  // With no default label, compilers that warn about switches can point out a newly added check.
  switch (check) {
    case ReadyCheck::kDatabase: return "database";
    case ReadyCheck::kSchema: return "schema";
    case ReadyCheck::kNone: break;
  }
  return "";
}

Readiness::Readiness(std::string_view dsn, std::function<bool()> holdsWorkerLease)
    : pool_(boundedPool(dsn)), holdsWorkerLease_(std::move(holdsWorkerLease)) {}

ReadinessReport Readiness::check() {
  ReadinessReport report;
  // Asked before the database, so the report carries the lease even when a check fails.
  report.holdsWorkerLease = holdsWorkerLease_();
  if (!pool_) {
    report.failed = ReadyCheck::kDatabase;
    return report;
  }
  const auto began = std::chrono::steady_clock::now();
  // The time-outs bound single steps, not their sum: 0.6 s to connect and 0.6 s to read pass both,
  // yet the 1.2 s measured here fail the bound.
  StatusOr<int> version = currentSchemaVersion(*pool_);
  const absl::Duration took = absl::FromChrono(std::chrono::steady_clock::now() - began);
  // An answer that came, but late, fails the bound all the same.
  if (!version.ok() || took > kDatabaseBound) {
    report.failed = ReadyCheck::kDatabase;
    return report;
  }
  report.schemaVersion = *version;
  // A newer schema fails just like an older one, and the version found stays in the report.
  if (*version != kSchemaVersion) report.failed = ReadyCheck::kSchema;
  return report;
}

}  // namespace lw
