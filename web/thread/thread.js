// The middle of every session pane: one session's conversation as a column
// of turns, loaded page by page from the session's host, kept current from
// the host's event stream, with the reply being written typed in at the end.
// Every function takes the pane it works on (default: the focused one).
import { call, emit, has, on, provideAll } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { icon } from '../ui/icons.js';
import { api, sessionApi } from '../core/net.js';
import { isClientOnline, onClientNetworkChange, wireOfflineDiagTap } from '../core/shell.js';
import { bubble } from '../composer/pending_view.js';
import { markdown, morphReply, releasePics, unfolded } from './said.js';
import { getActivePaneState, getPane, isCreating, isNew, isPressed, isTrust, panes, state } from '../core/state.js';
import { createStickController, setActiveStick } from './stick.js';
import { pendingStep, toolLabel, wireSteps } from './steps.js';
import * as queue from '../composer/thread_queue.js';
import {
  clearThreadCache, dropHost, dropThreadCache, getThreadCache, hasThreadCache, paneSnapshot, restorePersisted, setThreadCache,
  snapshotSig, touchThreadCache,
} from './thread_cache.js';
import {
  advanceStreamCursor, createStreamScheduler, matchesStreamed, normStream, recordText, safeCodePointEnd, sameStream,
  splitMarkdownBlocks, thinkingClock,
} from './thread_stream.js';
import {
  extractThoughtHeading, foldKeyOf, groupTurns, hasStreamingProgress, isErrorNoteItem, joinLineWords, outTokens as partsTokens, resultAnswerTexts, shortCount,
  skelTurns, streamProgressSig, thoughtLabel, tickAgents, turnNode, turnRefs, withTurnCtx, workingState,
} from './turn.js';
import { $, ago, blank, h, load, morph, span, still, storeJSON, why } from '../ui/ui.js';

const X = new WeakMap();
function ext(p) {
  let x = X.get(p);
  if (!x) {
    X.set(p, (x = {
      job: 0, turns: new Map(), bubbles: new WeakMap(), stick: null, dirty: false, offlineCached: false, continuedFrom: null, trail: [],
      restoreTo: null, revealing: null, fromParent: null, earlier: null, earlierFailed: false, skelTimer: 0,
      // live typing
      text: '', textShown: 0, textCarry: 0, thought: '', thoughtShown: 0, thoughtCarry: 0, history: [],
      box: null, blocks: [], workSig: '', errSig: '', thoughtStart: 0, thoughtMs: 0, seenAt: new Map(),
    }));
  }
  return x;
}
const paneOf = (p) => p || getActivePaneState();

// --- the pane's elements ---------------------------------------------------------

function section(p) {
  return document.querySelector(`.session-pane[data-pane="${CSS.escape(p.paneId)}"]`) || (p.paneId === 'main' ? $('main') : null);
}
function dom(p) {
  const sec = section(p);
  if (!sec) return null;
  const part = (ref, cls) => sec.querySelector(`[data-ref="${ref}"]`) || sec.querySelector(cls);
  return { sec, scroll: part('scroll', '.scroll'), thread: part('thread', '.thread'), toEnd: part('toEnd', '.to-end'), dock: part('dock', '.dock') };
}

function stickOf(p) {
  const x = ext(p);
  const d = dom(p);
  if (!d?.scroll) return null;
  if (x.stick && x.stickScroll === d.scroll) return x.stick;
  x.stick?.destroy();
  x.stickScroll = d.scroll;
  x.stick = createStickController({ scroller: d.scroll, watch: [d.thread, d.dock].filter(Boolean), getPaneState: () => p,
    root: d.sec, changed: () => syncToEnd(p) });
  d.scroll.addEventListener('scroll', () => { if (d.scroll.scrollTop <= d.scroll.clientHeight) nearTop(p); syncToEnd(p); }, { passive: true });
  // The floating button sits above the dock, which grows with a confirmation
  // card or a question: it must never cover their buttons.
  x.dockSize?.disconnect();
  x.dockSize = null;
  if (d.dock && typeof ResizeObserver === 'function') {
    x.dockSize = new ResizeObserver(() => call('dock.syncHeight', p));
    x.dockSize.observe(d.dock);
  }
  return x.stick;
}

// --- rows and hosts -----------------------------------------------------------------

export const rowOf = (sid) => (sid ? (state.overview?.sessions || []).find((r) => r.session === sid || r.key === sid) || null : null);
const slotOf = (p) => Number(rowOf(p.current)?.host) || ext(p).slot || hosts.rootSlot();
const online = () => isClientOnline();
const hostUp = (slot) => !!hosts.get(slot)?.up;
const booted = () => document.documentElement.dataset.booted === '1';
const busy = (row) => !!row?.live && row.status === 'busy';

// --- state -------------------------------------------------------------------------

export function resetThread(p = getActivePaneState()) {
  const x = ext(p);
  Object.assign(p, { items: [], ids: new Set(), results: new Map(), shown: new Set(), start: 0, end: 0, missing: false,
    loaded: false, loading: false, error: null, animate: false, streaming: null, below: false, apart: false,
    openSteps: new Set(), openFolds: new Set(), openWork: new Set(), waiting: queue.waitingListFor(p.current) });
  x.turns.clear();
  x.bubbles = new WeakMap();
  x.shelf?.disconnect();
  x.earlier = null;
  x.earlierFailed = false;
  x.continuedFrom = null;
  x.offlineCached = false;
  x.agents = {};
  x.agentsSig = '';
  x.run = null;
  x.running = null;
  clearTimeout(x.agentsTimer);
  x.text = x.thought = '';
  x.textShown = x.thoughtShown = x.textCarry = x.thoughtCarry = 0;
  x.blocks = [];
  x.box = null;
  x.wasBusy = false;
  x.workSig = '';
  x.errSig = '';
  clearTimeout(x.skelTimer);
  scheduler.cancelPane(p);
}

const offsetOf = (id) => Number(String(id).split('.')[0]) || 0;

// Items as the thread shows them (and pending messages are matched against):
// one message per transcript line, no hand-off context.
function intake(items) {
  const joined = joinLineWords(items || []);
  return call('handoff.strip', joined) || joined;
}

// Takes a page or a live batch into the pane; answers whether anything changed.
function takeFor(p, items, where = 'end') {
  items = intake(items);
  const fresh = [];
  let changed = false;
  for (const it of items || []) {
    if (!it || it.id == null) continue;
    const id = String(it.id);
    if (p.ids.has(id)) continue;
    p.ids.add(id);
    for (const j of it.joined || []) p.ids.add(j);
    if (it.kind === 'result') {
      p.results.set(it.tool, it);
      changed = true;
      if (!it.error && !p.agent) call('pending.answered', p, it);
      continue;
    }
    if (it.kind === 'queued' || it.kind === 'unqueued' || it.kind === 'dequeued') {
      call(`pending.${it.kind}`, p, it);
      changed = true;
      continue;
    }
    if (where === 'end' && isErrorNoteItem(it) && !/\.err\d+$/.test(id)) {
      const t = String(it.text || '');
      for (let i = p.items.length - 1; i >= 0; i--) {
        const o = p.items[i];
        if (o.kind === 'user' || o.kind === 'peer' || (o.kind === 'note' && o.wake)) break;
        if (o.kind === 'note' && /\.err\d+$/.test(String(o.id)) && String(o.text || '') === t) p.items.splice(i, 1);
      }
    }
    // Every pane of the session hears its notes, focused or not: a pending switch waits on them.
    if (it.kind === 'note' && !p.agent) call('model.onNote', it, p);
    // A sub-agent's task is no message of the session's.
    if (it.kind === 'user' && !p.agent) call('pending.delivered', p, it);
    fresh.push(it);
  }
  if (fresh.length) {
    changed = true;
    if (where === 'start') p.items.unshift(...fresh); else p.items.push(...fresh);
  }
  return changed;
}

// `knowsQueue` false: a copy read back from storage, which kept no queue;
// reconciling with it would drop the queued messages restored beside it.
function applyPage(p, page, { main = true, knowsQueue = true } = {}) {
  const x = ext(p);
  p.start = Number(page.start) || 0;
  p.end = Number(page.end) || 0;
  p.missing = !!page.missing;
  takeFor(p, page.items, 'end');
  if (main) {
    x.queueUnknown = !knowsQueue;
    if (knowsQueue) queue.syncServerQueue(p.current, page.queued || [], page.dispatched || []);
    setStreaming(page.streaming || null, { snap: true, render: false }, p);
    // Opened on a failed reply: its stream is stale until it moves on.
    const newest = p.items[p.items.length - 1];
    x.errSig = newest && isErrorNoteItem(newest) ? streamProgressSig(p.streaming) : '';
    x.continuedFrom = page.continuedFrom || null;
    call('handoff.init', p, x.continuedFrom);
  }
  p.loaded = true;
  p.loading = false;
  p.error = null;
  if (main) {
    queue.confirmByItems(p.current, intake(page.items));
    queue.resumeWatch(p.current, rowOf(p.current), (sid, m) => call('composer.watchLost', sid, m));
  }
}

// --- opening -----------------------------------------------------------------------

