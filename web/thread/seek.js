// The conversation finder of each session pane: a bar that searches the whole
// conversation through the host's index (or the rendered thread when the
// host has none), highlights the matches in place and walks them, loading the
// part of a long transcript a match lies in. With an empty query the bar
// shows the session's outline; on phones a rail at the right edge scrolls.
import { call, emit, provideAll } from '../core/bus.js';
import { archivedItems } from '../side/archive.js';
import * as hosts from '../hosts/hosts.js';
import { icon } from '../ui/icons.js';
import { api, sessionApi } from '../core/net.js';
import { allPanes, getActivePane, getPaneInstance, onActivePaneChanged, onPaneCreated, onPaneDisposed } from '../panes/pane_dom.js';
import { isCreating, isNew, isTrust, shelf, state } from '../core/state.js';
import { createSideSearch } from '../side/side_search.js';
import { onlineHosts } from '../side/side_local.js';
import { loadEarlier, openSession, revealItem, rowOf, takeWindow } from './thread.js';
import { dayTime, h, narrow, setMenu, still, toast, why } from '../ui/ui.js';
import {
  attachPaneRail, counterText, createOutlineStore, entriesOf, noteOf, offOf, outlinePoints, pointAt, sameEntry, startIndex,
  terms,
} from './seek_outline.js';

const DEBOUNCE = 150;
const HIT_GAP = 96;
const TURN_GAP = 24;
const READ_LINE = 48;
// How far (offset units) a match may lie from the loaded part and still be
// reached by one more page instead of a window of its own.
const NEAR = 262144;
const SKIP = 'button, .meta, .src, .copy, .code-bar, .said-from, .said-foot, .seek-bar';

const finders = new Map();  // pane id → finder

const slotOf = (p) => Number(rowOf(p.current)?.host) || hosts.rootSlot();
const special = (sid) => !sid || isNew(sid) || isCreating(sid) || isTrust(sid);
const get = (path, slot, signal) => api(path, undefined, slot, true, signal);

const outlines = createOutlineStore({
  get: (path, slot) => get(path, slot),
  path: sessionApi,
  later: (fn, ms) => setTimeout(fn, ms),
  cancel: (t) => clearTimeout(t),
  changed: (sid) => { for (const f of finders.values()) if (f.pane.state.current === sid) { drawOutline(f); f.rail?.sync(); } },
});

// --- the rendered thread ------------------------------------------------------------

// The visible text of a block and the text nodes it is made of.
function textOf(el) {
  const nodes = [];
  let text = '';
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT, {
    acceptNode: (n) => (n.parentElement?.closest(SKIP) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
  });
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    nodes.push({ node: n, at: text.length });
    text += n.data;
  }
  return { text, nodes };
}

const turnsOf = (pane) => [...(pane.refs.thread?.querySelectorAll('.turn[data-key]') || [])];
const startOf = (turnEl) => offOf(turnEl.dataset.key);

// The searchable blocks (user bubbles and replies) in document order.
function blocksOf(pane) {
  const p = pane.state;
  const kinds = new Map(p.items.map((it) => [String(it.id), it.kind]));
  const out = [];
  for (const turnEl of turnsOf(pane)) {
    const start = startOf(turnEl);
    for (const el of turnEl.querySelectorAll('.said[data-id] > .bubble, .reply[data-id]')) {
      const id = el.dataset.id ?? el.parentElement.dataset.id;
      const off = offOf(id);
      if (Number.isNaN(off)) continue;
      const said = el.classList.contains('bubble');
      const kind = said ? (kinds.get(id) === 'peer' ? 'peer' : 'user') : 'reply';
      out.push({ el, off, kind, start: Number.isNaN(start) ? off : start, turn: start, text: textOf(el).text });
    }
  }
  return out;
}

