// Queue: filter and page through queue items, open one with its audit trail,
// and act on it. Every action reports the API's answer in words.
import {api, describeFailure} from './api.js';
import {confirmAction} from './confirm.js';
import {badge, clear, field, h, longText, number, table, when} from './dom.js';
import {notice} from './notice.js';

const STATUSES = ['queued', 'pending_retry', 'processing', 'sending', 'sent', 'delivered', 'stuck',
  'failed', 'blocked', 'expired', 'canceled', 'deleted'];
const PAGE_SIZES = [25, 50, 100];

const RETRY_SKIPS = [
  ['skipped_opted_out', 'opted out'],
  ['skipped_cap_limit', 'T-Mobile cap'],
  ['skipped_policy_error', 'policy'],
  ['skipped_invalid_content', 'invalid content'],
  ['skipped_hard_twilio_error', 'hard Twilio error'],
  ['failed_to_update', 'not updated'],
];

function retryStuckWords(c) {
  const skipped = RETRY_SKIPS.filter(([key]) => c[key] > 0).map(([key, words]) => `${words} ${c[key]}`);
  return `Bulk retry: ${c.marked_pending_retry} of ${c.total_stuck_seen} stuck items put back for ` +
      `sending` + (skipped.length ? `; skipped: ${skipped.join(', ')}.` : '.');
}

function stuckCountWords(n) {
  return n === 1 ? '1 stuck item' : `${number(n)} stuck items`;
}

// What "Retry stuck items" asks, given the count of stuck items the last
// listing read (null when it could not be read).
function retryStuckQuestion(stuck) {
  const consequence = 'Each goes back to the worker, which sends it again to its recipient ' +
      'unless a check before sending stops it.';
  if (stuck === null) {
    return {question: 'Retry every stuck item? The console could not read how many there are.',
            consequence, yes: 'Retry them', no: "Don't retry", danger: false};
  }
  return {question: `Retry ${stuckCountWords(stuck)}?`, consequence,
          yes: `Retry ${stuckCountWords(stuck)}`, no: "Don't retry", danger: false};
}

// Local midnight of an <input type=date> value as an RFC 3339 instant.
function dayStart(value, plusDays = 0) {
  if (!value) return '';
  const [y, m, d] = value.split('-').map(Number);
  return new Date(y, m - 1, d + plusDays).toISOString();
}

