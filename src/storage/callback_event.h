// The events sent back to calling applications, as the outbox stores them
// (sms_callback_events): one per status change of a message the caller can
// act on, and one per reply.
#ifndef LARK_WIRE_STORAGE_CALLBACK_EVENT_H_
#define LARK_WIRE_STORAGE_CALLBACK_EVENT_H_

#include <optional>
#include <string>
#include <string_view>

namespace lw {

// "queued" is the send request's own answer, so events start at "sent".
enum class EventStatus {
  kSent,
  kDelivered,
  kUndelivered,
  kFailed,
  kBlocked,
  kCanceled,
  kDeleted,
  kStuck,
  kExpired,
};

std::string_view eventStatusName(EventStatus s);
// The event a message status stands for, nullopt for one that makes none
// ("queued", "sending", "pending_retry", Twilio's "accepted"...).
std::optional<EventStatus> eventStatusOf(std::string_view messageStatus);

// What a reply from a number does to its consent.
enum class ConsentEffect { kNone, kOptOut, kOptIn, kHelp };

std::string_view consentEffectName(ConsentEffect e);
// From the inbound keyword action ("opt_out", "opt_in", "help" or "").
ConsentEffect consentEffectOf(std::string_view action);

// One status change of an outbound message.
struct StatusEvent {
  std::string messageId;
  EventStatus status = EventStatus::kSent;
  std::string blockedReason;  // with kBlocked
  std::string errorCode;      // Twilio's, "" when none
};

// One inbound reply, already stored as message `messageId`.
struct ReplyEvent {
  std::string messageId;
  std::string from;
  std::string to;
  std::string body;
  ConsentEffect consentEffect = ConsentEffect::kNone;
};

// The event types as receivers see them.
inline constexpr std::string_view kStatusEventType = "message.status";
inline constexpr std::string_view kReplyEventType = "message.received";

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_CALLBACK_EVENT_H_
