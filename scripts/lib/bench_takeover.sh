# Take-over of the worker lease: two instances on the bench database, the
# holder killed with SIGKILL, and the time until the other one says it holds
# the lease and runs the worker. Prints its own markdown section.
#
# Uses the caller's service_bin, run_dir, free_port and the exported
# LARK_WIRE_* settings; every instance it starts it also stops.
#
#   bench_takeover [RUNS]   (default LW_BENCH_TAKEOVER_RUNS or 3)

# The worker record of the instance on port $1, one line.
takeover_worker_of() {
  curl -fsS -m 2 -H "Authorization: Bearer $LARK_WIRE_INTERNAL_API_TOKEN" \
    "http://127.0.0.1:$1/api/internal/status" 2>/dev/null | tr -d ' \n'
}

# Waits (at most $2 tenths of a second) until the instance on port $1 holds
# the lease.
takeover_wait_held() {
  for _ in $(seq 1 "$2"); do
    [[ $(takeover_worker_of "$1") == *'"lease_held":true'* ]] && return 0
    sleep 0.1
  done
  return 1
}

# Starts an instance on port $1 with its log in $2 and waits for /health;
# its pid goes to takeover_pid.
takeover_start() {
  LARK_WIRE_PORT="$1" "$service_bin" >>"$2" 2>&1 &
  takeover_pid=$!
  for _ in $(seq 1 400); do
    curl -fsS -m 1 "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0
    kill -0 "$takeover_pid" 2>/dev/null || return 1
    sleep 0.025
  done
  return 1
}

takeover_stop() {
  for pid in "$@"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}

bench_takeover() {
  local runs="${1:-${LW_BENCH_TAKEOVER_RUNS:-3}}"
  local times=() failed=0 port_a port_b pid_a pid_b start_ns end_ns
  for run in $(seq 1 "$runs"); do
    echo "bench: take-over run $run of $runs" >&2
    port_a=$(free_port)
    takeover_start "$port_a" "$run_dir/takeover-a.log" || true
    pid_a=$takeover_pid
    if ! takeover_wait_held "$port_a" 200; then
      echo "bench: take-over: the first instance never held the lease" >&2
      takeover_stop "$pid_a"
      failed=$((failed + 1))
      continue
    fi
    port_b=$(free_port)
    takeover_start "$port_b" "$run_dir/takeover-b.log" || true
    pid_b=$takeover_pid
    start_ns=$(date +%s%N)
    kill -KILL "$pid_a" 2>/dev/null || true
    wait "$pid_a" 2>/dev/null || true
    # Polled every 0.1 s: the figure is at most that much late.
    if takeover_wait_held "$port_b" 300; then
      end_ns=$(date +%s%N)
      times+=("$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')")
    else
      failed=$((failed + 1))
    fi
    # A clean stop hands the lease back, so the next run starts at once.
    takeover_stop "$pid_b"
  done

  local sorted median max
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  median=$(awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)]; else print "n/a" }' <<<"$sorted")
  max=$(tail -1 <<<"$sorted")
  echo
  echo "Take-over of the worker lease: two instances on the database, the holder killed with SIGKILL, time until the other one's status says \`lease_held\` (polled every 0.1 s)."
  echo
  echo "| figure | measured | goal | met? |"
  echo "|---|---|---|---|"
  local met="**no**"
  if ((${#times[@]} > 0 && failed == 0)) && awk -v m="$max" 'BEGIN { exit !(m < 10) }'; then
    met=yes
  fi
  echo "| take-over after SIGKILL of the holder | median ${median:-n/a} s, max ${max:-n/a} s (${#times[@]} of $runs runs took over: ${times[*]:-none}) | within 10 s | $met |"
}
