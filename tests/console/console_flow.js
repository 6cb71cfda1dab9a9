// Drives the operator console in Debian's chromium through puppeteer-core,
// as an operator would: sign in (first with a wrong token), read the
// overview, watch a message get sent, retry, cancel, retry all stuck items
// (each asked first: declined, then confirmed), opt a number out, read the
// messages, replay dead events for calling applications (one, then every
// dead event of a callback URL, each asked first), and read every screen
// again on a 390 px wide phone. Any error in
// the browser's console that the step did not provoke on purpose fails the
// run.
//
// Started by tests/console/browser_test.cc, which prepares the service and
// its data and passes everything through the environment. Prints "PASS" on
// success; any failure exits non-zero with the reason.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const env = process.env;
const BASE = env.CONSOLE_BASE_URL;
const TOKEN = env.CONSOLE_TOKEN;
const SHOTS = env.CONSOLE_SCREENSHOT_DIR;
const STEP_MS = 20000;

// The whole run is bounded, whatever hangs.
const overall = setTimeout(() => {
  console.error('FAIL: the browser run took longer than 150 s');
  process.exit(3);
}, 150000);

const problems = [];
// Answers a step provokes on purpose: "401 /api/internal/status" and the like.
const expected = new Set();
const seenUrls = [];
// "GET /api/internal/queue" and the like, in the order the page asked.
const apiCalls = [];

function log(text) {
  console.log(`[console-flow] ${text}`);
}

function check(condition, text) {
  if (!condition) throw new Error(`check failed: ${text}`);
}

function pathOf(url) {
  try {
    return new URL(url).pathname;
  } catch (err) {
    return url;
  }
}

function watch(page) {
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error' && msg.type() !== 'warn') return;
    const text = msg.text();
    const failed = /status of (\d{3})/.exec(text);
    const where = pathOf((msg.location() || {}).url || '');
    if (failed && expected.has(`${failed[1]} ${where}`)) return;
    if (msg.type() === 'warn') {
      log(`browser warning: ${text}`);
      return;
    }
    problems.push(`console error: ${text} (${where})`);
  });
  page.on('request', (req) => {
    seenUrls.push(req.url());
    if (pathOf(req.url()).startsWith('/api/')) apiCalls.push(`${req.method()} ${pathOf(req.url())}`);
  });
  page.on('requestfailed', (req) => {
    problems.push(`request failed: ${req.method()} ${pathOf(req.url())}: ${req.failure().errorText}`);
  });
  page.on('response', (res) => {
    const key = `${res.status()} ${pathOf(res.url())}`;
    if (res.status() >= 400 && !expected.has(key)) problems.push(`unexpected answer ${key}`);
  });
}

async function text(page, selector) {
  await page.waitForSelector(selector, {visible: true, timeout: STEP_MS});
  return page.$eval(selector, (el) => el.textContent.trim());
}

// Waits until `selector`'s text contains `wanted` (a string or RegExp).
async function waitText(page, selector, wanted) {
  await page.waitForFunction((sel, w, isRe) => {
    const el = document.querySelector(sel);
    if (!el) return false;
    return isRe ? new RegExp(w).test(el.textContent) : el.textContent.includes(w);
  }, {timeout: STEP_MS}, selector, wanted instanceof RegExp ? wanted.source : wanted,
  wanted instanceof RegExp);
  return text(page, selector);
}

async function click(page, selector) {
  await page.waitForSelector(selector, {visible: true, timeout: STEP_MS});
  await page.click(selector);
}

async function screenshot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, {recursive: true});
  await page.screenshot({path: path.join(SHOTS, `${name}.png`), fullPage: true});
  log(`screenshot ${name}.png`);
}

async function showScreen(page, view) {
  await click(page, `#nav button[data-view="${view}"]`);
  await page.waitForSelector(`#nav button[data-view="${view}"][aria-current="page"]`,
    {timeout: STEP_MS});
}

