// Syntax colours for changed files and code fences, and the rows of one
// changed file: whole (a new file) or as hunks. The language is always named
// by the file or the fence; nothing is guessed.
import { HL_MAX_CHARS, HL_MAX_LINES } from './steps.js';
import { h } from '../ui/ui.js';

const BY_EXT = {
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript',
  mts: 'typescript', ets: 'typescript', go: 'go', py: 'python', sh: 'bash', zsh: 'bash', bash: 'bash', css: 'css',
  scss: 'scss', less: 'less', html: 'xml', htm: 'xml', xml: 'xml', svg: 'xml', plist: 'xml', json: 'json', jsonc: 'json',
  json5: 'json', webmanifest: 'json', md: 'markdown', markdown: 'markdown', yml: 'yaml', yaml: 'yaml', toml: 'ini',
  ini: 'ini', conf: 'ini', swift: 'swift', sql: 'sql', rs: 'rust', java: 'java', kt: 'kotlin', kts: 'kotlin', c: 'c',
  h: 'c', cc: 'cpp', cpp: 'cpp', hpp: 'cpp', m: 'objectivec', mm: 'objectivec', cs: 'csharp', rb: 'ruby', php: 'php',
  lua: 'lua', pl: 'perl', r: 'r', graphql: 'graphql', gql: 'graphql', diff: 'diff', patch: 'diff', mk: 'makefile',
};
const BY_NAME = {
  makefile: 'makefile', gnumakefile: 'makefile', '.zshrc': 'bash', '.bashrc': 'bash', '.zprofile': 'bash', '.profile': 'bash',
};

const hljs = () => globalThis.hljs;
const known = (lang) => !!lang && (!hljs() || !!hljs().getLanguage?.(lang));

// The language of a file by its name or extension; '' when none applies.
export function langOf(path) {
  const base = String(path ?? '').split('/').pop().toLowerCase();
  const lang = BY_NAME[base] || (base.includes('.') ? BY_EXT[base.slice(base.lastIndexOf('.') + 1)] : '') || '';
  return known(lang) ? lang : '';
}

// The language a code fence names (an unknown name is tried as an extension).
export function langNamed(name) {
  const n = String(name ?? '').trim().toLowerCase();
  if (!n) return '';
  if (n === 'ets' || n === 'arkts') return known('typescript') ? 'typescript' : '';
  if (hljs()?.getLanguage?.(n)) return n;
  return langOf(`x.${n}`);
}

// Highlighted HTML of `text`, or null when it is not highlighted (no such
// language, too large, no highlighter). Only spans with classes survive.
export function highlight(text, lang) {
  const t = String(text ?? '');
  const hl = hljs();
  if (!lang || !hl?.getLanguage?.(lang) || t.length > HL_MAX_CHARS || t.split('\n').length > HL_MAX_LINES) return null;
  try {
    const out = hl.highlight(t, { language: lang, ignoreIllegals: true }).value;
    const purify = globalThis.DOMPurify;
    return purify ? purify.sanitize(out, { ALLOWED_TAGS: ['span'], ALLOWED_ATTR: ['class'] }) : null;
  } catch {
    return null;
  }
}

// Highlighted HTML split back into lines: the spans open at a line's end
// are closed there and opened again on the next line, so a multi-line
// comment or string keeps its colour on every line.
export function hlLines(html) {
  const lines = [];
  const open = [];
  let cur = '';
  const re = /(<span[^>]*>)|(<\/span>)|([^<]+)/g;
  for (let m = re.exec(html); m; m = re.exec(html)) {
    if (m[1]) { open.push(m[1]); cur += m[1]; continue; }
    if (m[2]) { open.pop(); cur += m[2]; continue; }
    const parts = m[3].split('\n');
    parts.forEach((part, i) => {
      if (i > 0) {
        lines.push(cur + '</span>'.repeat(open.length));
        cur = open.join('');
      }
      cur += part;
    });
  }
  lines.push(cur + '</span>'.repeat(open.length));
  return lines;
}

// Colours an element's text in place.
export function paint(el, lang) {
  const out = highlight(el.textContent, lang);
  if (out !== null) { el.innerHTML = out; el.classList.add('hljs'); }
}

const escape = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// One piece's lines as HTML, coloured when the language allows.
function pieceLines(lines, lang) {
  const out = highlight(lines.join('\n'), lang);
  return out === null ? lines.map(escape) : hlLines(out);
}

// A file is shown whole when it was made in the turn and shown once.
export const isWhole = (file) => !!file.created && (!!file.merged || file.edits <= 1) && !file.sealed;

// The rows of a file, as data: {kind: 'line', op (' ', '+', '-'), n (line
// number or null), html} | {kind: 'note', text} | {kind: 'gap', text}.
export function rowsOf(file, lang = '') {
  const rows = [];
  if (isWhole(file)) {
    const lines = [];
    for (const hk of file.hunks || []) for (const l of hk.lines || []) if (l[0] === '+' || l[0] === ' ') lines.push(l.slice(1));
    pieceLines(lines, lang).forEach((html, i) => rows.push({ kind: 'line', op: ' ', n: i + 1, html }));
    return rows;
  }
  let prev = null;
  for (const hk of file.hunks || []) {
    const lines = (hk.lines || []).filter((l) => l[0] !== '\\');
    if (!file.merged && hk.edit && hk.edit !== prev?.edit) rows.push({ kind: 'note', text: `第 ${hk.edit} 次修改` });
    else if (prev && prev.edit === hk.edit) {
      const gap = hk.old - (prev.old + prev.oldCount);
      if (gap > 0) rows.push({ kind: 'gap', text: `未改动 ${gap} 行` });
    }
    const oldHtml = pieceLines(lines.filter((l) => l[0] !== '+').map((l) => l.slice(1)), lang);
    const newHtml = pieceLines(lines.filter((l) => l[0] !== '-').map((l) => l.slice(1)), lang);
    let o = 0;
    let w = 0;
    let n = hk.new || 1;
    for (const l of lines) {
      if (l[0] === '-') rows.push({ kind: 'line', op: '-', n: null, html: oldHtml[o++] });
      else if (l[0] === '+') rows.push({ kind: 'line', op: '+', n: n++, html: newHtml[w++] });
      else { o++; rows.push({ kind: 'line', op: ' ', n: n++, html: newHtml[w++] }); }
    }
    prev = { edit: hk.edit, old: hk.old, oldCount: lines.filter((l) => l[0] !== '+').length };
  }
  return rows;
}

const MARK = { '+': '+', '-': '−', ' ': '' };

export function rowNode(r) {
  if (r.kind !== 'line') return h('div', { class: `dr ${r.kind}` }, r.text);
  const code = h('span', { class: 'dc' });
  code.innerHTML = r.html || '';
  return h('div', { class: `dr ${r.op === '+' ? 'add' : r.op === '-' ? 'del' : 'ctx'}` },
    h('span', { class: 'dn' }, r.n == null ? '' : String(r.n)), h('span', { class: 'dm' }, MARK[r.op]), code);
}

// The drawn rows of a file as a diff; `limit` rows at most.
export function fileRows(file, lang, limit = Infinity) {
  return rowsOf({ ...file, created: false }, lang).slice(0, limit).map(rowNode);
}

// The drawn rows of a whole new file (numbers, no +/− column).
export function wholeRows(file, lang, limit = Infinity) {
  return rowsOf(file, lang).slice(0, limit).map(rowNode);
}
