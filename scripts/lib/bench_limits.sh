# One server, closer to its limits, for scripts/bench (sourced by it; uses
# its sql, bench_db, start_service, stop_service, log, kv, kv_values,
# ratio, atleast, atmost, median_line, bracketed_ratio, load_cell, wrk_run,
# ceiling_intake, ceiling_status, phones, callbacks, run_seconds, run_dir,
# base, twilio_token, the seed functions and the worker section's
# bench_slow_twilio_start, bench_slow_twilio_stop and bench_worker_drain).
#
# Everything runs with the ClickHouse mirror off, as in production, where
# ClickHouse runs on machines of its own, and in a database of its own
# (lw_limits), so that "near-empty" is near-empty whatever ran before.
#
#   LW_BENCH_LIMITS_ROUNDS     runs of the service, each followed by its ceiling (default 3)
#   LW_BENCH_LIMITS_MPS        the worker's paced rate (default 500)
#   LW_BENCH_SCALE_ROWS        stored messages of the scale run (default 1000000)
#   LW_BENCH_CLAIM_ROWS        due rows of the large claim table (default 1000000)
#   LARK_WIRE_DB_MAX_CONNECTIONS  the pool of the service and of the ceilings alike

# limits_rounds NAME CONNS SCRIPT CEILING_CMD...: a ceiling run, then ROUNDS
# rounds of wrk at CONNS running SCRIPT and the ceiling again, so every
# service run lies between two ceiling runs (intake adds rows, and the
# growing tables slow both). Sets limits_svc[NAME] and limits_ceil[NAME] to
# the median lines, and limits_ratio[NAME] to the median of each service
# run over the mean of the ceiling runs before and after it (their figures
# in limits_rounds_text[NAME]).
limits_rounds() {
  local name="$1" conns="$2" script="$3"; shift 3
  local -a svcs=() ceils=() pairs=()
  local r
  ceils+=("$("$@")")
  for ((r = 0; r < limits_round_count; r++)); do
    svcs+=("$(wrk_run "$conns" "$script")")
    ceils+=("$("$@")")
    pairs+=("$(bracketed_ratio rps "${svcs[r]}" "${ceils[r]}" "${ceils[r + 1]}")")
  done
  limits_svc[$name]=$(median_line rps "${svcs[@]}")
  limits_ceil[$name]=$(median_line rps "${ceils[@]}")
  limits_ratio[$name]=$(kv "$(median_line ratio "${pairs[@]}")" ratio)
  limits_rounds_text[$name]="service $(kv_values rps "${svcs[@]}") against ceiling $(kv_values rps "${ceils[@]}")"
}

# limits_worker MPS DELAY_MS [BACKLOG]: the worker draining a backlog of
# BACKLOG items (default: one and a half runs' worth) at MPS against a fake
# Twilio answering after DELAY_MS; sets drain_sent and drain_rate.
limits_worker() {
  local mps="$1" seconds="${LW_BENCH_WORKER_SECONDS:-6}"
  bench_slow_twilio_start "$2"
  bench_worker_drain "lim$mps" "${3:-$((mps * seconds * 3 / 2 + 50))}" "$seconds" \
    LARK_WIRE_CLICKHOUSE_BASE_URL= LARK_WIRE_GLOBAL_MPS="$mps" \
    LARK_WIRE_TWILIO_API_BASE_URL="$slow_twilio_url"
  bench_slow_twilio_stop
}

