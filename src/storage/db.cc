#include "storage/db.h"

#include <mysql.h>

#include <cstring>
#include <random>
#include <thread>

#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "storage/db_tls.h"

namespace lw {
namespace {

constexpr char kErrnoPayload[] = "lark-wire/mysql-errno";
constexpr size_t kMaxCachedStatements = 256;
constexpr int kTxAttempts = 5;
// One causal read: it returns once this node has applied every write the
// cluster committed before it, wherever it was made. Every connection is
// new after a failover, so from its first statement on it sees what the
// failed node committed; later statements need no wait while every
// instance writes through this one node (see README, "Galera").
constexpr char kCatchUpWithCluster[] = "SET STATEMENT wsrep_sync_wait = 1 FOR SELECT 1";
constexpr char kSessionSettings[] =
    "SET time_zone = '+00:00', sql_mode = "
    "'STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,"
    "NO_ENGINE_SUBSTITUTION'";

// Errors that say the server is gone or not ready for work, not that the
// statement was wrong: the client library's lost and refused connections,
// a server shutting down or killing the connection, and a Galera node that
// left the cluster's primary component (1047, "WSREP has not yet prepared
// node for application use").
bool isUnavailable(unsigned code) {
  switch (code) {
    case 1047: case 1053: case 1927: case 2002: case 2003: case 2006: case 2013: case 2055:
      return true;
    default:
      return false;
  }
}

Status dbError(unsigned code, absl::string_view sqlstate, absl::string_view message) {
  Status status = makeError(isUnavailable(code) ? ErrorKind::kUnavailable : ErrorKind::kDatabase,
                            code ? absl::StrCat("Error ", code, " (", sqlstate, "): ", message)
                                 : std::string(message));
  status.SetPayload(kErrnoPayload, absl::Cord(std::to_string(code)));
  return status;
}

bool isConnectionLost(unsigned code) {
  return code == 2006 || code == 2013 || code == 2055;
}

struct ParamBuffers {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<signed char> bools;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

void bindParams(const SqlParams& params, ParamBuffers& b) {
  size_t n = params.size();
  b.binds.assign(n, MYSQL_BIND{});
  b.ints.assign(n, 0);
  b.doubles.assign(n, 0);
  b.bools.assign(n, 0);
  b.times.assign(n, MYSQL_TIME{});
  b.lengths.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    MYSQL_BIND& bind = b.binds[i];
    const SqlParam& p = params[i];
    if (std::holds_alternative<SqlNull>(p)) {
      bind.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* v = std::get_if<int64_t>(&p)) {
      b.ints[i] = *v;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &b.ints[i];
    } else if (auto* d = std::get_if<double>(&p)) {
      b.doubles[i] = *d;
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &b.doubles[i];
    } else if (auto* s = std::get_if<std::string>(&p)) {
      b.lengths[i] = s->size();
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(s->data());
      bind.buffer_length = s->size();
      bind.length = &b.lengths[i];
    } else if (auto* flag = std::get_if<bool>(&p)) {
      b.bools[i] = *flag ? 1 : 0;
      bind.buffer_type = MYSQL_TYPE_TINY;
      bind.buffer = &b.bools[i];
    } else if (auto* t = std::get_if<absl::Time>(&p)) {
      absl::CivilSecond cs = absl::ToCivilSecond(*t, absl::UTCTimeZone());
      MYSQL_TIME& mt = b.times[i];
      mt.year = cs.year();
      mt.month = cs.month();
      mt.day = cs.day();
      mt.hour = cs.hour();
      mt.minute = cs.minute();
      mt.second = cs.second();
      absl::Duration frac = *t - absl::FromCivil(cs, absl::UTCTimeZone());
      mt.second_part = absl::ToInt64Microseconds(frac);
      mt.time_type = MYSQL_TIMESTAMP_DATETIME;
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &mt;
    }
  }
}

}  // namespace

unsigned sqlErrno(const Status& status) {
  auto payload = status.GetPayload(kErrnoPayload);
  unsigned code = 0;
  if (payload.has_value()) (void)absl::SimpleAtoi(std::string(*payload), &code);
  return code;
}

std::optional<absl::Time> parseSqlTime(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (text.size() < 10) return std::nullopt;
  auto num = [&](size_t pos, size_t len, int* out) {
    return pos + len <= text.size() &&
           absl::SimpleAtoi(absl::string_view(text.data() + pos, len), out);
  };
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d)) return std::nullopt;
  int64_t micros = 0;
  if (text.size() >= 19) {
    if (!num(11, 2, &h) || !num(14, 2, &mi) || !num(17, 2, &s)) return std::nullopt;
    if (text.size() > 20 && text[19] == '.') {
      std::string frac(text.substr(20, 6));
      frac.resize(6, '0');
      if (!absl::SimpleAtoi(frac, &micros)) return std::nullopt;
    }
  }
  absl::CivilSecond cs(y, mo, d, h, mi, s);
  return absl::FromCivil(cs, absl::UTCTimeZone()) + absl::Microseconds(micros);
}

