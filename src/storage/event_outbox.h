// EventOutbox: writes the events for calling applications into the outbox
// (sms_callback_events) inside the caller's transaction, the one that makes
// the change the event reports, so a committed change always has its event
// and a rolled-back one never has. Every place that changes a message's
// status calls it with its own connection instead of writing the row
// itself. The payload is built here once, from the message row as the
// transaction sees it, and posted unchanged on every attempt.
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_STORAGE_EVENT_OUTBOX_H_
#define LARK_WIRE_STORAGE_EVENT_OUTBOX_H_

#include "absl/time/time.h"
#include "core/callback_routes.h"
#include "core/errors.h"
#include "storage/callback_event.h"
#include "storage/db.h"

namespace lw {

class EventOutbox {
 public:
  // `routes` decides whether and where an event goes; a reply goes to the
  // callback of the latest message sent to its number within
  // `replyWindow`.
  EventOutbox(const CallbackRoutes& routes, absl::Duration replyWindow)
      : routes_(&routes), replyWindow_(replyWindow) {}
  EventOutbox(const EventOutbox&) = delete;
  EventOutbox& operator=(const EventOutbox&) = delete;

  // An outbox that writes nothing, for stores built without events.
  static const EventOutbox& off();

  // The event of `e`, when its message has somewhere to send it.
  Status appendIn(Conn& c, const StatusEvent& e) const;
  // The reply's event, routed by the latest message sent to its number.
  Status appendReplyIn(Conn& c, const ReplyEvent& e) const;

 private:
  EventOutbox() = default;

  const CallbackRoutes* routes_ = nullptr;
  absl::Duration replyWindow_;
};

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_EVENT_OUTBOX_H_
