/*
 * Checks the path a log row takes to ClickHouse, from the helpers that quote names, format times
 * and build requests, through the bounded queue, to the mirror that ties them together. In the
 * mirror tests insertSmsLog queues a row, a sender thread creates the schema and posts the INSERT,
 * and flush waits for that thread. The results are then read from a recording HTTP server,
 * captured log lines and row counters, so flush has to come before those checks. The queue tests
 * drive ClickHouseQueue directly and play the sender's part themselves. The last two tests write
 * through the mirror to a real engine and read the rows back with SELECT.
 */
#include "analytics/clickhouse_log.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "absl/time/clock.h"
#include "analytics/clickhouse_mirror.h"
#include "analytics/clickhouse_queue.h"
#include "core/config.h"
#include "core/text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/recording_http_server.h"

namespace lw {
namespace {

using ::lw::testing::LogCapture;
using ::lw::testing::RecordedRequest;
using ::lw::testing::RecordingHttpServer;
using ::lw::testing::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parses the recorded raw query, so callers compare decoded text: a statement sent as "SELECT+1"
// comes back as "SELECT 1".
std::string queryParam(const RecordedRequest& r, std::string_view key) {
  QueryPairs pairs;
  parseQuery(r.rawQuery, &pairs);
  return queryFirst(pairs, key);
}

// The SQL travels in the `query` URL parameter and the rows in the body, so this gives the
// statements alone, in the order the requests were recorded.
std::vector<std::string> statements(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : requests) out.push_back(queryParam(r, "query"));
  return out;
}

// A mirror with the HTTP client it sends through; no database involved.
struct MirrorUnderTest {
  // The first initializer moves from `c`, so the later ones must read the member `cfg` and not the
  // parameter.
  explicit MirrorUnderTest(Config c)
      : cfg(std::move(c)), metrics(registry), http(cfg.requestTimeout), mirror(cfg, http, metrics) {}
  // Members are built in this order and destroyed in reverse. The mirror has to stay last: it
  // needs the others to exist when it is built, and it goes away before the HTTP client it sends
  // through.
  Config cfg;
  MetricsRegistry registry;
  ServiceMetrics metrics;
  HttpClient http;
  ClickHouseMirror mirror;
};

// Overrides only the target and the request time-out; every other setting is whatever loadConfig()
// returns.
Config mirrorConfig(const std::string& baseUrl, const std::string& database = "default") {
  Config cfg = loadConfig();
  cfg.clickHouseBaseUrl = baseUrl;
  cfg.clickHouseDatabase = database;
  cfg.requestTimeout = absl::Seconds(5);
  return cfg;
}

// Built on the heap, so returning it moves a pointer while the members, which are constructed from
// one another, stay where they are.
std::unique_ptr<MirrorUnderTest> mirrorFor(const std::string& baseUrl,
                                           const std::string& database = "default") {
  return std::make_unique<MirrorUnderTest>(mirrorConfig(baseUrl, database));
}

// Waits for the sender thread to finish what was queued.
void flush(MirrorUnderTest& ch) { ASSERT_TRUE(ch.mirror.flush(absl::Seconds(30))); }

// Names are trimmed, wrapped in backticks, and have inner backticks doubled, so a`b cannot end the
// identifier early. A blank name falls back to the bare word default, without backticks, unlike
// the explicit name "default".
TEST(ClickHouseIdent, Quoting) {
  EXPECT_EQ(clickHouseIdent("default"), "`default`");
  EXPECT_EQ(clickHouseIdent("  sms  "), "`sms`");
  EXPECT_EQ(clickHouseIdent("a`b"), "`a``b`");
  EXPECT_EQ(clickHouseIdent("   "), "default");
  EXPECT_EQ(clickHouseIdent(""), "default");
}

// Digits below a millisecond are cut, not rounded: 12900 us is 12.9 ms and prints as .012.
TEST(ClickHouseTime, TruncatesToMilliseconds) {
  const absl::Time t = absl::FromCivil(absl::CivilSecond(2024, 3, 5, 7, 8, 9), absl::UTCTimeZone()) +
                       absl::Microseconds(12900);
  EXPECT_EQ(clickHouseTime(t), "2024-03-05 07:08:09.012");
  // 12900 + 987100 us is exactly one second, so the carry must reach the seconds field and leave
  // .000.
  EXPECT_EQ(clickHouseTime(t + absl::Microseconds(987100)), "2024-03-05 07:08:10.000");
  // The zero time means now.
  EXPECT_EQ(clickHouseTime(absl::Time{}).substr(0, 4), absl::FormatTime("%Y", absl::Now(), absl::UTCTimeZone()));
}

// Which values are converted depends on the key, not on what the text looks like: `body` holds a
// valid timestamp and must stay untouched. Offsets are resolved to UTC, so 09:08:09.5+02:00
// becomes 07:08:09.500, and null becomes an empty string.
TEST(PrepareClickHouseRow, TimesAndAbsentValues) {
  Json row = {{"created_at", "2024-03-05T07:08:09.0129Z"},
              {"logged_at", "2024-03-05T09:08:09.5+02:00"},
              {"message_id", nullptr},
              {"body", "2024-03-05T07:08:09Z"}};
  prepareClickHouseRow(row);
  EXPECT_EQ(row["created_at"], "2024-03-05 07:08:09.012");
  EXPECT_EQ(row["logged_at"], "2024-03-05 07:08:09.500");
  EXPECT_EQ(row["message_id"], "");
  EXPECT_EQ(row["body"], "2024-03-05T07:08:09Z");  // texts are not times
}

TEST(ClickHouseRequest, BaseUrlHandling) {
  // Trailing slashes are cut from the base as a whole. That is why the fourth case loses the slash
  // after async_insert=1, while the slash before "?" in the third stays. A `query` already in the
  // base is replaced, the parameters come out sorted by name, and a user and password leave the
  // URL percent-decoded, p%40ss giving p@ss.
  const struct {
    std::string base;
    std::string wantUrl;
    std::string user, password;
  } cases[] = {
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123?query=SELECT+1", "", ""},
      {"http://127.0.0.1:8123///", "http://127.0.0.1:8123?query=SELECT+1", "", ""},
      {"http://127.0.0.1:8123/?async_insert=1",
       "http://127.0.0.1:8123/?async_insert=1&query=SELECT+1", "", ""},
      {"http://h/ch?wait=0&query=old&async_insert=1/",
       "http://h/ch?async_insert=1&query=SELECT+1&wait=0", "", ""},
      {"http://bob:p%40ss@h:8123/", "http://h:8123?query=SELECT+1", "bob", "p@ss"},
  };
  for (const auto& c : cases) {
    // Names the base URL in any failure below, since all cases share the same expectations.
    SCOPED_TRACE(c.base);
    ClientRequest req = clickHouseRequest(c.base, "SELECT 1", "");
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, c.wantUrl);
    EXPECT_EQ(req.basicAuth, !c.user.empty());
    EXPECT_EQ(req.user, c.user);
    EXPECT_EQ(req.password, c.password);
    // The credentials are handed over in the request's own fields, so no Authorization header may
    // show up here.
    EXPECT_TRUE(req.headers.empty());
  }
}

