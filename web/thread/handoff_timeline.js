// The earlier sides of a continued session: the sessions it was handed off
// from, read from their own hosts and drawn above it as one timeline, each
// followed by a thin separator that says what the switch changed.
import { call, on, provideAll } from '../core/bus.js';
import { formatSeparatorParts, normAgentKind, sanitizeHostDisplayName, stripHandoffItems } from '../composer/handoff.js';
import * as hosts from '../hosts/hosts.js';
import { api, sessionApi } from '../core/net.js';
import { isClientOnline } from '../core/shell.js';
import { panes, shelf, state } from '../core/state.js';
import { groupTurns, joinLineWords, skelTurns, turnNode, withTurnCtx } from './turn.js';
import { h, why } from '../ui/ui.js';

export const MAX_HANDOFF_SEGMENTS = 10;

// The slot of the link's host: by id, then slot, then name.
export function resolveHostSlotForLink(link, list = hosts.hostList()) {
  if (!link) return null;
  const byId = link.hostId && list.find((e) => e.id === link.hostId);
  if (byId) return byId.slot;
  if (link.hostSlot && list.some((e) => Number(e.slot) === Number(link.hostSlot))) return Number(link.hostSlot);
  const name = sanitizeHostDisplayName(link.hostName);
  const byName = name && list.find((e) => sanitizeHostDisplayName(e.name) === name);
  return byName ? byName.slot : (link.hostSlot ? Number(link.hostSlot) : null);
}

const T = new WeakMap();  // pane → timeline
const up = (slot) => slot != null && isClientOnline() && hosts.get(slot)?.up !== false;

function timeline(p) {
  let t = T.get(p);
  if (!t || t.root !== p.current) {
    t = { root: p.current, link: null, segments: [], loading: false, visited: new Set([p.current]), truncatedTo: null };
    T.set(p, t);
  }
  return t;
}
const live = (p, t) => T.get(p) === t && t.root === p.current;

// One step back along the chain: the segment of `link` in front of the
// others, unless it was seen already or the chain is at its length.
export function walkHandoffChainStep(t, link) {
  if (!link?.sessionId || t.visited.has(link.sessionId)) return null;
  const slot = resolveHostSlotForLink(link);
  if (t.segments.length >= MAX_HANDOFF_SEGMENTS) {
    t.truncatedTo = { sid: link.sessionId, slot, agent: link.agent || '' };
    return null;
  }
  t.visited.add(link.sessionId);
  const seg = {
    sid: link.sessionId, link, slot, status: up(slot) ? 'loading' : 'offline', items: [], ids: new Set(), results: new Map(),
    start: 0, end: 0, next: null, error: '', turns: new Map(), openSteps: new Set(), openFolds: new Set(), openWork: new Set(),
  };
  t.segments.unshift(seg);
  return seg;
}

const redraw = (p) => call('thread.render', p);

function take(seg, items, where) {
  const fresh = [];
  for (const it of stripHandoffItems(joinLineWords(items || []))) {
    if (!it || it.id == null || seg.ids.has(String(it.id))) continue;
    seg.ids.add(String(it.id));
    if (it.kind === 'result') { seg.results.set(it.tool, it); continue; }
    if (it.kind === 'queued' || it.kind === 'unqueued' || it.kind === 'dequeued') continue;
    fresh.push(it);
  }
  if (where === 'start') seg.items.unshift(...fresh); else seg.items.push(...fresh);
}

// The segment's latest page, or the page before what it holds.
async function loadSegment(p, t, seg, older = false) {
  if (!older) { seg.status = 'loading'; seg.error = ''; }
  const path = older ? `${sessionApi(seg.sid, 'items')}?before=${seg.start}` : sessionApi(seg.sid, 'items');
  let page;
  try {
    page = await api(path, undefined, seg.slot);
  } catch (e) {
    if (!live(p, t)) return false;
    if (!older) {
      seg.status = up(seg.slot) ? 'error' : 'offline';
      seg.error = why(e);
    }
    redraw(p);
    return false;
  }
  if (!live(p, t)) return false;
  take(seg, page?.items, older ? 'start' : 'end');
  seg.start = Number(page?.start) || 0;
  if (!older) {
    seg.end = Number(page?.end) || 0;
    seg.next = page?.continuedFrom?.sessionId ? page.continuedFrom : null;
  }
  seg.status = 'loaded';
  redraw(p);
  return true;
}

// After the pane's page is in: the session it continues goes in front.
export function initHandoffForPane(p, link) {
  const t = timeline(p);
  t.link = link?.sessionId ? link : null;
  if (!t.link || t.segments.length) return;
  const seg = walkHandoffChainStep(t, t.link);
  if (seg?.status === 'loading') loadSegment(p, t, seg).then((ok) => ok && fill(p, t));
}
// A short segment leaves the screen unfilled, where no scrolling asks for more.
const fill = (p, t) => { if (live(p, t)) call('thread.nearTop', p); };
export function resetHandoffForPane(p) { T.delete(p); }
export const hasMoreHandoff = (p) => {
  const t = T.get(p);
  const top = t?.root === p.current ? t.segments[0] : null;
  return !!top && top.status === 'loaded' && (top.start > 0 || !!top.next);
};

// At the top of the thread: an older page of the earliest segment, else
// the session that one continues.
export async function loadEarlierHandoff(p) {
  const t = T.get(p);
  if (!t || t.root !== p.current || t.loading) return false;
  const top = t.segments[0];
  if (!top || top.status !== 'loaded') return false;
  t.loading = true;
  try {
    if (top.start > 0) return await loadSegment(p, t, top, true);
    const seg = walkHandoffChainStep(t, top.next);
    if (!seg) { if (t.truncatedTo) redraw(p); return false; }
    if (seg.status === 'loading') return await loadSegment(p, t, seg);
    redraw(p);
    return false;
  } finally { t.loading = false; }
}

