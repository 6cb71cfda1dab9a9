// lw_bench SUBCOMMAND --flag=value ...: the measuring tools scripts/bench
// runs next to wrk.
//   intake-sql    --dsn --conns --seconds --max --phones
//   status-sql    --dsn --conns --seconds --max --sids
//   worker-split  --passes --seconds          (service environment)
//   startup       --binary --port --runs      (service environment)
//   hostile       --port --idle --flood-conns --seconds --max
//   slow-bodies   --port --conns --addresses --seconds --rate --procs --retry-ms
//   real-traffic  --port --seconds --callbacks --stops --token --phones
//                 --callback-rate --stop-rate --intake-rate --conns
//   claim         --dsn --rows --passes --busy --scheduled
//   batch-sql     --dsn --through --keys --conns --seconds --max --size --phones
#include <cstdio>
#include <string>

#include "bench_args.h"
#include "tools.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: lw_bench intake-sql|status-sql|worker-split|startup|hostile|"
                 "slow-bodies|real-traffic|claim|batch-sql ...\n");
    return 2;
  }
  const std::string cmd = argv[1];
  lw::bench::Args args(argc - 1, argv + 1);
  if (cmd == "intake-sql") return lw::bench::runIntakeSql(args);
  if (cmd == "status-sql") return lw::bench::runStatusSql(args);
  if (cmd == "worker-split") return lw::bench::runWorkerSplit(args);
  if (cmd == "startup") return lw::bench::runStartupProbe(args);
  if (cmd == "hostile") return lw::bench::runHostileLoad(args);
  if (cmd == "slow-bodies") return lw::bench::runSlowBodies(args);
  if (cmd == "real-traffic") return lw::bench::runRealTraffic(args);
  if (cmd == "claim") return lw::bench::runClaimPass(args);
  if (cmd == "batch-sql") return lw::bench::runBatchSql(args);
  std::fprintf(stderr, "unknown subcommand %s\n", cmd.c_str());
  return 2;
}
