#include "handlers/failure.h"

#include "core/json.h"

namespace lw {

void writeFailure(HttpResponse& w, std::string_view what, const Status& error) {
  if (isKind(error, ErrorKind::kBusy)) {
    w.setHeader("Retry-After", "1");
    writeJson(w, 503, Json{{"error", errorText(error)}});
    return;
  }
  writeInternalError(w, what, error);
}

}  // namespace lw
