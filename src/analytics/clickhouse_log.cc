/*
 * Builds the texts ClickHouse receives over HTTP, without sending anything or keeping state
 * between calls. One constant table list drives both the lookup from row kind to table name and
 * the CREATE statements, so the two stay in step. A database name has to pass through
 * clickHouseIdent before it reaches clickHouseSchemaStatements, which pastes it in as given. Rows
 * go through prepareClickHouseRow before they are encoded, and clickHouseRequest then wraps a
 * statement and its body into one POST.
 */
#include "analytics/clickhouse_log.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/text.h"

namespace lw {
namespace {

// One table's definition. Apart from kind, the lookup key, the fields are pasted into SQL
// unescaped, so they must be constants; orderBy brings its own parentheses.
struct TableDef {
  std::string_view kind;
  std::string_view name;
  std::string_view columns;
  std::string_view orderBy;
  std::string_view ttl;
};

// In creation order.
constexpr TableDef kTables[] = {
    {"metadata", "sms_message_metadata_raw",
     "message_id String, queue_id String, direction LowCardinality(String), "
     "phone_from String, phone_to String, status LowCardinality(String), "
     "source LowCardinality(String), twilio_message_sid String, error_code String, "
     "error_message String, created_at DateTime64(3, 'UTC'), logged_at DateTime64(3, 'UTC')",
     "(created_at, message_id)", "logged_at + INTERVAL 2 YEAR DELETE"},
    {"content", "sms_message_content_raw",
     "message_id String, direction LowCardinality(String), body String, "
     "created_at DateTime64(3, 'UTC'), logged_at DateTime64(3, 'UTC')",
     "(created_at, message_id)", "logged_at + INTERVAL 180 DAY DELETE"},
    {"delivery", "sms_delivery_events_raw",
     "message_id String, twilio_message_sid String, status LowCardinality(String), "
     "error_code String, error_message String, created_at DateTime64(3, 'UTC'), "
     "logged_at DateTime64(3, 'UTC')",
     "(created_at, twilio_message_sid)", "logged_at + INTERVAL 2 YEAR DELETE"},
    {"activity", "sms_activity_raw",
     "activity LowCardinality(String), phone_e164 String, status LowCardinality(String), "
     "source LowCardinality(String), message_id String, queue_id String, "
     "error_message String, metadata String, created_at DateTime64(3, 'UTC'), "
     "logged_at DateTime64(3, 'UTC')",
     "(created_at, activity, phone_e164)", "logged_at + INTERVAL 2 YEAR DELETE"},
};

// Go's zero time, as formatTime writes it.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Percent-decodes a user name or password; text that doesn't decode, such as one with a stray '%',
// is used as written.
std::string decoded(std::string_view s) {
  std::string out;
  return pathUnescape(s, &out) ? out : std::string(s);
}

}  // namespace

// The view points at a string literal, so callers may keep it for the life of the program.
std::string_view clickHouseTable(std::string_view kind) {
  for (const TableDef& t : kTables) {
    if (t.kind == kind) return t.name;
  }
  return "";
}

std::vector<std::string> clickHouseSchemaStatements(const std::string& db) {
  // The database comes first because the tables are created inside it. IF NOT EXISTS lets the
  // whole list run again after a failure partway through.
  std::vector<std::string> out = {absl::StrCat("CREATE DATABASE IF NOT EXISTS ", db)};
  for (const TableDef& t : kTables) {
    out.push_back(absl::StrCat("CREATE TABLE IF NOT EXISTS ", db, ".", std::string(t.name),
                               " (", std::string(t.columns),
                               ") ENGINE = MergeTree PARTITION BY toYYYYMM(logged_at) ORDER BY ",
                               std::string(t.orderBy), " TTL ", std::string(t.ttl)));
  }
  return out;
}

std::string clickHouseIdent(std::string_view value) {
  value = trimSpace(value);
  if (value.empty()) return "default";
  std::string out = "`";
  for (char c : value) {
    // The name a`b comes out as `a``b`.
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::string clickHouseTime(absl::Time value) {
  // absl::Time{} is the Unix epoch, so a real time of exactly 1970-01-01T00:00:00Z is replaced by
  // now as well.
  if (value == absl::Time{}) value = absl::Now();
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::CivilSecond s = absl::ToCivilSecond(value, utc);
  absl::Duration rem;
  // ToCivilSecond rounds down, so the difference lies between zero and one second even before
  // 1970, and the division truncates: 12.3459 s gives 345.
  const int64_t ms = absl::IDivDuration(value - absl::FromCivil(s, utc), absl::Milliseconds(1), &rem);
  return absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d", s.year(), s.month(), s.day(),
                         s.hour(), s.minute(), s.second(), ms);
}

void prepareClickHouseRow(Json& row) {
  for (auto& [key, value] : row.items()) {
    // The table columns are not Nullable, so an absent value is sent as empty text.
    if (value.is_null()) {
      value = "";
    } else if ((key == "created_at" || key == "logged_at") && value.is_string()) {
      // This reference points into value, so text must not be read once value has been assigned.
      const std::string& text = value.get_ref<const std::string&>();
      absl::Time t;
      std::string err;
      // Go's zero time is mapped to absl's, which clickHouseTime turns into now; otherwise the row
      // would be dated year 1.
      if (text == kZeroTimeText) {
        value = clickHouseTime(absl::Time{});
      } else if (absl::ParseTime(absl::RFC3339_full, text, &t, &err)) {
        value = clickHouseTime(t);
      }
    }
  }
}

ClientRequest clickHouseRequest(const std::string& baseUrl, const std::string& statement,
                                const std::string& body) {
  ClientRequest req;
  req.method = "POST";
  req.body = body;
  std::string_view url = trimTrailingSlashes(baseUrl);
  // The fragment is cut before the query is looked for, so a '?' inside it is not taken for the
  // start of parameters.
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string_view rawQuery;
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    rawQuery = url.substr(q + 1);
    url = url.substr(0, q);
  }
  // User information goes to basic auth and out of the URL.
  std::string base(url);
  size_t hostStart = base.find("://");
  // Without a scheme the host is taken to start at the beginning of the string.
  hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
  size_t hostEnd = std::min(base.find('/', hostStart), base.size());
  // Searching backwards from the end of the host ignores an '@' in the path and splits at the last
  // one before it, so "u:p@q@h" gives password "p@q". A match before hostStart is rejected below.
  size_t at = base.rfind('@', hostEnd);
  if (at != std::string::npos && at >= hostStart) {
    std::string_view info(base.data() + hostStart, at - hostStart);
    size_t colon = info.find(':');
    req.basicAuth = true;
    req.user = decoded(info.substr(0, colon));
    if (colon != std::string_view::npos) req.password = decoded(info.substr(colon + 1));
    base.erase(hostStart, at + 1 - hostStart);
  }
  QueryPairs params;
  parseQuery(rawQuery, &params);
  // A "query" parameter in the base URL is dropped, leaving the given statement as the only one.
  params.erase(std::remove_if(params.begin(), params.end(),
                              [](const auto& p) { return p.first == "query"; }),
               params.end());
  params.emplace_back("query", statement);
  // The stable sort keeps repeated keys in the order the base URL gave them.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query.push_back('&');
    absl::StrAppend(&query, queryEscape(k), "=", queryEscape(v));
  }
  // The '?' is always needed, because params holds at least "query".
  req.url = absl::StrCat(base, "?", query);
  return req;
}

}  // namespace lw
