# A three-node MariaDB Galera cluster on loopback, for the cluster tests,
# and an HAProxy in front of it that sends every connection to one node.
#
# Source it (after common.sh) and call:
#   start_galera_cluster DIR      three nodes in DIR/node1..3, bootstrapped from
#                                 node 1; waits for wsrep_cluster_size=3 and
#                                 creates the user lark_wire (no password).
#                                 Sets GALERA_SQL_PORTS (space-separated).
#   start_galera_proxy DIR PORT   HAProxy on 127.0.0.1:PORT, TCP mode: node 1
#                                 active, nodes 2 and 3 backups, each checked
#                                 with a MySQL handshake every 300 ms.
#   stop_galera_cluster DIR       stops HAProxy and every node.
#
# Run as a program it does what a test needs while the cluster runs:
#   galera.sh start-node DIR N    starts node N again (after a kill): it finds
#                                 its last committed position first, so it
#                                 rejoins by IST when the others still hold
#                                 the writes it missed, by SST otherwise.
#   galera.sh start DIR           start_galera_cluster and start_galera_proxy on a
#                                 free port; the ports are in DIR/nodeN/sql-port
#                                 and DIR/proxy-port.
#   galera.sh stop DIR            stop_galera_cluster.
#   galera.sh wait-size DIR N SECONDS
#                                 waits until every running node reports
#                                 wsrep_cluster_size=N and is Synced.
#
# GALERA_FAKETIME_NODE and GALERA_FAKETIME_OFFSET (e.g. 2 and "+2s") start
# that node under libfaketime, so its clock (and every UTC_TIMESTAMP it
# answers) is off by the offset: the cluster tests measure the service
# against nodes whose clocks differ.

GALERA_PROVIDER=/usr/lib/galera/libgalera_smm.so
GALERA_NODES=3
GALERA_FAKETIME_NODE=${GALERA_FAKETIME_NODE:-}
GALERA_FAKETIME_OFFSET=${GALERA_FAKETIME_OFFSET:-+2s}
# As root the nodes run as mysql, not root: the rsync daemon that receives
# an SST drops root for nobody, who could not write a root-owned data folder.
GALERA_SERVER_USER=mysql

galera_lib_dir() { cd "$(dirname "${BASH_SOURCE[0]}")" && pwd; }

