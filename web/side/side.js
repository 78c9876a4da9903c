// The side bar: every session of every host as one list in the user's order,
// pinned ones on top, the user's groups as folding sections, sub-sessions
// under their parents, untouched ones folded under "更早", and the archived
// sessions on request. The list is redrawn by key: a row whose content did
// not change is left alone, so a live patch touches one row.
import { creatingSessionRows } from '../create/creating.js';
import { trustList } from '../create/trust.js';
import { call, emit, on, provideAll } from '../core/bus.js';
import { archiveState, archivedItems, loadArchive, maybeRefreshArchive, openArchivedSession, restoreArchivedSession } from './archive.js';
import * as drag from './drag.js';
import './group_sheets.js';
import { renderSideQuota } from './side_quota.js';
import {
  PINNED_GROUP, UNGROUPED, closeGroupMenu, definedGroups, isGroupClosed, openGroupMenu, scopedGroupKey, sessionGroupOf, startInlineGroupRename,
  toggleGroupClosed, groupRenaming,
} from './groups.js';
import * as hosts from '../hosts/hosts.js';
import { agentIcon, icon } from '../ui/icons.js';
import { api } from '../core/net.js';
import { wireLongPress } from '../ui/long_press.js';
import { kidLevel, orderKids, partitionGroups, showKids, touchOf } from './order.js';
import { closeSideFilter, openSideFilterMenu, orderedAgents, orderedHosts, sideFilterOpen } from './side_filter.js';
import { archiving, closeSwipe, deleting, openArchivedMenu, openRename, openRowMenu, renaming, swipe, swipeSwallow, togglePin, wireSwipe } from './rowops.js';
import { morphSide } from './side_morph.js';
import { agentName, brand, groupAggPill, kidIcon, kidRow, sessionRow } from './side_row.js';
import { editHosts, onlineHosts, rowById, stamp } from './side_local.js';
import { isClientOnline } from '../core/shell.js';
import { state } from '../core/state.js';
import { $, blank, h, isShortLandscape, load, morph, narrow, setMenu, shortLandscape, still, storeGet, storeJSON, storeSet, toast, touch, why } from '../ui/ui.js';

// ---- stored view state ------------------------------------------------------
const kidsOpen = new Set(load('vesk.kidsOpen', []));
const earlierOpen = new Set();
let scope = 'active';
let lastFamilies = [];
let pending = false;
let movedAt = 0;

export const sideScope = () => scope;
export function setSideScope(s) {
  scope = s === 'archived' ? 'archived' : 'active';
  if (scope === 'archived') loadArchive();
  syncFilterButton();
  renderSide();
}

// ---- families -----------------------------------------------------------------
// Keyed per host, then by session id: no key string is built per row.
const byHost = (m, host) => { let x = m.get(host); if (!x) m.set(host, (x = new Map())); return x; };
function families(list) {
  const tops = [];
  const present = new Map();
  for (const r of list) if (!r.hidden && r.session) byHost(present, r.host).set(r.session, true);
  const byId = new Map();
  for (const r of list) {
    if (r.hidden) continue;
    if (r.parent && present.get(r.host)?.has(r.parent)) continue;
    const f = { top: r, kids: [], trusts: [] };
    tops.push(f);
    if (r.session) byHost(byId, r.host).set(r.session, f);
  }
  for (const r of list) {
    if (!r.parent || r.hidden) continue;
    const f = byId.get(r.host)?.get(r.parent);
    if (f && f.top !== r) f.kids.push(r);
  }
  trustUnder.clear();
  for (const t of trustList()) {
    const f = t.parent ? byId.get(t.host)?.get(t.parent) : null;
    if (f) { f.trusts.push(t); trustUnder.add(t.key); }
  }
  return tops;
}
// Trust requests shown under their parent's row; the rest are rows of their own.
const trustUnder = new Set();

// A new session waiting for its folder to be trusted: loose, or under its parent.
function trustRow(t, { kid = false } = {}) {
  const many = hosts.authed().length > 1;
  const pill = h('span', { class: 'pill waiting', title: '待确认' }, h('span', { class: 'pill-dot' }), h('span', { class: 'pill-text' }, '待确认'));
  const folder = t.folder || t.workspace || '';
  if (kid) {
    return h('div', { class: 'row kid-row trust-row', tabindex: '0', role: 'button', dataset: { trust: t.key, host: String(t.host), parent: t.parent || '' } },
      h('div', { class: 'row-line' }, h('span', { class: 'row-agent' }, kidIcon('', 3)),
        h('span', { class: 'row-title', title: t.workspace || folder }, folder ? `新会话 ${folder}` : '新会话'), pill));
  }
  return h('div', { class: `row trust-row${folder ? ' has-note' : ''}`, tabindex: '0', role: 'button', dataset: { trust: t.key, host: String(t.host) } },
    h('div', { class: 'row-line' }, h('span', { class: 'row-agent', title: agentName(t.agent || 'claude') }, brand(t.agent || 'claude')),
      h('span', { class: 'row-title' }, '新会话'),
      many ? h('span', { class: 'host-badge' }, hosts.hostName(t.host)) : null, pill),
    folder ? h('div', { class: 'row-note', title: t.workspace || folder }, folder) : null);
}

export const kidsOf = (id) => (lastFamilies.find((f) => f.top.session === id)?.kids || []);

// ---- items of the flat list ----------------------------------------------------
// Each item: { key, sig, build }. `sig` covers everything the node shows.
// Rows pass their signature as a joined string: a redraw signs every row.
const item = (key, sig, build) => ({ key, sig: typeof sig === 'string' ? sig : JSON.stringify(sig), build });

const stoppedSig = (v) => (v && typeof v === 'object' ? JSON.stringify(v) : v);
function rowSig(r, extra) {
  return `${r.title}\u0001${r.live}\u0001${r.status}\u0001${r.waitingFor}\u0001${r.unread}\u0001${r.pinned}\u0001${stoppedSig(r.stopped)}\u0001${
    r.compacting}\u0001${r.opening}\u0001${r.summary}\u0001${r.ask?.tool}\u0001${r.ask?.toolUseId}\u0001${r.ask?.command}\u0001${r.ask?.title}\u0001${r.ask?.kind}\u0001${r.dialog?.title}\u0001${r.parent}\u0001${extra.join('\u0001')}`;
}

