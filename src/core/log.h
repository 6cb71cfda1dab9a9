// The service's one logger: lines on standard error, each starting with the
// local date and time ("2006/01/02 15:04:05 ").
#ifndef LARK_WIRE_CORE_LOG_H_
#define LARK_WIRE_CORE_LOG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/mutex.h"

namespace lw {

// How serious a line is; JSON lines name it.
enum class LogLevel { kInfo, kWarn, kError };
std::string_view logLevelName(LogLevel level);

// Writes lineForLog(message) as one line at info level.
void logLine(std::string_view message);
// The same at `level`.
void logAt(LogLevel level, std::string_view message);

// Whether lines go out as JSON objects (jsonLogLine) instead of text; set
// once at start from LARK_WIRE_LOG_FORMAT.
void setLogJson(bool json);

// One line as LARK_WIRE_LOG_FORMAT=json writes it, without the newline:
// {"time":"2026-12-16T00:07:00.123456Z","level":"info","component":"http",
//  "message":"...","request_id":"..."}; request_id is left out when empty.
// `message` is taken as it is: logAt passes it through lineForLog first.
std::string jsonLogLine(absl::Time at, LogLevel level, std::string_view component,
                        std::string_view requestId, std::string_view message);

// A message as logLine writes it, whoever built it: control characters
// (line breaks included) become blanks, so one call is one line and no text
// can forge another; and a number in international form ("+" or "%2B", then
// 7 digits or more, as the service stores phone numbers) becomes "#". This is
// a floor under every line, not the filter for outside text: that is
// logSafe, which also empties quoted values and masks numbers of any form.
std::string lineForLog(std::string_view message);

template <typename... Args>
void logf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  logLine(absl::StrFormat(format, args...));
}

// Text from outside the service (a peer's error answer, a database error)
// made fit for a log line. Peers echo what they refused, so quoted passages
// ('...', "...", `...`; an apostrophe inside a word, as in "doesn't",
// neither opens nor closes one) are emptied to '...', except names (a
// letter or "_", then letters, digits, "_", "$" and dots, 64 at most:
// tables, columns, keys) not right after "entry" or "value"; runs of seven
// or more digits (phone numbers, with their blanks, dots, dashes and
// brackets) become "#"; control characters become blanks, so the text stays
// on one line; and the result is cut to about `maxBytes` on a character
// boundary, "..." marking the cut.
std::string logSafe(std::string_view text, size_t maxBytes = 200);

// One line per interval for a failure that can repeat many times a second
// (a dead peer, descriptors running out): the first occurrence is logged at
// once, later ones within the interval are only counted, and the count goes
// out with the next line. Thread-safe.
class ThrottledLog {
 public:
  explicit ThrottledLog(absl::Duration interval) : interval_(interval) {}

  // Logs `message`, or counts it when a line went out less than an interval
  // before `now`. A line after counted ones ends with
  // " (N more since the last line)".
  void log(std::string_view message, absl::Time now = absl::Now());

 private:
  const absl::Duration interval_;
  Mutex mu_;
  absl::Time last_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  uint64_t suppressed_ ABSL_GUARDED_BY(mu_) = 0;
};

// Tests capture log lines by installing a sink; nullptr restores stderr.
// The sink receives the message without the date prefix.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

}  // namespace lw

#endif  // LARK_WIRE_CORE_LOG_H_
