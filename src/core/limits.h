// Limits on the size of values bound for columns of limited size. A value a
// caller gives is checked and refused with a clear message; a value a peer
// (Twilio) sends is cut to fit where it enters. Neither is left to the
// database. Lengths count characters (Unicode code points), as a VARCHAR's
// length does; each byte of an invalid UTF-8 sequence counts as one.
#ifndef LARK_WIRE_CORE_LIMITS_H_
#define LARK_WIRE_CORE_LIMITS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace lw {

// Number of characters of `value`.
size_t characterCount(std::string_view value);

// OK when `value` has at most `max` characters; otherwise a kInvalidInput
// error "<name> must be at most <max> characters".
Status checkMaxCharacters(std::string_view name, std::string_view value, size_t max);

// The same for a TEXT column, whose size is counted in bytes: OK up to 65,535
// bytes, else "<name> must be at most 65535 bytes".
inline constexpr size_t kTextColumnBytes = 65535;
Status checkTextColumn(std::string_view name, std::string_view value);

// The first `max` characters of `value`, never splitting one, after each run
// of invalid UTF-8 is replaced by U+FFFD (a utf8mb4 column refuses it).
std::string clipCharacters(std::string_view value, size_t max);

}  // namespace lw

#endif  // LARK_WIRE_CORE_LIMITS_H_
