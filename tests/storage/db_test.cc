/*
 * Checks the database layer from the connection string up. The parsing tests need no server, and
 * the others run against a live one. Tests in PoolTest share one TestDatabase and its pool, so
 * those that store rows use a table of their own and clear or drop it themselves. Tests that
 * change limits or the server's sql_mode, or that cut the link, open a separate pool and leave the
 * shared one's settings alone. Races are arranged with notifications, a relay or bounded polling,
 * so the results do not hang on lucky timing.
 */
#include "storage/db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/relayed_database.h"
#include "support/test_db.h"

namespace lw {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestDatabase;

// Has no password, and carries parseTime=true, which must be accepted although no compared field
// of Dsn shows it.
constexpr char kDefaultDsn[] =
    "lark_wire@tcp(127.0.0.1:3306)/lark_wire?parseTime=true&charset=utf8mb4&collation="
    "utf8mb4_unicode_ci";

// A string and the parts it must give. Only the fields compared in the loop count; time-outs and
// TLS have tests of their own.
struct GoodDsn {
  const char* text;
  Dsn want;
};

TEST(ParseDsnTest, Accepted) {
  auto dsn = [](std::string user, std::string password, std::string host, unsigned port,
                std::string socket, std::string database, std::string charset,
                std::string collation) {
    Dsn d;
    d.user = user;
    d.password = password;
    d.host = host;
    d.port = port;
    d.socket = socket;
    d.database = database;
    d.charset = charset;
    d.collation = collation;
    return d;
  };
  // The user ends at the first colon and the password at the last @ before the address, so
  // "app:p@ss:w@rd@tcp(...)" gives "app" and "p@ss:w@rd". A charset list yields its first entry,
  // an IPv6 host loses its brackets, and "my%2Ddb" decodes to "my-db". A socket address still
  // reports localhost and 3306. A lone slash is enough for a valid DSN, with user and database
  // empty.
  const GoodDsn cases[] = {
      {kDefaultDsn, dsn("lark_wire", "", "127.0.0.1", 3306, "", "lark_wire", "utf8mb4",
                        "utf8mb4_unicode_ci")},
      {"app:p@ss:w@rd@tcp(db.internal:3307)/sms",
       dsn("app", "p@ss:w@rd", "db.internal", 3307, "", "sms", "utf8mb4", "")},
      {"app:pw@unix(/run/mysqld/mysqld.sock)/sms?charset=utf8mb4,utf8",
       dsn("app", "pw", "localhost", 3306, "/run/mysqld/mysqld.sock", "sms", "utf8mb4", "")},
      {"app@tcp(db.internal)/sms", dsn("app", "", "db.internal", 3306, "", "sms", "utf8mb4", "")},
      {"app@tcp([::1]:3310)/sms", dsn("app", "", "::1", 3310, "", "sms", "utf8mb4", "")},
      {"app@/sms", dsn("app", "", "127.0.0.1", 3306, "", "sms", "utf8mb4", "")},
      {"/", dsn("", "", "127.0.0.1", 3306, "", "", "utf8mb4", "")},
      {"app@tcp(h:1)/my%2Ddb?loc=UTC", dsn("app", "", "h", 1, "", "my-db", "utf8mb4", "")},
  };
  for (const GoodDsn& c : cases) {
    SCOPED_TRACE(c.text);
    StatusOr<Dsn> got = parseDsn(c.text);
    ASSERT_TRUE(got.ok()) << got.status();
    // Compared field by field, so a failure names the part that differs and the trace names the
    // string.
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->socket, c.want.socket);
    EXPECT_EQ(got->database, c.want.database);
    EXPECT_EQ(got->charset, c.want.charset);
    EXPECT_EQ(got->collation, c.want.collation);
  }
}

