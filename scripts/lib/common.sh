# Helpers shared by the project's scripts.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Configures and builds into $1 with extra cmake arguments after it.
build_tree() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

# Installs the Node.js packages the test fixtures use, once.
install_node_fixtures() {
  local dir="$ROOT/tests/fixtures/node"
  if [[ ! -d "$dir/node_modules/chdb" || ! -d "$dir/node_modules/twilio" ]]; then
    echo "test: installing Node.js fixture packages" >&2
    # npm ci refuses this lock file for the engine's per-platform optional
    # packages; npm install keeps to the locked versions all the same.
    (cd "$dir" && npm install --no-audit --no-fund) >&2
  fi
}