int64_t SqlRow::i64(size_t i) const {
  if (!cells_[i]) return 0;
  int64_t v = 0;
  if (absl::SimpleAtoi(*cells_[i], &v)) return v;
  double d = 0;
  if (absl::SimpleAtod(*cells_[i], &d)) return static_cast<int64_t>(d);
  return 0;
}

double SqlRow::f64(size_t i) const {
  double v = 0;
  if (cells_[i]) (void)absl::SimpleAtod(*cells_[i], &v);
  return v;
}

std::optional<absl::Time> SqlRow::time(size_t i) const {
  if (!cells_[i]) return std::nullopt;
  return parseSqlTime(*cells_[i]);
}

bool SqlRow::has(std::string_view column) const {
  for (const std::string& name : *columns_) {
    if (name == column) return true;
  }
  return false;
}

size_t SqlRow::index(std::string_view column) const {
  for (size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return i;
  }
  // A misspelt column is a programming error; fail loudly in every build.
  std::fprintf(stderr, "no column %.*s in result\n", static_cast<int>(column.size()),
               column.data());
  std::abort();
}

Conn::Conn(st_mysql* mysql) : mysql_(mysql), openedAt_(absl::Now()) {}

Conn::~Conn() {
  forgetStatements();
  mysql_close(mysql_);
}

void Conn::forgetStatements() {
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  statements_.clear();
}

StatusOr<std::unique_ptr<Conn>> Conn::open(const Dsn& dsn) {
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql) return dbError(0, "", "out of memory");
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
  if (dsn.connectTimeoutSeconds) {
    mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &dsn.connectTimeoutSeconds);
  }
  if (dsn.readTimeoutSeconds) mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &dsn.readTimeoutSeconds);
  if (dsn.writeTimeoutSeconds) mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &dsn.writeTimeoutSeconds);
  my_bool off = 0;
  mysql_options(mysql, MYSQL_OPT_RECONNECT, &off);
  applyTlsOptions(mysql, dsn);
  const char* socket = dsn.socket.empty() ? nullptr : dsn.socket.c_str();
  if (!mysql_real_connect(mysql, dsn.host.c_str(), dsn.user.c_str(),
                          dsn.password.empty() ? nullptr : dsn.password.c_str(),
                          dsn.database.empty() ? nullptr : dsn.database.c_str(),
                          dsn.port, socket, 0)) {
    Status err = dbError(mysql_errno(mysql), mysql_sqlstate(mysql), connectErrorText(mysql, dsn));
    mysql_close(mysql);
    return err;
  }
  std::unique_ptr<Conn> conn(new Conn(mysql));
  // Column defaults and ON UPDATE stamps then follow UTC like every time the
  // service writes itself. The strict mode is the connection's own, whatever
  // the server's global setting: a value too long for its column, an enum
  // value that does not exist or a bad date fails the statement instead of
  // being cut or zeroed silently.
  if (Status s = conn->execText(kSessionSettings); !s.ok()) return s;
  if (!dsn.collation.empty()) {
    std::string names = absl::StrCat("SET NAMES ", dsn.charset, " COLLATE ", dsn.collation);
    if (Status s = conn->execText(names); !s.ok()) return s;
  }
  if (Status s = conn->catchUpWithCluster(); !s.ok()) return s;
  return conn;
}

Status Conn::catchUpWithCluster() {
  // A server without Galera has no such variable: nothing to wait for.
  StatusOr<SqlResult> wsrep = query("SELECT @@wsrep_on");
  if (!wsrep.ok() || wsrep->rows.empty() || wsrep->rows[0].i64(0) != 1) return absl::OkStatus();
  return execText(kCatchUpWithCluster);
}

Status Conn::connError() {
  unsigned code = mysql_errno(mysql_);
  if (isConnectionLost(code)) broken_ = true;
  return dbError(code, mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Status Conn::execText(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return connError();
  // Drain any result so the connection stays usable.
  if (MYSQL_RES* res = mysql_store_result(mysql_)) mysql_free_result(res);
  return absl::OkStatus();
}

Status Conn::ping() {
  if (mysql_ping(mysql_) != 0) return connError();
  return absl::OkStatus();
}

bool Conn::inTransaction() const {
  unsigned int status = 0;
  if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

StatusOr<st_mysql_stmt*> Conn::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) return it->second;
  if (statements_.size() >= kMaxCachedStatements) forgetStatements();
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) return connError();
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    unsigned code = mysql_stmt_errno(stmt);
    if (isConnectionLost(code)) broken_ = true;
    Status err = dbError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
    mysql_stmt_close(stmt);
    return err;
  }
  statements_.emplace(std::move(key), stmt);
  return stmt;
}

