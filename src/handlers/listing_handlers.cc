// Read-only listings of messages, delivery callbacks and queue errors.
#include <algorithm>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/time/clock.h"

#include "core/json.h"
#include "core/text.h"
#include "handlers/failure.h"
#include "handlers/listing_handlers.h"
#include "intake/analysis.h"

namespace lw {
namespace {

// {"items": records} plus `extra`, or 500.
void writeListing(HttpResponse& w, const StatusOr<Json>& items, Json extra = Json::object()) {
  if (!items.ok()) {
    writeFailure(w, "listing", items.status());
    return;
  }
  // Set last, so an "items" key in `extra` would be overwritten.
  extra["items"] = *items;
  writeJson(w, 200, extra);
}

}  // namespace

void ListingHandlers::handleListMessages(const HttpRequest& r, HttpResponse& w,
                                         const std::string& direction) {
  // An application without the read scope sees only its own messages.
  if (!r.caller.readsAll() && direction == "outbound") {
    return writeListing(w, listings_.outboundOf(r.caller.appId, boundedLimit(r, 200, 1000)));
  }
  writeListing(w, listings_.messages(direction, boundedLimit(r, 200, 1000)));
}

void ListingHandlers::handleConversation(const HttpRequest& r, HttpResponse& w) {
  QueryPairs query;
  parseQuery(r.rawQuery, &query);
  // The lookup and the echoed phone both use the normalized number, so the client sees which
  // number was really searched.
  StatusOr<std::string> phone = normalizePhone(queryFirst(query, "phone"));
  if (!phone.ok()) {
    writeJson(w, 400, Json{{"error", errorText(phone.status())}});
    return;
  }
  writeListing(w, listings_.conversation(*phone, boundedLimit(r, 200, 1000)),
               Json{{"phone", *phone}});
}

void ListingHandlers::handleGetMessage(const HttpRequest& r, HttpResponse& w,
                                       const std::string& id) {
  // For a caller without the read scope the application id is part of the lookup itself, so no
  // record is fetched first and compared afterwards.
  StatusOr<Json> message = r.caller.readsAll() ? listings_.message(id)
                                               : listings_.messageOf(id, r.caller.appId);
  // Tested before ok(), because writeFailure would turn a missing message into a 500.
  if (isKind(message.status(), ErrorKind::kNotFound)) {
    writeJson(w, 404, Json{{"error", "message not found"}});
    return;
  }
  if (!message.ok()) {
    writeFailure(w, "get message", message.status());
    return;
  }
  writeJson(w, 200, Json{{"message", *message}});
}

void ListingHandlers::handleListDeliveries(const HttpRequest& r, HttpResponse& w, bool errorsOnly) {
  writeListing(w, listings_.deliveries(errorsOnly, boundedLimit(r, 200, 1000)));
}

void ListingHandlers::handleRecentErrors(const HttpRequest& r, HttpResponse& w) {
  writeListing(w, listings_.recentErrors(boundedLimit(r, 50, 500)));
}

void ListingHandlers::handleDeliveryErrorsByCode(const HttpRequest& r, HttpResponse& w) {
  // Days back from now, 7 by default; unreadable counts as the default and
  // anything outside 1..90 is clamped.
  QueryPairs query;
  parseQuery(r.rawQuery, &query);
  int64_t days = 7;
  // SimpleAtoi may change its output even when it fails, so the default is set again: "abc" gives
  // 7, and so does a number too large for 64 bits.
  if (!absl::SimpleAtoi(queryFirst(query, "days"), &days)) days = 7;
  // 0 becomes 1 and 400 becomes 90. Clamping first also keeps the multiplication below small.
  days = std::clamp<int64_t>(days, 1, 90);
  // Days are spans of 24 hours, not calendar days: 7 means the last 168 hours.
  const absl::Time since = absl::Now() - absl::Hours(24 * days);
  // The answer names the days really used, so a request for 400 reports 90.
  writeListing(w, listings_.deliveryErrorsByCode(since),
               Json{{"days", days}, {"since", formatTime(since)}});
}

}  // namespace lw
