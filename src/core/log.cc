#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace lw {
namespace {
std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void setLogSink(LogSink s) {
  std::lock_guard<std::mutex> lock(logMu());
  sink() = std::move(s);
}

void logLine(std::string_view message) {
  std::lock_guard<std::mutex> lock(logMu());
  if (sink()) {
    sink()(message);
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

}  // namespace lw