function rowItems(f, ctx) {
  const r = f.top;
  const current = ctx.current;
  const badge = (id) => (ctx.split ? call('split.badgeFor', id) || null : null);
  const out = [];
  const o = { current: !!r.session && r.session === current, inSplit: !!badge(r.session) && r.session !== current,
    badge: badge(r.session), query: ctx.query, kids: f.kids, trusts: f.trusts.length, actions: !r.parent && !r.creating,
    leaving: archiving.has(r.session) || deleting.has(r.session), hostBadge: ctx.hostBadges && !r.pinned ? hosts.hostName(r.host) : '',
    hostIcon: ctx.hostBadges && !r.pinned ? hosts.hostIcon(hosts.get(r.host)) : '' };
  out.push(item(`row:${r.host}:${r.key}`, rowSig(r, [o.current, o.inSplit, o.badge?.label, o.query, o.leaving, o.hostBadge, o.hostIcon,
    f.kids.filter((k) => kidLevel(k) === 3).length, o.trusts]), () => sessionRow(r, o)));
  // Waiting for an answer: always in view, first under the parent.
  for (const t of f.trusts) out.push(item(`tkid:${t.key}`, [t.folder, t.workspace], () => trustRow(t, { kid: true })));
  if (!f.kids.length) return out;
  const ordered = orderKids(f.kids);
  const keep = ctx.keep;
  const open = kidsOpen.has(r.session);
  const shown = showKids(ordered, open, ctx.query, keep);
  for (const k of shown.shown) {
    const ko = { current: k.session === current, badge: badge(k.session), query: ctx.query,
      leaving: archiving.has(k.session) || deleting.has(k.session) };
    out.push(item(`kid:${k.host}:${k.key}`, rowSig(k, [ko.current, ko.badge?.label, ko.query, ko.leaving]), () => kidRow(k, ko)));
  }
  if (shown.line) {
    out.push(item(`more:${r.host}:${r.key}`, [shown.line], () => h('button', { class: 'kids-more', type: 'button',
      dataset: { top: r.session, host: String(r.host) } }, shown.line, shown.hidden ? icon('down') : null)));
  }
  return out;
}

// A family's items are kept while its rows stay the very same objects (an
// unchanged row keeps its identity from one overview to the next) and the
// inputs every row shares stay the same: a patch signs only the rows it brought.
const famItems = new WeakMap(); // top row -> { gen, kids, trusts, items }
let sharedKey = '';
let sharedGen = 0;
function sharedInputs(ctx) {
  const key = [ctx.current, ctx.query, ctx.hostBadges && hosts.authed().map((e) => e.name).join(),
    ctx.split && `${call('split.effectivePreset')}:${call('split.visibleSlots')?.join()}`, [...ctx.keep].join(),
    [...archiving].join(), [...deleting].join(), [...kidsOpen].join()].join('\u0001');
  if (key !== sharedKey) { sharedKey = key; sharedGen++; }
}
function familyItems(f, ctx) {
  ctx.drawn?.push(f);
  const c = famItems.get(f.top);
  const trusts = f.trusts.map((t) => `${t.key}\u0001${t.folder}`).join('\u0002');
  if (c && c.gen === sharedGen && c.trusts === trusts && c.kids.length === f.kids.length
    && c.kids.every((k, i) => k === f.kids[i])) return c.items;
  const items = rowItems(f, ctx);
  famItems.set(f.top, { gen: sharedGen, kids: f.kids, trusts, items });
  return items;
}

// `part`: a partition's own marks ({lead, dot, newSlot}): its icon, the
// host's online state and the host a new session can start on.
function sectionHead(key, { name, count, closed, agg, group, kind, part }) {
  return item(`sec:${key}`, [name, count, closed, agg?.textContent || '', kind, part?.leadKey, part?.dot, part?.newSlot], () =>
    h('div', { class: `sec-head ${kind}${closed ? ' closed' : ''}`, tabindex: '0', role: 'button',
      'aria-expanded': closed ? 'false' : 'true', dataset: { sec: key, group: group || '' } },
    h('span', { class: 'sec-lead' }, part?.lead?.() || (kind === 'group' || kind === 'arch-group' ? '#' : kind === 'pinned' ? icon('pin') : '')),
    h('span', { class: 'sec-name' }, name),
    part?.dot ? h('span', { class: `sec-dot${part.dot === '在线' ? ' on' : ''}`, title: part.dot, role: 'img', 'aria-label': part.dot }) : null,
    h('span', { class: 'sec-count' }, String(count)),
    closed ? agg : null,
    kind === 'group' ? h('button', { class: 'sec-more', type: 'button', title: '分类操作', dataset: { act: 'group-menu' } }, '⋯') : null,
    h('span', { class: 'sec-fold' }, icon(closed ? 'chevron' : 'down')),
    part?.newSlot ? h('button', { class: 'sec-new', type: 'button', title: '新建会话', 'aria-label': '新建会话', dataset: { act: 'part-new', slot: String(part.newSlot) } },
      icon('plus')) : null));
}

// The marks of a partition's head: a host's form and online state, or an agent's mark.
function partMarks(part, k) {
  if (part !== 'host') return { leadKey: `agent:${k}`, lead: () => agentIcon(k) };
  const e = hosts.authed().find((x) => String(x.slot) === k);
  const up = !!e && e.up !== false;
  const dot = up ? '在线' : !isClientOnline() ? '无网络连接' : '已离线';
  return { leadKey: hosts.hostIcon(e), lead: () => icon(hosts.hostIcon(e)), dot, newSlot: up ? e.slot : 0 };
}

function earlierFold(key, earlier, ctx, out) {
  if (!earlier.length) return;
  const open = earlierOpen.has(key);
  if (open) for (const f of earlier) out.push(...familyItems(f, ctx));
  const label = open ? '收起' : `更早 ${earlier.length} 个`;
  out.push(item(`early:${key}`, [label], () => h('button', { class: 'earlier-fold', type: 'button', dataset: { fold: key } }, label)));
}

// The pinned section, the groups and "未分类" of one list; `pre` keys the folds of a partition.
function pinnedSection(pinned, out, ctx) {
  if (!pinned.length) return;
  const closed = isGroupClosed(PINNED_GROUP);
  out.push(sectionHead(PINNED_GROUP, { name: '置顶', count: pinned.length, closed, agg: closed ? groupAggPill(pinned) : null, kind: 'pinned' }));
  if (!closed) for (const f of pinned) out.push(...familyItems(f, ctx));
}

