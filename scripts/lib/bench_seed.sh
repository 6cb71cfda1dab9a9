# Seed data shared by the benchmark scripts. Each function runs its SQL
# through the caller's sql() (mysql client on the bench database).

# bench_seed_phones COUNT: opted-in numbers +1415 2000000 .. +1415 2000000+COUNT-1.
bench_seed_phones() {
  sql "INSERT INTO sms_consent_numbers (phone_e164, status, status_source, opt_in_at, opt_in_source)
       SELECT CONCAT('+1415', 2000000 + seq), 'in', 'bench', UTC_TIMESTAMP(6), 'bench'
       FROM seq_0_to_$(($1 - 1))"
}

# bench_seed_callbacks COUNT PHONES: sent messages with SIDs SMbench100000000..
# and their queue rows, for status callbacks to name.
bench_seed_callbacks() {
  local callbacks="$1" phones="$2"
  sql "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status,
         twilio_message_sid, sent_at, created_at, updated_at)
       SELECT CONCAT('cb-', seq), CONCAT('cbq-', seq), 'outbound', '+14150000000',
         CONCAT('+1415', 2000000 + seq % $phones), 'Callback bench', 'sent',
         CONCAT('SMbench', 100000000 + seq), UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), UTC_TIMESTAMP(6)
       FROM seq_0_to_$((callbacks - 1));
       INSERT INTO sms_queue (id, message_id, phone_to, body, status, sent_at, created_at, updated_at)
       SELECT CONCAT('cbq-', seq), CONCAT('cb-', seq), CONCAT('+1415', 2000000 + seq % $phones),
         'Callback bench', 'sent', UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), UTC_TIMESTAMP(6)
       FROM seq_0_to_$((callbacks - 1))"
}

# bench_sign_callbacks COUNT URL TOKEN DIR: writes DIR/callbacks.tsv, one
# "form body<TAB>signature" line per seeded callback, signed by Twilio's own
# library before the run.
bench_sign_callbacks() {
  local callbacks="$1" url="$2" token="$3" dir="$4"
  node -e '
    const n = Number(process.argv[1]), url = process.argv[2], token = process.argv[3];
    const out = [];
    for (let i = 0; i < n; i++) {
      out.push({token, url, params: {AccountSid: "ACbench", MessageSid: "SMbench" + (100000000 + i),
                                     MessageStatus: "delivered"}});
    }
    console.log(JSON.stringify(out));' "$callbacks" "$url" "$token" >"$dir/sign.json"
  node "$ROOT/tests/fixtures/twilio_sign.js" "$dir/sign.json" >"$dir/signatures.txt"
  for ((i = 0; i < callbacks; i++)); do
    echo "AccountSid=ACbench&MessageSid=SMbench$((100000000 + i))&MessageStatus=delivered"
  done | paste - "$dir/signatures.txt" >"$dir/callbacks.tsv"
}

# bench_sign_stops COUNT URL TOKEN DIR: writes DIR/stops.tsv, one signed
# inbound "STOP" form a line, each from its own number (+1415 3000000 + i,
# outside the seeded range, so the STOPs leave the intake numbers opted in).
bench_sign_stops() {
  local stops="$1" url="$2" token="$3" dir="$4"
  node -e '
    const n = Number(process.argv[1]), url = process.argv[2], token = process.argv[3];
    const out = [];
    for (let i = 0; i < n; i++) {
      out.push({token, url, params: {AccountSid: "ACbench", MessageSid: "SMstop" + (100000000 + i),
                                     From: "+1415" + (3000000 + i), To: "+14150000000",
                                     Body: "STOP"}});
    }
    console.log(JSON.stringify(out));' "$stops" "$url" "$token" >"$dir/sign-stops.json"
  node "$ROOT/tests/fixtures/twilio_sign.js" "$dir/sign-stops.json" >"$dir/stop-signatures.txt"
  for ((i = 0; i < stops; i++)); do
    echo "AccountSid=ACbench&MessageSid=SMstop$((100000000 + i))&From=%2B1415$((3000000 + i))&To=%2B14150000000&Body=STOP"
  done | paste - "$dir/stop-signatures.txt" >"$dir/stops.tsv"
}

# bench_seed_scale ROWS PHONES: ROWS stored messages to the seeded numbers
# with their queue rows, in the mix of states a long-running service holds,
# none of them due.
bench_seed_scale() {
  local rows="$1" phones="$2"
  sql "SET SESSION foreign_key_checks = 0, unique_checks = 0;
    INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status,
      source, twilio_message_sid, carrier, carrier_usage_kind, sent_at, delivered_at,
      created_at, updated_at)
    SELECT CONCAT('seed-', seq), CONCAT('seedq-', seq), 'outbound', '+14150000000',
      CONCAT('+1415', 2000000 + seq % $phones), 'Seeded message for the scale run',
      ELT(1 + seq % 10, 'delivered','delivered','delivered','delivered','delivered','delivered',
          'sent','sent','failed','queued'),
      'api', CONCAT('SMseed', seq),
      ELT(1 + seq % 3, 'Verizon Wireless', 'AT&T Wireless', NULL),
      IF(seq % 3 = 2, 'unknown_carrier', 'other_carrier'),
      UTC_TIMESTAMP(6) - INTERVAL ($rows - seq) SECOND,
      IF(seq % 10 < 6, UTC_TIMESTAMP(6) - INTERVAL ($rows - seq) SECOND, NULL),
      UTC_TIMESTAMP(6) - INTERVAL ($rows - seq) SECOND - INTERVAL 1 SECOND,
      UTC_TIMESTAMP(6) - INTERVAL ($rows - seq) SECOND
    FROM seq_1_to_$rows;
    INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, attempts,
      next_attempt_at, sent_at, carrier, carrier_usage_kind, created_at, updated_at)
    SELECT CONCAT('seedq-', seq), CONCAT('seed-', seq), CONCAT('+1415', 2000000 + seq % $phones),
      '+14150000000', 'Seeded message for the scale run',
      ELT(1 + seq % 20, 'delivered','delivered','delivered','delivered','delivered','delivered',
          'delivered','delivered','delivered','delivered','delivered','sent','sent','sent',
          'failed','failed','stuck','canceled','pending_retry','queued'),
      1 + seq % 3,
      UTC_TIMESTAMP(6) + INTERVAL 1 DAY + INTERVAL seq MICROSECOND,
      UTC_TIMESTAMP(6) - INTERVAL ($rows - seq) SECOND,
      ELT(1 + seq % 3, 'Verizon Wireless', 'AT&T Wireless', NULL),
      IF(seq % 3 = 2, 'unknown_carrier', 'other_carrier'),
      UTC_TIMESTAMP(6) - INTERVAL ($rows - seq) SECOND - INTERVAL 1 SECOND,
      UTC_TIMESTAMP(6) - INTERVAL ($rows - seq) SECOND
    FROM seq_1_to_$rows;
    ANALYZE TABLE sms_messages, sms_queue" >/dev/null
}