galera_libfaketime() {
  local lib
  for lib in /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 \
             /usr/lib/*/faketime/libfaketime.so.1; do
    [[ -e "$lib" ]] && { echo "$lib"; return 0; }
  done
  echo "libfaketime not found; run scripts/setup" >&2
  return 1
}

# Writes DIR/nodeN/my.cnf with ports chosen now; the SST scripts read the
# same file, so every node option lives there.
galera_write_config() {
  local dir="$1" n="$2" sql="$3" gcomm="$4" ist="$5" sst="$6" peers="$7"
  local node="$dir/node$n"
  local user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user=$GALERA_SERVER_USER"
  mkdir -p "$node/data"
  cat >"$node/my.cnf" <<EOF
[mysqld]
$user_line
datadir=$node/data
socket=$node/mysqld.sock
pid-file=$node/mysqld.pid
log-error=$node/error.log
port=$sql
bind-address=127.0.0.1
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_unicode_ci
innodb-buffer-pool-size=128M
max-connections=500
default-storage-engine=InnoDB
binlog_format=ROW
innodb_autoinc_lock_mode=2
innodb_flush_log_at_trx_commit=2
wsrep_on=ON
wsrep_provider=$GALERA_PROVIDER
wsrep_cluster_name=lark_wire_test
wsrep_cluster_address=gcomm://$peers
wsrep_node_name=node$n
wsrep_node_address=127.0.0.1:$gcomm
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:$sst
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:$gcomm;ist.recv_addr=127.0.0.1:$ist;gcache.size=64M;evs.inactive_timeout=PT6S;evs.suspect_timeout=PT3S"
EOF
  echo "$sql" >"$node/sql-port"
}

# Starts node N of DIR in the background with any extra server options.
galera_run_node() {
  local dir="$1" n="$2"; shift 2
  local node="$dir/node$n" server
  server=$(find_mariadbd) || return 1
  local preload=()
  if [[ -n "$GALERA_FAKETIME_NODE" && "$GALERA_FAKETIME_NODE" == "$n" ]]; then
    local lib; lib=$(galera_libfaketime) || return 1
    # A fixed offset from the true clock; the monotonic clock stays true so
    # Galera's own timers are not disturbed.
    preload=(env LD_PRELOAD="$lib" FAKETIME="$GALERA_FAKETIME_OFFSET"
             FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_NO_CACHE=1)
  fi
  rm -f "$node/mysqld.pid"
  setsid "${preload[@]}" "$server" --defaults-file="$node/my.cnf" "$@" \
    </dev/null >>"$node/console.log" 2>&1 &
  echo $! >"$node/launcher.pid"
}

galera_sql() {
  local dir="$1" n="$2"; shift 2
  mariadb --no-defaults -uroot --socket="$dir/node$n/mysqld.sock" -N -B "$@"
}

galera_node_pid() {
  local node="$1/node$2"
  if [[ -s "$node/mysqld.pid" ]]; then cat "$node/mysqld.pid"
  elif [[ -s "$node/launcher.pid" ]]; then cat "$node/launcher.pid"
  fi
}

galera_node_alive() {
  local pid; pid=$(galera_node_pid "$1" "$2")
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null
}

# Waits until node N answers SQL and reports Synced; fails when it died.
galera_wait_synced() {
  local dir="$1" n="$2" seconds="${3:-120}" state
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    state=$(galera_sql "$dir" "$n" -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null |
            awk '{print $2}')
    [[ "$state" == Synced ]] && return 0
    if ! galera_node_alive "$dir" "$n"; then
      echo "galera: node $n stopped; see $dir/node$n/error.log" >&2
      tail -30 "$dir/node$n/error.log" >&2
      return 1
    fi
    sleep 0.3
  done
  echo "galera: node $n not synced within ${seconds}s" >&2
  tail -30 "$dir/node$n/error.log" >&2
  return 1
}

# Waits until N running nodes, and every running node, report a cluster of
# N and are Synced. (With none running, nothing has come together.)
galera_wait_size() {
  local dir="$1" want="$2" seconds="${3:-120}" n size state ok running
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    ok=1
    running=0
    for n in $(seq 1 "$GALERA_NODES"); do
      galera_node_alive "$dir" "$n" || continue
      running=$((running + 1))
      size=$(galera_sql "$dir" "$n" -e "SHOW STATUS LIKE 'wsrep_cluster_size'" 2>/dev/null |
             awk '{print $2}')
      state=$(galera_sql "$dir" "$n" -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" \
              2>/dev/null | awk '{print $2}')
      [[ "$size" == "$want" && "$state" == Synced ]] || ok=0
    done
    ((ok && running == want)) && return 0
    sleep 0.3
  done
  echo "galera: cluster not at size $want within ${seconds}s" >&2
  galera_report_nodes "$dir" "$want"
  return 1
}

# For a cluster that did not come together: each node's size and state, and
# the end of the error log of each node that is stopped or not where it
# should be, so the failure says why.
galera_report_nodes() {
  local dir="$1" want="$2" n size state
  for n in $(seq 1 "$GALERA_NODES"); do
    if ! galera_node_alive "$dir" "$n"; then
      echo "galera: node $n stopped" >&2
    else
      size=$(galera_sql "$dir" "$n" -e "SHOW STATUS LIKE 'wsrep_cluster_size'" 2>/dev/null |
             awk '{print $2}')
      state=$(galera_sql "$dir" "$n" -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" \
              2>/dev/null | awk '{print $2}')
      echo "galera: node $n: size ${size:-?}, state ${state:-?}" >&2
      [[ "$size" == "$want" && "$state" == Synced ]] && continue
    fi
    tail -30 "$dir/node$n/error.log" >&2
  done
}

start_galera_cluster() {
  local dir="$1" n
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local sql=() gcomm=() ist=() sst=() peers=""
  for n in $(seq 1 "$GALERA_NODES"); do
    sql[n]=$(free_port); gcomm[n]=$(free_port); ist[n]=$(free_port); sst[n]=$(free_port)
    peers+="${peers:+,}127.0.0.1:${gcomm[n]}"
  done
  for n in $(seq 1 "$GALERA_NODES"); do
    galera_write_config "$dir" "$n" "${sql[n]}" "${gcomm[n]}" "${ist[n]}" "${sst[n]}" "$peers"
  done
  # Only the first node gets a system database; the others take the first
  # one's state by SST when they join, as a fresh node does in production.
  local user_args=()
  if [[ $(id -u) -eq 0 ]]; then
    user_args=(--user="$GALERA_SERVER_USER")
    chown -R "$GALERA_SERVER_USER:" "$dir"
    chmod 755 "$dir"
  fi
  mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$dir/node1/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/node1/install.log" 2>&1 || {
    cat "$dir/node1/install.log" >&2; return 1; }
  galera_run_node "$dir" 1 --wsrep-new-cluster || return 1
  galera_wait_synced "$dir" 1 60 || return 1
  galera_sql "$dir" 1 -e "
    CREATE USER IF NOT EXISTS 'lark_wire'@'127.0.0.1';
    CREATE USER IF NOT EXISTS 'lark_wire'@'localhost';
    GRANT ALL PRIVILEGES ON *.* TO 'lark_wire'@'127.0.0.1';
    GRANT ALL PRIVILEGES ON *.* TO 'lark_wire'@'localhost';" || return 1
  # One joiner at a time: each takes its SST from a node already synced.
  for n in $(seq 2 "$GALERA_NODES"); do
    galera_run_node "$dir" "$n" || return 1
    galera_wait_synced "$dir" "$n" 120 || return 1
  done
  galera_wait_size "$dir" "$GALERA_NODES" 60 || return 1
  GALERA_SQL_PORTS="${sql[*]:1}"
}

# The position node N last committed, as mariadbd --wsrep-recover finds it
# in its data (uuid:seqno), or nothing.
galera_recovered_position() {
  local dir="$1" n="$2" node server
  node="$dir/node$n"
  server=$(find_mariadbd) || return 1
  "$server" --defaults-file="$node/my.cnf" --wsrep-recover \
    --log-error="$node/recover.log" >/dev/null 2>&1 || true
  sed -n 's/.*WSREP: Recovered position: *//p' "$node/recover.log" | tail -1
}

