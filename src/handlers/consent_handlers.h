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
#include "ops/consent_changes.h"

namespace lw {

class ConsentHandlers {
 public:
  ConsentHandlers(ConsentStore& consent, ConsentChanges& changes)
      : consent_(consent), changes_(changes) {}

  // `rest` is the path below "/consent/": the number, escaped.
  void handleGetConsent(const HttpRequest& r, HttpResponse& w, const std::string& rest);
  void handleListConsent(const HttpRequest& r, HttpResponse& w);
  void handleUpdateConsent(const HttpRequest& r, HttpResponse& w, const std::string& rest);
  // `rest` as above, without the "/history" after it.
  void handleConsentHistory(const HttpRequest& r, HttpResponse& w, const std::string& rest);

 private:
  ConsentStore& consent_;
  ConsentChanges& changes_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_CONSENT_HANDLERS_H_
