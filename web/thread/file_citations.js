// Local file links in replies and the file-citation directives one agent
// writes: both become inline code of the path, which the renderer turns into
// a file pill.
import { filePath } from './file_refs.js';

const APP_ROUTE = /^\/(api|h|local|auth|p|box)(\/|$)/;
const ROOTS = /^\/(Users|home|tmp|var|private|opt|Applications|Library|Volumes|mnt|root|etc)\//;
const DOMAIN = /^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.(com|net|org|io|cn|dev|app|co|ai|me)$/i;

// The local path a link target names, or ''.
export function fileLinkPath(href) {
  let t = String(href ?? '').trim();
  if (!t || t.startsWith('#') || t.startsWith('//')) return '';
  if (/^file:/i.test(t)) t = t.replace(/^file:(\/\/[^/]*)?/i, '');
  else if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(t) && !/^[A-Za-z]:[\\/]/.test(t)) return '';
  t = t.replace(/[?#].*$/, '');
  try { t = decodeURIComponent(t); } catch { return ''; }
  const drive = /^[A-Za-z]:[\\/]/.test(t);
  if (t.startsWith('/')) {
    if (APP_ROUTE.test(t) || !ROOTS.test(t)) return '';
  } else if (!drive && !/^~[\\/]/.test(t)) {
    if (t.startsWith('\\') || t.startsWith('~')) return '';
    const first = t.split(/[\\/]/)[0];
    if (first !== '.' && first !== '..' && DOMAIN.test(first)) return '';
  }
  t = t.replace(/:\d+(:\d+)?(-\d+(:\d+)?)?$/, '');
  return filePath(t);
}

// Segments of Markdown: fenced code, inline code and prose, in order. An
// inline code span closes at the next backquote run of its own length within
// its paragraph; a run that finds none is plain text.
const FENCE = /(^|\n)(`{3,}|~{3,})[^\n]*(?:\n[\s\S]*?(?:\n\2[`~]*[ \t]*(?=\n|$)|$)|$)/g;
const BLANK_LINE = /\n[ \t]*\n/;
export function scanMarkdownSegments(text) {
  const s = String(text ?? '');
  const out = [];
  let at = 0;
  const add = (kind, start, end) => {
    if (start > at) out.push({ kind: 'prose', start: at, end: start });
    out.push({ kind, start, end });
    at = end;
  };
  const spans = (from, to) => {
    const runs = [...s.slice(from, to).matchAll(/`+/g)].map((m) => [from + m.index, m[0].length]);
    for (let i = 0; i < runs.length; i++) {
      const [start, n] = runs[i];
      if (start < at) continue;
      const j = runs.findIndex(([b, len], k) => k > i && len === n);
      if (j < 0 || BLANK_LINE.test(s.slice(start + n, runs[j][0]))) continue;
      add('code', start, runs[j][0] + n);
      i = j;
    }
  };
  for (const m of s.matchAll(FENCE)) {
    const start = m.index + (m[1] ? m[1].length : 0);
    spans(at, start);
    add('fence', start, m.index + m[0].length);
  }
  spans(at, s.length);
  if (at < s.length) out.push({ kind: 'prose', start: at, end: s.length });
  return out;
}

const CITE = /(?<!:):{1,3}codex-file-citation(\[[^\]\n]*\])?\{([^}\n]*)\}/g;

function attrs(body) {
  const out = {};
  for (const m of body.matchAll(/([A-Za-z_][\w-]*)\s*=\s*("(?:\\.|[^"])*"|'(?:\\.|[^'])*'|[^\s}]+)/g)) {
    let v = m[2];
    if (/^["']/.test(v)) v = v.slice(1, -1).replace(/\\(.)/g, '$1');
    out[m[1].toLowerCase()] = v;
  }
  return out;
}

const KEY = 'codex-file-citation';
function hideOpenTail(part) {
  const m = /(?<!:):{1,3}([a-z-]*)(\[[^\]\n]*\]?)?(\{[^}\n]*)?$/.exec(part);
  if (!m) return part;
  const word = m[1];
  const open = word === KEY || (word.length >= 6 && KEY.startsWith(word) && !m[3]);
  return open ? part.slice(0, m.index) : part;
}

// Directives naming a local file become inline code; an unclosed directive at
// the very end (a reply still being written) is hidden.
export function rewriteCodexCitations(text) {
  const s = String(text ?? '');
  // A reply cut off mid-keyword ("::codex-fi") has a tail to hide as well.
  if (!s.includes(':codex-')) return s;
  let out = '';
  const segs = scanMarkdownSegments(s);
  for (const seg of segs) {
    let part = s.slice(seg.start, seg.end);
    if (seg.kind === 'prose') {
      part = part.replace(CITE, (all, _label, body, off) => {
        const p = filePath(attrs(body).path || '');
        if (!p) return all;
        // The paragraph so far, code spans included: the new span's
        // delimiter must be longer than any backquote run in it.
        const fenceEnd = Math.max(0, ...segs.filter((g) => g.kind === 'fence' && g.end <= seg.start).map((g) => g.end));
        const before = s.slice(fenceEnd, seg.start + off).split(BLANK_LINE).pop();
        const longest = Math.max(0, ...[...before.matchAll(/`+/g)].map((m) => m[0].length));
        const fence = '`'.repeat(longest + 1);
        const pad = p.startsWith('`') || p.endsWith('`') ? ' ' : '';
        return `${fence}${pad}${p}${pad}${fence}`;
      });
      if (seg.end === s.length) part = hideOpenTail(part);
    }
    out += part;
  }
  return out;
}

// Where a Markdown link's target starting at `j` ends: at a ">" for one in
// angle brackets, else at white space or a ")" that closes nothing; -1 when
// no ")" follows on the line.
function linkTarget(s, j) {
  const lineEnd = s.indexOf('\n', j) < 0 ? s.length : s.indexOf('\n', j);
  if (s[j] === '<') {
    const close = s.indexOf('>', j);
    if (close < 0 || close > lineEnd || !s.slice(close, lineEnd).includes(')')) return null;
    return s.slice(j + 1, close);
  }
  let k = j;
  for (let depth = 0; k < lineEnd && !/\s/.test(s[k]); k++) {
    if (s[k] === '(') depth++;
    else if (s[k] === ')') { if (!depth) break; depth--; }
  }
  return s.slice(k, lineEnd).includes(')') ? s.slice(j, k) : null;
}

// The files a reply names, in order and once each: inline code that is
// nothing but a path, the files its citations name, and the local targets
// of its Markdown links and pictures.
export function extractTextFilePaths(text) {
  const s = rewriteCodexCitations(String(text ?? ''));
  const segs = scanMarkdownSegments(s);
  const hits = [];
  for (const seg of segs) {
    if (seg.kind !== 'code') continue;
    const inner = s.slice(seg.start, seg.end).replace(/^`+|`+$/g, '').trim();
    const p = inner.length >= 3 && inner.length <= 300 && !inner.includes('\n') ? filePath(inner) : '';
    if (p) hits.push([seg.start, p]);
  }
  const inCode = (i) => segs.some((g) => g.kind !== 'prose' && i >= g.start && i < g.end);
  for (const m of s.matchAll(/\]\(/g)) {
    if (inCode(m.index) || !s.slice(s.lastIndexOf('\n', m.index) + 1, m.index).includes('[')) continue;
    const target = linkTarget(s, m.index + 2);
    const p = target ? fileLinkPath(target) : '';
    if (p) hits.push([m.index, p]);
  }
  return [...new Set(hits.sort((a, b) => a[0] - b[0]).map((h) => h[1]))];
}