function groupSections(active, earlier, pre, out, ctx) {
  const rest = active.filter((f) => !f.top.pinned);
  const groups = definedGroups();
  pinnedSection(active.filter((f) => f.top.pinned), out, ctx);
  if (!groups.length) {
    for (const f of rest) out.push(...familyItems(f, ctx));
    earlierFold(pre + UNGROUPED, earlier, ctx, out);
  } else {
    // One pass files every family under its group.
    const byGroup = new Map(groups.map((g) => [g.name, []]));
    const loose = [];
    const looseEarlier = [];
    for (const [fams, none] of [[rest, loose], [earlier, looseEarlier]]) {
      for (const f of fams) { const g = sessionGroupOf(f.top); if (g) byGroup.get(g).push(f); else none.push(f); }
    }
    for (const g of groups) {
      const members = byGroup.get(g.name);
      const closed = isGroupClosed(pre + g.name);
      out.push(sectionHead(pre + g.name, { name: g.name, count: members.length, closed, agg: closed ? groupAggPill(members) : null, group: g.name, kind: 'group' }));
      if (closed) continue;
      for (const f of members) out.push(...familyItems(f, ctx));
      if (!members.length) out.push(item(`empty:${pre}${g.name}`, [], () => h('div', { class: 'group-empty', dataset: { group: g.name } }, '暂无会话')));
    }
    const closed = isGroupClosed(pre + UNGROUPED);
    out.push(sectionHead(pre + UNGROUPED, { name: '未分类', count: loose.length + looseEarlier.length, closed,
      agg: closed ? groupAggPill([...loose, ...looseEarlier]) : null, kind: 'ungrouped' }));
    if (!closed) {
      for (const f of loose) out.push(...familyItems(f, ctx));
      earlierFold(pre + UNGROUPED, looseEarlier, ctx, out);
    }
  }
}

function activeItems(fams, ctx) {
  const out = [];
  const order = state.overview?.order || [];
  // Folders waiting for trust count as confirmations too, loose or under a session.
  const loose = trustList().filter((t) => !trustUnder.has(t.key));
  let waiting = loose.length;
  for (const f of fams) {
    waiting += f.trusts.length + (kidLevel(f.top) === 3);
    for (const k of f.kids) waiting += kidLevel(k) === 3;
  }
  if (waiting) out.push(item('banner', [waiting], () => h('button', { class: 'side-banner', type: 'button', dataset: { act: 'first-waiting' } }, `${waiting} 个待确认`)));
  const many = hosts.authed().length > 1;
  for (const t of loose) {
    out.push(item(`trust:${t.key}`, [t.folder, t.workspace, many && hosts.hostName(t.host)], () => trustRow(t)));
  }
  const { active, earlier } = partitionGroups(fams, order);
  ctx.shown = [...active, ...earlier];
  const part = partitionNow();
  if (!part) groupSections(active, earlier, '', out, ctx);
  else {
    // One section per host or agent, each with its own pinned, groups and folds.
    const keyOf = (f) => (part === 'host' ? String(f.top.host) : sessionAgentOf(f.top) || '');
    const keys = part === 'host' ? orderedHosts(hosts.authed()).map((e) => String(e.slot)) : orderedAgents(knownAgents());
    for (const f of ctx.shown) if (!keys.includes(keyOf(f))) keys.push(keyOf(f));
    // The pinned rows of every host or agent stay together above the sections.
    const pinned = active.filter((f) => f.top.pinned);
    ctx.shown = [...pinned];
    pinnedSection(pinned, out, ctx);
    for (const k of keys) {
      const act = active.filter((f) => keyOf(f) === k && !f.top.pinned);
      const ear = earlier.filter((f) => keyOf(f) === k);
      if (!act.length && !ear.length) continue;
      ctx.shown.push(...act, ...ear);
      const pk = `part:${part}:${k}`;
      const closed = isGroupClosed(pk);
      const name = part === 'host' ? hosts.hostName(Number(k)) : agentName(k) || 'Agent';
      out.push(sectionHead(pk, { name, count: act.length + ear.length, closed, agg: closed ? groupAggPill([...act, ...ear]) : null, kind: 'part',
        part: partMarks(part, k) }));
      if (!closed) groupSections(act, ear, `${pk}::`, out, ctx);
    }
  }
  if (!fams.length) out.push(item('blank', ['empty'], () => blank('empty', '暂无会话', '新建会话后会列在这里', { small: true })));
  return out;
}

function searchItems(fams, ctx) {
  const words = ctx.query.split(/\s+/).filter(Boolean);
  const hay = (r, parent) => [r.title, r.folder, r.workspace, sessionGroupOf(parent || r)].filter(Boolean).join(' ').toLowerCase();
  const hits = [];
  for (const f of fams) {
    for (const r of [f.top, ...f.kids]) {
      const text = hay(r, r === f.top ? null : f.top);
      if (words.every((w) => text.includes(w))) hits.push(r);
    }
  }
  const inTitle = (r) => words.every((w) => String(r.title || '').toLowerCase().includes(w));
  hits.sort((a, b) => (inTitle(b) - inTitle(a)) || touchOf(b) - touchOf(a));
  ctx.shown = hits.map((r) => ({ top: r, kids: [], trusts: [] }));
  const out = [item('sec:search', [], () => h('div', { class: 'sec-head plain' }, h('span', { class: 'sec-name' }, '会话')))];
  for (const r of hits) out.push(...familyItems({ top: r, kids: [], trusts: [] }, ctx));
  // Hits in conversation contents and archived sessions, from the finder's search.
  const more = [...(call('find.sideNodes', ctx.current) || []), ...(call('find.sideArchivedNodes', ctx.current) || [])];
  if (!hits.length && more.length) out.pop();
  out.push(...more);
  // A host without a conversation index finds titles and folders only.
  const off = call('find.sideUnavailable') || [];
  const names = hosts.many() ? off.map((slot) => `「${hosts.hostName(slot)}」`).join('、') : '';
  const note = off.length ? `${names ? `${names}的` : ''}对话内容搜索暂不可用，仅按标题和文件夹查找` : '';
  if (!hits.length && !more.length && !call('find.sidePending')) out.push(item('blank', ['search', note], () => blank('search', '没有匹配的会话', note, { small: true })));
  else if (note) out.push(item('search-off', [note], () => h('div', { class: 'foot-note search-off' }, note)));
  return out;
}

// Archived sub-sessions per family: how many are shown (none while folded).
const ARCH_FIRST = 20;
const ARCH_STEP = 30;
const archKidsShown = new Map();

