/*
 * Runs the SMS schema migrations against scratch databases and compares the outcome with a full
 * written-out picture of the final schema. Two tables of expected text, one for columns and one
 * for indexes, are matched line by line with text built from information_schema, so a changed
 * migration needs a matching change here. The tests that migrate start from an empty database, or
 * first bring it part way by running statements by hand, then call migrate and look at the log
 * lines, the stored version and the schema. Log capture starts after the set-up, so set-up steps
 * stay out of it.
 */
#include "storage/migrations.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "storage/queue_item.h"
#include "support/log_capture.h"
#include "support/test_db.h"

namespace lw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::LogCapture;
using testing::TestDatabase;

// Whole log lines, compared exactly. The text after the colon is the migration's name, which also
// appears in ListsFourMigrationsInOrder and in the version rows, so a renamed migration has to be
// changed in all of these places together.
const char* const kLine1 = "applied sms schema migration 1: initial sms schema";
const char* const kLine2 = "applied sms schema migration 2: segment limits manual queue controls";
const char* const kLine3 = "applied sms schema migration 3: deferred opt-out consent finalization";
const char* const kLine4 = "applied sms schema migration 4: advanced opt-out manual consent lock";

// Columns as information_schema reports them, one line per column in
// physical order: name, COLUMN_TYPE, nullability, COLUMN_DEFAULT, EXTRA.
const std::map<std::string, std::vector<std::string>>& expectedColumns() {
  // Allocated once and never deleted, so references to it stay valid until the process ends and no
  // destructor runs at exit. The map keeps table names in byte order, which expectFinalSchema
  // relies on when it compares them with a sorted list.
  static const auto* tables = new std::map<std::string, std::vector<std::string>>{
      {"sms_schema_versions",
       {
           "version int(11) NOT NULL",
           "name varchar(128) NOT NULL",
           "applied_at datetime(6) NOT NULL DEFAULT current_timestamp(6)",
       }},
      {"sms_consent_numbers",
       {
           "phone_e164 varchar(32) NOT NULL",
           "status enum('in','out','none') NOT NULL DEFAULT 'none'",
           "status_source varchar(64) NOT NULL DEFAULT 'system'",
           "last_status_change_at datetime(6) NOT NULL DEFAULT current_timestamp(6)",
           "created_at datetime(6) NOT NULL DEFAULT current_timestamp(6)",
           "updated_at datetime(6) NOT NULL DEFAULT current_timestamp(6) "
           "on update current_timestamp(6)",
           "opt_in_at datetime(6) NULL DEFAULT NULL",
           "opt_out_at datetime(6) NULL DEFAULT NULL",
           "user_ref varchar(128) NULL DEFAULT NULL",
           "account_ref varchar(128) NULL DEFAULT NULL",
           "tenant_ref varchar(128) NULL DEFAULT NULL",
           "consent_text_version varchar(64) NULL DEFAULT NULL",
           "consent_text text NULL DEFAULT NULL",
           "audit_metadata longtext NULL DEFAULT NULL",
           "manually_opted_out tinyint(1) NOT NULL DEFAULT 0",
           "opt_out_source varchar(64) NULL DEFAULT NULL",
           "opt_in_source varchar(64) NULL DEFAULT NULL",
           "last_inbound_message_sid varchar(64) NULL DEFAULT NULL",
           "last_keyword varchar(128) NULL DEFAULT NULL",
       }},
      {"sms_messages",
       {
           "id varchar(36) NOT NULL",
           "queue_id varchar(36) NULL DEFAULT NULL",
           "direction enum('inbound','outbound') NOT NULL",
           "phone_from varchar(32) NOT NULL",
           "phone_to varchar(32) NOT NULL",
           "body text NOT NULL",
           "status varchar(32) NOT NULL DEFAULT 'queued'",
           "source varchar(64) NOT NULL DEFAULT 'api'",
           "twilio_message_sid varchar(64) NULL DEFAULT NULL",
           "error_code varchar(64) NULL DEFAULT NULL",
           "error_message text NULL DEFAULT NULL",
           "raw_payload longtext NULL DEFAULT NULL",
           "created_at datetime(6) NOT NULL DEFAULT current_timestamp(6)",
           "updated_at datetime(6) NOT NULL DEFAULT current_timestamp(6) "
           "on update current_timestamp(6)",
           "sent_at datetime(6) NULL DEFAULT NULL",
           "received_at datetime(6) NULL DEFAULT NULL",
           "delivered_at datetime(6) NULL DEFAULT NULL",
           "character_count int(11) NOT NULL DEFAULT 0",
           "encoding_type varchar(16) NOT NULL DEFAULT 'GSM-7'",
           "estimated_segments int(11) NOT NULL DEFAULT 1",
           "twilio_segments int(11) NULL DEFAULT NULL",
           "carrier varchar(64) NULL DEFAULT NULL",
           "carrier_class varchar(64) NULL DEFAULT NULL",
           "carrier_usage_kind enum('known_tmobile','unknown_carrier','other_carrier') NOT NULL "
           "DEFAULT 'unknown_carrier'",
           "validation_error text NULL DEFAULT NULL",
           "validation_failure_type varchar(64) NULL DEFAULT NULL",
           "message_category varchar(64) NULL DEFAULT NULL",
           "requesting_app varchar(128) NULL DEFAULT NULL",
           "requesting_user varchar(128) NULL DEFAULT NULL",
       }},
      {"sms_queue",
       {
           "id varchar(36) NOT NULL",
           "message_id varchar(36) NOT NULL",
           "phone_to varchar(32) NOT NULL",
           "phone_from varchar(32) NULL DEFAULT NULL",
           "body text NOT NULL",
           "status enum('queued','processing','sending','sent','delivered','failed',"
           "'pending_retry','stuck','blocked','canceled','deleted') NOT NULL DEFAULT 'queued'",
           "source varchar(64) NOT NULL DEFAULT 'api'",
           "bypass_opt_in tinyint(1) NOT NULL DEFAULT 0",
           "attempts int(11) NOT NULL DEFAULT 0",
           "max_attempts int(11) NOT NULL DEFAULT 5",
           "next_attempt_at datetime(6) NOT NULL DEFAULT current_timestamp(6)",
           "processing_at datetime(6) NULL DEFAULT NULL",
           "sent_at datetime(6) NULL DEFAULT NULL",
           "last_error text NULL DEFAULT NULL",
           "created_at datetime(6) NOT NULL DEFAULT current_timestamp(6)",
           "updated_at datetime(6) NOT NULL DEFAULT current_timestamp(6) "
           "on update current_timestamp(6)",
           "character_count int(11) NOT NULL DEFAULT 0",
           "encoding_type varchar(16) NOT NULL DEFAULT 'GSM-7'",
           "estimated_segments int(11) NOT NULL DEFAULT 1",
           "twilio_segments int(11) NULL DEFAULT NULL",
           "carrier varchar(64) NULL DEFAULT NULL",
           "carrier_class varchar(64) NULL DEFAULT NULL",
           "carrier_usage_kind enum('known_tmobile','unknown_carrier','other_carrier') NOT NULL "
           "DEFAULT 'unknown_carrier'",
           "stuck_reason text NULL DEFAULT NULL",
           "validation_error text NULL DEFAULT NULL",
           "validation_failure_type varchar(64) NULL DEFAULT NULL",
           "twilio_error_code varchar(64) NULL DEFAULT NULL",
           "twilio_error_message text NULL DEFAULT NULL",
           "hard_error tinyint(1) NOT NULL DEFAULT 0",
           "manual_retry_count int(11) NOT NULL DEFAULT 0",
           "last_manual_action varchar(64) NULL DEFAULT NULL",
           "last_manual_action_by varchar(128) NULL DEFAULT NULL",
           "last_manual_action_at datetime(6) NULL DEFAULT NULL",
           "deleted_at datetime(6) NULL DEFAULT NULL",
           "canceled_at datetime(6) NULL DEFAULT NULL",
           "cancel_reason text NULL DEFAULT NULL",
           "consent_finalize_status enum('in','out','none') NULL DEFAULT NULL",
           "consent_finalize_source varchar(64) NULL DEFAULT NULL",
           "consent_finalize_metadata longtext NULL DEFAULT NULL",
           "consent_finalized_at datetime(6) NULL DEFAULT NULL",
       }},
      {"sms_delivery_events",
       {
           "id bigint(20) unsigned NOT NULL auto_increment",
           "message_id varchar(36) NULL DEFAULT NULL",
           "twilio_message_sid varchar(64) NOT NULL",
           "status varchar(32) NOT NULL",
           "error_code varchar(64) NULL DEFAULT NULL",
           "error_message text NULL DEFAULT NULL",
           "raw_payload longtext NULL DEFAULT NULL",
           "created_at datetime(6) NOT NULL DEFAULT current_timestamp(6)",
       }},
      {"sms_validation_events",
       {
           "id bigint(20) unsigned NOT NULL auto_increment",
           "message_id varchar(36) NULL DEFAULT NULL",
           "queue_id varchar(36) NULL DEFAULT NULL",
           "phone_to varchar(32) NOT NULL",
           "body text NOT NULL",
           "reason text NOT NULL",
           "validation_failure_type varchar(64) NOT NULL",
           "message_category varchar(64) NULL DEFAULT NULL",
           "requesting_app varchar(128) NULL DEFAULT NULL",
           "requesting_user varchar(128) NULL DEFAULT NULL",
           "raw_payload longtext NULL DEFAULT NULL",
           "created_at datetime(6) NOT NULL DEFAULT current_timestamp(6)",
       }},
      {"sms_queue_actions",
       {
           "id bigint(20) unsigned NOT NULL auto_increment",
           "queue_id varchar(36) NULL DEFAULT NULL",
           "action varchar(64) NOT NULL",
           "performed_by varchar(128) NOT NULL",
           "reason text NULL DEFAULT NULL",
           "before_status varchar(32) NULL DEFAULT NULL",
           "after_status varchar(32) NULL DEFAULT NULL",
           "metadata longtext NULL DEFAULT NULL",
           "created_at datetime(6) NOT NULL DEFAULT current_timestamp(6)",
       }},
      {"sms_tmobile_usage_events",
       {
           "id bigint(20) unsigned NOT NULL auto_increment",
           "message_id varchar(36) NULL DEFAULT NULL",
           "queue_id varchar(36) NULL DEFAULT NULL",
           "phone_to varchar(32) NOT NULL",
           "carrier varchar(64) NULL DEFAULT NULL",
           "carrier_usage_kind enum('known_tmobile','unknown_carrier','other_carrier') NOT NULL",
           "segments int(11) NOT NULL DEFAULT 1",
           "event_type varchar(64) NOT NULL",
           "twilio_error_code varchar(64) NULL DEFAULT NULL",
           "twilio_error_message text NULL DEFAULT NULL",
           "pacific_day date NOT NULL",
           "created_at datetime(6) NOT NULL DEFAULT current_timestamp(6)",
       }},
  };
  return *tables;
}