function preserve(p) {
  const x = ext(p);
  if (!p.current || p.agent || !p.loaded || p.loading || p.apart || p.error) return;
  const slot = slotOf(p);
  if (!x.dirty && hasThreadCache(slot, p.current)) { touchThreadCache(slot, p.current); return; }
  setThreadCache(slot, p.current, paneSnapshot(p, x.continuedFrom));
  x.dirty = false;
}

function show(p, nodes) {
  const d = dom(p);
  d?.thread?.classList.remove('new-canvas');
  if (d?.thread) morph(d.thread, nodes);
  syncToEnd(p);
}

// A session that cannot be reached: the device offline (the page's own
// state, which comes back by itself), else its host gone. The card carries
// the session, so the page leaves it to this pane, which reopens the session
// when the network comes or goes.
function unreachable(p, slot) {
  let el;
  if (!online()) el = hosts.unreachable({ online: false, onRetry: (b) => call('live.retry', b) });
  else {
    const e = hosts.get(slot);
    const seen = e?.seen ? '。最近在线：' + ago(e.seen) : '';
    el = blank('host', `${hosts.hostName(slot)} 已离线`, '连接中断，请检查网络后重试' + seen,
      { action: { label: '重试', run: (ev) => call('live.retry', ev?.currentTarget) } });
    el.dataset.cut = 'offline';
    // Quick taps on its retry open a phone shell's connection diagnosis, as on the page's own card.
    const retryBtn = el.querySelector('button');
    if (retryBtn) wireOfflineDiagTap(retryBtn);
  }
  el.dataset.lost = p.current;
  return el;
}
// A card replaces the pane's content whole: its retry keeps the listeners it
// was made with.
function showCard(p, el) {
  const d = dom(p);
  d?.thread?.classList.remove('new-canvas');
  d?.thread?.replaceChildren(el);
  syncToEnd(p);
}
// The pane shows its session as lost with the connection (or a load that
// failed on the network), so the network's return reopens it.
const showsLost = (p) => !!p.current && !p.loaded && !p.loading &&
  !!dom(p)?.thread?.querySelector(`:scope > .blank[data-lost="${CSS.escape(p.current)}"]`);

// A pane with no session: the page's lost-connection state while nothing can
// be reached (the device offline, or every host down), else the choice.
const cutOff = () => !online() || (booted() && hosts.authed().length > 0 && hosts.allDown());
function showNone(p) {
  const cut = cutOff();
  show(p, [cut ? hosts.unreachable({ onRetry: (b) => call('live.retry', b) }) : blank('chat', '请选择会话', '在左侧目录中选择')]);
}
// Nothing can be reached: every pane shows the page's state of it in place
// of what it showed (a card of its own that says the same stays), until a
// host is back and reopens it. `redraw`: only the states already shown are
// swapped for the one that fits now.
function cutPanes(make, redraw = false) {
  for (const p of panes.values()) {
    const t = dom(p)?.thread;
    if (!t) continue;
    const old = t.querySelector(':scope > .blank[data-cut]');
    if (redraw && (!old || old.dataset.cut === 'error' || old.dataset.lost)) continue;
    const el = make();
    if (old && old.dataset.cut === el.dataset.cut) continue;
    t.classList.remove('new-canvas');
    t.replaceChildren(el);
  }
}
const showsCut = (p) => !!dom(p)?.thread?.querySelector(':scope > .blank[data-cut]');

const showsNone = (p) => !p.current && !p.loading && !call('split.emptySlotOf', p) && !!dom(p)?.thread?.querySelector(':scope > .blank');

export async function openSession(sid, agentId = null, p = getActivePaneState()) {
  const x = ext(p);
  if (p.current && p.loaded && !p.agent && !p.error) preserve(p);
  p.current = sid || null;
  p.agent = agentId || null;
  resetThread(p);
  p.pinned = true;
  const job = ++x.job;
  const active = p === getActivePaneState();
  if (active) {
    if (sid && !isNew(sid) && !isCreating(sid) && !isTrust(sid) && !call('split.isPopout')) storeJSON('vesk.last', sid);
    // The address names what the focused pane shows, so a reload or a copied link opens it.
    if (sid && !isCreating(sid) && !toolWindow() && location.hash !== hashOf(p)) history.replaceState(null, '', hashOf(p));
    call('split.onMainSession', sid);
    call('find.reset', p);
  }
  call('composer.onOpen', sid, p);
  if (isNew(sid)) { call('create.enterNew', p); call('live.connect', false); return; }
  if (!isCreating(sid) && !isTrust(sid)) {
    call('create.leaveNew', p);
    // A new session starts on the host of the one opened last.
    const r = sid ? rowOf(sid) : null;
    if (r) call('create.setLastSessionHost', r.host);
  }
  if (isCreating(sid)) {
    if (call('create.creating', sid)) call('create.renderCreating', p);
    else { history.replaceState(null, '', '#new'); call('create.enterNew', p); }
    return;
  }
  if (isTrust(sid)) { call('create.openTrust', sid, p); return; }
  if (!sid) {
    // With nothing to choose from, the pane starts a new session instead.
    if (booted() && !(state.overview?.sessions || []).length && has('create.enterNew')) { call('create.enterNew', p); return; }
    // So does an empty slot of a split layout: typing there starts one.
    if (call('split.emptySlotOf', p) && has('create.enterNew')) { call('create.enterNew', p); return; }
    showNone(p);
    return;
  }
  const slot = slotOf(p);
  x.slot = slot;
  stickOf(p)?.pin();
  const cached = !agentId ? getThreadCache(slot, sid) : null;
  if (!online() || !booted() || !hostUp(slot)) {
    // No overview comes to redraw the head while nothing is reached.
    call('dock.renderHeader', p);
    if (cached) {
      applyPage(p, cached.snap, { knowsQueue: !cached.stored });
      x.offlineCached = true;
      renderThread(p);
      land(p);
      // The dock still shows what the pane held before: say that this copy cannot be answered.
      call('dock.renderDock', p);
      return;
    }
    if (!booted() && online()) show(p, [skelTurns()]); else showCard(p, unreachable(p, slot));
    return;
  }
  if (cached) {
    call('composer.loadCommands', true, sid, p);
    applyPage(p, cached.snap, { knowsQueue: !cached.stored });
    x.sig = cached.sig;
    renderThread(p);
    land(p);
    // Read from the cache is read all the same.
    markSeen({}, p);
    loadAgents(p);
    revalidate(p, job);
    connectLive(p);
    call('find.onLoaded', p);
    return;
  }
  call('composer.loadCommands', true, sid, p);
  p.loading = true;
  x.skelTimer = setTimeout(() => { if (x.job === job && p.loading) show(p, [skelTurns()]); }, 120);
  let page;
  const path = agentId ? `${sessionApi(sid, 'agent')}?id=${encodeURIComponent(agentId)}` : sessionApi(sid, 'items');
  try {
    page = await api(path, undefined, slot).catch(async (e) => {
      if (!(e?.status >= 400 && e.status < 600) && online()) {
        await new Promise((r) => setTimeout(r, 400));
        if (x.job !== job) throw e;
        return api(path, undefined, slot);
      }
      throw e;
    });
  } catch (e) {
    if (x.job !== job) return;
    clearTimeout(x.skelTimer);
    p.loading = false;
    p.error = why(e);
    const card = blank('error', agentId ? '无法加载过程' : '无法加载对话', p.error, { action: { label: '重试', run: () => openSession(sid, agentId, p) } });
    if (!(e?.status >= 400 && e.status < 600)) {
      card.dataset.lost = sid;
      const retryBtn = card.querySelector('button');
      if (retryBtn) wireOfflineDiagTap(retryBtn);
    }
    showCard(p, card);
    call('files.onLoaded', p);
    return;
  }
  if (x.job !== job || p.current !== sid || p.agent !== (agentId || null)) return;
  clearTimeout(x.skelTimer);
  if (!agentId) { setThreadCache(slot, sid, page); x.sig = snapshotSig(page); }
  applyPage(p, page, { main: !agentId });
  renderThread(p);
  land(p);
  if (!agentId) loadAgents(p); else pullRun(p);
  markSeen({}, p);
  nearTop(p);
  connectLive(p);
  call('find.onLoaded', p);
  call('files.onLoaded', p);
}

// A host that came up again: the panes of its sessions catch up in place
// (no reload flash, the reading place kept), their sub-agent list and slash
// commands with them. `skip`: a pane its caller reopens itself. True when
// some pane was restored.
let restored = { slot: null, at: 0 };
export function restoreConnectedHost(slot, skip = null, first = false) {
  // A host back from a restart that was also down says so twice.
  if (restored.slot === slot && Date.now() - restored.at < 1000) return true;
  restored = { slot, at: Date.now() };
  const skipped = new Set([].concat(skip || []));
  let any = false;
  for (const p of panes.values()) {
    const sid = p.current;
    if (skipped.has(p) || !sid || isNew(sid) || isCreating(sid) || isTrust(sid) || slotOf(p) !== slot) continue;
    // Its first connection: only what was shown from the cache catches up.
    if (first && p.loaded && !ext(p).offlineCached) continue;
    any = true;
    restorePane(p);
  }
  return any;
}
function restorePane(p) {
  const sid = p.current;
  if (!p.loaded) { if (!p.loading) openSession(sid, p.agent, p); return; }
  if (p.agent) { pullRun(p); return; }
  // The host's streams came back by themselves; the revalidation reconnects one that fell behind.
  revalidate(p, ext(p).job);
  loadAgents(p);
  call('composer.loadCommands', true, sid, p);
}

