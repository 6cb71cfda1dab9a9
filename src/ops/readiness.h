// Readiness: whether this instance should get traffic, for a load
// balancer's /ready. Two checks in order: the database answers within 1 s,
// and its schema is at the version this build runs (kSchemaVersion; during
// an upgrade an old instance whose database moved on reports "schema").
// It also says whether this instance holds the worker lease, which is no
// condition of readiness: every instance serves the API.
//
// The checks run on a connection of its own with 1 s time-outs, so a
// database that hangs answers /ready with 503 within about a second, and a
// request pool that is full does not make it look down.
//
// Owns: that small pool. Thread-safe.
#ifndef LARK_WIRE_OPS_READINESS_H_
#define LARK_WIRE_OPS_READINESS_H_

#include <functional>
#include <memory>
#include <string_view>

#include "absl/time/time.h"
#include "storage/db.h"

namespace lw {

// The first check that failed, if any.
enum class ReadyCheck { kNone, kDatabase, kSchema };

// The name a check goes by in the answer: "database", "schema" ("" for
// kNone).
std::string_view readyCheckName(ReadyCheck check);

struct ReadinessReport {
  ReadyCheck failed = ReadyCheck::kNone;
  bool ready() const { return failed == ReadyCheck::kNone; }
  // The schema version found; 0 when the database did not answer.
  int schemaVersion = 0;
  bool holdsWorkerLease = false;
};

class Readiness {
 public:
  // The longest the database may take to answer.
  static constexpr absl::Duration kDatabaseBound = absl::Seconds(1);

  // `dsn` is the service's database; `holdsWorkerLease` says whether this
  // instance runs the worker now (it must not touch the database).
  Readiness(std::string_view dsn, std::function<bool()> holdsWorkerLease);

  ReadinessReport check();

 private:
  std::unique_ptr<Pool> pool_;  // null when the DSN does not parse
  const std::function<bool()> holdsWorkerLease_;
};

}  // namespace lw

#endif  // LARK_WIRE_OPS_READINESS_H_