// Indexes per table as "name(col,...)", unique ones marked.
const std::map<std::string, std::vector<std::string>>& expectedIndexes() {
  // Each list has to follow the order actualIndexes returns: PRIMARY first, then the others by
  // name. For sms_messages that means direction, from, sid, status, to; an index written in the
  // wrong place fails the comparison even when the index itself is right. Column order inside the
  // parentheses counts as well, since (status,next_attempt_at) and its reverse are different
  // indexes.
  static const auto* tables = new std::map<std::string, std::vector<std::string>>{
      {"sms_schema_versions", {"PRIMARY(version) unique"}},
      {"sms_consent_numbers",
       {"PRIMARY(phone_e164) unique", "idx_sms_consent_last_sid(last_inbound_message_sid)",
        "idx_sms_consent_manual_opt_out(manually_opted_out)", "idx_sms_consent_status(status)",
        "idx_sms_consent_tenant(tenant_ref)"}},
      {"sms_messages",
       {"PRIMARY(id) unique", "idx_sms_messages_direction_created(direction,created_at)",
        "idx_sms_messages_from_created(phone_from,created_at)",
        "idx_sms_messages_sid(twilio_message_sid)", "idx_sms_messages_status(status)",
        "idx_sms_messages_to_created(phone_to,created_at)"}},
      {"sms_queue",
       {"PRIMARY(id) unique", "idx_sms_queue_message(message_id)",
        "idx_sms_queue_status_next(status,next_attempt_at)"}},
      {"sms_delivery_events",
       {"PRIMARY(id) unique", "idx_sms_delivery_sid(twilio_message_sid)",
        "idx_sms_delivery_status_created(status,created_at)"}},
      {"sms_validation_events",
       {"PRIMARY(id) unique", "idx_sms_validation_created(created_at)",
        "idx_sms_validation_phone(phone_to)"}},
      {"sms_queue_actions",
       {"PRIMARY(id) unique", "idx_sms_queue_actions_created(created_at)",
        "idx_sms_queue_actions_queue(queue_id)"}},
      {"sms_tmobile_usage_events",
       {"PRIMARY(id) unique", "idx_sms_tmobile_usage_day_kind(pacific_day,carrier_usage_kind)",
        "idx_sms_tmobile_usage_event(event_type,created_at)"}},
  };
  return *tables;
}