TEST(ClickHouseMirror, OffWithoutBaseUrl) {
  RecordingHttpServer fake;
  auto ch = mirrorFor("");
  LogCapture logs;
  ch->mirror.insertSmsLog("activity", Json{{"activity", "x"}});
  flush(*ch);
  EXPECT_EQ(fake.requestCount(), 0u);
  // Being switched off is a normal state, not a failure, so it must not leave a log line.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ClickHouseMirror, SchemaOnceThenOneInsertPerRow) {
  RecordingHttpServer fake;
  auto ch = mirrorFor(fake.url().insert(7, "bob:secret@") + "/?async_insert=1", "sms`x");
  LogCapture logs;
  // The values each exercise one conversion: characters that get escaped, a null, and a time finer
  // than a millisecond.
  ch->mirror.insertSmsLog("activity", Json{{"activity", "consent_updated"},
                                           {"phone_e164", "+14155550123"},
                                           {"metadata", "{\"a\":\"<b>&\"}"},
                                           {"message_id", nullptr},
                                           {"created_at", "2024-03-05T07:08:09.0129Z"}});
  flush(*ch);
  std::vector<RecordedRequest> reqs = fake.requests();
  // One CREATE DATABASE, four CREATE TABLE and one INSERT. The schema is created on the first row,
  // ahead of that row's own statement.
  ASSERT_EQ(reqs.size(), 6u);
  std::vector<std::string> sql = statements(reqs);
  EXPECT_EQ(sql[0], "CREATE DATABASE IF NOT EXISTS `sms``x`");
  EXPECT_THAT(sql[1], HasSubstr("CREATE TABLE IF NOT EXISTS `sms``x`.sms_message_metadata_raw"));
  EXPECT_THAT(sql[2], HasSubstr("`sms``x`.sms_message_content_raw"));
  // Message texts expire 180 days after logged_at, so this table depends on logged_at being filled
  // in.
  EXPECT_THAT(sql[2], HasSubstr("TTL logged_at + INTERVAL 180 DAY DELETE"));
  EXPECT_THAT(sql[3], HasSubstr("`sms``x`.sms_delivery_events_raw"));
  EXPECT_THAT(sql[4], HasSubstr("`sms``x`.sms_activity_raw"));
  EXPECT_EQ(sql[5], "INSERT INTO `sms``x`.sms_activity_raw FORMAT JSONEachRow");
  for (const RecordedRequest& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/");
    // Parameters given in the base URL must survive on every request, the schema statements
    // included.
    EXPECT_EQ(queryParam(r, "async_insert"), "1");
    EXPECT_EQ(r.header("Authorization"), "Basic Ym9iOnNlY3JldA==");  // bob:secret
    EXPECT_EQ(r.header("Content-Type"), "");
  }
  // The schema statements travel wholly in the URL; only the INSERT has a body.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reqs[i].body, "");
  const std::string& body = reqs[5].body;
  // JSONEachRow takes one object per line, and the closing newline lets further rows be appended
  // to the same body.
  ASSERT_TRUE(body.ends_with("}\n"));
  // The row above carries no logged_at, so the mirror adds it. Its value depends on the clock,
  // which is why the match stops at the opening quote. Keys come out in alphabetical order, and
  // these substrings rely on that.
  EXPECT_THAT(body, HasSubstr(R"("activity":"consent_updated","created_at":"2024-03-05 07:08:09.012","logged_at":")"));
  EXPECT_THAT(body, HasSubstr(R"("message_id":"","metadata":"{\"a\":\"\u003cb\u003e\u0026\"}","phone_e164":"+14155550123"})"));

  // Starts the count afresh: the second row must cost one request, as the schema is already in
  // place.
  fake.clearRequests();
  ch->mirror.insertSmsLog("content", Json{{"message_id", "m1"}, {"body", "hi"}});
  flush(*ch);
  ASSERT_EQ(fake.requestCount(), 1u);
  EXPECT_EQ(statements(fake.requests())[0], "INSERT INTO `sms``x`.sms_message_content_raw FORMAT JSONEachRow");
  EXPECT_TRUE(logs.lines().empty());
}

// The five requests are the schema statements. An unknown kind has no table to go to, so no INSERT
// follows, and the row vanishes without a log line.
TEST(ClickHouseMirror, UnknownKindCreatesSchemaButWritesNothing) {
  RecordingHttpServer fake;
  auto ch = mirrorFor(fake.url());
  LogCapture logs;
  ch->mirror.insertSmsLog("bogus", Json{{"a", "b"}});
  flush(*ch);
  EXPECT_EQ(fake.requestCount(), 5u);
  EXPECT_EQ(statements(fake.requests())[0], "CREATE DATABASE IF NOT EXISTS `default`");
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ClickHouseMirror, ErrorAnswerIsTrimmedAndCapped) {
  // The padding shows the order of the steps. If the text were cut before it was trimmed, the two
  // leading spaces would use up part of the limit and fewer x would remain than the expected line
  // has.
  const std::string longBody = "  " + std::string(40000, 'x') + "  ";
  RecordingHttpServer fake([&](const RecordedRequest& r) {
    // Only INSERT fails. The schema statements must succeed, or the mirror would report the schema
    // instead and never reach the insert.
    if (queryParam(r, "query").starts_with("INSERT")) return ScriptedResponse{500, longBody};
    return ScriptedResponse{};
  });
  auto ch = mirrorFor(fake.url());
  LogCapture logs;
  ch->mirror.insertSmsLog("delivery", Json{{"twilio_message_sid", "SM1"}});
  flush(*ch);
  ASSERT_EQ(logs.lines().size(), 1u);
  // Trimmed, then cut for the log line.
  EXPECT_EQ(logs.lines()[0], "lark-wire clickhouse insert failed: clickhouse HTTP 500: " +
                                 std::string(kClickHouseErrorTextLimit, 'x') + "...");
}

TEST(ClickHouseMirror, ErrorAnswerEchoingRowsLeavesNoDataInTheLog) {
  // ClickHouse quotes the input it could not parse, over several lines.
  const std::string echo =
      "Code: 27. DB::ParsingException: Cannot parse input: expected '\"' before: "
      "'{\"message_id\":\"m1\",\"body\":\"meet me at 5\",\"phone_to\":\"+14155550123\"}\n'"
      ": (at row 1)\n: While executing ParallelParsingBlockInputFormat. "
      "(CANNOT_PARSE_INPUT_ASSERTION_FAILED) (version 23.8.1.94 (official build))\n";
  RecordingHttpServer fake([&](const RecordedRequest& r) {
    if (queryParam(r, "query").starts_with("INSERT")) return ScriptedResponse{.status = 400, .body = echo};
    return ScriptedResponse{};
  });
  auto ch = mirrorFor(fake.url());
  LogCapture logs;
  // This row only provokes the answer. The phone number checked below comes from the scripted
  // echo, not from here.
  ch->mirror.insertSmsLog("content", Json{{"message_id", "m1"}, {"body", "meet me at 5"}});
  flush(*ch);
  ASSERT_EQ(logs.lines().size(), 1u);
  const std::string line = logs.lines()[0];
  // The error code and the symbolic error name are what an operator needs, so they must outlast
  // the removal of the quoted input between them.
  EXPECT_THAT(line, HasSubstr("clickhouse HTTP 400: Code: 27."));
  EXPECT_THAT(line, HasSubstr("(CANNOT_PARSE_INPUT_ASSERTION_FAILED)"));
  EXPECT_THAT(line, ::testing::Not(HasSubstr("meet me")));
  EXPECT_THAT(line, ::testing::Not(HasSubstr("4155550123")));
  // The answer spans several lines, while a log entry has to stay on one.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(ClickHouseMirror, PasswordInTheUrlQueryStaysOutOfTheLog) {
  testing::ReservedPort port;  // refuses connections
  auto ch = mirrorFor("http://127.0.0.1:" + std::to_string(port.port()) +
                      "/?user=lw&password=hunter2");
  LogCapture logs;
  ch->mirror.insertSmsLog("activity", Json{{"activity", "x"}});
  flush(*ch);
  ASSERT_EQ(logs.lines().size(), 1u);
  // The connection is refused at the first schema statement, so the failure is reported as a
  // schema failure and no INSERT is tried.
  EXPECT_THAT(logs.lines()[0], HasSubstr("schema unavailable"));
  // A failed exchange's error names no query at all.
  EXPECT_THAT(logs.lines()[0], ::testing::Not(HasSubstr("password")));
  EXPECT_THAT(logs.lines()[0], ::testing::Not(HasSubstr("hunter2")));
}

TEST(ClickHouseMirror, RepeatedFailuresLogOncePerInterval) {
  RecordingHttpServer fake([&](const RecordedRequest& r) {
    if (queryParam(r, "query").starts_with("INSERT")) return ScriptedResponse{.status = 503, .body = "busy"};
    return ScriptedResponse{};
  });
  auto ch = mirrorFor(fake.url());
  LogCapture logs;
  for (int i = 0; i < 5; ++i) {
    ch->mirror.insertSmsLog("activity", Json{{"activity", "x"}});
    // Flushing inside the loop makes each row an INSERT of its own. Queued together, the rows
    // could share one request and there would be fewer failures to throttle.
    flush(*ch);
  }
  EXPECT_EQ(fake.requestCount(), 5u + 5u);  // the schema, then five inserts
  // Five inserts fail but only the first is logged; the others fall within the same logging
  // interval.
  EXPECT_THAT(logs.lines(),
              ElementsAre("lark-wire clickhouse insert failed: clickhouse HTTP 503: busy"));
}

TEST(ClickHouseMirror, DownAtFirstCallThenRetriedAfterInterval) {
  // Held but not listening: connections are refused until the server below
  // takes the port over.
  testing::ReservedPort port;
  auto ch = mirrorFor("http://127.0.0.1:" + std::to_string(port.port()));
  // An hour is far longer than the test runs, so the second row surely arrives before a retry is
  // due.
  ch->mirror.setSchemaRetryIntervalForTest(absl::Hours(1));
  LogCapture logs;
  Json row = {{"activity", "outbound_queued"}};
  ch->mirror.insertSmsLog("activity", row);
  flush(*ch);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("lark-wire clickhouse schema unavailable: "))
      << logs.lines()[0];

  // Back up, but within the interval: no request, and the repeated failure
  // is only counted for the next line.
  RecordingHttpServer fake(nullptr, port);
  ch->mirror.insertSmsLog("activity", row);
  flush(*ch);
  // The server is reachable now, so zero requests shows that the interval, not the network, held
  // the row back.
  EXPECT_EQ(fake.requestCount(), 0u);
  ASSERT_EQ(logs.lines().size(), 1u);

  // Once the interval has passed the schema is created and rows flow again.
  ch->mirror.setSchemaRetryIntervalForTest(absl::ZeroDuration());
  // With a zero interval the retry is due at once: five schema statements and this row's INSERT
  // make six requests. The two earlier rows are not sent again.
  ch->mirror.insertSmsLog("activity", row);
  flush(*ch);
  EXPECT_EQ(fake.requestCount(), 6u);
  ch->mirror.insertSmsLog("activity", row);
  flush(*ch);
  EXPECT_EQ(fake.requestCount(), 7u);
  // Still the one line from the first failure: the second was held back by the log throttle, and
  // success logs nothing.
  EXPECT_EQ(logs.lines().size(), 1u);
  // Every row queued; the two without a schema dropped, the others sent.
  CounterFamily& rows = ch->metrics.clickHouseRows;
  EXPECT_EQ(rows.labels({"queued"}).value(), 4u);
  EXPECT_EQ(rows.labels({"dropped"}).value(), 2u);
  EXPECT_EQ(rows.labels({"sent"}).value(), 2u);
}

TEST(ClickHouseMirror, ZeroRequestTimeoutNeverReachesTheServer) {
  RecordingHttpServer fake;
  // Built by hand because mirrorConfig() would set the time-out to five seconds.
  Config cfg = loadConfig();
  cfg.clickHouseBaseUrl = fake.url();
  cfg.requestTimeout = absl::ZeroDuration();
  auto ch = std::make_unique<MirrorUnderTest>(cfg);
  LogCapture logs;
  ch->mirror.insertSmsLog("activity", Json{{"activity", "x"}});
  flush(*ch);
  // Zero does not mean "no limit": the exchange fails before the server sees anything, and the
  // failure is reported like any other schema failure.
  EXPECT_EQ(fake.requestCount(), 0u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0], HasSubstr("schema unavailable"));
}

