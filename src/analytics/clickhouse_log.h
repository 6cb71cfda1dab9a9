// The ClickHouse activity log's fixed parts: the four tables, the row format
// and the pieces of one HTTP exchange. ClickHouseMirror
// (clickhouse_mirror.h) sends the rows.
#ifndef LARK_WIRE_ANALYTICS_CLICKHOUSE_LOG_H_
#define LARK_WIRE_ANALYTICS_CLICKHOUSE_LOG_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/http_client.h"
#include "core/json.h"

namespace lw {

// Bytes of an error answer read, and kept (cut and redacted by logSafe) for
// the error text.
inline constexpr size_t kClickHouseErrorBodyLimit = 32768;
inline constexpr size_t kClickHouseErrorTextLimit = 300;

// The table a row kind is written to, or "" for an unknown kind.
std::string_view clickHouseTable(std::string_view kind);

// The five schema statements for the quoted database name, in order.
std::vector<std::string> clickHouseSchemaStatements(const std::string& db);

// A database name between backticks with inner backticks doubled; the bare
// word default when the name is blank.
std::string clickHouseIdent(std::string_view value);

// "YYYY-MM-DD hh:mm:ss.mmm" in UTC, digits past the milliseconds dropped.
// The zero time (absl::Time{}) stands for now.
std::string clickHouseTime(absl::Time value);

// Rewrites a row in place for JSONEachRow: null values become "", and the
// RFC 3339 texts of created_at and logged_at become clickHouseTime texts.
void prepareClickHouseRow(Json& row);

// The POST that runs `statement` against `baseURL`: trailing slashes
// removed, the base URL's own parameters kept next to "query" (keys sorted),
// user information moved to basic auth.
ClientRequest clickHouseRequest(const std::string& baseUrl, const std::string& statement,
                                const std::string& body);

}  // namespace lw

#endif  // LARK_WIRE_ANALYTICS_CLICKHOUSE_LOG_H_