function rangeOf(el, [from, to]) {
  const { nodes } = textOf(el);
  const r = document.createRange();
  let set = 0;
  for (const { node, at } of nodes) {
    const end = at + node.data.length;
    if (!(set & 1) && from >= at && from <= end) { r.setStart(node, from - at); set |= 1; }
    if (!(set & 2) && to >= at && to <= end) { r.setEnd(node, to - at); set |= 2; break; }
  }
  return set === 3 ? r : null;
}

// Every open finder's matches; the focused pane's current one apart.
function paint() {
  if (typeof CSS === 'undefined' || !CSS.highlights || typeof Highlight === 'undefined') return false;
  const all = new Highlight();
  const now = new Highlight();
  const activeId = getActivePane()?.id;
  for (const f of finders.values()) {
    if (!f.open) continue;
    f.entries.forEach((e, i) => {
      if (!e.range?.block.el.isConnected) return;
      const r = rangeOf(e.range.block.el, e.range.at);
      if (r) (f.pane.id === activeId && i === f.index ? now : all).add(r);
    });
  }
  CSS.highlights.set('seek', all);
  CSS.highlights.set('seek-now', now);
  return true;
}

// The turn being read: the last whose top is above a line near the top
// (near the bottom: a line above the dock).
function readingTurn(pane) {
  const scroll = pane.refs.scroll;
  const list = turnsOf(pane);
  if (!scroll || !list.length) return null;
  const box = scroll.getBoundingClientRect();
  const atEnd = scroll.scrollHeight - scroll.scrollTop - scroll.clientHeight < 4;
  const line = atEnd ? box.bottom - READ_LINE : box.top + READ_LINE;
  let at = list[0];
  for (const t of list) if (t.getBoundingClientRect().top <= line) at = t;
  return at;
}

function visibleStarts(pane) {
  const scroll = pane.refs.scroll;
  if (!scroll) return [0, 0];
  const box = scroll.getBoundingClientRect();
  let first = Infinity;
  let last = -Infinity;
  for (const el of turnsOf(pane)) {
    const r = el.getBoundingClientRect();
    if (r.bottom < box.top || r.top > box.bottom) continue;
    first = Math.min(first, startOf(el));
    last = Math.max(last, startOf(el));
  }
  return first === Infinity ? [-1, -1] : [first, last];
}

// --- bringing a stretch of the transcript in --------------------------------------------

const holds = (p, off) => p.items.some((it) => offOf(it.id) === off);

// Makes the part of the transcript holding `off` (in the turn starting at
// `start`) the pane's; answers 'here', 'paged' or 'jumped', or null when
// it failed or a newer navigation came.
async function bring(f, start, off, seq) {
  const p = f.pane.state;
  const sid = p.current;
  const fresh = () => seq === f.nav && p.current === sid;
  if (holds(p, off)) return 'here';
  if (!p.apart && p.start > 0 && start < p.start && p.start - start < NEAR) {
    await loadEarlier(p);
    if (!fresh()) return null;
    if (holds(p, off)) return 'paged';
  }
  if (p.apart && start >= p.end && start - p.end <= NEAR) {
    await later(f);
    if (!fresh()) return null;
    if (holds(p, off)) return 'paged';
  }
  f.abortNav?.abort();
  f.abortNav = new AbortController();
  try {
    const page = await get(`${sessionApi(sid, 'items')}?around=${Math.max(0, start)}`, slotOf(p), f.abortNav.signal);
    if (!fresh()) return null;
    takeWindow(p, page, true);
    return 'jumped';
  } catch (e) {
    if (fresh() && e?.name !== 'AbortError') toast('无法加载这段会话内容', why(e));
    return null;
  }
}

// The next part of a shown window; reaching the end joins the live thread.
async function later(f) {
  const p = f.pane.state;
  if (!p.apart || f.after) return f.after;
  const sid = p.current;
  f.after = (async () => {
    try {
      const page = await get(`${sessionApi(sid, 'items')}?after=${p.end}&limit=200`, slotOf(p));
      if (p.current === sid && p.apart) takeWindow(p, page, false);
    } catch { /* the next scroll tries again */ }
  })().finally(() => { f.after = null; });
  return f.after;
}