TEST(ParseDsnTest, TimeoutsInWholeSeconds) {
  // Values are durations with units, reduced to whole seconds: 1m30s is 60 + 30 = 90.
  StatusOr<Dsn> got = parseDsn("app@tcp(h)/sms?timeout=5s&readTimeout=1m30s&writeTimeout=200ms");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->connectTimeoutSeconds, 5u);
  EXPECT_EQ(got->readTimeoutSeconds, 90u);
  EXPECT_EQ(got->writeTimeoutSeconds, 1u);  // rounded up, not to "none"
  // Without them every exchange is still bounded; 0 lifts a bound.
  StatusOr<Dsn> plain = parseDsn("app@tcp(h)/sms");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->connectTimeoutSeconds, 10u);
  EXPECT_EQ(plain->readTimeoutSeconds, 30u);
  EXPECT_EQ(plain->writeTimeoutSeconds, 30u);
  StatusOr<Dsn> unbounded = parseDsn("app@tcp(h)/sms?readTimeout=0&writeTimeout=0s");
  ASSERT_TRUE(unbounded.ok());
  EXPECT_EQ(unbounded->readTimeoutSeconds, 0u);
  EXPECT_EQ(unbounded->writeTimeoutSeconds, 0u);
  // Zero may stand without a unit, but 5 may not, and a negative duration is refused.
  EXPECT_FALSE(parseDsn("app@tcp(h)/sms?timeout=5").ok());
  EXPECT_FALSE(parseDsn("app@tcp(h)/sms?timeout=-1s").ok());
}