async function signIn(page) {
  const response = await page.goto(`${BASE}/console`, {waitUntil: 'networkidle0'});
  check(response.url().endsWith('/console/'), `redirected to /console/, got ${response.url()}`);
  const csp = response.headers()['content-security-policy'] || '';
  check(csp.includes("script-src 'self'") && csp.includes("frame-ancestors 'none'"),
    `strict CSP, got "${csp}"`);

  expected.add('401 /api/internal/whoami');
  await page.type('#token', 'not-the-token');
  await page.keyboard.press('Enter');
  const refusal = await waitText(page, '#sign-in-error', 'not accepted');
  log(`wrong token: "${refusal}"`);
  expected.delete('401 /api/internal/whoami');

  await page.$eval('#token', (el) => { el.value = ''; });
  await page.type('#token', TOKEN);
  await page.type('#actor', 'browser-test');
  await click(page, '#sign-in-button');
  await page.waitForSelector('#nav', {visible: true, timeout: STEP_MS});
  const stored = await page.evaluate(() => ({
    token: sessionStorage.getItem('lark-wire.console.token'),
    cookie: document.cookie,
    url: location.href,
  }));
  check(stored.token === TOKEN, 'token kept in sessionStorage');
  check(stored.cookie === '', 'no cookie set');
  check(!stored.url.includes(TOKEN), 'token not in the address');
  const who = await waitText(page, '#who', 'administrator');
  log(`signed in: "${who}"`);
}

// Makes an application, reads its key once, adds a second, revokes the
// first after confirming, and checks the revoked key is refused.
async function manageApplications(page) {
  await showScreen(page, 'applications');
  await page.waitForSelector('#create-application', {timeout: STEP_MS});
  await page.type('#app-name', 'browser-app');
  await page.$eval('#app-scope-read', (el) => { el.checked = true; });
  await page.type('#app-per-day', '500');
  await click(page, '#create-application-button');
  const first = await waitText(page, '#issued-key-text', 'lw_');
  check(/^lw_[A-Za-z0-9_-]{40,}$/.test(first), 'the new key is shown once, whole');
  await page.waitForSelector('[data-application="browser-app"]', {timeout: STEP_MS});
  const listed = await text(page, '#applications-list');
  check(!listed.includes(first.slice(12)), 'the list never shows a key');
  check(listed.includes('500/day'), 'the list shows the daily limit');

  await click(page, '[data-add-key="browser-app"]');
  await page.waitForFunction((old) => {
    const el = document.querySelector('#issued-key-text');
    return el && el.textContent.startsWith('lw_') && el.textContent !== old;
  }, {timeout: STEP_MS}, first);
  const second = await text(page, '#issued-key-text');
  const whoSecond = await page.evaluate(async (key) => {
    const r = await fetch('/api/internal/whoami', {headers: {Authorization: `Bearer ${key}`}});
    return r.json();
  }, second);
  check(whoSecond.application === 'browser-app', 'the second key names its application');

  await click(page, `[data-revoke="${first.slice(0, 12)}"]`);
  await page.waitForSelector('dialog.confirm', {visible: true, timeout: STEP_MS});
  await click(page, 'dialog.confirm button[value="yes"]');
  await waitText(page, '#view-notice', 'revoked');
  // Revocation reaches every instance within the key cache's few seconds.
  expected.add('401 /api/internal/whoami');
  const refused = await page.evaluate(async (key) => {
    let status = 0;
    for (let i = 0; i < 40 && status !== 401; i++) {
      const r = await fetch('/api/internal/whoami', {headers: {Authorization: `Bearer ${key}`}});
      status = r.status;
      if (status !== 401) await new Promise((done) => setTimeout(done, 250));
    }
    return status;
  }, first);
  expected.delete('401 /api/internal/whoami');
  check(refused === 401, `the revoked key is refused (${refused})`);
}

