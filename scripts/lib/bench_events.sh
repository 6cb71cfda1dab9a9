# Events to calling applications, for scripts/bench (sourced by it; uses its
# sql, start_service, stop_service, wrk_run, log, kv, free_port and its
# settings). A receiver on 127.0.0.1 (bench/event_receiver.js) answers every
# event after 50 ms.
#
#   LW_BENCH_EVENTS_CONNS     intake connections (default 16)
#   LW_BENCH_EVENTS_PASSES    pairs of intake runs, without and with (default 2)
#   LW_BENCH_EVENTS_RATE      status changes a second in the latency run (default 200)
#   LW_BENCH_EVENTS_SECONDS   length of the latency run (default 10)
#
# (a) intake with callback_url on every send next to intake without, in the
#     same run and with the same settings (the worker sending at 200/s, so
#     events flow while intake is measured); the pairs alternate, and each
#     run starts on an empty queue and outbox.
# (b) signed Twilio status callbacks at the rate against sent messages that
#     carry a callback_url: each event's time from its status callback's post
#     to its arrival at the receiver.

# Starts the receiver on port $1 with the arguments after it, its output
# in $run_dir/receiver.out; waits until it listens. Its pid: events_receiver_pid.
events_receiver_start() {
  local port="$1"
  shift
  node "$ROOT/bench/event_receiver.js" --port="$port" --delay-ms=50 "$@" \
    >"$run_dir/receiver.out" 2>>"$run_dir/receiver.err" &
  events_receiver_pid=$!
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$events_receiver_pid" 2>/dev/null || break
    sleep 0.025
  done
  echo "bench: the event receiver did not listen" >&2
  return 1
}

events_receiver_stop() {
  if [[ -n "${events_receiver_pid:-}" ]] && kill -0 "$events_receiver_pid" 2>/dev/null; then
    kill "$events_receiver_pid" 2>/dev/null || true
    wait "$events_receiver_pid" 2>/dev/null || true
  fi
  events_receiver_pid=""
}

# Empties the queue's backlog and the outbox, so a run starts from nothing.
events_clear() {
  sql "UPDATE sms_queue SET status = 'delivered' WHERE status IN ('queued','pending_retry','sending');
       DELETE FROM sms_callback_events"
}

# $1 sent messages $3-0.. whose callback_url is $2, with their queue rows
# and SIDs SM${3}100000000..
events_seed_sent() {
  sql "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status,
         twilio_message_sid, callback_url, sent_at, created_at, updated_at)
       SELECT CONCAT('$3-', seq), CONCAT('$3q-', seq), 'outbound', '+14150000000',
         CONCAT('+1415', 2000000 + seq % $phones), 'Events bench', 'sent',
         CONCAT('SM$3', 100000000 + seq), '$2', UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), UTC_TIMESTAMP(6)
       FROM seq_0_to_$(($1 - 1));
       INSERT INTO sms_queue (id, message_id, phone_to, body, status, sent_at, created_at, updated_at)
       SELECT CONCAT('$3q-', seq), CONCAT('$3-', seq), CONCAT('+1415', 2000000 + seq % $phones),
         'Events bench', 'sent', UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), UTC_TIMESTAMP(6)
       FROM seq_0_to_$(($1 - 1))"
}

# Writes $run_dir/event-callbacks.tsv: a signed "delivered" status callback
# for each of the $1 messages seeded with tag $2, "form<TAB>signature<TAB>message id".
events_sign_delivered() {
  local n="$1" tag="$2" url="$base/webhooks/twilio/status" i
  node -e '
    const n = Number(process.argv[1]), url = process.argv[2], token = process.argv[3];
    const tag = process.argv[4];
    const out = [];
    for (let i = 0; i < n; i++) {
      out.push({token, url, params: {AccountSid: "ACbench", MessageSid: "SM" + tag + (100000000 + i),
                                     MessageStatus: "delivered"}});
    }
    console.log(JSON.stringify(out));' "$n" "$url" "$twilio_token" "$tag" >"$run_dir/sign-events.json"
  node "$ROOT/tests/fixtures/twilio_sign.js" "$run_dir/sign-events.json" >"$run_dir/event-signatures.txt"
  for ((i = 0; i < n; i++)); do
    printf 'AccountSid=ACbench&MessageSid=SM%s%d&MessageStatus=delivered\n' "$tag" $((100000000 + i))
  done | paste - "$run_dir/event-signatures.txt" >"$run_dir/event-callbacks.part"
  for ((i = 0; i < n; i++)); do echo "$tag-$i"; done |
    paste "$run_dir/event-callbacks.part" - >"$run_dir/event-callbacks.tsv"
}