// TLS is on with tls=true or any of its files, and off otherwise.
TEST(ParseDsnTest, TlsOptions) {
  struct Case {
    const char* params;
    bool tls;
    const char* ca;
    const char* cert;
  };
  // Parameter values are percent-decoded, so %2Fetc%2Fca.pem becomes /etc/ca.pem. A plain slash
  // works too: one after the question mark is not taken for the slash that starts the database
  // name.
  const Case cases[] = {
      {"", false, "", ""},
      {"?tls=false", false, "", ""},
      {"?tls=true", true, "", ""},
      {"?tlsCA=%2Fetc%2Fca.pem", true, "/etc/ca.pem", ""},
      {"?tls=true&tlsCA=/ca.pem&tlsCert=/c.pem&tlsKey=/c.key", true, "/ca.pem", "/c.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    StatusOr<Dsn> got = parseDsn(std::string("app@tcp(h)/sms") + c.params);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->tls, c.tls);
    EXPECT_EQ(got->tlsCA, c.ca);
    EXPECT_EQ(got->tlsCert, c.cert);
  }
}

TEST(ParseDsnTest, RefusedWithoutRevealingThePassword) {
  struct Bad {
    const char* text;
    const char* error;
  };
  // Every case carries the password "s3cr/3t" or "s3cr3t".
  const Bad cases[] = {
      {"app:s3cr3t@tcp(h:3306)", "missing the slash"},
      {"app:s3cr3t@tcp(h:99999)/sms", "bad port"},
      {"app:s3cr3t@tcp(h:0)/sms", "bad port"},
      {"app:s3cr3t@tcp(h:33x)/sms", "bad port"},
      {"app:s3cr3t@tcp(h:3306/sms", "unclosed address"},
      {"app:s3cr3t@udp(h:3306)/sms", "unsupported network"},
      {"app:s3cr3t@tcp(h)/sms?sql_mode=ANSI", "unsupported parameter \"sql_mode\""},
      {"app:s3cr3t@tcp(h)/sms?parseTime=maybe", "parseTime"},
      {"app:s3cr3t@tcp(h)/sms?loc=Local", "loc"},
      {"app:s3cr3t@tcp(h)/sms?collation=", "collation"},
      // The server is always verified; a client certificate needs its key.
      {"app:s3cr3t@tcp(h)/sms?tls=skip-verify", "tls must be true or false"},
      {"app:s3cr3t@tcp(h)/sms?tls=preferred", "tls must be true or false"},
      {"app:s3cr3t@tcp(h)/sms?tlsCA=", "tlsCA needs a file path"},
      {"app:s3cr3t@tcp(h)/sms?tlsCert=/etc/c.pem", "tlsCert and tlsKey go together"},
      {"app:s3cr3t@tcp(h)/sms?tls=true&tlsKey=/etc/c.key", "tlsCert and tlsKey go together"},
      // A slash inside the password and no database part: the password must
      // not leak through whatever the parser takes for the address.
      {"app:s3cr/3t@tcp(h)", "invalid DSN"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    StatusOr<Dsn> got = parseDsn(c.text);
    ASSERT_FALSE(got.ok());
    std::string text = errorText(got.status());
    EXPECT_THAT(text, HasSubstr(c.error));
    // Both ends of the password are looked for, because a parser that split it at its inner slash
    // could quote either piece alone, and a search for the whole password would miss that.
    EXPECT_THAT(text, Not(HasSubstr("s3cr")));
    EXPECT_THAT(text, Not(HasSubstr("3t")));
  }
}

TEST(ParseSqlTimeTest, ReadsDatesAndFractions) {
  // Text from the server carries no zone and is read as UTC. The digits after the point are a
  // decimal fraction, not a count: ".5" is 500 milliseconds and ".000123" is 123 microseconds. A
  // date alone means midnight, and text that is no date gives nullopt.
  absl::Time base = absl::FromCivil(absl::CivilSecond(2024, 3, 10, 9, 8, 7), absl::UTCTimeZone());
  EXPECT_EQ(parseSqlTime("2024-03-10 09:08:07"), base);
  EXPECT_EQ(parseSqlTime("2024-03-10 09:08:07.000123"), base + absl::Microseconds(123));
  EXPECT_EQ(parseSqlTime("2024-03-10 09:08:07.5"), base + absl::Milliseconds(500));
  EXPECT_EQ(parseSqlTime("2024-03-10"),
            absl::FromCivil(absl::CivilDay(2024, 3, 10), absl::UTCTimeZone()));
  EXPECT_EQ(parseSqlTime("yesterday"), std::nullopt);
}

// Nothing is reset between these tests, and an ordinary table outlives the test that made it. That
// is why they create tables with IF NOT EXISTS and delete old rows before they count.
class PoolTest : public ::testing::Test {
 protected:
  TestDatabase& db_ = TestDatabase::get();
};

TEST_F(PoolTest, ParametersRoundTrip) {
  // One connection is kept for the whole test, because a temporary table is visible only in the
  // session that created it; a query through the pool could run in another session.
  StatusOr<PooledConn> conn = db_.pool().acquire();
  ASSERT_TRUE(conn.ok()) << conn.status();
  Conn& c = **conn;
  ASSERT_TRUE(c.execText("CREATE TEMPORARY TABLE rt (k INT PRIMARY KEY, n INT NULL, "
                         "i BIGINT, d DOUBLE, s TEXT, b BOOLEAN, t DATETIME(6)) "
                         "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci")
                  .ok());
  // Uses all six fractional digits that DATETIME(6) holds, so any rounding on the way would show.
  absl::Time when = absl::FromCivil(absl::CivilSecond(2031, 12, 31, 23, 59, 58),
                                    absl::UTCTimeZone()) +
                    absl::Microseconds(123456);
  // Mixes one-, two- and four-byte characters; the emoji survives only if connection and column
  // both use utf8mb4.
  const std::string shortText = "héllo 😀 wörld";
  // Longer than the inline fetch buffer, so the cell is fetched a second time.
  const std::string longText = std::string(300, 'x') + "😀" + std::string(300, 'y');
  struct Row {
    int64_t key;
    std::string text;
    bool flag;
  };
  for (const Row& row : {Row{1, shortText, true}, Row{2, longText, false}}) {
    // The integer is -(2^53 + 1), which a double cannot hold: passed through one, it would come
    // back ending in 992. 3.25 is exact in binary, so the plain equality check on it below is
    // sound.
    StatusOr<uint64_t> n =
        c.exec("INSERT INTO rt(k, n, i, d, s, b, t) VALUES (?, ?, ?, ?, ?, ?, ?)",
               {row.key, SqlNull{}, int64_t{-9007199254740993}, 3.25, row.text, row.flag, when});
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, 1u);
  }
  StatusOr<SqlResult> r = c.query("SELECT k, n, i, d, s, b, t FROM rt ORDER BY k");
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const SqlRow& row = r->rows[i];
    EXPECT_TRUE(row.isNull("n"));
    EXPECT_EQ(row.i64("i"), -9007199254740993);
    EXPECT_EQ(row.f64("d"), 3.25);
    EXPECT_EQ(row.time("t"), when);
  }
  EXPECT_EQ(r->rows[0].str("s"), shortText);
  EXPECT_TRUE(r->rows[0].boolean("b"));
  EXPECT_EQ(r->rows[1].str("s"), longText);
  EXPECT_FALSE(r->rows[1].boolean("b"));

  // Parameters compared on the server, not only stored and read back.
  StatusOr<SqlResult> same = c.query(
      "SELECT COUNT(*) FROM rt WHERE s = ? AND t = ? AND n IS NULL", {shortText, when});
  ASSERT_TRUE(same.ok()) << same.status();
  EXPECT_EQ(same->rows[0].i64(0), 1);
  // A temporary table lasts as long as its session, and this session may outlive the test in the
  // pool, so the table is dropped by hand.
  ASSERT_TRUE(c.execText("DROP TEMPORARY TABLE rt").ok());
}

