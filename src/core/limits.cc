/*
 * Counts, checks and clips text by stepping through it with decodeRune; the checks answer with an
 * error that names the field and its limit, while clipping returns a shortened copy.
 */
#include "core/limits.h"

#include "absl/strings/str_cat.h"
#include "core/text.h"

namespace lw {

size_t characterCount(std::string_view value) {
  size_t count = 0;
  char32_t r = 0;
  while (!value.empty()) {
    value.remove_prefix(decodeRune(value, &r));
    ++count;
  }
  return count;
}

Status checkMaxCharacters(std::string_view name, std::string_view value, size_t max) {
  // Cheap on the common path: a value of at most `max` bytes fits.
  if (value.size() <= max || characterCount(value) <= max) return absl::OkStatus();
  return makeError(ErrorKind::kInvalidInput,
                   absl::StrCat(std::string(name), " must be at most ", max, " characters"));
}

Status checkTextColumn(std::string_view name, std::string_view value) {
  if (value.size() <= kTextColumnBytes) return absl::OkStatus();
  return makeError(ErrorKind::kInvalidInput, absl::StrCat(std::string(name), " must be at most ",
                                                          kTextColumnBytes, " bytes"));
}

std::string clipCharacters(std::string_view value, size_t max) {
  std::string valid = toValidUtf8(value);
  std::string_view rest = valid;
  char32_t r = 0;
  for (size_t n = 0; n < max && !rest.empty(); ++n) rest.remove_prefix(decodeRune(rest, &r));
  // `rest` is the unread tail of `valid`, so the size difference is the byte length kept: "héllo"
  // with max 2 leaves "llo", and 6 - 3 keeps the three bytes of "hé".
  valid.resize(valid.size() - rest.size());
  return valid;
}

}  // namespace lw