// Stale-while-revalidate after a cached start.
async function revalidate(p, job) {
  const x = ext(p);
  const sid = p.current;
  let page;
  try { page = await api(sessionApi(sid, 'items'), undefined, slotOf(p)); } catch { return; }
  if (x.job !== job || p.current !== sid) return;
  x.offlineCached = false;
  if (x.dirty && page.end < p.end) return;
  setThreadCache(slotOf(p), sid, page);
  const sig = snapshotSig(page);
  // After a stored copy the service's queue is still to be heard, even with the same items.
  if (sig === x.sig && !x.queueUnknown) return;
  x.sig = sig;
  if (p.apart) return;
  const merge = !page.missing && !p.missing && page.end >= p.end &&
    ((p.start < page.start && page.start <= p.end) || (p.start === page.start && p.items.length));
  keepEnd(() => {
    if (!merge) {
      p.items = []; p.ids = new Set(); p.results = new Map(); p.shown = new Set();
      ext(p).turns.clear();
    }
    const grew = page.end > p.end;
    applyPage(p, { ...page, start: merge ? Math.min(p.start, page.start) : page.start });
    if (grew) { p.below = !stickOf(p)?.isPinned(); connectLive(p); }
    renderThread(p);
  }, p);
  call('find.onLoaded', p);
}

function land(p) {
  const x = ext(p);
  if (x.restoreTo) { restore(p); return; }
  toEnd(p);
  if (x.revealing) reveal(p);
}

// Back from a child session: the step of this session that started it is
// found (older pages loaded as needed), unfolded, centred and flashed.
async function reveal(p) {
  const x = ext(p);
  const r = x.revealing;
  x.revealing = null;
  if (!r || r.hash !== hashOf(p) || !r.child) return;
  const sid = p.current;
  const job = x.job;
  let o;
  try { o = await api(`${sessionApi(sid, 'origin')}?child=${encodeURIComponent(r.child)}`, undefined, slotOf(p)); } catch { return; }
  const tool = o?.tool;
  const has = () => p.items.some((it) => it.kind === 'tool' && it.tool === tool);
  while (tool && x.job === job && !has() && p.start > 0 && await loadEarlier(p));
  if (!tool || x.job !== job || !has()) return;
  const d = dom(p);
  const turns = withTurnCtx(turnCtx(p), () => groupTurns(p.items, p.results));
  const turn = turns.find((t) => t.parts.some((it) => it.kind === 'tool' && it.tool === tool));
  if (!d || !turn) return;
  const find = () => d.thread.querySelector(`.turn[data-key="${CSS.escape(turn.key)}"] .step[data-key="${CSS.escape(tool)}"]`);
  const wake = () => { const e = x.turns.get(turn.key); if (e?.shelved) e.wake = true; renderThread(p); };
  wake();
  // Open the turn's folds one at a time until the step shows, with all its steps.
  const folds = () => [...(findTurn(p, turn.key)?.querySelectorAll('.work[data-key]') || [])].map((w) => w.dataset.key);
  for (const key of folds()) {
    if (find()) break;
    if (p.openFolds.has(key)) continue;
    p.openFolds.add(key);
    p.openWork.add(key);
    wake();
    if (!find()) { p.openFolds.delete(key); p.openWork.delete(key); }
  }
  if (!find()) { p.openWork.add(turn.key); wake(); }
  const el = find();
  if (!el) { renderThread(p); return; }
  stickOf(p)?.unpin();
  const box = d.scroll.getBoundingClientRect();
  const at = el.getBoundingClientRect();
  d.scroll.scrollTop += at.top - box.top - (box.height - at.height) / 2;
  stickOf(p)?.own();
  syncToEnd(p);
  el.classList.add('flash');
  setTimeout(() => el.classList.remove('flash'), 1600);
}

async function restore(p) {
  const x = ext(p);
  const r = x.restoreTo;
  x.restoreTo = null;
  if (!r || r.hash !== hashOf(p)) { toEnd(p); return; }
  while (r.spot && !findTurn(p, r.spot.key) && p.start > Math.max(0, r.start) && await loadEarlier(p));
  const el = r.spot && findTurn(p, r.spot.key);
  const d = dom(p);
  if (!el || !d) { toEnd(p); return; }
  stickOf(p)?.unpin();
  d.scroll.scrollTop += el.getBoundingClientRect().top - d.scroll.getBoundingClientRect().top - r.spot.offset;
  stickOf(p)?.own();
}

const findTurn = (p, key) => dom(p)?.thread.querySelector(`.turn[data-key="${CSS.escape(String(key))}"]`);

// --- the live stream of the session ---------------------------------------------------

function connectLive(p) {
  if (p.agent) return;
  const e = hosts.get(slotOf(p));
  if (!e || e.watching === p.current) return;
  call('live.connectHost', e, true);
}

const panesShowing = (slot, sid) => [...panes.values()].filter((p) => p.current === sid && !p.agent && !p.apart && p.loaded && slotOf(p) === slot);

// New items from the stream or a catch-up.
export function addItems(items, p = getActivePaneState()) {
  const x = ext(p);
  items = intake(items);
  for (const it of items || []) if (it.kind === 'text' && wasStreamedText(it.text, p)) p.shown.add(String(it.id));
  const last = [...(items || [])].reverse().find((it) => it.kind === 'text');
  if (last && p.streaming?.text && related(p.streaming.text, last.text)) clearStream(p);
  p.animate = true;
  if (!takeFor(p, items, 'end')) return;
  if (!p.agent) queue.confirmByItems(p.current, items);
  const newest = p.items[p.items.length - 1];
  x.errSig = newest && isErrorNoteItem(newest) ? streamProgressSig(p.streaming) : '';
  x.dirty = true;
  if ((items || []).some((it) => (it.kind === 'tool' && (it.name === 'Agent' || it.name === 'Task')) || (it.kind === 'result' && x.agents[it.tool]) || it.agent)) soonAgents(p);
  call('find.onItems', p);
  keepEnd(() => { renderThread(p); call('dock.renderDock', p); call('files.onItems', p); }, p);
  markSeen({}, p);
  if (!stickOf(p)?.isPinned()) { p.below = true; syncToEnd(p); }
}

function related(a, b) {
  const s = String(a || '');
  const t = String(b || '');
  if (s === t) return true;
  const n = Math.min(8, s.length, t.length);
  return Math.min(s.length, t.length) >= n && (s.startsWith(t) || t.startsWith(s));
}

// Asks the service whether a pending message reached the transcript: reads
// what came after the shown end (at most five pages, five seconds) into
// every pane of the session. {asked: false} when no pane shows its tail.
export async function syncPendingFromServer(sid, m, p) {
  const q = [p, ...panes.values()].find((x) => x && x.current === sid && !x.agent && !x.apart && x.loaded);
  if (!q) return { delivered: false, asked: false };
  const gone = () => !queue.waitingListFor(sid).includes(m) || !!m.queued;
  queue.confirmByItems(sid, q.items);
  if (gone()) return { delivered: true, asked: true };
  const slot = slotOf(q);
  const end0 = q.end;
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 5000);
  const into = (items, end) => {
    for (const x of panesShowing(slot, sid)) {
      if (Number(end) > x.end) x.end = Number(end);
      addItems(items, x);
    }
  };
  try {
    let cursor = q.end;
    for (let i = 0; i < 5 && !gone(); i++) {
      const page = await api(`${sessionApi(sid, 'items')}?after=${cursor}`, undefined, slot, true, ctl.signal);
      if (q.current !== sid) break;
      if (page.missing) {
        // The window moved away (a rewritten transcript): take the latest page once.
        const last = await api(sessionApi(sid, 'items'), undefined, slot, true, ctl.signal);
        if (q.current === sid && (!q.items.length || Number(last.start) <= q.end)) {
          into(last.items, last.end);
          queue.syncServerQueue(sid, last.queued || [], last.dispatched || []);
        }
        break;
      }
      into(page.items, page.end);
      const next = Number(page.end) || 0;
      if (page.tail || next <= cursor) break;
      cursor = next;
    }
  } catch { /* unconfirmed: the message stays until it counts as lost */ } finally { clearTimeout(timer); }
  queue.confirmByItems(sid, q.items);
  if (q.end > end0) connectLive(q);
  return { delivered: gone(), asked: true };
}

// --- rendering ------------------------------------------------------------------------

// The session's sub-agents by the tool call that started each.
async function loadAgents(p) {
  const x = ext(p);
  const sid = p.current;
  const job = x.job;
  if (!sid || p.agent) return;
  let r;
  try { r = await api(sessionApi(sid, 'agents'), undefined, slotOf(p)); } catch { return; }
  if (x.job !== job || p.current !== sid || p.agent) return;
  const row = rowOf(sid);
  const byTool = {};
  for (const a of r?.agents || []) {
    if (!a?.tool) continue;
    byTool[a.tool] = { id: a.id, description: a.description || '', finished: !!a.finished, start: Number(a.start) || 0,
      end: Number(a.at) || 0, doing: a.doing || '', running: !a.finished && !!row?.live, pending: a.pending || null };
  }
  const sig = JSON.stringify(byTool);
  if (sig === x.agentsSig) return;
  x.agentsSig = sig;
  x.agents = byTool;
  if (p.loaded) keepEnd(() => renderThread(p), p);
  // The card of a session waiting on a sub-agent's call names that sub-agent.
  if (row?.status === 'waiting') call('dock.renderDock', p);
}
// Whether the sub-agent shown runs: the session's row lists its running
// sub-agents, and the run's record says whether it finished.
function runRunning(p) {
  const row = rowOf(p.current);
  return !!p.agent && !!row?.live && ((Array.isArray(row.agents) && row.agents.includes(p.agent)) || (!!ext(p).run && !ext(p).run.finished));
}