async function readOverview(page) {
  await page.waitForSelector('#view [data-loaded]', {timeout: STEP_MS});
  await page.waitForSelector('#tmobile-gauge', {timeout: STEP_MS});
  const gauge = await page.$eval('#tmobile-gauge', (el) => ({
    used: Number(el.dataset.used), cap: Number(el.dataset.cap),
    words: el.querySelector('#tmobile-gauge-words').textContent,
    reset: el.querySelector('time').getAttribute('datetime'),
  }));
  log(`gauge: ${gauge.words} reset ${gauge.reset}`);
  check(gauge.used === Number(env.CONSOLE_TMOBILE_USED), `gauge used ${gauge.used}`);
  check(gauge.cap === Number(env.CONSOLE_TMOBILE_CAP), `gauge cap ${gauge.cap}`);
  check(gauge.words.includes(`of ${Number(env.CONSOLE_TMOBILE_CAP).toLocaleString('en-US')}`),
    'gauge words');
  check(/T\d\d:\d\d:\d\d-0[78]:00$/.test(gauge.reset), `reset at Pacific midnight: ${gauge.reset}`);
  const sent = await page.$eval('#sends-chart', (el) => Number(el.dataset.total));
  check(sent >= 1, `chart counts the sends of the last hour (${sent})`);
  const stuck = await text(page, '[data-status="stuck"]');
  check(Number(stuck) >= 1, `queue depth shows stuck items (${stuck})`);
  await text(page, '#worker-state');
}

// Filters the queue and opens the item with `id`.
async function openQueueItem(page, {id, status = '', phone = ''}) {
  await showScreen(page, 'queue');
  await page.select('#q-status', status);
  await page.$eval('#q-phone', (el, v) => { el.value = v; }, phone);
  await page.click('.filters button[type="submit"]');
  const open = `#queue-list button[data-id="${id}"]`;
  await page.waitForSelector(open, {visible: true, timeout: STEP_MS});
  // The list may be drawn again meanwhile; click whichever button is there.
  await page.$eval(open, (el) => el.click());
  await waitText(page, '#queue-detail-title', id);
}

async function watchSend(page) {
  const answer = await fetch(`${BASE}/api/internal/messages/send`, {
    method: 'POST',
    headers: {'Authorization': `Bearer ${TOKEN}`, 'Content-Type': 'application/json'},
    body: JSON.stringify({to: env.CONSOLE_SEND_PHONE, body: 'Your order has shipped.'}),
  });
  const queued = await answer.json();
  check(answer.status === 202, `send accepted: ${answer.status} ${JSON.stringify(queued)}`);
  const id = queued.message && queued.message.queue_id;
  check(id, `send answer names the queue item: ${JSON.stringify(queued)}`);
  await openQueueItem(page, {id, phone: env.CONSOLE_SEND_PHONE});
  const seen = [];
  for (let i = 0; i < 40; ++i) {
    const badge = await text(page, '#queue-detail .facts .badge');
    if (seen[seen.length - 1] !== badge) seen.push(badge);
    if (badge === 'sent') break;
    await new Promise((r) => setTimeout(r, 250));
    await click(page, '#queue-detail .toolbar button');
    await waitText(page, '#queue-detail-title', id);
  }
  log(`queued message went through: ${seen.join(' -> ')}`);
  check(seen[seen.length - 1] === 'sent', `the message reached "sent" (${seen.join(', ')})`);
}

// The queue item as the API has it now, asked by the test itself.
async function queueItem(id) {
  const answer = await fetch(`${BASE}/api/internal/queue/${id}`, {
    headers: {'Authorization': `Bearer ${TOKEN}`},
  });
  check(answer.status === 200, `read queue item ${id}: ${answer.status}`);
  return (await answer.json()).item;
}