// Builds each line from one information_schema row so that it can be compared as plain text. The
// row (attempts, int(11), NO, 0, empty) becomes "attempts int(11) NOT NULL DEFAULT 0". A table
// that does not exist gives no rows and so an empty list, which shows up as a mismatch and not as
// a query error.
std::vector<std::string> actualColumns(TestDatabase& db, const std::string& table) {
  // The physical order is part of the comparison, so a migration that adds a column in another
  // position fails even if the column is otherwise identical.
  SqlResult r = db.must(
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA "
      "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
      "ORDER BY ORDINAL_POSITION",
      {table});
  std::vector<std::string> out;
  for (const SqlRow& row : r.rows) {
    std::string line = absl::StrCat(row.str(0), " ", row.str(1),
                                    row.str(2) == "YES" ? " NULL" : " NOT NULL");
    // SQL NULL here means the column has no default, and the clause is left out, as for
    // sms_messages.body. A nullable column whose default is NULL reports the word NULL as text,
    // which is why the expected lines spell out DEFAULT NULL. Text defaults arrive with their
    // quotes, as in 'queued'.
    if (!row.isNull(3)) absl::StrAppend(&line, " DEFAULT ", row.str(3));
    // EXTRA is empty for ordinary columns and holds auto_increment or the on update clause for
    // others; appending it unconditionally would leave a trailing space and break the match.
    if (!row.str(4).empty()) absl::StrAppend(&line, " ", row.str(4));
    out.push_back(line);
  }
  return out;
}

