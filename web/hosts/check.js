// Fernhop prompts of a host and the presence reports of the host's own
// desktop window (the service holds phone notifications back while the user
// looks at the computer).
import { call, emit, has, on, provideAll } from '../core/bus.js';
import { api } from '../core/net.js';
import { canOpenLocal, isMacShell, registerShellFrontHandler } from '../core/shell.js';
import { all as allHosts, get as hostOf, rootSlot } from './hosts.js';
import { logoImage } from './providers.js';
import { h, toast, why } from '../ui/ui.js';
import { mpLine as lineOf, mpNeed, mpOffer, mpPill as pillOf, presenceReporter } from './check_logic.js';

export { mpNeed, mpOffer };

const launching = new Set();
const reconnecting = new Map(); // slot -> when asked
const seenRunning = new Set();

// The side bar, the dock and the wizard show what Fernhop is doing.
const redraw = () => { emit('render:side'); emit('render:dock'); emit('render:settings'); if (has('onboard.renderCheck')) call('onboard.renderCheck'); };

export const mpDropped = (raw, slot) => !raw?.running && seenRunning.has(slot);
// Every overview a host sends counts (the boot's too), not only those a
// prompt was drawn from: Fernhop that ran while none of its sessions showed
// has still quit when it stops. A cached record of a host not up does not.
const noteRunning = () => { for (const e of allHosts()) if (e.up && e.overview?.running) seenRunning.add(e.slot); };
const ctxOf = (raw, slot) => {
  if (raw?.running) seenRunning.add(slot);
  return { ownWindow: canOpenLocal() && slot === rootSlot(), launching: launching.has(slot), reconnecting: reconnecting.has(slot), dropped: mpDropped(raw, slot) };
};
export const mpPill = (raw, slot = rootSlot()) => pillOf(raw, ctxOf(raw, slot));

// The bottom line: its text and a link button for what can be done here.
export function mpLine(raw, slot = rootSlot()) {
  const l = lineOf(raw, ctxOf(raw, slot));
  if (!l) return null;
  const run = l.run === 'launch' ? () => launchFernhop(slot)
    : l.run === 'download' && has('settings.downloadFernhop') ? () => call('settings.downloadFernhop') : null;
  return h('div', { class: 'mp-line', dataset: { slot: String(slot) } }, h('span', { class: 'mp-line-text' }, l.text),
    l.act && run ? h('button', { class: 'btn-link mp-line-act', type: 'button', disabled: !!l.busy, onclick: run }, l.act) : null);
}

// The pill above the composer of a session that runs through Fernhop,
// clickable as a whole when there is something to do here.
export function mpPillNode(slot) {
  const raw = hostOf(slot)?.overview;
  const p = raw ? mpPill(raw, slot) : null;
  if (!p) return null;
  const run = p.run === 'launch' ? () => launchFernhop(slot) : p.run === 'reconnect' ? () => reconnectFernhop(slot)
    : p.run === 'download' && has('settings.downloadFernhop') ? () => call('settings.downloadFernhop') : null;
  return h('button', { class: `mp-pill${p.busy ? ' busy' : ''}`, type: 'button', title: p.title || '', disabled: !run || !!p.busy,
    dataset: { slot: String(slot) }, onclick: run },
  h('span', { class: 'mp-pill-text' }, p.text), p.act && run ? h('span', { class: 'mp-pill-act' }, p.act) : null);
}

// Fernhop's icon on a tile the size of the product's, or an empty tile.
export const mpTile = (src, cls = '') => h('span', { class: `app-icon tile${cls ? ` ${cls}` : ''}` },
  src ? logoImage(src, () => document.createTextNode(''), { alt: '' }) : null);

export async function launchFernhop(slot = rootSlot()) {
  launching.add(slot);
  redraw();
  try { await api('/api/launch', {}, slot); } catch (err) { toast('无法启动 Fernhop', why(err)); } finally {
    launching.delete(slot);
    redraw();
  }
}

export async function reconnectFernhop(slot = rootSlot()) {
  reconnecting.set(slot, Date.now());
  redraw();
  try {
    await api('/api/reconnect', {}, slot);
    setTimeout(() => { reconnecting.delete(slot); redraw(); }, 5000);
  } catch (err) {
    reconnecting.delete(slot);
    toast('无法重新连接', why(err));
    redraw();
  }
}

export const stateDot = (level, text) => h('span', { class: `state ${level}` }, h('i', { class: 'dot' }), text);

// Presence of the host's own window.
const reporter = presenceReporter({ send: (front) => api('/api/presence', { front }, rootSlot()), resendOff: isMacShell() });
const frontNow = () => document.visibilityState === 'visible' && document.hasFocus();
export function reportFront(value) {
  if (!canOpenLocal() || rootSlot() == null || !hostOf(rootSlot())) return null;
  const p = new URLSearchParams(location.search).get('popout');
  if (isMacShell() && (p === 'file' || document.documentElement.classList.contains('tool-popout'))) return null;
  return reporter.report(typeof value === 'boolean' ? value : frontNow());
}

export function wireCheck() {
  on('host:overview', noteRunning);
  on('live:booted', noteRunning);
  window.addEventListener('focus', () => reportFront(true));
  window.addEventListener('blur', () => reportFront(false));
  document.addEventListener('visibilitychange', () => reportFront());
  // The shell tells of going to the background or being minimised; with no
  // argument (its window became active) the page looks for itself.
  registerShellFrontHandler((front) => reportFront(front === undefined ? undefined : !!front));
}

provideAll({
  'check.mpOffer': (raw) => mpOffer(raw),
  'check.launchFernhop': (slot) => launchFernhop(slot),
  'check.pill': (slot) => mpPillNode(slot),
  'check.line': (raw, slot) => (raw ? mpLine(raw, slot) : null),
  'check.reportFront': (v) => reportFront(v),
});