// Clicks `opener`, which must ask first; returns the dialog's words. The safe
// answer has the focus.
async function asked(page, opener) {
  await click(page, opener);
  await page.waitForSelector('dialog.confirm[open]', {visible: true, timeout: STEP_MS});
  const seen = await page.$eval('dialog.confirm[open]', (dialog) => ({
    words: dialog.querySelector('#confirm-question').textContent + ' ' +
        (dialog.querySelector('#confirm-consequence') || {textContent: ''}).textContent,
    safe: dialog.querySelector('button[value="no"]').textContent,
    focused: document.activeElement.textContent,
  }));
  check(seen.focused === seen.safe, `the safe answer "${seen.safe}" has the focus (${seen.focused})`);
  return seen.words;
}

// Answers the open dialog: 'Escape', 'Enter' (on the focused safe answer),
// 'no' or 'yes' (a click), or 'Tab Enter' (to the other answer, then Enter).
async function answer(page, how) {
  if (how === 'no' || how === 'yes') {
    await page.click(`dialog.confirm[open] button[value="${how}"]`);
  } else {
    for (const key of how.split(' ')) await page.keyboard.press(key);
  }
  await page.waitForSelector('dialog.confirm', {hidden: true, timeout: STEP_MS});
}

// Once the page has no request in flight: where its API calls stand and
// what the screen reads, to compare after a declined question.
async function settled(page) {
  await page.waitForNetworkIdle({idleTime: 300, timeout: STEP_MS});
  return {mark: apiCalls.length, before: await page.$eval('#view', (el) => el.textContent)};
}

// After a declined question: the page asked the API nothing since `mark`
// (given time to) and the screen still reads `before`.
async function nothingHappened(page, {mark, before}, what) {
  await new Promise((r) => setTimeout(r, 500));
  const calls = apiCalls.slice(mark);
  check(calls.length === 0, `${what}: declining calls no API (${calls.join(', ')})`);
  const now = await page.$eval('#view', (el) => el.textContent);
  check(now === before, `${what}: declining changes nothing on the screen`);
}

async function retryOne(page) {
  const id = env.CONSOLE_RETRY_ID;
  await openQueueItem(page, {id, status: 'stuck'});
  const {to} = await queueItem(id);
  const quiet = await settled(page);
  const words = await asked(page, '#retry-item');
  log(`retry asks: "${words}"`);
  check(words.includes(`sent again to ${to}`), 'the question says the message goes out again, to whom');
  await answer(page, 'Escape');
  await nothingHappened(page, quiet, 'retry');
  check((await queueItem(id)).status === 'stuck', 'a declined retry leaves the item stuck');

  await asked(page, '#retry-item');
  await answer(page, 'Tab Enter');
  const said = await waitText(page, '#view-notice', 'Retry accepted');
  log(`retry: "${said}"`);
  await waitText(page, '#queue-detail table', 'retry');
  const after = (await queueItem(id)).status;
  check(after !== 'stuck', `a confirmed retry puts the item back for sending (${after})`);
}

async function cancelOne(page) {
  const id = env.CONSOLE_CANCEL_ID;
  await openQueueItem(page, {id, status: 'stuck'});
  const {to} = await queueItem(id);
  await page.type('#cancel-reason', 'customer asked');
  const quiet = await settled(page);
  const words = await asked(page, '#cancel-item');
  log(`cancel asks: "${words}"`);
  check(words.includes(to) && words.includes('will not be sent') &&
        words.includes('cannot be undone'), 'the question says what cancelling does');
  await screenshot(page, 'queue-confirm-1280');
  await answer(page, 'no');
  await nothingHappened(page, quiet, 'cancel');
  check((await queueItem(id)).status === 'stuck', 'a declined cancel leaves the item stuck');

  await asked(page, '#cancel-item');
  await answer(page, 'yes');
  const said = await waitText(page, '#view-notice', 'Cancelled');
  log(`cancel: "${said}"`);
  await waitText(page, '#queue-detail .facts', 'customer asked');
  check((await queueItem(id)).status === 'canceled', 'a confirmed cancel cancels the item');
  // Retrying a cancelled item is refused, and the refusal is shown in words.
  expected.add(`400 /api/internal/queue/${id}/retry`);
  await asked(page, '#retry-item');
  await answer(page, 'Tab Enter');
  const refusal = await waitText(page, '#view-notice', 'answered 400');
  log(`retry of a cancelled item: "${refusal}"`);
}