bench_limits() {
  local mps="${LW_BENCH_LIMITS_MPS:-500}"
  local rows="${LW_BENCH_SCALE_ROWS:-1000000}"
  local claim_rows="${LW_BENCH_CLAIM_ROWS:-1000000}"
  local delay_ms="${LW_BENCH_TWILIO_DELAY_MS:-200}"
  local limits_round_count="${LW_BENCH_LIMITS_ROUNDS:-3}"
  local -A limits_svc=() limits_ceil=() limits_ratio=() limits_rounds_text=()

  local saved_dsn="$LARK_WIRE_MARIADB_DSN" saved_db="$bench_db"
  mariadb_root -e "DROP DATABASE IF EXISTS lw_limits; CREATE DATABASE lw_limits"
  bench_db=lw_limits
  export LARK_WIRE_MARIADB_DSN
  LARK_WIRE_MARIADB_DSN=$(mariadb_dsn lw_limits "?parseTime=true&charset=utf8mb4&collation=utf8mb4_unicode_ci")
  start_service LARK_WIRE_CLICKHOUSE_BASE_URL=  # migrates the new database
  stop_service
  bench_seed_phones "$phones"
  bench_seed_callbacks "$callbacks" "$phones"
  mkdir -p "$run_dir/limits"
  bench_sign_callbacks "$callbacks" "$base/webhooks/twilio/status" "$twilio_token" "$run_dir/limits"

  start_service LARK_WIRE_CLICKHOUSE_BASE_URL=
  local c
  for c in 1 16 64; do
    log "limits: intake at $c connections, $limits_round_count rounds"
    limits_rounds "intake$c" "$c" intake.lua ceiling_intake "$c"
  done
  for c in 16 64; do
    log "limits: status callbacks at $c connections, $limits_round_count rounds"
    LW_BENCH_CALLBACKS="$run_dir/limits/callbacks.tsv" \
      limits_rounds "status$c" "$c" status.lua ceiling_status "$c"
  done
  stop_service

  log "limits: the worker at $mps messages per second, Twilio answering after $delay_ms ms"
  sql "UPDATE sms_queue SET status = 'delivered' WHERE status IN ('queued','pending_retry','sending')"
  limits_worker "$mps" "$delay_ms"
  local paced_sent="$drain_sent" paced_rate="$drain_rate"
  # The most this machine sends: no pacing to speak of, Twilio answering at
  # once, a backlog the run cannot drain.
  log "limits: the worker unpaced, Twilio answering at once"
  limits_worker 100000 0 4000
  local unpaced_sent="$drain_sent" unpaced_rate="$drain_rate"

  log "limits: seeding $rows stored messages"
  bench_seed_scale "$rows" "$phones"
  sql "UPDATE sms_queue SET status = 'delivered' WHERE status IN ('queued','pending_retry','sending')
       AND next_attempt_at <= UTC_TIMESTAMP(6)"
  start_service LARK_WIRE_CLICKHOUSE_BASE_URL=
  log "limits: intake at 64 connections on $rows stored messages, $limits_round_count rounds"
  limits_rounds scale64 64 intake.lua ceiling_intake 64
  stop_service

  log "limits: claim pass on $claim_rows due rows against a near-empty table"
  local claim
  claim=$("$bench_bin" claim --dsn="$LARK_WIRE_MARIADB_DSN" --rows="$claim_rows" \
    --passes="${LW_BENCH_CLAIM_PASSES:-500}" 2>>"$run_dir/claim.log")

  # What the scale run's tables came to, beside the buffer pool they share.
  local sizes
  sizes=$(sql "SELECT CONCAT(GROUP_CONCAT(CONCAT(table_name, ' ',
                 ROUND((data_length + index_length) / 1048576), ' MB') ORDER BY table_name
                 SEPARATOR ', '), '; InnoDB buffer pool ', @@innodb_buffer_pool_size DIV 1048576, ' MB')
               FROM information_schema.tables
               WHERE table_schema = 'lw_limits' AND table_name IN ('sms_messages', 'sms_queue')")

  LARK_WIRE_MARIADB_DSN="$saved_dsn"
  bench_db="$saved_db"
  limits_table "$mps" "$rows" "$delay_ms" "$paced_sent" "$paced_rate" "$claim" \
    "$unpaced_sent" "$unpaced_rate" "$sizes"
}

