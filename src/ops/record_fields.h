// Records that the operations API builds from one result row each: a table
// of fields drives both the select list and the JSON dictionary, so the two
// cannot drift apart.
#ifndef LARK_WIRE_OPS_RECORD_FIELDS_H_
#define LARK_WIRE_OPS_RECORD_FIELDS_H_

#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "storage/db.h"

namespace lw {

enum class FieldKind {
  kText,          // string; the select expression maps NULL to ""
  kInt,           // integer
  kUint,          // unsigned 64-bit integer
  kNullableInt,   // integer or null
  kBool,          // boolean
  kTime,          // RFC 3339 text
  kNullableTime,  // RFC 3339 text or null
};

struct RecordField {
  std::string_view key;  // JSON key
  std::string_view sql;  // select expression, e.g. "COALESCE(carrier, '')"
  FieldKind kind;
};

// The select expressions joined by ", ", in table order.
std::string selectList(std::span<const RecordField> fields);

// One record from a row selected with selectList(fields).
Json recordFromRow(std::span<const RecordField> fields, const SqlRow& row);

// Every row as a record; null when there are none, as listings answer.
Json recordsFromResult(std::span<const RecordField> fields, const SqlResult& result);

}  // namespace lw

#endif  // LARK_WIRE_OPS_RECORD_FIELDS_H_
