// The subcommands of lw_bench; each prints one "key=value" line.
#ifndef LARK_WIRE_BENCH_TOOLS_H_
#define LARK_WIRE_BENCH_TOOLS_H_

#include <cstdint>
#include <string>

#include "bench_args.h"

namespace lw::bench {

// The SID of the i-th seeded sent message: "SMbench" + (100000000 + i).
std::string benchSid(int64_t i);

int runIntakeSql(const Args& args);
int runStatusSql(const Args& args);
int runWorkerSplit(const Args& args);
int runStartupProbe(const Args& args);
int runHostileLoad(const Args& args);
int runSlowBodies(const Args& args);
int runRealTraffic(const Args& args);
int runClaimPass(const Args& args);
int runBatchSql(const Args& args);

}  // namespace lw::bench

#endif  // LARK_WIRE_BENCH_TOOLS_H_