// STATISTICS holds one row per indexed column, so the rows of an index are folded into one: the
// two rows of idx_sms_queue_status_next become
// "idx_sms_queue_status_next(status,next_attempt_at)". SEQ_IN_INDEX keeps the columns in key
// order.
std::vector<std::string> actualIndexes(TestDatabase& db, const std::string& table) {
  // NON_UNIQUE is the same on each row of an index, so MIN merely picks that value for the group.
  // INDEX_NAME <> 'PRIMARY' evaluates to 0 for the primary key and 1 for the rest, which puts the
  // primary key first whatever the other names are.
  SqlResult r = db.must(
      "SELECT INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX SEPARATOR ','), "
      "MIN(NON_UNIQUE) FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
      "GROUP BY INDEX_NAME ORDER BY INDEX_NAME <> 'PRIMARY', INDEX_NAME",
      {table});
  std::vector<std::string> out;
  for (const SqlRow& row : r.rows) {
    out.push_back(absl::StrCat(row.str(0), "(", row.str(1), ")",
                               row.i64(2) == 0 ? " unique" : ""));
  }
  return out;
}

// Checks every table, column, index, table option and the foreign key.
void expectFinalSchema(TestDatabase& db) {
  // Lists what the database holds and not just the tables expected here, so a leftover or extra
  // table fails the name comparison below.
  SqlResult tables = db.must(
      "SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME");
  std::vector<std::string> names;
  for (const SqlRow& row : tables.rows) {
    names.push_back(row.str(0));
    EXPECT_EQ(row.str(1), "InnoDB") << row.str(0);
    EXPECT_EQ(row.str(2), "utf8mb4_unicode_ci") << row.str(0);
  }
  // The server orders names by its own collation, which need not agree with the byte order of
  // std::string. The expected names come from a std::map, so sorting again puts both sides in the
  // same order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;
  for (const auto& [name, columns] : expectedColumns()) want.push_back(name);
  EXPECT_EQ(names, want);

  for (const auto& [table, columns] : expectedColumns()) {
    EXPECT_EQ(actualColumns(db, table), columns) << table;
  }
  for (const auto& [table, indexes] : expectedIndexes()) {
    EXPECT_EQ(actualIndexes(db, table), indexes) << table;
  }

  // The delete rule comes from one view and the column pair from the other, hence the join on
  // schema, constraint and table name. There is no filter on a table, because the whole schema is
  // expected to have this one foreign key.
  SqlResult fk = db.must(
      "SELECT rc.CONSTRAINT_NAME, rc.TABLE_NAME, k.COLUMN_NAME, rc.REFERENCED_TABLE_NAME, "
      "k.REFERENCED_COLUMN_NAME, rc.DELETE_RULE "
      "FROM information_schema.REFERENTIAL_CONSTRAINTS rc "
      "JOIN information_schema.KEY_COLUMN_USAGE k ON k.CONSTRAINT_SCHEMA = rc.CONSTRAINT_SCHEMA "
      "AND k.CONSTRAINT_NAME = rc.CONSTRAINT_NAME AND k.TABLE_NAME = rc.TABLE_NAME "
      "WHERE rc.CONSTRAINT_SCHEMA = DATABASE()");
  // Guards rows[0]. A second foreign key, or one spanning two columns, would give two rows and
  // stop here. ASSERT leaves only this helper; the calling test carries on with its next line.
  ASSERT_EQ(fk.rows.size(), 1u);
  const SqlRow& row = fk.rows[0];
  // The delete rule is part of the text because it decides what happens to the queue: deleting a
  // message takes its queue row with it.
  EXPECT_EQ(absl::StrCat(row.str(0), " ", row.str(1), "(", row.str(2), ") -> ", row.str(3), "(",
                         row.str(4), ") ON DELETE ", row.str(5)),
            "fk_sms_queue_message sms_queue(message_id) -> sms_messages(id) ON DELETE CASCADE");
}

