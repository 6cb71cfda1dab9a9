# Batch intake over HTTP against its SQL ceiling and the single send route,
# for scripts/bench (sourced by it; uses its sql, start_service,
# stop_service, log, kv, kv_values, ratio, atleast, median_line,
# bracketed_ratio, wrk_run, base, token, phones, bench_bin, run_seconds and
# the exported service settings).
#
#   LW_BENCH_BATCH_CONNS     connections (clients) of every run (default 4)
#   LW_BENCH_BATCH_SIZE      messages a batch (default 1000)
#   LW_BENCH_BATCH_MAX       batches a run at most, all clients (default 400)
#   LW_BENCH_BATCH_ROUNDS    rounds of the route, the single route and the ceiling (default 5)

# batch_wrk CONNS KEYS: POST /messages/batch for run_seconds; prints the
# report line with "accepted=N mps=M" appended.
batch_wrk() {
  local conns="$1" keys="$2" threads=2 max="${LW_BENCH_BATCH_MAX:-400}"
  ((conns < 2)) && threads=1
  LW_BENCH_DIR="$ROOT/bench" LW_BENCH_TOKEN="$token" LW_BENCH_PHONES="$phones" \
    LW_BENCH_BATCH_SIZE="${LW_BENCH_BATCH_SIZE:-1000}" LW_BENCH_BATCH_KEYS="$keys" \
    LW_BENCH_MAX_PER_THREAD=$((max / threads)) \
    wrk -t"$threads" -c"$conns" -d"${run_seconds}s" --timeout 30s -s "$ROOT/bench/batch.lua" "$base" \
    | grep -E '^(rps|accepted)=' | paste -sd ' '
}

# batch_sql THROUGH KEYS: lw_bench batch-sql at the section's concurrency.
batch_sql() {
  "$bench_bin" batch-sql --dsn="$LARK_WIRE_MARIADB_DSN" --through="$1" --keys="$2" \
    --conns="${LW_BENCH_BATCH_CONNS:-4}" --seconds="$run_seconds" \
    --max="${LW_BENCH_BATCH_MAX:-400}" --size="${LW_BENCH_BATCH_SIZE:-1000}" --phones="$phones"
}