# The p-th percentile (0..1) of the numbers in file $1, one a line.
events_percentile() {
  sort -n "$1" | awk -v p="$2" '{ v[NR] = $1 } END {
    if (NR == 0) { print "n/a"; exit }
    i = int(p * (NR - 1) + 0.5) + 1; printf "%.1f", v[i] }'
}

# One latency run: seeds messages tagged $1 that name the receiver, starts
# the service with the settings after it, posts the signed status callbacks
# at $rate a second for $seconds, and writes to $run_dir/latency-$1.line the
# receiver's line followed by where the time went, read off the outbox: wait_p50_ms/wait_p99_ms from
# the event's insert to its claim (the claim pushes next_attempt_at a lease,
# 2 x the 10 s time-out + 5 s, ahead), post_p50_ms/post_p99_ms from the
# claim to the mark, and the outbox's states after.
events_latency_run() {
  local tag="$1"
  shift
  local n=$((rate * seconds + rate))
  events_seed_sent "$n" "http://127.0.0.1:$receiver_port/latency-events" "$tag"
  events_sign_delivered "$n" "$tag"
  start_service "$@"
  events_receiver_start "$receiver_port" --drive="$run_dir/event-callbacks.tsv" \
    --target="$base/webhooks/twilio/status" --rate="$rate" --seconds="$seconds" \
    --settle-seconds=15 --max-seconds=$((seconds + 60))
  wait "$events_receiver_pid" 2>/dev/null || true
  events_receiver_pid=""
  local line states
  line=$(cat "$run_dir/receiver.out")
  states=$(sql "SELECT CONCAT(state, ':', COUNT(*)) FROM sms_callback_events GROUP BY state" | paste -sd, -)
  stop_service
  sql "SELECT TIMESTAMPDIFF(MICROSECOND, created_at, next_attempt_at - INTERVAL 25 SECOND) / 1000,
         TIMESTAMPDIFF(MICROSECOND, next_attempt_at - INTERVAL 25 SECOND, delivered_at) / 1000
       FROM sms_callback_events WHERE state = 'delivered' AND message_id LIKE '$tag-%'" \
    >"$run_dir/event-times.tsv"
  cut -f1 "$run_dir/event-times.tsv" >"$run_dir/event-wait.txt"
  cut -f2 "$run_dir/event-times.tsv" >"$run_dir/event-post.txt"
  events_clear
  echo "$line wait_p50_ms=$(events_percentile "$run_dir/event-wait.txt" 0.5)" \
    "wait_p99_ms=$(events_percentile "$run_dir/event-wait.txt" 0.99)" \
    "post_p50_ms=$(events_percentile "$run_dir/event-post.txt" 0.5)" \
    "post_p99_ms=$(events_percentile "$run_dir/event-post.txt" 0.99) states=${states:-empty}" \
    >"$run_dir/latency-$tag.line"
}

# A table cell for a latency run's line.
events_latency_cell() {
  printf 'p50 %s ms, p99 %s ms, max %s ms (%s of %s events, %s missing, driven at %s/s; status callback answered in p50 %s / p99 %s ms; insert to claim p50 %s / p99 %s ms, claim to delivered mark p50 %s / p99 %s ms; outbox after: %s)' \
    "$(kv "$1" p50_ms)" "$(kv "$1" p99_ms)" "$(kv "$1" max_ms)" "$(kv "$1" events)" \
    "$(kv "$1" sent)" "$(kv "$1" missing)" "$(kv "$1" rate)" "$(kv "$1" answer_p50_ms)" \
    "$(kv "$1" answer_p99_ms)" "$(kv "$1" wait_p50_ms)" "$(kv "$1" wait_p99_ms)" \
    "$(kv "$1" post_p50_ms)" "$(kv "$1" post_p99_ms)" "$(kv "$1" states)"
}

# Whether a latency run met the goal: p99 under a second and none missing.
events_latency_met() {
  awk -v a="$(kv "$1" p99_ms)" -v m="$(kv "$1" missing)" \
    'BEGIN { print (a != "" && a < 1000 && m == 0) ? "yes" : "**no**" }'
}

