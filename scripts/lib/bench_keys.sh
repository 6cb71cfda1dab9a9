# Intake with an application's key next to intake with the administrator
# token, for scripts/bench (sourced by it; uses its start_service,
# stop_service, wrk_run, log, kv, ratio, atleast and $base, $token).
# The runs alternate, token then key, so a drift of the machine during the
# section falls on both alike; each figure is the median of its runs, so
# one run slowed by something else on the machine does not decide it.
#
#   LW_BENCH_KEYS_ROUNDS   token/key pairs of runs (default 5)
#   LW_BENCH_KEYS_CONNS    connections of each run (default 16)

# Makes an application with the send scope and no limits; prints its key.
bench_keys_make_key() {
  curl -fsS -X POST "$base/api/internal/applications" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"name\": \"bench-$(random_hex 4)\", \"scopes\": [\"send\"]}" |
    sed -n 's/.*"key":"\(lw_[^"]*\)".*/\1/p'
}

bench_keys_median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

bench_keys() {
  local rounds="${LW_BENCH_KEYS_ROUNDS:-5}" conns="${LW_BENCH_KEYS_CONNS:-16}"
  local key line with_token=() with_key=()
  log "intake with an application's key and with the administrator token"
  start_service LARK_WIRE_CLICKHOUSE_BASE_URL=
  key=$(bench_keys_make_key)
  if [[ -z "$key" ]]; then
    stop_service
    echo "bench: keys: could not make an application key" >&2
    return 1
  fi
  for _ in $(seq 1 "$rounds"); do
    line=$(wrk_run "$conns" intake.lua)
    with_token+=("$(kv "$line" rps)")
    line=$(token="$key" wrk_run "$conns" intake.lua)
    with_key+=("$(kv "$line" rps)")
  done
  stop_service
  local mid_token mid_key r
  mid_token=$(bench_keys_median "${with_token[@]}")
  mid_key=$(bench_keys_median "${with_key[@]}")
  r=$(ratio "$mid_key" "$mid_token")
  echo
  echo "## Application keys"
  echo
  echo "Intake at $conns connections, mirror off, $rounds alternating runs of each; the median of each, every run's req/s in brackets."
  echo
  echo "| figure | service | reference | ratio | goal | met? |"
  echo "|---|---|---|---|---|---|"
  echo "| intake with an application's key | $mid_key req/s (${with_key[*]}) | administrator token: $mid_token req/s (${with_token[*]}) | $r | ≥ 0.95 | $(atleast "$r" 0.95) |"
}