function archRow(x, ctx, { kids = 0, kid = false } = {}) {
  const cur = state.current === x.session;
  const fold = archKidsShown.get(`${x.host}:${x.session}`) > 0;
  return item(`arch:${x.host}:${x.session}`, [x.title, x.restoring, kids, fold, cur, kid], () =>
    h('div', { class: `row arch-row${kid ? ' arch-kid' : ''}${cur ? ' current' : ''}`, tabindex: '0', role: 'button',
      dataset: { sid: x.session, host: String(x.host), archived: '1' } },
    h('div', { class: 'row-line' },
      h('span', { class: 'row-title' }, x.title || '未命名会话'),
      x.parent && !kid ? h('span', { class: 'arch-parent', title: x.parentTitle || '' }, '原主会话') : null,
      kids ? h('button', { class: 'arch-kids', type: 'button', dataset: { act: 'arch-kids' }, 'aria-expanded': String(fold) }, `${kids} 个子会话`) : null,
      h('button', { class: 'arch-restore', type: 'button', dataset: { act: 'restore' }, disabled: !!x.restoring }, x.restoring ? '正在恢复' : '恢复会话'),
      h('button', { class: 'arch-more', type: 'button', title: '更多', dataset: { act: 'archived-menu' } }, '⋯'))));
}

// A family's rows: the top (or the active parent standing in for it) and its shown sub-sessions.
function archFamily(f, ctx, out) {
  const key = `${f.host}:${f.session}`;
  if (f.live) {
    out.push(item(`arch-live:${key}`, [f.live.title, f.kids.length, archKidsShown.get(key) > 0], () =>
      h('div', { class: 'row arch-row arch-virtual', dataset: { live: f.session, host: String(f.host) } },
        h('div', { class: 'row-line' },
          h('span', { class: 'row-title' }, f.live.title || '未命名会话'),
          h('span', { class: 'arch-parent' }, '主会话仍活跃'),
          h('button', { class: 'arch-kids', type: 'button', dataset: { act: 'arch-kids' } }, `${f.kids.length} 个已归档子会话`),
          h('button', { class: 'arch-go', type: 'button', title: '前往活跃主会话', dataset: { act: 'live-parent' } }, '前往')))));
  } else out.push(archRow(f.top, ctx, { kids: f.kids.length }));
  const n = Math.min(archKidsShown.get(key) || 0, f.kids.length);
  for (const k of f.kids.slice(0, n)) out.push(archRow(k, ctx, { kid: true }));
  if (n && n < f.kids.length) {
    const rest = f.kids.length - n;
    out.push(item(`arch-more:${key}`, [rest], () => h('button', { class: 'kids-more arch-page', type: 'button',
      dataset: { act: 'arch-page', fam: key } }, `展开更多（剩余 ${rest} 个）`)));
  }
}

// Groups and "未分类" of one archived list (read-only headers), `pre` keys a partition's folds.
function archSections(fams, pre, ctx, out) {
  const groups = definedGroups();
  if (!groups.length) { for (const f of fams) archFamily(f, ctx, out); return; }
  const groupOf = (f) => (f.live ? sessionGroupOf(f.live) : f.top.group && groups.some((g) => g.name === f.top.group) ? f.top.group : null);
  const parts = [...groups.map((g) => [g.name, g.name, fams.filter((f) => groupOf(f) === g.name), 'arch-group']),
    [UNGROUPED, '未分类', fams.filter((f) => !groupOf(f)), 'ungrouped']];
  for (const [k, name, members, kind] of parts) {
    if (!members.length) continue;
    const closed = isGroupClosed(pre + k);
    out.push(sectionHead(pre + k, { name, count: members.length, closed, kind }));
    if (!closed) for (const f of members) archFamily(f, ctx, out);
  }
}

function archivedItemsView(ctx) {
  const { loading, error, loaded } = archiveState();
  const all = archivedItems();
  const filter = filterNow();
  const list = all.filter((x) => matchesSideFilter(x, filter) && (!ctx.query || String(x.title || '').toLowerCase().includes(ctx.query)));
  const out = [item('arch-bar', [all.length], () => h('div', { class: 'arch-bar' },
    h('span', null, `已归档（${all.length}）`),
    h('button', { class: 'arch-back', type: 'button', dataset: { act: 'back-active' } }, '返回活跃')))];
  if (loading && !loaded) {
    for (let i = 0; i < 4; i++) out.push(item(`askel:${i}`, [], () => h('div', { class: 'row skel-row' }, h('span', { class: 'skel-line' }))));
    return out;
  }
  if (error && !list.length) { out.push(item('blank', ['err', error], () => blank('error', '无法加载已归档', error, { small: true }))); return out; }
  if (!list.length) {
    const text = ctx.query ? '没有匹配的已归档会话' : all.length ? '当前筛选下无已归档会话' : '暂无已归档的会话';
    out.push(item('blank', ['none', text], () => blank('empty', text, '', { small: true })));
    return out;
  }
  // Families: archived parents with their archived sub-sessions; sub-sessions
  // of a parent still in the list gather under a stand-in of that parent.
  const byKey = new Map(list.map((x) => [`${x.host}:${x.session}`, x]));
  const fams = [];
  const famOf = new Map();
  const fam = (host, session, top, live) => {
    const k = `${host}:${session}`;
    let f = famOf.get(k);
    if (!f) { f = { host, session, top, live, kids: [] }; famOf.set(k, f); fams.push(f); }
    return f;
  };
  for (const x of list) {
    const pk = x.parent ? `${x.host}:${x.parent}` : '';
    if (pk && byKey.has(pk)) fam(x.host, x.parent, byKey.get(pk), null).kids.push(x);
    else if (x.parent && rowById(x.parent, x.host)) fam(x.host, x.parent, null, rowById(x.parent, x.host)).kids.push(x);
    else fam(x.host, x.session, x, null);
  }
  const part = partitionNow();
  if (!part) { archSections(fams, 'arch:', ctx, out); return out; }
  const keyOf = (f) => (part === 'host' ? String(f.host) : sessionAgentOf(f.live || f.top) || '');
  const keys = [];
  for (const f of fams) if (!keys.includes(keyOf(f))) keys.push(keyOf(f));
  // The sections in the user's chip order.
  const want = part === 'host' ? orderedHosts(hosts.authed()).map((e) => String(e.slot)) : orderedAgents(knownAgents());
  keys.sort((a, b) => (want.indexOf(a) + 1 || Infinity) - (want.indexOf(b) + 1 || Infinity));
  for (const k of keys) {
    const members = fams.filter((f) => keyOf(f) === k);
    const pk = `arch:part:${part}:${k}`;
    const closed = isGroupClosed(pk);
    // The active list's head, read-only: no new session from here.
    out.push(sectionHead(pk, { name: part === 'host' ? hosts.hostName(Number(k)) : agentName(k) || 'Agent', count: members.length, closed, kind: 'part',
      part: { ...partMarks(part, k), newSlot: 0 } }));
    if (!closed) archSections(members, `${pk}::`, ctx, out);
  }
  return out;
}

