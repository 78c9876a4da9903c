// Attachment tokens in the composer's plain text: "[" + three figure spaces +
// label + "]". Pure functions: finding, naming and cutting them into parts.
export const GAP = '\u2007';
export const CLIP_TYPE = 'application/x-vesk-refs';
// Two figure spaces at least: drafts of older versions used two, and a
// hand-typed "[xxx]" never has any.
export const INTERNAL_TOKEN_RE = /\[\u2007{2,}[^\]\n]+\]/g;
const PIC_EXT = /\.(png|jpe?g|gif|webp)$/i;

export const hasInternalToken = (text) => new RegExp(INTERNAL_TOKEN_RE.source).test(String(text || ''));
export const tokenLabel = (token) => String(token).replace(/^\[\u2007*/, '').replace(/\]$/, '');
const make = (label) => `[${GAP.repeat(3)}${label}]`;
export const isPicture = (a) => !!a && !a.dir && (a.isImage === true || PIC_EXT.test(a.name || a.path || ''));

// The token of `att` in `map` (token → attachment): the same path keeps its
// token; pictures are "图片 <n>" with the smallest n free, files their name
// (a second of the same name "name 2", ...), folders their name and "/".
export function tokenFor(att, map) {
  const entries = Object.entries(map || {});
  if (att.path) for (const [t, a] of entries) if (a.path && a.path === att.path) return t;
  const used = new Set(entries.map(([t]) => tokenLabel(t)));
  if (isPicture(att)) {
    for (let n = 1; ; n++) if (!used.has(`图片 ${n}`)) return make(`图片 ${n}`);
  }
  const base = String(att.name || 'file').replace(/[[\]\r\n]+/g, ' ').trim() + (att.dir ? '/' : '');
  if (!used.has(base)) return make(base);
  for (let n = 2; ; n++) if (!used.has(`${base} ${n}`)) return make(`${base} ${n}`);
}

// Text and tokens in order: [{text} | {token, att}]. Unknown tokens stay
// text; with `resolvedOnly` so do tokens whose attachment has no path yet.
export function splitTokens(text, map, { resolvedOnly = false } = {}) {
  const out = [];
  const s = String(text || '');
  let last = 0;
  for (const m of s.matchAll(INTERNAL_TOKEN_RE)) {
    const att = map?.[m[0]];
    if (!att || (resolvedOnly && !att.path)) continue;
    if (m.index > last) out.push({ text: s.slice(last, m.index) });
    out.push({ token: m[0], att });
    last = m.index + m[0].length;
  }
  if (last < s.length) out.push({ text: s.slice(last) });
  return out;
}

// Drops tokens that `keep` (token → bool) refuses, with one adjoining space.
export function stripOrphanTokens(text, keep) {
  return String(text || '').replace(new RegExp(` ?${INTERNAL_TOKEN_RE.source} ?`, 'g'), (m) => {
    const t = m.trim();
    return keep(t) ? m : (m.startsWith(' ') && m.endsWith(' ') ? ' ' : '');
  });
}

