// Messages: outbound and inbound listings, one number's conversation, and
// delivery errors grouped by Twilio code.
import {api, describeFailure} from './api.js';
import {badge, clear, field, h, longText, number, table, when} from './dom.js';
import {notice} from './notice.js';

function messageTable(caption, items) {
  return table(caption, [
    ['When', (m) => when(m.created_at)],
    ['Direction', (m) => m.direction],
    ['From', (m) => m.from],
    ['To', (m) => m.to],
    ['Status', (m) => badge(m.status)],
    ['Body', (m) => h('span', {class: 'body-text'}, m.body)],
    ['Error', (m) => longText(m.error_code ? `${m.error_code}: ${m.error_message}` : '')],
  ], items, 'No messages.');
}

function errorsByCode(items) {
  return table('Delivery errors by Twilio code', [
    ['Code', (g) => g.error_code || '(none)'],
    ['Callbacks', (g) => number(g.count)],
    ['Messages', (g) => number(g.messages)],
    ['Last seen', (g) => when(g.last_seen_at)],
    ['Twilio says', (g) => longText(g.error_message)],
  ], items, 'No delivery errors.');
}

const TABS = [
  ['outbound', 'Outbound'],
  ['inbound', 'Inbound'],
  ['conversation', 'Conversation'],
  ['errors', 'Delivery errors'],
];

export function messages(root) {
  const status = notice();
  const panel = h('div', {id: 'messages-panel', role: 'tabpanel', tabindex: '-1'});
  const buttons = TABS.map(([key, label]) =>
    h('button', {type: 'button', role: 'tab', id: `messages-tab-${key}`, 'aria-selected': 'false',
                 'aria-controls': 'messages-panel', onclick: () => select(key)}, label));
  const tablist = h('div', {role: 'tablist', class: 'subtabs', 'aria-label': 'Message views'}, buttons);
  root.append(h('div', {class: 'toolbar'}, h('h1', {}, 'Messages')), status.el, tablist, panel);

  // Arrow keys move between the tabs, as a tab list should.
  tablist.addEventListener('keydown', (event) => {
    const i = buttons.indexOf(document.activeElement);
    if (i < 0 || (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft')) return;
    const next = buttons[(i + (event.key === 'ArrowRight' ? 1 : buttons.length - 1)) % buttons.length];
    next.focus();
    next.click();
  });

  async function listing(path, caption, render) {
    const result = await api('GET', path, {query: {limit: 100}});
    if (!result.ok) {
      status.fail(describeFailure(result));
      return;
    }
    status.clear();
    clear(panel).append(render(caption, result.data.items));
  }

  function conversationForm() {
    const phone = h('input', {type: 'tel', name: 'phone', required: true, autocomplete: 'off',
                              placeholder: '+14155550123'});
    const out = h('div');
    const form = h('form', {class: 'filters', 'aria-label': 'Conversation with one number'},
      field('conversation-phone', 'Phone number', phone), h('button', {type: 'submit'}, 'Show'));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const result = await api('GET', '/messages/conversation', {query: {phone: phone.value.trim()}});
      if (!result.ok) {
        status.fail(describeFailure(result));
        return;
      }
      status.clear();
      clear(out).append(messageTable(`Conversation with ${result.data.phone}, newest first`,
        result.data.items));
    });
    clear(panel).append(form, out);
  }

  function select(key) {
    for (const b of buttons) {
      const on = b.id === `messages-tab-${key}`;
      b.setAttribute('aria-selected', String(on));
      b.tabIndex = on ? 0 : -1;
    }
    panel.setAttribute('aria-labelledby', `messages-tab-${key}`);
    if (key === 'outbound') listing('/messages/outbound', 'Outbound messages, newest first', messageTable);
    if (key === 'inbound') listing('/messages/inbound', 'Inbound messages, newest first', messageTable);
    if (key === 'conversation') conversationForm();
    if (key === 'errors') listing('/delivery-errors/by-code', '', (c, items) => errorsByCode(items));
  }

  select('outbound');
  return {dispose() {}};
}