// A host that came back loads the segments that waited for it.
export function onHandoffHostConnected(slot) {
  for (const p of panes.values()) {
    const t = T.get(p);
    if (!t || t.root !== p.current) continue;
    for (const seg of t.segments) {
      if (seg.status === 'offline' && (slot == null || Number(seg.slot) === Number(slot)) && up(seg.slot)) loadSegment(p, t, seg).then((ok) => ok && fill(p, t));
    }
  }
}

// ---- drawing ----------------------------------------------------------------------------

function metaOf(link) {
  return { agent: link.agent, hostSlot: link.hostSlot, hostId: link.hostId || '', hostName: link.hostName || '' };
}
function currentMeta(p) {
  const row = state.overview?.sessions?.find((r) => r.session === p.current) || {};
  const host = hosts.get(row.host ?? hosts.rootSlot());
  return { agent: normAgentKind(row.agent), hostSlot: host?.slot, hostId: host?.id || '', hostName: host?.name || '' };
}
const hostText = (seg) => sanitizeHostDisplayName(hosts.get(seg.slot)?.name || seg.link.hostName) || '原电脑';

// The segment's turns, drawn as history (never live, no arrival fades) and
// kept by turn while nothing of them changed.
function segmentTurns(p, seg) {
  const c = { pane: p, row: null, items: seg.items, rows: state.overview?.sessions || [], results: seg.results, openSteps: seg.openSteps, openFolds: seg.openFolds, openWork: seg.openWork,
    shown: seg.ids, animate: false, streaming: null, session: seg.sid, slot: seg.slot, agentView: false, agentRun: null, agents: {} };
  const turns = withTurnCtx(c, () => groupTurns(seg.items, seg.results)).map((t) => ({ ...t, key: `${seg.sid}:${t.key}` }));
  const keep = new Map();
  const out = turns.map((t) => {
    const opens = [...seg.openFolds, ...seg.openWork, ...seg.openSteps].sort().join(',');
    const sign = [t.parts.length, t.parts[t.parts.length - 1]?.id ?? '', t.user?.id ?? '', opens].join('\u001e');
    let el = seg.turns.get(t.key);
    if (!el || el.sign !== sign) el = { sign, el: withTurnCtx(c, () => turnNode(t, false)) };
    keep.set(t.key, el);
    return el.el;
  });
  seg.turns = keep;
  return out;
}

function segmentBody(p, t, seg) {
  if (seg.status === 'offline') return [h('div', { class: 'handoff-note offline' }, `上一段记录位于 ${hostText(seg)}，联网后自动加载`)];
  if (seg.status === 'error') {
    return [h('div', { class: 'handoff-note failed' }, h('span', null, seg.error ? `无法加载上一段历史：${seg.error}` : '无法加载上一段历史：请重试'),
      h('button', { type: 'button', onclick: () => { loadSegment(p, t, seg); redraw(p); } }, '重试'))];
  }
  if (seg.status === 'loading') return [skelTurns()];
  return segmentTurns(p, seg);
}

// The older session was archived by its hand-off: on the shelf, the pane
// finds its host and the layout keeps it, as for one opened from the archive.
function openOlder(to) {
  const host = to.slot ?? hosts.rootSlot();
  if (!shelf.has(to.sid)) shelf.set(to.sid, { session: to.sid, key: to.sid, host, agent: to.agent, archived: true });
  call('split.openFocus', to.sid);
}

export function buildHandoffNodes(p) {
  const t = T.get(p);
  if (!t || t.root !== p.current || !t.segments.length) return [];
  const nodes = [];
  if (t.truncatedTo) {
    const to = t.truncatedTo;
    nodes.push(h('div', { class: 'handoff-more' }, h('button', { type: 'button', class: 'handoff-origin',
      onclick: () => openOlder(to) }, '前往原会话查看更早记录')));
  }
  t.segments.forEach((seg, i) => {
    const next = i + 1 < t.segments.length ? metaOf(t.segments[i + 1].link) : currentMeta(p);
    // One wrapper per segment across redraws, so that a view anchored in it stays put.
    seg.box ||= h('div', { class: 'handoff-seg', dataset: { sid: seg.sid } });
    seg.box.dataset.status = seg.status;
    const body = segmentBody(p, t, seg);
    const text = formatSeparatorParts(seg.link, next);
    if (seg.sep?.textContent !== text) seg.sep = h('div', { class: 'handoff-sep', dataset: { from: seg.sid } }, h('span', { class: 'handoff-sep-text' }, text));
    const want = [...body, seg.sep];
    want.forEach((n, k) => { if (seg.box.children[k] !== n) seg.box.insertBefore(n, seg.box.children[k] || null); });
    while (seg.box.children.length > want.length) seg.box.lastChild.remove();
    nodes.push(seg.box);
  });
  return nodes;
}

export function wireHandoffTimeline() {
  on('host:connected', (e) => onHandoffHostConnected(e?.slot ?? null));
  // A pane opened from the saved overview finds the hosts still down; the
  // boot brings them up without telling each one.
  on('live:booted', () => onHandoffHostConnected(null));
  provideAll({
    'handoff.init': initHandoffForPane,
    'handoff.reset': resetHandoffForPane,
    'handoff.nodes': buildHandoffNodes,
    'handoff.loadOlder': loadEarlierHandoff,
    'handoff.hasMore': hasMoreHandoff,
  });
}
