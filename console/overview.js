// Overview: the queue by status, the worker, sends per minute, the T-Mobile
// cap and the latest errors. Refreshes itself every ten seconds.
import {api, describeFailure} from './api.js';
import {sendsChart} from './chart.js';
import {badge, clear, h, longText, number, table, when} from './dom.js';
import {capGauge} from './gauge.js';
import {notice} from './notice.js';

const REFRESH_MS = 10000;

// Statuses in the order a message moves through them.
const STATUS_ORDER = ['queued', 'pending_retry', 'processing', 'sending', 'sent', 'delivered',
  'stuck', 'failed', 'blocked', 'expired', 'canceled', 'deleted'];

function section(title, id, ...body) {
  return h('section', {class: 'card', 'aria-labelledby': id},
    h('h2', {id}, title), ...body);
}

function queueCounts(counts) {
  const known = STATUS_ORDER.filter((status) => status in counts);
  const others = Object.keys(counts).filter((status) => !STATUS_ORDER.includes(status)).sort();
  const rows = [...known, ...others].map((status) => ({status, count: counts[status]}));
  return table('Queue items by status', [
    ['Status', (r) => badge(r.status)],
    ['Items', (r) => h('span', {'data-status': r.status, class: 'count'}, number(r.count))],
  ], rows, 'The queue is empty.', {stacks: false});
}

function workerCard(worker) {
  const rows = [
    ['State', h('span', {id: 'worker-state'}, worker.state || 'not started')],
    ['Working on', worker.current_queue_id || 'nothing'],
    ['Queue depth', number(worker.queue_depth)],
    ['Last activity', when(worker.last_activity_at)],
    ['Started', when(worker.started_at)],
  ];
  return h('dl', {class: 'facts'}, rows.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
}

function errorsTable(items) {
  return table('Most recent errors', [
    ['When', (e) => when(e.updated_at)],
    ['To', (e) => e.to],
    ['Status', (e) => badge(e.status)],
    ['Twilio code', (e) => e.twilio_error_code || '—'],
    ['Error', (e) => longText(e.last_error || e.twilio_error_message || e.validation_error || e.stuck_reason)],
  ], items, 'No recent errors.');
}

export function overview(root) {
  const status = notice();
  const body = h('div', {class: 'grid'});
  const refresh = h('button', {type: 'button', class: 'secondary'}, 'Refresh now');
  root.append(h('div', {class: 'toolbar'}, h('h1', {}, 'Overview'), refresh), status.el, body);

  let timer = null;
  let disposed = false;

  async function load() {
    const [st, counts, sends, limits, errors] = await Promise.all([
      api('GET', '/status'),
      api('GET', '/queue/counts'),
      api('GET', '/stats/sends-per-minute'),
      api('GET', '/limits'),
      api('GET', '/errors/recent', {query: {limit: 10}}),
    ]);
    if (disposed) return;
    const failed = [st, counts, sends, limits, errors].find((r) => !r.ok);
    if (failed) status.fail(describeFailure(failed));
    else status.clear();
    clear(body).append(
      section('Queue depth', 'ov-queue', counts.ok ? queueCounts(counts.data.counts || {}) : null),
      section('Worker', 'ov-worker', st.ok ? workerCard(st.data.worker || {}) : null),
      section('Sends per minute, last hour', 'ov-sends',
        sends.ok ? sendsChart(sends.data.minutes || []) : null),
      section('T-Mobile daily cap', 'ov-cap',
        limits.ok ? capGauge(limits.data.tmobile_usage, limits.data.tmobile_warning_thresholds) : null),
      h('section', {class: 'card wide', 'aria-labelledby': 'ov-errors'},
        h('h2', {id: 'ov-errors'}, 'Recent errors'),
        errors.ok ? errorsTable(errors.data.items) : null));
    body.setAttribute('data-loaded', String(Date.now()));
  }

  function schedule() {
    timer = window.setTimeout(async () => {
      await load();
      if (!disposed) schedule();
    }, REFRESH_MS);
  }

  refresh.addEventListener('click', () => load());
  load().then(() => {
    if (!disposed) schedule();
  });
  return {
    dispose() {
      disposed = true;
      window.clearTimeout(timer);
    },
  };
}
