// The service's one logger: lines on standard error, each starting with the
// local date and time ("2006/01/02 15:04:05 ").
#ifndef LARK_WIRE_CORE_LOG_H_
#define LARK_WIRE_CORE_LOG_H_

#include <functional>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"

namespace lw {

void logLine(std::string_view message);

template <typename... Args>
void logf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  logLine(absl::StrFormat(format, args...));
}

// Tests capture log lines by installing a sink; nullptr restores stderr.
// The sink receives the message without the date prefix.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

}  // namespace lw

#endif  // LARK_WIRE_CORE_LOG_H_
