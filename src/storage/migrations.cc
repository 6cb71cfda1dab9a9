/*
 * Brings the database from the schema version it records up to the newest one listed here.
 * migrate() reads that version, refuses a database newer than the binary, and hands each higher
 * migration to apply() in list order. apply() runs the statements on one connection and then
 * inserts the version row, which is what a later start reads to know where to go on. The builder
 * functions only produce SQL text; nothing touches the database until apply() runs it.
 */
#include "storage/migrations.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "core/log.h"

namespace lw {
namespace {

// The statements below are a stored format: a database that reached version
// N by them is carried on by the same texts. Never edit an applied one; add
// a migration instead. Every statement must be safe to run twice, because a
// failed migration is run again from its first statement.

constexpr absl::string_view kTableOptions =
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// Wraps column and index lines in a complete statement. The body must separate its own lines with
// commas and leave none after the last, since only a newline and the closing bracket follow. IF
// NOT EXISTS looks at the name alone: a table that is already there keeps its columns, even if
// they differ from the body.
std::string createTable(absl::string_view table, absl::string_view body) {
  return absl::StrCat("CREATE TABLE IF NOT EXISTS ", table, " (\n", body, "\n)", kTableOptions);
}

// One "ADD COLUMN IF NOT EXISTS" statement per column definition.
void addColumns(std::vector<std::string>& out, absl::string_view table,
                std::initializer_list<absl::string_view> columns) {
  for (absl::string_view column : columns) {
    // StrCat copies the column text into an owned string, so the views passed in need to live only
    // for the duration of the call.
    out.push_back(absl::StrCat("ALTER TABLE ", table, " ADD COLUMN IF NOT EXISTS ", column));
  }
}

// Shared by three columns of migration 2: those added to sms_messages and sms_queue, and the one
// in sms_tmobile_usage_events. It is therefore part of that migration's stored text; a new kind
// needs a later migration that modifies all three columns, not a change here.
constexpr absl::string_view kCarrierUsageKindEnum =
    "ENUM('known_tmobile','unknown_carrier','other_carrier')";

// Version 1, the base tables. sms_schema_versions has to be among them, because apply() records
// version 1 in it right after these statements. sms_messages has to come before sms_queue, whose
// foreign key refers to it; through that key, deleting a message deletes its queue rows too.
// sms_delivery_events has no such key and allows a null message_id, so an event can be stored
// without a matching message.
std::vector<std::string> initialSchema() {
  return {
      createTable("sms_schema_versions",
                  "  version INT NOT NULL PRIMARY KEY,\n"
                  "  name VARCHAR(128) NOT NULL,\n"
                  "  applied_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)"),
      createTable(
          "sms_consent_numbers",
          "  phone_e164 VARCHAR(32) NOT NULL PRIMARY KEY,\n"
          "  status ENUM('in','out','none') NOT NULL DEFAULT 'none',\n"
          "  status_source VARCHAR(64) NOT NULL DEFAULT 'system',\n"
          "  last_status_change_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
          "  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
          "  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)"
          " ON UPDATE CURRENT_TIMESTAMP(6),\n"
          "  opt_in_at DATETIME(6) NULL,\n"
          "  opt_out_at DATETIME(6) NULL,\n"
          "  user_ref VARCHAR(128) NULL,\n"
          "  account_ref VARCHAR(128) NULL,\n"
          "  tenant_ref VARCHAR(128) NULL,\n"
          "  consent_text_version VARCHAR(64) NULL,\n"
          "  consent_text TEXT NULL,\n"
          "  audit_metadata JSON NULL,\n"
          "  INDEX idx_sms_consent_status (status),\n"
          "  INDEX idx_sms_consent_tenant (tenant_ref)"),
      createTable(
          "sms_messages",
          "  id VARCHAR(36) NOT NULL PRIMARY KEY,\n"
          "  queue_id VARCHAR(36) NULL,\n"
          "  direction ENUM('inbound','outbound') NOT NULL,\n"
          "  phone_from VARCHAR(32) NOT NULL,\n"
          "  phone_to VARCHAR(32) NOT NULL,\n"
          "  body TEXT NOT NULL,\n"
          "  status VARCHAR(32) NOT NULL DEFAULT 'queued',\n"
          "  source VARCHAR(64) NOT NULL DEFAULT 'api',\n"
          "  twilio_message_sid VARCHAR(64) NULL,\n"
          "  error_code VARCHAR(64) NULL,\n"
          "  error_message TEXT NULL,\n"
          "  raw_payload JSON NULL,\n"
          "  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
          "  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)"
          " ON UPDATE CURRENT_TIMESTAMP(6),\n"
          "  sent_at DATETIME(6) NULL,\n"
          "  received_at DATETIME(6) NULL,\n"
          "  delivered_at DATETIME(6) NULL,\n"
          "  INDEX idx_sms_messages_direction_created (direction, created_at),\n"
          "  INDEX idx_sms_messages_to_created (phone_to, created_at),\n"
          "  INDEX idx_sms_messages_from_created (phone_from, created_at),\n"
          "  INDEX idx_sms_messages_sid (twilio_message_sid),\n"
          "  INDEX idx_sms_messages_status (status)"),
      createTable(
          "sms_queue",
          "  id VARCHAR(36) NOT NULL PRIMARY KEY,\n"
          "  message_id VARCHAR(36) NOT NULL,\n"
          "  phone_to VARCHAR(32) NOT NULL,\n"
          "  phone_from VARCHAR(32) NULL,\n"
          "  body TEXT NOT NULL,\n"
          "  status ENUM('queued','processing','sent','failed','blocked')"
          " NOT NULL DEFAULT 'queued',\n"
          "  source VARCHAR(64) NOT NULL DEFAULT 'api',\n"
          "  bypass_opt_in BOOLEAN NOT NULL DEFAULT FALSE,\n"
          "  attempts INT NOT NULL DEFAULT 0,\n"
          "  max_attempts INT NOT NULL DEFAULT 5,\n"
          "  next_attempt_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
          "  processing_at DATETIME(6) NULL,\n"
          "  sent_at DATETIME(6) NULL,\n"
          "  last_error TEXT NULL,\n"
          "  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
          "  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)"
          " ON UPDATE CURRENT_TIMESTAMP(6),\n"
          "  INDEX idx_sms_queue_status_next (status, next_attempt_at),\n"
          "  INDEX idx_sms_queue_message (message_id),\n"
          "  CONSTRAINT fk_sms_queue_message FOREIGN KEY (message_id)"
          " REFERENCES sms_messages(id) ON DELETE CASCADE"),
      createTable("sms_delivery_events",
                  "  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
                  "  message_id VARCHAR(36) NULL,\n"
                  "  twilio_message_sid VARCHAR(64) NOT NULL,\n"
                  "  status VARCHAR(32) NOT NULL,\n"
                  "  error_code VARCHAR(64) NULL,\n"
                  "  error_message TEXT NULL,\n"
                  "  raw_payload JSON NULL,\n"
                  "  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
                  "  INDEX idx_sms_delivery_sid (twilio_message_sid),\n"
                  "  INDEX idx_sms_delivery_status_created (status, created_at)"),
  };
}

// Version 2, which yields 37 statements: 2 column changes, 12 new columns on sms_messages, 20 on
// sms_queue and 3 new tables. The added columns are either nullable or have a default, so rows
// stored earlier remain valid without a separate update.
std::vector<std::string> segmentLimitsAndManualControls() {
  // MODIFY COLUMN replaces the whole definition, so NOT NULL and DEFAULT are repeated or they
  // would be lost. The queue's new list keeps all five statuses of version 1, since existing rows
  // may hold any of them. Values are carried over by name, but 'sending' now stands before 'sent',
  // so sorting by the enum's position differs from version 1.
  std::vector<std::string> out = {
      "ALTER TABLE sms_messages MODIFY COLUMN status VARCHAR(32) NOT NULL DEFAULT 'queued'",
      "ALTER TABLE sms_queue MODIFY COLUMN status ENUM('queued','processing','sending','sent',"
      "'delivered','failed','pending_retry','stuck','blocked','canceled','deleted') NOT NULL "
      "DEFAULT 'queued'",
  };
  // A named local because both column lists below take a view of it. Its default has to be one of
  // the enum's members.
  const std::string usageKind =
      absl::StrCat("carrier_usage_kind ", kCarrierUsageKindEnum, " NOT NULL DEFAULT 'unknown_carrier'");
  addColumns(out, "sms_messages",
             {"character_count INT NOT NULL DEFAULT 0",
              "encoding_type VARCHAR(16) NOT NULL DEFAULT 'GSM-7'",
              "estimated_segments INT NOT NULL DEFAULT 1",
              "twilio_segments INT NULL",
              "carrier VARCHAR(64) NULL",
              "carrier_class VARCHAR(64) NULL",
              usageKind,
              "validation_error TEXT NULL",
              "validation_failure_type VARCHAR(64) NULL",
              "message_category VARCHAR(64) NULL",
              "requesting_app VARCHAR(128) NULL",
              "requesting_user VARCHAR(128) NULL"});
  addColumns(out, "sms_queue",
             {"character_count INT NOT NULL DEFAULT 0",
              "encoding_type VARCHAR(16) NOT NULL DEFAULT 'GSM-7'",
              "estimated_segments INT NOT NULL DEFAULT 1",
              "twilio_segments INT NULL",
              "carrier VARCHAR(64) NULL",
              "carrier_class VARCHAR(64) NULL",
              usageKind,
              "stuck_reason TEXT NULL",
              "validation_error TEXT NULL",
              "validation_failure_type VARCHAR(64) NULL",
              "twilio_error_code VARCHAR(64) NULL",
              "twilio_error_message TEXT NULL",
              "hard_error BOOLEAN NOT NULL DEFAULT FALSE",
              "manual_retry_count INT NOT NULL DEFAULT 0",
              "last_manual_action VARCHAR(64) NULL",
              "last_manual_action_by VARCHAR(128) NULL",
              "last_manual_action_at DATETIME(6) NULL",
              "deleted_at DATETIME(6) NULL",
              "canceled_at DATETIME(6) NULL",
              "cancel_reason TEXT NULL"});
  // The phone number and body are held here as well as the two ids, which may be null and have no
  // foreign keys. A row can thus describe a message that was not stored, and it stays when a
  // message or queue entry is deleted.
  out.push_back(createTable(
      "sms_validation_events",
      "  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
      "  message_id VARCHAR(36) NULL,\n"
      "  queue_id VARCHAR(36) NULL,\n"
      "  phone_to VARCHAR(32) NOT NULL,\n"
      "  body TEXT NOT NULL,\n"
      "  reason TEXT NOT NULL,\n"
      "  validation_failure_type VARCHAR(64) NOT NULL,\n"
      "  message_category VARCHAR(64) NULL,\n"
      "  requesting_app VARCHAR(128) NULL,\n"
      "  requesting_user VARCHAR(128) NULL,\n"
      "  raw_payload JSON NULL,\n"
      "  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
      "  INDEX idx_sms_validation_created (created_at),\n"
      "  INDEX idx_sms_validation_phone (phone_to)"));
  // The statuses before and after are plain VARCHAR, not the queue's enum, so a later change to
  // that enum leaves the recorded history as it was written.
  out.push_back(createTable(
      "sms_queue_actions",
      "  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
      "  queue_id VARCHAR(36) NULL,\n"
      "  action VARCHAR(64) NOT NULL,\n"
      "  performed_by VARCHAR(128) NOT NULL,\n"
      "  reason TEXT NULL,\n"
      "  before_status VARCHAR(32) NULL,\n"
      "  after_status VARCHAR(32) NULL,\n"
      "  metadata JSON NULL,\n"
      "  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
      "  INDEX idx_sms_queue_actions_queue (queue_id),\n"
      "  INDEX idx_sms_queue_actions_created (created_at)"));
  // pacific_day is a column of its own with no default, so the writer decides which day an event
  // counts for, independently of created_at. The index starts with the day and then the kind,
  // which lets usage for one day and kind be found without reading other days.
  out.push_back(createTable(
      "sms_tmobile_usage_events",
      absl::StrCat("  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
                   "  message_id VARCHAR(36) NULL,\n"
                   "  queue_id VARCHAR(36) NULL,\n"
                   "  phone_to VARCHAR(32) NOT NULL,\n"
                   "  carrier VARCHAR(64) NULL,\n"
                   "  carrier_usage_kind ",
                   kCarrierUsageKindEnum,
                   " NOT NULL,\n"
                   "  segments INT NOT NULL DEFAULT 1,\n"
                   "  event_type VARCHAR(64) NOT NULL,\n"
                   "  twilio_error_code VARCHAR(64) NULL,\n"
                   "  twilio_error_message TEXT NULL,\n"
                   "  pacific_day DATE NOT NULL,\n"
                   "  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
                   "  INDEX idx_sms_tmobile_usage_day_kind (pacific_day, carrier_usage_kind),\n"
                   "  INDEX idx_sms_tmobile_usage_event (event_type, created_at)")));
  return out;
}

// Version 3. The columns are nullable and have no default, so queue rows from before it read as
// NULL, which stays distinct from an explicit 'none'.
std::vector<std::string> deferredConsentFinalization() {
  std::vector<std::string> out;
  addColumns(out, "sms_queue",
             {"consent_finalize_status ENUM('in','out','none') NULL",
              "consent_finalize_source VARCHAR(64) NULL",
              "consent_finalize_metadata JSON NULL",
              "consent_finalized_at DATETIME(6) NULL"});
  return out;
}

// Version 4. Existing consent rows start with manually_opted_out false and the other new columns
// NULL.
std::vector<std::string> manualConsentLock() {
  std::vector<std::string> out;
  addColumns(out, "sms_consent_numbers",
             {"manually_opted_out BOOLEAN NOT NULL DEFAULT FALSE",
              "opt_out_source VARCHAR(64) NULL",
              "opt_in_source VARCHAR(64) NULL",
              "last_inbound_message_sid VARCHAR(64) NULL",
              "last_keyword VARCHAR(128) NULL"});
  // The indexes have to follow addColumns(), because they name columns that it adds.
  out.push_back(
      "CREATE INDEX IF NOT EXISTS idx_sms_consent_manual_opt_out ON "
      "sms_consent_numbers(manually_opted_out)");
  out.push_back(
      "CREATE INDEX IF NOT EXISTS idx_sms_consent_last_sid ON "
      "sms_consent_numbers(last_inbound_message_sid)");
  return out;
}

// The database error with `prefix` in front of its text. Payloads (the
// MariaDB errno, the error kind) travel along so callers can still inspect
// the cause.
Status wrapError(const Status& cause, absl::string_view prefix) {
  // The prefix is joined directly to the message, so it must bring its own separator. A failure in
  // version 3 reads "migration 3 deferred opt-out consent finalization: " followed by the
  // database's text.
  Status wrapped(cause.code(), absl::StrCat(prefix, cause.message()));
  cause.ForEachPayload([&](absl::string_view url, const absl::Cord& payload) {
    wrapped.SetPayload(url, payload);
  });
  return wrapped;
}

// Runs one migration and records it, stopping at the first error. The version row goes in last:
// written earlier, it could mark a migration as done although a later statement failed, and the
// next start would skip the rest.
Status apply(Pool& db, const Migration& m) {
  StatusOr<PooledConn> conn = db.acquire();
  if (!conn.ok()) return conn.status();
  Conn& c = **conn;
  // MariaDB commits implicitly at CREATE and ALTER statements, so the rollbacks below do not undo
  // tables or columns already made. A repeat gets past those through IF NOT EXISTS, or by
  // modifying a column to the same definition again.
  if (Status s = c.begin(); !s.ok()) return s;
  for (const std::string& statement : m.statements) {
    if (Status s = c.execText(statement); !s.ok()) {
      (void)c.rollback();
      return wrapError(s, absl::StrCat("migration ", m.version, " ", m.name, ": "));
    }
  }
  // The version is the table's primary key, so if another process has recorded the same migration
  // in the meantime, this insert fails and the error goes back to migrate().
  StatusOr<SqlResult> recorded =
      c.query("INSERT INTO sms_schema_versions(version, name, applied_at) VALUES (?, ?, "
              "UTC_TIMESTAMP())",
              {int64_t{m.version}, m.name});
  if (!recorded.ok()) {
    (void)c.rollback();
    return recorded.status();
  }
  return c.commit();
}

}  // namespace

// Entries must stand in ascending order, since migrate() walks them as listed and does not sort.
// The highest version must not exceed kSchemaVersion, or the start after it was applied would
// refuse the database as too new. The vector is built on first use and deliberately not freed, so
// references to it stay valid until the process ends.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration>* all = new std::vector<Migration>{
      {1, "initial sms schema", initialSchema()},
      {2, "segment limits manual queue controls", segmentLimitsAndManualControls()},
      {3, "deferred opt-out consent finalization", deferredConsentFinalization()},
      {4, "advanced opt-out manual consent lock", manualConsentLock()},
  };
  return *all;
}

