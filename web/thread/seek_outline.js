// The pieces of the conversation finder below the page: query terms,
// matching, the entries a finder walks, the outline's points with their tags,
// the per-session outline cache and the phone rail. `seek` draws the rest;
// nothing here touches the page until a rail is attached.

// A-Z folded to lower case only, as the service's search folds.
export const lower = (s) => String(s ?? '').replace(/[A-Z]/g, (c) => c.toLowerCase());

// The query split at white space.
export const terms = (q) => String(q ?? '').split(/\s+/).filter(Boolean);

// Kinds a person said themselves: scope "仅我" keeps only these.
export const isMineSearchKind = (kind) => kind !== 'reply' && kind !== 'peer' && kind !== 'wake';

// The offset of an item id ("1234.0" → 1234); NaN when it has none.
export function offOf(id) {
  if (typeof id === 'number') return id;
  const m = /^(\d+)/.exec(String(id ?? ''));
  return m ? Number(m[1]) : NaN;
}

// Every occurrence of every term in `text`, sorted, when the text holds
// all of them; else none.
export function findRanges(text, words) {
  const hay = lower(text);
  const out = [];
  for (const w of words) {
    const lw = lower(w);
    if (!lw) continue;
    let found = false;
    for (let i = hay.indexOf(lw); i >= 0; i = hay.indexOf(lw, i + lw.length)) {
      out.push([i, i + lw.length]);
      found = true;
    }
    if (!found) return [];
  }
  return out.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
}

// The entries of a search, one per match, in offset order.
// hits: the service's find hits ({off, start, turn, n, kind}), or null for a
// search of the rendered blocks only; blocks: the rendered searchable blocks
// ({off, kind, turn, start, text}). With scope "mine" only the kinds a person
// said become entries; `total` counts every kind.
export function entriesOf({ hits, blocks, words, scope = 'mine' }) {
  const byOff = new Map();
  for (const b of blocks || []) {
    if (!byOff.has(b.off)) byOff.set(b.off, []);
    byOff.get(b.off).push(b);
  }
  const all = [];
  const add = (base, ranges, count) => {
    if (ranges.length) {
      ranges.forEach((r, k) => all.push({ ...base, k, range: r }));
    } else {
      for (let k = 0; k < count; k++) all.push({ ...base, k, range: null });
    }
  };
  if (hits) {
    for (const hit of hits) {
      const base = { off: hit.off, start: hit.start ?? hit.off, turn: hit.turn ?? 0, kind: hit.kind };
      const shown = byOff.get(hit.off) || [];
      const ranges = shown.flatMap((b) => findRanges(b.text, words).map((r) => ({ block: b, at: r })));
      add(base, ranges, Math.max(1, hit.n || 0));
    }
  } else {
    for (const b of blocks || []) {
      const ranges = findRanges(b.text, words).map((r) => ({ block: b, at: r }));
      add({ off: b.off, start: b.start ?? b.off, turn: b.turn ?? 0, kind: b.kind }, ranges, 0);
    }
  }
  all.sort((a, b) => a.off - b.off || a.k - b.k);
  const entries = scope === 'mine' ? all.filter((e) => isMineSearchKind(e.kind)) : all;
  return { entries, total: all.length };
}

// Where a fresh search starts: the first match between the first and the
// last visible turns, else the last one above the top, else the first.
// `at` gives an entry's turn (default its number; the page passes the
// turn's start offset, which rendered turns carry).
export function startIndex(entries, firstTurn, lastTurn, at = (e) => e.turn) {
  if (!entries.length) return -1;
  const inView = entries.findIndex((e) => at(e) >= firstTurn && at(e) <= lastTurn);
  if (inView >= 0) return inView;
  let above = -1;
  entries.forEach((e, i) => { if (at(e) < firstTurn) above = i; });
  return above >= 0 ? above : 0;
}

// The same match across a re-count: same item, same number in it.
export function sameEntry(entries, was) {
  if (!was) return -1;
  return entries.findIndex((e) => e.off === was.off && e.k === was.k);
}

// The counter: "<i>/<total>" with "+" when the service has more.
export const counterText = (index, shown, more) => `${shown ? index + 1 : 0}/${shown}${more ? '+' : ''}`;

