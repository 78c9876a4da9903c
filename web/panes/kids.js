// The sub-session bar above each pane's composer: sub-sessions of the shown
// session that are busy, waiting or stopped, its running sub-agents, and the
// way back when the pane is inside a sub-session.
import { call, on, provideAll } from '../core/bus.js';
import { icon } from '../ui/icons.js';
import { api, sessionApi } from '../core/net.js';
import { kidLevel, orderPills } from '../side/order.js';
import { allPanes, onPaneDisposed } from './pane_dom.js';
import { isCreating, isNew, isTrust, state } from '../core/state.js';
import { clickGuard } from '../ui/click_guard.js';
import { h, morph, narrow, play } from '../ui/ui.js';

export const GRACE_MS = 4000;
const agents = new Map();

export const agentsOfSession = (id) => agents.get(id)?.list || [];
// The host says whether a sub-agent has finished; one it has not is running.
export const agentRuns = (a) => a?.running === true || a?.finished === false;
export function setAgents(id, list) {
  const e = agents.get(id) || { list: [], sig: '', loading: false, again: false };
  e.list = Array.isArray(list) ? list : [];
  e.sig = JSON.stringify(e.list.map((a) => [a.id, agentRuns(a)]));
  agents.set(id, e);
}

// One load at a time per session; a request during a load runs after it.
export async function loadAgents(id, slot) {
  const e = agents.get(id) || { list: [], sig: '', loading: false, again: false };
  agents.set(id, e);
  if (e.loading) { e.again = true; return; }
  e.loading = true;
  try {
    const res = await api(sessionApi(id, 'agents'), undefined, slot);
    const before = e.sig;
    setAgents(id, res?.agents || []);
    if (agents.get(id).sig !== before) {
      for (const p of allPanes()) {
        if (p.state.current !== id) continue;
        renderKids(p);
        // A pane showing one of them takes its title from this list.
        if (p.state.agent) call('dock.renderHeader', p.state);
      }
    }
  } catch { /* the next poll tries again */ } finally {
    e.loading = false;
    if (e.again) { e.again = false; loadAgents(id, slot); }
  }
}

const rowsOf = () => state.overview?.sessions || [];
const rowOf = (id) => rowsOf().find((r) => r.session === id) || null;

// A finished sub-session stays shown as busy for GRACE_MS.
function graceOf(pane) {
  if (!pane.kidsGrace) pane.kidsGrace = { owner: null, active: new Set(), until: new Map(), timer: 0 };
  return pane.kidsGrace;
}
export function clearPaneKidGrace(pane, id) {
  const g = graceOf(pane);
  if (id) { g.active.delete(id); g.until.delete(id); } else { g.active.clear(); g.until.clear(); }
}

export function barItems(pane, rows = rowsOf(), now = Date.now()) {
  const id = pane.state.current;
  const me = rows.find((r) => r.session === id);
  if (!me) return { items: [], back: null };
  const top = me.parent ? rows.find((r) => r.session === me.parent && r.host === me.host) : null;
  const owner = top ? top.session : me.session;
  const g = graceOf(pane);
  if (g.owner !== owner) { clearPaneKidGrace(pane); g.owner = owner; }
  const items = [];
  for (const k of rows.filter((r) => r.parent === owner && r.host === me.host && r.session !== id)) {
    const level = kidLevel(k);
    if (level >= 2) { g.active.add(k.session); g.until.delete(k.session); } else if (g.active.has(k.session)) {
      if (!g.until.has(k.session)) g.until.set(k.session, now + GRACE_MS);
      if (g.until.get(k.session) <= now) { g.active.delete(k.session); g.until.delete(k.session); continue; }
    } else continue;
    items.push({ kind: 'session', id: k.session, title: k.title || '子会话', level: level >= 2 ? level : 2, made: k.made || 0 });
  }
  for (const a of agentsOfSession(owner)) {
    if (!agentRuns(a) || a.parent) continue;
    items.push({ kind: 'agent', id: a.id, title: a.description || '子代理', level: 2, made: a.start || 0 });
  }
  items.sort((a, b) => (a.kind === b.kind ? String(a.id).localeCompare(String(b.id)) : a.kind === 'session' ? -1 : 1));
  return { items: orderPills(items), back: top && top.session !== id ? top : pane.state.agent ? me : null };
}

export function renderKids(pane) {
  const bar = pane.refs?.kids;
  if (!bar) return;
  const { items, back } = barItems(pane);
  const g = graceOf(pane);
  clearTimeout(g.timer);
  if (g.until.size) g.timer = setTimeout(() => renderKids(pane), Math.max(50, Math.min(...g.until.values()) - Date.now()));
  const nodes = [];
  if (back) nodes.push(h('button', { class: 'kid-pill back', type: 'button', onclick: () => call('thread.backToParent', back.session, pane) },
    icon('parent'), h('span', null, back.title || '主会话')));
  for (const it of items) {
    nodes.push(h('button', { class: `kid-pill ${it.kind}${it.level === 3 ? ' waiting' : it.level === 4 ? ' stopped' : ''}`, type: 'button',
      dataset: { id: String(it.id), kind: it.kind },
      onpointerdown: it.kind === 'session' ? (e) => pressPill(e, it) : null,
      onclick: () => {
        if (it.kind === 'agent') call('thread.openAgent', it.id, pane);
        else if (call('split.isActive')) call('split.openOther', it.id);
        else call('thread.openKid', it.id, pane) ?? call('split.openFocus', it.id);
      } },
    h('span', { class: 'kid-title' }, it.title), it.level === 3 ? h('span', { class: 'kid-tag' }, '待确认') : it.level === 4 ? h('span', { class: 'kid-tag' }, '已中断') : h('span', { class: 'bars' }, h('i'), h('i'), h('i'))));
  }
  // The back-to-latest button sits above the dock: it follows the bar's final height.
  slide(bar, nodes, () => { if (pane.state) call('dock.syncHeight', pane.state); });
}

