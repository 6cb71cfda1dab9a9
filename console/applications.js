// Applications: the calling applications with their keys and limits; make
// one, add or revoke a key, set limits. A new key is shown once, here, and
// never again: the service keeps only its hash.
import {api, describeFailure} from './api.js';
import {confirmAction} from './confirm.js';
import {badge, clear, field, h, number, table, when} from './dom.js';
import {notice} from './notice.js';

const SCOPES = ['send', 'read', 'operate', 'metrics', 'admin'];

function scopeChoices(idPrefix, checked) {
  return h('fieldset', {class: 'scopes'}, h('legend', {}, 'Scopes'),
    SCOPES.map((scope) => h('label', {class: 'choice'},
      h('input', {type: 'checkbox', name: 'scope', value: scope, id: `${idPrefix}-${scope}`,
                  checked: checked.includes(scope)}),
      ` ${scope}`)));
}

function pickedScopes(form) {
  return [...form.querySelectorAll('input[name="scope"]:checked')].map((box) => box.value);
}

// "" stays unset; anything else is sent as a number for the API to judge.
function limitValue(input) {
  const text = input.value.trim();
  return text === '' ? undefined : Number(text);
}

function limitText(a) {
  const parts = [];
  if (a.messages_per_second != null) parts.push(`${a.messages_per_second}/s`);
  if (a.messages_per_day != null) parts.push(`${number(a.messages_per_day)}/day`);
  return parts.join(', ') || 'none';
}

// The key just issued, with a warning that it will not be shown again.
function issuedKey(key) {
  return h('section', {class: 'card issued-key', id: 'issued-key', 'aria-labelledby': 'issued-title'},
    h('h2', {id: 'issued-title'}, 'New key: copy it now'),
    h('p', {}, 'This is the only time the whole key is shown. Store it where the application ' +
      'reads its secrets; the service keeps only its hash.'),
    h('code', {class: 'key-text', id: 'issued-key-text'}, key.key),
    h('p', {}, `Prefix ${key.prefix}, scopes: ${key.scopes.join(', ')}.`));
}