function scrollTo(f, el, gap, instant) {
  const scroll = f.pane.refs.scroll;
  if (!scroll || !el) return;
  const top = scroll.scrollTop + el.getBoundingClientRect().top - scroll.getBoundingClientRect().top - gap;
  const far = Math.abs(top - scroll.scrollTop) > scroll.clientHeight * 2.5;
  const st = f.pane.state;
  // Moving the reader away from the end unpins the view.
  call('thread.stick', st)?.unpin?.();
  scroll.scrollTo({ top, behavior: instant || far || still.matches ? 'instant' : 'smooth' });
  if (instant || far || still.matches) call('thread.stick', st)?.own?.();
}

const turnAt = (pane, start, off) => {
  let at = null;
  for (const t of turnsOf(pane)) if (startOf(t) <= Math.max(start, off)) at = t;
  return at;
};

// --- the finder --------------------------------------------------------------------

function makeFinder(pane) {
  const f = { pane, open: false, query: '', scope: 'mine', hits: null, more: false, error: '', local: false,
    entries: [], total: 0, index: -1, timer: 0, seq: 0, nav: 0, abort: null, abortNav: null, fresh: true, after: null,
    pick: -1, points: [] };
  const input = h('input', { class: 'seek-input', type: 'search', placeholder: '在对话中查找', enterKeyHint: 'search',
    'aria-label': '在对话中查找' });
  const counter = h('span', { class: 'seek-count' });
  const scopeMine = h('button', { type: 'button', class: 'seek-scope on', onclick: () => setScope(f, 'mine') }, '仅我');
  const scopeAll = h('button', { type: 'button', class: 'seek-scope', onclick: () => setScope(f, 'all') }, '全部');
  const prev = h('button', { type: 'button', class: 'seek-prev', title: '上一条（Shift+Enter）', 'aria-label': '上一条',
    onclick: () => step(f, -1) }, icon('up'));
  const next = h('button', { type: 'button', class: 'seek-next', title: '下一条（Enter）', 'aria-label': '下一条',
    onclick: () => step(f, 1) }, icon('down'));
  const close = h('button', { type: 'button', class: 'seek-close', title: '关闭（Esc）', 'aria-label': '关闭',
    onclick: () => closeFinder(f, false) }, icon('cross'));
  const done = h('button', { type: 'button', class: 'seek-done', onclick: () => closeFinder(f, true) }, '完成');
  const offer = h('div', { class: 'seek-offer', hidden: true });
  const keys = h('div', { class: 'seek-keys', role: 'listbox', hidden: true });
  const bar = h('div', { class: 'seek-bar', hidden: true },
    h('div', { class: 'seek-row' }, input, counter, h('span', { class: 'seek-scopes' }, scopeMine, scopeAll), prev, next,
      close, done),
    offer, keys);
  Object.assign(f, { bar, input, counter, offer, keys, scopeMine, scopeAll });
  input.addEventListener('input', () => queue(f));
  // Escape closes from anywhere in the bar (its buttons too).
  bar.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !e.isComposing) { e.preventDefault(); e.stopPropagation(); closeFinder(f, false); }
  });
  input.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    if (!input.value.trim() && (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Enter')) {
      e.preventDefault();
      if (e.key === 'Enter') { if (f.points[f.pick]) goPoint(f, f.points[f.pick]); } else movePick(f, e.key === 'ArrowUp' ? -1 : 1);
      return;
    }
    if (e.key === 'Enter' || e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      step(f, e.key === 'ArrowUp' || (e.key === 'Enter' && e.shiftKey) ? -1 : 1);
    }
  });
  const btn = h('button', { type: 'button', class: 'icon-btn seek-btn', title: '在对话中查找', 'aria-label': '在对话中查找',
    onclick: () => openFinder(f) }, icon('search'));
  const anchor = pane.refs.splitBtn;
  if (anchor) anchor.before(btn); else pane.refs.bar?.append(btn);
  (pane.refs.scroll || pane.root.firstChild).before(bar);
  f.btn = btn;
  if (pane.refs.scroll) {
    pane.refs.scroll.addEventListener('scroll', () => {
      const s = pane.refs.scroll;
      if (pane.state.apart && s.scrollHeight - s.scrollTop - s.clientHeight < s.clientHeight) later(f);
      if (f.open && !f.query) markReading(f);
    }, { passive: true });
    f.rail = attachPaneRail({
      root: pane.root, scroller: pane.refs.scroll,
      active: () => narrow.matches && pane.state.loaded && !pane.state.agent,
      points: () => points(f),
      reading: () => { const t = readingTurn(pane); return t ? pointAt(points(f), startOf(t)) : -1; },
      label: (pt) => { const n = noteOf(pt); return [n.tag, n.text].filter(Boolean).join(' '); },
      time: (ms) => dayTime(ms),
      marks: () => marksOf(f),
      byHand: () => { const st = call('thread.stick', pane.state); st?.unpin?.(); st?.own?.(); },
    });
  }
  syncButton(f);
  return f;
}