// Flattens each row to "table:line", so that one matcher checks table, content and order together.
std::vector<std::string> tablesOf(const std::vector<ClickHouseRow>& rows) {
  std::vector<std::string> out;
  for (const ClickHouseRow& r : rows) out.push_back(std::string(r.table) + ":" + r.line);
  return out;
}

TEST(ClickHouseQueue, RunsGatherOneTableInArrivalOrder) {
  ClickHouseQueue q(10);
  const std::pair<const char*, const char*> rows[] = {
      {"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"a", "5"}, {"b", "6"}};
  for (const auto& [t, line] : rows) ASSERT_TRUE(q.push({t, line}));
  // A run takes the table of the oldest row and reaches past rows of other tables to fill up, here
  // over b:2 to a:3. The limit of two leaves a:5 in its place in the queue.
  EXPECT_THAT(tablesOf(q.takeRun(2)), ElementsAre("a:1", "a:3"));
  // b:2 is now the oldest, and b:6 is gathered from behind c:4 and a:5, which keep their order for
  // the next two runs.
  EXPECT_THAT(tablesOf(q.takeRun(5)), ElementsAre("b:2", "b:6"));
  EXPECT_THAT(tablesOf(q.takeRun(5)), ElementsAre("c:4"));
  EXPECT_THAT(tablesOf(q.takeRun(5)), ElementsAre("a:5"));
  // Taken is not done: a flush still waits for the six rows.
  EXPECT_FALSE(q.flush(absl::Milliseconds(1)));
  // Settles all the runs above at once: 2 + 2 + 1 + 1 rows.
  q.done(6);
  EXPECT_TRUE(q.flush(absl::ZeroDuration()));
}

TEST(ClickHouseQueue, FullQueueRefusesAndReportsDropsOncePerSecond) {
  ClickHouseQueue q(2);
  // The clock is passed in, so the one-second spacing is tested without sleeping.
  const absl::Time t0 = absl::Now();
  // With nothing dropped the answer is zero and the interval does not start, so the first real
  // drop can be reported at this same instant below.
  EXPECT_EQ(q.takeDropReport(t0), 0u);
  EXPECT_TRUE(q.push({"a", "1"}));
  EXPECT_TRUE(q.push({"a", "2"}));
  EXPECT_FALSE(q.push({"a", "3"}));
  EXPECT_EQ(q.takeDropReport(t0), 1u);
  EXPECT_FALSE(q.push({"a", "4"}));
  EXPECT_FALSE(q.push({"a", "5"}));
  // One millisecond too early: the answer is zero, but the two drops stay counted and appear in
  // the next report.
  EXPECT_EQ(q.takeDropReport(t0 + absl::Milliseconds(999)), 0u);
  EXPECT_EQ(q.takeDropReport(t0 + absl::Seconds(1)), 2u);
  // A report clears the count, so drops already reported are not reported again.
  EXPECT_EQ(q.takeDropReport(t0 + absl::Seconds(5)), 0u);
  // The rows that were accepted are intact.
  EXPECT_THAT(tablesOf(q.takeRun(10)), ElementsAre("a:1", "a:2"));
}

TEST(ClickHouseQueue, CloseStopsTheSenderReopenDiscardsTheRest) {
  ClickHouseQueue q(10);
  ASSERT_TRUE(q.push({"a", "1"}));
  q.close();
  // A closed queue hands out nothing even though a row is still waiting; the empty run is what the
  // sender sees.
  EXPECT_TRUE(q.takeRun(10).empty());
  EXPECT_FALSE(q.push({"a", "2"}));
  EXPECT_EQ(q.takeDropReport(absl::Now()), 0u);  // closing is not a drop
  q.reopen();
  // Row 1 was never marked done, so a flush that succeeds without waiting shows that reopening
  // also forgot the outstanding count.
  EXPECT_TRUE(q.flush(absl::ZeroDuration()));
  ASSERT_TRUE(q.push({"b", "3"}));
  EXPECT_THAT(tablesOf(q.takeRun(10)), ElementsAre("b:3"));
}

// Rows queued while the sender is busy go out together, even when callers
// interleave tables: one INSERT per table's run, at most kClickHouseRunRows
// lines each, none lost, each table's rows in order.
TEST(ClickHouseMirror, QueuedRowsAreBatchedPerTable) {
  constexpr int kRows = 700;
  // Declared before the server because the handler uses it by reference; it must outlive the
  // server.
  Notification released;
  RecordingHttpServer fake([&](const RecordedRequest&) {
    // Holds the first exchanges until every row is queued (bounded wait).
    released.waitFor(absl::Seconds(10));
    return ScriptedResponse{};
  });
  auto ch = mirrorFor(fake.url());
  LogCapture logs;
  for (int i = 0; i < kRows; ++i) {
    // Even ids go to activity and odd ones to delivery, 350 each, so neighbouring rows never share
    // a table.
    ch->mirror.insertSmsLog(i % 2 ? "delivery" : "activity",
                            Json{{"message_id", std::to_string(i)}});
  }
  released.notify();
  flush(*ch);
  EXPECT_TRUE(logs.lines().empty());

  std::vector<RecordedRequest> reqs = fake.requests();
  // The first five requests are the schema, so there must be more than five for the loop below to
  // examine any INSERT.
  ASSERT_GT(reqs.size(), 5u);
  std::vector<int> ids[2];  // activity, delivery
  // One request per row would make this 700; the small bound at the end is what shows the
  // batching.
  size_t inserts = 0;
  for (size_t i = 5; i < reqs.size(); ++i) {
    const std::string sql = queryParam(reqs[i], "query");
    const bool delivery = sql.find("sms_delivery_events_raw") != std::string::npos;
    std::string_view rest = reqs[i].body;
    // The loop below relies on this: with a final newline in place, find() succeeds for each line
    // and nl + 1 stays within the body.
    ASSERT_TRUE(rest.ends_with("\n"));
    size_t lines = 0;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const Json row = Json::parse(rest.substr(0, nl));
      const std::string id = row["message_id"].get<std::string>();
      // The id's parity tells which table the row was meant for, so a row batched into the wrong
      // table shows up here.
      EXPECT_EQ(delivery, std::stoi(id) % 2 == 1) << sql << " " << id;
      ids[delivery].push_back(std::stoi(id));
      rest.remove_prefix(nl + 1);
      ++lines;
    }
    EXPECT_LE(lines, kClickHouseRunRows);
    ++inserts;
  }
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(ids[t].size(), static_cast<size_t>(kRows / 2));
    // Entry i of table t must be 2 * i + t, for example 7 for the fourth delivery row. With the
    // size check above, this rules out lost, repeated and reordered rows.
    for (int i = 0; i < kRows / 2; ++i) EXPECT_EQ(ids[t][i], 2 * i + t);
  }
  // The sender may take the first row alone before the rest are queued.
  EXPECT_LE(inserts, 5u);
}

