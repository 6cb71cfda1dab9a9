// Conversions of loosely typed cells, identifiers and the listing limit.
#include <openssl/rand.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/json.h"
#include "core/text.h"

namespace lw {
namespace {

// Go's %v of a float64: shortest digits, exponent form when the decimal
// exponent is below -4 or at least 6.
std::string goFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           std::chars_format::scientific);
  // to_chars writes no terminating NUL, so the string is built from the end pointer it returns;
  // atoi below relies on the string's own terminator.
  std::string sci(buf, res.ptr);
  // The exponent is read from the text just made, so it already reflects the shortest digits.
  // 1234567 prints as "1.234567e+06" and stays in that form, while 0.0001 has exponent -4 and goes
  // on to fixed form.
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Go's %v of a decoded value; nested nulls print as <nil>.
std::string goText(const Json& v, bool nested) {
  switch (v.type()) {
    case Json::value_t::null:
      // Only the outermost null prints as nothing; the recursive calls pass nested = true.
      return nested ? "<nil>" : "";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return absl::StrCat(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return absl::StrCat(v.get<uint64_t>());
    case Json::value_t::number_float:
      return goFloat(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (const Json& item : v) {
        if (out.size() > 1) out.push_back(' ');
        out += goText(item, true);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      for (const auto& [key, item] : v.items()) {
        // The opening "map[" is four characters long, so a longer string means that an entry has
        // been written and a blank is due.
        if (out.size() > 4) out.push_back(' ');
        absl::StrAppend(&out, key, ":", goText(item, true));
      }
      return out + "]";
    }
    default:
      return "";
  }
}

}  // namespace

// A missing, malformed, zero or negative limit gives def, and anything larger gives max. The upper
// bound is applied last, so it also holds for def.
int64_t boundedLimit(const HttpRequest& r, int64_t def, int64_t max) {
  QueryPairs query;
  parseQuery(r.rawQuery, &query);
  int64_t n;
  parseInt64(queryFirst(query, "limit"), &n);  // clamped or 0 on failure
  if (n < 1) n = def;
  if (n > max) n = max;
  return n;
}

std::string newId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return absl::StrCat(absl::ToUnixNanos(absl::Now()));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Two digits for each byte, high half first, so leading zeros are kept: 0x0A gives "0a", and the
  // 16 bytes give 32 digits.
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

// Null for a value that is not a string or is empty; otherwise the decoded JSON, or the text
// itself when it does not decode.
Json parseJsonOrString(const Json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return Json();
  const std::string& text = v.get_ref<const std::string&>();
  StatusOr<Json> parsed = decodeJson(text);
  if (!parsed.ok()) return Json(text);
  return *std::move(parsed);
}

// Returns the trimmed text, not the original; a value of blanks alone counts as empty.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = trimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string stringAny(const Json& value) { return goText(value, false); }

bool boolAny(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0;  // NaN too
    case Json::value_t::string: {
      std::string_view s = trimSpace(value.get_ref<const std::string&>());
      // Only these spellings count as true, after trimming; "yes", "on" and "2" are false, though
      // the number 2 is true.
      return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
             s == "True";
    }
    default:
      return false;
  }
}

int64_t parseIntAny(const Json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      // Large unsigned values stop at the int64 maximum instead of wrapping to negative ones.
      return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) return 0;
      // The bounds are powers of two because a double holds them exactly, while the int64 maximum
      // would round up to 2^63. Casting a double outside the range is undefined, so these tests
      // must precede the cast; -2^63 itself fits and passes.
      if (d >= 0x1p63) return kMax;
      if (d < -0x1p63) return kMin;
      return static_cast<int64_t>(d);  // truncates toward zero
    }
    case Json::value_t::string: {
      int64_t n;
      // n is set even on failure: "12.5" or "abc" gives 0, and text too large for int64 gives the
      // nearest limit.
      parseInt64(trimSpace(value.get_ref<const std::string&>()), &n);
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace lw