// The bar grows in and folds away rather than jumping.
function slide(bar, nodes, settled) {
  const show = nodes.length > 0;
  const st = bar.kidsSlide || (bar.kidsSlide = { run: null, leaving: false });
  if (show) {
    const appear = bar.hidden || st.leaving;
    const cut = !!st.run;
    st.run?.cancel();
    st.run = null;
    st.leaving = false;
    bar.hidden = false;
    morph(bar, nodes);
    const run = appear ? play(bar, [{ height: '0px', opacity: 0, overflow: 'hidden' }, { height: `${bar.scrollHeight}px`, opacity: 1, overflow: 'hidden' }]) : null;
    if (run) { st.run = run; run.onfinish = () => { if (st.run === run) { st.run = null; settled(); } }; }
    // No animation (reduced motion, or no change of height), or one cut short: settled now.
    else if (appear || cut) settled();
    return;
  }
  if (bar.hidden || st.leaving) return;
  const from = bar.offsetHeight;
  const run = from ? play(bar, [{ height: `${from}px`, opacity: 1, overflow: 'hidden' }, { height: '0px', opacity: 0, overflow: 'hidden' }]) : null;
  const done = () => { st.leaving = false; st.run = null; bar.hidden = true; morph(bar, []); settled(); };
  if (!run) { done(); return; }
  st.leaving = true;
  st.run = run;
  run.onfinish = () => { if (st.run === run) done(); };
}

// A sub-session pill dragged out over the conversation area splits the view
// there (the split layout's own drop zones, as for side-bar rows): with a
// mouse, on a wide screen, when one more pane fits.
const SLOP = 6;
const INSET = 8;
let press = null;
let guard = null;

function pressPill(e, it) {
  if (e.button !== 0 || press || e.pointerType !== 'mouse' || narrow.matches || !call('split.canSplit')) return;
  guard ||= clickGuard({ pressing: () => !!press, menu: () => false });
  press = { id: e.pointerId, x: e.clientX, y: e.clientY, it, ghost: null, zone: false };
  addEventListener('pointermove', movePill);
  addEventListener('pointerup', dropPill);
  addEventListener('pointercancel', endPill);
  addEventListener('keydown', keyPill);
  addEventListener('blur', cancelPill);
}

function movePill(e) {
  if (!press || e.pointerId !== press.id) return;
  if (!press.ghost) {
    if (Math.hypot(e.clientX - press.x, e.clientY - press.y) < SLOP) return;
    press.ghost = document.body.appendChild(h('div', { class: 'drag-ghost' }, press.it.title));
    document.documentElement.classList.add('row-dragging');
  }
  // The card keeps inside the window.
  const g = press.ghost.getBoundingClientRect();
  const x = Math.max(INSET, Math.min(e.clientX + 12, innerWidth - INSET - g.width));
  const y = Math.max(INSET, Math.min(e.clientY - 36, innerHeight - INSET - g.height));
  press.ghost.style.transform = `translate(${x}px, ${y}px)`;
  press.zone = !!call('split.dragMove', e.clientX, e.clientY, String(press.it.id), press.it.title);
  press.ghost.hidden = press.zone;
}

// The click that ends a drag must not open the pill (or what the drop opened).
const swallow = () => guard?.swallow(450);

function dropPill(e) {
  if (!press || e.pointerId !== press.id) return;
  const { ghost, zone } = press;
  if (ghost) swallow();
  if (zone) call('split.dragDrop'); else call('split.dragClear');
  endPill();
}

function cancelPill() {
  if (!press) return;
  if (press.ghost) { swallow(); call('split.dragClear'); }
  endPill();
}

function keyPill(e) { if (e.key === 'Escape' && press?.ghost) { e.preventDefault(); cancelPill(); } }

function endPill(e) {
  if (e && press && e.pointerId !== press.id) return;
  if (e && press?.ghost) call('split.dragClear');
  removeEventListener('pointermove', movePill);
  removeEventListener('pointerup', dropPill);
  removeEventListener('pointercancel', endPill);
  removeEventListener('keydown', keyPill);
  removeEventListener('blur', cancelPill);
  press?.ghost?.remove();
  document.documentElement.classList.remove('row-dragging');
  press = null;
}

// Every 2 s while visible: reload the sub-agents of sessions that work.
function poll() {
  if (document.visibilityState !== 'visible') return;
  const seen = new Set();
  for (const p of allPanes()) {
    const id = p.state.current;
    if (!id || isNew(id) || isCreating(id) || isTrust(id) || seen.has(id)) continue;
    seen.add(id);
    const r = rowOf(id);
    if (!r) continue;
    const owner = r.parent || id;
    if (p.state.agent || (r.live && r.status && r.status !== 'idle') || agentsOfSession(owner).some(agentRuns)) loadAgents(owner, r.host);
  }
}

// One redraw per turn of the event loop, however many events asked.
let queued = false;
function renderAll() {
  if (queued) return;
  queued = true;
  queueMicrotask(() => { queued = false; for (const p of allPanes()) renderKids(p); });
}

export function wireKids() {
  for (const ev of ['host:overview', 'render:dock', 'render:header']) on(ev, renderAll);
  onPaneDisposed((p) => clearTimeout(graceOf(p).timer));
  setInterval(poll, 2000);
}

provideAll({ 'kids.render': renderKids, 'kids.load': loadAgents });
