# Intake with an application's key next to intake with the administrator
# token, for scripts/bench (sourced by it; uses its start_service,
# stop_service, wrk_run, log, kv, ratio, atleast and $base, $token).
# The runs alternate, token then key, so a drift of the machine during the
# section falls on both alike; each figure is the mean of its runs.
#
#   LW_BENCH_KEYS_ROUNDS   token/key pairs of runs (default 3)
#   LW_BENCH_KEYS_CONNS    connections of each run (default 16)

# Makes an application with the send scope and no limits; prints its key.
bench_keys_make_key() {
  curl -fsS -X POST "$base/api/internal/applications" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"name\": \"bench-$(random_hex 4)\", \"scopes\": [\"send\"]}" |
    sed -n 's/.*"key":"\(lw_[^"]*\)".*/\1/p'
}

bench_keys() {
  local rounds="${LW_BENCH_KEYS_ROUNDS:-3}" conns="${LW_BENCH_KEYS_CONNS:-16}"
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
  local mean_token mean_key r
  mean_token=$(printf '%s\n' "${with_token[@]}" | awk '{s += $1} END {printf "%.1f", s / NR}')
  mean_key=$(printf '%s\n' "${with_key[@]}" | awk '{s += $1} END {printf "%.1f", s / NR}')
  r=$(ratio "$mean_key" "$mean_token")
  echo
  echo "## Application keys"
  echo
  echo "Intake at $conns connections, mirror off, $rounds alternating runs of each (req/s of each run in brackets)."
  echo
  echo "| figure | service | reference | ratio | goal | met? |"
  echo "|---|---|---|---|---|---|"
  echo "| intake with an application's key | $mean_key req/s (${with_key[*]}) | administrator token: $mean_token req/s (${with_token[*]}) | $r | ≥ 0.95 | $(atleast "$r" 0.95) |"
}
