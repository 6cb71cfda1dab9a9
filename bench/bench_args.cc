/*
 * Keeps the command line's flags as text in a map, converts them to numbers only when asked, and
 * opens the database pool the benchmarks run on.
 */
#include "bench_args.h"

#include <cstdio>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "app/pool_limits.h"
#include "core/config.h"

namespace lw::bench {

Args::Args(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    // The first '=' splits, so --dsn=a=b stores "a=b" under dsn; a repeated flag keeps its last
    // value.
    size_t eq = a.find('=');
    if (eq == std::string::npos) {
      values_[a.substr(2)] = "1";
    } else {
      values_[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
  }
}

std::string Args::str(const std::string& name, const std::string& def) const {
  auto it = values_.find(name);
  return it == values_.end() ? def : it->second;
}

int64_t Args::i64(const std::string& name, int64_t def) const {
  auto it = values_.find(name);
  // Text that is not a number yields 0, not def, which stands in only for an absent flag.
  return it == values_.end() ? def : std::strtoll(it->second.c_str(), nullptr, 10);
}

double Args::f64(const std::string& name, double def) const {
  auto it = values_.find(name);
  return it == values_.end() ? def : std::strtod(it->second.c_str(), nullptr);
}

std::string benchPhone(int64_t i) { return absl::StrCat("+1415", 2000000 + i); }

std::unique_ptr<Pool> openServicePool(const std::string& dsn) {
  StatusOr<std::unique_ptr<Pool>> pool = Pool::open(dsn);
  if (!pool.ok()) {
    std::fprintf(stderr, "open pool: %s\n", std::string(pool.status().message()).c_str());
    // Exits instead of returning null, so callers use the pool unchecked.
    std::exit(1);
  }
  (*pool)->setLimits(servicePoolLimits(loadConfig()));
  return *std::move(pool);
}

}  // namespace lw::bench