StatusOr<SqlResult> Conn::query(std::string_view sql, const SqlParams& params) {
  StatusOr<MYSQL_STMT*> prepared = prepare(sql);
  if (!prepared.ok()) return prepared.status();
  MYSQL_STMT* stmt = *prepared;
  auto stmtError = [&]() {
    unsigned code = mysql_stmt_errno(stmt);
    if (isConnectionLost(code)) broken_ = true;
    Status err = dbError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
    mysql_stmt_free_result(stmt);
    mysql_stmt_reset(stmt);
    return err;
  };

  if (mysql_stmt_param_count(stmt) != params.size()) {
    return dbError(0, "", absl::StrCat("statement wants ", mysql_stmt_param_count(stmt),
                                       " parameters, got ", params.size()));
  }
  ParamBuffers pb;
  bindParams(params, pb);
  if (!params.empty() && mysql_stmt_bind_param(stmt, pb.binds.data()) != 0) return stmtError();
  if (mysql_stmt_execute(stmt) != 0) return stmtError();

  SqlResult result;
  result.columns = std::make_shared<std::vector<std::string>>();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) {
    result.affectedRows = mysql_stmt_affected_rows(stmt);
    result.insertId = mysql_stmt_insert_id(stmt);
    return result;
  }
  unsigned ncols = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < ncols; ++i) result.columns->emplace_back(fields[i].name);
  mysql_free_result(meta);

  if (mysql_stmt_store_result(stmt) != 0) return stmtError();
  constexpr size_t kInline = 128;
  std::vector<MYSQL_BIND> binds(ncols, MYSQL_BIND{});
  std::vector<std::string> buffers(ncols, std::string(kInline, '\0'));
  std::vector<unsigned long> lengths(ncols, 0);
  std::vector<my_bool> nulls(ncols, 0);
  std::vector<my_bool> errors(ncols, 0);
  for (unsigned i = 0; i < ncols; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = kInline;
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmtError();
  result.rows.reserve(mysql_stmt_num_rows(stmt));
  while (true) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return stmtError();
    std::vector<std::optional<std::string>> cells(ncols);
    for (unsigned i = 0; i < ncols; ++i) {
      if (nulls[i]) continue;
      if (lengths[i] <= kInline) {
        cells[i] = std::string(buffers[i].data(), lengths[i]);
        continue;
      }
      // Long cells are fetched again into a buffer of their full size.
      std::string big(lengths[i], '\0');
      MYSQL_BIND col{};
      unsigned long got = 0;
      col.buffer_type = MYSQL_TYPE_STRING;
      col.buffer = big.data();
      col.buffer_length = big.size();
      col.length = &got;
      if (mysql_stmt_fetch_column(stmt, &col, i, 0) != 0) return stmtError();
      big.resize(got);
      cells[i] = std::move(big);
    }
    result.rows.emplace_back(result.columns.get(), std::move(cells));
  }
  mysql_stmt_free_result(stmt);
  return result;
}

StatusOr<uint64_t> Conn::exec(std::string_view sql, const SqlParams& params) {
  StatusOr<SqlResult> r = query(sql, params);
  if (!r.ok()) return r.status();
  return r->affectedRows;
}

PooledConn::~PooledConn() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

StatusOr<std::unique_ptr<Pool>> Pool::open(std::string_view dsn) {
  StatusOr<Dsn> parsed = parseDsn(dsn);
  if (!parsed.ok()) return parsed.status();
  return std::unique_ptr<Pool>(new Pool(*std::move(parsed)));
}

StatusOr<std::unique_ptr<Pool>> Pool::openForSchemaChanges(std::string_view dsn) {
  StatusOr<Dsn> parsed = parseDsn(dsn);
  if (!parsed.ok()) return parsed.status();
  parsed->readTimeoutSeconds = 0;
  parsed->writeTimeoutSeconds = 0;
  return std::unique_ptr<Pool>(new Pool(*std::move(parsed)));
}

std::unique_ptr<Pool> Pool::openParsed(Dsn dsn) {
  return std::unique_ptr<Pool>(new Pool(std::move(dsn)));
}

Pool::~Pool() = default;

void Pool::setLimits(PoolLimits limits) {
  MutexLock lock(&mu_);
  limits_ = limits;
}

int Pool::openCount() {
  MutexLock lock(&mu_);
  return open_;
}

PoolCounts Pool::counts() {
  MutexLock lock(&mu_);
  return {.open = open_, .inUse = open_ - static_cast<int>(idle_.size()), .waits = waits_};
}

