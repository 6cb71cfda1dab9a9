/*
 * Brings the database to the shape that applications need: four tables of their own, then an
 * app_id column on sms_queue and sms_messages, then indexes on that column.
 * ensureApplicationTables runs the statements in array order and stops at the first failure. Each
 * one skips what already exists, so a run can be repeated from the start. sms_queue and
 * sms_messages must exist beforehand.
 */
#include "storage/application_tables.h"

#include <string>

namespace lw {
namespace {

// IF NOT EXISTS compares names only: editing a column here does not alter a table already created,
// which takes a further statement. The ALTERs must precede the indexes that name app_id; their IF
// NOT EXISTS form is MariaDB syntax. Application names are unique regardless of case, so "Shop"
// and "shop" collide, whereas key prefixes compare byte by byte. No foreign keys tie the tables
// together, so deleting an application leaves its keys, audit rows and usage behind.
constexpr const char* kStatements[] = {
    "CREATE TABLE IF NOT EXISTS sms_applications ("
    "  id VARCHAR(36) NOT NULL PRIMARY KEY,"
    "  name VARCHAR(128) NOT NULL,"
    "  messages_per_second DOUBLE NULL,"
    "  messages_per_day INT NULL,"
    "  default_callback_url VARCHAR(2048) NULL,"
    "  callback_signing_secret VARCHAR(255) NULL,"
    "  created_at DATETIME(6) NOT NULL,"
    "  updated_at DATETIME(6) NOT NULL,"
    "  UNIQUE KEY uq_sms_applications_name (name)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
    "CREATE TABLE IF NOT EXISTS sms_application_keys ("
    "  prefix VARCHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL PRIMARY KEY,"
    "  application_id VARCHAR(36) NOT NULL,"
    "  key_hash CHAR(64) CHARACTER SET ascii NOT NULL,"
    "  scopes VARCHAR(64) NOT NULL,"
    "  created_at DATETIME(6) NOT NULL,"
    "  created_by VARCHAR(255) NULL,"
    "  revoked_at DATETIME(6) NULL,"
    "  revoked_by VARCHAR(255) NULL,"
    "  KEY idx_sms_application_keys_app (application_id)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
    "CREATE TABLE IF NOT EXISTS sms_application_audit ("
    "  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    "  application_id VARCHAR(36) NOT NULL,"
    "  action VARCHAR(32) NOT NULL,"
    "  key_prefix VARCHAR(16) NULL,"
    "  performed_by VARCHAR(255) NOT NULL,"
    "  details TEXT NULL,"
    "  created_at DATETIME(6) NOT NULL,"
    "  KEY idx_sms_application_audit_app (application_id, created_at)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
    "CREATE TABLE IF NOT EXISTS sms_application_daily_usage ("
    "  application_id VARCHAR(36) NOT NULL,"
    "  usage_day DATE NOT NULL,"
    "  messages INT NOT NULL DEFAULT 0,"
    "  PRIMARY KEY (application_id, usage_day)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
    "ALTER TABLE sms_queue ADD COLUMN IF NOT EXISTS app_id VARCHAR(36) NOT NULL DEFAULT ''",
    "ALTER TABLE sms_messages ADD COLUMN IF NOT EXISTS app_id VARCHAR(36) NOT NULL DEFAULT ''",
    // One application's due items in claim order, so the worker finds the
    // head of each application without reading another's backlog.
    "CREATE INDEX IF NOT EXISTS idx_sms_queue_app_claim_order ON "
    "sms_queue(app_id, status, priority, next_attempt_at, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_sms_messages_app_direction_created ON "
    "sms_messages(app_id, direction, created_at)",
};

}  // namespace

Status ensureApplicationTables(Pool& db) {
  for (const char* statement : kStatements) {
    StatusOr<PooledConn> conn = db.acquire();
    if (!conn.ok()) return conn.status();
    if (Status s = (*conn)->execText(statement); !s.ok()) {
      // Keeps the original code, so callers can still tell kinds of failure apart. Statements that
      // already ran stay in effect, since DDL commits by itself.
      return Status(s.code(), "ensure application tables: " + std::string(s.message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace lw
