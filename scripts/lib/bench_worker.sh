# The worker at a real Twilio round trip and the claim against a backlog,
# for scripts/bench (sourced by it; uses its sql, start_service,
# stop_service, log, kv, ratio, atleast, atmost and its settings).
#
#   LW_BENCH_WORKER_SECONDS     each worker run (default 6)
#   LW_BENCH_TWILIO_DELAY_MS    the fake Twilio's answer delay (default 200)
#   LW_BENCH_CLAIM_ROWS         due rows of the large claim table (default 1000000)
#   LW_BENCH_CLAIM_PASSES       timed claims on each table (default 500)

# A backlog of due messages to the seeded opted-in numbers, one per number
# as far as they go.
bench_worker_seed_backlog() {  # TAG COUNT
  sql "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status,
         created_at, updated_at)
       SELECT CONCAT('$1-', seq), CONCAT('$1q-', seq), 'outbound', '+14150000000',
         CONCAT('+1415', 2000000 + seq % $phones), 'Worker overlap bench message', 'queued',
         UTC_TIMESTAMP(6) - INTERVAL 1 DAY, UTC_TIMESTAMP(6) - INTERVAL 1 DAY
       FROM seq_1_to_$2;
       INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status,
         next_attempt_at, created_at, updated_at)
       SELECT CONCAT('$1q-', seq), CONCAT('$1-', seq), CONCAT('+1415', 2000000 + seq % $phones),
         '+14150000000', 'Worker overlap bench message', 'queued',
         UTC_TIMESTAMP(6) - INTERVAL 1 DAY + INTERVAL seq MICROSECOND,
         UTC_TIMESTAMP(6) - INTERVAL 1 DAY, UTC_TIMESTAMP(6) - INTERVAL 1 DAY
       FROM seq_1_to_$2"
}

# Prints "SENT RATE" for the backlog TAG: its sends, and the sends after
# the first over the time between the first and the last post (sent_at is
# stamped as the post begins); then takes what is left of it out of the way.
bench_worker_rate() {  # TAG
  sql "SELECT COUNT(*), COALESCE((COUNT(*) - 1) /
         NULLIF(TIMESTAMPDIFF(MICROSECOND, MIN(sent_at), MAX(sent_at)) / 1e6, 0), 0)
       FROM sms_queue WHERE id LIKE '$1q-%' AND status = 'sent'"
  sql "UPDATE sms_queue SET status = 'delivered' WHERE id LIKE '$1q-%' AND status <> 'sent'"
}

# bench_worker_drain TAG BACKLOG SECONDS [ENV=VALUE...]: seeds BACKLOG due
# messages tagged TAG, runs the service with ENV for SECONDS, and sets
# drain_sent and drain_rate from bench_worker_rate. (Not in a subshell: the
# service's pid and the exit trap belong to the whole run.)
bench_worker_drain() {
  local tag="$1" backlog="$2" seconds="$3"; shift 3
  bench_worker_seed_backlog "$tag" "$backlog"
  start_service "$@"
  sleep "$seconds"
  stop_service
  read -r drain_sent drain_rate <<<"$(bench_worker_rate "$tag")"
}

# bench_slow_twilio_start DELAY_MS: a second fake Twilio that answers every
# send after DELAY_MS; sets slow_twilio_url and slow_twilio_pid. Stopped by
# bench_slow_twilio_stop, or at exit.
bench_slow_twilio_start() {
  : >"$run_dir/slow_twilio.out"
  "$build_dir/bench/bench_fake_twilio" "$twilio_sid" "$twilio_token" "$1" \
    >"$run_dir/slow_twilio.out" 2>&1 &
  slow_twilio_pid=$!
  trap "kill $slow_twilio_pid 2>/dev/null || true; cleanup" EXIT
  for _ in $(seq 1 100); do [[ -s "$run_dir/slow_twilio.out" ]] && break; sleep 0.05; done
  slow_twilio_url=$(head -1 "$run_dir/slow_twilio.out")
}

bench_slow_twilio_stop() {
  kill "$slow_twilio_pid" 2>/dev/null || true
  wait "$slow_twilio_pid" 2>/dev/null || true
  trap cleanup EXIT
}

