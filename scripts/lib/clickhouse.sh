# Starts the ClickHouse test fixture (tests/fixtures/clickhouse_server.js on
# the chdb engine) in a data folder of its own.
# Usage: start_clickhouse PORT DATADIR  (sets CLICKHOUSE_PID, CLICKHOUSE_URL)
# Stop it with stop_clickhouse. Needs node on PATH and the fixture modules
# installed in tests/fixtures/node/node_modules.

_clickhouse_root() { cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd; }

start_clickhouse() {
  local port="$1" datadir="$2"
  local root; root=$(_clickhouse_root)
  command -v node >/dev/null 2>&1 || { echo "node not found on PATH" >&2; return 1; }
  if [[ ! -d "$root/tests/fixtures/node/node_modules/chdb" ]]; then
    echo "chdb is not installed in tests/fixtures/node/node_modules" >&2; return 1
  fi
  mkdir -p "$datadir"
  datadir=$(cd "$datadir" && pwd)
  NODE_PATH="$root/tests/fixtures/node/node_modules" \
    node "$root/tests/fixtures/clickhouse_server.js" "$port" "$datadir/chdb" \
    >"$datadir/clickhouse.log" 2>&1 &
  CLICKHOUSE_PID=$!
  CLICKHOUSE_URL="http://127.0.0.1:$port"
  for _ in $(seq 1 300); do
    if curl -fsS "$CLICKHOUSE_URL/ping" >/dev/null 2>&1; then
      export CLICKHOUSE_URL
      return 0
    fi
    if ! kill -0 "$CLICKHOUSE_PID" 2>/dev/null; then
      echo "ClickHouse fixture did not start; see $datadir/clickhouse.log" >&2
      tail -20 "$datadir/clickhouse.log" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "ClickHouse fixture did not answer in time" >&2
  return 1
}

stop_clickhouse() {
  if [[ -n "${CLICKHOUSE_PID:-}" ]] && kill -0 "$CLICKHOUSE_PID" 2>/dev/null; then
    kill "$CLICKHOUSE_PID" 2>/dev/null || true
    wait "$CLICKHOUSE_PID" 2>/dev/null || true
  fi
}
