// Small helpers that build DOM nodes. Text always goes in as text nodes, never
// as markup, so nothing from the API can turn into HTML.

const SVG_NS = 'http://www.w3.org/2000/svg';

function build(el, attrs, children) {
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value);
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// h('button', {type: 'button', onclick: fn}, 'Retry')
export function h(tag, attrs, ...children) {
  return build(document.createElement(tag), attrs, children);
}

export function s(tag, attrs, ...children) {
  return build(document.createElementNS(SVG_NS, tag), attrs, children);
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// A table with a caption, header cells and one row per item; `columns` are
// [heading, item => cell content]. On a narrow screen each row is drawn as a
// stack of "heading: value" lines (style.css reads the heading from the
// cell's data-label), so nothing needs sideways scrolling; `stacks: false`
// keeps a table of a few short columns as it is. The roles are spelled out
// because a table drawn as blocks loses them in some screen readers.
export function table(caption, columns, items, empty = 'Nothing to show.', {stacks = true} = {}) {
  if (!items || items.length === 0) return h('p', {class: 'empty'}, empty);
  return h('div', {class: stacks ? 'table-scroll stacks' : 'table-scroll', tabindex: '0',
                   role: 'region', 'aria-label': caption},
    h('table', {role: 'table'},
      h('caption', {}, caption),
      h('thead', {role: 'rowgroup'}, h('tr', {role: 'row'},
        columns.map(([title]) => h('th', {scope: 'col', role: 'columnheader'}, title)))),
      h('tbody', {role: 'rowgroup'}, items.map((item) =>
        h('tr', {role: 'row'}, columns.map(([title, cell]) =>
          h('td', {role: 'cell', 'data-label': title}, cell(item))))))));
}

// "2024-05-01 14:03:22" in the browser's zone, or "—".
export function when(text) {
  if (!text) return '—';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
      `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

export function number(n) {
  return typeof n === 'number' ? n.toLocaleString('en-US') : '—';
}

// A labelled form field: returns [label, input] wrapped in a div.
export function field(id, labelText, input) {
  input.id = id;
  return h('div', {class: 'field'}, h('label', {for: id}, labelText), input);
}

// Free text (an error, a reason) that may wrap inside a table cell.
export function longText(text) {
  return h('span', {class: 'long-text'}, text || '—');
}

// A status word as a badge; the word itself is the text, colour only helps.
export function badge(status) {
  return h('span', {class: `badge badge-${String(status).replace(/[^a-z_]/g, '')}`}, status || '—');
}