function syncButton(f) {
  const p = f.pane.state;
  f.btn.hidden = special(p.current) || !!p.agent;
}

function setScope(f, scope) {
  f.scope = scope;
  f.scopeMine.classList.toggle('on', scope === 'mine');
  f.scopeAll.classList.toggle('on', scope === 'all');
  recount(f, false);
}

function openFinder(f, q, { scope = 'mine', focus = true } = {}) {
  const p = f.pane.state;
  if (special(p.current) || p.agent) return false;
  if (f.open && q === undefined) {
    f.input.focus();
    f.input.select();
    return true;
  }
  f.open = true;
  f.bar.hidden = false;
  f.scope = scope;
  f.scopeMine.classList.toggle('on', scope === 'mine');
  f.scopeAll.classList.toggle('on', scope === 'all');
  if (q !== undefined) f.input.value = q;
  if (focus) {
    f.input.focus();
    f.input.select();
  }
  if (f.input.value.trim()) search(f); else { draw(f); drawOutline(f); }
  return true;
}

function clear(f) {
  clearTimeout(f.timer);
  f.abort?.abort();
  f.seq++;
  Object.assign(f, { query: '', hits: null, entries: [], total: 0, index: -1, error: '', local: false, more: false });
}

function closeFinder(f, keepFocus) {
  if (!f.open) return false;
  f.open = false;
  f.bar.hidden = true;
  clear(f);
  f.input.value = '';
  f.scope = 'mine';
  f.pick = -1;
  paint();
  f.rail?.sync();
  if (!keepFocus && !narrow.matches) f.pane.refs.input?.focus({ preventScroll: true });
  return true;
}

function queue(f) {
  clearTimeout(f.timer);
  if (!f.input.value.trim()) {
    clear(f);
    draw(f);
    drawOutline(f);
    paint();
    return;
  }
  f.keys.hidden = true;
  f.timer = setTimeout(() => search(f), DEBOUNCE);
}

async function search(f) {
  const q = f.input.value.trim();
  const p = f.pane.state;
  const sid = p.current;
  const seq = ++f.seq;
  f.abort?.abort();
  f.abort = new AbortController();
  f.query = q;
  f.keys.hidden = true;
  try {
    const got = await get(`${sessionApi(sid, 'find')}?q=${encodeURIComponent(q)}`, slotOf(p), f.abort.signal);
    if (seq !== f.seq) return;
    f.error = '';
    f.local = !!got.unavailable || got.indexed === false;
    f.hits = f.local ? null : got.hits || [];
    f.more = !f.local && !!got.more;
  } catch (e) {
    if (seq !== f.seq || e?.name === 'AbortError') return;
    f.error = why(e);
    f.hits = null;
  }
  recount(f, true);
}

