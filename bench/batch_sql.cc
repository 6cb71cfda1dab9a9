// Batch intake below HTTP, in messages per second, `conns` clients each
// storing one batch of `size` messages (to seeded opted-in numbers) after
// another until the time or the batch budget is used up:
//
//   --through=sql     the SQL ceiling: the statements the service runs for a
//                     batch and nothing else. With --keys=1 every message's
//                     key reserved at once (IdempotencyKeys::reserveMany);
//                     then per chunk of Intake::kBatchChunk messages the
//                     numbers' last known carriers, read together
//                     (CarrierUsage::lastKnownCarriers), and one transaction:
//                     the send gate's reads for the chunk (SendGate::
//                     readManyIn) and its decision per message, both rows of
//                     every message in one statement per table
//                     (QueueStore::insertOutboundManyIn), and with --keys=1
//                     the answers (IdempotencyKeys::recordManyInTx).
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

// One chunk's statements: `to` and `keys` (empty without keys) side by side.
Status storeChunk(Components& parts, Pool& db, const std::vector<std::string>& to,
                  const std::vector<IdempotencyClaim>& claims) {
  std::vector<NewOutbound> rows;
  for (const std::string& phone : to) rows.push_back(rowsFor(phone));
  const absl::flat_hash_map<std::string, std::string> carriers =
      parts.carrier.lastKnownCarriers(to);
  for (NewOutbound& m : rows) {
    if (auto it = carriers.find(m.to); it != carriers.end()) m.carrier = it->second;
  }
  return db.withTx([&](Conn& c) -> Status {
    StatusOr<GateReads> reads = parts.gate.readManyIn(c, to);
    if (!reads.ok()) return reads.status();
    std::vector<const NewOutbound*> stored;
    std::vector<IdempotencyKeys::ClaimAnswer> answers;
    for (size_t i = 0; i < rows.size(); ++i) {
      const GateVerdict verdict = parts.gate.decideWithIn(c, *reads, candidateFor(rows[i]));
      if (!verdict.allowed()) return absl::FailedPreconditionError("the send gate refused a message");
      stored.push_back(&rows[i]);
      if (!claims.empty()) answers.push_back({claims[i], {202, answerFor(rows[i])}});
    }
    if (Status s = parts.queue.insertOutboundManyIn(c, stored); !s.ok()) return s;
    return IdempotencyKeys::recordManyInTx(c, answers);
  });
}

// Every key of a batch reserved; the claims in order, or the first failure.
StatusOr<std::vector<IdempotencyClaim>> reserveKeys(Components& parts, const std::string& run,
                                                    int64_t first, int64_t size) {
  std::vector<IdempotencyKeys::KeyedRequest> keyed;
  for (int64_t i = first; i < first + size; ++i) {
    keyed.push_back({absl::StrCat("bsql-", run, "-", i), std::string(64, 'f')});
  }
  std::vector<IdempotencyClaim> claims;
  for (const StatusOr<IdempotencyKeys::Reservation>& r : parts.idempotency.reserveMany(keyed)) {
    if (!r.ok()) return r.status();
    if (r->outcome != IdempotencyKeys::Outcome::kReserved) {
      return absl::FailedPreconditionError("a key was not reserved");
    }
    claims.push_back(r->claim);
  }
  return claims;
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
  const int64_t phoneCount = std::max<int64_t>(args.i64("phones", 10000), 1);
  if (through != "sql" && through != "intake") {
    std::fprintf(stderr, "batch-sql: --through must be sql or intake\n");
    return 2;
  }
  // Keys unique to this run, so runs on one database never meet.
  const std::string run = newId();
  std::atomic<int64_t> nextMessage{0};

  auto sqlBatch = [&](int64_t first) {
    StatusOr<std::vector<IdempotencyClaim>> claims = std::vector<IdempotencyClaim>{};
    if (keys) claims = reserveKeys(parts, run, first, size);
    if (!ok(claims.status())) return false;
    for (int64_t from = 0; from < size; from += static_cast<int64_t>(Intake::kBatchChunk)) {
      const int64_t to = std::min(size, from + static_cast<int64_t>(Intake::kBatchChunk));
      std::vector<std::string> phones;
      std::vector<IdempotencyClaim> chunkClaims;
      for (int64_t i = from; i < to; ++i) {
        phones.push_back(benchPhone((first + i) % phoneCount));
        if (keys) chunkClaims.push_back((*claims)[i]);
      }
      if (!ok(storeChunk(parts, *db, phones, chunkClaims))) return false;
    }
    return true;
  };
  auto intakeBatch = [&](int64_t first) {
    std::vector<OutboundRequest> requests;
    requests.reserve(size);
    for (int64_t i = first; i < first + size; ++i) {
      requests.push_back({.to = benchPhone(i % phoneCount), .body = kBody, .source = "api"});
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
  std::printf("%s mps=%.1f size=%lld keys=%d through=%s\n", formatResult(r).c_str(),
              r.rps() * static_cast<double>(size), static_cast<long long>(size), keys ? 1 : 0, through.c_str());
  return r.ok > 0 && r.errors == 0 ? 0 : 1;
}

}  // namespace lw::bench
