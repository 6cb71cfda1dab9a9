// JSON and value helpers shared by every handler.
//
// Json (keys kept in byte order) is the dynamic value for dictionaries and
// loosely typed cells; OrderedJson keeps insertion order and stands for
// records whose fields have a declared order. Times travel inside both as
// RFC 3339 texts made by formatTime.
#ifndef LARK_WIRE_CORE_JSON_H_
#define LARK_WIRE_CORE_JSON_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "absl/time/time.h"
#include "core/errors.h"
#include "core/http.h"

namespace lw {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text, no trailing newline, with the service's encoding rules:
// "<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8 as U+FFFD; floats
// in the shortest form that reads back, exponent form below 1e-6 and from
// 1e21 on. Gives "" when the value holds a NaN or an infinity, which JSON
// cannot express.
std::string encodeJson(const Json& value);
std::string encodeJson(const OrderedJson& value);

// Sets Content-Type "application/json", the status, and the body to the
// encoded value plus "\n".
void writeJson(HttpResponse& w, int status, const Json& data);
void writeJson(HttpResponse& w, int status, const OrderedJson& data);

// Answers 500 with {"error": "internal server error"} and logs `error` after
// `what`: the cause, a database's own text for one, stays in the log and
// never reaches the caller.
void writeInternalError(HttpResponse& w, std::string_view what, const Status& error);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros trimmed.
std::string formatTime(absl::Time t);

// Field types a request record declares for readJson.
enum class JsonType { kString, kInt, kBool, kObject, kAny };
struct JsonField {
  std::string_view name;
  JsonType type;
};

// Decodes the first JSON value of at most 262144 bytes of the body into an
// object holding only the declared fields, under their declared names. Keys
// match names without regard to case (an exact match wins); a key matching
// no field is an error naming the key; a repeated key keeps its last value;
// null leaves the field out. Trailing text after the first value is ignored.
StatusOr<Json> readJson(const HttpRequest& r,
                        std::initializer_list<JsonField> fields);

// Decodes a whole JSON text into a loosely typed value: every number becomes
// a double, invalid UTF-8 inside strings becomes U+FFFD, and only white space
// may follow the value.
StatusOr<Json> decodeJson(std::string_view text);

// Page size from the first "limit" query parameter (see the listings).
int64_t boundedLimit(const HttpRequest& r, int64_t def, int64_t max);

// 32 lowercase hexadecimal digits from a secure random source.
std::string newId();

Json parseJsonOrString(const Json& v);
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
std::string stringAny(const Json& value);
bool boolAny(const Json& value);
int64_t parseIntAny(const Json& value);

}  // namespace lw

#endif  // LARK_WIRE_CORE_JSON_H_