// Entries again (new results, a redraw, a scope change), keeping the match.
function recount(f, fresh) {
  if (!f.open || !f.query) { f.rail?.sync(); return; }
  const was = f.entries[f.index];
  const res = f.error ? { entries: [], total: 0 }
    : entriesOf({ hits: f.local ? null : f.hits, blocks: blocksOf(f.pane), words: terms(f.query), scope: f.scope });
  f.entries = res.entries;
  f.total = res.total;
  let i = fresh ? -1 : sameEntry(f.entries, was);
  const target = fresh ? f.target : null;
  // A redraw while the hits are still coming leaves the landing to them.
  if (fresh) f.target = null;
  if (target != null && f.entries.length) {
    // Landing on a side-bar hit: its match, else the first after it.
    i = f.entries.findIndex((e) => e.off === target);
    if (i < 0) i = f.entries.findIndex((e) => e.off > target);
    if (i < 0) i = f.entries.length - 1;
  }
  if (i < 0) {
    const [first, last] = visibleStarts(f.pane);
    i = startIndex(f.entries, first, last, (e) => e.start);
  }
  f.index = i;
  draw(f);
  if (!paint() && fresh) flash(f.entries[i]?.range?.block.el);
  f.rail?.sync();
  if (target != null && i >= 0) show(f);
}

const flash = (el) => el?.animate?.([{ opacity: 0.4 }, { opacity: 1 }], 300);

function draw(f) {
  f.counter.replaceChildren();
  if (f.error) {
    f.counter.append('无法搜索 ', h('button', { type: 'button', class: 'seek-retry', onclick: () => search(f) }, '重试'));
  } else if (f.query) {
    f.counter.append(counterText(f.index, f.entries.length, f.more));
  }
  const offerAll = !!f.query && f.scope === 'mine' && !f.entries.length && f.total > 0;
  f.offer.hidden = !offerAll;
  if (offerAll) {
    f.offer.replaceChildren('我的消息无结果，',
      h('button', { type: 'button', class: 'seek-all', onclick: () => { setScope(f, 'all'); f.input.focus(); } },
        `查看全部（${f.total}${f.more ? '+' : ''}）`));
  }
}

function step(f, by) {
  if (!f.entries.length) return;
  f.index = (f.index + by + f.entries.length) % f.entries.length;
  show(f);
}

// Brings the current match into view, loading its part when needed.
async function show(f) {
  const e = f.entries[f.index];
  if (!e) return;
  const seq = ++f.nav;
  draw(f);
  let how = 'here';
  if (!e.range) {
    how = await bring(f, e.start, e.off, seq);
    if (!how || seq !== f.nav) return;
    recount(f, false);
    // Held but not drawn: inside a closed fold, a folded long message or a
    // shelved turn.
    if (!f.entries[f.index]?.range && revealItem(f.pane.state, e.off)) recount(f, false);
  }
  const cur = f.entries[f.index];
  const painted = paint();
  const el = cur?.range?.block.el;
  const target = el && cur.range ? rangeOf(el, cur.range.at) || el : turnAt(f.pane, e.start, e.off);
  el?.closest('details')?.setAttribute('open', '');
  scrollTo(f, target, el ? HIT_GAP : TURN_GAP, how === 'jumped');
  // Without highlights the block of the match reached flashes instead.
  if (!painted) flash(el);
  f.rail?.sync();
}

// --- the outline panel -------------------------------------------------------------

function points(f) {
  const p = f.pane.state;
  return outlinePoints(outlines.getOutline(p.current), p.items);
}

function markReading(f) {
  const t = readingTurn(f.pane);
  const at = t ? pointAt(f.points, startOf(t)) : -1;
  [...f.keys.children].forEach((row, i) => {
    row.classList.toggle('current', i === at);
    row.classList.toggle('past', i < at);
  });
  return at;
}

