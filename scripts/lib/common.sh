# Helpers shared by the project's scripts.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local port low
  # Below the range the kernel hands out to outgoing connections, so a
  # port chosen now and bound later (a Galera node's IST port when it
  # rejoins) cannot be taken meanwhile as some connection's own end.
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  ((low > 21000)) || low=32768
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % (low - 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Configures the build folder $1 with the cmake arguments after it, through
# ccache when it is there and no other compiler launcher was chosen.
configure_tree() {
  local dir="$1"; shift
  local launcher=()
  if [[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]] && command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT" -B "$dir" "${launcher[@]}" "$@" >/dev/null
}

# Configures as configure_tree does and builds every target.
build_tree() {
  configure_tree "$@"
  cmake --build "$1" -j"$(nproc)"
}

# $1 random bytes in lower-case hexadecimal.
random_hex() {
  od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'
}

# Installs the Node.js packages the test fixtures use, once.
install_node_fixtures() {
  local dir="$ROOT/tests/fixtures/node"
  if [[ ! -d "$dir/node_modules/chdb" || ! -d "$dir/node_modules/twilio" ||
        ! -d "$dir/node_modules/puppeteer-core" || ! -d "$dir/node_modules/standardwebhooks" ]]; then
    echo "test: installing Node.js fixture packages" >&2
    # npm ci refuses this lock file for the engine's per-platform optional
    # packages; npm install keeps to the locked versions all the same.
    # The browser test drives Debian's chromium: no browser is downloaded.
    (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm install --no-audit --no-fund) >&2
  fi
}