// A path as a reply or the bubble writes it: quoted when it holds blanks.
export const escapePath = (p) => (/[\s"'\\]/.test(p) ? `"${String(p).replace(/(["\\])/g, '\\$1')}"` : p);

// The message parts of a draft: tokens with a path become {image} or {file},
// the rest {text}; `text` is the bubble's text ("[Image #k]" for the k-th
// picture, the escaped path for files); `attached` the tokens used. With
// `unresolved` tokens still uploading count too (a bubble drawn before the
// uploads end).
export function partsOf(text, map, { unresolved = false } = {}) {
  const parts = [];
  const pics = [];
  const attached = [];
  let shown = '';
  let k = 0;
  const addText = (t) => {
    if (!t) return;
    const prev = parts[parts.length - 1];
    if (prev && 'text' in prev) prev.text += t; else parts.push({ text: t });
    shown += t;
  };
  for (const seg of splitTokens(text, map, { resolvedOnly: !unresolved })) {
    if (!seg.token) { addText(seg.text); continue; }
    const a = seg.att;
    attached.push(seg.token);
    if (isPicture(a)) {
      parts.push({ image: a.path });
      pics.push({ thumb: a.thumb || '', path: a.path, token: seg.token, previewId: a.previewId || '' });
      shown += `[Image #${++k}]`;
    } else {
      parts.push({ file: a.path });
      shown += escapePath(a.path);
    }
  }
  // Trim the outer text parts; drop ones left empty.
  if (parts.length && 'text' in parts[0]) parts[0].text = parts[0].text.replace(/^\s+/, '');
  const end = parts[parts.length - 1];
  if (end && 'text' in end) end.text = end.text.replace(/\s+$/, '');
  return { parts: parts.filter((p) => !('text' in p) || p.text), pics, text: shown.trim(), attached };
}

// The plain text of message parts, paths written out.
export const plainOf = (parts) => (parts || []).map((p) => p.text ?? escapePath(p.image || p.file || '')).join('');

// Tokens as [start, end) spans of `text`, for keeping the caret out of them.
export function tokenSpans(text, map) {
  const out = [];
  for (const m of String(text || '').matchAll(INTERNAL_TOKEN_RE))
    if (!map || map[m[0]]) out.push([m.index, m.index + m[0].length, m[0]]);
  return out;
}

// A caret inside a token moves to its nearer edge.
export function clampTokenSelection(text, map, pos) {
  for (const [a, b] of tokenSpans(text, map)) if (pos > a && pos < b) return pos - a <= b - pos ? a : b;
  return pos;
}

// The range Backspace (`back`) or Delete removes at `pos`: a whole token when
// the caret touches one, else null.
export function deleteTokenRange(text, map, pos, back) {
  for (const [a, b] of tokenSpans(text, map)) if (back ? pos === b : pos === a) return [a, b];
  return null;
}

// Where a one-step caret move from `pos` lands when it crosses a token
// (`dir` < 0 left, > 0 right); null when no token is next to it.
export function moveAcrossToken(text, map, pos, dir) {
  for (const [a, b] of tokenSpans(text, map)) {
    if (dir < 0 && pos === b) return a;
    if (dir > 0 && pos === a) return b;
  }
  return null;
}

// A selection [a, b) grown over every token it cuts into, so that typing or
// deleting over it never leaves half a token behind.
export function widenToTokens(text, map, a, b) {
  if (a === b) return [a, b];
  for (const [s, e] of tokenSpans(text, map)) if (s < b && e > a) { a = Math.min(a, s); b = Math.max(b, e); }
  return [a, b];
}

// Indices (in order of appearance) of the tokens a selection [a, b) covers.
export function selectedTokenIndices(text, map, a, b) {
  const out = [];
  tokenSpans(text, map).forEach(([s, e], i) => { if (s < b && e > a) out.push(i); });
  return out;
}

// A copied selection's tokens taken into a draft: `clip` is the copied map
// (token → attachment), `map` the draft's, which gains the new entries. The
// same path keeps the draft's token, others are named afresh; tokens the
// copy knows no path for are dropped and counted in `lost`.
export function adopt(text, clip, map) {
  let lost = 0;
  const out = String(text || '').replace(INTERNAL_TOKEN_RE, (t) => {
    const a = clip?.[t];
    if (!a?.path) { lost++; return ''; }
    const att = { path: String(a.path), name: String(a.name || ''), dir: !!a.dir, thumb: String(a.thumb || ''), isImage: !!a.isImage };
    const mine = tokenFor(att, map);
    if (!map[mine]) map[mine] = att;
    return mine;
  });
  return { text: out, lost };
}

// The "!" auto-space: a plain "!" typed into an empty input becomes "! "
// with the caret after the space; deleting back to a lone "!" suppresses it
// until the input is emptied or no longer starts with "!". Answers the new
// value (null: leave it) and the suppressed flag.
export function stepBangSpace({ value, inputType, data, allowed, composing = false, suppressed = false }) {
  let v = null;
  if (!composing && allowed && !suppressed && inputType === 'insertText' && data === '!' && value === '!') v = '! ';
  const now = v ?? value;
  const sup = now === '!' ? true : !now.startsWith('!') ? false : suppressed;
  return { value: v, suppressed: sup };
}

// The command list's height: the room between the top of the visual
// viewport (or the pane bar) and the list's bottom, less 8 px, at most
// 18 rem, at least 80 px.
export const assistMaxHeight = ({ top, bottom, rem = 16 }) => Math.max(80, Math.min(bottom - top - 8, 18 * rem));