// Against the real engine behind tests/fixtures/clickhouse_server.js.
class ClickHouseEngineTest : public ::testing::Test {
 protected:
  // A missing variable fails the test instead of skipping it; the fatal assertion here also keeps
  // the test body from running.
  void SetUp() override {
    const char* url = std::getenv("LARK_WIRE_TEST_CLICKHOUSE_URL");
    ASSERT_TRUE(url != nullptr && *url != '\0')
        << "LARK_WIRE_TEST_CLICKHOUSE_URL is not set; start the fixture with "
           "scripts/lib/clickhouse.sh (start_clickhouse PORT DIR) or run scripts/test";
    base_ = url;
    // Each test gets a database of its own, so the exact row counts below are not disturbed by
    // rows from another test or an earlier run.
    database_ = "lw_test_" + newId().substr(0, 12);
  }

  // Rows of a SELECT as JSONEachRow lines.
  std::vector<Json> select(const std::string& sql) {
    // Reads with its own client, past the mirror, so the results show what the engine stored.
    HttpClient client(absl::Seconds(30));
    ClientRequest req = clickHouseRequest(base_, sql + " FORMAT JSONEachRow", "");
    StatusOr<ClientResponse> resp = client.send(req);
    EXPECT_TRUE(resp.ok()) << errorText(resp.status());
    // EXPECT_TRUE only records the failure, so this return is needed before `resp` is
    // dereferenced.
    if (!resp.ok()) return {};
    EXPECT_EQ(resp->status, 200) << resp->body;
    std::vector<Json> rows;
    std::string_view rest = resp->body;
    while (!rest.empty()) {
      // A last line without a newline makes find() return npos; the clamp turns that into the rest
      // of the text. The clamp on nl + 1 below keeps remove_prefix within bounds for the same
      // case.
      size_t nl = std::min(rest.find('\n'), rest.size());
      if (nl > 0) rows.push_back(Json::parse(rest.substr(0, nl)));
      rest.remove_prefix(std::min(nl + 1, rest.size()));
    }
    return rows;
  }

