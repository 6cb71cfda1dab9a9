// The internal API as the console uses it. The token lives in this tab's
// sessionStorage and goes only into the Authorization header: never into a
// URL, a cookie or the page.

const TOKEN_KEY = 'lark-wire.console.token';
const ACTOR_KEY = 'lark-wire.console.actor';

export const session = {
  token: () => sessionStorage.getItem(TOKEN_KEY),
  actor: () => sessionStorage.getItem(ACTOR_KEY) || 'console',
  signIn(token, actor) {
    sessionStorage.setItem(TOKEN_KEY, token);
    if (actor) sessionStorage.setItem(ACTOR_KEY, actor);
    else sessionStorage.removeItem(ACTOR_KEY);
  },
  signOut() {
    sessionStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(ACTOR_KEY);
  },
};

// Fired on the window when the API refuses the token.
export const UNAUTHORIZED = 'lark-wire:unauthorized';

// Calls the API; resolves to {status, ok, data}. `data` is the decoded JSON
// answer (or null). A network failure resolves with status 0.
export async function api(method, path, {query, body, token} = {}) {
  const url = new URL(`/api/internal${path}`, window.location.origin);
  for (const [key, value] of Object.entries(query || {})) {
    if (value !== undefined && value !== null && value !== '') url.searchParams.set(key, value);
  }
  const headers = {
    'Accept': 'application/json',
    'Authorization': `Bearer ${token ?? session.token() ?? ''}`,
    'X-Lark-Wire-Actor': session.actor(),
  };
  const init = {method, headers, cache: 'no-store', credentials: 'omit', redirect: 'error'};
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, init);
  } catch (err) {
    return {status: 0, ok: false, data: null, error: 'The service did not answer.'};
  }
  let data = null;
  try {
    data = await response.json();
  } catch (err) {
    data = null;
  }
  if (response.status === 401 && token === undefined) {
    window.dispatchEvent(new CustomEvent(UNAUTHORIZED));
  }
  return {status: response.status, ok: response.ok, data};
}

// The API's answer in words, for the operator.
export function describeFailure(result) {
  if (result.status === 0) return result.error;
  const text = result.data && typeof result.data.error === 'string' ? result.data.error : '';
  const parts = [`The service answered ${result.status}`];
  if (text) parts.push(`: ${text}`);
  if (result.data && result.data.skip_reason) parts.push(` (reason: ${result.data.skip_reason})`);
  const words = parts.join('');
  return /[.!?]$/.test(words) ? words : `${words}.`;
}

export function phonePath(phone) {
  return encodeURIComponent(phone.trim());
}
