# A high-priority message's wait behind a draining backlog, for scripts/bench
# (sourced by it; uses its sql, start_service, stop_service, log, ratio,
# atmost, base, token and the worker section's bench_worker_seed_backlog and
# bench_slow_twilio_start).
#
#   LW_BENCH_PRIORITY_BACKLOG     normal messages due before the run (default 100000)
#   LW_BENCH_PRIORITY_MPS         LARK_WIRE_GLOBAL_MPS of the run (default 50)
#   LW_BENCH_PRIORITY_COUNT       high-priority messages sent (default 120)
#   LW_BENCH_PRIORITY_EVERY       seconds between them (default 0.5)
#   LW_BENCH_TWILIO_DELAY_MS      the fake Twilio's answer delay (default 200)

# Sends one high-priority message to the seeded number $1 and prints
# "QUEUE_ID ANSWERED_US": the 202's time is the moment before curl started
# plus curl's own total time, so process start-up counts against the figure.
priority_send_high() {
  local before_us out
  before_us=$(date +%s%6N)
  out=$(curl -sS -m 5 -o "$run_dir/priority-answer.json" -w '%{http_code} %{time_total}' \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"to\":\"$1\",\"body\":\"Your code is 482913\",\"priority\":\"high\"}" \
    "$base/api/internal/messages/send") || return 0
  [[ "${out%% *}" == 202 ]] || { log "high-priority send answered ${out%% *}"; return 0; }
  printf '%s %s\n' "$(sed -n 's/.*"queue_id":"\([^"]*\)".*/\1/p' "$run_dir/priority-answer.json")" \
    "$(awk -v b="$before_us" -v t="${out#* }" 'BEGIN { printf "%.0f", b + t * 1e6 }')"
}

# Prints "N P50 P99 MAX" (milliseconds) of the numbers on stdin.
priority_percentiles() {
  sort -n | awk '{ a[NR] = $1 }
    function at(p) { return a[int(p * (NR - 1) + 0.5) + 1] }
    END {
      if (NR == 0) { print "0 n/a n/a n/a"; exit }
      printf "%d %.1f %.1f %.1f\n", NR, at(0.50), at(0.99), a[NR]
    }'
}

bench_priority() {
  local backlog="${LW_BENCH_PRIORITY_BACKLOG:-100000}"
  local mps="${LW_BENCH_PRIORITY_MPS:-50}"
  local count="${LW_BENCH_PRIORITY_COUNT:-120}"
  local every="${LW_BENCH_PRIORITY_EVERY:-0.5}"
  local delay_ms="${LW_BENCH_TWILIO_DELAY_MS:-200}"
  local slot_ms; slot_ms=$(awk -v m="$mps" 'BEGIN { printf "%.1f", 1000 / m }')
  local goal_ms; goal_ms=$(awk -v s="$slot_ms" -v d="$delay_ms" 'BEGIN { printf "%.1f", 2 * s + d }')

  bench_slow_twilio_start "$delay_ms"

  # Whatever earlier runs left due is taken out of the way.
  sql "UPDATE sms_queue SET status = 'delivered' WHERE status IN ('queued','pending_retry','sending')
       AND next_attempt_at <= UTC_TIMESTAMP(6)"
  log "priority: seeding $backlog normal messages"
  bench_worker_seed_backlog pri "$backlog"
  start_service LARK_WIRE_GLOBAL_MPS="$mps" LARK_WIRE_TWILIO_API_BASE_URL="$slow_twilio_url"
  sleep 3  # the drain under way, every sender busy
  log "priority: $count high-priority messages, one every $every s, at $mps messages per second"
  : >"$run_dir/priority-sent.txt"
  local i phone
  for ((i = 0; i < count; i++)); do
    phone="+1415$((2000000 + RANDOM % phones))"
    priority_send_high "$phone" >>"$run_dir/priority-sent.txt"
    sleep "$every"
  done
  sleep 3  # the last ones posted
  stop_service
  bench_slow_twilio_stop

  # The post's start (sent_at, stamped as the request to Twilio begins) less
  # the 202, in milliseconds; a message not sent by the end counts as missing.
  local ids latencies answered sent
  answered=$(wc -l <"$run_dir/priority-sent.txt")
  ids=$(awk '{ printf "%s\x27%s\x27", (NR > 1 ? "," : ""), $1 }' "$run_dir/priority-sent.txt")
  sql "SELECT id, TIMESTAMPDIFF(MICROSECOND, '1970-01-01', sent_at) FROM sms_queue
       WHERE id IN (${ids:-''}) AND sent_at IS NOT NULL" | sort >"$run_dir/priority-posted.txt"
  sent=$(wc -l <"$run_dir/priority-posted.txt")
  latencies=$(join <(sort "$run_dir/priority-sent.txt") "$run_dir/priority-posted.txt" \
    | awk '{ printf "%.1f\n", ($3 - $2) / 1000 }')
  local n p50 p99 max
  read -r n p50 p99 max <<<"$(priority_percentiles <<<"$latencies")"
  # The backlog's own pace over the run, from its send stamps.
  local drained drain_rate
  read -r drained drain_rate <<<"$(bench_worker_rate pri)"

  echo
  echo "## High priority behind a backlog (\`scripts/lib/bench_priority.sh\`)"
  echo
  echo "$backlog normal messages due; the worker at LARK_WIRE_GLOBAL_MPS $mps (a slot every $slot_ms ms, LARK_WIRE_MAX_SENDS_IN_FLIGHT at its default), Twilio answering after $delay_ms ms; $count high-priority messages through \`POST /messages/send\`, one every $every s. Latency: the item's \`sent_at\` (stamped as the post to Twilio begins) less the 202 (the moment before curl started plus curl's total time)."
  echo
  echo "| figure | measured | goal | ratio | met? |"
  echo "|---|---|---|---|---|"
  echo "| high priority, 202 → post begins | p50 $p50 ms, p99 $p99 ms, max $max ms ($sent of $answered posted) | p99 ≤ 2 slots + round trip = $goal_ms ms | $(ratio "$p99" "$goal_ms") | $( [[ "$sent" == "$answered" ]] && atmost "$p99" "$goal_ms" || echo '**no**') |"
  local strict; strict=$(awk -v s="$slot_ms" 'BEGIN { printf "%.1f", 2 * s }')
  echo "| same against 2 slots alone (diagnostic: the figure ends as the post begins) | p99 $p99 ms | ≤ $strict ms | $(ratio "$p99" "$strict") | $(atmost "$p99" "$strict") |"
  printf '| backlog drain during the run | %.1f sends/s (%s normal sends; the high ones take slots of the same pace) | %s/s | %s | reported |\n' \
    "$drain_rate" "$drained" "$mps" "$(ratio "$drain_rate" "$mps")"
}