bench_batch() {
  local conns="${LW_BENCH_BATCH_CONNS:-4}" size="${LW_BENCH_BATCH_SIZE:-1000}"
  local rounds="${LW_BENCH_BATCH_ROUNDS:-5}"
  local ceiling ceiling_nokeys intake http http_nokeys http_mirror single single64
  local -a ceilings=() https=()

  # The ceiling runs without the mirror, so the service's runs do too. The
  # ceiling, the route and the single route take turns, and every route
  # run lies between two ceiling runs: each run adds rows, and the tables'
  # growth slows all three, so a route run is compared with the ceiling
  # before and after it, and with the single route right after it.
  local -a singles=()
  start_service LARK_WIRE_CLICKHOUSE_BASE_URL=
  ceilings+=("$(batch_sql sql 1)")
  local r
  for ((r = 1; r <= rounds; r++)); do
    log "batch: round $r of $rounds: /messages/batch, /messages/send, then the SQL ceiling, at $conns clients"
    https+=("$(batch_wrk "$conns" 1)")
    singles+=("$(wrk_run "$conns" intake.lua)")
    ceilings+=("$(batch_sql sql 1)")
  done
  ceiling=$(median_line mps "${ceilings[@]}")
  http=$(median_line mps "${https[@]}")
  single=$(median_line rps "${singles[@]}")
  log "batch: without keys, below HTTP, and /messages/send at 64 connections"
  ceiling_nokeys=$(batch_sql sql 0)
  http_nokeys=$(batch_wrk "$conns" 0)
  intake=$(batch_sql intake 0)
  single64=$(wrk_run 64 intake.lua)
  stop_service
  start_service
  log "batch: /messages/batch at $conns connections, mirror on"
  http_mirror=$(batch_wrk "$conns" 1)
  stop_service

  local c_mps s_mps r_ceiling r_single
  c_mps=$(kv "$ceiling" mps)
  s_mps=$(kv "$single" rps)
  # Each round's route over the ceiling runs on either side of it, and over
  # the single route run right after it; the medians of those.
  local -a pairs=() single_pairs=()
  for ((r = 0; r < rounds; r++)); do
    pairs+=("$(bracketed_ratio mps "${https[r]}" "${ceilings[r]}" "${ceilings[r + 1]}")")
    single_pairs+=("ratio=$(ratio "$(kv "${https[r]}" mps)" "$(kv "${singles[r]}" rps)")")
  done
  r_ceiling=$(kv "$(median_line ratio "${pairs[@]}")" ratio)
  r_single=$(kv "$(median_line ratio "${single_pairs[@]}")" ratio)
  batch_cell() {  # a wrk batch line
    printf '%s msg/s (%s batches/s, p50 %s ms, p99 %s ms, %s accepted' "$(kv "$1" mps)" \
      "$(kv "$1" rps)" "$(kv "$1" p50_ms)" "$(kv "$1" p99_ms)" "$(kv "$1" accepted)"
    local e; e=$(kv "$1" errors); [[ "$e" != 0 ]] && printf ', %s errors' "$e"
    printf ')'
  }
  sql_cell() {  # a batch-sql line
    printf '%s msg/s (%s batches/s, p50 %s ms, p99 %s ms' "$(kv "$1" mps)" "$(kv "$1" rps)" \
      "$(kv "$1" p50_ms)" "$(kv "$1" p99_ms)"
    local e; e=$(kv "$1" errors); [[ "$e" != 0 ]] && printf ', %s errors' "$e"
    printf ')'
  }

  echo
  echo "## Batch intake (\`scripts/lib/bench_batch.sh\`)"
  echo
  echo "$size messages a batch to random seeded opted-in numbers, each with its own idempotency key unless the row says otherwise; every run ${run_seconds} s at $conns clients (connections), at most ${LW_BENCH_BATCH_MAX:-400} batches; the ClickHouse mirror off unless the row says otherwise. The SQL ceiling (\`lw_bench batch-sql\`) runs the statements the service runs for a batch (keys reserved in one insert; per chunk of 250 the carriers (range reads of at most 100 numbers), then one transaction: the gate's reads, one insert per table, the keys' answers in one update). The first two rows come from $rounds rounds of the route, then the single route, then the ceiling, after a first ceiling run, so every route run lies between two ceiling runs (the runs add rows, and the growing tables slow all three): their cells are the medians of each; the ratio against the ceiling is the median of each route run over the mean of the ceiling runs before and after it, and the ratio against the single route the median of each route run over the single route run after it (ceiling $(kv_values mps "${ceilings[@]}") msg/s; route $(kv_values mps "${https[@]}") msg/s; single route $(kv_values rps "${singles[@]}") msg/s; ratios to the ceiling $(kv_values ratio "${pairs[@]}") ; to the single route $(kv_values ratio "${single_pairs[@]}") )."
  echo
  echo "| figure | service | ceiling/reference | ratio | goal | met? |"
  echo "|---|---|---|---|---|---|"
  echo "| /messages/batch against the SQL ceiling | $(batch_cell "$http") | $(sql_cell "$ceiling") | $r_ceiling | ≥ 0.80 | $(atleast "$r_ceiling" 0.80) |"
  echo "| /messages/batch against /messages/send, same connections | $(batch_cell "$http") | $s_mps msg/s (p50 $(kv "$single" p50_ms) ms, p99 $(kv "$single" p99_ms) ms) | $r_single | ≥ 10 | $(atleast "$r_single" 10) |"
  local r64; r64=$(ratio "$(kv "$http" mps)" "$(kv "$single64" rps)")
  echo "| same, /messages/send at 64 connections (diagnostic) | $(kv "$http" mps) msg/s | $(kv "$single64" rps) msg/s (p99 $(kv "$single64" p99_ms) ms) | $r64 | ≥ 10 | $(atleast "$r64" 10) |"
  local r
  r=$(ratio "$(kv "$http_nokeys" mps)" "$(kv "$ceiling_nokeys" mps)")
  echo "| without idempotency keys (diagnostic) | $(batch_cell "$http_nokeys") | $(sql_cell "$ceiling_nokeys") | $r | ≥ 0.80 | $(atleast "$r" 0.80) |"
  r=$(ratio "$(kv "$intake" mps)" "$(kv "$ceiling_nokeys" mps)")
  echo "| Intake::queueBatch below HTTP, no keys (diagnostic) | $(sql_cell "$intake") | $(sql_cell "$ceiling_nokeys") | $r | reported | — |"
  r=$(ratio "$(kv "$http_mirror" mps)" "$c_mps")
  echo "| /messages/batch, mirror on (diagnostic) | $(batch_cell "$http_mirror") | $(sql_cell "$ceiling") | $r | reported | — |"
}
