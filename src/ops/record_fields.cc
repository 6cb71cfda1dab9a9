/*
 * Turns result rows into JSON by position: column i of a row is read as entry i of the field
 * table. That holds only if the row was selected with selectList over the same table.
 */
#include "ops/record_fields.h"

#include <cstdint>
#include <optional>

#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"

namespace lw {
namespace {

Json timeOrNull(const std::optional<absl::Time>& t) {
  if (!t) return nullptr;
  return formatTime(*t);
}

Json fieldValue(const RecordField& f, const SqlRow& row, size_t i) {
  switch (f.kind) {
    case FieldKind::kText:
      return row.str(i);
    case FieldKind::kInt:
      return row.i64(i);
    case FieldKind::kUint: {
      // Parsed from text because a signed 64-bit read cannot hold values above
      // 9223372036854775807. Text that does not parse gives 0.
      uint64_t n = 0;
      if (!absl::SimpleAtoi(row.str(i), &n)) n = 0;
      return n;
    }
    case FieldKind::kNullableInt:
      if (row.isNull(i)) return nullptr;
      return row.i64(i);
    case FieldKind::kBool:
      return row.boolean(i);
    case FieldKind::kTime:
    // A NULL in a kTime column gives null too, not an error.
    case FieldKind::kNullableTime:
      return timeOrNull(row.time(i));
  }
  return nullptr;
}

}  // namespace

std::string selectList(std::span<const RecordField> fields) {
  return absl::StrJoin(fields, ", ", [](std::string* out, const RecordField& f) {
    out->append(f.sql);
  });
}

Json recordFromRow(std::span<const RecordField> fields, const SqlRow& row) {
  Json record = Json::object();
  // A row shorter than the table yields a record without the remaining keys.
  for (size_t i = 0; i < fields.size() && i < row.size(); ++i) {
    record[std::string(fields[i].key)] = fieldValue(fields[i], row, i);
  }
  return record;
}

Json recordsFromResult(std::span<const RecordField> fields, const SqlResult& result) {
  if (result.rows.empty()) return nullptr;
  Json items = Json::array();
  for (const SqlRow& row : result.rows) items.push_back(recordFromRow(fields, row));
  return items;
}

}  // namespace lw