// The queue screen afresh, once its listing (and the stuck count read with
// it) is in.
async function freshQueue(page) {
  await showScreen(page, 'queue');
  await page.waitForSelector('#queue-list > *', {timeout: STEP_MS});
}

async function retryAllStuck(page) {
  const id = env.CONSOLE_BULK_ID;
  await freshQueue(page);
  const quiet = await settled(page);
  const words = await asked(page, '#retry-stuck');
  log(`bulk retry asks: "${words}"`);
  check(words.includes('Retry 1 stuck item?'), 'the question counts the stuck items');
  await answer(page, 'Enter');
  await nothingHappened(page, quiet, 'bulk retry');
  check((await queueItem(id)).status === 'stuck', 'a declined bulk retry leaves the item stuck');

  await asked(page, '#retry-stuck');
  await answer(page, 'Tab Enter');
  const said = await waitText(page, '#view-notice', /Bulk retry: 1 of 1 stuck items/);
  log(`bulk retry: "${said}"`);
  check((await queueItem(id)).status !== 'stuck', 'a confirmed bulk retry takes the stuck item');

  // With nothing stuck there is nothing to ask and nothing to call.
  const {mark} = await settled(page);
  await click(page, '#retry-stuck');
  const none = await waitText(page, '#view-notice', 'nothing to retry');
  log(`bulk retry with none stuck: "${none}"`);
  check(await page.$('dialog.confirm') === null, 'nothing stuck: no question');
  await new Promise((r) => setTimeout(r, 500));
  check(apiCalls.length === mark, `nothing stuck: no API call (${apiCalls.slice(mark).join(', ')})`);
}

// Clearing finished items asks first; "Keep them" leaves everything as it is.
async function declineClear(page) {
  await showScreen(page, 'queue');
  await click(page, '#clear-finished');
  await page.waitForSelector('dialog.confirm[open]', {visible: true, timeout: STEP_MS});
  const focused = await page.evaluate(() => document.activeElement.textContent);
  check(focused === 'Keep them', `the safe answer has the focus (${focused})`);
  await page.keyboard.press('Enter');
  await page.waitForSelector('dialog.confirm', {hidden: true, timeout: STEP_MS});
}

async function optOut(page) {
  const phone = env.CONSOLE_OPT_OUT_PHONE;
  await showScreen(page, 'consent');
  await page.type('#consent-phone', phone);
  await page.keyboard.press('Enter');
  await waitText(page, '#consent-status', 'in');
  await click(page, 'input[name="consent-status"][value="out"]');
  await click(page, '#consent-confirm');  // no confirmation SMS: the change is immediate
  await click(page, '#consent-save');
  const said = await waitText(page, '#view-notice', 'Consent set to out');
  log(`opt-out: "${said}"`);
  await waitText(page, '#consent-status', 'out');
  await waitText(page, '#consent-result table', 'out');
  await text(page, '#consent-lock');
}

async function readMessages(page) {
  await showScreen(page, 'messages');
  await waitText(page, '#messages-panel', env.CONSOLE_SEND_PHONE);
  await click(page, '#messages-tab-errors');
  await waitText(page, '#messages-panel', env.CONSOLE_DELIVERY_ERROR_CODE);
  await click(page, '#messages-tab-conversation');
  await page.type('#conversation-phone', env.CONSOLE_SEND_PHONE);
  await page.keyboard.press('Enter');
  await waitText(page, '#messages-panel caption', 'Conversation with');
}

// The id of the dead event listed for `url`, read off its Replay button.
async function deadEventId(page, url) {
  return page.evaluate((u) => {
    const row = [...document.querySelectorAll('#deliveries-list tbody tr')]
      .find((tr) => tr.textContent.includes(u));
    const button = row && row.querySelector('button[data-replay-event]');
    return button ? button.dataset.replayEvent : null;
  }, url);
}

