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
// A path with every byte escaped that Go's url.URL.EscapedPath escapes:
// all but letters, digits, "-_.~" and "$&+,/:;=@". Control bytes, blanks,
// quotes, "<", ">", "\\" and bytes from 0x80 on come out as %XX.
std::string pathEscape(std::string_view s);
// A raw query with every byte a query may not hold escaped; "%" and the
// characters a query may hold stay as they are.
std::string escapeRawQuery(std::string_view s);

// True when `s` holds a byte below 0x20 or DEL.
bool hasControlChar(std::string_view s);
// The decoded path of a request target's path part; false for a bad escape
// or a path that holds a control character once decoded.
bool decodeRequestPath(std::string_view raw, std::string* out);

// Text safe inside HTML, between tags or in a quoted attribute: & < > " '
// replaced by entities, as Go's html.EscapeString.
std::string htmlEscape(std::string_view s);

// Ordered key/value pairs of a query or form, as url.ParseQuery reads them.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Pairs that fail to decode are skipped; the result says whether all decoded.
bool parseQuery(std::string_view raw, QueryPairs* out);
// First value for `key`, or "".
std::string queryFirst(const QueryPairs& pairs, std::string_view key);

}  // namespace lw

#endif  // LARK_WIRE_CORE_TEXT_H_
