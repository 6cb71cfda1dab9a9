// How the handlers answer a failure the client did not cause: the one place
// a component's error becomes 500 or 503.
#ifndef LARK_WIRE_HANDLERS_FAILURE_H_
#define LARK_WIRE_HANDLERS_FAILURE_H_

#include <string_view>

#include "core/errors.h"
#include "core/http.h"

namespace lw {

// 503 with "Retry-After: 1" and {"error": text} when the error is
// ErrorKind::kBusy (no pooled database connection came free in time: the
// service is saturated for the moment, and the text holds no database
// words); 503 with "Retry-After: 1" and a fixed text when it is
// ErrorKind::kUnavailable (the database connection was lost or the node is
// not ready, as when a cluster node fails: nothing was stored that the
// client was not told of, or the request may be repeated with its
// Idempotency-Key), the cause logged after `what`; otherwise
// writeInternalError: 500 without the cause, which is logged after `what`.
void writeFailure(HttpResponse& w, std::string_view what, const Status& error);

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_FAILURE_H_