// The POSTs the page made since `mark`.
function postsSince(mark) {
  return apiCalls.slice(mark).filter((c) => c.startsWith('POST '));
}

// Events whose receiver refused them until they died: listed with their
// last error (whole on a phone too), then replayed from the console, one by
// its own button and the rest by their callback URL, each asked first; the
// listing ends with nothing pending and nothing dead, so all went out.
async function replayDeadEvents(page) {
  const one = env.CONSOLE_DEAD_EVENT_URL;
  const bulk = env.CONSOLE_DEAD_BULK_URL;
  await showScreen(page, 'deliveries');
  await page.select('#d-state', 'dead');
  await page.click('.filters button[type="submit"]');
  await waitText(page, '#deliveries-list', one);
  await screenshot(page, 'deliveries-1280');
  const row = await rowShown(page, '#deliveries-list', one);
  log(`dead event: ${row.map((c) => `${c.label}=${c.text}`).join('; ')}`);
  check(cellText(row, 'Event') === 'sent', 'the event is the message\'s "sent"');
  check(cellText(row, 'Last error') === env.CONSOLE_DEAD_ERROR, 'the dead event shows its last error');
  check(cellText(row, 'Dead since') !== '—', 'the dead event shows when it died');
  await waitText(page, '#deliveries-counts', '3 dead');

  await page.setViewport({width: 390, height: 844, deviceScaleFactor: 1});
  await fitsWidth(page, 'deliveries');
  const narrowRow = await rowShown(page, '#deliveries-list', one);
  check(cellText(narrowRow, 'Last error') === env.CONSOLE_DEAD_ERROR, 'the last error shows on a phone');
  await screenshot(page, 'deliveries-390');
  await page.setViewport({width: 1280, height: 900, deviceScaleFactor: 1});

  const id = await deadEventId(page, one);
  check(id, `the dead event of ${one} has a Replay button`);
  const replay = `#deliveries-list button[data-replay-event="${id}"]`;
  const quiet = await settled(page);
  const words = await asked(page, replay);
  log(`replay asks: "${words}"`);
  check(words.includes(`posted again, with the same id, to ${one}`), 'the question says where it goes again');
  await answer(page, 'Escape');
  await nothingHappened(page, quiet, 'replay');

  await asked(page, replay);
  await answer(page, 'Tab Enter');
  const said = await waitText(page, '#view-notice', `Replayed: event ${id}`);
  log(`replay: "${said}"`);
  await page.waitForFunction((sel) => !document.querySelector(sel), {timeout: STEP_MS}, replay);

  const replayAll = `#deliveries-urls button[data-replay-url="${bulk}"]`;
  const {mark} = await settled(page);
  const bulkWords = await asked(page, replayAll);
  log(`replay all asks: "${bulkWords}"`);
  check(bulkWords.includes(`Replay 2 dead events of ${bulk}?`), 'the question counts the dead events of the URL');
  await answer(page, 'no');
  await new Promise((r) => setTimeout(r, 500));
  check(postsSince(mark).length === 0, `declining replays nothing (${postsSince(mark).join(', ')})`);

  await asked(page, replayAll);
  await answer(page, 'yes');
  const bulkSaid = await waitText(page, '#view-notice', `Replayed 2 dead events of ${bulk}.`);
  log(`replay all: "${bulkSaid}"`);
  check(postsSince(mark).length === 1, 'one replay call for the whole URL');
  await waitText(page, '#deliveries-list', 'No dead deliveries.');

  // Delivered: neither pending nor dead any more (the receiver is up).
  await page.select('#d-state', 'pending');
  let counts = '';
  for (let i = 0; i < 40; ++i) {
    await page.click('.filters button[type="submit"]');
    await page.waitForNetworkIdle({idleTime: 100, timeout: STEP_MS});
    counts = await text(page, '#deliveries-counts');
    if (counts.startsWith('0 pending; 0 dead')) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  log(`deliveries after the replays: "${counts}"`);
  check(counts.startsWith('0 pending; 0 dead'), `the replayed events went out (${counts})`);
  await waitText(page, '#deliveries-list', 'No pending deliveries.');
}

async function keyboardOrder(page) {
  // A fresh load puts the start of keyboard navigation at the top; the
  // token in sessionStorage keeps the tab signed in.
  await page.reload({waitUntil: 'networkidle0'});
  await page.waitForSelector('#nav', {visible: true, timeout: STEP_MS});
  // Every screen the key may open, in the order the header shows them.
  const screens = await page.$$eval('#nav button:not([hidden])',
    (buttons) => buttons.map((b) => `button:${b.textContent.trim()}`));
  const order = [];
  for (let i = 0; i < screens.length + 4; ++i) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      return el === document.body ? '' : `${el.tagName.toLowerCase()}:${el.textContent.trim()}`;
    });
    if (focused) order.push(focused);
    if (order.length === screens.length + 2) break;
  }
  log(`tab order: ${order.join(' | ')}`);
  check(order[0] === 'a:Skip to content', 'skip link first');
  check(screens.slice(0, 5).join('|') ===
    'button:Overview|button:Queue|button:Consent|button:Messages|button:Deliveries',
    'the screens in order');
  check(order.slice(1, 1 + screens.length).join('|') === screens.join('|'), 'screens next');
  check(order[1 + screens.length] === 'button:Sign out', 'sign out after the screens');
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  check(outline !== 'none', 'focus is visible');
}

