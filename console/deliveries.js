// Deliveries: the events for calling applications that are not delivered
// yet (pending, failing with their last error and next attempt) or never
// will be (dead), and replays of dead ones: one event, or every dead event
// of a callback URL. Each replay asks first and goes through the API, which
// writes it to the audit trail.
import {api, describeFailure} from './api.js';
import {confirmAction} from './confirm.js';
import {append, badge, clear, field, h, longText, number, table, when} from './dom.js';
import {notice} from './notice.js';

const STATES = [
  ['pending', 'Pending'],
  ['failing', 'Failing (pending, with an error)'],
  ['dead', 'Dead'],
];
const LIMITS = [100, 500, 1000];
// The API lists at most this many; a count that reaches it is "or more".
const MOST_LISTED = 1000;

function eventsWords(n) {
  return n === 1 ? '1 dead event' : `${number(n)} dead events`;
}

function countsWords(c) {
  const oldest = c.pending > 0 ? `, the oldest ${number(Math.round(c.oldest_pending_age_seconds))} s old` : '';
  return `${number(c.pending)} pending${oldest}; ${number(c.dead)} dead.`;
}

// The callback URLs of the listed events with how many each has, in the
// order they first appear.
function byUrl(items) {
  const counts = new Map();
  for (const d of items) counts.set(d.callback_url, (counts.get(d.callback_url) || 0) + 1);
  return [...counts].map(([url, count]) => ({url, count}));
}

export function deliveries(root) {
  const status = notice();
  // `listed` numbers the requests, so a slow answer never overwrites a newer one.
  const state = {listed: 0};

  const stateSelect = h('select', {name: 'state'},
    STATES.map(([value, label]) => h('option', {value}, label)));
  const urlInput = h('input', {type: 'url', name: 'callback_url', autocomplete: 'off',
                               placeholder: 'https://app.example.com/sms-events'});
  const limitSelect = h('select', {name: 'limit'}, LIMITS.map((n) => h('option', {value: n}, n)));
  const filters = h('form', {class: 'filters', 'aria-label': 'Filter the deliveries'},
    field('d-state', 'State', stateSelect),
    field('d-url', 'Callback URL (exact)', urlInput),
    field('d-limit', 'Show at most', limitSelect),
    h('button', {type: 'submit'}, 'Show'));
  const counts = h('p', {id: 'deliveries-counts', class: 'page-info'});
  const list = h('div', {id: 'deliveries-list'});
  const urls = h('div', {id: 'deliveries-urls'});

  root.append(
    h('div', {class: 'toolbar'}, h('h1', {}, 'Deliveries'),
      h('button', {type: 'button', class: 'secondary', onclick: () => loadList()}, 'Reload')),
    status.el, filters, counts, list, urls);

  // Dead events show when they died and a Replay button; pending ones when
  // they were made and their next attempt. The state filter names the state.
  function deliveryTable(items, shown) {
    const dead = shown === 'dead';
    return table(`${STATES.find(([v]) => v === shown)[1]} deliveries, newest first`, [
      dead ? ['Dead since', (d) => when(d.dead_at)] : ['Created', (d) => when(d.created_at)],
      ['Event', (d) => badge(d.status)],
      ['Message', (d) => d.message_id],
      ['Callback URL', (d) => longText(d.callback_url)],
      ['Attempts', (d) => number(d.attempts)],
      ['Last error', (d) => longText(d.last_error)],
      dead ? ['', (d) => h('button', {type: 'button', class: 'link', 'data-replay-event': d.event_id,
                                      'aria-label': `Replay the ${d.status} event of message ${d.message_id}`,
                                      onclick: () => replayOne(d)}, 'Replay')] :
        ['Next attempt', (d) => when(d.next_attempt_at)],
    ], items, `No ${shown} deliveries.`);
  }

  function urlTable(items) {
    if (items.length === 0) return null;
    return [
      h('h3', {}, 'Dead events by callback URL'),
      table('Dead events by callback URL, as listed above', [
        ['Callback URL', (u) => longText(u.url)],
        ['Dead, listed', (u) => number(u.count)],
        ['', (u) => h('button', {type: 'button', class: 'link', 'data-replay-url': u.url,
                                 'aria-label': `Replay every dead event of ${u.url}`,
                                 onclick: () => replayUrl(u.url)}, 'Replay all')],
      ], byUrl(items)),
    ];
  }

  async function loadList() {
    const shown = stateSelect.value;
    const mine = ++state.listed;
    const result = await api('GET', '/callbacks/deliveries', {query: {
      state: shown, callback_url: urlInput.value.trim(), limit: limitSelect.value,
    }});
    if (mine !== state.listed) return;
    if (!result.ok) {
      status.fail(describeFailure(result));
      return;
    }
    const items = result.data.deliveries || [];
    counts.textContent = countsWords(result.data.counts || {});
    clear(list).append(deliveryTable(items, shown));
    append(clear(urls), [shown === 'dead' ? urlTable(items) : null]);
  }

  async function replayOne(d) {
    const sure = await confirmAction({
      question: `Replay the dead ${d.status} event of message ${d.message_id}?`,
      consequence: `It is posted again, with the same id, to ${d.callback_url}; if that fails it is retried for the whole retry period again.`,
      yes: 'Replay it', no: "Don't replay", danger: false});
    if (!sure) return;
    const result = await api('POST', `/callbacks/deliveries/${encodeURIComponent(d.event_id)}/replay`);
    if (result.ok) status.ok(`Replayed: event ${d.event_id} is pending again and goes out at the next dispatch.`);
    else status.fail(`${describeFailure(result)} The list was reloaded.`);
    await loadList();
  }

  async function replayUrl(url) {
    // Counted afresh, so the question says how many the replay takes.
    const dead = await api('GET', '/callbacks/deliveries', {query: {
      state: 'dead', callback_url: url, limit: MOST_LISTED,
    }});
    if (!dead.ok) {
      status.fail(describeFailure(dead));
      return;
    }
    const n = (dead.data.deliveries || []).length;
    if (n === 0) {
      status.ok(`${url} has no dead events any more: nothing to replay.`);
      await loadList();
      return;
    }
    const many = n >= MOST_LISTED ? `${number(n)} or more dead events` : eventsWords(n);
    const sure = await confirmAction({
      question: `Replay ${many} of ${url}?`,
      consequence: `Each is posted again, with the same id, to ${url}, in order per message; one that fails is retried for the whole retry period again.`,
      yes: `Replay ${many}`, no: "Don't replay", danger: false});
    if (!sure) return;
    const result = await api('POST', '/callbacks/replay-dead', {body: {callback_url: url}});
    if (result.ok) status.ok(`Replayed ${eventsWords(result.data.replayed)} of ${url}.`);
    else status.fail(describeFailure(result));
    await loadList();
  }

  filters.addEventListener('submit', (event) => {
    event.preventDefault();
    loadList();
  });

  loadList();
  return {dispose() {}};
}
