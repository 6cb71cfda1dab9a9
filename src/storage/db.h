// MariaDB access: a small connection pool over Connector/C with prepared
// statements, "?" parameters and results read back as text cells.
#ifndef LARK_WIRE_STORAGE_DB_H_
#define LARK_WIRE_STORAGE_DB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "core/mutex.h"
#include "absl/time/time.h"
#include "core/errors.h"

struct st_mysql;
struct st_mysql_stmt;

namespace lw {

// Connection settings taken from a data source name in the MySQL driver's
// form: user[:password]@tcp(host:port)/dbname?params or @unix(/path)/dbname.
struct Dsn {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  // set for unix(...)
  std::string database;
  std::string charset = "utf8mb4";
  std::string collation;
  // Whole seconds; 0 leaves the client library's default (no limit on
  // reads and writes). The defaults bound every exchange, so a database
  // that vanishes without closing its sockets cannot hold a task for good;
  // "timeout", "readTimeout" and "writeTimeout" in the DSN override them.
  unsigned connectTimeoutSeconds = 10;
  unsigned readTimeoutSeconds = 30;
  unsigned writeTimeoutSeconds = 30;
  // TLS ("tls=true", or any tls file): the server's certificate must chain
  // to tlsCA (the system's CAs when empty) and name the host connected to;
  // a client certificate and its key go together.
  bool tls = false;
  std::string tlsCA;
  std::string tlsCert;
  std::string tlsKey;
};

// Parses `text`; the error never contains the password.
StatusOr<Dsn> parseDsn(std::string_view text);

// A statement parameter. absl::Time binds as a UTC DATETIME(6).
struct SqlNull {};
using SqlParam = std::variant<SqlNull, int64_t, double, std::string, bool, absl::Time>;
using SqlParams = std::vector<SqlParam>;

inline SqlParam nullIfEmpty(std::string_view s) {
  if (s.empty()) return SqlNull{};
  return std::string(s);
}

// The most values a read puts in one IN list over a non-unique index. The
// server estimates a longer list (beyond its eq_range_index_dive_limit,
// 200 by default) from index statistics, and on a column whose statistics
// are stale or skewed it then reads the whole index instead of the ranges.
inline constexpr size_t kMaxInListValues = 100;

// "?, ?, ?" with `n` marks, for an IN list or a row of values.
std::string placeholders(size_t n);
// `rows` copies of `row` joined by ", ", for a multi-row VALUES.
std::string repeatedRows(std::string_view row, size_t rows);

// One row of a result; cells are the server's text forms, NULL as nullopt.
class SqlRow {
 public:
  SqlRow(const std::vector<std::string>* columns,
         std::vector<std::optional<std::string>> cells)
      : columns_(columns), cells_(std::move(cells)) {}

  size_t size() const { return cells_.size(); }
  bool isNull(size_t i) const { return !cells_[i].has_value(); }
  const std::optional<std::string>& cell(size_t i) const { return cells_[i]; }
  // Text, "" for NULL.
  std::string str(size_t i) const { return cells_[i].value_or(""); }
  // Integer (0 for NULL or unreadable). Booleans read as 0 or 1.
  int64_t i64(size_t i) const;
  double f64(size_t i) const;
  bool boolean(size_t i) const { return i64(i) != 0; }
  // DATETIME/DATE read as UTC; nullopt for NULL.
  std::optional<absl::Time> time(size_t i) const;

  // The same by column name (the first column of that name).
  size_t index(std::string_view column) const;
  bool has(std::string_view column) const;
  bool isNull(std::string_view c) const { return isNull(index(c)); }
  std::string str(std::string_view c) const { return str(index(c)); }
  int64_t i64(std::string_view c) const { return i64(index(c)); }
  double f64(std::string_view c) const { return f64(index(c)); }
  bool boolean(std::string_view c) const { return boolean(index(c)); }
  std::optional<absl::Time> time(std::string_view c) const { return time(index(c)); }
  const std::optional<std::string>& cell(std::string_view c) const { return cell(index(c)); }

 private:
  const std::vector<std::string>* columns_;
  std::vector<std::optional<std::string>> cells_;
};

struct SqlResult {
  std::shared_ptr<std::vector<std::string>> columns;
  std::vector<SqlRow> rows;
  uint64_t affectedRows = 0;
  uint64_t insertId = 0;
};

// Parses "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as UTC.
std::optional<absl::Time> parseSqlTime(std::string_view text);

// MariaDB's error number carried by a database error, or 0.
unsigned sqlErrno(const Status& status);

// One open connection. Not safe for concurrent use; the pool hands it to one
// task at a time.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static StatusOr<std::unique_ptr<Conn>> open(const Dsn& dsn);