// Rows slide from where they were when the change follows the user's move.
function flip(list, before) {
  if (!before) return;
  for (const el of list.children) {
    const was = before.get(el.sideKey);
    if (was == null) continue;
    const dy = was - el.offsetTop;
    if (dy && el.animate) el.animate([{ transform: `translateY(${dy}px)` }, { transform: 'none' }], { duration: 220, easing: 'cubic-bezier(0.2, 0, 0, 1)' });
  }
}

// ---- layout -------------------------------------------------------------------------
// A row under a finger or a pointer, and a list that scrolls, are not redrawn
// under the user: the redraw waits for the release (5 s at most, 8 s for a
// finger) or until 180 ms after the last scroll.
const SCROLL_REST_MS = 180;
const PRESS_MAX_MS = 5000;
const TOUCH_MAX_MS = 8000;
const hold = { press: 0, touch: false, scroll: 0, timer: 0 };
function holding() {
  const now = Date.now();
  const pressed = hold.press && now - hold.press < (hold.touch ? TOUCH_MAX_MS : PRESS_MAX_MS);
  const scrolling = hold.scroll && now - hold.scroll < SCROLL_REST_MS;
  if (!pressed && !scrolling) return false;
  // Looked at again once the hold can have ended by itself.
  clearTimeout(hold.timer);
  const left = Math.max(scrolling ? SCROLL_REST_MS - (now - hold.scroll) : 0, pressed ? (hold.touch ? TOUCH_MAX_MS : PRESS_MAX_MS) - (now - hold.press) : 0);
  hold.timer = setTimeout(() => { if (pending) renderSide(); }, left + 10);
  return true;
}
function wireHold(list) {
  list.addEventListener('pointerdown', (e) => {
    if (!e.target.closest?.('.row')) return;
    hold.press = Date.now();
    hold.touch = e.pointerType === 'touch';
  }, true);
  const up = () => { if (!hold.press) return; hold.press = 0; if (pending) requestAnimationFrame(() => renderSide()); };
  addEventListener('pointerup', up, true);
  addEventListener('pointercancel', up, true);
  list.addEventListener('scroll', () => { hold.scroll = Date.now(); }, { passive: true });
}
const deferred = () => !!(renaming() || groupRenaming() || drag.busy() || swipe || holding());

// `force`: the drag's own redraw (a folded group it hovers opens), which the
// press that lifted the row must not hold back.
export function renderSide({ force = false } = {}) {
  const list = $('list');
  if (!list) return;
  if (!force && deferred()) { pending = true; return; }
  pending = false;
  const ov = state.overview;
  if (!ov) return;
  const f = filterNow();
  // Sessions being created show at once, under their parent or on top.
  const rows = [...creatingSessionRows(), ...(ov.sessions || [])].filter((r) => matchesSideFilter(r, f));
  const fams = families(rows);
  lastFamilies = fams;
  const ctx = { query: String(state.query || '').trim().toLowerCase(), hostBadges: severalHostsShown() && partitionNow() !== 'host', shown: [], drawn: [],
    current: state.current, split: !!call('split.isActive') };
  ctx.keep = new Set([ctx.current, drag.keptId()].filter(Boolean));
  if (ctx.current && ctx.current !== revealed) closeOtherKids(ctx.current, fams);
  sharedInputs(ctx);
  const items = scope === 'archived' ? archivedItemsView(ctx) : ctx.query ? searchItems(fams, ctx) : activeItems(fams, ctx);
  shownFamilies = ctx.shown;
  drawnFamilies = ctx.drawn;
  const animate = Date.now() - movedAt < 1500;
  const before = animate ? new Map([...list.children].map((el) => [el.sideKey, el.offsetTop])) : null;
  morphSide(list, items);
  flip(list, before);
  renderFoot();
  // A session newly shown in the focused pane gets its row in view.
  if (ctx.current !== revealed) { revealed = ctx.current; revealRow(ctx.current); }
  list.dataset.rendered = String((Number(list.dataset.rendered) || 0) + 1);
}
let shownFamilies = [];
let drawnFamilies = [];  // in the order the rows stand
let revealed = null;  // the focused session whose row was last brought into view

function renderFoot() {
  const foot = $('foot');
  if (!foot) return;
  const many = hosts.authed().length > 1;
  const lines = [];
  for (const e of onlineHosts()) {
    for (const n of e.overview?.notices || []) {
      if (n?.scope !== 'global') continue;
      lines.push(h('div', { class: `foot-note${n.level === 'error' ? ' alert' : ''}`, role: n.level === 'error' ? 'alert' : null },
        many ? `${e.name}：${n.text || ''}` : n.text || ''));
    }
    // A phone has no composer in view here: what a host's Fernhop needs shows under the list.
    const mp = narrow.matches ? call('check.line', e.overview, e.slot) : null;
    if (mp) { if (many) mp.prepend(h('span', { class: 'mp-line-host' }, `${e.name}：`)); lines.push(mp); }
  }
  morph(foot, lines);
}

