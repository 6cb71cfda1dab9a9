// The JSON form of a log line (LARK_WIRE_LOG_FORMAT=json).
#include "core/json.h"
#include "core/log.h"

namespace lw {

std::string jsonLogLine(absl::Time at, LogLevel level, std::string_view component,
                        std::string_view requestId, std::string_view message) {
  OrderedJson line = {
      {"time", absl::FormatTime("%Y-%m-%dT%H:%M:%E6SZ", at, absl::UTCTimeZone())},
      {"level", logLevelName(level)},
      {"component", component},
      {"message", message},
  };
  // Set after the list so that an empty id leaves no key. encodeJson escapes quotes and line
  // breaks in every value, which keeps the record on one line.
  if (!requestId.empty()) line["request_id"] = requestId;
  return encodeJson(line);
}

}  // namespace lw
