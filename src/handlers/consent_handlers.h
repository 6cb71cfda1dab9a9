// The consent endpoints: read one number and its history, list numbers,
// set a status (with its confirmation message).
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_CONSENT_HANDLERS_H_
#define LARK_WIRE_HANDLERS_CONSENT_HANDLERS_H_

#include <cstdint>
#include <string>

#include "consent/consent_store.h"
#include "core/http.h"
#include "intake/intake.h"
#include "worker/worker.h"

namespace lw {

class ConsentHandlers {
 public:
  // `maxAttempts` is the configured maximum for the confirmation texts.
  ConsentHandlers(int64_t maxAttempts, ConsentStore& consent, Intake& intake, Worker& worker)
      : maxAttempts_(maxAttempts), consent_(consent), intake_(intake), worker_(worker) {}

  // `rest` is the path below "/consent/": the number, escaped.
  void handleGetConsent(const HttpRequest& r, HttpResponse& w, const std::string& rest);
  void handleListConsent(const HttpRequest& r, HttpResponse& w);
  void handleUpdateConsent(const HttpRequest& r, HttpResponse& w, const std::string& rest);
  // `rest` as above, without the "/history" after it.
  void handleConsentHistory(const HttpRequest& r, HttpResponse& w, const std::string& rest);

 private:
  // The record after a change; null when the read fails, which the answer
  // does not report.
  Json reread(const std::string& phone);

  const int64_t maxAttempts_;
  ConsentStore& consent_;
  Intake& intake_;
  Worker& worker_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_CONSENT_HANDLERS_H_