StatusOr<PooledConn> Pool::acquire() {
  mu_.lock();
  bool waited = false;
  // A wait beyond a day stands for no bound.
  const bool bounded = limits_.maxWait < absl::Hours(24);
  const absl::Time deadline = absl::Now() + limits_.maxWait;
  while (true) {
    while (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (absl::Now() - conn->openedAt() < limits_.maxLifetime) {
        mu_.unlock();
        return PooledConn(this, std::move(conn));
      }
      --open_;
      mu_.unlock();
      conn.reset();  // closing talks to the server: not under the lock
      mu_.lock();
    }
    if (limits_.maxOpen <= 0 || open_ < limits_.maxOpen) break;
    if (!waited) ++waits_;
    waited = true;
    if (!bounded) {
      freed_.wait(&mu_);
      continue;
    }
    if (freed_.waitWithDeadline(&mu_, deadline) && idle_.empty() &&
        open_ >= limits_.maxOpen) {
      const absl::Duration bound = limits_.maxWait;
      mu_.unlock();
      return makeError(ErrorKind::kBusy, absl::StrCat("database busy: no connection free within ",
                                                      absl::FormatDuration(bound)));
    }
  }
  ++open_;
  mu_.unlock();
  StatusOr<std::unique_ptr<Conn>> conn = Conn::open(dsn_);
  if (!conn.ok()) {
    MutexLock lock(&mu_);
    --open_;
    freed_.signal();
    return conn.status();
  }
  return PooledConn(this, *std::move(conn));
}

void Pool::release(std::unique_ptr<Conn> conn) {
  // A transaction left open by an error path must not leak its locks and
  // uncommitted rows into the next borrower's work.
  bool clean = conn->broken() || !conn->inTransaction() || conn->rollback().ok();
  std::vector<std::unique_ptr<Conn>> stale;
  {
    MutexLock lock(&mu_);
    // A lost connection most often means its server went away: the idle
    // ones to it are lost too, and would each fail one borrower more.
    if (conn->broken()) {
      open_ -= static_cast<int>(idle_.size());
      stale.swap(idle_);
    }
    bool keep = clean && !conn->broken() &&
                absl::Now() - conn->openedAt() < limits_.maxLifetime &&
                static_cast<int>(idle_.size()) < limits_.maxIdle;
    if (keep) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    freed_.signal();
  }
  conn.reset();  // closing talks to the server: not under the lock
  stale.clear();
}

Status Pool::ping() {
  StatusOr<PooledConn> conn = acquire();
  if (!conn.ok()) return conn.status();
  return (*conn)->ping();
}

StatusOr<SqlResult> Pool::query(std::string_view sql, const SqlParams& params) {
  StatusOr<PooledConn> conn = acquire();
  if (!conn.ok()) return conn.status();
  return (*conn)->query(sql, params);
}

StatusOr<uint64_t> Pool::exec(std::string_view sql, const SqlParams& params) {
  StatusOr<PooledConn> conn = acquire();
  if (!conn.ok()) return conn.status();
  return (*conn)->exec(sql, params);
}

Status Pool::withTx(const std::function<Status(Conn&)>& fn) {
  Status last;
  for (int attempt = 0; attempt < kTxAttempts; ++attempt) {
    bool committing = false;
    StatusOr<PooledConn> conn = acquire();
    if (conn.ok()) {
      Conn& c = **conn;
      last = c.begin();
      if (last.ok()) last = fn(c);
      if (last.ok()) {
        committing = true;
        last = c.commit();
      }
      if (last.ok()) return last;
      if (!c.broken()) (void)c.rollback();
    } else {
      last = conn.status();
    }
    if (!mayRunAgain(last, committing)) return last;
    pauseBeforeRunningAgain(last, attempt);
  }
  return last;
}

std::string placeholders(size_t n) { return repeatedRows("?", n); }

std::string repeatedRows(std::string_view row, size_t rows) {
  std::string out;
  out.reserve((row.size() + 2) * rows);
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) out += ", ";
    out += row;
  }
  return out;
}

bool Pool::mayRunAgain(const Status& failure, bool committing) {
  // A deadlock or lock wait time-out rolled the transaction back; so does a
  // Galera certification conflict, which COMMIT reports as a deadlock.
  const unsigned code = sqlErrno(failure);
  if (code == 1213 || code == 1205) return true;
  // A connection lost before COMMIT was sent took the transaction with it;
  // lost during COMMIT, the outcome is unknown and the caller must say so.
  return isKind(failure, ErrorKind::kUnavailable) && !committing;
}

void Pool::pauseBeforeRunningAgain(const Status& failure, int attempt) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  if (isKind(failure, ErrorKind::kUnavailable)) {
    // Long enough, all attempts together (about 2 s), for a proxy to mark
    // a failed node down and send new connections to another.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 << attempt));
    return;
  }
  // Random pauses keep two victims of one deadlock from meeting again.
  std::uniform_int_distribution<int> pause(2, 20 * (attempt + 1) - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(pause(gen)));
}

}  // namespace lw