function drawOutline(f) {
  const p = f.pane.state;
  const want = f.open && !f.input.value.trim() && p.loaded && !p.agent;
  f.keys.hidden = !want;
  if (!want) return;
  f.points = points(f);
  if (!f.points.length) {
    f.keys.replaceChildren(h('div', { class: 'seek-keys-empty' }, outlines.getOutline(p.current) ? '这段对话还没有要点' : '正在读取'));
    return;
  }
  f.keys.replaceChildren(...f.points.map((pt, i) => {
    const n = noteOf(pt);
    return h('div', { class: `seek-key${i === f.pick ? ' picked' : ''}`, role: 'option', dataset: { off: String(pt.off) },
      onclick: () => goPoint(f, pt) },
    n.tag ? h('span', { class: 'seek-key-tag' }, n.tag) : null,
    h('span', { class: 'seek-key-text', title: n.more || '' }, n.text),
    pt.at ? h('span', { class: 'seek-key-time' }, dayTime(pt.at)) : null);
  }));
  const at = markReading(f);
  if (f.pick < 0) f.pick = Math.min(f.points.length - 1, at + 1);
}

function movePick(f, by) {
  if (!f.points.length) return;
  f.pick = Math.max(0, Math.min(f.points.length - 1, f.pick + by));
  [...f.keys.children].forEach((row, i) => row.classList.toggle('picked', i === f.pick));
  f.keys.children[f.pick]?.scrollIntoView?.({ block: 'nearest' });
}

async function goPoint(f, pt) {
  closeFinder(f, true);
  const seq = ++f.nav;
  const start = pt.start ?? pt.off;
  const how = await bring(f, start, pt.off, seq);
  if (!how || seq !== f.nav) return;
  scrollTo(f, turnAt(f.pane, start, start), TURN_GAP, how === 'jumped');
}

// Turns with matches as fractions of the scroller's height, for the rail.
function marksOf(f) {
  if (!f.open || !f.entries.length) return [];
  const list = turnsOf(f.pane);
  if (list.length < 2) return [];
  const scroll = f.pane.refs.scroll;
  const cur = f.entries[f.index];
  const seen = new Map();
  for (const e of f.entries) {
    const t = turnAt(f.pane, e.start, e.start);
    if (!t) continue;
    const frac = t.offsetTop / Math.max(1, scroll.scrollHeight);
    seen.set(t, [frac, seen.get(t)?.[1] || e === cur]);
  }
  return [...seen.values()];
}

// --- landing on a side-bar hit -------------------------------------------------------

// The hit the focused pane is about to show: once that session's thread is
// in, the hit's stretch is brought in and the finder opens on the query there.
let landing = null;

function tryLand(f) {
  const l = landing;
  const p = f.pane.state;
  if (!l || p.current !== l.session || !p.loaded || p.agent || f.pane !== getActivePane()) return;
  landing = null;
  const seq = ++f.nav;
  (async () => {
    const how = await bring(f, l.off, l.off, seq);
    if (!how || seq !== f.nav || p.current !== l.session) return;
    f.target = l.off;
    // On phones the keyboard stays down: the reader came to read.
    openFinder(f, l.q, { scope: l.scope, focus: !narrow.matches });
  })();
}

function openHit(sid, other) {
  call(other ? 'split.openOther' : 'split.openFocus', sid);
  if (narrow.matches) setMenu(false);
  // Already shown and loaded: nothing reloads, so land now. Not opened
  // (no room for another pane): nothing is left to land later.
  const f = finders.get(getActivePane()?.id);
  if (f?.pane.state.current !== sid) landing = null;
  else tryLand(f);
}

const sideSearch = createSideSearch({
  hosts: () => onlineHosts().map((e) => e.slot),
  get: (path, slot, signal) => get(path, slot, signal),
  render: () => emit('render:side'),
  rowOf: (sid, slot) => (state.overview?.sessions || []).find((r) => r.session === sid && r.host === slot) || null,
  archived: () => archivedItems(),
  // The side bar's host and agent filters hold for hits too.
  shows: (r) => {
    const host = hosts.many() ? hosts.hostFilter() : null;
    const agent = call('sideFilter.getAgentFilter');
    return (host == null || r.host === host) && (!agent || call('sideFilter.sessionAgentOf', r) === agent);
  },
  hostName: (slot) => (hosts.many() ? hosts.hostName(slot) : ''),
  keep: (row) => shelf.set(row.session, row),
  open: openHit,
}, (l) => { landing = l; });

