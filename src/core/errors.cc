/*
 * Keeps an error's kind as decimal text in a status payload, apart from the message, so rewording
 * a message cannot change how callers classify the error.
 */
#include "core/errors.h"

#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"

namespace lw {
namespace {
constexpr char kKindPayload[] = "lark-wire/kind";
}  // namespace

Status makeError(ErrorKind kind, std::string_view text) {
  Status status(absl::StatusCode::kUnknown, absl::string_view(text.data(), text.size()));
  // kDatabase, for example, is stored as "7", its position in the enum.
  status.SetPayload(kKindPayload,
                    absl::Cord(std::to_string(static_cast<int>(kind))));
  return status;
}

ErrorKind errorKind(const Status& status) {
  auto payload = status.GetPayload(kKindPayload);
  if (!payload.has_value()) return ErrorKind::kNone;
  int value = 0;
  if (!absl::SimpleAtoi(std::string(*payload), &value)) return ErrorKind::kNone;
  return static_cast<ErrorKind>(value);
}

}  // namespace lw