// Turns each row into text such as "1 initial sms schema", ordered by version so that a test can
// list the rows with ElementsAre.
std::vector<std::string> versionRows(TestDatabase& db) {
  SqlResult r = db.must("SELECT version, name FROM sms_schema_versions ORDER BY version");
  std::vector<std::string> out;
  for (const SqlRow& row : r.rows) out.push_back(absl::StrCat(row.str(0), " ", row.str(1)));
  return out;
}

// Runs the statements of the first `upTo` migrations and records them, as
// an older binary would have left the database.
void applyByHand(TestDatabase& db, int upTo) {
  // Stopping at the first higher version depends on migrations() being in ascending order, which
  // ListsFourMigrationsInOrder checks. With upTo 2 the loop runs versions 1 and 2 and breaks at 3.
  for (const Migration& m : migrations()) {
    if (m.version > upTo) break;
    for (const std::string& statement : m.statements) {
      // Borrowed anew for each statement and given up at the end of the loop body, so none is held
      // while the version is recorded below.
      StatusOr<PooledConn> conn = db.pool().acquire();
      // A failure returns from this helper only; the test is marked as failed but runs on with a
      // partly built schema.
      ASSERT_TRUE(conn.ok()) << conn.status();
      ASSERT_TRUE((*conn)->execText(statement).ok()) << statement;
    }
    // Recorded after the statements, because the version table is itself created by the first
    // statement of migration 1. The insert does not name applied_at, which takes the column
    // default.
    db.must("INSERT INTO sms_schema_versions(version, name) VALUES (?, ?)",
            {int64_t{m.version}, m.name});
  }
}

