// Sends per minute over the last hour as an SVG bar chart: one bar per
// minute, oldest on the left. Drawn with SVG attributes only (no inline
// styles), so it runs under the page's Content-Security-Policy.
import {h, s} from './dom.js';

const WIDTH = 420;
const HEIGHT = 170;
const PAD = {top: 12, right: 8, bottom: 24, left: 36};

// A round number of sends at or above `max`, for the top of the scale.
function niceCeiling(max) {
  if (max <= 5) return 5;
  const step = 10 ** Math.floor(Math.log10(max));
  for (const m of [1, 2, 5, 10]) {
    if (m * step >= max) return m * step;
  }
  return 10 * step;
}

function clock(text) {
  const d = new Date(text);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

// A clock time under every 15th minute and under the last one. The last
// ends at the plot's right edge, so its text is never cut off by the edge of
// the drawing; a quarter-hour label too close to it is left out.
function timeLabels(minutes, slot) {
  const last = minutes.length - 1;
  return minutes.map((m, i) => {
    if (i !== last && (i % 15 !== 0 || last - i < 8)) return null;
    const atEnd = i === last && i > 0;
    return s('text', {
      x: atEnd ? WIDTH - PAD.right : PAD.left + (i + 0.5) * slot, y: HEIGHT - 6,
      'text-anchor': atEnd ? 'end' : 'middle', class: 'axis axis-time'}, clock(m.minute));
  });
}

// `minutes` is [{minute, sent, failed}], one per minute.
export function sendsChart(minutes) {
  const total = minutes.reduce((sum, m) => sum + m.sent, 0);
  const failed = minutes.reduce((sum, m) => sum + m.failed, 0);
  const peak = minutes.reduce((max, m) => Math.max(max, m.sent + m.failed), 0);
  const top = niceCeiling(peak);
  const plotW = WIDTH - PAD.left - PAD.right;
  const plotH = HEIGHT - PAD.top - PAD.bottom;
  const slot = plotW / Math.max(minutes.length, 1);
  const y = (v) => PAD.top + plotH - (v / top) * plotH;

  const summary = `${total} sent and ${failed} failed in the last hour; busiest minute ${peak}.`;
  const svg = s('svg', {viewBox: `0 0 ${WIDTH} ${HEIGHT}`, class: 'chart', role: 'img',
                        'aria-label': `Sends per minute. ${summary}`},
    [0, top / 2, top].map((v) => [
      s('line', {x1: PAD.left, x2: WIDTH - PAD.right, y1: y(v), y2: y(v), class: 'grid'}),
      s('text', {x: PAD.left - 6, y: y(v) + 4, 'text-anchor': 'end', class: 'axis'}, String(v)),
    ]),
    minutes.map((m, i) => {
      const x = PAD.left + i * slot + 1;
      const w = Math.max(slot - 2, 1);
      return s('g', {},
        s('title', {}, `${clock(m.minute)}: ${m.sent} sent, ${m.failed} failed`),
        s('rect', {x, width: w, y: y(m.sent), height: y(0) - y(m.sent), class: 'bar-sent'}),
        s('rect', {x, width: w, y: y(m.sent + m.failed), height: y(m.sent) - y(m.sent + m.failed),
                   class: 'bar-failed'}));
    }),
    timeLabels(minutes, slot));
  return h('figure', {class: 'chart-figure', id: 'sends-chart', 'data-total': total},
    svg,
    h('figcaption', {}, summary, ' ',
      h('span', {class: 'key key-sent'}, 'sent'), ' ', h('span', {class: 'key key-failed'}, 'failed')));
}
