#include "analytics/clickhouse_log.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/app.h"
#include "core/log.h"
#include "core/text.h"

namespace lw {
namespace {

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

std::string decoded(std::string_view s) {
  std::string out;
  return pathUnescape(s, &out) ? out : std::string(s);
}

// One line for the rows the full queue refused, at most once a second.
void reportClickHouseDrops(ClickHouseQueue& queue) {
  if (uint64_t n = queue.takeDropReport(absl::Now()); n > 0) {
    logf("lark-wire clickhouse queue full: dropped %d rows", static_cast<int64_t>(n));
  }
}

}  // namespace

std::string_view clickHouseTable(std::string_view kind) {
  for (const TableDef& t : kTables) {
    if (t.kind == kind) return t.name;
  }
  return "";
}

std::vector<std::string> clickHouseSchemaStatements(const std::string& db) {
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
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::string clickHouseTime(absl::Time value) {
  if (value == absl::Time{}) value = absl::Now();
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::CivilSecond s = absl::ToCivilSecond(value, utc);
  absl::Duration rem;
  const int64_t ms = absl::IDivDuration(value - absl::FromCivil(s, utc), absl::Milliseconds(1), &rem);
  return absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d", s.year(), s.month(), s.day(),
                         s.hour(), s.minute(), s.second(), ms);
}

void prepareClickHouseRow(Json& row) {
  for (auto& [key, value] : row.items()) {
    if (value.is_null()) {
      value = "";
    } else if ((key == "created_at" || key == "logged_at") && value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      absl::Time t;
      std::string err;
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
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string_view rawQuery;
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    rawQuery = url.substr(q + 1);
    url = url.substr(0, q);
  }
  // User information goes to basic auth and out of the URL.
  std::string base(url);
  size_t hostStart = base.find("://");
  hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
  size_t hostEnd = std::min(base.find('/', hostStart), base.size());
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
  params.erase(std::remove_if(params.begin(), params.end(),
                              [](const auto& p) { return p.first == "query"; }),
               params.end());
  params.emplace_back("query", statement);
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query.push_back('&');
    absl::StrAppend(&query, queryEscape(k), "=", queryEscape(v));
  }
  req.url = absl::StrCat(base, "?", query);
  return req;
}

Status App::clickHouseExec(absl::Time deadline, const std::string& query,
                           const std::string& body) {
  ClientRequest req = clickHouseRequest(cfg.clickHouseBaseUrl, query, body);
  req.deadline = deadline;
  req.maxBody = kClickHouseErrorBodyLimit;
  StatusOr<ClientResponse> resp = http.send(req);
  if (!resp.ok()) return resp.status();
  if (resp->status >= 200 && resp->status <= 299) return absl::OkStatus();
  std::string_view text(resp->body);
  text = trimSpace(text.substr(0, kClickHouseErrorBodyLimit));
  return absl::UnknownError(absl::StrFormat("clickhouse HTTP %d: %s", resp->status,
                                            std::string(text)));
}

Status App::ensureClickHouseSmsSchema() {
  const absl::Time deadline = absl::Now() + cfg.requestTimeout;
  for (const std::string& statement :
       clickHouseSchemaStatements(clickHouseIdent(cfg.clickHouseDatabase))) {
    if (Status s = clickHouseExec(deadline, statement, ""); !s.ok()) return s;
  }
  return absl::OkStatus();
}

Status App::clickHouseSchemaStatus() {
  // After a failure the schema is tried again only once the retry interval
  // has passed, so a ClickHouse that was down at start is picked up without
  // a restart.
  std::lock_guard<std::mutex> lock(chMu);
  const absl::Time now = absl::Now();
  if (!chReady && (chErr.ok() || now - chLastAttempt >= clickHouseSchemaRetryInterval)) {
    chLastAttempt = now;
    chErr = ensureClickHouseSmsSchema();
    chReady = chErr.ok();
  }
  return chErr;
}

void App::insertClickHouseSmsLog(const std::string& kind, Json row) {
  if (cfg.clickHouseBaseUrl.empty()) return;
  ClickHouseRow entry;
  const std::string_view table = clickHouseTable(kind);
  if (!table.empty() && row.is_object()) {
    if (!row.contains("logged_at")) row["logged_at"] = clickHouseTime(absl::Now());
    prepareClickHouseRow(row);
    entry.line = encodeJson(row);
    if (!entry.line.empty()) entry.table = table;
  }
  if (!chSenderRunning.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(chSenderMu);
    if (!chSender.joinable()) chSender = std::thread([this] { runClickHouseSender(); });
    chSenderRunning.store(true, std::memory_order_release);
  }
  if (chQueue.push(std::move(entry))) return;
  reportClickHouseDrops(chQueue);
}

void App::runClickHouseSender() {
  for (;;) {
    std::vector<ClickHouseRow> run = chQueue.takeRun(kClickHouseRunRows);
    if (run.empty()) return;
    sendClickHouseRun(run);
    chQueue.done(run.size());
    // Drops since the last line that no later caller reported.
    reportClickHouseDrops(chQueue);
  }
}

void App::sendClickHouseRun(const std::vector<ClickHouseRow>& run) {
  if (Status schema = clickHouseSchemaStatus(); !schema.ok()) {
    for (size_t i = 0; i < run.size(); ++i) {
      logf("lark-wire clickhouse schema unavailable: %s", errorText(schema));
    }
    return;
  }
  const std::string_view table = run.front().table;
  if (table.empty()) return;
  std::string payload;
  for (const ClickHouseRow& row : run) absl::StrAppend(&payload, row.line, "\n");
  Status s = clickHouseExec(
      absl::Now() + cfg.requestTimeout,
      absl::StrFormat("INSERT INTO %s.%s FORMAT JSONEachRow",
                      clickHouseIdent(cfg.clickHouseDatabase), std::string(table)),
      payload);
  if (!s.ok()) logf("lark-wire clickhouse insert failed: %s", errorText(s));
}

bool App::flushClickHouseMirror(absl::Duration timeout) { return chQueue.flush(timeout); }

void App::stopClickHouseMirror() {
  chQueue.flush(cfg.requestTimeout);
  // The lock is not held across the join, so callers meanwhile never wait:
  // chSenderRunning stays set and the closed queue refuses their rows.
  std::thread sender;
  {
    std::lock_guard<std::mutex> lock(chSenderMu);
    if (!chSender.joinable()) return;
    chQueue.close();
    sender = std::move(chSender);
  }
  sender.join();
  std::lock_guard<std::mutex> lock(chSenderMu);
  chQueue.reopen();
  chSenderRunning.store(false, std::memory_order_release);
}

}  // namespace lw