  std::string base_;
  std::string database_;
};

TEST_F(ClickHouseEngineTest, EngineAcceptsSchemaAndRowsReadBack) {
  Config cfg = loadConfig();
  cfg.clickHouseBaseUrl = base_ + "/";
  cfg.clickHouseDatabase = database_;
  cfg.requestTimeout = absl::Seconds(30);
  auto ch = std::make_unique<MirrorUnderTest>(cfg);
  LogCapture logs;
  ch->mirror.insertSmsLog("activity", Json{{"activity", "consent_updated"},
                                           {"phone_e164", "+14155550123"},
                                           {"status", "out"},
                                           {"source", "api"},
                                           {"metadata", "{\"note\":\"<&>\"}"},
                                           {"created_at", "2024-03-05T07:08:09.0129Z"}});
  ch->mirror.insertSmsLog("metadata", Json{{"message_id", "m1"},
                                           {"queue_id", "q1"},
                                           {"direction", "outbound"},
                                           {"phone_from", ""},
                                           {"phone_to", "+14155550123"},
                                           {"status", "queued"},
                                           {"source", "api"},
                                           {"created_at", formatTime(absl::Now())}});
  ch->mirror.insertSmsLog("content", Json{{"message_id", "m1"},
                                          {"direction", "outbound"},
                                          {"body", "Héllo \"world\" € 😀"},
                                          {"created_at", formatTime(absl::Now())}});
  ch->mirror.insertSmsLog("delivery", Json{{"message_id", nullptr},
                                           {"twilio_message_sid", "SM1"},
                                           {"status", "delivered"},
                                           {"error_code", ""},
                                           {"error_message", ""},
                                           {"created_at", formatTime(absl::Now())}});
  flush(*ch);
  // The streamed part is evaluated only when the check fails, so lines()[0] is not read from an
  // empty list.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines()[0];

  std::vector<Json> activity = select(
      "SELECT activity, phone_e164, status, source, metadata, message_id, "
      "toString(created_at) AS created FROM `" + database_ + "`.sms_activity_raw");
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0]["activity"], "consent_updated");
  EXPECT_EQ(activity[0]["metadata"], "{\"note\":\"<&>\"}");
  EXPECT_EQ(activity[0]["message_id"], "");  // column default
  EXPECT_EQ(activity[0]["created"], "2024-03-05 07:08:09.012");

  std::vector<Json> content =
      select("SELECT message_id, body FROM `" + database_ + "`.sms_message_content_raw");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["body"], "Héllo \"world\" € 😀");

  std::vector<Json> metadata = select("SELECT message_id, queue_id, phone_to, status FROM `" +
                                      database_ + "`.sms_message_metadata_raw");
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0]["queue_id"], "q1");

  std::vector<Json> delivery = select("SELECT message_id, twilio_message_sid, status FROM `" +
                                      database_ + "`.sms_delivery_events_raw");
  ASSERT_EQ(delivery.size(), 1u);
  // This row was sent with a null message_id, unlike the activity row, which left the key out;
  // both read back as an empty string.
  EXPECT_EQ(delivery[0]["message_id"], "");
  EXPECT_EQ(delivery[0]["status"], "delivered");

  // Times are stored with millisecond precision in UTC, and logged_at is set.
  std::vector<Json> logged = select("SELECT toString(logged_at) AS l FROM `" + database_ +
                                    "`.sms_message_content_raw");
  ASSERT_EQ(logged.size(), 1u);
  // "YYYY-MM-DD HH:MM:SS" has 19 characters, and the point with three digits brings it to 23.
  EXPECT_EQ(logged[0]["l"].get<std::string>().size(), 23u);
}

