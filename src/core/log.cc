#include "core/log.h"

#include <unistd.h>

#include <ctime>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "core/mutex.h"

namespace lw {
namespace {

// Held while a line is written, so lines never interleave.
struct LogState {
  Mutex mu;
  LogSink sink ABSL_GUARDED_BY(mu);
};

LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

}  // namespace

void setLogSink(LogSink s) {
  LogState& st = state();
  MutexLock lock(&st.mu);
  st.sink = std::move(s);
}

void logLine(std::string_view message) {
  LogState& st = state();
  MutexLock lock(&st.mu);
  if (st.sink) {
    st.sink(message);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void ThrottledLog::log(std::string_view message, absl::Time now) {
  uint64_t suppressed;
  {
    MutexLock lock(&mu_);
    if (now - last_ < interval_) {
      ++suppressed_;
      return;
    }
    last_ = now;
    suppressed = suppressed_;
    suppressed_ = 0;
  }
  if (suppressed == 0) return logLine(message);
  logLine(absl::StrCat(absl::string_view(message.data(), message.size()), " (", suppressed,
                       " more since the last line)"));
}

}  // namespace lw