TEST_F(PoolTest, SessionRunsInUtc) {
  // NOW() follows the session's time zone and UTC_TIMESTAMP() does not, so a difference of 0 means
  // both agree. Both are fixed when the statement starts, so a second ticking over cannot make
  // them differ.
  StatusOr<SqlResult> r = db_.pool().query(
      "SELECT @@session.time_zone, TIMESTAMPDIFF(SECOND, NOW(), UTC_TIMESTAMP()), "
      "@@character_set_connection, @@collation_connection");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->rows[0].str(0), "+00:00");
  EXPECT_EQ(r->rows[0].i64(1), 0);
  EXPECT_EQ(r->rows[0].str(2), "utf8mb4");
}

TEST_F(PoolTest, ErrorsCarryTheServerErrno) {
  StatusOr<SqlResult> r = db_.pool().query("SELECT * FROM no_such_table_here");
  ASSERT_FALSE(r.ok());
  // 1146 is the server's code for a table that does not exist.
  EXPECT_EQ(sqlErrno(r.status()), 1146u);
  EXPECT_EQ(errorKind(r.status()), ErrorKind::kDatabase);
  EXPECT_THAT(errorText(r.status()), HasSubstr("no_such_table_here"));

  // One placeholder and no value: the call must fail instead of running with the parameter unset.
  StatusOr<SqlResult> wrongCount = db_.pool().query("SELECT ?", {});
  EXPECT_FALSE(wrongCount.ok());
  // A status that carries no server error reads as 0.
  EXPECT_EQ(sqlErrno(Status()), 0u);
}