// A sub-agent's run in a pane: its record says whether it still runs; while
// it does (and once more when it ended) what it wrote since is pulled in.
async function pullRun(p) {
  const x = ext(p);
  if (!p.agent || !p.loaded || p.apart || x.pulling) return;
  const sid = p.current;
  const agent = p.agent;
  const job = x.job;
  const slot = slotOf(p);
  const mine = () => x.job === job && p.current === sid && p.agent === agent;
  x.pulling = true;
  try {
    const list = await api(sessionApi(sid, 'agents'), undefined, slot).catch(() => null);
    if (!mine()) return;
    const rec = list?.agents?.find((a) => a.id === agent);
    const was = x.running;
    if (rec) x.run = { finished: !!rec.finished, start: Number(rec.start) || 0 };
    x.running = runRunning(p);
    // Once it ended, one more read took its last words.
    if (was === false && !x.running) return;
    const page = await api(`${sessionApi(sid, 'agent')}?id=${encodeURIComponent(agent)}&after=${p.end}`, undefined, slot).catch(() => null);
    if (!mine()) return;
    if (page?.reset) { openSession(sid, agent, p); return; }
    if (page && Number(page.end) > p.end) p.end = Number(page.end);
    if (page?.items?.length) addItems(page.items, p);
    if (!!was !== x.running) keepEnd(() => renderThread(p), p);
  } finally { x.pulling = false; }
}

function soonAgents(p, ms = 500) {
  const x = ext(p);
  clearTimeout(x.agentsTimer);
  x.agentsTimer = setTimeout(() => loadAgents(p), ms);
}

function turnCtx(p) {
  const row = p.agent ? null : rowOf(p.current);
  return { pane: p, row, items: p.items, rows: state.overview?.sessions || [], results: p.results, openSteps: p.openSteps, openFolds: p.openFolds, openWork: p.openWork, shown: p.shown,
    animate: p.animate, streaming: p.agent ? null : p.streaming, session: p.current, slot: slotOf(p), agentView: !!p.agent,
    agentRun: p.agent ? { running: runRunning(p) } : null, agents: ext(p).agents || {} };
}

function turnSign(t, last, c, p) {
  const lastPart = t.parts[t.parts.length - 1];
  const withRes = t.parts.filter((q) => q.kind === 'tool' && p.results.has(q.tool)).length;
  let live = '';
  if (last) {
    if (c.agentRun) live = c.agentRun.running ? 'busy' : '';
    else live = (c.row?.status || '') + (c.row?.live ? ':live' : '') + (c.streaming?.text && !c.streaming.textCommentary ? ':final' : hasStreamingProgress(c.streaming) ? ':stream' : '');
  }
  const opens = [...p.openFolds, ...p.openWork].filter((k) => k === t.key || k.startsWith(t.key + ':')).sort().join(',');
  const steps = t.parts.filter((q) => p.openSteps.has(String(q.tool || q.id)) || p.openSteps.has(`${q.id}:thought`) || p.openSteps.has(`${q.tool}:reads`))
    .map((q) => q.id).join(',');
  // What the turn draws from outside its items.
  const refs = turnRefs(t, c);
  // A model switch's note names the model by the pane's list once it came.
  const models = t.parts.some((q) => q.kind === 'note' && /^Set model to /.test(q.text || '')) ? !!call('composer.commands', p) : '';
  // A long message of the user's, opened from its fold.
  const opened = t.user && unfolded.has(String(t.user.id)) ? 1 : 0;
  return [t.parts.length, lastPart?.id ?? '', withRes, live, opens, steps, t.user?.id ?? '', t.head?.id ?? '', models, opened, refs].join('\u001f');
}

// A pending message's bubble, kept while it reads the same, so that a redraw
// neither drops a selection in it nor swallows a click on its buttons.
function bubbleOf(p, m) {
  const x = ext(p);
  const acts = call('composer.queueActs', p, p.current) || {};
  const sign = [m.sent, m.queued, m.lost, m.retrying, m.taken, m.qid, m.at, m.text, m.pics?.length || 0, !!acts.takeBack, !!acts.sendNow].join('\u0000');
  const old = x.bubbles.get(m);
  if (old && old.sign === sign) return old.el;
  const el = bubble(p, p.current, m);
  el.pendingOf = m;
  x.bubbles.set(m, { sign, el });
  return el;
}

// Rebuilds what changed; unchanged turns keep their elements.
export function renderThread(p = getActivePaneState()) {
  const d = dom(p);
  if (!p.loaded || !d?.thread) return;
  const x = ext(p);
  const c = turnCtx(p);
  d.thread.classList.remove('new-canvas');
  const nodes = [];
  const turns = withTurnCtx(c, () => groupTurns(p.items, p.results));
  // Messages sent while the session was idle stand in line with the turns;
  // those sent during a turn follow the reply still coming, and so does one
  // the service queued because a turn had begun that the page had not seen.
  const waiting = p.agent ? [] : queue.waitingListFor(p.current);
  const pending = waiting.map((m) => bubbleOf(p, m));
  const idleSent = waiting.map((m) => m.idle && !m.queued);
  const inLine = pending.filter((_, i) => idleSent[i]);
  const later = pending.filter((_, i) => !idleSent[i]);
  // A session continued from another has its history above: it is no blank start.
  const handoff = p.start === 0 ? call('handoff.nodes', p) || [] : [];
  if (p.missing && !turns.length && !pending.length && !handoff.length) nodes.push(blank('chat', '开始新对话', '输入要做的事情，和 Agent 一起开始工作'));
  if (p.start > 0) {
    // One node across redraws, so that a view anchored on it stays put.
    if (!x.earlierNode || x.earlierNode.failed !== x.earlierFailed) {
      x.earlierNode = x.earlierFailed
        ? h('div', { class: 'earlier failed' }, '无法加载更早的消息', h('button', { type: 'button', onclick: () => { x.earlierFailed = false; loadEarlier(p); } }, '重试'))
        : h('div', { class: 'earlier' }, skelTurns());
      x.earlierNode.failed = x.earlierFailed;
    }
    nodes.push(x.earlierNode);
  }
  nodes.push(...handoff);
  const keep = new Map();
  const rebuilt = [];
  turns.forEach((t, i) => {
    const last = i === turns.length - 1;
    const sign = turnSign(t, last, c, p);
    let el = x.turns.get(t.key);
    // A shelved turn stays a placeholder until it comes near the view.
    if (!el || (el.shelved ? el.wake : el.sign !== sign)) {
      const scrolls = el ? (el.shelved ? el.scrolls : innerScrolls(el.el)) : null;
      el = { sign, el: withTurnCtx(c, () => turnNode(t, last)) };
      if (scrolls?.length) rebuilt.push([el.el, scrolls]);
    }
    keep.set(t.key, el);
    nodes.push(el.el);
  });
  x.turns = keep;
  for (const it of p.items) p.shown.add(String(it.id));
  nodes.push(...inLine);
  const row = c.row;
  const work = p.apart ? null : workingState({ row: p.agent ? null : row, items: p.items, turns, waiting, pressed: isPressed('stop', null, p.current),
    run: p.agent ? { running: runRunning(p), start: x.run?.start || 0 } : null });
  if (work) {
    const box = p.agent ? null : streamNode(p);
    if (box) nodes.push(box);
    if (!box || !x.box?.querySelector('.stream-think') || work.beside) nodes.push(workingLine(work));
  }
  nodes.push(...later);
  // Reconcile in place: never recreate unchanged nodes.
  const box = d.thread;
  const want = new Set(nodes);
  const shelf = shelfOf(p);
  for (const n of [...box.children]) {
    if (want.has(n)) continue;
    if (n.pendingOf && x.bubbles.get(n.pendingOf)?.el === n) x.bubbles.delete(n.pendingOf);
    shelf?.unobserve(n); releasePics(n); n.remove();
  }
  nodes.forEach((n, i) => { if (box.children[i] !== n) box.insertBefore(n, box.children[i] || null); });
  for (const e of keep.values()) shelf?.observe(e.el);
  for (const [el, scrolls] of rebuilt) restoreScrolls(el, scrolls);
  followThought(p);
  p.animate = false;
  syncToEnd(p);
  if (p === getActivePaneState()) { call('changes.refresh', p); call('find.onRendered', p); }
}