// Gives -1 when the version cannot be read, so a failed read cannot pass for the 0 of a database
// that has no migrations yet.
int versionOf(TestDatabase& db) {
  StatusOr<int> v = currentSchemaVersion(db.pool());
  EXPECT_TRUE(v.ok()) << v.status();
  return v.value_or(-1);
}

// Pins names and statement counts so that a released migration is not edited unnoticed: a database
// that has recorded a version does not run it again and would miss the change. A schema change
// therefore belongs in a new migration, with a row of its own here.
TEST(MigrationsTest, ListsFourMigrationsInOrder) {
  const std::vector<Migration>& all = migrations();
  // The loop below indexes want by the position in all, so the sizes must agree before it starts.
  ASSERT_EQ(all.size(), 4u);
  struct Want {
    int version;
    const char* name;
    size_t statements;
  };
  const Want want[] = {
      {1, "initial sms schema", 5},
      {2, "segment limits manual queue controls", 37},
      {3, "deferred opt-out consent finalization", 4},
      {4, "advanced opt-out manual consent lock", 7},
  };
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].version, want[i].version);
    EXPECT_EQ(all[i].name, want[i].name);
    EXPECT_EQ(all[i].statements.size(), want[i].statements) << all[i].name;
  }
  // Sample statements checked by position: the first of migration 2 and the last two of the seven
  // in migration 4. Moving one of them within its migration fails here even if the resulting
  // schema is the same.
  EXPECT_EQ(all[1].statements[0],
            "ALTER TABLE sms_messages MODIFY COLUMN status VARCHAR(32) NOT NULL DEFAULT 'queued'");
  EXPECT_EQ(all[3].statements[5],
            "CREATE INDEX IF NOT EXISTS idx_sms_consent_manual_opt_out ON "
            "sms_consent_numbers(manually_opted_out)");
  EXPECT_EQ(all[3].statements[6],
            "CREATE INDEX IF NOT EXISTS idx_sms_consent_last_sid ON "
            "sms_consent_numbers(last_inbound_message_sid)");
}

TEST(MigrationsTest, EmptyDatabaseReachesVersionFour) {
  auto db = TestDatabase::createEmpty();
  // No version table exists yet, and that has to read as version 0 and not as a failed query.
  EXPECT_EQ(versionOf(*db), 0);
  LogCapture log;
  ASSERT_TRUE(migrate(db->pool()).ok());
  EXPECT_THAT(log.lines(), ElementsAre(kLine1, kLine2, kLine3, kLine4));
  EXPECT_EQ(versionOf(*db), 4);
  EXPECT_THAT(versionRows(*db),
              ElementsAre("1 initial sms schema", "2 segment limits manual queue controls",
                          "3 deferred opt-out consent finalization",
                          "4 advanced opt-out manual consent lock"));
  // The version rows are stamped with UTC_TIMESTAMP(): whole seconds.
  SqlResult fractions = db->must(
      "SELECT COUNT(*) FROM sms_schema_versions WHERE MICROSECOND(applied_at) <> 0");
  // The column default carries microseconds, so rows that relied on it instead of the time written
  // by migrate would almost surely show up in this count.
  EXPECT_EQ(fractions.rows[0].i64(0), 0);
  expectFinalSchema(*db);
}