// ---- filters --------------------------------------------------------------------------
const hostFilter = () => { const v = load('vesk.hostFilter', null); return Number.isInteger(v) ? v : null; };
const agentFilter = () => storeGet('vesk.agentFilter') || '';
// A row's empty agent is Claude Code's (its rows leave it out), also while
// Claude Code is turned off: the host's first enabled agent would misfile it.
export const sessionAgentOf = (r) => r.agent || 'claude';
const filterNow = () => ({ host: hosts.authed().length > 1 ? hostFilter() : null, agent: agentFilter() });
// Rows of more than one host are in the list: a host filter leaves one.
export const severalHostsShown = () => hosts.authed().length > 1 && filterNow().host == null;
// Agents of the hosts, of the rows and of the archived rows, in that order.
export function knownAgents() {
  const seen = new Set();
  for (const e of hosts.authed()) for (const a of e.overview?.agents || []) if (a?.kind) seen.add(a.kind);
  for (const r of [...(state.overview?.sessions || []), ...archivedItems()]) { const a = sessionAgentOf(r); if (a) seen.add(a); }
  return [...seen];
}
const partitionPref = () => storeGet('vesk.sidePartition') || '';
// The stored partition holds only while there are two hosts or two agents to part.
// The fold key of a group's section in the partition that holds `row`.
function groupSecOf(row, name) {
  const part = partitionNow();
  if (!part) return name;
  return scopedGroupKey(`part:${part}:${part === 'host' ? String(row.host) : sessionAgentOf(row) || ''}`, name);
}
export function partitionNow() {
  const p = partitionPref();
  if (p === 'host') return hosts.authed().length > 1 ? 'host' : '';
  if (p === 'agent') return knownAgents().length > 1 ? 'agent' : '';
  return '';
}
function setFilter(kind, value) {
  // A filter of one kind ends the partition by that kind, and the other way round.
  if (kind === 'host') storeJSON('vesk.hostFilter', value);
  else if (value) storeSet('vesk.agentFilter', value); else storeSet('vesk.agentFilter', '');
  if (value != null && value !== '' && partitionPref() === kind) storeSet('vesk.sidePartition', '');
  syncFilterButton();
  renderSide();
}
function setPartition(kind) {
  if (kind) storeSet('vesk.sidePartition', kind); else storeSet('vesk.sidePartition', '');
  if (kind === 'host') storeJSON('vesk.hostFilter', null);
  if (kind === 'agent') storeSet('vesk.agentFilter', '');
  syncFilterButton();
  renderSide();
}
export function matchesSideFilter(r, f = filterNow()) {
  if (f.host != null && r.host !== f.host) return false;
  if (f.agent && sessionAgentOf(r) !== f.agent) return false;
  return true;
}
export function syncFilterButton() {
  const b = $('sideFilterBtn');
  if (!b) return;
  const parts = [];
  if (scope === 'archived') parts.push('已归档');
  const hf = hostFilter();
  if (hf != null && hosts.authed().length > 1) parts.push(hosts.hostName(hf));
  if (agentFilter()) parts.push(agentName(agentFilter()));
  const part = partitionNow();
  if (part) parts.push(part === 'host' ? '按主机分区' : '按 Agent 分区');
  b.classList.toggle('active', parts.length > 0);
  b.setAttribute('aria-label', parts.length ? `筛选会话（${parts.join('、')}）` : '筛选会话');
  b.title = b.getAttribute('aria-label');
}
function openFilterMenu() {
  if (sideFilterOpen()) { closeSideFilter(); return; }
  openSideFilterMenu({
    hosts: hosts.authed(), hostFilter: hostFilter(), agents: knownAgents(), agentFilter: agentFilter(), agentName,
    partition: partitionNow(), archived: scope === 'archived', anchor: $('searchBox') || $('sideFilterBtn'), button: $('sideFilterBtn'),
    pick: setFilter, part: setPartition, reordered: () => renderSide(),
    toggleArchived: () => setSideScope(scope === 'archived' ? 'active' : 'archived'),
    importPage: () => import('./import.js').then((m) => m.openImportPage()).catch((e) => toast('无法导入历史会话', why(e))),
  });
}

// ---- order ------------------------------------------------------------------------------
export function applyLocalOrder(ids, at) {
  const when = at || stamp(state.overview?.orderAt);
  movedAt = Date.now();
  return editHosts((ov) => ({ ...ov, order: [...ids], orderAt: when }));
}

export async function saveOrder(ids) {
  const undo = applyLocalOrder(ids);
  const [main, ...others] = onlineHosts();
  if (!main) { undo(); toast('无法调整顺序', '电脑未连接'); return false; }
  try {
    const res = await api('/api/sessions/order', { order: ids }, main.slot);
    await Promise.all(others.map((e) => api('/api/sessions/order', { order: ids }, e.slot).catch(() => {})));
    if (Array.isArray(res?.order) && res.order.join() !== ids.join()) applyLocalOrder(res.order, res.orderAt);
    return true;
  } catch (e) {
    undo();
    toast('无法调整顺序', why(e));
    return false;
  }
}

// ---- reveal ------------------------------------------------------------------------------
// Something opened or expanded near an edge of the list scrolls smoothly into
// full view, two frames on (once the redraw has placed it), clear of the
// sticky archive bar and, on wide screens, of the fade at the bottom; not yet
// drawn, it is looked for once more later. A press, wheel or touch on the list
// cancels it.
const FADE_PX = 32;
const REVEAL_AGAIN_MS = 450;
const reveal = { run: 0, timer: 0 };
export function cancelReveal() {
  reveal.run++;
  clearTimeout(reveal.timer);
}
// `span` answers the first and last element to show, or nothing yet.
export function revealSpan(span) {
  cancelReveal();
  const run = reveal.run;
  const go = (again) => {
    if (run !== reveal.run) return;
    const list = $('list');
    const [first, last = first] = span() || [];
    if (!list || !first?.isConnected) {
      if (again) reveal.timer = setTimeout(() => go(false), REVEAL_AGAIN_MS);
      return;
    }
    const box = list.getBoundingClientRect();
    const bar = list.querySelector('.arch-bar');
    const top = box.top + (bar && bar !== first ? bar.getBoundingClientRect().height : 0);
    const bottom = box.bottom - (narrow.matches ? 0 : FADE_PX);
    const a = first.getBoundingClientRect().top;
    const b = last.getBoundingClientRect().bottom;
    let dy = 0;
    if (a < top) dy = a - top;
    else if (b > bottom) dy = Math.min(b - bottom, a - top);
    if (Math.abs(dy) >= 1) list.scrollBy({ top: dy, behavior: still.matches ? 'auto' : 'smooth' });
  };
  requestAnimationFrame(() => requestAnimationFrame(() => go(true)));
}
const rowEl = (id) => [...($('list')?.querySelectorAll('.row[data-sid]') || [])].find((el) => el.dataset.sid === id);
export const revealRow = (id) => { if (id) revealSpan(() => { const el = rowEl(id); return el ? [el] : null; }); };
// The session a pane opens: its folds open and its row in view.
export function revealSession(id) {
  ensureSessionVisible(id);
  revealRow(id);
}

// ---- first, last and reveal ------------------------------------------------------------
export function firstSession() {
  // `canOpen` tells whether a session that is not running can be resumed: a running one opens anyway.
  const f = drawnFamilies.find((x) => x.top.session && !x.top.creating && (x.top.live || x.top.canOpen !== false));
  return f?.top.session ?? null;
}
export function lastSession() {
  const id = load('vesk.last', null);
  const r = id && rowById(id);
  return r && matchesSideFilter(r) ? id : null;
}
export function ensureSessionVisible(id) {
  const r = rowById(id);
  if (!r) return;
  const top = r.parent ? rowById(r.parent, r.host) || r : r;
  if (r.parent && !kidsOpen.has(top.session)) syncKidsOpenForSession(id);
  const open = (key) => { if (isGroupClosed(key)) toggleGroupClosed(key, false); };
  // Inside a partition every fold is keyed under the partition's own key.
  const part = partitionNow();
  let pre = '';
  if (part && !top.pinned) {
    const pk = `part:${part}:${part === 'host' ? String(top.host) : sessionAgentOf(top) || ''}`;
    open(pk);
    pre = `${pk}::`;
  }
  const g = sessionGroupOf(top);
  if (top.pinned) open(PINNED_GROUP);
  else if (g) open(pre + g);
  else if (definedGroups().length) open(pre + UNGROUPED);
  const f = lastFamilies.find((x) => x.top === top);
  if (!top.pinned && !g && f?.earlier) earlierOpen.add(pre + UNGROUPED);
  renderSide();
}
// A session of another family opened: the sub-sessions expanded elsewhere fold again.
function closeOtherKids(id, fams) {
  const f = fams.find((x) => x.top.session === id || x.kids.some((k) => k.session === id));
  if (!f || ![...kidsOpen].some((top) => top !== f.top.session)) return;
  const keep = kidsOpen.has(f.top.session);
  kidsOpen.clear();
  if (keep) kidsOpen.add(f.top.session);
  storeJSON('vesk.kidsOpen', [...kidsOpen]);
}
export function syncKidsOpenForSession(id) {
  const r = rowById(id);
  if (!r?.parent) return;
  // Opening a session of another family closes the others.
  kidsOpen.clear();
  kidsOpen.add(r.parent);
  storeJSON('vesk.kidsOpen', [...kidsOpen]);
}