TEST_F(ClickHouseEngineTest, EngineTakesBatchedRows) {
  constexpr int kRows = 1200;
  Config cfg = loadConfig();
  cfg.clickHouseBaseUrl = base_;
  cfg.clickHouseDatabase = database_;
  cfg.requestTimeout = absl::Seconds(30);
  auto ch = std::make_unique<MirrorUnderTest>(cfg);
  LogCapture logs;
  for (int i = 0; i < kRows; ++i) {
    // The newline in the body is escaped within the JSON string; a raw one would split the row in
    // two for JSONEachRow.
    ch->mirror.insertSmsLog("content", Json{{"message_id", "m" + std::to_string(i)},
                                            {"body", "line\nbreak " + std::to_string(i)},
                                            {"created_at", formatTime(absl::Now())}});
  }
  flush(*ch);
  EXPECT_TRUE(logs.lines().empty()) << logs.lines()[0];
  // Equal row and distinct id counts rule out lost and doubled rows. The third count rebuilds each
  // body from its id, m17 giving "17" and then "line\nbreak 17", so a body paired with the wrong
  // id is noticed. toString makes the counts JSON strings, to compare with std::to_string.
  std::vector<Json> got = select(
      "SELECT toString(count()) AS n, toString(uniqExact(message_id)) AS ids, "
      "toString(countIf(body = concat('line\\nbreak ', substring(message_id, 2)))) AS bodies "
      "FROM `" +
      database_ + "`.sms_message_content_raw");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["n"], std::to_string(kRows));
  EXPECT_EQ(got[0]["ids"], std::to_string(kRows));
  EXPECT_EQ(got[0]["bodies"], std::to_string(kRows));
}

}  // namespace
}  // namespace lw