# limits_table MPS ROWS DELAY_MS WORKER_SENT WORKER_RATE CLAIM_LINE UNPACED_SENT UNPACED_RATE SIZES
limits_table() {
  local mps="$1" rows="$2" delay_ms="$3" worker_sent="$4" worker_rate="$5" claim="$6"
  local unpaced_sent="$7" unpaced_rate="$8" sizes="$9"
  local pool="${LARK_WIRE_DB_MAX_CONNECTIONS:-20}"
  ceiling_row() {  # LABEL NAME GOAL
    local r="${limits_ratio[$2]}"
    echo "| $1 | $(load_cell "${limits_svc[$2]}") | $(load_cell "${limits_ceil[$2]}") | $r | ≥ $3 | $(atleast "$r" "$3") |"
  }

  echo
  echo "## One server, closer to its limits (\`scripts/lib/bench_limits.sh\`)"
  echo
  echo "Mirror off; a database of its own; MariaDB's buffer pool $MARIADB_BUFFER_POOL_SIZE; the pool at $pool connections (LARK_WIRE_DB_MAX_CONNECTIONS) for the service and the ceilings alike; each run ${run_seconds} s. Every ceiling row is a ceiling run, then $limits_round_count rounds of the service and the ceiling again: the cells are the medians, the ratio is the median of each service run over the mean of the ceiling runs before and after it (req/s: intake 1: ${limits_rounds_text[intake1]}; 16: ${limits_rounds_text[intake16]}; 64: ${limits_rounds_text[intake64]}; status 16: ${limits_rounds_text[status16]}; 64: ${limits_rounds_text[status64]}; intake at 64 on $rows rows: ${limits_rounds_text[scale64]})."
  echo
  echo "| figure | service | ceiling/reference | ratio | goal | met? |"
  echo "|---|---|---|---|---|---|"
  ceiling_row "intake, 1 connection" intake1 0.85
  ceiling_row "intake, 16 connections" intake16 0.85
  ceiling_row "intake, 64 connections" intake64 0.85
  ceiling_row "status callback, 16 connections" status16 0.90
  ceiling_row "status callback, 64 connections" status64 0.90
  local r
  r=$(ratio "$worker_rate" "$mps")
  printf '| worker, GLOBAL_MPS %s, %s ms round trip | %.1f sends/s (%s sent) | %s/s | %s | ≥ 0.95 | %s |\n' \
    "$mps" "$delay_ms" "$worker_rate" "$worker_sent" "$mps" "$r" "$(atleast "$r" 0.95)"
  printf '| worker unpaced (GLOBAL_MPS 100000), Twilio answering at once (diagnostic) | %.1f sends/s (%s sent) | the most this machine sends | — | reported | — |\n' \
    "$unpaced_rate" "$unpaced_sent"
  r=$(ratio "$(kv "${limits_svc[scale64]}" rps)" "$(kv "${limits_svc[intake64]}" rps)")
  echo "| intake at 64 on $rows stored messages | $(load_cell "${limits_svc[scale64]}") | near-empty: $(kv "${limits_svc[intake64]}" rps) req/s | $r | ≥ 0.85 | $(atleast "$r" 0.85) |"
  r=$(ratio "$(kv "${limits_ceil[scale64]}" rps)" "$(kv "${limits_ceil[intake64]}" rps)")
  echo "| its SQL ceiling on $rows stored messages (diagnostic) | $(load_cell "${limits_ceil[scale64]}") | near-empty: $(kv "${limits_ceil[intake64]}" rps) req/s | $r | reported | — |"
  r=$(kv "$claim" ratio_median)
  printf '| claim pass, %s due rows | median %s µs (mean %s, p99 %s) | near-empty: median %s µs (mean %s, p99 %s) | %s (means: %s) | ≤ 1.20 | %s |\n' \
    "$(kv "$claim" rows)" "$(kv "$claim" large_median_us)" "$(kv "$claim" large_mean_us)" \
    "$(kv "$claim" large_p99_us)" "$(kv "$claim" small_median_us)" "$(kv "$claim" small_mean_us)" \
    "$(kv "$claim" small_p99_us)" "$r" "$(kv "$claim" ratio_mean)" "$(atmost "$r" 1.20)"
  echo
  echo "The tables after the scale run (data and indexes): $sizes."
}
