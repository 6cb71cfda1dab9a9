// The calling application's side of the events benchmark: an HTTP receiver
// on 127.0.0.1 that answers every event 204 after --delay-ms, and, with
// --drive, the source of the status changes: signed Twilio status callbacks
// posted at --rate a second for --seconds, each event's latency taken from
// the moment its status callback was posted to the moment the event
// arrived here.
//
//   node event_receiver.js --port=P --delay-ms=50 --max-seconds=120
//       receives until SIGTERM or --max-seconds; then prints
//       "events=N duplicates=N by_status=sent:N,..."
//   node event_receiver.js --port=P --delay-ms=50 --drive=FILE --target=URL
//       --rate=200 --seconds=10 --settle-seconds=15
//       FILE: one "form body<TAB>signature<TAB>message id" a line; posts
//       them in order to URL (keep-alive, at most 64 at once), then waits up
//       to --settle-seconds for the last events; prints "sent=N answered=N
//       events=N missing=N p50_ms= p99_ms= max_ms= rate= answer_p50_ms=
//       answer_p99_ms=" (the rate reached; the status callbacks' answer times).
//
// Loopback only, bounded in time and count; standard library only.
'use strict';

const fs = require('fs');
const http = require('http');
const {performance} = require('perf_hooks');

const args = Object.fromEntries(process.argv.slice(2).map((a) => {
  const m = /^--([^=]+)=(.*)$/.exec(a);
  if (!m) throw new Error(`bad argument ${a}`);
  return [m[1], m[2]];
}));
const port = Number(args.port || 0);
const delayMs = Number(args['delay-ms'] || 50);
const maxSeconds = Number(args['max-seconds'] || 120);

const seen = new Set();
const byStatus = new Map();
let events = 0;
let duplicates = 0;
// Message id -> arrival time of its first event (performance.now()).
const arrivals = new Map();

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size <= 1 << 20) chunks.push(c);
  });
  req.on('end', () => {
    const at = performance.now();
    let event = null;
    try {
      event = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch (err) {
      event = null;
    }
    const id = req.headers['webhook-id'] || '';
    if (seen.has(id)) {
      ++duplicates;
    } else {
      seen.add(id);
      ++events;
      const data = (event && event.data) || {};
      byStatus.set(data.status, (byStatus.get(data.status) || 0) + 1);
      if (data.message_id && !arrivals.has(data.message_id)) arrivals.set(data.message_id, at);
    }
    setTimeout(() => {
      res.statusCode = 204;
      res.end();
    }, delayMs);
  });
});

function receiverSummary() {
  const statuses = [...byStatus].map(([s, n]) => `${s}:${n}`).join(',') || 'none';
  return `events=${events} duplicates=${duplicates} by_status=${statuses}`;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

// Posts the signed callbacks at the rate, then waits for their events.
async function drive() {
  const lines = fs.readFileSync(args.drive, 'utf8').split('\n').filter(Boolean)
    .map((l) => l.split('\t'));
  const target = new URL(args.target);
  const rate = Number(args.rate || 200);
  const total = Math.min(lines.length, Math.round(rate * Number(args.seconds || 10)));
  const settleMs = 1000 * Number(args['settle-seconds'] || 15);
  const agent = new http.Agent({keepAlive: true, maxSockets: 64});
  const postedAt = new Map();
  const answerMs = [];
  let sent = 0;
  let answered = 0;
  let inFlight = 0;

  const post = ([body, signature, messageId]) => {
    ++inFlight;
    const began = performance.now();
    postedAt.set(messageId, began);
    const req = http.request({
      host: target.hostname, port: target.port, path: target.pathname, method: 'POST', agent,
      headers: {'Content-Type': 'application/x-www-form-urlencoded',
                'Content-Length': Buffer.byteLength(body), 'X-Twilio-Signature': signature},
      timeout: 10000,
    }, (res) => {
      res.resume();
      res.on('end', () => {
        --inFlight;
        answerMs.push(performance.now() - began);
        if (res.statusCode >= 200 && res.statusCode < 300) ++answered;
      });
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => { --inFlight; });
    req.end(body);
  };

  const start = performance.now();
  await new Promise((resolve) => {
    const tick = setInterval(() => {
      const due = Math.min(total, Math.floor((performance.now() - start) * rate / 1000));
      while (sent < due && inFlight < 64) post(lines[sent++]);
      if (sent >= total) {
        clearInterval(tick);
        resolve();
      }
    }, 2);
  });
  const driveSeconds = (performance.now() - start) / 1000;
  const settleEnd = performance.now() + settleMs;
  while (performance.now() < settleEnd) {
    let all = true;
    for (const id of postedAt.keys()) {
      if (!arrivals.has(id)) {
        all = false;
        break;
      }
    }
    if (all && inFlight === 0) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  agent.destroy();
  const latencies = [];
  for (const [id, at] of postedAt) {
    if (arrivals.has(id)) latencies.push(arrivals.get(id) - at);
  }
  latencies.sort((a, b) => a - b);
  answerMs.sort((a, b) => a - b);
  const f = (x) => x.toFixed(1);
  return `sent=${sent} answered=${answered} events=${latencies.length} ` +
      `missing=${postedAt.size - latencies.length} p50_ms=${f(percentile(latencies, 0.5))} ` +
      `p99_ms=${f(percentile(latencies, 0.99))} max_ms=${f(latencies[latencies.length - 1] || 0)} ` +
      `rate=${f(sent / driveSeconds)} duplicates=${duplicates} ` +
      `answer_p50_ms=${f(percentile(answerMs, 0.5))} answer_p99_ms=${f(percentile(answerMs, 0.99))}`;
}

const bound = setTimeout(() => {
  console.log(receiverSummary());
  process.exit(args.drive ? 3 : 0);
}, maxSeconds * 1000);
process.on('SIGTERM', () => {
  console.log(receiverSummary());
  process.exit(0);
});

server.keepAliveTimeout = 30000;
server.listen(port, '127.0.0.1', async () => {
  if (!args.drive) return;
  try {
    console.log(await drive());
    clearTimeout(bound);
    process.exit(0);
  } catch (err) {
    console.error(`event_receiver: ${err.stack || err}`);
    process.exit(1);
  }
});