function itemFacts(item) {
  const rows = [
    ['Status', badge(item.status)],
    ['To', item.to],
    ['From', item.from || '—'],
    ['Source', item.source],
    ['Attempts', `${item.attempts} of ${item.max_attempts}`],
    ['Manual retries', number(item.manual_retry_count)],
    ['Next attempt', when(item.next_attempt_at)],
    ['Priority', item.priority || 'normal'],
    ['Send at', item.send_at ? when(item.send_at) : '—'],
    ['Expires', item.expire_at ? when(item.expire_at) : '—'],
    ['Created', when(item.created_at)],
    ['Sent', when(item.sent_at)],
    ['Segments', `${item.estimated_segments} estimated, ${item.twilio_segments ?? '—'} by Twilio`],
    ['Carrier', `${item.carrier || 'unknown'} (${item.carrier_usage_kind})`],
    ['Last error', item.last_error || '—'],
    ['Stuck reason', item.stuck_reason || '—'],
    ['Twilio error', item.twilio_error_code ?
      `${item.twilio_error_code}: ${item.twilio_error_message}` : '—'],
    ['Validation error', item.validation_error || '—'],
    ['Cancel reason', item.cancel_reason || '—'],
    ['Last manual action', item.last_manual_action ?
      `${item.last_manual_action} by ${item.last_manual_action_by} at ${when(item.last_manual_action_at)}` : '—'],
    ['Body', h('span', {class: 'body-text'}, item.body)],
  ];
  return h('dl', {class: 'facts'}, rows.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
}

function auditTable(items) {
  return table('Audit trail', [
    ['When', (a) => when(a.created_at)],
    ['Action', (a) => a.action],
    ['By', (a) => a.performed_by || '—'],
    ['From', (a) => a.before_status || '—'],
    ['To', (a) => a.after_status || '—'],
    ['Reason', (a) => longText(a.reason)],
  ], items, 'No operator actions yet.');
}

export function queue(root) {
  const status = notice();
  // `listed` and `opened` number the requests, so a slow answer never
  // overwrites a newer one.
  // `stuck` is the count of stuck items read with the last listing.
  const state = {offset: 0, openId: null, listed: 0, opened: 0, stuck: null};

  const statusSelect = h('select', {name: 'status'},
    h('option', {value: ''}, 'Any status'), STATUSES.map((st) => h('option', {value: st}, st)));
  const phoneInput = h('input', {type: 'tel', name: 'phone', autocomplete: 'off',
                                 placeholder: '+14155550123'});
  const fromInput = h('input', {type: 'date', name: 'from'});
  const toInput = h('input', {type: 'date', name: 'to'});
  const sizeSelect = h('select', {name: 'limit'}, PAGE_SIZES.map((n) => h('option', {value: n}, n)));
  const filters = h('form', {class: 'filters', 'aria-label': 'Filter the queue'},
    field('q-status', 'Status', statusSelect),
    field('q-phone', 'Number', phoneInput),
    field('q-from', 'Created from', fromInput),
    field('q-to', 'Created to', toInput),
    field('q-limit', 'Per page', sizeSelect),
    h('button', {type: 'submit'}, 'Show'));

  const retryStuck = h('button', {type: 'button', id: 'retry-stuck'}, 'Retry stuck items');
  const clearFinished = h('button', {type: 'button', id: 'clear-finished', class: 'danger'},
    'Clear finished items');
  const list = h('div', {id: 'queue-list'});
  const newer = h('button', {type: 'button', class: 'secondary'}, 'Newer');
  const older = h('button', {type: 'button', class: 'secondary'}, 'Older');
  const pageInfo = h('span', {class: 'page-info'});
  const detail = h('section', {class: 'card detail', id: 'queue-detail', hidden: true,
                               'aria-labelledby': 'queue-detail-title', tabindex: '-1'});

  root.append(
    h('div', {class: 'toolbar'}, h('h1', {}, 'Queue'), h('div', {class: 'actions'}, retryStuck, clearFinished)),
    status.el, filters, list, h('nav', {class: 'pager', 'aria-label': 'Pages'}, newer, pageInfo, older),
    detail);

  async function loadList() {
    const limit = Number(sizeSelect.value);
    const mine = ++state.listed;
    const [result, counts] = await Promise.all([
      api('GET', '/queue', {query: {
        status: statusSelect.value, phone: phoneInput.value.trim(),
        since: dayStart(fromInput.value), until: dayStart(toInput.value, 1),
        limit, offset: state.offset,
      }}),
      api('GET', '/queue/counts'),
    ]);
    if (mine !== state.listed) return;
    state.stuck = counts.ok ? Number((counts.data.counts || {}).stuck || 0) : null;
    if (!result.ok) {
      status.fail(describeFailure(result));
      return;
    }
    const items = result.data.items || [];
    clear(list).append(table('Queue items, newest first', [
      ['Created', (q) => when(q.created_at)],
      ['To', (q) => q.to],
      ['Status', (q) => badge(q.status)],
      ['Source', (q) => q.source],
      ['Attempts', (q) => `${q.attempts}/${q.max_attempts}`],
      ['Last error', (q) => longText(q.last_error || q.stuck_reason)],
      ['', (q) => h('button', {type: 'button', class: 'link', 'data-id': q.id,
                               'aria-label': `Open the item to ${q.to} created ${when(q.created_at)}`,
                               onclick: () => openItem(q.id, true)}, 'Open')],
    ], items, 'No queue items match.'));
    newer.disabled = state.offset === 0;
    older.disabled = items.length < limit;
    pageInfo.textContent = items.length ?
      `Items ${state.offset + 1}–${state.offset + items.length}` : '';
  }

  async function openItem(id, focus = false) {
    state.openId = id;
    const mine = ++state.opened;
    const [item, actions] = await Promise.all([
      api('GET', `/queue/${encodeURIComponent(id)}`),
      api('GET', `/queue/${encodeURIComponent(id)}/actions`),
    ]);
    if (mine !== state.opened) return;
    detail.hidden = false;
    if (!item.ok) {
      clear(detail).append(h('h2', {id: 'queue-detail-title'}, 'Queue item'),
        h('p', {}, describeFailure(item)));
      return;
    }
    const q = item.data.item;
    const reason = h('input', {type: 'text', name: 'reason', maxlength: 500,
                               placeholder: 'manual queue cancellation'});
    const cancelForm = h('form', {class: 'inline-form', 'aria-label': 'Cancel this item'},
      field('cancel-reason', 'Reason for cancelling', reason),
      h('button', {type: 'submit', class: 'danger', id: 'cancel-item'}, 'Cancel item'));
    cancelForm.addEventListener('submit', async (event) => {
      event.preventDefault();
      const sure = await confirmAction({
        question: `Cancel the message to ${q.to}?`,
        consequence: 'It will not be sent. This cannot be undone.',
        yes: 'Cancel the message', no: 'Keep it'});
      if (!sure) return;
      act('DELETE', `/queue/${encodeURIComponent(id)}`, {reason: reason.value.trim()},
        (d) => `Cancelled: the item is now ${d.status}.`);
    });
    const retry = async () => {
      const sure = await confirmAction({
        question: `Retry the message to ${q.to}?`,
        consequence: `It will be sent again to ${q.to}.`,
        yes: 'Send it again', no: "Don't send", danger: false});
      if (!sure) return;
      act('POST', `/queue/${encodeURIComponent(id)}/retry`, undefined,
        (d) => `Retry accepted: the item is ${d.status} and the worker will send it.`);
    };
    clear(detail).append(
      h('div', {class: 'toolbar'},
        h('h2', {id: 'queue-detail-title'}, `Queue item ${q.id}`),
        h('button', {type: 'button', class: 'secondary', onclick: () => openItem(id)}, 'Reload')),
      itemFacts(q),
      h('div', {class: 'actions'},
        h('button', {type: 'button', id: 'retry-item', onclick: retry}, 'Retry'),
        h('button', {type: 'button', id: 'mark-pending-retry', class: 'secondary', onclick: () =>
          act('POST', `/queue/${encodeURIComponent(id)}/mark-pending-retry`, undefined,
            (d) => `Marked ${d.status} without the pre-send check; the worker checks it again before sending.`)},
        'Mark pending retry')),
      cancelForm,
      h('h3', {}, 'Audit trail'),
      actions.ok ? auditTable(actions.data.items) : h('p', {}, describeFailure(actions)));
    if (focus) detail.focus();
  }

  async function act(method, path, body, words) {
    const result = await api(method, path, {body});
    if (result.ok) {
      status.ok(words(result.data));
    } else if (result.status === 409) {
      status.fail(`${describeFailure(result)} The item was reloaded.`);
    } else {
      status.fail(describeFailure(result));
    }
    await loadList();
    if (state.openId) await openItem(state.openId);
  }

  filters.addEventListener('submit', (event) => {
    event.preventDefault();
    state.offset = 0;
    loadList();
  });
  newer.addEventListener('click', () => {
    state.offset = Math.max(0, state.offset - Number(sizeSelect.value));
    loadList();
  });
  older.addEventListener('click', () => {
    state.offset += Number(sizeSelect.value);
    loadList();
  });
  retryStuck.addEventListener('click', async () => {
    if (state.stuck === 0) {
      status.ok('The last listing shows no stuck items: nothing to retry.');
      return;
    }
    if (!await confirmAction(retryStuckQuestion(state.stuck))) return;
    const result = await api('POST', '/queue/retry-stuck');
    if (result.ok) status.ok(retryStuckWords(result.data));
    else status.fail(describeFailure(result));
    await loadList();
    if (state.openId) await openItem(state.openId);
  });
  clearFinished.addEventListener('click', async () => {
    const sure = await confirmAction({
      question: 'Mark every canceled, failed, blocked, sent and delivered item as deleted?',
      yes: 'Clear them', no: 'Keep them'});
    if (!sure) return;
    const result = await api('POST', '/queue/clear', {body: {}});
    if (result.ok) status.ok(`Cleared ${number(result.data.deleted)} finished items.`);
    else status.fail(describeFailure(result));
    await loadList();
  });

  loadList();
  return {dispose() {}};
}
