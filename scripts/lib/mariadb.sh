# Starts a private MariaDB server in a data folder of its own.
#
#   start_mariadb DATADIR PORT [PATTERN...]
#
# The server listens on 127.0.0.1:PORT and on a socket in DATADIR. It runs
# as the invoking user, or as the system user mysql when that is root (the
# data folders are made mysql's). Its one application account, lark_wire
# (from 127.0.0.1 and localhost), has a password made on the first start
# and kept next to DATADIR in mariadb.password (readable by the owner only),
# and privileges on the database lark_wire and on the databases whose names
# match each PATTERN (a LIKE pattern, e.g. 'lwt\_%' for the tests' own
# databases) and nowhere else. LOAD DATA and SELECT ... INTO OUTFILE may
# only use the folder mariadb-files next to DATADIR (secure_file_priv).
# root connects through the socket only, as the operating system's root.
#
# Its InnoDB buffer pool is MARIADB_BUFFER_POOL_SIZE (default 256M, what the
# tests need).
#
# Sets MARIADB_PID, MARIADB_SOCKET, MARIADB_PORT and MARIADB_PASSWORD;
# mariadb_dsn names the account's DSN; stop the server with stop_mariadb.

find_mariadbd() {
  for c in mariadbd mysqld /usr/sbin/mariadbd /usr/sbin/mysqld; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return; fi
  done
  echo "mariadbd not found; run scripts/setup" >&2
  return 1
}

# The DSN of the lark_wire account for database $1 (may be empty) with the
# parameters $2 (e.g. "?parseTime=true"). The password is hex: nothing to
# escape.
mariadb_dsn() {
  echo "lark_wire:$MARIADB_PASSWORD@tcp(127.0.0.1:$MARIADB_PORT)/${1:-}${2:-}"
}

# A statement as root, through the socket.
mariadb_root() {
  mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" "$@"
}

# The password kept in file $1, made on first use.
_mariadb_password() {
  local file="$1"
  if [[ ! -s "$file" ]]; then
    (umask 077 && od -An -tx1 -N24 /dev/urandom | tr -d ' \n' >"$file.new" && mv "$file.new" "$file")
  fi
  chmod 600 "$file"
  tr -d ' \n' <"$file"
}

# Makes folder $1 and what it holds the server user's ($2; empty: ours).
_mariadb_own() {
  mkdir -p "$1"
  [[ -n "$2" ]] && chown -R "$2:$2" "$1"
  chmod 700 "$1"
}

start_mariadb() {
  local datadir="$1" port="$2"; shift 2
  local patterns=("$@")
  local server; server=$(find_mariadbd) || return 1
  mkdir -p "$datadir"
  datadir=$(cd "$datadir" && pwd)
  local parent; parent=$(dirname "$datadir")
  local files="$parent/mariadb-files" tmp="$parent/mariadb-tmp"
  MARIADB_SOCKET="$datadir/mysqld.sock"
  MARIADB_PORT="$port"
  MARIADB_PASSWORD=$(_mariadb_password "$parent/mariadb.password")

  local run_as="" user_args=()
  if [[ $(id -u) -eq 0 ]]; then
    run_as=mysql
    user_args=(--user=mysql)
    # The server's user passes through the folder holding its data (it
    # cannot list it: the token and password files next to it stay ours).
    [[ "$(stat -c %U "$parent")" == root ]] && chmod o+x "$parent"
    if ! runuser -u mysql -- test -x "$parent"; then
      # A checkout under a private folder (/root, say): the data goes to a
      # folder of this checkout's own under /var/lib instead.
      local moved
      moved="/var/lib/lark-wire-local/$(printf %s "$datadir" | sha1sum | cut -c1-16)"
      echo "MariaDB: the user mysql cannot reach $parent; its data is in $moved" >&2
      mkdir -p "$moved"
      chmod 711 /var/lib/lark-wire-local "$moved"
      datadir="$moved/mariadb"
      files="$moved/mariadb-files"
      tmp="$moved/mariadb-tmp"
      MARIADB_SOCKET="$datadir/mysqld.sock"
      parent="$moved"
    fi
  fi
  _mariadb_own "$datadir" "$run_as"
  _mariadb_own "$files" "$run_as"
  # Temporary tables in a folder of its own, not the machine's /tmp.
  _mariadb_own "$tmp" "$run_as"

  if [[ ! -d "$datadir/mysql" ]]; then
    mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$datadir" --tmpdir="$tmp" \
      --auth-root-authentication-method=socket --skip-test-db >"$parent/mariadb-install.log" 2>&1 || {
      cat "$parent/mariadb-install.log" >&2; return 1; }
  fi
  "$server" --no-defaults "${user_args[@]}" --datadir="$datadir" --socket="$MARIADB_SOCKET" \
    --tmpdir="$tmp" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --secure-file-priv="$files" \
    --pid-file="$datadir/mysqld.pid" --log-error="$datadir/error.log" \
    --innodb-buffer-pool-size="${MARIADB_BUFFER_POOL_SIZE:-256M}" --max-connections=500 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci &
  MARIADB_PID=$!
  for _ in $(seq 1 300); do
    if mariadb_root -e 'SELECT 1' >/dev/null 2>&1; then
      _mariadb_accounts "${patterns[@]}"
      return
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

# The lark_wire account as start_mariadb describes it, whatever an earlier
# start (or an older version of this script) left: its password is set
# again and every other privilege taken away.
_mariadb_accounts() {
  local sql="CREATE DATABASE IF NOT EXISTS lark_wire;" host pattern
  for host in 127.0.0.1 localhost; do
    sql+="
      CREATE USER IF NOT EXISTS 'lark_wire'@'$host';
      ALTER USER 'lark_wire'@'$host' IDENTIFIED BY '$MARIADB_PASSWORD';
      REVOKE ALL PRIVILEGES, GRANT OPTION FROM 'lark_wire'@'$host';
      GRANT ALL PRIVILEGES ON \`lark_wire\`.* TO 'lark_wire'@'$host';"
    for pattern in "$@"; do
      sql+="
      GRANT ALL PRIVILEGES ON \`$pattern\`.* TO 'lark_wire'@'$host';"
    done
  done
  # No account without a password, whatever the install made.
  sql+="
    DELETE FROM mysql.global_priv WHERE User = '';
    FLUSH PRIVILEGES;"
  mariadb_root -e "$sql"
}

stop_mariadb() {
  if [[ -n "${MARIADB_PID:-}" ]] && kill -0 "$MARIADB_PID" 2>/dev/null; then
    kill "$MARIADB_PID" 2>/dev/null || true
    wait "$MARIADB_PID" 2>/dev/null || true
  fi
}
