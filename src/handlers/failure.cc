/*
 * Sorts a component's error into 503 or 500: busy and unavailable are tested first, and whatever
 * remains falls through to the internal error.
 */
#include "handlers/failure.h"

#include "core/json.h"
#include "core/log.h"

namespace lw {
namespace {
constexpr char kDatabaseUnavailable[] = "database unavailable; retry later";
}  // namespace

void writeFailure(HttpResponse& w, std::string_view what, const Status& error) {
  if (isKind(error, ErrorKind::kBusy)) {
    w.setHeader("Retry-After", "1");
    writeJson(w, 503, Json{{"error", errorText(error)}});
    return;
  }
  if (isKind(error, ErrorKind::kUnavailable)) {
    // The cause goes only to the log; the client gets the fixed text.
    logf("%s: database unavailable: %s", what, logSafe(errorText(error)));
    w.setHeader("Retry-After", "1");
    writeJson(w, 503, Json{{"error", kDatabaseUnavailable}});
    return;
  }
  writeInternalError(w, what, error);
}

}  // namespace lw
