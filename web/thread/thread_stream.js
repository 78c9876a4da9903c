// The reply being written, typed out at a steady pace that speeds up when it
// falls behind, never cutting through a surrogate pair, an emoji sequence or
// a Markdown construct. One animation frame serves every pane: all writes
// first, then one read of layout.

export const MIN_RATE = 52;
export const CATCH_UP = 13.2;

export function commonPrefixLen(a, b) {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

const isHigh = (c) => c >= 0xd800 && c <= 0xdbff;

// Never between a surrogate pair; over variation selectors and joiners
// together with what each joiner binds.
export function safeCodePointEnd(text, end) {
  let e = Math.max(0, Math.min(end, text.length));
  if (e > 0 && e < text.length && isHigh(text.charCodeAt(e - 1))) e++;
  const takeNext = () => { if (e < text.length) e += isHigh(text.charCodeAt(e)) ? 2 : 1; };
  if (e > 0 && text.charCodeAt(e - 1) === 0x200d) takeNext();
  while (e < text.length) {
    const c = text.charCodeAt(e);
    const d = text.charCodeAt(e + 1);
    if (c === 0xfe0f) e++;
    else if (c === 0xd83c && d >= 0xdffb && d <= 0xdfff) e += 2; // skin tone
    else if (c === 0x200d) { e++; takeNext(); } else break;
  }
  return Math.min(e, text.length);
}

const CITE_AT = /:{1,3}codex-file-citation(\[[^\]\n]*\])?\{(?:[^}"'\n]|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')*\}/y;

// A safe end for shown Markdown: whole emphasis runs, code spans and link
// targets once they started.
export function safeSliceEnd(text, end) {
  let e = safeCodePointEnd(text, end);
  if (e <= 0 || e >= text.length) return e;
  const last = text[e - 1];
  if ((last === '*' || last === '~' || last === '`') && text[e] === last) {
    while (e < text.length && text[e] === last) e++;
  }
  const lineStart = text.lastIndexOf('\n', e - 1) + 1;
  const line = text.slice(lineStart, e);
  const fenced = (text.slice(0, lineStart).match(/^(```|~~~)/gm) || []).length % 2 === 1 || /^(```|~~~)/.test(line);
  if (!fenced) {
    const ticks = (line.match(/`/g) || []).length;
    if (ticks % 2 === 1) {
      const close = text.indexOf('`', e);
      const nl = text.indexOf('\n', e);
      if (close >= 0 && (nl < 0 || close < nl) && close - e < 64) e = close + 1;
    }
    const cur = text.slice(lineStart, e);
    const open = cur.lastIndexOf('](');
    if (open >= 0 && !cur.slice(open).includes(')')) {
      const close = text.indexOf(')', e);
      const nl = text.indexOf('\n', e);
      if (close >= 0 && (nl < 0 || close < nl) && close - e < 120) e = close + 1;
    }
    const colon = cur.search(/:{1,3}codex-file-citation[^\n]*$/);
    if (colon >= 0) {
      let k = lineStart + colon;
      while (k > lineStart && text[k - 1] === ':') k--;
      CITE_AT.lastIndex = k;
      const m = CITE_AT.exec(text);
      if (m && m.index + m[0].length > e && m.index + m[0].length - e <= 512) e = m.index + m[0].length;
    }
  }
  if (e >= 2 && text.slice(e - 2, e) === '**' && e < text.length && !/\s/.test(text[e])) e = safeCodePointEnd(text, e + 1);
  return Math.min(e, text.length);
}

// One frame's progress: max(52/s, backlog × 13.2/s), fractions carried.
export function advanceStreamCursor(target, shown, carry, dt, markdown = true) {
  const backlog = target.length - shown;
  if (backlog <= 0) return { shown: target.length, carry: 0 };
  const want = Math.max(MIN_RATE * dt, backlog * CATCH_UP * dt) + carry;
  const whole = Math.floor(want);
  let next = shown + whole;
  let rest = want - whole;
  if (next >= target.length) return { shown: target.length, carry: 0 };
  const safe = markdown ? safeSliceEnd(target, next) : safeCodePointEnd(target, next);
  if (safe >= target.length) return { shown: target.length, carry: 0 };
  if (safe !== next) rest = 0;
  return { shown: safe, carry: rest };
}

// Blank-line separated blocks, fences kept whole.
export function splitMarkdownBlocks(text) {
  const lines = String(text ?? '').split('\n');
  const out = [];
  let cur = [];
  let fence = null;
  const flush = () => { if (cur.length && cur.some((l) => l.trim())) out.push(cur.join('\n')); cur = []; };
  for (const line of lines) {
    if (fence) {
      cur.push(line);
      const m = /^ {0,3}([`~]{3,})[ \t]*$/.exec(line);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length) fence = null;
      continue;
    }
    const open = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (open) { fence = open[1]; cur.push(line); continue; }
    if (!line.trim()) { flush(); continue; }
    cur.push(line);
  }
  flush();
  return out;
}

// Normalised snapshot, or null when it holds nothing.
export function normStream(s) {
  if (!s || typeof s !== 'object') return null;
  const n = {
    text: String(s.text || ''), textCommentary: !!s.textCommentary, thought: String(s.thought || ''),
    tool: String(s.tool || ''), thoughtAt: Number(s.thoughtAt) || 0, thoughtMs: Number(s.thoughtMs) || 0,
  };
  return n.text || n.thought || n.tool ? n : null;
}

// The thinking clock {start, ms} after a snapshot: the start is the
// snapshot's `thoughtAt`, else when the thinking was first seen; while it
// thinks the span is 0; afterwards the snapshot's `thoughtMs`, else the time
// measured when the thinking ended, which stays while the reply is written.
export function thinkingClock(prev, s, now = Date.now()) {
  if (!s?.thought) return { start: 0, ms: 0 };
  const start = s.thoughtAt > 0 ? s.thoughtAt : prev?.start || now;
  if (!s.tool && !s.text) return { start, ms: 0 };
  if (s.thoughtMs > 0) return { start, ms: s.thoughtMs };
  return { start, ms: prev?.ms > 0 ? prev.ms : now - start };
}

export const sameStream = (a, b) => (!a || !b ? !a === !b
  : a.text === b.text && a.thought === b.thought && a.tool === b.tool && a.textCommentary === b.textCommentary &&
    a.thoughtAt === b.thoughtAt && a.thoughtMs === b.thoughtMs);

const HISTORY = 8;
const HISTORY_MS = 15000;
const normText = (t) => String(t || '').replace(/\s+/g, ' ').trim();
const related = (a, b) => {
  if (a === b) return true;
  const short = Math.min(8, a.length, b.length);
  if (a.length < short || b.length < short) return false;
  return (b.startsWith(a) || a.startsWith(b)) && Math.min(a.length, b.length) >= short;
};

// Streamed-text history: one entry per growing text, young ones only.
export function recordText(history, text, now = Date.now()) {
  const t = normText(text);
  if (!t) return history;
  const kept = history.filter((e) => now - e.at < HISTORY_MS && !related(e.text, t));
  kept.push({ text: t, at: now });
  return kept.slice(-HISTORY);
}

export function matchesStreamed(history, target, text, now = Date.now()) {
  const t = normText(text);
  if (!t) return false;
  if (target && related(normText(target), t)) return true;
  return history.some((e) => now - e.at < HISTORY_MS && related(e.text, t));
}

// The shared frame loop. `ops` hides the page behind small operations so the
// scheduler itself stays testable.
export function createStreamScheduler(ops) {
  const active = new Set();
  let frame = 0;
  let last = 0;
  const raf = ops.raf || ((fn) => requestAnimationFrame(fn));
  const step = (now) => {
    frame = 0;
    const dt = last ? Math.min(0.1, Math.max(0.004, (now - last) / 1000)) : 1 / 60;
    last = now;
    stepAll(dt);
    if (active.size && !ops.still()) frame = raf(step);
    else last = 0;
  };
  function stepAll(dt) {
    const written = [];
    for (const pane of [...active]) {
      if (!ops.alive(pane)) { active.delete(pane); continue; }
      if (ops.still() || ops.hidden()) { ops.snap(pane); ops.write(pane); written.push(pane); active.delete(pane); continue; }
      const moved = ops.advance(pane, dt);
      if (moved) { ops.write(pane); written.push(pane); }
      if (!ops.remaining(pane)) active.delete(pane);
    }
    if (written.length) ops.afterWrite(written);
  }
  return {
    schedulePane(pane) {
      active.add(pane);
      if (!frame && !ops.still()) frame = raf(step);
    },
    cancelPane(pane) { active.delete(pane); },
    listActive: () => [...active],
    stepAll,
  };
}