// Draws the item at transcript offset `off` (a match the finder goes to):
// its turn woken from the shelf, the process fold holding it opened with all
// its steps, a folded long message unfolded. True when something changed.
export function revealItem(p, off) {
  if (!p?.loaded) return false;
  const c = turnCtx(p);
  const turns = withTurnCtx(c, () => groupTurns(p.items, p.results));
  const at = (it) => !!it && Number.parseInt(String(it.id), 10) === off;
  const i = turns.findIndex((t) => at(t.user) || at(t.head) || t.parts.some(at));
  if (i < 0) return false;
  const t = turns[i];
  let changed = false;
  if (at(t.user)) {
    if (!unfolded.has(String(t.user.id))) { unfolded.add(String(t.user.id)); changed = true; }
  } else {
    const item = t.parts.find((q) => at(q) && q.kind === 'text') || t.parts.find(at);
    const key = item ? withTurnCtx(c, () => foldKeyOf(t, (q) => q === item, i === turns.length - 1)) : '';
    if (key && !(p.openFolds.has(key) && p.openWork.has(key))) { p.openFolds.add(key); p.openWork.add(key); changed = true; }
  }
  const e = ext(p).turns.get(t.key);
  if (e?.shelved) { e.wake = true; changed = true; }
  if (changed) renderThread(p);
  return changed;
}

// --- keeping the thread small ---------------------------------------------------------

// Turns more than three screens away give up their elements for a
// placeholder of the same height and are built again when they come back,
// so that paging far back does not grow the page without end.
const SHELF_MARGIN = '300% 0px';

function shelfOf(p) {
  const x = ext(p);
  const d = dom(p);
  if (!d?.scroll || typeof IntersectionObserver !== 'function') return null;
  if (x.shelf && x.shelfRoot === d.scroll) return x.shelf;
  x.shelf?.disconnect();
  x.shelfRoot = d.scroll;
  x.shelf = new IntersectionObserver((entries) => onShelf(p, entries), { root: d.scroll, rootMargin: SHELF_MARGIN });
  return x.shelf;
}

function onShelf(p, entries) {
  const x = ext(p);
  // A hidden pane measures nothing.
  if (!x.shelfRoot?.clientHeight) return;
  const away = [];
  let wake = false;
  for (const e of entries) {
    const el = e.target;
    const entry = el.isConnected ? x.turns.get(el.dataset.key) : null;
    if (!entry || entry.el !== el) { x.shelf?.unobserve(el); continue; }
    if (e.isIntersecting) { if (entry.shelved) { entry.wake = true; wake = true; } } else if (!entry.shelved) away.push(entry);
  }
  if (!away.length && !wake) return;
  // Only a view that is really at the end follows it; otherwise (also while
  // a hand scroll has not been seen yet) the turn at the top edge stays.
  const sc = dom(p)?.scroll;
  const atEnd = !!sc && sc.scrollHeight - sc.scrollTop - sc.clientHeight < 2;
  (atEnd ? keepEnd : keepSpot)(() => {
    for (const entry of away) shelve(p, entry);
    if (wake) renderThread(p);
  }, p);
}

function shelve(p, entry) {
  const x = ext(p);
  const el = entry.el;
  const key = el.dataset.key;
  // What the reader is working in stays.
  if (el.contains(document.activeElement) || (getSelection?.()?.rangeCount && el.contains(getSelection().getRangeAt(0).commonAncestorContainer))) return;
  const height = el.getBoundingClientRect().height;
  if (!(height >= 1)) return;
  const ph = h('section', { class: 'turn shelved', dataset: { key } });
  ph.style.height = `${height}px`;
  const scrolls = innerScrolls(el);
  x.shelf?.unobserve(el);
  releasePics(el);
  el.replaceWith(ph);
  x.turns.set(key, { sign: entry.sign, el: ph, shelved: true, scrolls });
  x.shelf?.observe(ph);
}

// Inner scroll boxes of a turn (code, tables, diffs, outputs), named by the
// step that holds them, their tag and first class (others come and go, such
// as the scrolling mark) and their place among equals.
function scrollKeys(root) {
  const seen = new Map();
  const out = [];
  for (const el of root.querySelectorAll('pre, code, table, div')) {
    const k = `${el.closest('.step')?.dataset.key || ''}\u0000${el.tagName}.${el.classList[0] || ''}`;
    const n = seen.get(k) || 0;
    seen.set(k, n + 1);
    out.push([`${k}\u0000${n}`, el]);
  }
  return out;
}
function innerScrolls(root) {
  if (!root?.querySelectorAll) return [];
  return scrollKeys(root).filter(([, el]) => el.scrollTop || el.scrollLeft).map(([k, el]) => [k, el.scrollTop, el.scrollLeft]);
}
function restoreScrolls(root, scrolls) {
  const want = new Map(scrolls.map(([k, top, left]) => [k, [top, left]]));
  for (const [k, el] of scrollKeys(root)) {
    const v = want.get(k);
    if (v) { el.scrollTop = v[0]; el.scrollLeft = v[1]; }
  }
}

function workingLine({ label, from, tokens }) {
  return h('div', { class: 'working', dataset: { from: String(from) } }, h('span', { class: 'pulse' }), h('span', { class: 'working-label' }, label),
    from ? h('span', { class: 'working-time' }, span(Math.max(0, Date.now() - from))) : null,
    tokens ? h('span', { class: 'working-tokens' }, `${shortCount(tokens)} token`) : null);
}

// --- the live reply --------------------------------------------------------------------

const THOUGHT_OPEN = 'vesk.thoughtOpen';
const thoughtOpen = () => load(THOUGHT_OPEN, 0) === 1 || load(THOUGHT_OPEN, '0') === '1';

function clearStream(p, rerender = false) {
  const x = ext(p);
  if (x.text) x.history = recordText(x.history, x.text);
  p.streaming = null;
  x.text = x.thought = '';
  x.textShown = x.thoughtShown = x.textCarry = x.thoughtCarry = 0;
  x.thoughtStart = x.thoughtMs = 0;
  x.box = null;
  x.blocks = [];
  x.workSig = '';
  scheduler.cancelPane(p);
  if (rerender) renderThread(p);
}

export function setStreaming(snapshot, { snap = false, render = true } = {}, p = getActivePaneState()) {
  const x = ext(p);
  const next = normStream(snapshot);
  if (sameStream(next, p.streaming)) return;
  x.dirty = true;
  if (x.text && next && !next.text.startsWith(x.text)) x.history = recordText(x.history, x.text);
  if (!next) { clearStream(p, render && p.loaded); return; }
  // A pane still loading only takes the snapshot: typing starts with what comes after.
  const instant = snap || still.matches || document.visibilityState === 'hidden' || !p.loaded;
  const hadThink = !!p.streaming?.thought;
  const wasWork = p.streaming && !p.streaming.text;
  p.streaming = next;
  if (!next.text.startsWith(x.text)) x.textShown = Math.min(x.textShown, commonPrefix(x.text, next.text));
  x.text = next.text;
  if (instant) x.textShown = x.text.length;
  else if (!x.textShown) x.textShown = x.text.length - x.text.trimStart().length;
  if (!next.thought.startsWith(x.thought)) x.thoughtShown = Math.min(x.thoughtShown, commonPrefix(x.thought, next.thought));
  x.thought = next.thought;
  if (instant || !thoughtOpen() || next.text || next.tool) x.thoughtShown = x.thought.length;
  if (x.textShown) x.history = recordText(x.history, x.text.slice(0, x.textShown));
  ({ start: x.thoughtStart, ms: x.thoughtMs } = thinkingClock({ start: x.thoughtStart, ms: x.thoughtMs }, next));
  if (x.errSig && streamProgressSig(next) !== x.errSig) { x.errSig = ''; }
  if (!p.loaded || !render) return;
  const shape = (!!next.thought) !== hadThink || (!!wasWork) !== !next.text;
  if (instant || shape || !x.box) { keepEnd(() => renderThread(p), p); return; }
  writeBox(p);
  scheduler.schedulePane(p);
  afterWrite([p]);
}

const commonPrefix = (a, b) => { let i = 0; while (i < a.length && i < b.length && a.charCodeAt(i) === b.charCodeAt(i)) i++; return i; };

export function wasStreamedText(text, p = getActivePaneState()) {
  const x = ext(p);
  return matchesStreamed(x.history, x.textShown ? x.text : '', text);
}

// What the stream box shows, dropping what the transcript already has.
function liveParts(p) {
  const s = p.streaming;
  if (!s) return null;
  const x = ext(p);
  if (x.errSig && streamProgressSig(s) === x.errSig) return null;
  let text = s.text;
  let thought = s.thought;
  let tool = s.tool;
  const lastText = [...p.items].reverse().find((it) => it.kind === 'text' && String(it.text || '').trim());
  const lastUser = p.items.findLastIndex((it) => it.kind === 'user');
  const inTurn = lastText && p.items.indexOf(lastText) > lastUser;
  if (inTurn && !!lastText.commentary === !!s.textCommentary && String(lastText.text).startsWith(text) && !call('pending.idleWaiting', p)) { text = ''; thought = ''; }
  const openTool = p.items.slice(lastUser + 1).some((it) => it.kind === 'tool' && !p.results.has(it.tool));
  if (openTool) tool = '';
  if (!text && !thought && !tool) return null;
  return { text, thought, tool, commentary: s.textCommentary };
}

function streamNode(p) {
  const x = ext(p);
  const parts = liveParts(p);
  if (!parts) { x.box = null; return null; }
  if (!x.box) {
    x.box = h('div', { class: 'stream-box' }, h('div', { class: 'stream-work' }), h('div', { class: 'reply stream-reply' }));
    x.blocks = [];
    x.workSig = '';
  }
  writeBox(p, parts);
  if (x.textShown < x.text.length || (thoughtOpen() && x.thoughtShown < x.thought.length)) scheduler.schedulePane(p);
  return x.box;
}

