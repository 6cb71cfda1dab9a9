// The readiness answer for load balancers (GET /ready): 200 while this
// instance can serve, 503 naming the check that failed.
//
// Owns nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_READINESS_HANDLERS_H_
#define LARK_WIRE_HANDLERS_READINESS_HANDLERS_H_

#include "core/http.h"
#include "ops/readiness.h"

namespace lw {

class ReadinessHandlers {
 public:
  explicit ReadinessHandlers(Readiness& readiness) : readiness_(readiness) {}

  void handleReady(const HttpRequest& r, HttpResponse& w);

 private:
  Readiness& readiness_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_READINESS_HANDLERS_H_