// ---- collapse and width -------------------------------------------------------------------
export function toggleSide(shut = !$('app')?.classList.contains('side-shut'), persist = true) {
  const app = $('app');
  if (!app) return;
  app.classList.toggle('side-shut', shut);
  call('split.onManualSideToggle');
  if (persist && !call('split.isPopout')) storeSet('vesk.sideShut', shut ? '1' : '0');
  if (!shut && pending) renderSide();
}
// A short landscape screen (a phone on its side) keeps its height for the
// conversation: the side bar folds away while it lasts, nothing stored.
let shutForShort = false;
export function collapseSideIfShortLandscape() {
  const app = $('app');
  if (!app || narrow.matches || call('split.isPopout')) return;
  if (isShortLandscape()) {
    if (!app.classList.contains('side-shut')) { shutForShort = true; toggleSide(true, false); }
  } else if (shutForShort) {
    shutForShort = false;
    if (storeGet('vesk.sideShut') !== '1') toggleSide(false, false);
  }
}

function wireGrip() {
  const grip = $('sideGrip');
  const side = $('side');
  if (!grip || !side) return;
  const w = Number(storeGet('vesk.sideWidth'));
  if (w >= 200 && w <= 520) document.documentElement.style.setProperty('--side-w', `${w}px`);
  grip.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    grip.setPointerCapture?.(e.pointerId);
    const move = (ev) => document.documentElement.style.setProperty('--side-w', `${Math.max(200, Math.min(520, ev.clientX))}px`);
    const up = () => {
      grip.removeEventListener('pointermove', move);
      storeSet('vesk.sideWidth', String(Math.round(side.getBoundingClientRect().width)));
    };
    grip.addEventListener('pointermove', move);
    grip.addEventListener('pointerup', up, { once: true });
  });
  grip.addEventListener('dblclick', () => { document.documentElement.style.removeProperty('--side-w'); storeSet('vesk.sideWidth', ''); });
}

// ---- events ---------------------------------------------------------------------------------
const rowOfEl = (el) => {
  const sid = el.dataset.sid;
  const host = Number(el.dataset.host);
  return sid ? (state.overview?.sessions || []).find((r) => r.session === sid && (!host || r.host === host)) || null : null;
};
const archOfEl = (el) => archivedItems().find((x) => x.session === el.dataset.sid && String(x.host) === el.dataset.host) || null;

function openRow(el, e) {
  if (el.dataset.archived) {
    const x = archOfEl(el);
    if (x) openArchivedSession(x, !!(e.metaKey || e.altKey || e.ctrlKey));
    return;
  }
  if (el.dataset.trust) { call('thread.go', el.dataset.trust); return; }
  const sid = el.dataset.sid;
  if (!sid) return;
  if (e.metaKey || e.altKey || e.ctrlKey) call('split.openOther', sid);
  else call('split.openFocus', sid);
  if (narrow.matches) setMenu(false);
}

// The confirmation the banner leads to: the first one as the list stands
// (loose folders on top, then the families drawn, then those folded away),
// among the rows the filters leave.
function firstWaiting() {
  const loose = trustList().find((t) => !trustUnder.has(t.key));
  if (loose) return { trust: loose };
  const drawn = new Set(drawnFamilies);
  for (const f of [...drawnFamilies, ...shownFamilies.filter((x) => !drawn.has(x))]) {
    if (kidLevel(f.top) === 3) return { sid: f.top.session };
    if (f.trusts.length) return { trust: f.trusts[0] };
    const k = orderKids(f.kids).find((x) => kidLevel(x) === 3);
    if (k) return { sid: k.session };
  }
  return null;
}

function onClick(e) {
  if (drag.swallowClick() || swipeSwallow()) { e.preventDefault(); return; }
  if (swipe && !e.target.closest('.swipe-acts')) { e.preventDefault(); closeSwipe(); return; }
  const t = e.target;
  const act = t.closest('[data-act]')?.dataset.act;
  const row = t.closest('.row');
  if (act === 'back-active') { setSideScope('active'); return; }
  if (act === 'first-waiting') {
    const w = firstWaiting();
    if (w?.sid) call('split.openFocus', w.sid);
    else if (w?.trust) location.hash = `#${w.trust.key}`;
    return;
  }
  if (row && act === 'pin') { e.stopPropagation(); const r = rowOfEl(row); if (r) togglePin(r); return; }
  if (row && act === 'kid') { e.stopPropagation(); const r = rowOfEl(row); if (r) call('create.openNewSubsession', r); return; }
  if (act === 'arch-kids' || act === 'arch-page') {
    const el = t.closest('[data-act]');
    const k = act === 'arch-page' ? el.dataset.fam : `${(row?.dataset.host) || ''}:${row?.dataset.sid || row?.dataset.live || ''}`;
    const n = archKidsShown.get(k) || 0;
    if (act === 'arch-page') archKidsShown.set(k, n + ARCH_STEP);
    else if (n) archKidsShown.delete(k); else archKidsShown.set(k, ARCH_FIRST);
    renderSide();
    return;
  }
  if (row && act === 'live-parent') { setSideScope('active'); call('split.openFocus', row.dataset.live); return; }
  if (row && act === 'restore') { const x = archOfEl(row); if (x) restoreArchivedSession(x, true); return; }
  if (row && act === 'archived-menu') { const x = archOfEl(row); const b = t.getBoundingClientRect(); if (x) openArchivedMenu(x, { x: b.left, y: b.bottom }); return; }
  if (act === 'part-new') {
    e.stopPropagation();
    call('create.openNewOnHost', Number(t.closest('[data-act]').dataset.slot));
    if (narrow.matches) setMenu(false);
    return;
  }
  const head = t.closest('.sec-head');
  if (head?.dataset.sec) {
    if (act === 'group-menu') { const b = t.getBoundingClientRect(); openGroupMenu(head.dataset.group, { x: b.left, y: b.bottom }, head.dataset.sec); return; }
    foldSection(head.dataset.sec);
    return;
  }
  const more = t.closest('.kids-more');
  if (more) {
    const id = more.dataset.top;
    if (kidsOpen.has(id)) kidsOpen.delete(id); else kidsOpen.add(id);
    storeJSON('vesk.kidsOpen', [...kidsOpen]);
    renderSide();
    return;
  }
  const fold = t.closest('.earlier-fold');
  if (fold) {
    const k = fold.dataset.fold;
    if (earlierOpen.has(k)) earlierOpen.delete(k); else earlierOpen.add(k);
    renderSide();
    return;
  }
  if (row) openRow(row, e);
}