function writeBox(p, parts = liveParts(p)) {
  const x = ext(p);
  if (!x.box) return;
  if (!parts) { x.box.hidden = true; return; }
  x.box.hidden = false;
  x.box.classList.toggle('in-work', !parts.text);
  const work = x.box.querySelector(':scope > .stream-work');
  const reply = x.box.querySelector(':scope > .stream-reply');
  // The work part: thinking and the running tool.
  const thinking = !!parts.thought && !parts.text && !parts.tool;
  const open = thoughtOpen();
  const durKey = thinking ? 'live' : x.thoughtMs >= 500 ? Math.floor(x.thoughtMs / 1000) : 0;
  const shownThought = parts.thought ? x.thought.slice(0, safeCodePointEnd(x.thought, x.thoughtShown)) : '';
  const heading = extractThoughtHeading(shownThought);
  const sig = [open, thinking, durKey, heading, !!parts.thought, open ? shownThought : '', parts.tool].join('\u0000');
  if (sig !== x.workSig) {
    x.workSig = sig;
    const kids = [];
    if (parts.thought) {
      const label = thoughtLabel(thinking, x.thoughtStart, thinking ? Date.now() - (x.thoughtStart || Date.now()) : x.thoughtMs, heading);
      kids.push(h('div', { class: `stream-think${open ? ' open' : ''}` },
        h('button', { class: 'think-head', type: 'button', onclick: () => { storeJSON(THOUGHT_OPEN, open ? 0 : 1); for (const q of panes.values()) { ext(q).workSig = ''; renderThread(q); } } },
          thinking ? h('span', { class: 'pulse' }) : icon('info'), h('span', { class: 'think-label', dataset: { start: String(x.thoughtStart || 0) } }, label), icon(open ? 'down' : 'chevron')),
        open ? h('div', { class: 'think-body', onscroll: (e) => onThoughtScroll(p, e.currentTarget) }, shownThought) : null));
    }
    if (parts.tool) kids.push(h('div', { class: 'step running stream-tool' }, h('div', { class: 'step-head' }, h('span', { class: 'pulse' }), h('span', { class: 'step-what' }, toolLabel(parts.tool)))));
    const had = !!work.querySelector('.think-body');
    morph(work, kids);
    // A body just opened starts at its newest text.
    if (!had) { x.thoughtFollow = true; x.thoughtTop = null; }
  }
  // The reply part: typed text as Markdown blocks.
  const shown = parts.text ? x.text.slice(0, x.textShown) : '';
  renderStreamReplyFor(p, reply, shown);
  // Moved only when out of place: moving it again at every delta would start
  // the fade-in of its new blocks over and over, keeping them unseen.
  if (parts.commentary && parts.tool) { if (x.box.firstElementChild !== reply) x.box.prepend(reply); } else if (x.box.lastElementChild !== reply) x.box.append(reply);
}

export function renderStreamReplyFor(p, reply, text) {
  const x = ext(p);
  const blocks = splitMarkdownBlocks(text);
  const sid = p.current;
  let i = 0;
  while (i < blocks.length && i < x.blocks.length && x.blocks[i].src === blocks[i] && x.blocks[i].sid === sid) i++;
  for (let j = i; j < blocks.length; j++) {
    const el = markdown(blocks[j], true, sid, { slot: slotOf(p) });
    const old = x.blocks[j];
    if (old && old.el.isConnected) { morphReply(old.el, el); x.blocks[j] = { src: blocks[j], sid, el: old.el }; }
    else {
      if (!still.matches) el.classList.add('fresh');
      reply.append(el);
      x.blocks[j] = { src: blocks[j], sid, el };
    }
  }
  for (const b of x.blocks.splice(blocks.length)) b.el.remove();
  // Children not in the list (a re-created box) are dropped.
  for (const c of [...reply.children]) if (!x.blocks.some((b) => b.el === c)) c.remove();
}

// The open thinking text follows what is added while the reader is at its
// end; a reader who scrolled up in it keeps their place.
const THOUGHT_FOLLOW_PX = 24;
const nearEnd = (el, px) => el.scrollHeight - el.scrollTop - el.clientHeight <= px;
function followThought(p) {
  const x = ext(p);
  const body = x.box?.querySelector('.think-body');
  if (!body) return;
  // Moved since our last write: the reader scrolled (its event may come later).
  if (x.thoughtTop != null && Math.abs(body.scrollTop - x.thoughtTop) >= 1) x.thoughtFollow = nearEnd(body, THOUGHT_FOLLOW_PX);
  if (x.thoughtFollow !== false) body.scrollTop = body.scrollHeight;
  x.thoughtTop = body.scrollTop;
}
function onThoughtScroll(p, body) {
  const x = ext(p);
  // The event of our own move comes late, maybe after more text: only the reader's moves count.
  if (Math.abs(body.scrollTop - (x.thoughtTop ?? -1)) < 1) return;
  x.thoughtFollow = nearEnd(body, THOUGHT_FOLLOW_PX);
  x.thoughtTop = body.scrollTop;
}

function afterWrite(list) {
  for (const p of list) followThought(p);
  for (const p of list) {
    const st = ext(p).stick;
    const d = dom(p);
    if (!st || !d || !st.canBatchStick()) continue;
    st.applyBatchBottom(d.scroll.scrollHeight, d.scroll.clientHeight);
  }
  for (const p of list) syncToEnd(p);
}

const scheduler = createStreamScheduler({
  still: () => still.matches,
  hidden: () => document.visibilityState === 'hidden',
  alive: (p) => panes.get(p.paneId) === p && p.loaded && !p.agent && busy(rowOf(p.current)) && !!p.streaming,
  snap: (p) => { const x = ext(p); x.textShown = x.text.length; x.thoughtShown = x.thought.length; },
  advance: (p, dt) => {
    const x = ext(p);
    let moved = false;
    if (x.textShown < x.text.length) {
      const r = advanceStreamCursor(x.text, x.textShown, x.textCarry, dt, true);
      moved = r.shown !== x.textShown;
      x.textShown = r.shown;
      x.textCarry = r.carry;
    }
    if (thoughtOpen() && x.thoughtShown < x.thought.length) {
      const r = advanceStreamCursor(x.thought, x.thoughtShown, x.thoughtCarry, dt, false);
      moved ||= r.shown !== x.thoughtShown;
      x.thoughtShown = r.shown;
      x.thoughtCarry = r.carry;
    }
    if (moved) x.history = recordText(x.history, x.text.slice(0, x.textShown));
    return moved;
  },
  remaining: (p) => { const x = ext(p); return x.textShown < x.text.length || (thoughtOpen() && x.thoughtShown < x.thought.length); },
  write: (p) => writeBox(p),
  afterWrite,
});
if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'hidden') return;
    for (const p of scheduler.listActive()) { const x = ext(p); x.textShown = x.text.length; x.thoughtShown = x.thought.length; writeBox(p); }
  });
}

// --- scrolling ----------------------------------------------------------------------

// Runs a change keeping the bottom (pinned) or the first visible turn in place.
export function keepEnd(change, p = getActivePaneState()) {
  const d = dom(p);
  const st = stickOf(p);
  if (!d || !st || st.isPinned()) {
    const room = d ? d.scroll.scrollHeight : 0;
    change();
    if (d && d.scroll.scrollHeight !== room) st?.stickNow();
    return;
  }
  keepSpot(change, p);
}

// Runs a change keeping the first visible turn where it is.
function keepSpot(change, p) {
  const d = dom(p);
  const st = stickOf(p);
  if (!d || !st) { change(); return; }
  const top = d.scroll.getBoundingClientRect().top;
  const kids = [...d.thread.children];
  const below = (c) => c.getBoundingClientRect().bottom > top;
  const turn = kids.find((c) => c.dataset?.key && below(c)) || kids.find(below);
  const key = turn?.dataset?.key;
  const before = turn ? turn.getBoundingClientRect().top : 0;
  change();
  const after = key ? findTurn(p, key) : turn?.isConnected ? turn : null;
  if (!after) return;
  const diff = after.getBoundingClientRect().top - before;
  if (Math.abs(diff) >= 1) { d.scroll.scrollTop += diff; st.own(); }
}

export function toEnd(p = getActivePaneState()) {
  const d = dom(p);
  const st = stickOf(p);
  st?.pin();
  p.below = false;
  if (d) d.scroll.scrollTop = d.scroll.scrollHeight;
  st?.own();
  syncToEnd(p);
}

const toEndTimers = new WeakMap();
export function syncToEnd(p = getActivePaneState()) {
  const d = dom(p);
  const btn = d?.toEnd;
  if (!btn) return;
  const pinned = ext(p).stick ? ext(p).stick.isPinned() : true;
  const row = rowOf(p.current);
  const want = !!p.loaded && (!pinned || p.apart);
  const due = toEndTimers.get(btn);
  if (!want) { clearTimeout(due); toEndTimers.delete(btn); btn.hidden = true; return; }
  const waiting = row?.status === 'waiting';
  const label = waiting ? '有待确认' : p.below ? '有新内容' : '回到最新';
  btn.className = `to-end${waiting ? ' alert' : ''}`;
  if (btn.dataset.label !== label) { btn.replaceChildren(icon('down'), h('span', null, label)); btn.dataset.label = label; }
  if (!btn.onclick) btn.onclick = () => { const q = [...panes.values()].find((x) => dom(x)?.toEnd === btn) || p; if (q.apart) call('find.backToTail', q); toEnd(q); };
  // Counted from when it was first wanted: every scroll event of a long flick asks again.
  if (btn.hidden && !due) toEndTimers.set(btn, setTimeout(() => { toEndTimers.delete(btn); btn.hidden = false; }, 150));
}