TEST_F(PoolTest, WithTxRetriesTheDeadlockVictim) {
  db_.must("CREATE TABLE IF NOT EXISTS tx_rows (id INT PRIMARY KEY, v INT NOT NULL)");
  db_.must("DELETE FROM tx_rows");
  db_.must("INSERT INTO tx_rows VALUES (1, 0), (2, 0)");

  Notification firstLocked, secondLocked;
  std::atomic<int> calls{0};
  // Each transaction adds 1 to both rows, locking them in opposite orders.
  // On their first attempt both hold one row before reaching for the other,
  // so InnoDB has to pick a victim.
  auto run = [&](int first, int second, Notification& mine,
                 Notification& theirs) {
    // Lives outside the callback so that it survives a rerun: only the first attempt meets the
    // other thread, and the victim's second goes straight through.
    int attempt = 0;
    return db_.pool().withTx([&](Conn& c) -> Status {
      ++calls;
      StatusOr<uint64_t> a = c.exec("UPDATE tx_rows SET v = v + 1 WHERE id = ?", {int64_t{first}});
      if (!a.ok()) return a.status();
      // The signal comes after the first update, when this transaction already holds its row lock.
      // Each side therefore waits until the other holds the row it wants next. The 20-second bound
      // keeps the test from hanging if the other side failed before its signal.
      if (++attempt == 1) {
        mine.notify();
        theirs.waitFor(absl::Seconds(20));
      }
      StatusOr<uint64_t> b =
          c.exec("UPDATE tx_rows SET v = v + 1 WHERE id = ?", {int64_t{second}});
      return b.status();
    });
  };
  Status one, two;
  std::thread t1([&] { one = run(1, 2, firstLocked, secondLocked); });
  // Same work with rows and notifications swapped, which closes the lock cycle.
  std::thread t2([&] { two = run(2, 1, secondLocked, firstLocked); });
  t1.join();
  t2.join();
  EXPECT_TRUE(one.ok()) << one;
  EXPECT_TRUE(two.ok()) << two;
  EXPECT_EQ(calls.load(), 3);  // one victim, retried once
  SqlResult r = db_.must("SELECT v FROM tx_rows ORDER BY id");
  ASSERT_EQ(r.rows.size(), 2u);
  // Two transactions add 1 each, so both rows end at 2. The victim's first attempt had also added
  // 1 to one row; a 3 there would mean it was not rolled back.
  EXPECT_EQ(r.rows[0].i64(0), 2);
  EXPECT_EQ(r.rows[1].i64(0), 2);
}

TEST_F(PoolTest, WithTxRollsBackOtherErrorsWithoutRetry) {
  db_.must("CREATE TABLE IF NOT EXISTS tx_plain (id INT PRIMARY KEY)");
  db_.must("DELETE FROM tx_plain");
  int calls = 0;
  Status s = db_.pool().withTx([&](Conn& c) -> Status {
    ++calls;
    if (auto r = c.exec("INSERT INTO tx_plain VALUES (7)"); !r.ok()) return r.status();
    return c.exec("INSERT INTO tx_plain VALUES (7)").status();  // duplicate key
  });
  // 1062 is the duplicate-key error. The count of 0 below shows that the first insert, which had
  // succeeded, was undone with it.
  EXPECT_EQ(sqlErrno(s), 1062u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(db_.must("SELECT COUNT(*) FROM tx_plain").rows[0].i64(0), 0);
}

// A connection lost before COMMIT took its transaction with it: withTx runs
// it again on a new connection. Lost during COMMIT, the outcome is unknown
// (here the server did commit): it is not run again, and the caller gets a
// kUnavailable error to answer 503 with.
TEST_F(PoolTest, WithTxRunsAgainAfterALostConnectionOnlyBeforeCommit) {
  db_.must("CREATE TABLE IF NOT EXISTS tx_lost (id INT PRIMARY KEY)");
  // Only this pool goes through the relay. db_ connects directly, so it can clear and count rows
  // whatever happens to the link.
  testing::RelayedDatabase relayed = testing::relayedTestDatabase();
  StatusOr<std::unique_ptr<Pool>> pool = Pool::open(relayed.dsn);
  ASSERT_TRUE(pool.ok());
  struct Case {
    const char* name;
    bool atCommit;
    int wantCalls;
    ErrorKind wantKind;  // kNone: success
  };
  const Case cases[] = {{"before COMMIT", false, 2, ErrorKind::kNone},
                        {"during COMMIT", true, 1, ErrorKind::kUnavailable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.must("DELETE FROM tx_lost");
    int calls = 0;
    Status s = (*pool)->withTx([&](Conn& conn) -> Status {
      ++calls;
      if (auto r = conn.exec("INSERT INTO tx_lost VALUES (1)"); !r.ok()) return r.status();
      if (calls == 1 && !c.atCommit) {
        // The cut kills the open connection and the restore lets a new one through at once. The
        // next insert therefore fails on the dead link, while the rerun, with calls at 2, skips
        // this branch and commits row 1.
        relayed.relay->cut();
        relayed.relay->restore();
        return conn.exec("INSERT INTO tx_lost VALUES (2)").status();
      }
      // Armed here, triggered later: withTx sends COMMIT after the callback returns. The relay
      // passes it on before cutting, so the server commits but its answer never arrives.
      if (calls == 1) relayed.relay->cutWhenClientSends("COMMIT", /*forwardFirst=*/true);
      return absl::OkStatus();
    });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(errorKind(s), c.wantKind) << s;
    // One row in both cases, for different reasons: the rerun wrote it in the first, the
    // unanswered COMMIT in the second.
    EXPECT_EQ(db_.must("SELECT COUNT(*) FROM tx_lost").rows[0].i64(0), 1);
  }
}

TEST_F(PoolTest, ReturnedConnectionLeavesNoOpenTransaction) {
  db_.must("CREATE TABLE IF NOT EXISTS tx_left (id INT PRIMARY KEY)");
  db_.must("DELETE FROM tx_left");
  {
    // Uses begin() directly, since withTx would end the transaction itself. The closing brace
    // gives the connection back with the insert still open.
    StatusOr<PooledConn> conn = db_.pool().acquire();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->begin().ok());
    ASSERT_TRUE((*conn)->exec("INSERT INTO tx_left VALUES (1)").ok());
    EXPECT_TRUE((*conn)->inTransaction());
  }  // returned without commit
  StatusOr<PooledConn> again = db_.pool().acquire();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->inTransaction());
  // Asked on the connection just acquired: if it is the same session, it would still see its own
  // uncommitted row, so 0 means the insert was really undone.
  StatusOr<SqlResult> r = (*again)->query("SELECT COUNT(*) FROM tx_left");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rows[0].i64(0), 0);
}

