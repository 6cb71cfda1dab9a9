// Small text helpers with Go-compatible semantics.
#ifndef LARK_WIRE_CORE_TEXT_H_
#define LARK_WIRE_CORE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw {

// Trims Unicode white space (as Go's strings.TrimSpace) from both ends.
std::string_view trimSpace(std::string_view s);

// Unicode simple case mapping, as Go's strings.ToUpper and ToLower: each
// invalid UTF-8 byte becomes U+FFFD.
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);

// Replaces each run of invalid UTF-8 bytes by one U+FFFD, as Go's
// strings.ToValidUTF8 does.
std::string toValidUtf8(std::string_view s);

// Decodes the rune at the start of `s` as Go's utf8.DecodeRuneInString:
// returns its length, or 1 with *r = U+FFFD for an invalid or truncated
// sequence (0 for an empty `s`).
int decodeRune(std::string_view s, char32_t* r);
void appendRune(std::string* out, char32_t r);

// Base-10 integer with an optional sign, as Go's strconv.ParseInt(s, 10, 64).
// On a range error *out is the nearest limit of int64; on a syntax error 0.
bool parseInt64(std::string_view s, int64_t* out);

// Percent-decoding and encoding as Go's net/url does.
// queryUnescape turns "+" into a space; pathUnescape does not.
bool queryUnescape(std::string_view in, std::string* out);
bool pathUnescape(std::string_view in, std::string* out);
std::string queryEscape(std::string_view s);  // url.QueryEscape

// Ordered key/value pairs of a query or form, as url.ParseQuery reads them.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Pairs that fail to decode are skipped; the result says whether all decoded.
bool parseQuery(std::string_view raw, QueryPairs* out);
// First value for `key`, or "".
std::string queryFirst(const QueryPairs& pairs, std::string_view key);

}  // namespace lw

#endif  // LARK_WIRE_CORE_TEXT_H_