// --- older pages ----------------------------------------------------------------------

export function loadEarlier(p = getActivePaneState()) {
  const x = ext(p);
  if (x.earlier) return x.earlier;
  if (!(p.start > 0) || !p.loaded) return Promise.resolve(false);
  const sid = p.current;
  const agent = p.agent;
  const job = x.job;
  const path = agent ? `${sessionApi(sid, 'agent')}?id=${encodeURIComponent(agent)}&before=${p.start}` : `${sessionApi(sid, 'items')}?before=${p.start}`;
  x.earlier = (async () => {
    let page;
    try { page = await api(path, undefined, slotOf(p)); } catch {
      if (x.job === job) { x.earlierFailed = true; renderThread(p); }
      return false;
    } finally { if (x.job === job) x.earlier = null; }
    if (x.job !== job || p.current !== sid) return false;
    const d = dom(p);
    const h0 = d ? d.scroll.scrollHeight : 0;
    const t0 = d ? d.scroll.scrollTop : 0;
    p.animate = false;
    takeFor(p, page.items, 'start');
    p.start = Math.min(p.start, Number(page.start) || 0);
    renderThread(p);
    if (d) {
      d.scroll.scrollTop = t0 + (d.scroll.scrollHeight - h0);
      ext(p).stick?.own();
    }
    x.dirty = true;
    return true;
  })();
  return x.earlier;
}

// A stretch of the transcript away from its end (a find hit far back): the
// pane holds only it, apart from the live end, until a later part reaches
// the end. `replace` starts a new stretch; else the part is appended.
export function takeWindow(p, page, replace = true) {
  const x = ext(p);
  if (replace) {
    x.job++;
    Object.assign(p, { items: [], ids: new Set(), results: new Map(), shown: new Set(), missing: !!page.missing });
    x.turns.clear();
    x.earlier = null;
    x.earlierFailed = false;
    p.start = Number(page.start) || 0;
  }
  takeFor(p, page.items, 'end');
  p.end = Math.max(replace ? 0 : p.end, Number(page.end) || 0);
  p.apart = !page.tail;
  p.loaded = true;
  p.loading = false;
  p.animate = false;
  renderThread(p);
  if (!p.apart) connectLive(p);
}

// Older pages while the view is within a screen of the top.
export async function nearTop(p = getActivePaneState()) {
  const x = ext(p);
  if (x.filling) return;
  x.filling = true;
  try {
    for (let i = 0; i < 50; i++) {
      const d = dom(p);
      if (!d || !p.loaded || x.earlierFailed) return;
      if (d.scroll.scrollTop > d.scroll.clientHeight) return;
      // At the session's own start: the sessions it was handed off from, on until the screen is full.
      if (!(p.start > 0)) { if (!await call('handoff.loadOlder', p)) return; continue; }
      if (!await loadEarlier(p)) return;
    }
  } finally { x.filling = false; }
}

// --- read marks --------------------------------------------------------------------------

export function markSeen({ render = true } = {}, p = getActivePaneState()) {
  if (p !== getActivePaneState() || p.agent) return;
  const row = rowOf(p.current);
  if (!row || !online() || !hostUp(slotOf(p))) return;
  // What it writes now was not read yet: its next unread must not be hidden.
  if (row.live && row.status === 'busy') hosts.clearRecentRead(p.current);
  if (!row.unread || document.visibilityState !== 'visible') return;
  const x = ext(p);
  const last = x.seenAt.get(p.current);
  const now = Date.now();
  row.unread = false;
  if (render) emit('render:side');
  if (last && last.at === row.at && now - last.t < 3000) return;
  x.seenAt.set(p.current, { at: row.at, t: now });
  const sid = p.current;
  const slot = slotOf(p);
  api(sessionApi(sid, 'seen'), {}, slot).catch(() => new Promise((r) => setTimeout(r, 500)).then(() => api(sessionApi(sid, 'seen'), {}, slot)))
    .catch(() => { hosts.unmarkSessionReadInStore(sid); emit('render:side'); });
}

// --- addresses and navigation ------------------------------------------------------------