// A server whose global sql_mode lets values be cut or zeroed silently: every
// pooled connection sets its own strict mode, so too long a value, an enum
// value that does not exist and a zero date fail their statement and store
// nothing.
TEST(PoolStrictModeTest, LaxServerCannotTruncate) {
  StatusOr<std::unique_ptr<Pool>> admin = Pool::open(testing::testAdminDsn());
  ASSERT_TRUE(admin.ok()) << admin.status();
  StatusOr<SqlResult> saved = (*admin)->query("SELECT @@GLOBAL.sql_mode");
  ASSERT_TRUE(saved.ok()) << saved.status();
  const std::string globalMode = saved->rows[0].str(0);
  ASSERT_TRUE((*admin)->exec("SET GLOBAL sql_mode = ''").ok());
  // Puts the server-wide mode back however the test ends, including a failed ASSERT, which returns
  // early. It holds references, so it must be declared after the pool and the string it uses.
  struct RestoreMode {
    Pool& admin;
    const std::string& mode;
    ~RestoreMode() { (void)admin.exec("SET GLOBAL sql_mode = ?", {mode}); }
  } restore{**admin, globalMode};

  auto db = TestDatabase::createEmpty();
  // A changed global mode reaches only sessions opened afterwards, so this pool must be opened
  // after the SET GLOBAL above to meet the lax default.
  StatusOr<std::unique_ptr<Pool>> opened = Pool::open(db->dsn());  // connections opened now
  ASSERT_TRUE(opened.ok()) << opened.status();
  Pool& pool = **opened;
  StatusOr<SqlResult> mode = pool.query("SELECT @@SESSION.sql_mode");
  ASSERT_TRUE(mode.ok()) << mode.status();
  EXPECT_THAT(mode->rows[0].str(0), HasSubstr("STRICT_ALL_TABLES"));

  ASSERT_TRUE(pool.exec("CREATE TABLE strict_probe (v VARCHAR(8), e ENUM('a','b'), "
                        "d DATE) DEFAULT CHARSET=utf8mb4")
                  .ok());
  // VARCHAR(8) counts characters, not bytes: nine é are too many, while eight, 16 bytes, fit. The
  // zero date needs NO_ZERO_DATE in the session's mode as well, because STRICT_ALL_TABLES alone
  // lets it in.
  struct Case {
    const char* name;
    SqlParams params;
  } cases[] = {
      {"nine ASCII characters", {std::string("123456789"), std::string("a"), SqlNull{}}},
      {"nine characters, multi-byte", {std::string("ééééééééé"), std::string("a"), SqlNull{}}},
      {"unknown enum value", {std::string("ok"), std::string("c"), SqlNull{}}},
      {"zero date", {std::string("ok"), std::string("a"), std::string("0000-00-00")}},
  };
  for (const Case& c : cases) {
    StatusOr<uint64_t> n = pool.exec("INSERT INTO strict_probe (v, e, d) VALUES (?, ?, ?)",
                                     c.params);
    EXPECT_FALSE(n.ok()) << c.name;
  }
  StatusOr<SqlResult> rows = pool.query("SELECT COUNT(*) FROM strict_probe");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0].i64(0), 0) << "nothing stored, cut or zeroed";
  // Eight characters fit, whatever their bytes.
  EXPECT_TRUE(pool.exec("INSERT INTO strict_probe (v, e) VALUES (?, 'b')",
                        {std::string("éééééééé")})
                  .ok());
}

