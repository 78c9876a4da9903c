// Pending message bubbles, and, while no thread view is loaded, a plain
// reading of the conversation's latest page so the pane is never blank.
import { call, has, on } from '../core/bus.js';
import { api, sessionApi } from '../core/net.js';
import { paneEl } from '../panes/pane_el.js';
import { saidText } from '../thread/said.js';
import { isCreating, isNew, isTrust, panes, state } from '../core/state.js';
import * as queue from './thread_queue.js';
import { clock, copyButton, h, morph } from '../ui/ui.js';

const rowOf = (sid) => state.overview?.sessions?.find((r) => r.session === sid) || null;
const hasThread = () => has('thread.openSession');

// Pressing a bubble's buttons leaves the focus in the input.
const keepFocus = (e) => e.preventDefault();

// One pending message as a bubble with its state and actions.
export function bubble(pane, sid, m) {
  const acts = call('composer.queueActs', pane, sid) || {};
  const shell = /^!/.test(m.text);
  const meta = m.taken
    ? [h('span', { class: 'bubble-queued' }, '已撤回')]
    : m.lost
    ? [h('span', { class: 'bubble-lost' }, '未送达'),
      h('button', { class: 'bubble-act resend', type: 'button', disabled: !!m.retrying, onmousedown: keepFocus, onclick: () => call('composer.resend', sid, m, pane) }, '重新发送'),
      h('button', { class: 'bubble-act forget', type: 'button', onmousedown: keepFocus, onclick: () => call('composer.forget', sid, m) }, '取消')]
    : m.queued
      ? [h('span', { class: 'bubble-queued' }, '排队中'),
        acts.takeBack && !shell ? h('button', { class: 'bubble-act take-back', type: 'button', onmousedown: keepFocus, onclick: () => call('composer.takeBack', sid, m, pane) }, '撤回') : null,
        acts.sendNow && !shell ? h('button', { class: 'bubble-act send-now', type: 'button', onmousedown: keepFocus, onclick: () => call('composer.sendNow', sid, m) }, '立即发送') : null]
      : [m.sent ? h('span', { class: 'bubble-time' }, clock(m.at)) : null];
  // A message sent (and not waiting in the queue) can be copied, as the stored one can.
  if (m.sent && !m.queued) {
    const copy = copyButton(m.text);
    copy.addEventListener('mousedown', keepFocus);
    meta.push(copy);
  }
  return h('div', { class: `bubble user pending${m.sent ? ' sent' : ''}${m.queued ? ' queued' : ''}${m.taken ? ' taken' : ''}${m.lost ? ' lost' : ''}`, dataset: { qid: m.qid || '' } },
    // Laid out as the stored message will be, so confirming it moves nothing.
    h('div', { class: 'bubble-text' }, saidText(m.text, { local: m.pics || [], session: sid, slot: rowOf(sid)?.host || 1 })),
    h('div', { class: 'bubble-meta' }, meta));
}

const pages = new Map();  // session → {items, seq, at}
let seq = 0;
async function readPage(sid) {
  const my = ++seq;
  const pg = pages.get(sid) || { items: [], ids: new Set() };
  pages.set(sid, pg);
  pg.seq = my;
  try {
    const r = await api(sessionApi(sid, 'items'), undefined, rowOf(sid)?.host);
    if (pg.seq !== my) return;
    const fresh = (r.items || []).filter((it) => !pg.ids.has(it.id));
    pg.items = r.items || [];
    pg.ids = new Set(pg.items.map((it) => it.id));
    queue.confirmByItems(sid, pg.primed ? fresh : pg.items);
    pg.primed = true;
    if (Array.isArray(r.queued) || Array.isArray(r.dispatched)) queue.syncServerQueue(sid, r.queued || [], r.dispatched || []);
    for (const p of panes.values()) if (p.current === sid) { p.loaded = true; p.end = r.end ?? p.end; render(p); }
  } catch { /* the next change reads again */ }
}

export function render(pane) {
  const sid = pane.current;
  const thread = paneEl(pane, 'thread');
  if (!thread || !sid || isNew(sid) || isCreating(sid) || isTrust(sid) || hasThread()) return;
  thread.classList.remove('new-canvas');
  const items = (pages.get(sid)?.items || []).filter((it) => (it.kind === 'user' || it.kind === 'text') && it.text);
  morph(thread, [
    ...items.map((it) => h('div', { class: `lite-item ${it.kind}`, dataset: { id: it.id } }, it.text)),
    ...queue.waitingListFor(sid).map((m) => bubble(pane, sid, m)),
  ]);
}

const seen = new Map();  // session → last row stamp read
function follow() {
  if (hasThread()) return;
  for (const p of panes.values()) {
    const sid = p.current;
    if (!sid || isNew(sid) || isCreating(sid) || isTrust(sid)) continue;
    const row = rowOf(sid);
    const stamp = `${row?.at}|${row?.status}|${row?.waitingFor}|${queue.waitingListFor(sid).length}`;
    if (seen.get(sid) !== stamp) { seen.set(sid, stamp); readPage(sid); }
    render(p);
  }
}
on('host:overview', follow);
on('render:header', follow);
on('pane:session', ({ pane }) => { seen.delete(pane.current); follow(); });
on('pending:changed', ({ pane }) => render(pane));
on('render:dock', () => { for (const p of panes.values()) render(p); });

