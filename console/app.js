// The console's entry point: sign-in, sign-out and switching screens.
import {api, describeFailure, session, UNAUTHORIZED} from './api.js';
import {applications} from './applications.js';
import {consent} from './consent.js';
import {deliveries} from './deliveries.js';
import {messages} from './messages.js';
import {overview} from './overview.js';
import {queue} from './queue.js';

const VIEWS = {overview, queue, consent, messages, deliveries, applications};
const VIEW_KEY = 'lark-wire.console.view';

const el = (id) => document.getElementById(id);
let current = null;

function show(name) {
  if (!VIEWS[name]) name = 'overview';
  if (current) current.dispose();
  const view = el('view');
  view.replaceChildren();
  current = VIEWS[name](view);
  sessionStorage.setItem(VIEW_KEY, name);
  for (const button of el('nav').querySelectorAll('button')) {
    if (button.dataset.view === name) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
}

// Who the key belongs to, in the header; the applications screen only for
// a key that may manage them.
function showWho(who) {
  const scopes = (who && who.scopes) || [];
  el('who').textContent = !who ? '' : who.administrator ? 'Signed in: administrator' :
      `Signed in: ${who.application} (${who.key_prefix})`;
  el('nav').querySelector('[data-view="applications"]').hidden = !scopes.includes('admin');
}

async function enter() {
  el('sign-in').hidden = true;
  el('nav').hidden = false;
  el('sign-out').hidden = false;
  el('who').hidden = false;
  el('view').hidden = false;
  const who = await api('GET', '/whoami');
  showWho(who.ok ? who.data : null);
  show(sessionStorage.getItem(VIEW_KEY) || 'overview');
}

function leave(message) {
  session.signOut();
  if (current) current.dispose();
  current = null;
  el('view').replaceChildren();
  el('view').hidden = true;
  el('nav').hidden = true;
  el('sign-out').hidden = true;
  el('who').hidden = true;
  el('sign-in').hidden = false;
  el('sign-in-error').textContent = message || '';
  el('token').focus();
}

async function signIn(event) {
  event.preventDefault();
  const token = el('token').value.trim();
  const error = el('sign-in-error');
  if (!token) {
    error.textContent = 'Enter the key.';
    return;
  }
  error.textContent = '';
  const button = el('sign-in-button');
  button.disabled = true;
  const result = await api('GET', '/whoami', {token});
  button.disabled = false;
  if (result.status === 401) {
    error.textContent = 'That key was not accepted (401 unauthorized). Check it and try again.';
    el('token').select();
    return;
  }
  if (!result.ok) {
    error.textContent = describeFailure(result);
    return;
  }
  session.signIn(token, el('actor').value.trim());
  el('token').value = '';
  enter();
}

el('sign-in-form').addEventListener('submit', signIn);
el('sign-out').addEventListener('click', () => leave('Signed out.'));
for (const button of el('nav').querySelectorAll('button')) {
  button.addEventListener('click', () => show(button.dataset.view));
}
window.addEventListener(UNAUTHORIZED, () => {
  if (session.token()) leave('The service did not accept the token any more; sign in again.');
});

if (session.token()) enter();
else el('token').focus();
