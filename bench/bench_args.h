// Small helpers shared by the benchmark tools: flags of the form
// --name=value and the phone numbers the seeded consent rows hold.
#ifndef LARK_WIRE_BENCH_BENCH_ARGS_H_
#define LARK_WIRE_BENCH_BENCH_ARGS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "storage/db.h"

namespace lw::bench {

class Args {
 public:
  Args(int argc, char** argv);
  std::string str(const std::string& name, const std::string& def = "") const;
  int64_t i64(const std::string& name, int64_t def) const;
  double f64(const std::string& name, double def) const;

 private:
  std::map<std::string, std::string> values_;
};

// The i-th opted-in number; scripts/bench seeds the same ones with
// CONCAT('+1415', 2000000 + i).
std::string benchPhone(int64_t i);

// A pool on `dsn` with the limits the service sets at start (its size from
// LARK_WIRE_DB_MAX_CONNECTIONS, as the service reads it).
std::unique_ptr<Pool> openServicePool(const std::string& dsn);

}  // namespace lw::bench

#endif  // LARK_WIRE_BENCH_BENCH_ARGS_H_