// A file or tool window shows one view; its address is not a session's.
const toolWindow = () => { const w = new URLSearchParams(location.search).get('popout'); return !!w && w !== '1'; };
export const hashOf = (p) => (p.current ? `#${p.current}${p.agent ? '/' + p.agent : ''}` : '#');
export function parseHash(hash = location.hash) {
  const s = decodeURIComponent(String(hash || '').replace(/^#/, ''));
  if (!s) return { sid: null, agent: null };
  const [sid, agent] = s.split('/');
  return { sid: sid || null, agent: agent || null };
}

export function go(hash, p = getActivePaneState()) {
  const h2 = String(hash).startsWith('#') ? hash : `#${hash}`;
  if (p === getActivePaneState()) {
    if (location.hash === h2) { const { sid, agent } = parseHash(h2); openSession(sid, agent, p); } else location.hash = h2;
  } else {
    const { sid, agent } = parseHash(h2);
    openSession(sid, agent, p);
  }
}
export const here = (p = getActivePaneState()) => hashOf(p);

function spot(p) {
  const d = dom(p);
  if (!d || ext(p).stick?.isPinned()) return null;
  const top = d.scroll.getBoundingClientRect().top;
  const t = [...d.thread.querySelectorAll('.turn')].find((c) => c.getBoundingClientRect().bottom > top);
  return t ? { key: t.dataset.key, offset: t.getBoundingClientRect().top - top } : null;
}

export function openKid(child, p = getActivePaneState()) {
  const x = ext(p);
  const row = rowOf(child);
  if (row && (row.parent === p.current || row.directParent === p.current)) {
    x.trail.push({ hash: hashOf(p), start: p.start, spot: spot(p) });
    x.fromParent = p.current;
  }
  if (call('split.isActive') && call('split.openOther', child) !== undefined) return;
  go(`#${child}`, p);
}

export function openAgent(agentId, p = getActivePaneState()) {
  const x = ext(p);
  x.trail.push({ hash: hashOf(p), start: p.start, spot: spot(p) });
  go(`#${p.current}/${agentId}`, p);
}

export function backToParent(parent, p = getActivePaneState()) {
  const x = ext(p);
  if (call('split.focusSessionIfVisible', parent)) return;
  const t = x.trail[x.trail.length - 1];
  if (t && t.hash === `#${parent}`) { x.trail.pop(); x.restoreTo = t; } else x.revealing = { hash: `#${parent}`, child: p.current };
  go(`#${parent}`, p);
}

export function sessionNamed(title, sid) {
  const rows = (state.overview?.sessions || []).filter((r) => r.title === title);
  const me = rowOf(sid);
  return rows.find((r) => r.parent === sid || r.directParent === sid) || rows.find((r) => me && r.host === me.host) || rows[0] || null;
}

// The call the agent waits on in the pane's session.
export function pendingTool(p = getActivePaneState()) {
  const subs = Object.values(ext(p).agents || {}).filter((a) => a.running).sort((a, b) => b.start - a.start);
  return pendingStep(p.items, p.results, rowOf(p.current)?.ask, subs);
}

export function disposePane(p) {
  const x = ext(p);
  scheduler.cancelPane(p);
  clearTimeout(x.skelTimer);
  x.stick?.destroy();
  x.stick = null;
  x.dockSize?.disconnect();
  x.dockSize = null;
  x.shelf?.disconnect();
  x.shelf = null;
  x.turns.clear();
  x.job++;
}

// --- the one-second ticker -----------------------------------------------------------------

function tick() {
  if (document.visibilityState !== 'visible') return;
  for (const p of panes.values()) {
    const d = dom(p);
    if (!d) continue;
    for (const el of d.thread.querySelectorAll('.working')) {
      const from = Number(el.dataset.from);
      const t = el.querySelector('.working-time');
      if (from && t) t.textContent = span(Math.max(0, Date.now() - from));
    }
    const x = ext(p);
    if (p.agent && p.loaded && (x.runTick = (x.runTick || 0) + 1) % 2 === 0) pullRun(p);
    tickAgents(d.thread, x.agents);
    // Running sub-agents change what they do: look again now and then.
    if (!p.agent && Object.values(x.agents || {}).some((a) => a.running) && (x.agentsTick = (x.agentsTick || 0) + 1) % 5 === 0) loadAgents(p);
    if (x.box && p.streaming?.thought && !p.streaming.text && !p.streaming.tool) { x.workSig = ''; writeBox(p); }
  }
}

// --- wiring -------------------------------------------------------------------------------

let wired = false;
export function wireThread() {
  if (wired) return;
  wired = true;
  wireSteps();
  restorePersisted();
  setInterval(tick, 1000);
  addEventListener('hashchange', () => {
    const { sid, agent } = parseHash();
    const p = getActivePaneState();
    // Shown or on its way (the page's own address handler may have opened it):
    // a second open would drop what the first one restores or reveals.
    if (p.current === sid && p.agent === agent && (p.loaded || p.loading)) return;
    // Back to where the pane came from (the browser's back button): that step of its trail is done, and its place comes back.
    const x = ext(p);
    const t = x.trail[x.trail.length - 1];
    if (t && t.hash === location.hash) { x.trail.pop(); x.restoreTo = t; }
    // The split layout keeps its slots: it opens the session in the focused one, or
    // focuses the slot already showing it; only a pane it left unloaded opens here.
    if (!agent && sid && call('split.openFocus', sid) === true) {
      const q = getActivePaneState();
      if (q.current !== sid || !(q.loaded || q.loading)) openSession(sid, null, q);
      return;
    }
    openSession(sid, agent, p);
  });
  on('host:overview', () => {
    for (const q of panes.values()) {
      // Panes opened before the boot finished load now.
      if (q.current && !q.loaded && !q.loading && !q.error && !isNew(q.current) && !isCreating(q.current) && !isTrust(q.current)) {
        setTimeout(() => { if (!q.loaded && !q.loading && booted() && hostUp(slotOf(q))) openSession(q.current, q.agent, q); }, 0);
        continue;
      }
      if (!q.current || !q.loaded) continue;
      // While nothing can be reached the pane keeps saying so: an overview a
      // following window applies from the leader's word must not draw the
      // conversation back over it. The host's return reopens it.
      if (showsCut(q) && cutOff()) continue;
      // A turn that ended takes its stream along; a stream that came before
      // the busy status stays.
      const b = busy(rowOf(q.current));
      if (ext(q).wasBusy && !b && q.streaming) clearStream(q);
      ext(q).wasBusy = b;
      // Waiting now while sub-agents run: which call waits may be one of theirs.
      const waits = rowOf(q.current)?.status === 'waiting';
      if (waits && !ext(q).wasWaiting && !q.agent && Object.values(ext(q).agents || {}).some((a) => a.running)) soonAgents(q, 0);
      ext(q).wasWaiting = waits;
      keepEnd(() => renderThread(q), q);
    }
  });
  // A pane's own stream or poll names its pane; a host's stream serves every pane of the session.
  const targets = (d) => (d.pane ? [d.pane].filter((p) => p.current === d.session && p.loaded) : panesShowing(d.host.slot, d.session));
  on('live:items', (d) => {
    const { items, end } = d;
    for (const p of targets(d)) {
      if (Number(end) > p.end) p.end = Number(end);
      addItems(items, p);
    }
  });
  on('live:stream', (d) => { for (const p of targets(d)) setStreaming(d.streaming, {}, p); });
  on('live:queue', (d) => { if (targets(d).length) queue.syncServerQueue(d.session, d.queued || [], d.dispatched || []); });
  // The transcript was replaced: the panes that show it read it afresh.
  on('live:reset', (d) => {
    const sid = d.session || d.host?.watching;
    if (!sid) return;
    for (const p of d.pane ? [d.pane] : panesShowing(d.host.slot, sid)) { dropThreadCache(slotOf(p), sid); openSession(sid, null, p); }
  });
  // A restarting host is back: its agents started afresh.
  on('host:reconnected', (d) => { if (Number.isInteger(d?.slot)) restoreConnectedHost(d.slot); });
  // The device's network came or went: a pane with no session or on the
  // new-session page shows what fits now, and one whose session was lost with
  // the connection opens it again.
  onClientNetworkChange(() => {
    // What the panes show now, with what came live since it loaded, is what
    // the page can still read offline, also after it was closed meanwhile.
    if (!online()) for (const q of panes.values()) preserve(q);
    for (const q of panes.values()) {
      if (showsNone(q)) showNone(q);
      else if (isNew(q.current)) call('create.renderNew', q);
      else if (showsLost(q)) openSession(q.current, q.agent, q);
    }
  });
  const dropSlot = (d) => dropHost(d?.slot ?? d?.host?.slot);
  on('host:dropped', dropSlot);
  on('host:denied', dropSlot);
  on('host:overview', (d) => { if (d?.rebooted) dropSlot(d); });
  on('device:leave', clearThreadCache);
  on('host:cache-cleared', clearThreadCache);
}

const pane = (id) => (id ? getPane(id) || getActivePaneState() : getActivePaneState());
// Callers hand either a pane's state or the pane itself ({id, root, refs, state}).
const P = (p) => (p?.state && p.refs ? p.state : p) || getActivePaneState();

// The thread's news for the pending messages of the session it shows.
provideAll({
  'pending.answered': (p, it) => {
    const ask = p.items.some((t) => t.kind === 'tool' && t.tool === it.tool && t.name === 'AskUserQuestion');
    queue.confirmByAnswer(p.current, resultAnswerTexts(it, ask));
  },
  'pending.delivered': (p, it) => queue.confirmByItems(p.current, [it]),
  'pending.queued': (p, it) => queue.markQueued(p.current, it),
  'pending.unqueued': (p, it) => { const m = queue.takeUnqueued(p.current, it); if (m) call('composer.unqueued', p.current, m, p); },
  'pending.dequeued': (p, it) => { const m = queue.markDequeued(p.current, it); if (m) call('composer.watchLost', p.current, m); },
  'pending.idleWaiting': (p) => queue.idleWaiting(p.current),
});

provideAll({
  'thread.go': (hash, id) => go(hash, pane(id)),
  'thread.here': (id) => here(pane(id)),
  'thread.clearTrail': (id) => { ext(pane(id)).trail = []; },
  // One step back along the pane's trail, its place restored; false when none is left.
  'thread.trailBack': (id) => {
    const p = pane(id);
    const x = ext(p);
    const t = x.trail.pop();
    if (!t) return false;
    x.restoreTo = t;
    go(t.hash, p);
    return true;
  },
  'thread.fromParent': (id) => ext(pane(id)).fromParent,
  'thread.setFromParent': (v, id) => { ext(pane(id)).fromParent = v; },
  // A session another took over (a cleared conversation): the ways back lead to the new one.
  'thread.followReplaced': (from, to) => {
    for (const q of panes.values()) {
      const x = ext(q);
      if (x.fromParent === from) x.fromParent = to;
      for (const t of x.trail) if (t.hash === `#${from}` || t.hash.startsWith(`#${from}/`)) t.hash = `#${to}${t.hash.slice(from.length + 1)}`;
    }
  },
  'thread.setRevealing': (v, id) => { ext(pane(id)).revealing = v; },
  'thread.keepEnd': (fn, p) => keepEnd(fn, P(p)),
  // The pane's width is about to change (a side panel): what was just clicked, else what is read, stays in place.
  'thread.prepareWidthRelayout': (p) => { const c = stickOf(P(p)); c?.lockRecentClickAnchor(); c?.prepareWidthRelayout(); },
  // Also called as (session, pane).
  'thread.openSession': (sid, agent, p) => (agent && typeof agent === 'object' ? openSession(sid, null, P(agent)) : openSession(sid, agent, P(p))),
  'thread.openEmptySlot': (p) => openSession(null, null, P(p)),
  'thread.renderEmptySlot': (p) => show(P(p), [blank('chat', '请选择会话', '在左侧目录中选择')]),
  'thread.openAgent': (id, p) => openAgent(id, P(p)),
  'thread.openKid': (id, p) => openKid(id, P(p)),
  'thread.backToParent': (id, p) => backToParent(id, P(p)),
  'thread.addItems': (items, p) => addItems(items, P(p)),
  'thread.markSeenNow': (p) => markSeen({}, P(p)),
  'thread.render': (p) => { const q = P(p); keepEnd(() => renderThread(q), q); },
  'thread.nearTop': (p) => nearTop(P(p)),
  'thread.syncFade': () => {},
  'thread.toEnd': (p) => toEnd(P(p)),
  'thread.pendingTool': (p) => pendingTool(P(p)),
  'thread.carryPending': (sid, entry) => queue.carryPending(sid, entry),
  'thread.savePending': () => queue.savePending(),
  'thread.isCommand': (text) => queue.isCommand(text),
  'thread.syncPendingFromServer': (sid, m, p) => syncPendingFromServer(sid, m, p ? P(p) : null),
  'thread.outTokens': (parts) => partsTokens(parts),
  'thread.sessionNamed': sessionNamed,
  'thread.wasStreamedText': (text, p) => wasStreamedText(text, P(p)),
  'thread.restoreConnectedHost': restoreConnectedHost,
  'thread.cutPanes': cutPanes,
  'thread.cutShown': () => [...panes.values()].filter(showsCut),
  // The panes of a host whose session was lost with the connection, and their reopening.
  'thread.lostPanes': (slot) => [...panes.values()].filter((q) => showsLost(q) && slotOf(q) === slot),
  'thread.reopenLost': (list) => { for (const q of list) if (showsLost(q)) openSession(q.current, q.agent, q); },
  'thread.preserveVisibleCaches': () => { for (const p of panes.values()) preserve(p); },
  'thread.redrawCutPanes': () => { for (const p of panes.values()) if (p.loaded) renderThread(p); },
  'thread.rowOf': rowOf,
  'thread.dispose': (p) => disposePane(P(p)),
  'thread.stick': (p) => stickOf(P(p)),
});

// The focused pane's stick controller serves the module-level functions.
export function focusPane(p = getActivePaneState()) { setActiveStick(stickOf(p)); }
