// The one place that orders sessions: the side bar, the sub-session bar and
// the row operations all ask this module. The order is the user's: new
// sessions come in at the top, then stay put; nothing moves because a
// session became busy. Pure functions, no DOM.

export const ACTIVE_MS = 72 * 3600 * 1000;

// Urgency of a row: 4 stopped on an error, 3 waiting, 2 busy, 1 done and unread.
export const stoppedOn = (r) => !!(r?.stopped && r.live && (r.status || 'idle') === 'idle');
export function kidLevel(r) {
  if (!r) return 0;
  if (stoppedOn(r)) return 4;
  if (r.live && r.status === 'waiting') return 3;
  if (r.live && r.status === 'busy') return 2;
  return r.unread ? 1 : 0;
}
export const working = (r) => kidLevel(r) > 1;
export const needsAttention = (r) => kidLevel(r) > 0 || !!r?.opening;

// The first time this page saw a row without history: its `at` then, fixed
// afterwards, so that a status change does not make it jump.
const firstSeen = new Map();
export function touchOf(r) {
  if (r.touched) return r.touched;
  if (r.made) return r.made;
  const k = r.key || r.session;
  if (!firstSeen.has(k)) firstSeen.set(k, r.at || 0);
  return firstSeen.get(k);
}
export const activeAt = (r) => Math.max(touchOf(r), r.live ? 0 : r.at || 0);

// Family: { top, kids, trusts }.
export function groupTouch(f) {
  let t = activeAt(f.top);
  for (const k of f.kids || []) t = Math.max(t, k.touched || 0, k.live ? 0 : k.at || 0);
  return t;
}
export const groupProtected = (f) =>
  !!(f.top.pinned || f.trusts?.length || needsAttention(f.top) || (f.kids || []).some(needsAttention));

const idOf = (f) => f.top.session || '';

// Splits families into active ones (in the user's order) and earlier ones
// (untouched for three days, newest first).
export function partitionGroups(families, order = [], now = Date.now(), noEarlier = false) {
  const rank = new Map();
  for (const id of order) if (!rank.has(id)) rank.set(id, rank.size);
  const active = [];
  const earlier = [];
  for (const f of families) {
    f.touch = groupTouch(f);
    f.protected = groupProtected(f);
    f.earlier = !noEarlier && !f.protected && now - f.touch > ACTIVE_MS;
    (f.earlier ? earlier : active).push(f);
  }
  // The newest ordered family per pinned state: anything newer and unordered enters on top.
  const newest = { true: -Infinity, false: -Infinity };
  for (const f of active) if (rank.has(idOf(f))) newest[!!f.top.pinned] = Math.max(newest[!!f.top.pinned], f.touch);
  const cls = (f) => {
    if (f.top.creating) return -1;
    const id = idOf(f);
    if (!id) return 0;
    if (rank.has(id)) return 1;
    if (rank.size && f.touch > newest[!!f.top.pinned]) return 0;
    return 2;
  };
  for (const f of active) f.cls = cls(f);
  active.sort((a, b) => (!!b.top.pinned - !!a.top.pinned) || (a.cls - b.cls)
    || (a.cls === 1 ? rank.get(idOf(a)) - rank.get(idOf(b)) : b.touch - a.touch));
  earlier.sort((a, b) => b.touch - a.touch);
  return { active, earlier };
}

// The same rules as one ordered list (active first, then earlier).
export const orderGroups = (families, order, now, noEarlier) => {
  const { active, earlier } = partitionGroups(families, order, now, noEarlier);
  return [...active, ...earlier];
};

// Sub-sessions: newest first, then rows being created, working ones, the rest.
export function orderKids(kids) {
  const byAge = [...kids].sort((a, b) => (b.made || touchOf(b)) - (a.made || touchOf(a)));
  const band = (r) => (r.creating ? 0 : working(r) ? 1 : 2);
  return byAge.map((r, i) => [r, i]).sort((a, b) => band(a[0]) - band(b[0]) || a[1] - b[1]).map(([r]) => r);
}

// Which sub-sessions show and what the closing line says. `keep` ids stay
// visible even when collapsed (the focused session, the row being dragged).
export function showKids(ordered, open, word = '', keep = new Set()) {
  if (word) return { shown: ordered, hidden: 0, line: null };
  if (open) {
    const wouldHide = ordered.some((r) => !(working(r) || r.unread || keep.has(r.session)));
    return { shown: ordered, hidden: 0, line: wouldHide ? '收起' : null };
  }
  const shown = ordered.filter((r) => working(r) || r.unread || keep.has(r.session));
  const hidden = ordered.length - shown.length;
  return { shown, hidden, line: hidden ? `其余 ${hidden} 个子会话` : null };
}

// Pills of the sub-session bar: waiting, stopped, busy, then newest first.
const pillRank = (level) => (level === 4 ? 2.5 : level);
export function orderPills(items) {
  return [...items].sort((a, b) => pillRank(b.level) - pillRank(a.level) || (b.made || 0) - (a.made || 0));
}

// A dragged top-level row dropped at slot `insertAt` of the shown ids. Null
// when it would land where it already is; ids of the saved order that are not
// shown (other hosts, filters) follow in their old order.
export function reorderIds(activeIds, fullOrder, moveId, insertAt) {
  const from = activeIds.indexOf(moveId);
  if (from >= 0 && (insertAt === from || insertAt === from + 1)) return null;
  const ids = activeIds.filter((id) => id !== moveId);
  const at = from >= 0 && insertAt > from ? insertAt - 1 : insertAt;
  ids.splice(Math.max(0, Math.min(at, ids.length)), 0, moveId);
  const seen = new Set(ids);
  for (const id of fullOrder || []) if (!seen.has(id)) { seen.add(id); ids.push(id); }
  return ids;
}

// Pinned rows stay in the first slots, unpinned ones after them.
export function clampPinSlot(pinnedFlags, movePinned, insertAt) {
  const n = pinnedFlags.filter(Boolean).length;
  return movePinned ? Math.min(insertAt, n) : Math.max(insertAt, n);
}
