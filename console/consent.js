// Consent: look a number up, read its record, its history and its manual
// opt-out lock, and set its status.
import {api, describeFailure, phonePath} from './api.js';
import {badge, clear, field, h, table, when} from './dom.js';
import {notice} from './notice.js';

function lockText(c) {
  if (!c.manually_opted_out) return 'No manual opt-out lock.';
  const why = [];
  if (c.opt_out_source) why.push(`opt-out source "${c.opt_out_source}"`);
  if (c.last_keyword) why.push(`last keyword "${c.last_keyword}"`);
  return `Locked: the number opted out itself${why.length ? ` (${why.join(', ')})` : ''}. ` +
      (c.required_user_action || 'The person must text START to lift it.');
}

function recordFacts(c) {
  const rows = [
    ['Status', h('span', {id: 'consent-status'}, badge(c.status))],
    ['Source', c.status_source],
    ['Can send SMS', c.can_send_sms ? 'yes' : `no (${c.blocked_reason || 'blocked'})`],
    ['Manual lock', h('span', {id: 'consent-lock'}, lockText(c))],
    ['Opted in', c.opt_in_at ? `${when(c.opt_in_at)} via ${c.opt_in_source || '—'}` : '—'],
    ['Opted out', c.opt_out_at ? `${when(c.opt_out_at)} via ${c.opt_out_source || '—'}` : '—'],
    ['Last change', when(c.last_status_change_at)],
    ['Consent text version', c.consent_text_version || '—'],
    ['References', [c.user_ref, c.account_ref, c.tenant_ref].filter(Boolean).join(', ') || '—'],
  ];
  return h('dl', {class: 'facts'}, rows.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
}

function historyTable(items) {
  return table('Consent history, newest first', [
    ['When', (e) => when(e.created_at)],
    ['From', (e) => e.previous_status || '—'],
    ['To', (e) => badge(e.status)],
    ['Source', (e) => e.source || '—'],
    ['Manual lock', (e) => (e.manually_opted_out ? 'set' : '—')],
    ['Keyword', (e) => e.keyword || '—'],
  ], items, 'No changes recorded.');
}

function updateWords(result, wanted) {
  if (result.status === 202) {
    return `Opt-out confirmation queued: the status becomes ${result.data.pending_status} ` +
        'when the confirmation message has been sent or has failed.';
  }
  return `Consent set to ${result.data.consent ? result.data.consent.status : wanted}.`;
}

export function consent(root) {
  const status = notice();
  const phoneInput = h('input', {type: 'tel', name: 'phone', required: true, autocomplete: 'off',
                                 placeholder: '+14155550123'});
  const lookup = h('form', {class: 'filters', 'aria-label': 'Look a number up'},
    field('consent-phone', 'Phone number', phoneInput),
    h('button', {type: 'submit'}, 'Look up'));
  const result = h('div', {id: 'consent-result'});
  root.append(h('div', {class: 'toolbar'}, h('h1', {}, 'Consent')), status.el, lookup, result);

  async function show(phone) {
    const [record, history] = await Promise.all([
      api('GET', `/consent/${phonePath(phone)}`),
      api('GET', `/consent/${phonePath(phone)}/history`),
    ]);
    if (!record.ok) {
      status.fail(describeFailure(record));
      clear(result);
      return;
    }
    const c = record.data.consent;
    clear(result).append(
      h('section', {class: 'card', 'aria-labelledby': 'consent-title'},
        h('h2', {id: 'consent-title'}, `Consent of ${c.phone_e164}`),
        recordFacts(c),
        setForm(c.phone_e164, c)),
      h('section', {class: 'card', 'aria-labelledby': 'consent-history-title'},
        h('h2', {id: 'consent-history-title'}, 'History'),
        history.ok ? historyTable(history.data.items) : h('p', {}, describeFailure(history))));
  }

  function setForm(phone, current) {
    const choices = ['in', 'out', 'none'].map((value) =>
      h('label', {class: 'choice'},
        h('input', {type: 'radio', name: 'consent-status', value, checked: value === current.status}),
        ` ${value}`));
    const source = h('input', {type: 'text', name: 'source', value: 'console', maxlength: 100});
    const confirm = h('input', {type: 'checkbox', name: 'send_confirmation', checked: true,
                                id: 'consent-confirm'});
    const form = h('form', {class: 'set-consent', 'aria-label': 'Set consent'},
      h('fieldset', {}, h('legend', {}, 'New status'), choices),
      field('consent-source', 'Source', source),
      h('div', {class: 'field checkbox'}, confirm,
        h('label', {for: 'consent-confirm'}, 'Send a confirmation SMS')),
      h('button', {type: 'submit', id: 'consent-save'}, 'Set status'));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const picked = form.querySelector('input[name="consent-status"]:checked');
      if (!picked) {
        status.fail('Choose a status first.');
        return;
      }
      const answer = await api('PUT', `/consent/${phonePath(phone)}`, {body: {
        status: picked.value, source: source.value.trim(), send_confirmation: confirm.checked,
      }});
      if (answer.ok) status.ok(updateWords(answer, picked.value));
      else status.fail(describeFailure(answer) +
        (answer.data && answer.data.required_user_action ? ` ${answer.data.required_user_action}` : ''));
      await show(phone);
    });
    return form;
  }

  lookup.addEventListener('submit', (event) => {
    event.preventDefault();
    status.clear();
    show(phoneInput.value);
  });
  return {dispose() {}};
}