// Nothing on the screen is wider than the phone: not the page, not a table
// (each fits its container, which does not scroll sideways either).
async function fitsWidth(page, view) {
  const widths = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    viewport: window.innerWidth,
    tables: [...document.querySelectorAll('#view table')].map((t) => ({
      caption: t.caption ? t.caption.textContent : '',
      table: t.scrollWidth, box: t.parentElement.clientWidth, boxScroll: t.parentElement.scrollWidth,
    })),
  }));
  check(widths.page <= widths.viewport,
    `${view} fits ${widths.viewport} px (scroll width ${widths.page})`);
  for (const t of widths.tables) {
    check(t.table <= t.box && t.boxScroll <= t.box,
      `${view}: "${t.caption}" fits its container (${t.table}/${t.boxScroll} in ${t.box} px)`);
  }
  return widths.tables.length;
}

// Every cell of the first row under `scope` that holds `wanted` is on the
// screen whole: inside its table's container and the viewport, nothing cut.
// Returns the row as "heading: value" pairs.
async function rowShown(page, scope, wanted) {
  await waitText(page, scope, wanted);
  const cells = await page.evaluate((sel, w) => {
    const row = [...document.querySelectorAll(`${sel} tbody tr`)].find((tr) => tr.textContent.includes(w));
    if (!row) return null;
    const box = row.closest('table').parentElement.getBoundingClientRect();
    return [...row.cells].map((td) => {
      const r = td.getBoundingClientRect();
      return {
        label: td.dataset.label, text: td.textContent.trim(),
        shown: td.checkVisibility() && r.width > 0 && r.height > 0 && r.left >= box.left - 0.5 &&
            r.right <= box.right + 0.5 && r.right <= window.innerWidth && r.left >= 0 &&
            td.scrollWidth <= td.clientWidth,
      };
    });
  }, scope, wanted);
  check(cells, `a row under ${scope} holds "${wanted}"`);
  const hidden = cells.filter((c) => !c.shown).map((c) => c.label);
  check(hidden.length === 0, `every cell of the "${wanted}" row is shown whole (not: ${hidden.join(', ')})`);
  return cells;
}

function cellText(cells, label) {
  const cell = cells.find((c) => c.label === label);
  return cell ? cell.text : undefined;
}