// --- wiring ------------------------------------------------------------------------

function attach(pane) {
  if (finders.has(pane.id) || !pane.refs) return;
  finders.set(pane.id, makeFinder(pane));
}
const finderOfState = (p) => (p ? finders.get(p.paneId ?? p.id) : null);

// The façade of the focused pane.
export function setup() {
  for (const p of allPanes()) attach(p);
  onPaneCreated(attach);
  onPaneDisposed((p) => {
    const f = finders.get(p.id);
    if (f) { closeFinder(f, true); f.bar.remove(); f.btn.remove(); f.rail?.dispose(); }
    finders.delete(p.id);
  });
  onActivePaneChanged(() => paint());
  document.addEventListener('keydown', (e) => {
    const mod = /Mac|iPhone|iPad/.test(navigator.platform) ? e.metaKey : e.ctrlKey;
    if (!mod || e.altKey || e.shiftKey || e.key.toLowerCase() !== 'f') return;
    if (document.getElementById('sheet')?.hidden === false) return;
    const f = finders.get(getActivePane()?.id);
    if (f && openFinder(f)) e.preventDefault();
  });
  const active = () => finders.get(getActivePane()?.id);
  const facade = {
    switched: (p) => {
      const f = finderOfState(p);
      if (!f) return;
      if (landing && landing.session !== p.current && f.pane === getActivePane()) landing = null;
      closeFinder(f, true);
      f.rail?.reset();
      syncButton(f);
    },
    loaded: (p) => {
      const f = finderOfState(p);
      if (!f) return;
      syncButton(f);
      if (!p.agent && !special(p.current)) outlines.loadOutline(p.current, slotOf(p));
      if (f.open) recount(f, false);
      tryLand(f);
    },
    rendered: (p) => {
      const f = finderOfState(p);
      if (!f) return;
      syncButton(f);
      if (f.open) { if (f.query) recount(f, false); else drawOutline(f); }
      f.rail?.sync();
      tryLand(f);
    },
    items: (p) => { if (!p.apart && !p.agent) outlines.growOutline(p.current, p.items.slice(-20), slotOf(p)); },
    backToTail: (p) => { const f = finderOfState(p); if (f) f.nav++; },
    isOpen: () => !!active()?.open,
    open: (q, opts) => { const f = active(); return f ? openFinder(f, q, opts) : false; },
    close: (back) => { const f = active(); return f ? closeFinder(f, !back) : false; },
    sideQuery: sideSearch.query,
    sideNodes: sideSearch.nodes,
    sideArchivedNodes: sideSearch.archivedNodes,
    findArchivedHit: sideSearch.findArchivedHit,
    firstHit: sideSearch.firstHit,
  };
  provideAll({
    'find.reset': facade.switched,
    'find.onLoaded': facade.loaded,
    'find.onRendered': facade.rendered,
    'find.onItems': facade.items,
    // The window is left: the thread reads its end afresh.
    'find.backToTail': (p) => { facade.backToTail(p); if (p?.apart) { p.apart = false; return openSession(p.current, null, p); } return undefined; },
    'find.isOpen': facade.isOpen,
    'find.open': facade.open,
    'find.close': facade.close,
    'find.sideQuery': facade.sideQuery,
    'find.sideNodes': facade.sideNodes,
    'find.sideArchivedNodes': facade.sideArchivedNodes,
    'find.sidePending': sideSearch.pending,
    'find.sideUnavailable': sideSearch.unavailable,
    'find.findArchivedHit': facade.findArchivedHit,
    'find.firstHit': facade.firstHit,
  });
  return facade;
}

// For the page's tests: what a pane's finder holds.
export const finderOf = (paneId) => finders.get(paneId) || null;
export const finderPane = (paneId) => getPaneInstance(paneId);