// On touch screens the fold waits out a second tap, which renames the group;
// an opened section is scrolled into view.
let foldTimer = 0;
function foldSection(key) {
  const run = () => {
    if (toggleGroupClosed(key)) return;
    const list = $('list');
    const head = [...(list?.querySelectorAll('.sec-head[data-sec]') || [])].find((el) => el.dataset.sec === key);
    if (!head) return;
    let last = head;
    while (last.nextElementSibling && !last.nextElementSibling.classList.contains('sec-head')) last = last.nextElementSibling;
    revealSpan(() => [head, last]);
  };
  clearTimeout(foldTimer);
  if (touch.matches) foldTimer = setTimeout(run, 150); else run();
}

function onContext(e) {
  const row = e.target.closest('.row');
  const head = e.target.closest('.sec-head.group');
  if (!row && !head) return;
  e.preventDefault();
  if (head) { openGroupMenu(head.dataset.group, { x: e.clientX, y: e.clientY }, head.dataset.sec); return; }
  if (row.dataset.archived) { const x = archOfEl(row); if (x) openArchivedMenu(x, { x: e.clientX, y: e.clientY }); return; }
  const r = rowOfEl(row);
  if (r) openRowMenu(r, { x: e.clientX, y: e.clientY });
}

function onDouble(e) {
  if (narrow.matches) return;
  const head = e.target.closest('.sec-head.group');
  if (head) { clearTimeout(foldTimer); startInlineGroupRename(head.dataset.group, head.dataset.sec); return; }
  const row = e.target.closest('.row');
  if (!row || row.dataset.archived) return;
  const r = rowOfEl(row);
  if (r) openRename(r);
}

function onKey(e) {
  if (e.target.tagName === 'INPUT') return;
  if (e.key !== 'Enter' && e.key !== ' ') return;
  const row = e.target.closest('.row, .sec-head');
  if (!row || e.target !== row) return;
  e.preventDefault();
  // The modifiers ride along: Alt or Control with Enter opens another pane, as with a click.
  row.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true,
    altKey: e.altKey, ctrlKey: e.ctrlKey, metaKey: e.metaKey, shiftKey: e.shiftKey }));
}

export function wireSide() {
  const list = $('list');
  if (!list) return;
  list.addEventListener('click', onClick);
  wireHold(list);
  for (const ev of ['pointerdown', 'wheel', 'touchstart']) list.addEventListener(ev, cancelReveal, { passive: true });
  wireSwipe(list, (el) => rowById(el.dataset.sid));
  list.addEventListener('contextmenu', onContext);
  list.addEventListener('dblclick', onDouble);
  list.addEventListener('keydown', onKey);
  list.addEventListener('scroll', closeGroupMenu, { passive: true });
  // Phones: a held finger opens a group's or an archived row's menu sheet.
  wireLongPress(list, '.sec-head.group, .arch-row[data-archived]', (el) => {
    if (el.dataset.group) { navigator.vibrate?.(10); openGroupMenu(el.dataset.group, null, el.dataset.sec); return; }
    const x = archOfEl(el);
    if (x) openArchivedMenu(x);
  });
  // Rows being created are no part of the saved order.
  drag.setup({ list, rowOf: rowOfEl, families: () => shownFamilies.filter((f) => !f.top.creating), render: () => renderSide({ force: true }) });
  $('sideFilterBtn')?.addEventListener('click', (e) => { e.stopPropagation(); openFilterMenu(); });
  if ($('sideFilterBtn') && !$('sideFilterBtn').firstChild) $('sideFilterBtn').append(icon('slidersHorizontal'));
  wireGrip();
  // A pop-out window starts with its side bar collapsed; the main window's choice stands there.
  if (call('split.isPopout') ? !narrow.matches : storeGet('vesk.sideShut') === '1' && !narrow.matches) $('app')?.classList.add('side-shut');
  collapseSideIfShortLandscape();
  shortLandscape.addEventListener('change', collapseSideIfShortLandscape);
  document.addEventListener('keydown', (e) => {
    // In a pop-out too; only the main window's choice is stored.
    if ((e.metaKey || e.ctrlKey) && !e.altKey && e.key.toLowerCase() === 'b' && !narrow.matches) {
      e.preventDefault();
      toggleSide();
    }
  });
  on('render:side', () => renderSide());
  // Once every host has answered, a stored partition with nothing to part is
  // forgotten, so it does not come back unasked when a host or agent is added.
  on('live:booted', () => {
    if (partitionPref() && !partitionNow()) { storeSet('vesk.sidePartition', ''); syncFilterButton(); }
  });
  narrow.addEventListener?.('change', renderFoot);
  // The focused pane changed or its session did: the capsule follows it.
  on('render:header', () => renderSideQuota());
  on('host:overview', () => { if (scope === 'archived') maybeRefreshArchive(); });
  syncFilterButton();
  renderSide();
}

provideAll({
  'side.render': renderSide,
  'side.move': (ms = 1500) => { movedAt = Date.now() - 1500 + ms; },
  'side.toggle': toggleSide,
  'side.applyLocalOrder': applyLocalOrder,
  'side.saveOrder': saveOrder,
  'side.kidsOf': kidsOf,
  'side.groupSecOf': groupSecOf,
  'side.ensureSessionVisible': ensureSessionVisible,
  'side.syncKidsOpen': syncKidsOpenForSession,
  'side.firstSession': firstSession,
  'side.revealSession': revealSession,
  'side.cancelReveal': cancelReveal,
  'side.flush': () => { if (pending) renderSide(); },
  'sideFilter.getAgentFilter': agentFilter,
  'sideFilter.sessionAgentOf': sessionAgentOf,
  'side.severalHosts': severalHostsShown,
  'sideFilter.setSideScope': setSideScope,
  'sideFilter.scope': sideScope,
});