// The sends chart's last time label lies inside the drawing, not cut off.
async function chartLabelsInside(page) {
  const box = await page.$eval('#sends-chart svg', (svg) => {
    const outer = svg.getBoundingClientRect();
    const labels = svg.querySelectorAll('.axis-time');
    const last = labels[labels.length - 1].getBoundingClientRect();
    return {
      text: labels[labels.length - 1].textContent,
      inside: last.left >= outer.left && last.right <= outer.right &&
          last.top >= outer.top && last.bottom <= outer.bottom,
      last: [last.left, last.right], svg: [outer.left, outer.right],
    };
  });
  check(box.inside, `the chart's last label "${box.text}" lies inside it (${box.last} in ${box.svg})`);
}

async function narrow(page) {
  await page.setViewport({width: 390, height: 844, deviceScaleFactor: 1});
  await showScreen(page, 'overview');
  await page.waitForSelector('#tmobile-gauge', {timeout: STEP_MS});
  await fitsWidth(page, 'overview');
  await chartLabelsInside(page);
  await rowShown(page, '#view', env.CONSOLE_FAILED_ERROR);
  await screenshot(page, 'overview-390');

  await freshQueue(page);
  await fitsWidth(page, 'queue');
  await rowShown(page, '#queue-list', env.CONSOLE_FAILED_ERROR);
  await screenshot(page, 'queue-390');

  await showScreen(page, 'consent');
  await page.type('#consent-phone', env.CONSOLE_STOP_PHONE);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#consent-result table', {timeout: STEP_MS});
  await fitsWidth(page, 'consent');
  const change = await rowShown(page, '#consent-result', 'STOP');
  log(`consent change at 390: ${change.map((c) => `${c.label}=${c.text}`).join('; ')}`);
  check(cellText(change, 'Keyword') === 'STOP' && cellText(change, 'Source') !== '—',
    'the consent change shows its source and keyword');
  await screenshot(page, 'consent-390');

  await showScreen(page, 'messages');
  await click(page, '#messages-tab-inbound');
  const inbound = await rowShown(page, '#messages-panel', env.CONSOLE_INBOUND_BODY);
  check(cellText(inbound, 'Body') === env.CONSOLE_INBOUND_BODY, 'the inbound body is shown');
  check(await fitsWidth(page, 'messages') > 0, 'the inbound messages are a table');
  await screenshot(page, 'messages-390');
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lark-wire-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: env.CONSOLE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    timeout: STEP_MS,
    protocolTimeout: 60000,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(STEP_MS);
    await page.setViewport({width: 1280, height: 900, deviceScaleFactor: 1});
    watch(page);

    await signIn(page);
    await readOverview(page);
    await screenshot(page, 'overview-1280');
    await watchSend(page);
    await retryOne(page);
    await screenshot(page, 'queue-1280');
    await cancelOne(page);
    await retryAllStuck(page);
    await declineClear(page);
    await optOut(page);
    await screenshot(page, 'consent-1280');
    await readMessages(page);
    await screenshot(page, 'messages-1280');
    await replayDeadEvents(page);
    await manageApplications(page);
    await screenshot(page, 'applications-1280');
    await keyboardOrder(page);
    await narrow(page);

    await click(page, '#sign-out');
    await page.waitForSelector('#sign-in', {visible: true});
    const left = await page.evaluate(() => sessionStorage.getItem('lark-wire.console.token'));
    check(left === null, 'signing out clears the token');
    check(!seenUrls.some((u) => u.includes(TOKEN)), 'the token never went into a URL');
  } finally {
    await browser.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
  if (problems.length) throw new Error(`browser reported:\n  ${problems.join('\n  ')}`);
}

main().then(() => {
  clearTimeout(overall);
  console.log('PASS');
}, (err) => {
  clearTimeout(overall);
  console.error(`FAIL: ${err.stack || err}`);
  if (problems.length) console.error(`browser reported:\n  ${problems.join('\n  ')}`);
  process.exit(1);
});
