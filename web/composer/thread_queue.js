// Pending messages: what this page sent that the transcript has not shown
// yet. One list per session shared by every pane, kept across reloads,
// confirmed by the items that arrive, and reconciled with the service's
// queue of messages typed during a turn.
import { call, emit } from '../core/bus.js';
import { panes } from '../core/state.js';
import { escapePath, findPaths, isPicture } from '../thread/file_refs.js';
import { load, storeJSON } from '../ui/ui.js';

const STORE = 'vesk.pending';
const RESTORE_MS = 6 * 3600 * 1000;
export const pending = new Map();  // session → [message]

export const waitingListFor = (sid) => pending.get(sid) || [];
const listOf = (sid) => { let l = pending.get(sid); if (!l) pending.set(sid, (l = [])); return l; };
export const shownEnd = (sid) => {
  for (const p of panes.values()) if (p.current === sid && p.loaded) return p.end;
  return undefined;
};

// A slash command: "/" + letter + letters, digits, _ : . - then blank or end.
export const isCommand = (text) => /^\/[A-Za-z][\w:.-]*(\s|$)/.test(String(text || '').trim());

export function push(sid, msg) {
  const m = { text: '', at: Date.now(), from: shownEnd(sid), idle: false, parts: null, pics: [], sent: false, ...msg };
  listOf(sid).push(m);
  return m;
}

export function remove(sid, m) {
  const l = pending.get(sid);
  if (!l) return false;
  const i = l.indexOf(m);
  if (i < 0) return false;
  l.splice(i, 1);
  if (!l.length) pending.delete(sid);
  return true;
}

// Another module hands a message over (a session just created).
export function carryPending(sid, entry) {
  const m = push(sid, entry);
  savePending();
  redraw(sid);
  return m;
}

export function savePending() {
  const out = {};
  for (const [sid, l] of pending) {
    const keep = l.filter((m) => m.sent && m.from !== undefined && !m.dropped && !m.taken).map((m) => ({
      text: m.text, from: m.from, at: m.at, idle: !!m.idle, queued: !!m.queued, lost: !!m.lost,
      parts: m.parts || null, pics: (m.pics || []).map((p) => ({ thumb: p.thumb || '', path: p.path || '' })),
      qid: m.qid || '', serverQueue: !!m.serverQueue,
    }));
    if (keep.length) out[sid] = keep;
  }
  storeJSON(STORE, out);
}

export function restorePendingFromStorage(now = Date.now()) {
  const all = load(STORE, {});
  for (const [sid, l] of Object.entries(all || {})) {
    if (!Array.isArray(l)) continue;
    for (const m of l) if (m && now - (m.at || 0) < RESTORE_MS) listOf(sid).push({ ...m, sent: true, restored: true });
  }
}

// The ways a picture's path can be written into a text: as it is, with
// forward slashes, escaped for a shell, and each of those quoted.
function pathForms(path) {
  const forms = new Set([path, path.replace(/\\/g, '/'), escapePath(path)]);
  for (const f of [...forms]) { forms.add(`"${f}"`); forms.add(`'${f}'`); }
  return [...forms].sort((a, b) => b.length - a.length);
}