bench_events() {
  local conns="${LW_BENCH_EVENTS_CONNS:-16}"
  local passes="${LW_BENCH_EVENTS_PASSES:-2}"
  local rate="${LW_BENCH_EVENTS_RATE:-200}"
  local seconds="${LW_BENCH_EVENTS_SECONDS:-10}"
  local secret receiver_port
  secret="whsec_$(head -c 32 /dev/urandom | base64)"
  receiver_port=$(free_port)
  local settings=(LARK_WIRE_CALLBACK_SIGNING_SECRET="$secret"
                  LARK_WIRE_CALLBACK_ALLOWED_HOSTS=http://127.0.0.1
                  LARK_WIRE_GLOBAL_MPS=200)
  trap "events_receiver_stop; cleanup" EXIT

  # ---- (a) intake without and with callback_url -------------------------
  local pass plain=() with=() made=() received=() left=()
  events_clear
  for pass in $(seq 1 "$passes"); do
    log "events: intake at $conns connections without callback_url (pass $pass)"
    start_service "${settings[@]}"
    plain+=("$(wrk_run "$conns" intake.lua)")
    stop_service
    events_clear

    log "events: intake at $conns connections with callback_url (pass $pass)"
    events_receiver_start "$receiver_port" --max-seconds=$((run_seconds * 4 + 60))
    start_service "${settings[@]}"
    with+=("$(LW_BENCH_CALLBACK_URL="http://127.0.0.1:$receiver_port/intake-events" \
      wrk_run "$conns" intake_events.lua)")
    stop_service
    events_receiver_stop
    made+=("$(sql "SELECT COUNT(*) FROM sms_callback_events")")
    left+=("$(sql "SELECT COUNT(*) FROM sms_callback_events WHERE state <> 'delivered'")")
    received+=("$(kv "$(cat "$run_dir/receiver.out")" events)")
    events_clear
  done

  # ---- (b) latency at the rate --------------------------------------------
  log "events: latency, $rate status changes a second for $seconds s"
  local latency latency_wide
  events_latency_run evl "${settings[@]}"
  latency=$(cat "$run_dir/latency-evl.line")
  log "events: latency, the same with LARK_WIRE_CALLBACK_CONCURRENCY=16 (diagnostic)"
  events_latency_run evw "${settings[@]}" LARK_WIRE_CALLBACK_CONCURRENCY=16
  latency_wide=$(cat "$run_dir/latency-evw.line")
  trap cleanup EXIT

  # ---- table ----------------------------------------------------------------
  local sum_plain=0 sum_with=0 i r cells_plain="" cells_with=""
  for i in "${!plain[@]}"; do
    sum_plain=$(awk -v a="$sum_plain" -v b="$(kv "${plain[$i]}" rps)" 'BEGIN { print a + b }')
    sum_with=$(awk -v a="$sum_with" -v b="$(kv "${with[$i]}" rps)" 'BEGIN { print a + b }')
    cells_plain+="${cells_plain:+; }pass $((i + 1)): $(kv "${plain[$i]}" rps) req/s, p99 $(kv "${plain[$i]}" p99_ms) ms"
    cells_with+="${cells_with:+; }pass $((i + 1)): $(kv "${with[$i]}" rps) req/s, p99 $(kv "${with[$i]}" p99_ms) ms, ${made[$i]} events made, ${received[$i]} received, ${left[$i]} not delivered at the stop"
  done
  r=$(ratio "$sum_with" "$sum_plain")

  echo
  echo "## Events to calling applications"
  echo
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores. Receiver on 127.0.0.1 answering every event 204 after 50 ms; LARK_WIRE_CALLBACK_CONCURRENCY and the poll interval at their defaults (32, 200 ms); the worker at LARK_WIRE_GLOBAL_MPS=200 in every run, so events flow while intake is measured. Intake runs ${run_seconds} s each at $conns connections, $passes pairs alternating, each on an empty queue and outbox."
  echo
  echo "| figure | service | reference | ratio | goal | met? |"
  echo "|---|---|---|---|---|---|"
  echo "| intake with \`callback_url\` on every send, $conns connections | $cells_with | without \`callback_url\`: $cells_plain | $r (summed passes) | ≥ 0.90 | $(awk -v a="$r" 'BEGIN { print (a >= 0.90) ? "yes" : "**no**" }') |"
  echo "| event latency, status callback posted → event received, $rate/s for $seconds s | $(events_latency_cell "$latency") | — | — | p99 < 1000 ms, none missing | $(events_latency_met "$latency") |"
  echo "| same, LARK_WIRE_CALLBACK_CONCURRENCY=16 (diagnostic) | $(events_latency_cell "$latency_wide") | — | — | p99 < 1000 ms, none missing | $(events_latency_met "$latency_wide") |"
}