export function applications(root) {
  const status = notice();
  const issued = h('div', {});
  const list = h('div', {id: 'applications-list'});
  const name = h('input', {type: 'text', name: 'name', required: true, maxlength: 128});
  const perSecond = h('input', {type: 'number', name: 'messages_per_second', min: 0, step: 'any'});
  const perDay = h('input', {type: 'number', name: 'messages_per_day', min: 1, step: 1});
  const callbackUrl = h('input', {type: 'url', name: 'default_callback_url', maxlength: 2048});
  const secret = h('input', {type: 'password', name: 'callback_signing_secret', maxlength: 255,
                             autocomplete: 'off', spellcheck: 'false'});
  const create = h('form', {class: 'card', id: 'create-application', 'aria-label': 'New application'},
    h('h2', {}, 'New application'),
    field('app-name', 'Name', name),
    scopeChoices('app-scope', ['send']),
    field('app-per-second', 'Messages per second (optional)', perSecond),
    field('app-per-day', 'Messages per Pacific day (optional)', perDay),
    field('app-callback-url', 'Default callback URL (optional)', callbackUrl),
    field('app-callback-secret', 'Callback signing secret, whsec_… (optional)', secret),
    h('button', {type: 'submit', id: 'create-application-button'}, 'Create'));
  root.append(h('div', {class: 'toolbar'}, h('h1', {}, 'Applications')),
    status.el, issued, list, create);

  async function load() {
    const answer = await api('GET', '/applications');
    if (!answer.ok) {
      status.fail(describeFailure(answer));
      clear(list);
      return;
    }
    clear(list).append(...answer.data.items.map(card));
    if (answer.data.items.length === 0) list.append(h('p', {class: 'empty'}, 'No applications yet.'));
  }

  function card(a) {
    const live = a.keys.filter((k) => !k.revoked_at);
    const keys = table(`Keys of ${a.name}`, [
      ['Prefix', (k) => h('code', {}, k.prefix)],
      ['Scopes', (k) => k.scopes.join(', ')],
      ['Made', (k) => `${when(k.created_at)} by ${k.created_by || '—'}`],
      ['State', (k) => (k.revoked_at ? badge('revoked') : badge('live'))],
      ['', (k) => (k.revoked_at ? `revoked ${when(k.revoked_at)} by ${k.revoked_by || '—'}` :
        h('button', {type: 'button', class: 'danger', 'data-revoke': k.prefix,
                     onclick: () => revoke(a, k)}, 'Revoke'))],
    ], a.keys, 'No keys.');
    const addScopes = h('form', {class: 'filters', 'aria-label': `Add a key to ${a.name}`},
      scopeChoices(`add-${a.id}`, live.length ? live[0].scopes : ['send']),
      h('button', {type: 'submit', 'data-add-key': a.name, disabled: live.length >= 2}, 'Add a key'));
    addScopes.addEventListener('submit', (event) => {
      event.preventDefault();
      addKey(a, pickedScopes(addScopes));
    });
    const second = h('input', {type: 'number', min: 0, step: 'any',
                               value: a.messages_per_second ?? ''});
    const day = h('input', {type: 'number', min: 1, step: 1, value: a.messages_per_day ?? ''});
    const limits = h('form', {class: 'filters', 'aria-label': `Limits of ${a.name}`},
      field(`limits-second-${a.id}`, 'Messages per second', second),
      field(`limits-day-${a.id}`, 'Messages per day', day),
      h('button', {type: 'submit', class: 'secondary'}, 'Set limits'));
    limits.addEventListener('submit', (event) => {
      event.preventDefault();
      setLimits(a, {messages_per_second: limitValue(second), messages_per_day: limitValue(day)});
    });
    return h('section', {class: 'card application', 'data-application': a.name,
                         'aria-label': `Application ${a.name}`},
      h('h2', {}, a.name),
      h('p', {}, `Limits: ${limitText(a)}. Callback: ${a.default_callback_url || 'the default'}` +
        `${a.has_callback_signing_secret ? ', signed with its own secret' : ''}.`),
      keys, addScopes, limits);
  }

  async function addKey(a, scopes) {
    const answer = await api('POST', `/applications/${encodeURIComponent(a.id)}/keys`,
      {body: {scopes}});
    if (!answer.ok) {
      status.fail(describeFailure(answer));
      return;
    }
    clear(issued).append(issuedKey(answer.data.key));
    status.ok(`Key ${answer.data.key.prefix} added to ${a.name}.`);
    await load();
  }

  async function revoke(a, k) {
    const sure = await confirmAction({
      question: `Revoke key ${k.prefix} of ${a.name}?`,
      consequence: 'Requests with this key are refused on every instance within a few seconds. ' +
        'This cannot be undone; move the application to its other key first.',
      yes: 'Revoke the key', no: 'Keep it'});
    if (!sure) return;
    const answer = await api('POST', `/applications/${encodeURIComponent(a.id)}/revoke-key`,
      {body: {prefix: k.prefix}});
    if (answer.ok) status.ok(`Key ${k.prefix} of ${a.name} revoked.`);
    else status.fail(describeFailure(answer));
    await load();
  }

  async function setLimits(a, limits) {
    const answer = await api('PUT', `/applications/${encodeURIComponent(a.id)}/limits`,
      {body: limits});
    if (answer.ok) status.ok(`Limits of ${a.name} set.`);
    else status.fail(describeFailure(answer));
    await load();
  }

  create.addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = {name: name.value.trim(), scopes: pickedScopes(create),
                  messages_per_second: limitValue(perSecond), messages_per_day: limitValue(perDay)};
    if (callbackUrl.value.trim()) body.default_callback_url = callbackUrl.value.trim();
    if (secret.value) body.callback_signing_secret = secret.value;
    const answer = await api('POST', '/applications', {body});
    secret.value = '';
    if (!answer.ok) {
      status.fail(describeFailure(answer));
      return;
    }
    clear(issued).append(issuedKey(answer.data.key));
    status.ok(`Application ${answer.data.application.name} made.`);
    create.reset();
    await load();
  });

  load();
  return {dispose() {}};
}
