// The read-only listings of messages, conversations, delivery callbacks and
// recent errors.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_LISTING_HANDLERS_H_
#define LARK_WIRE_HANDLERS_LISTING_HANDLERS_H_

#include <string>

#include "core/http.h"
#include "ops/listings.h"

namespace lw {

class ListingHandlers {
 public:
  explicit ListingHandlers(Listings& listings) : listings_(listings) {}

  // `direction` is "outbound" or "inbound".
  void handleListMessages(const HttpRequest& r, HttpResponse& w, const std::string& direction);
  void handleConversation(const HttpRequest& r, HttpResponse& w);
  void handleGetMessage(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleListDeliveries(const HttpRequest& r, HttpResponse& w, bool errorsOnly);
  void handleRecentErrors(const HttpRequest& r, HttpResponse& w);
  void handleDeliveryErrorsByCode(const HttpRequest& r, HttpResponse& w);

 private:
  Listings& listings_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_LISTING_HANDLERS_H_
