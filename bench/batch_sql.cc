// Batch intake below HTTP, in messages per second, three ways over the same
// messages (`size` to a batch, to seeded opted-in numbers): the SQL ceiling
// of the inserts alone (QueueStore::insertOutboundIn, Intake::kBatchChunk
// to a transaction, nothing decided), Intake::queueBatch (each message
// decided by the send gate inside the transaction that stores it), and
// Intake::queueOutbound one message at a time, as the send route stores
// them. The ClickHouse mirror is off.
//
//   lw_bench batch-sql --dsn=<service DSN> [--batches=10] [--size=1000]
//                      [--phones=10000]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "app/components.h"
#include "bench_args.h"
#include "core/config.h"
#include "intake/analysis.h"
#include "tools.h"

namespace lw::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kBody[] = "Your order has shipped and arrives tomorrow. Reply STOP to opt out.";

[[noreturn]] void fail(const std::string& what, const Status& s) {
  std::fprintf(stderr, "batch-sql: %s: %s\n", what.c_str(), std::string(s.message()).c_str());
  std::exit(1);
}

void seedPhones(Pool& db, int64_t phones) {
  for (int64_t i = 0; i < phones; ++i) {
    Status s = db.exec("INSERT IGNORE INTO sms_consent_numbers (phone_e164, status, "
                       "status_source) VALUES (?, 'in', 'bench')",
                       {benchPhone(i)})
                   .status();
    if (!s.ok()) fail("seed", s);
  }
}

// The rows intake would write for message `n`.
NewOutbound rowsFor(int64_t n, int64_t phones) {
  const MessageAnalysis a = analyzeMessage(kBody);
  return NewOutbound{.messageId = newId(),
                     .queueId = newId(),
                     .to = benchPhone(n % phones),
                     .body = kBody,
                     .source = "api",
                     .maxAttempts = 5,
                     .characterCount = a.characterCount,
                     .encodingType = a.encodingType,
                     .estimatedSegments = a.estimatedSegments,
                     .carrierUsageKind = "unknown_carrier",
                     .rawMetadata = "{}"};
}

double perSecond(int64_t messages, Clock::time_point start) {
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return s > 0 ? static_cast<double>(messages) / s : 0;
}

}  // namespace

int runBatchSql(const Args& args) {
  Config cfg = loadConfig();
  cfg.clickHouseBaseUrl.clear();
  std::unique_ptr<Pool> db = openServicePool(args.str("dsn"));
  Components parts(cfg, *db);
  const int64_t batches = std::max<int64_t>(args.i64("batches", 10), 1);
  const int64_t size = std::max<int64_t>(args.i64("size", 1000), 1);
  const int64_t phones = std::max<int64_t>(args.i64("phones", 10000), 1);
  seedPhones(*db, phones);
  const int64_t total = batches * size;

  Clock::time_point start = Clock::now();
  for (int64_t b = 0; b < batches; ++b) {
    for (int64_t from = 0; from < size; from += static_cast<int64_t>(Intake::kBatchChunk)) {
      const int64_t to = std::min(size, from + static_cast<int64_t>(Intake::kBatchChunk));
      Status s = db->withTx([&](Conn& c) -> Status {
        for (int64_t i = from; i < to; ++i) {
          if (Status w = parts.queue.insertOutboundIn(c, rowsFor(b * size + i, phones)); !w.ok()) {
            return w;
          }
        }
        return absl::OkStatus();
      });
      if (!s.ok()) fail("ceiling", s);
    }
  }
  const double ceiling = perSecond(total, start);

  start = Clock::now();
  for (int64_t b = 0; b < batches; ++b) {
    std::vector<OutboundRequest> requests;
    for (int64_t i = 0; i < size; ++i) {
      requests.push_back({.to = benchPhone((b * size + i) % phones), .body = kBody, .source = "api"});
    }
    for (const StatusOr<Json>& r : parts.intake.queueBatch(requests)) {
      if (!r.ok()) fail("batch", r.status());
    }
  }
  const double batch = perSecond(total, start);

  const int64_t singles = std::min<int64_t>(total, 2000);
  start = Clock::now();
  for (int64_t i = 0; i < singles; ++i) {
    StatusOr<Json> r =
        parts.intake.queueOutbound({.to = benchPhone(i % phones), .body = kBody, .source = "api"});
    if (!r.ok()) fail("single", r.status());
  }
  const double single = perSecond(singles, start);

  std::printf("%s\n", absl::StrFormat("messages=%d ceiling_mps=%.0f batch_mps=%.0f "
                                      "single_mps=%.0f batch_vs_ceiling=%.2f "
                                      "batch_vs_single=%.1f",
                                      total, ceiling, batch, single,
                                      ceiling > 0 ? batch / ceiling : 0,
                                      single > 0 ? batch / single : 0)
                          .c_str());
  return 0;
}

}  // namespace lw::bench