galera_start_node() {
  local dir="$1" n="$2" position
  position=$(galera_recovered_position "$dir" "$n")
  if [[ -n "$position" ]]; then
    galera_run_node "$dir" "$n" --wsrep-start-position="$position"
  else
    galera_run_node "$dir" "$n"
  fi
}

start_galera_proxy() {
  local dir="$1" port="$2" n ports
  read -r -a ports <<<"$GALERA_SQL_PORTS"
  {
    cat <<EOF
global
  maxconn 4000
  pidfile $dir/haproxy.pid
defaults
  mode tcp
  timeout connect 2s
  timeout client 60s
  timeout server 60s
listen galera
  bind 127.0.0.1:$port
  mode tcp
  balance first
  option mysql-check user haproxy_check post-41
  # Every connection goes to the node the first one went to, and stays
  # there after a failover: a node that comes back does not take the
  # writes back (it may not have caught up yet, and two writers at once
  # would meet in certification conflicts).
  stick-table type ip size 1
  stick on dst
  default-server inter 300ms fall 2 rise 2 on-marked-down shutdown-sessions
EOF
    echo "  server node1 127.0.0.1:${ports[0]} check"
    for n in $(seq 2 "$GALERA_NODES"); do
      echo "  server node$n 127.0.0.1:${ports[n-1]} check backup"
    done
  } >"$dir/haproxy.cfg"
  galera_sql "$dir" 1 -e "CREATE USER IF NOT EXISTS 'haproxy_check'@'127.0.0.1';" || return 1
  haproxy -f "$dir/haproxy.cfg" -D -q || { echo "galera: HAProxy did not start" >&2; return 1; }
  local _
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "galera: HAProxy does not listen on $port" >&2
  return 1
}

stop_galera_cluster() {
  local dir="$1" n pid
  [[ -d "$dir" ]] || return 0
  if [[ -s "$dir/haproxy.pid" ]]; then
    kill "$(cat "$dir/haproxy.pid")" 2>/dev/null || true
  fi
  for n in $(seq "$GALERA_NODES" -1 1); do
    pid=$(galera_node_pid "$dir" "$n")
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  done
  for n in $(seq 1 "$GALERA_NODES"); do
    pid=$(galera_node_pid "$dir" "$n")
    for _ in $(seq 1 100); do
      [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null || true
  done
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  # No -e: the waits read nodes that do not answer yet, and say themselves
  # when they give up.
  set -uo pipefail
  source "$(galera_lib_dir)/common.sh"
  source "$(galera_lib_dir)/mariadb.sh"
  case "${1:-}" in
    start)
      start_galera_cluster "$2" || exit 1
      proxy_port=$(free_port) || exit 1
      start_galera_proxy "$2" "$proxy_port" || exit 1
      echo "$proxy_port" >"$2/proxy-port" ;;
    stop) stop_galera_cluster "$2" ;;
    start-node) galera_start_node "$2" "$3" ;;
    wait-size) galera_wait_size "$2" "$3" "${4:-120}" ;;
    *) echo "usage: galera.sh start|stop DIR | start-node DIR N | wait-size DIR N [SECONDS]" >&2
       exit 2 ;;
  esac
fi
