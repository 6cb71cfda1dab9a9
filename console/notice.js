// One status line per screen, announced to screen readers, that says what
// the last action did.
import {h} from './dom.js';

export function notice() {
  const el = h('p', {class: 'notice', id: 'view-notice', role: 'status', 'aria-live': 'polite'});
  return {
    el,
    ok(text) {
      el.className = 'notice notice-ok';
      el.textContent = text;
    },
    fail(text) {
      el.className = 'notice notice-fail';
      el.textContent = text;
    },
    clear() {
      el.className = 'notice';
      el.textContent = '';
    },
  };
}
