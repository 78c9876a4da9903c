// The pieces of the conversation finder that know no page: query terms,
// matching, the entries a finder walks, and the outline's points with their
// tags. `seek` draws them.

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
export function startIndex(entries, firstTurn, lastTurn) {
  if (!entries.length) return -1;
  const inView = entries.findIndex((e) => e.turn >= firstTurn && e.turn <= lastTurn);
  if (inView >= 0) return inView;
  let above = -1;
  entries.forEach((e, i) => { if (e.turn < firstTurn) above = i; });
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