TEST(PoolLimitsTest, NeverOpensMoreThanMaxOpen) {
  auto db = TestDatabase::createEmpty();
  StatusOr<std::unique_ptr<Pool>> opened = Pool::open(db->dsn());
  ASSERT_TRUE(opened.ok()) << opened.status();
  Pool& pool = **opened;
  constexpr int kMaxOpen = 3;
  // maxIdle is below maxOpen, so when all three connections come back at the end one has to be
  // closed.
  pool.setLimits(PoolLimits{.maxIdle = 2, .maxOpen = kMaxOpen, .maxLifetime = absl::Minutes(5)});
  StatusOr<std::unique_ptr<Pool>> admin = Pool::open(testing::testServerDsn());
  ASSERT_TRUE(admin.ok());

  std::atomic<int> holders{0}, maxHolders{0}, maxOpenSeen{0}, maxServerSeen{0}, failures{0};
  // Raises the peak to value without a lock. A failed exchange reloads seen, so the loop ends once
  // this or another thread has stored a number at least as high.
  auto observe = [](std::atomic<int>& peak, int value) {
    int seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
  };
  std::vector<std::thread> threads;
  // Eight threads compete for three connections, and the short SLEEP makes their holds overlap, so
  // some have to wait.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        StatusOr<PooledConn> conn = pool.acquire();
        if (!conn.ok()) {
          ++failures;
          continue;
        }
        observe(maxHolders, ++holders);
        observe(maxOpenSeen, pool.openCount());
        StatusOr<SqlResult> r = (*conn)->query("SELECT SLEEP(0.01)");
        if (!r.ok()) ++failures;
        // The server's own session list is a second witness beside the pool's count. It is read
        // through another pool and filtered by this test's database name.
        StatusOr<SqlResult> server = (*admin)->query(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?", {db->name()});
        if (server.ok()) observe(maxServerSeen, static_cast<int>(server->rows[0].i64(0)));
        // Must come before conn is destroyed at the end of the loop body. Counted down after the
        // release, the next holder could be counted while this one still was, and the peak would
        // pass three falsely.
        --holders;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxHolders.load(), kMaxOpen);
  EXPECT_GE(maxHolders.load(), 1);
  EXPECT_LE(maxOpenSeen.load(), kMaxOpen);
  EXPECT_LE(maxServerSeen.load(), kMaxOpen);
  // Released connections beyond maxIdle are closed.
  EXPECT_LE(pool.openCount(), 2);
}

