// The T-Mobile daily segment cap as a half-circle gauge, coloured by the
// warning thresholds the limits report gives.
import {h, s, number} from './dom.js';

const R = 80;
const CX = 100;
const CY = 95;

// The point on the half circle at `fraction` (0 left, 1 right).
function point(fraction) {
  const angle = Math.PI * (1 - fraction);
  return [CX + R * Math.cos(angle), CY - R * Math.sin(angle)];
}

function arc(from, to) {
  const [x1, y1] = point(from);
  const [x2, y2] = point(to);
  return `M ${x1.toFixed(2)} ${y1.toFixed(2)} A ${R} ${R} 0 0 1 ${x2.toFixed(2)} ${y2.toFixed(2)}`;
}

function level(percent, thresholds) {
  const [, warn = 80, danger = 95] = thresholds || [];
  if (percent >= danger) return 'danger';
  if (percent >= warn) return 'warn';
  return 'ok';
}

function resetText(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString('en-US', {dateStyle: 'medium', timeStyle: 'short'}) +
      ' your time (midnight Pacific)';
}

// `usage` is the T-Mobile usage report; `thresholds` the warning percentages.
export function capGauge(usage, thresholds) {
  const cap = usage.configured_tmobile_daily_segment_cap;
  const used = usage.current_tmobile_used_segments;
  const percent = usage.percent_used;
  const off = cap < 1;
  const words = off ? 'The T-Mobile cap is off.' :
      `${number(used)} of ${number(cap)} segments used today (${percent.toFixed(1)}%).`;
  const fraction = off ? 0 : Math.min(percent / 100, 1);
  return h('figure', {class: 'gauge', id: 'tmobile-gauge', 'data-used': used, 'data-cap': cap,
                      'data-percent': percent},
    s('svg', {viewBox: '0 0 200 110', role: 'img', 'aria-label': words},
      s('path', {d: arc(0, 1), class: 'gauge-track'}),
      fraction > 0 ? s('path', {d: arc(0, Math.max(fraction, 0.005)),
                                class: `gauge-fill gauge-${level(percent, thresholds)}`}) : null,
      s('text', {x: CX, y: CY - 10, 'text-anchor': 'middle', class: 'gauge-value'},
        off ? 'off' : `${Math.round(percent)}%`)),
    h('figcaption', {},
      h('p', {id: 'tmobile-gauge-words'}, words),
      h('p', {}, `Remaining: ${number(usage.remaining_tmobile_segments)} segments. ` +
                 `Blocked today: ${number(usage.blocked_messages)}. ` +
                 `Twilio cap errors today: ${number(usage.twilio_daily_cap_rate_limit_errors)}.`),
      h('p', {}, 'Resets ', h('time', {datetime: usage.reset_time_pacific},
                               resetText(usage.reset_time_pacific)), '.')));
}