// Texts compared without picture placeholders, tokens, paths and blanks.
// `anyPics`: also every picture path of the text (the host may have written
// the pictures of a message under paths of its own).
export function plain(text, pics = [], anyPics = false) {
  let s = String(text || '').trim().replace(/^!\s+/, '! ');
  s = s.replace(/\[Image #\d+\]/g, '').replace(/\[\u2007+图片 \d+\]/g, '');
  for (const p of pics) {
    if (!p?.path) continue;
    for (const v of pathForms(p.path)) s = s.split(v).join('');
  }
  if (anyPics) for (const hit of findPaths(s).filter((x) => isPicture(x.path)).reverse()) s = s.slice(0, hit.start) + s.slice(hit.end);
  return s.replace(/\s+/g, '');
}
const picCountOf = (m) => Math.max(m.pics?.length || 0, (m.parts || []).filter((p) => p.image).length,
  (String(m.text || '').match(/\[Image #\d+\]/g) || []).length);
// An item's pictures: its count when it has one, else the larger of its
// placeholders and the message's picture paths its text names (else the
// picture paths it names at all).
function itemPics(it, m) {
  const n = it.pics?.length ?? (typeof it.images === 'number' ? it.images : it.images?.length);
  if (n != null) return n;
  const t = String(it.text || '');
  const marks = (t.match(/\[Image #\d+\]/g) || []).length;
  const named = (m?.pics || []).filter((p) => p?.path && pathForms(p.path).some((f) => t.includes(f))).length;
  if (marks || named) return Math.max(marks, named);
  return findPaths(t).filter((x) => isPicture(x.path)).length;
}

// A transcript item's offset: the integer part of its id.
export const offsetOf = (it) => {
  const n = Number(String(it?.id ?? '').split('.')[0]);
  return it?.id != null && String(it.id) !== '' && Number.isFinite(n) ? n : undefined;
};
// Only items written at or after the send's offset can be that message; an
// item without an offset cannot be placed and confirms nothing that has one.
const after = (m, it) => m.from === undefined || (offsetOf(it) ?? -1) >= m.from;

// Whether transcript item `it` (a user item) is `m`.
export function matchesWaiting(m, it) {
  if (!after(m, it)) return false;
  const n = picCountOf(m);
  const want = plain(m.text, m.pics).slice(0, 200);
  const got = plain(it.text, m.pics, n > 0);
  if (!want) return !got && n === itemPics(it, m);
  if (n > 0) return itemPics(it, m) === n && got.includes(want);
  return got.startsWith(want);
}

// A batch of transcript items arrived for `sid`: drop what they confirm. A
// user item confirms the first message it matches, and releases every queued
// message sent before it whose text it carries.
// The stored message shows the pictures its bubble showed, from their local
// copies, instead of waiting for the host to send them again.
function lendPics(sid, m, it) {
  const n = Number(it.images) || it.pics?.length || 0;
  if (!n || n !== m.pics?.length) return;
  m.pics.forEach((p, i) => { if (p?.thumb) call('said.recordPic', sid, String(it.id), i, { preview: p.thumb }); });
}

// User items that confirmed a message, by session: a batch read again (the
// whole loaded thread, a catch-up) must not let one confirm a second message.
const claimed = new Map();  // session → Set of item ids
const isUser = (it) => it.kind === 'user' || it.role === 'user' || it.type === 'user';
const claim = (sid, it) => {
  let s = claimed.get(sid);
  if (!s) claimed.set(sid, (s = new Set()));
  if (it.id != null) s.add(String(it.id));
};

// `m` is the message of user item `it`: it goes, and the messages sent after
// it that were still to come before that item reached the page now start
// past it. Else, once the claim is forgotten (a reload), that item answered
// would count for one of them.
function settle(sid, m, it) {
  const l = pending.get(sid) || [];
  const at = l.indexOf(m);
  const off = offsetOf(it);
  if (off !== undefined && at >= 0) for (const x of l.slice(at + 1)) if (x.from !== undefined && x.from <= off) x.from = off + 1;
  remove(sid, m);
}

export function confirmByItems(sid, items) {
  const l = pending.get(sid);
  if (!l?.length || !items?.length) return false;
  let changed = false;
  const mine = claimed.get(sid);
  const unclaimed = [];
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    if (!isUser(it)) continue;
    const m = l.find((x) => !x.queued && matchesWaiting(x, it)) || l.find((x) => matchesWaiting(x, it));
    if (m) { lendPics(sid, m, it); settle(sid, m, it); claim(sid, it); changed = true; } else if (!mine?.has(String(it.id))) unclaimed.push(i);
    const got = plain(it.text);
    for (const q of l.filter((x) => x.queued && after(x, it))) {
      const want = plain(q.text, q.pics).slice(0, 200);
      if (want && got.includes(want)) { remove(sid, q); changed = true; }
    }
  }
  // The agent answered a user item that matches nothing (the transcript keeps
  // the message in another form): it was something sent then.
  for (const i of unclaimed) {
    const it = items[i];
    const m = l.find((x) => !x.queued && !x.dropped && !x.taken && x.from !== undefined && after(x, it));
    if (!m || !repliedTo(items, i)) continue;
    settle(sid, m, it);
    claim(sid, it);
    changed = true;
  }
  if (changed) { savePending(); redraw(sid); }
  return changed;
}

// A `text` or `tool` item follows the user item at `at` before the next user item.
function repliedTo(items, at) {
  for (let i = at + 1; i < items.length; i++) {
    const x = items[i];
    if (isUser(x)) return false;
    if (x.kind === 'text' || x.kind === 'tool') return true;
  }
  return false;
}

// A question answered from the composer: the result's answer texts confirm
// the message that carried the answer.
export function confirmByAnswer(sid, texts) {
  const l = pending.get(sid);
  if (!l?.length || !texts?.length) return false;
  const answers = texts.map((t) => plain(t)).filter(Boolean);
  const m = l.find((x) => {
    const t = plain(x.text, x.pics);
    return t && answers.some((a) => a === t || (t.length >= 200 && a.startsWith(t.slice(0, 200))));
  });
  if (!m) return false;
  remove(sid, m);
  savePending();
  redraw(sid);
  return true;
}

// The first pending message a queue item names (its text, or the same with
// "!" in front for a shell line).
function queuedMatch(l, it, test) {
  const probe = { ...it, kind: 'user' };
  const bang = { ...probe, text: `!${it.text || ''}` };
  return l.find((m) => test(m) && (matchesWaiting(m, probe) || matchesWaiting(m, bang)));
}

// A `queued` item: the message waits in the agent's queue.
export function markQueued(sid, it) {
  const l = pending.get(sid);
  const m = l && queuedMatch(l, it, (x) => !x.queued);
  if (!m) return null;
  Object.assign(m, { queued: true, lost: false, sent: true });
  savePending();
  redraw(sid);
  return m;
}
// A `unqueued` item: the agent handed the queued message back; the caller
// puts it into the input.
export function takeUnqueued(sid, it) {
  const l = pending.get(sid);
  return (l && (queuedMatch(l, it, (x) => x.queued) || queuedMatch(l, it, (x) => !x.taken))) || null;
}
// A `dequeued` item: the agent took the first queued message sent before it.
export function markDequeued(sid, it) {
  const l = pending.get(sid);
  const off = offsetOf(it);
  const m = l?.find((x) => x.queued && (x.from === undefined || off === undefined || x.from <= off));
  if (!m) return null;
  const t = typeof it.time === 'number' ? it.time : Date.parse(it.time || '');
  Object.assign(m, { queued: false, idle: true, sent: true, lost: false, qid: '' });
  if (Number.isFinite(t)) m.at = t;
  savePending();
  redraw(sid);
  return m;
}
// A message sent while the session was idle still waits for its turn.
export const idleWaiting = (sid) => waitingListFor(sid).some((m) => m.sent && m.idle && !m.queued && !m.lost && !m.dropped);

// The service's queue: {queued: [{id, text, at}], dispatched: [id]}.
export function syncServerQueue(sid, queued = [], dispatched = []) {
  let changed = false;
  const l = listOf(sid);
  const byId = new Map(queued.map((q) => [q.id, q]));
  const taken = new Set(dispatched);
  const watch = [];
  for (const m of [...l]) {
    if (!m.qid) continue;
    if (byId.has(m.qid)) {
      if (!m.queued || !m.sent || m.lost) { Object.assign(m, { queued: true, sent: true, lost: false }); changed = true; }
      byId.delete(m.qid);
    } else if (taken.has(m.qid)) {
      const end = shownEnd(sid);
      Object.assign(m, { queued: false, idle: true, sent: true, lost: false, qid: '' });
      if (end !== undefined) m.from = m.from === undefined ? end : Math.min(m.from, end);
      watch.push(m);
      changed = true;
    } else {
      remove(sid, m);
      changed = true;
    }
  }
  for (const q of byId.values()) {
    const want = plain(q.text);
    // A bubble the user or the agent took back is out of the queue, whatever its text.
    const m = l.find((x) => !x.qid && !x.taken && !x.dropped && (want ? plain(x.text) === want : x.text === q.text));
    if (m) Object.assign(m, { qid: q.id, queued: true, sent: true, serverQueue: true });
    else l.push({ text: q.text, at: q.at || Date.now(), from: shownEnd(sid), idle: false, sent: true, queued: true, qid: q.id, serverQueue: true, pics: [] });
    changed = true;
  }
  if (!l.length) pending.delete(sid);
  if (changed) { savePending(); redraw(sid); }
  // Taken by the agent, it must still show in the transcript in time.
  for (const m of watch) call('composer.watchLost', sid, m);
  return changed;
}

const isPlainCommand = (m) => isCommand(m.text) && !/^\/compact\b/.test(String(m.text).trim());
const runningTurn = (row) => !!(row?.live && row.status === 'busy' && !row.caps?.fernhop);

// Messages that can no longer be confirmed (drawn again with the dock):
// while the session is idle or not live, restored ones without queue id
// older than 15 s and slash commands older than 30 s are dropped; while a
// turn runs, restored ones lose their lost mark and are watched again.
// Answers whether anything changed.
export function dropStale(sid, row, watch, now = Date.now()) {
  const l = pending.get(sid);
  if (!l?.length) return false;
  const running = runningTurn(row);
  // A session waiting on a prompt, or busy without telling its steps, may still take them.
  const over = !row?.live || row.status === 'idle';
  let changed = false;
  for (const m of [...l]) {
    if (over && !m.qid && m.sent && ((m.restored && now - m.at > 15000) || (isPlainCommand(m) && now - m.at > 30000))) {
      remove(sid, m);
      changed = true;
    } else if (running && m.restored && m.lost) {
      m.lost = false;
      changed = true;
      watch?.(sid, m);
    }
  }
  if (changed) { savePending(); redraw(sid); }
  return changed;
}

// After a page is applied: every sent, unqueued message is watched again
// (slash commands other than "/compact" are not).
export function resumePendingWatchFor(sid, watch) {
  const l = pending.get(sid);
  if (!l?.length) return;
  const end = shownEnd(sid);
  let changed = false;
  for (const m of l) {
    if (m.from === undefined && end !== undefined && m.sent) { m.from = end; changed = true; }
    if (m.sent && !m.queued && !m.lost && !isPlainCommand(m)) watch(sid, m);
  }
  if (changed) savePending();
}

export function resumeWatch(sid, row, watch, now = Date.now()) {
  dropStale(sid, row, null, now);
  resumePendingWatchFor(sid, watch);
}

export function redraw(sid) {
  for (const p of panes.values()) if (p.current === sid) {
    if (call('thread.render', p) === undefined) emit('pending:changed', { session: sid, pane: p });
  }
  emit('render:dock');
}