// A version table that exists but has no rows must count as version 0, the same as no table at
// all. It is the state of a first start that stopped right after its first statement.
TEST(MigrationsTest, EmptyVersionTableRunsEverything) {
  auto db = TestDatabase::createEmpty();
  // Stays borrowed until the test ends, so migrate has to get another connection from the pool.
  StatusOr<PooledConn> conn = db->pool().acquire();
  ASSERT_TRUE(conn.ok());
  // This statement creates sms_schema_versions. Migration 1 brings it up again when migrate runs,
  // so it has to accept that the table is already there.
  ASSERT_TRUE((*conn)->execText(migrations()[0].statements[0]).ok());
  EXPECT_EQ(versionOf(*db), 0);
  LogCapture log;
  ASSERT_TRUE(migrate(db->pool()).ok());
  EXPECT_THAT(log.lines(), ElementsAre(kLine1, kLine2, kLine3, kLine4));
  expectFinalSchema(*db);
}

// Upgrades a database as an older binary left it. Only the lines for 3 and 4 may appear, so
// versions already on record are not applied a second time.
TEST(MigrationsTest, VersionTwoGetsOnlyThreeAndFour) {
  auto db = TestDatabase::createEmpty();
  applyByHand(*db, 2);
  EXPECT_EQ(versionOf(*db), 2);
  // Rows written under version 2 keep their data through the later steps.
  db->must("INSERT INTO sms_consent_numbers(phone_e164, status) VALUES ('+15550001111', 'in')");

  LogCapture log;
  ASSERT_TRUE(migrate(db->pool()).ok());
  EXPECT_THAT(log.lines(), ElementsAre(kLine3, kLine4));
  EXPECT_EQ(versionOf(*db), 4);
  expectFinalSchema(*db);
  SqlResult row = db->must(
      "SELECT status, manually_opted_out FROM sms_consent_numbers WHERE phone_e164 = "
      "'+15550001111'");
  ASSERT_EQ(row.rows.size(), 1u);
  // The insert named only the number and the status, so 'in' has to survive the later steps and
  // manually_opted_out has to read as its default, 0.
  EXPECT_EQ(row.rows[0].str(0), "in");
  EXPECT_FALSE(row.rows[0].boolean(1));
}

TEST(MigrationsTest, CurrentDatabaseIsLeftAlone) {
  auto db = TestDatabase::createEmpty();
  ASSERT_TRUE(migrate(db->pool()).ok());
  // Taken before the second run. Comparing the times afterwards catches version rows that were
  // written again, which the version number alone would not show.
  SqlResult before = db->must("SELECT version, applied_at FROM sms_schema_versions");
  LogCapture log;
  ASSERT_TRUE(migrate(db->pool()).ok());
  EXPECT_THAT(log.lines(), IsEmpty());
  SqlResult after = db->must("SELECT version, applied_at FROM sms_schema_versions");
  // Sizes come first because the loop reads before.rows with the index of after.rows.
  ASSERT_EQ(after.rows.size(), before.rows.size());
  for (size_t i = 0; i < after.rows.size(); ++i) {
    EXPECT_EQ(after.rows[i].str(1), before.rows[i].str(1));
  }
}

