#include "analytics/clickhouse_mirror.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "analytics/clickhouse_log.h"
#include "core/log.h"
#include "core/text.h"

namespace lw {
namespace {

// One line for the rows the full queue refused, at most once a second.
void reportDrops(ClickHouseQueue& queue) {
  if (uint64_t n = queue.takeDropReport(absl::Now()); n > 0) {
    logf("lark-wire clickhouse queue full: dropped %d rows", static_cast<int64_t>(n));
  }
}

}  // namespace

ClickHouseMirror::ClickHouseMirror(const Config& cfg, const HttpClient& http,
                                   ServiceMetrics& metrics)
    : baseUrl_(cfg.clickHouseBaseUrl),
      database_(clickHouseIdent(cfg.clickHouseDatabase)),
      requestTimeout_(cfg.requestTimeout),
      http_(http),
      rows_(metrics.clickHouseRows) {}

ClickHouseMirror::~ClickHouseMirror() { stop(); }

Status ClickHouseMirror::exec(absl::Time deadline, const std::string& query,
                              const std::string& body) {
  ClientRequest req = clickHouseRequest(baseUrl_, query, body);
  req.deadline = deadline;
  req.maxBody = kClickHouseErrorBodyLimit;
  StatusOr<ClientResponse> resp = http_.send(req);
  if (!resp.ok()) return resp.status();
  if (resp->status >= 200 && resp->status <= 299) return absl::OkStatus();
  // The answer may echo the rows it refused (numbers, message text) over
  // several lines: the error keeps a cut, redacted, one-line form.
  std::string_view text(resp->body);
  text = trimSpace(text.substr(0, kClickHouseErrorBodyLimit));
  return absl::UnknownError(absl::StrFormat("clickhouse HTTP %d: %s", resp->status,
                                            logSafe(text, kClickHouseErrorTextLimit)));
}

Status ClickHouseMirror::ensureSchema() {
  const absl::Time deadline = absl::Now() + requestTimeout_;
  for (const std::string& statement : clickHouseSchemaStatements(database_)) {
    if (Status s = exec(deadline, statement, ""); !s.ok()) return s;
  }
  return absl::OkStatus();
}

Status ClickHouseMirror::schemaStatus() {
  // After a failure the schema is tried again only once the retry interval
  // has passed, so a ClickHouse that was down at start is picked up without
  // a restart.
  MutexLock lock(&schemaMu_);
  const absl::Time now = absl::Now();
  if (!schemaReady_ && (schemaErr_.ok() || now - lastSchemaAttempt_ >= schemaRetryInterval_)) {
    lastSchemaAttempt_ = now;
    schemaErr_ = ensureSchema();
    schemaReady_ = schemaErr_.ok();
  }
  return schemaErr_;
}

void ClickHouseMirror::setSchemaRetryIntervalForTest(absl::Duration interval) {
  MutexLock lock(&schemaMu_);
  schemaRetryInterval_ = interval;
}

void ClickHouseMirror::insertSmsLog(const std::string& kind, Json row) {
  if (baseUrl_.empty()) return;
  ClickHouseRow entry;
  const std::string_view table = clickHouseTable(kind);
  if (!table.empty() && row.is_object()) {
    if (!row.contains("logged_at")) row["logged_at"] = clickHouseTime(absl::Now());
    prepareClickHouseRow(row);
    entry.line = encodeJson(row);
    if (!entry.line.empty()) entry.table = table;
  }
  if (!senderRunning_.load(std::memory_order_acquire)) {
    MutexLock lock(&senderMu_);
    if (!sender_.joinable()) sender_ = std::thread([this] { runSender(); });
    senderRunning_.store(true, std::memory_order_release);
  }
  if (queue_.push(std::move(entry))) {
    rows_.labels({"queued"}).inc();
    return;
  }
  rows_.labels({"dropped"}).inc();
  reportDrops(queue_);
}

void ClickHouseMirror::runSender() {
  for (;;) {
    std::vector<ClickHouseRow> run = queue_.takeRun(kClickHouseRunRows);
    if (run.empty()) return;
    sendRun(run);
    queue_.done(run.size());
    // Drops since the last line that no later caller reported.
    reportDrops(queue_);
  }
}

void ClickHouseMirror::sendRun(const std::vector<ClickHouseRow>& run) {
  if (Status schema = schemaStatus(); !schema.ok()) {
    schemaLog_.log("lark-wire clickhouse schema unavailable: " + errorText(schema));
    rows_.labels({"dropped"}).inc(run.size());
    return;
  }
  const std::string_view table = run.front().table;
  if (table.empty()) {
    rows_.labels({"dropped"}).inc(run.size());
    return;
  }
  std::string payload;
  for (const ClickHouseRow& row : run) absl::StrAppend(&payload, row.line, "\n");
  Status s =
      exec(absl::Now() + requestTimeout_,
           absl::StrFormat("INSERT INTO %s.%s FORMAT JSONEachRow", database_, std::string(table)),
           payload);
  if (!s.ok()) insertLog_.log("lark-wire clickhouse insert failed: " + errorText(s));
  rows_.labels({s.ok() ? "sent" : "dropped"}).inc(run.size());
}

bool ClickHouseMirror::flush(absl::Duration timeout) { return queue_.flush(timeout); }

void ClickHouseMirror::stop() {
  queue_.flush(requestTimeout_);
  // The lock is not held across the join, so callers meanwhile never wait:
  // senderRunning_ stays set and the closed queue refuses their rows.
  std::thread sender;
  {
    MutexLock lock(&senderMu_);
    if (!sender_.joinable()) return;
    queue_.close();
    sender = std::move(sender_);
  }
  sender.join();
  MutexLock lock(&senderMu_);
  queue_.reopen();
  senderRunning_.store(false, std::memory_order_release);
}

}  // namespace lw
