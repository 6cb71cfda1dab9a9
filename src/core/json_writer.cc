// JSON encoding with the service's wire rules. nlohmann's dump() differs in
// HTML escaping, invalid UTF-8 and float formatting, so the encoder is ours.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace lw {
namespace {

// Plain bytes are copied in runs. `start` marks the first input byte not yet written and flush(i)
// appends from there up to i, so an escape must flush before it writes and then set `start` past
// the input it replaces.
void appendString(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) { out->append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The three HTML characters have no short escape and take the default branch below; 0x7F is
      // copied as it is.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' &&
          b != '&') {
        i++;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t r;
    int n = decodeRune(s.substr(i), &r);
    // The length test tells an invalid byte from a real U+FFFD in the input, which takes three
    // bytes and is copied through unchanged. U+2028 and U+2029 are legal in JSON but ended a line
    // in older JavaScript.
    if ((r == 0xFFFD && n == 1) || r == 0x2028 || r == 0x2029) {
      flush(i);
      out->append(r == 0xFFFD ? "\\ufffd" : r == 0x2028 ? "\\u2028"
                                                        : "\\u2029");
      start = i + n;
    }
    // A valid character only moves i; its bytes stay in the pending run.
    i += n;
  }
  flush(s.size());
  out->push_back('"');
}

// Shortest text that reads back to `f`; exponent form only for very small or
// very large magnitudes, with a one-digit negative exponent ("1e-7").
bool appendFloat(double f, std::string* out) {
  // JSON has no NaN or infinity. The false passes up through every appendValue call and makes
  // encode return an empty string.
  if (!std::isfinite(f)) return false;
  double a = std::fabs(f);
  // Zero is tested apart, since it is below 1e-6 and would otherwise print as "0e+00".
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Fixed form stops short of 1e21, so the longest text is about 25 characters, such as a sign,
  // "0.00000" and 17 digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific
                                    : std::chars_format::fixed);
  size_t n = res.ptr - buf;
  // to_chars writes at least two exponent digits, so "1e-07" loses its zero and becomes "1e-7",
  // while "1e-10" does not match.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' &&
      buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out->append(buf, n);
  return true;
}

// Recurses into objects and arrays, keeping the member order in which J iterates. On false, `out`
// holds a half-written value that the caller must drop.
template <typename J>
bool appendValue(const J& v, std::string* out) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, item] :
           v.template get_ref<const typename J::object_t&>()) {
        if (!first) out->push_back(',');
        first = false;
        appendString(key, out);
        out->push_back(':');
        if (!appendValue(item, out)) return false;
      }
      out->push_back('}');
      return true;
    }
    case value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const J& item : v) {
        if (!first) out->push_back(',');
        first = false;
        if (!appendValue(item, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case value_t::string:
      appendString(v.template get_ref<const std::string&>(), out);
      return true;
    case value_t::boolean:
      out->append(v.template get<bool>() ? "true" : "false");
      return true;
    case value_t::number_integer:
      absl::StrAppend(out, v.template get<int64_t>());
      return true;
    case value_t::number_unsigned:
      absl::StrAppend(out, v.template get<uint64_t>());
      return true;
    case value_t::number_float:
      return appendFloat(v.template get<double>(), out);
    default:  // null, binary, discarded
      out->append("null");
      return true;
  }
}

// An empty result can only mean failure, as even an empty string value encodes to two quotes.
template <typename J>
std::string encode(const J& value) {
  std::string out;
  if (!appendValue(value, &out)) return {};
  return out;
}

template <typename J>
void write(HttpResponse& w, int status, const J& data) {
  w.setHeader("Content-Type", "application/json");
  w.status = status;
  std::string body = encode(data);
  // The newline ends a complete document; after a failed encoding the body stays empty.
  if (!body.empty()) body.push_back('\n');
  w.body = std::move(body);
}

}  // namespace

std::string encodeJson(const Json& value) { return encode(value); }
std::string encodeJson(const OrderedJson& value) { return encode(value); }

void writeJson(HttpResponse& w, int status, const Json& data) {
  write(w, status, data);
}
void writeJson(HttpResponse& w, int status, const OrderedJson& data) {
  write(w, status, data);
}

void writeInternalError(HttpResponse& w, std::string_view what, const Status& error) {
  // The cause is a component's error, often the database's own words, which
  // quote the values they refused.
  logf("%s: %s", what, logSafe(errorText(error)));
  // The client gets this fixed text only; `what` and the masked cause go to the log.
  write(w, 500, Json{{"error", "internal server error"}});
}

std::string formatTime(absl::Time t) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  // Whole seconds and nanoseconds separately: absl::Time holds quarter
  // nanoseconds that must not reach the text.
  int64_t seconds = absl::ToUnixSeconds(t);
  // ToUnixSeconds rounds down, so the rest is not negative even before 1970: half a second before
  // the epoch gives -1 seconds and 500000000 nanoseconds.
  int64_t nanos = absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(seconds));
  std::string out =
      absl::FormatTime("%E4Y-%m-%dT%H:%M:%S", absl::FromUnixSeconds(seconds),
                       utc);
  if (nanos > 0) {
    char frac[24];
    // Padding to nine digits keeps leading zeros, then trailing ones are cut: 120000000 becomes
    // ".12" and 5000 becomes ".000005". Since nanos is above zero, a digit always remains after
    // the dot.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f(frac);
    out.append(f.substr(0, f.find_last_not_of('0') + 1));
  }
  out.push_back('Z');
  return out;
}

}  // namespace lw
