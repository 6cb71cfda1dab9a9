// The SQL ceiling of one delivery status callback ("delivered", no error,
// no carrier, on a message whose queue item has no pending consent change):
// what the status webhook does below HTTP and the signature check, through
// the service's own Outcomes and pool. The ClickHouse mirror is off.
#include <cstdio>
#include <random>
#include <string>

#include "absl/strings/str_cat.h"
#include "app/components.h"
#include "bench_args.h"
#include "core/config.h"
#include "latency.h"
#include "tools.h"

namespace lw::bench {

std::string benchSid(int64_t i) { return absl::StrCat("SMbench", 100000000 + i); }

int runStatusSql(const Args& args) {
  Config cfg = loadConfig();
  cfg.clickHouseBaseUrl.clear();
  std::unique_ptr<Pool> db = openServicePool(args.str("dsn"));
  Components parts(cfg, *db);
  const int64_t sids = args.i64("sids", 2000);
  LoadResult r = runClosedLoop(
      static_cast<int>(args.i64("conns", 1)), args.f64("seconds", 5), args.i64("max", 100000),
      [&](int, int64_t) {
        thread_local std::mt19937_64 rng(std::random_device{}());
        const std::string sid = benchSid(static_cast<int64_t>(rng() % sids));
        return parts.outcomes
            .applyDeliveryStatus(
                {.sid = sid,
                 .status = "delivered",
                 .rawPayload = absl::StrCat(R"({"AccountSid":"ACbench","MessageSid":")", sid,
                                            R"(","MessageStatus":"delivered"})")})
            .ok();
      });
  std::printf("%s\n", formatResult(r).c_str());
  return r.ok > 0 ? 0 : 1;
}

}  // namespace lw::bench
