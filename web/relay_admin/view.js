// Pieces every administration page uses: the head with its facts and period
// switch, loading cards, cards, key figures and empty notes.
import { button, el, icon, tabs } from './dom.js';
import { PERIODS, windowText } from './format.js';

// The statistics window of the page's own answer: another page's cached
// answer may be of another period.
const WINDOW_OF = { overview: (c) => c.overview?.traffic, traffic: (c) => c.traffic, voice: (c) => c.voice?.traffic };

export function pageHead(ctx, title, { facts, period = true, actions = [] } = {}) {
  const t = (WINDOW_OF[ctx.st.page] || ((c) => c.members?.traffic))(ctx.cache);
  const line = facts ?? [PERIODS[ctx.st.period], windowText(t)];
  return el('header', { class: 'ra-head' },
    el('div', { class: 'ra-head-main' }, el('h1', { class: 'ra-title' }, title),
      el('div', { class: 'ra-facts' }, line.filter(Boolean).map((f) => el('span', { class: 'ra-fact' }, f)))),
    el('div', { class: 'ra-head-side' }, actions,
      period ? tabs(Object.entries(PERIODS), ctx.st.period, (p) => ctx.setPeriod(p), { cls: 'ra-period', name: 'period' }) : null));
}

// Only while a load runs: after a failed one the page error stands alone
// instead of a spinner that never ends.
export const loading = (ctx, text) => (ctx.st.loading ? el('div', { class: 'ra-card ra-loading', role: 'status' }, el('span', { class: 'ra-spin' }), text) : null);
export const empty = (text) => el('div', { class: 'ra-empty' }, text);

export function card(title, body, { foot, cls = '', tip, side } = {}) {
  return el('section', { class: `ra-card${cls ? ` ${cls}` : ''}` },
    title ? el('div', { class: 'ra-card-head' }, el('h2', { class: 'ra-card-title' }, title),
      tip ? el('span', { class: 'ra-tip', title: tip, 'aria-label': tip }, icon('help')) : null, side ? el('div', { class: 'ra-card-side' }, side) : null) : null,
    el('div', { class: 'ra-card-body' }, body),
    foot ? el('div', { class: 'ra-card-foot' }, foot) : null);
}

export const link = (text, onclick) => button(text, onclick, { cls: 'link', iconName: 'arrow' });
export const pill = (text, cls = '') => el('span', { class: `ra-pill${cls ? ` ${cls}` : ''}` }, text);
export const fig = (value, unit) => el('span', { class: 'ra-fig' }, el('b', null, value), unit ? el('small', null, unit) : null);
export const fact = (label, value) => el('span', { class: 'ra-kf' }, el('small', null, label), ' ', value);

// A clickable key figure.
export function keyCell(title, body, onclick) {
  return el('button', { class: 'ra-cell', type: 'button', onclick }, el('div', { class: 'ra-cell-title' }, title), body);
}

// A chart box the shell draws once laid out and again on resize.
export function chartBox(ctx, draw, cls = '') {
  const box = el('div', { class: `ra-chart-box${cls ? ` ${cls}` : ''}` });
  ctx.charts.push(() => draw(box));
  return box;
}

// A readout line whose text hovering replaces.
export function readout(base) {
  const node = el('div', { class: 'ra-readout' }, base);
  return { node, show: (t) => { node.textContent = t || base; } };
}