// Covers going back to an older binary: with version 5 on record and 4 the last one known, migrate
// returns an error and applies nothing. The message carries both numbers, the database's first.
TEST(MigrationsTest, NewerDatabaseIsRefused) {
  auto db = TestDatabase::createEmpty();
  ASSERT_TRUE(migrate(db->pool()).ok());
  db->must("INSERT INTO sms_schema_versions(version, name) VALUES (5, 'from the future')");
  LogCapture log;
  Status s = migrate(db->pool());
  EXPECT_EQ(errorText(s), "database schema version 5 is newer than binary supports 4");
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Follows one failure through to recovery: migration 3 fails, the version stays at 2, and a later
// start finishes the work once the cause is gone.
TEST(MigrationsTest, FailedStatementKeepsVersionAndCause) {
  auto db = TestDatabase::createEmpty();
  applyByHand(*db, 2);
  // Every statement of migration 3 alters sms_queue; without the table the
  // first one fails.
  db->must("DROP TABLE sms_queue");

  LogCapture log;
  Status s = migrate(db->pool());
  ASSERT_FALSE(s.ok());
  // The prefix gives the migration's version and name, and the cause follows with the table in it.
  // The server's error number and the error kind have to survive this wrapping, since sqlErrno and
  // errorKind read them from the same Status.
  EXPECT_THAT(errorText(s), StartsWith("migration 3 deferred opt-out consent finalization: "));
  EXPECT_THAT(errorText(s), HasSubstr("sms_queue"));
  EXPECT_EQ(sqlErrno(s), 1146u);  // no such table
  EXPECT_EQ(errorKind(s), ErrorKind::kDatabase);
  EXPECT_THAT(log.lines(), IsEmpty());
  // A version counts as reached only when its statements have succeeded; if 3 were recorded here,
  // the next start would skip it and the new columns would stay missing.
  EXPECT_EQ(versionOf(*db), 2);

  // The first two migrations run again without harm and recreate the table;
  // the next start then picks up at migration 3.
  for (int version : {1, 2}) {
    // Versions count from 1 and the vector from 0, hence version - 1. The version rows are not
    // inserted again: 1 and 2 are still on record, and a second insert would collide with the
    // primary key.
    for (const std::string& statement : migrations()[version - 1].statements) {
      StatusOr<PooledConn> conn = db->pool().acquire();
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE((*conn)->execText(statement).ok()) << statement;
    }
  }
  ASSERT_TRUE(migrate(db->pool()).ok());
  // The capture is still the one from before the failure. The failed run logged nothing and the
  // statements run by hand bypass migrate, so the two lines come from the successful run.
  EXPECT_THAT(log.lines(), ElementsAre(kLine3, kLine4));
  expectFinalSchema(*db);
}

// The named statuses are exactly the words the column accepts (with
// "expired", which a start-up step appends), so a typo in a constant cannot
// silently match nothing.
TEST(MigrationsTest, QueueStatusWordsMatchTheColumn) {
  // Uses the shared test database and not one built by migrate alone, because the enum that the
  // migrations produce, as listed in expectedColumns, has no "expired".
  TestDatabase& db = TestDatabase::get();
  SqlResult r = db.must(
      "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = 'sms_queue' AND COLUMN_NAME = 'status'");
  ASSERT_EQ(r.rows.size(), 1u);
  std::string words;
  // The order counts too, since the result is compared as one string: a new status word has to
  // stand here at the same place as in the column.
  for (std::string_view s :
       {kQueueQueued, kQueueProcessing, kQueueSending, kQueueSent, kQueueDelivered,
        kQueueFailed, kQueuePendingRetry, kQueueStuck, kQueueBlocked, kQueueCanceled,
        kQueueDeleted, kQueueExpired}) {
    // The separator depends on words being empty, so the first pass gives 'queued' and the second
    // 'queued','processing', with no comma in front.
    absl::StrAppend(&words, words.empty() ? "" : ",", "'", std::string(s), "'");
  }
  EXPECT_EQ(r.rows[0].str(0), absl::StrCat("enum(", words, ")"));
}

// A migration that fails part way has not recorded its version, so the next start runs it again
// from its first statement, while the schema changes already made stay in place because the server
// commits DDL at once. Each statement therefore has to accept finding its own work done.
TEST(MigrationsTest, EveryStatementCanRunTwice) {
  auto db = TestDatabase::createEmpty();
  ASSERT_TRUE(migrate(db->pool()).ok());
  StatusOr<PooledConn> conn = db->pool().acquire();
  ASSERT_TRUE(conn.ok());
  // Runs all 53 statements (5 + 37 + 4 + 7) in order against the finished schema. EXPECT lets the
  // loop go on, so one run names each statement that fails.
  for (const Migration& m : migrations()) {
    for (const std::string& statement : m.statements) {
      EXPECT_TRUE((*conn)->execText(statement).ok()) << statement;
    }
  }
  // Succeeding is not enough: the older statements have now run against the newer tables, and the
  // schema must still come out the same.
  expectFinalSchema(*db);
}

}  // namespace
}  // namespace lw