// --- outline points -----------------------------------------------------------

// "[Image #N]" marks as words; a text of only pictures is "图片".
export function picWords(text) {
  let s = String(text ?? '').replace(/\[Image #?\d*$/, '');
  const only = /^\s*(?:\[Image #\d+\]\s*)+$/.test(s);
  if (only) return '图片';
  s = s.replace(/\[Image #(\d+)\]/g, (_, n) => ` 图片${n} `);
  return s.replace(/[ \t]+/g, ' ').trim();
}

// A sender's name short enough for a tag.
export function shortPeer(name) {
  let n = String(name ?? '').trim();
  if (n.length > 16 && n.includes(' · ')) n = n.slice(n.lastIndexOf(' · ') + 3);
  if (n.length > 16) n = `${n.slice(0, 15)}…`;
  return n;
}

const REPORT_WORDS = ['完成', '已完成', '提问', '追问', '请确认', '待确认', '做不下去', '阻塞', '受阻', '报错', '失败',
  '进度', '进展', '结果', '结论', '总结'];
const LEADS = /^(?:汇报|回报|同步)(?:向主会话[^：:]*|[^：:]*一下|[^：:]*如下)?[：:]\s*/;

function cleanLine(line) {
  return picWords(line.replace(/^\s*(?:[-*+]\s+|\d+[.)]\s+)/, '').replace(/\*\*/g, '')).trim();
}

function cut(s, n = 80) {
  const chars = [...s];
  return chars.length > n ? `${chars.slice(0, n - 1).join('')}…` : s;
}

// A message from another session: {name, label}; none for anything else.
export function peerPointOf(item) {
  if (!item || item.agent) return null;
  let name = '';
  let body = '';
  if (item.kind === 'peer') {
    name = item.from || item.name || '';
    body = item.text || '';
  } else if (item.kind === 'user') {
    const m = /^[[【]来自\s*[「『]?([^\]】」』]*)[」』]?[\]】]\s*/.exec(item.text || '');
    if (!m) return null;
    name = m[1].trim();
    body = (item.text || '').slice(m[0].length);
  } else {
    return null;
  }
  const lines = body.split('\n').map(cleanLine);
  let label = '';
  for (let i = 0; i < lines.length && !label; i++) {
    for (const w of REPORT_WORDS) {
      const m = new RegExp(`^${w}[：:]\\s*(.*)$`).exec(lines[i]);
      if (!m) continue;
      const rest = m[1] || (lines[i + 1] || '');
      label = `${w}：${rest}`;
      break;
    }
  }
  if (!label) label = (lines.find((l) => l) || '').replace(LEADS, '');
  label = cut(label.trim());
  return { name, label: label || '发来一条消息' };
}

// The tag and text of an outline row.
export function noteOf(point) {
  if (point.peer !== undefined || point.kind === 'peer') {
    const who = shortPeer(point.peer || point.name || '');
    return { tag: `来自 ${who || '子会话'}`, text: point.label || '' };
  }
  if (point.kind === 'compact') return { tag: '压缩', text: point.label || '', more: point.full ? `回顾：${point.full}` : '' };
  if (point.kind === 'recap') {
    return { tag: '回顾', text: point.label || '', more: point.full && point.full !== point.label ? point.full : '' };
  }
  let label = String(point.label || '');
  if (point.ver) {
    label = label.replace(point.ver, '').replace(/^[\s\w.-]*?[:：]\s*/, '').trim();
    const at = [...label].slice(6).findIndex((c) => c === '(' || c === '（' || c === ';' || c === '；');
    if (at >= 0) label = [...label].slice(0, at + 6).join('').trim();
    return { tag: point.ver, text: label };
  }
  return { tag: '', text: label.replace(/^[^：:\s]{1,6}[：:]\s*/, '') };
}

// --- the outline of a session ---------------------------------------------------

const msOf = (ts) => (typeof ts === 'number' ? ts : Date.parse(ts || '') || 0);

// The points of the outline panel: key points, then messages from other
// sessions (from the outline's turns and the loaded items), one per offset,
// in offset order.
export function outlinePoints(outline, items = []) {
  const byOff = new Map();
  for (const k of outline?.keys || []) {
    const off = Number(k.off) || 0;
    byOff.set(off, { ...k, off, start: Number(k.start ?? k.off) || 0, at: msOf(k.ts) });
  }
  const peer = (off, start, at, got) => {
    // A message from another session reads better as such than as a request.
    if (got && (!byOff.has(off) || byOff.get(off).kind === 'ask')) byOff.set(off, { kind: 'peer', peer: got.name, label: got.label, off, start, at });
  };
  for (const t of outline?.turns || []) {
    if (t.kind === 'summary') continue;
    const off = Number(t.off) || 0;
    peer(off, off, msOf(t.ts), peerPointOf({ kind: t.kind, from: t.peer, name: t.peer, text: t.said, agent: t.agent }));
  }
  for (const it of items) {
    if (it.kind !== 'user' && it.kind !== 'peer') continue;
    const off = offOf(it.id);
    if (!Number.isNaN(off)) peer(off, off, msOf(it.time), peerPointOf(it));
  }
  return [...byOff.values()].sort((a, b) => a.off - b.off);
}

// Which point the reader is at: the last one that starts at or before the
// turn being read; -1 before the first.
export function pointAt(points, readingStart) {
  let at = -1;
  points.forEach((p, i) => { if ((p.start ?? p.off) <= readingStart) at = i; });
  return at;
}

// Live items grow the cached outline: a user, peer or wake item opens a
// turn, a reply text updates the last turn's reply.
export function growTurns(turns, items) {
  const out = [...(turns || [])];
  for (const it of items || []) {
    const off = offOf(it.id);
    if (Number.isNaN(off)) continue;
    const opens = it.kind === 'user' || it.kind === 'peer' || (it.kind === 'note' && it.wake);
    if (opens) {
      if (out.some((t) => t.off === off)) continue;
      out.push({ turn: (out[out.length - 1]?.turn ?? 0) + 1, off, ts: it.time, kind: it.kind === 'note' ? 'wake' : it.kind,
        peer: it.from || undefined, said: it.text || '' });
    } else if (it.kind === 'text' && !it.commentary && out.length) {
      out[out.length - 1] = { ...out[out.length - 1], reply: it.text || '' };
    }
  }
  return out;
}

// The outline of each session, read once when its thread loads and kept;
// key points are read again 3 s after new items. app: {get(path, slot),
// path(sid, action), later(fn, ms), cancel(timer), changed(sid)}.
export function createOutlineStore(app) {
  const cache = new Map();  // sid → {keys, turns, indexed, unavailable}
  const loading = new Map();
  const timers = new Map();
  const getOutline = (sid) => cache.get(sid) || null;
  function loadOutline(sid, slot) {
    if (cache.has(sid)) return Promise.resolve(cache.get(sid));
    if (loading.has(sid)) return loading.get(sid);
    const job = app.get(app.path(sid, 'outline'), slot).then((got) => {
      const o = { keys: got?.keys || [], turns: (got?.turns || []).filter((t) => t.kind !== 'summary'),
        indexed: got?.indexed !== false, unavailable: !!got?.unavailable };
      cache.set(sid, o);
      app.changed?.(sid);
      return cache.get(sid);
    }, () => null).finally(() => loading.delete(sid));
    loading.set(sid, job);
    return job;
  }
  function refreshKeys(sid, slot) {
    return app.get(`${app.path(sid, 'outline')}?only=keys`, slot).then((got) => {
      const o = cache.get(sid);
      if (o && Array.isArray(got?.keys)) { cache.set(sid, { ...o, keys: got.keys }); app.changed?.(sid); }
    }, () => {});
  }
  // New live items (not while a window far from the end is shown).
  function growOutline(sid, items, slot) {
    const o = cache.get(sid);
    if (o) { cache.set(sid, { ...o, turns: growTurns(o.turns, items) }); app.changed?.(sid); }
    app.cancel?.(timers.get(sid));
    timers.set(sid, app.later(() => { timers.delete(sid); refreshKeys(sid, slot); }, 3000));
  }
  const forget = (sid) => { cache.delete(sid); app.cancel?.(timers.get(sid)); timers.delete(sid); };
  return { getOutline, loadOutline, refreshKeys, growOutline, forget };
}

// --- the phone rail --------------------------------------------------------------

// A handle at the scroller's right edge while it scrolls, dragged to scroll
// by hand; a bubble names the point being read. ctx: {scroller, root,
// points() → [{label, at}], reading() → index, marks() → [fractions 0..1,
// current flag], active() → whether the rail applies now, label(p), time(ms)}.
export function attachPaneRail(ctx) {
  const doc = ctx.root.ownerDocument;
  const el = (cls) => { const e = doc.createElement('div'); e.className = cls; e.hidden = true; return e; };
  const handle = el('rail-handle');
  const bubble = el('rail-bubble');
  const marks = el('rail-marks');
  ctx.root.append(handle, bubble, marks);
  let fade = 0;
  let drag = null;
  const range = () => Math.max(1, ctx.scroller.scrollHeight - ctx.scroller.clientHeight);
  const canScroll = () => ctx.scroller.scrollHeight > ctx.scroller.clientHeight + 4;
  function place() {
    const track = ctx.scroller.clientHeight - handle.offsetHeight;
    const top = ctx.scroller.offsetTop + Math.max(0, track) * (ctx.scroller.scrollTop / range());
    handle.style.top = `${top}px`;
    bubble.style.top = `${top}px`;
  }
  function tell() {
    const pts = ctx.points();
    const i = ctx.reading();
    if (!pts.length || i < 0) { bubble.hidden = true; return; }
    const p = pts[i];
    bubble.replaceChildren(
      Object.assign(doc.createElement('div'), { className: 'rail-label', textContent: ctx.label(p) }),
      Object.assign(doc.createElement('div'), { className: 'rail-meta', textContent: `第 ${i + 1} 个要点，共 ${pts.length} 个${p.at ? ` ${ctx.time(p.at)}` : ''}` }));
    bubble.hidden = false;
  }
  function syncMarks() {
    const list = ctx.active() ? ctx.marks() : [];
    marks.hidden = !list.length;
    marks.replaceChildren(...list.map(([f, now]) => {
      const m = doc.createElement('i');
      m.className = now ? 'now' : '';
      m.style.top = `${(f * 100).toFixed(2)}%`;
      return m;
    }));
    marks.style.top = `${ctx.scroller.offsetTop}px`;
    marks.style.height = `${ctx.scroller.clientHeight}px`;
  }
  function onScroll() {
    if (!ctx.active() || !canScroll()) { handle.hidden = true; bubble.hidden = true; return; }
    handle.hidden = false;
    handle.classList.remove('faded');
    place();
    if (drag) tell();
    clearTimeout(fade);
    fade = setTimeout(() => { if (!drag) { handle.classList.add('faded'); bubble.hidden = true; } }, 1500);
  }
  handle.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    handle.setPointerCapture?.(e.pointerId);
    drag = { y: e.clientY, top: ctx.scroller.scrollTop };
    handle.classList.add('dragging');
    tell();
  });
  handle.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const track = Math.max(1, ctx.scroller.clientHeight - handle.offsetHeight);
    ctx.scroller.scrollTop = drag.top + ((e.clientY - drag.y) / track) * range();
    ctx.byHand?.();
  });
  const end = () => { drag = null; handle.classList.remove('dragging'); onScroll(); };
  handle.addEventListener('pointerup', end);
  handle.addEventListener('pointercancel', end);
  ctx.scroller.addEventListener('scroll', onScroll, { passive: true });
  return {
    // The outline may arrive while the handle is held: name the point then.
    sync: () => { syncMarks(); if (!ctx.active()) { handle.hidden = true; bubble.hidden = true; } else if (drag) tell(); },
    reset: () => { clearTimeout(fade); drag = null; handle.hidden = true; bubble.hidden = true; marks.hidden = true; },
    dispose: () => { clearTimeout(fade); ctx.scroller.removeEventListener('scroll', onScroll); handle.remove(); bubble.remove(); marks.remove(); },
  };
}
