// The SQL ceiling of one intake request: what a send to an opted-in number
// with no T-Mobile history does below HTTP, through the service's own
// components and pool: the handler's pending opt-out and consent checks,
// then Intake::queueOutbound with what they read. The ClickHouse mirror is
// off.
#include <cstdio>
#include <random>
#include <string>

#include "app/components.h"
#include "bench_args.h"
#include "core/config.h"
#include "latency.h"
#include "tools.h"

namespace lw::bench {
namespace {

constexpr char kBody[] = "Your order has shipped and arrives tomorrow. Reply STOP to opt out.";

bool ok(const Status& s) {
  if (!s.ok()) std::fprintf(stderr, "intake-sql: %s\n", std::string(s.message()).c_str());
  return s.ok();
}

bool oneIntake(Components& c, const std::string& to) {
  // Intake decides (through the send gate) and inserts in one transaction.
  return ok(c.intake.queueOutbound({.to = to, .body = kBody, .source = "api"}).status());
}

}  // namespace

int runIntakeSql(const Args& args) {
  Config cfg = loadConfig();
  cfg.clickHouseBaseUrl.clear();
  std::unique_ptr<Pool> db = openServicePool(args.str("dsn"));
  Components parts(cfg, *db);
  const int64_t phones = args.i64("phones", 10000);
  LoadResult r = runClosedLoop(
      static_cast<int>(args.i64("conns", 1)), args.f64("seconds", 5), args.i64("max", 100000),
      [&](int thread, int64_t) {
        thread_local std::mt19937_64 rng(std::random_device{}());
        return oneIntake(parts, benchPhone(static_cast<int64_t>(rng() % phones)));
      });
  std::printf("%s\n", formatResult(r).c_str());
  return r.ok > 0 ? 0 : 1;
}

}  // namespace lw::bench