// Answers the highest recorded version, or 0 for a database without any. Gaps go unnoticed: with
// rows 1 and 3 the answer is 3, and migrate() would not run 2.
StatusOr<int> currentSchemaVersion(Pool& db) {
  // The table is looked up first because selecting from a missing one would be an error, whereas a
  // new database is a normal case. DATABASE() limits the lookup to the current schema, so a table
  // of the same name elsewhere on the server does not count.
  StatusOr<SqlResult> table = db.query(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND "
      "table_name = 'sms_schema_versions'");
  if (!table.ok()) return table.status();
  if (table->rows.empty()) return 0;
  StatusOr<SqlResult> max = db.query("SELECT MAX(version) FROM sms_schema_versions");
  if (!max.ok()) return max.status();
  // MAX over an empty table gives one row holding NULL, not zero rows, so the null test is what
  // catches a version table without entries.
  if (max->rows.empty() || max->rows[0].isNull(0)) return 0;
  return static_cast<int>(max->rows[0].i64(0));
}

// Safe to call at every start: when the database is at the newest version, the loop skips every
// entry and nothing is written.
Status migrate(Pool& db) {
  StatusOr<int> current = currentSchemaVersion(db);
  if (!current.ok()) return current.status();
  // Checked before anything is changed, so a binary older than the database leaves the schema as
  // it found it.
  if (*current > kSchemaVersion) {
    return absl::FailedPreconditionError(
        absl::StrFormat("database schema version %d is newer than binary supports %d",
                        *current, kSchemaVersion));
  }
  for (const Migration& m : migrations()) {
    // The version is read once, before the loop. At version 2, entries 1 and 2 are skipped and 3
    // and 4 are applied.
    if (m.version <= *current) continue;
    // Later migrations may build on earlier ones, so a failure ends the run. If 3 succeeds and 4
    // fails, 3 stays recorded and the next start resumes at 4.
    if (Status s = apply(db, m); !s.ok()) return s;
    logf("applied sms schema migration %d: %s", m.version, m.name);
  }
  return absl::OkStatus();
}

}  // namespace lw
