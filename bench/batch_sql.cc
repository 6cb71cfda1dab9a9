// Batch intake below HTTP, in messages per second, `conns` clients each
// storing one batch of `size` messages (to seeded opted-in numbers) after
// another until the time or the batch budget is used up:
//
//   --through=sql     the SQL ceiling: the statements of the service's batch
//                     transaction (Intake::storeChunk) and nothing else,
//                     Intake::kBatchChunk messages to a transaction. For each
//                     message the send gate's decision (SendGate::decideIn),
//                     its message and queue rows (QueueStore::insertOutboundIn)
//                     and, with --keys=1, its idempotency key: the reservation
//                     row (the service inserts it on its own before the
//                     transaction) and its answer (IdempotencyKeys::recordInTx).
//   --through=intake  Intake::queueBatch, without keys (a diagnostic: the
//                     service's intake without HTTP and the key reservations).
//
// The ClickHouse mirror is off.
//
//   lw_bench batch-sql --dsn=<service DSN> [--through=sql] [--keys=1]
//                      [--conns=4] [--seconds=8] [--max=400] [--size=1000]
//                      [--phones=10000]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "app/components.h"
#include "bench_args.h"
#include "core/config.h"
#include "intake/analysis.h"
#include "latency.h"
#include "storage/idempotency_keys.h"
#include "tools.h"

namespace lw::bench {
namespace {

constexpr char kBody[] = "Your order has shipped and arrives tomorrow. Reply STOP to opt out.";

// IdempotencyKeys::reserve's insert.
constexpr char kReserveKeySql[] =
    "INSERT INTO sms_idempotency_keys (idempotency_key, request_fingerprint, reservation, "
    "reserved_at, expires_at) VALUES (?, ?, ?, UTC_TIMESTAMP(6), "
    "UTC_TIMESTAMP(6) + INTERVAL ? SECOND)";

bool ok(const Status& s) {
  if (!s.ok()) std::fprintf(stderr, "batch-sql: %s\n", std::string(s.message()).c_str());
  return s.ok();
}

// The rows intake would write for a message to `to`.
NewOutbound rowsFor(const std::string& to) {
  const MessageAnalysis a = analyzeMessage(kBody);
  return NewOutbound{.messageId = newId(),
                     .queueId = newId(),
                     .to = to,
                     .body = kBody,
                     .source = "api",
                     .maxAttempts = 5,
                     .characterCount = a.characterCount,
                     .encodingType = a.encodingType,
                     .estimatedSegments = a.estimatedSegments,
                     .carrierUsageKind = "unknown_carrier",
                     .requestingApp = "api",
                     .rawMetadata = "null"};
}

SendCandidate candidateFor(const NewOutbound& m) {
  return SendCandidate{.messageId = m.messageId,
                       .to = m.to,
                       .body = m.body,
                       .segments = m.estimatedSegments,
                       .carrier = m.carrier,
                       .carrierUsageKind = m.carrierUsageKind};
}

// An answer of the size the service keeps for a queued message.
std::string answerFor(const NewOutbound& m) {
  return encodeJson(Json{{"message",
                          {{"id", m.messageId},
                           {"queue_id", m.queueId},
                           {"to", m.to},
                           {"body", m.body},
                           {"status", "queued"},
                           {"source", m.source},
                           {"character_count", m.characterCount},
                           {"encoding_type", m.encodingType},
                           {"estimated_segments", m.estimatedSegments},
                           {"carrier", ""},
                           {"carrier_usage_kind", m.carrierUsageKind},
                           {"created_at", formatTime(absl::Now())}}}});
}

// One message's statements inside the chunk's transaction.
Status storeOne(Components& parts, Conn& c, const std::string& to, const std::string& key) {
  NewOutbound rows = rowsFor(to);
  const GateVerdict verdict = parts.gate.decideIn(c, candidateFor(rows));
  if (!verdict.allowed()) return absl::FailedPreconditionError("the send gate refused a message");
  IdempotencyClaim claim{key, newId()};
  if (!key.empty()) {
    const std::string fingerprint(64, 'f');
    if (Status s = c.exec(kReserveKeySql, {key, fingerprint, claim.token,
                                           absl::ToInt64Seconds(IdempotencyKeys::kLifetime)})
                       .status();
        !s.ok()) {
      return s;
    }
  }
  if (Status s = parts.queue.insertOutboundIn(c, rows); !s.ok()) return s;
  if (key.empty()) return absl::OkStatus();
  return IdempotencyKeys::recordInTx(c, claim, {202, answerFor(rows)});
}

}  // namespace

int runBatchSql(const Args& args) {
  Config cfg = loadConfig();
  cfg.clickHouseBaseUrl.clear();
  std::unique_ptr<Pool> db = openServicePool(args.str("dsn"));
  Components parts(cfg, *db);
  const std::string through = args.str("through", "sql");
  const bool keys = args.i64("keys", 1) != 0 && through == "sql";
  const int64_t size = std::max<int64_t>(args.i64("size", 1000), 1);
  const int64_t phones = std::max<int64_t>(args.i64("phones", 10000), 1);
  if (through != "sql" && through != "intake") {
    std::fprintf(stderr, "batch-sql: --through must be sql or intake\n");
    return 2;
  }
  // Keys unique to this run, so runs on one database never meet.
  const std::string run = newId();
  std::atomic<int64_t> nextMessage{0};

  auto sqlBatch = [&](int64_t first) {
    for (int64_t from = 0; from < size; from += static_cast<int64_t>(Intake::kBatchChunk)) {
      const int64_t to = std::min(size, from + static_cast<int64_t>(Intake::kBatchChunk));
      Status s = db->withTx([&](Conn& c) -> Status {
        for (int64_t i = first + from; i < first + to; ++i) {
          const std::string key = keys ? absl::StrCat("bsql-", run, "-", i) : "";
          if (Status one = storeOne(parts, c, benchPhone(i % phones), key); !one.ok()) return one;
        }
        return absl::OkStatus();
      });
      if (!ok(s)) return false;
    }
    return true;
  };
  auto intakeBatch = [&](int64_t first) {
    std::vector<OutboundRequest> requests;
    requests.reserve(size);
    for (int64_t i = first; i < first + size; ++i) {
      requests.push_back({.to = benchPhone(i % phones), .body = kBody, .source = "api"});
    }
    for (const StatusOr<Json>& r : parts.intake.queueBatch(requests)) {
      if (!ok(r.status())) return false;
    }
    return true;
  };

  LoadResult r = runClosedLoop(
      static_cast<int>(args.i64("conns", 4)), args.f64("seconds", 8), args.i64("max", 400),
      [&](int, int64_t) {
        const int64_t first = nextMessage.fetch_add(size);
        return through == "sql" ? sqlBatch(first) : intakeBatch(first);
      });
  std::printf("%s mps=%.1f size=%d keys=%d through=%s\n", formatResult(r).c_str(),
              r.rps() * static_cast<double>(size), size, keys ? 1 : 0, through.c_str());
  return r.ok > 0 && r.errors == 0 ? 0 : 1;
}

}  // namespace lw::bench
