/*
 * Reads the optional timing fields of a send request, refusing bad values with an invalid-input
 * error, and works out how much validity to give Twilio at send time. readSchedule turns send_at,
 * expire_at or validity_seconds, and priority into one Schedule, in which a relative validity has
 * already become an absolute expiry. twilioValiditySeconds later turns that expiry back into the
 * seconds left. Both take the current time as an argument and keep no state.
 */
#include "intake/schedule.h"

#include <string>

#include "absl/strings/str_cat.h"

namespace lw {
namespace {

// Twilio keeps a message in its queue for at most this long.
constexpr int64_t kTwilioMaxValiditySeconds = 36000;
// A validity longer than any schedule is surely a mistake.
constexpr int64_t kMaxValiditySeconds = 35 * 24 * 3600;

Status invalid(std::string text) { return makeError(ErrorKind::kInvalidInput, std::move(text)); }

// An RFC 3339 time that names its offset ("Z" or "+hh:mm").
StatusOr<std::optional<absl::Time>> readTime(const Json& request, const char* field) {
  auto it = request.find(field);
  // A missing field and an explicit null both mean "not given", which is no error.
  if (it == request.end() || it->is_null()) return std::optional<absl::Time>();
  const std::string bad = absl::StrCat(
      field, " must be an RFC 3339 time with an offset, such as 2026-12-16T09:30:00-08:00");
  if (!it->is_string()) return invalid(bad);
  const std::string text = it->get<std::string>();
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, text, &t, &err)) return invalid(bad);
  return std::optional<absl::Time>(t);
}

StatusOr<bool> readHighPriority(const Json& request) {
  auto it = request.find("priority");
  if (it == request.end() || it->is_null()) return false;
  if (it->is_string() && *it == "high") return true;
  if (it->is_string() && *it == "normal") return false;
  return invalid("priority must be \"high\" or \"normal\"");
}

StatusOr<std::optional<int64_t>> readValiditySeconds(const Json& request) {
  auto it = request.find("validity_seconds");
  if (it == request.end() || it->is_null()) return std::optional<int64_t>();
  // The type is tested first because get<int64_t>() throws on a string. The upper bound is 35 * 24
  // * 3600 = 3024000 seconds, itself allowed.
  if (!it->is_number_integer() || it->get<int64_t>() < 1 ||
      it->get<int64_t>() > kMaxValiditySeconds) {
    return invalid(absl::StrCat("validity_seconds must be a whole number from 1 to ",
                                kMaxValiditySeconds));
  }
  return std::optional<int64_t>(it->get<int64_t>());
}

}  // namespace

StatusOr<Schedule> readSchedule(const Json& request, absl::Time now) {
  Schedule s;
  StatusOr<std::optional<absl::Time>> sendAt = readTime(request, "send_at");
  if (!sendAt.ok()) return sendAt.status();
  s.sendAt = *sendAt;
  if (s.sendAt && *s.sendAt <= now) return invalid("send_at must be in the future");
  // Exactly the maximum ahead still passes.
  if (s.sendAt && *s.sendAt - now > kMaxScheduleAhead) {
    return invalid("send_at must be at most 35 days ahead");
  }
  StatusOr<std::optional<absl::Time>> expireAt = readTime(request, "expire_at");
  if (!expireAt.ok()) return expireAt.status();
  StatusOr<std::optional<int64_t>> validity = readValiditySeconds(request);
  if (!validity.ok()) return validity.status();
  if (*expireAt && *validity) return invalid("give expire_at or validity_seconds, not both");
  // A validity counts from the send time, not from the request: send_at 10:00 with 600 seconds
  // expires at 10:10.
  const absl::Time sendTime = s.sendAt.value_or(now);
  s.expireAt = *validity ? std::optional<absl::Time>(sendTime + absl::Seconds(**validity))
                         : *expireAt;
  if (s.expireAt && *s.expireAt <= sendTime) {
    return invalid(s.sendAt ? "expire_at must be after send_at" : "expire_at must be in the future");
  }
  StatusOr<bool> high = readHighPriority(request);
  if (!high.ok()) return high.status();
  s.highPriority = *high;
  return s;
}

// 0 means no validity to pass on: no expiry, under a second left, or more than Twilio's limit.
// With 36000 seconds left it returns 36000; with 36001 it returns 0.
int64_t twilioValiditySeconds(const std::optional<absl::Time>& expireAt, absl::Time now) {
  if (!expireAt) return 0;
  const int64_t left = absl::ToInt64Seconds(*expireAt - now);  // rounds down
  return left >= 1 && left <= kTwilioMaxValiditySeconds ? left : 0;
}

}  // namespace lw