# Measures both and prints their section: a heading and a table with the
# goals beside the figures.
bench_worker_overlap() {
  local seconds="${LW_BENCH_WORKER_SECONDS:-6}"
  local delay_ms="${LW_BENCH_TWILIO_DELAY_MS:-200}"
  local claim_rows="${LW_BENCH_CLAIM_ROWS:-1000000}"
  local claim_passes="${LW_BENCH_CLAIM_PASSES:-500}"

  bench_slow_twilio_start "$delay_ms"

  # Whatever earlier runs left due is taken out of the worker's way.
  sql "UPDATE sms_queue SET status = 'delivered' WHERE status IN ('queued','pending_retry','sending')
       AND next_attempt_at <= UTC_TIMESTAMP(6)"
  local -A rate sent
  local mps
  for mps in 10 50 100 200; do
    log "worker at $mps messages per second, Twilio answering after $delay_ms ms"
    bench_worker_drain "wo$mps" $((mps * seconds * 3 / 2 + 50)) "$seconds" \
      LARK_WIRE_GLOBAL_MPS="$mps" LARK_WIRE_TWILIO_API_BASE_URL="$slow_twilio_url"
    sent[$mps]="$drain_sent" rate[$mps]="$drain_rate"
  done
  # The ClickHouse fixture shares the two cores with the service and
  # MariaDB; the same top rate without the mirror tells its share apart.
  log "worker at 200 messages per second without the mirror"
  bench_worker_drain wonm $((200 * seconds * 3 / 2 + 50)) "$seconds" \
    LARK_WIRE_CLICKHOUSE_BASE_URL= LARK_WIRE_GLOBAL_MPS=200 \
    LARK_WIRE_TWILIO_API_BASE_URL="$slow_twilio_url"
  local nomirror_sent="$drain_sent" nomirror_rate="$drain_rate"
  bench_slow_twilio_stop

  log "claim pass: $claim_rows due rows against a near-empty table"
  local claim
  claim=$("$bench_bin" claim --dsn="$LARK_WIRE_MARIADB_DSN" --rows="$claim_rows" \
    --passes="$claim_passes" 2>>"$run_dir/claim.log")

  echo
  echo "Worker with Twilio answering after $delay_ms ms (each run ${seconds} s, segment rate unlimited, LARK_WIRE_MAX_SENDS_IN_FLIGHT at its default), and the claim against a backlog:"
  echo
  echo "| figure | measured | configured or baseline | ratio | goal | met? |"
  echo "|---|---|---|---|---|---|"
  local r
  for mps in 10 50 100 200; do
    r=$(ratio "${rate[$mps]}" "$mps")
    printf '| worker, GLOBAL_MPS %s, %s ms round trip | %.1f sends/s (%s sent) | %s/s | %s | ≥ 0.95 | %s |\n' \
      "$mps" "$delay_ms" "${rate[$mps]}" "${sent[$mps]}" "$mps" "$r" "$(atleast "$r" 0.95)"
  done
  r=$(ratio "$nomirror_rate" 200)
  printf '| worker, GLOBAL_MPS 200, %s ms round trip, mirror off (diagnostic) | %.1f sends/s (%s sent) | 200/s | %s | ≥ 0.95 | %s |\n' \
    "$delay_ms" "$nomirror_rate" "$nomirror_sent" "$r" "$(atleast "$r" 0.95)"
  r=$(kv "$claim" ratio_median)
  printf '| claim pass, %s due rows | median %s µs (mean %s, p99 %s) | near-empty: median %s µs (mean %s, p99 %s) | %s (means: %s) | ≤ 1.20 | %s |\n' \
    "$(kv "$claim" rows)" "$(kv "$claim" large_median_us)" "$(kv "$claim" large_mean_us)" \
    "$(kv "$claim" large_p99_us)" "$(kv "$claim" small_median_us)" "$(kv "$claim" small_mean_us)" \
    "$(kv "$claim" small_p99_us)" "$r" "$(kv "$claim" ratio_mean)" "$(atmost "$r" 1.20)"
  r=$(kv "$claim" lookup_ratio_median)
  printf '| claim pass, its locking lookup alone (diagnostic) | median %s µs | near-empty: median %s µs | %s | ≤ 1.20 | %s |\n' \
    "$(kv "$claim" large_lookup_median_us)" "$(kv "$claim" small_lookup_median_us)" "$r" \
    "$(atmost "$r" 1.20)"
}
