/*
 * Maps event statuses and consent effects to text and back. Both status functions scan one table,
 * so a row added there serves both directions, while the two consent functions each spell out
 * their words and must be kept in step by hand.
 */
#include "storage/callback_event.h"

#include <array>
#include <utility>

namespace lw {
namespace {

// The count must equal the number of rows: a larger one would add a zeroed pair, kSent with an
// empty name, which an empty message status would then match.
constexpr std::array<std::pair<EventStatus, std::string_view>, 9> kStatusNames = {{
    {EventStatus::kSent, "sent"},
    {EventStatus::kDelivered, "delivered"},
    {EventStatus::kUndelivered, "undelivered"},
    {EventStatus::kFailed, "failed"},
    {EventStatus::kBlocked, "blocked"},
    {EventStatus::kCanceled, "canceled"},
    {EventStatus::kDeleted, "deleted"},
    {EventStatus::kStuck, "stuck"},
    {EventStatus::kExpired, "expired"},
}};

}  // namespace

std::string_view eventStatusName(EventStatus s) {
  for (const auto& [status, name] : kStatusNames) {
    if (status == s) return name;
  }
  return "unknown";
}

std::optional<EventStatus> eventStatusOf(std::string_view messageStatus) {
  for (const auto& [status, name] : kStatusNames) {
    // "blocked" is decided by the refusal, never read off a status.
    if (name == messageStatus && status != EventStatus::kBlocked) return status;
  }
  // Matching is exact, so "Sent" ends here just as "queued" does.
  return std::nullopt;
}

std::string_view consentEffectName(ConsentEffect e) {
  switch (e) {
    case ConsentEffect::kOptOut:
      return "opt_out";
    case ConsentEffect::kOptIn:
      return "opt_in";
    case ConsentEffect::kHelp:
      return "help";
    case ConsentEffect::kNone:
      break;
  }
  return "none";
}

// Any other word, the empty one included, gives kNone.
ConsentEffect consentEffectOf(std::string_view action) {
  if (action == "opt_out") return ConsentEffect::kOptOut;
  if (action == "opt_in") return ConsentEffect::kOptIn;
  if (action == "help") return ConsentEffect::kHelp;
  return ConsentEffect::kNone;
}

}  // namespace lw