// The counts the metrics endpoint shows: connections open and lent out,
// and one wait per acquire that found every slot taken.
TEST(PoolLimitsTest, CountsOpenInUseAndWaits) {
  auto db = TestDatabase::createEmpty();
  StatusOr<std::unique_ptr<Pool>> opened = Pool::open(db->dsn());
  ASSERT_TRUE(opened.ok()) << opened.status();
  Pool& pool = **opened;
  pool.setLimits(PoolLimits{.maxIdle = 1, .maxOpen = 1, .maxLifetime = absl::Minutes(5)});
  EXPECT_EQ(pool.counts().open, 0);

  // An optional, so that reset() can give the connection back at a chosen moment. The emptied
  // StatusOr it was moved from dies at the brace, and inUse staying at 1 shows that this returned
  // nothing.
  std::optional<PooledConn> held;
  {
    StatusOr<PooledConn> conn = pool.acquire();
    ASSERT_TRUE(conn.ok()) << conn.status();
    held.emplace(*std::move(conn));
  }
  EXPECT_EQ(pool.counts().open, 1);
  EXPECT_EQ(pool.counts().inUse, 1);
  EXPECT_EQ(pool.counts().waits, 0u);

  // The acquired connection is a temporary, so it goes back as soon as the check is done; hence
  // inUse is 0 after the join.
  std::thread waiter([&] { ASSERT_TRUE(pool.acquire().ok()); });
  // The waiter counts its wait before it sleeps; bounded, not timed.
  for (int i = 0; i < 2000 && pool.counts().waits == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.counts().waits, 1u);
  held.reset();
  waiter.join();
  EXPECT_EQ(pool.counts().open, 1);
  EXPECT_EQ(pool.counts().inUse, 0);
  // Waits are a running total: the number stays after the waiter has been served.
  EXPECT_EQ(pool.counts().waits, 1u);
}

TEST(PoolLimitsTest, WaitForAConnectionIsBounded) {
  auto db = TestDatabase::createEmpty();
  StatusOr<std::unique_ptr<Pool>> opened = Pool::open(db->dsn());
  ASSERT_TRUE(opened.ok()) << opened.status();
  Pool& pool = **opened;
  pool.setLimits(PoolLimits{.maxIdle = 1, .maxOpen = 1, .maxWait = absl::Milliseconds(100)});

  std::optional<StatusOr<PooledConn>> held(pool.acquire());
  ASSERT_TRUE(held->ok()) << held->status();
  absl::Time before = absl::Now();
  // The same thread still holds the only connection, so this call cannot succeed and has to run
  // into the 100 ms bound.
  StatusOr<PooledConn> refused = pool.acquire();
  ASSERT_FALSE(refused.ok());
  // Only a lower limit is checked, since a loaded machine may take longer.
  EXPECT_GE(absl::Now() - before, absl::Milliseconds(100));
  EXPECT_EQ(errorKind(refused.status()), ErrorKind::kBusy);
  EXPECT_EQ(errorText(refused.status()), "database busy: no connection free within 100ms");

  // A connection given back within the bound goes to the waiter.
  pool.setLimits(PoolLimits{.maxIdle = 1, .maxOpen = 1, .maxWait = absl::Seconds(60)});
  Notification waiting;
  // Starts as an error, so the final check passes only if the waiter really stored a connection.
  StatusOr<PooledConn> got = absl::UnknownError("not yet");
  std::thread waiter([&] {
    waiting.notify();
    got = pool.acquire();
  });
  ASSERT_TRUE(waiting.waitFor(absl::Seconds(10)));
  // The waiter has signalled but may not have reached acquire() yet. Either order works: it finds
  // the connection free or is handed it while waiting. The join comes before got is read, so the
  // two threads never touch it together.
  held.reset();
  waiter.join();
  EXPECT_TRUE(got.ok()) << got.status();
}

}  // namespace
}  // namespace lw
