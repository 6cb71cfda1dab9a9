# Starts a private MariaDB server in a data folder of its own.
# Usage: start_mariadb DATADIR PORT  (sets MARIADB_PID, MARIADB_SOCKET)
# The server listens on 127.0.0.1:PORT and has a user lark_wire without a
# password that may create databases; stop it with stop_mariadb.

find_mariadbd() {
  for c in mariadbd mysqld /usr/sbin/mariadbd /usr/sbin/mysqld; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return; fi
  done
  echo "mariadbd not found; run scripts/setup" >&2
  return 1
}

start_mariadb() {
  local datadir="$1" port="$2"
  local server; server=$(find_mariadbd) || return 1
  mkdir -p "$datadir"
  datadir=$(cd "$datadir" && pwd)
  MARIADB_SOCKET="$datadir/mysqld.sock"
  local user_args=()
  [[ $(id -u) -eq 0 ]] && user_args=(--user=root)
  if [[ ! -d "$datadir/mysql" ]]; then
    mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$datadir" \
      --auth-root-authentication-method=socket --skip-test-db >"$datadir/install.log" 2>&1 || {
      cat "$datadir/install.log" >&2; return 1; }
  fi
  "$server" --no-defaults "${user_args[@]}" --datadir="$datadir" --socket="$MARIADB_SOCKET" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --pid-file="$datadir/mysqld.pid" --log-error="$datadir/error.log" \
    --innodb-buffer-pool-size=256M --max-connections=500 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci &
  MARIADB_PID=$!
  for _ in $(seq 1 300); do
    if mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" -e 'SELECT 1' >/dev/null 2>&1; then
      mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" -e "
        CREATE USER IF NOT EXISTS 'lark_wire'@'127.0.0.1';
        CREATE USER IF NOT EXISTS 'lark_wire'@'localhost';
        GRANT ALL PRIVILEGES ON *.* TO 'lark_wire'@'127.0.0.1';
        GRANT ALL PRIVILEGES ON *.* TO 'lark_wire'@'localhost';
        CREATE DATABASE IF NOT EXISTS lark_wire;"
      return 0
    fi
    if ! kill -0 "$MARIADB_PID" 2>/dev/null; then
      echo "MariaDB did not start; see $datadir/error.log" >&2
      tail -20 "$datadir/error.log" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "MariaDB did not answer in time" >&2
  return 1
}

stop_mariadb() {
  if [[ -n "${MARIADB_PID:-}" ]] && kill -0 "$MARIADB_PID" 2>/dev/null; then
    kill "$MARIADB_PID" 2>/dev/null || true
    wait "$MARIADB_PID" 2>/dev/null || true
  fi
}