  StatusOr<SqlResult> query(std::string_view sql, const SqlParams& params = {});
  // Affected rows of a statement that returns none.
  StatusOr<uint64_t> exec(std::string_view sql, const SqlParams& params = {});
  // A statement without parameters over the text protocol (DDL, BEGIN...).
  Status execText(std::string_view sql);

  Status begin() { return execText("START TRANSACTION"); }
  Status commit() { return execText("COMMIT"); }
  Status rollback() { return execText("ROLLBACK"); }
  Status ping();

  // Whether the server reports an open transaction on this connection.
  bool inTransaction() const;

  absl::Time openedAt() const { return openedAt_; }
  bool broken() const { return broken_; }

 private:
  explicit Conn(st_mysql* mysql);
  // On a Galera node, waits until the node has applied every write the
  // cluster committed so far; nothing elsewhere.
  Status catchUpWithCluster();
  StatusOr<st_mysql_stmt*> prepare(std::string_view sql);
  Status connError();
  void forgetStatements();

  st_mysql* mysql_;
  std::unordered_map<std::string, st_mysql_stmt*> statements_;
  absl::Time openedAt_;
  bool broken_ = false;
};

class Pool;

// A connection borrowed from the pool; returned when this goes away.
class PooledConn {
 public:
  PooledConn(Pool* pool, std::unique_ptr<Conn> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  PooledConn(PooledConn&&) = default;
  PooledConn& operator=(PooledConn&&) = default;
  ~PooledConn();
  Conn* operator->() { return conn_.get(); }
  Conn& operator*() { return *conn_; }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

struct PoolLimits {
  int maxIdle = 5;
  int maxOpen = 20;
  absl::Duration maxLifetime = absl::Minutes(5);
  // How long acquire waits for a free slot when maxOpen are in use before
  // it gives up with an ErrorKind::kBusy error.
  absl::Duration maxWait = absl::Seconds(5);
};

// What a pool holds at one moment, and how often a borrower had to wait.
struct PoolCounts {
  int open = 0;    // connections open or being opened
  int inUse = 0;   // of those, lent out (or being opened for a borrower)
  uint64_t waits = 0;  // acquires that waited for a free slot, since start
};

// Connections to one database, opened when needed up to maxOpen and kept
// idle up to maxIdle.
//
// Owns: the idle connections. Thread-safe.
class Pool {
 public:
  // Parses the DSN; connects lazily.
  static StatusOr<std::unique_ptr<Pool>> open(std::string_view dsn);
  // The same without read and write time-outs: for schema changes at
  // start-up, which on a large table can outlast the bound meant for
  // requests.
  static StatusOr<std::unique_ptr<Pool>> openForSchemaChanges(std::string_view dsn);
  // A pool on settings already parsed (and perhaps changed).
  static std::unique_ptr<Pool> openParsed(Dsn dsn);
  ~Pool();

  void setLimits(PoolLimits limits);
  Status ping();

  // Waits for a free slot when maxOpen connections are in use, at most
  // limits.maxWait; then fails with an ErrorKind::kBusy error that carries
  // no database text.
  StatusOr<PooledConn> acquire();

  // One statement on any pooled connection.
  StatusOr<SqlResult> query(std::string_view sql, const SqlParams& params = {});
  StatusOr<uint64_t> exec(std::string_view sql, const SqlParams& params = {});

  // Runs `fn` inside a transaction and commits. A deadlock (1213) or lock
  // wait time-out (1205) anywhere in it (a Galera certification conflict
  // included, which COMMIT reports as a deadlock) rolls back and runs `fn`
  // again, a few times with a short random pause; so does a connection lost
  // (ErrorKind::kUnavailable) before COMMIT was sent, on a new connection
  // after a longer pause. A connection lost during COMMIT returns its
  // kUnavailable error: the outcome is unknown. Any other error rolls back
  // and returns.
  Status withTx(const std::function<Status(Conn&)>& fn);

  const Dsn& dsn() const { return dsn_; }
  int openCount();
  PoolCounts counts();

 private:
  friend class PooledConn;
  explicit Pool(Dsn dsn) : dsn_(std::move(dsn)) {}
  void release(std::unique_ptr<Conn> conn);
  static bool mayRunAgain(const Status& failure, bool committing);
  static void pauseBeforeRunningAgain(const Status& failure, int attempt);

  Dsn dsn_;
  Mutex mu_;
  CondVar freed_;  // a connection went back or a slot opened
  PoolLimits limits_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Conn>> idle_ ABSL_GUARDED_BY(mu_);
  int open_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t waits_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_DB_H_
