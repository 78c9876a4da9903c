// What counts as a file in message text: paths in the user's words and in
// inline code, picture names, pill icon kinds and short names.

export const FILE_EXT = new Set(('md markdown txt htm html png jpg jpeg gif webp svg json json5 yml yaml toml css js mjs cjs ts tsx ' +
  'jsx py sh zsh ets log csv xml plist conf sql go rs swift java kt c h cpp pdf doc docx xls xlsx ppt pptx mp3 m4a aac wav ' +
  'ogg mp4 mkv').split(' '));

const extOf = (name) => {
  const base = String(name).replace(/[/\\]+$/, '').split(/[/\\]/).pop() || '';
  const m = /\.([A-Za-z0-9]+)$/.exec(base.replace(/^\.+/, ''));
  return m ? m[1].toLowerCase() : '';
};

export const isPicture = (name) => /\.(png|jpe?g|gif|webp)$/i.test(String(name || ''));
export const baseName = (p) => String(p || '').replace(/[/\\]+$/, '').split(/[/\\]/).pop() || String(p || '');

// The path an inline code text names, or '' when it is not one.
export function filePath(text) {
  let t = String(text ?? '').trim().replace(/:\d+(:\d+)?$/, '');
  if (t.length < 3 || t.length > 299) return '';
  if (!/[/\\]/.test(t)) return '';
  if (!FILE_EXT.has(extOf(t))) return '';
  if (/[\r\n<>|*?"'`$;&=：，。；！？、]/.test(t) || t.includes('://')) return '';
  if (/ --?\w/.test(t)) return '';
  // A request line ("POST /api/items.json") names a route, not a file.
  if (/^(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS)\s/.test(t)) return '';
  const windows = /^[A-Za-z]:[\\/]/.test(t);
  if (!windows && t.includes('/') && t.includes('\\n')) return '';
  return t;
}

const CODE_EXT = new Set('js mjs cjs ts tsx jsx go py swift css htm html json json5 yml yaml toml sh zsh rs java kt c h cpp ets sql xml plist'.split(' '));
const DOC_EXT = new Set('pdf doc docx md markdown txt pages rtf ppt pptx key'.split(' '));
const SHEET_EXT = new Set('xls xlsx csv tsv numbers'.split(' '));
const IMAGE_EXT = new Set('png jpg jpeg gif webp svg heic bmp tif tiff'.split(' '));

export function kindOf(name, folder = false) {
  const ext = extOf(name);
  if (folder || !ext) return 'folder';
  if (IMAGE_EXT.has(ext)) return 'image';
  if (SHEET_EXT.has(ext)) return 'sheet';
  if (CODE_EXT.has(ext)) return 'code';
  if (DOC_EXT.has(ext)) return 'doc';
  return 'blank';
}

// A long name cut in the middle, keeping a short extension.
export function midCut(name, max = 20) {
  const s = String(name ?? '');
  if ([...s].length <= max) return s;
  const m = /\.[^.]{1,8}$/.exec(s);
  let ext = m ? m[0] : '';
  let head = [...s.slice(0, s.length - ext.length)].slice(0, Math.max(4, max - ext.length - 1)).join('');
  if (/\.+$/.test(head)) { head = head.replace(/\.+$/, ''); ext = ext.slice(1); }
  return `${head}…${ext}`;
}

// Texts compared without picture marks and white space.
export const plainText = (text) => String(text ?? '').replace(/\[Image #\d+\]/g, '').replace(/\s+/g, '');

// Maps "[Image #N]" marks to picture numbers 1..count: directly when every
// mark is in range, else by rank. Returns [{start, end, n}] (n 0 = stays text).
export function splitPics(text, count) {
  const marks = [...String(text ?? '').matchAll(/\[Image #(\d+)\]/g)].map((m) => ({ start: m.index, end: m.index + m[0].length, num: Number(m[1]) }));
  if (!marks.length) return [];
  const direct = marks.every((m) => m.num >= 1 && m.num <= count);
  if (direct) return marks.map((m) => ({ start: m.start, end: m.end, n: m.num }));
  const ranked = [...new Set(marks.map((m) => m.num))].sort((a, b) => a - b);
  return marks.map((m) => {
    const k = ranked.indexOf(m.num) + 1;
    return { start: m.start, end: m.end, n: k <= count ? k : 0 };
  });
}

const ROUTE = /^\/(api|local|auth|h|p|box)(\/|$)/;
const METHOD = /(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS)\s/g;
// An HTTP method and a space somewhere in the 16 characters before: a route
// ("GET 接口 /v1/users.json"), not a file.
function methodBefore(text, start) {
  const from = Math.max(0, start - 16);
  for (const m of text.slice(from, start).matchAll(METHOD)) if (!/[A-Za-z]/.test(text[from + m.index - 1] || '')) return true;
  return false;
}
const DOMAIN = /\.(com|net|org|io|cn|dev|app|co|ai|me)$/i;
const TRAIL = /[.,;:!?)\]}'"`，。、：；！？）」』】》”’]+$/;
const HAN = /[\u3400-\u9fff\uf900-\ufaff]/;
// What may stand right before a bare absolute path.
const OPENERS = /[\s(\[{"'`“‘（「『【《〈，。、：；]/;

function hit(start, raw, { escaped = true } = {}) {
  const path = escaped ? raw.replace(/\\(.)/g, '$1') : raw;
  return { start, end: start + raw.length, path, name: baseName(path), dir: /[/\\]$/.test(path) };
}

function refusedRoute(text, start, path) {
  if (/[<>{}]/.test(path)) return true;
  if (methodBefore(text, start)) return true;
  return ROUTE.test(path) && !FILE_EXT.has(extOf(path));
}

// A file name running straight into Chinese words ("a.md里") ends after its
// known extension.
function cutAtHan(raw) {
  if (FILE_EXT.has(extOf(raw))) return raw;
  const last = Math.max(raw.lastIndexOf('/'), raw.lastIndexOf('\\')) + 1;
  const re = /\.([A-Za-z0-9]+)(?=[\u3400-\u9fff\uf900-\ufaff])/g;
  re.lastIndex = last;
  for (let m; (m = re.exec(raw));) if (FILE_EXT.has(m[1].toLowerCase())) return raw.slice(0, m.index + m[0].length);
  return raw;
}

// An absolute path whose last segment has no extension, carried on over
// single spaces ("/Users/me/My Folder/a.png"): at most 12 words, each run of
// words between separators at most 2 that start with a capital or a digit
// and hold at most 24 characters. Only an extension that crosses a
// separator and ends in a known extension or a folder's slash counts.
// Answers the longer text, '' when none fits.
function overSpaces(s, end, raw) {
  let cand = raw;
  let best = '';
  let words = 0;
  let crossed = false;
  for (let step = 0; step < 12; step++) {
    const m = /^ ((?:\\.|[^\s\\，。、：；！？）」』】》（「『【《〈`])+)/.exec(s.slice(end));
    if (!m) break;
    const tok = m[1];
    const cut = tok.search(/[/\\]/);
    const word = cut < 0 ? tok : tok.slice(0, cut);
    if (word && (!/^[A-Z0-9]/.test(word) || word.length > 24 || ++words > 2)) break;
    cand += m[0];
    end += m[0].length;
    if (cut >= 0) { crossed = true; words = 0; }
    const t = cutAtHan(cand.replace(TRAIL, ''));
    if (crossed && (FILE_EXT.has(extOf(t)) || t.endsWith('/'))) best = t;
  }
  return best;
}

// Paths in free text: quoted and bare absolute paths, Windows paths and
// relative paths with a known extension. Never inside fenced code, nor inside
// inline code that holds white space.
export function findPaths(text) {
  const s = String(text ?? '');
  if (s.startsWith('!')) return [];
  const blocked = [];
  for (const m of s.matchAll(/(^|\n)(`{3,}|~{3,})[^\n]*\n[\s\S]*?(\n\2[^\n]*|$)/g)) blocked.push([m.index, m.index + m[0].length]);
  for (const m of s.matchAll(/`([^`\n]+)`/g)) if (/\s/.test(m[1])) blocked.push([m.index, m.index + m[0].length]);
  const inBlock = (i) => blocked.some(([a, b]) => i >= a && i < b);
  const out = [];
  const taken = (a, b) => out.some((o) => a < o.end && b > o.start);
  const add = (o) => { if (!inBlock(o.start) && !taken(o.start, o.end)) out.push(o); };

  // (a) quoted absolute paths
  for (const m of s.matchAll(/(["'])((?:~|[A-Za-z]:)?[/\\][^"'\n]+?)\1/g)) {
    const p = m[2];
    const segs = p.split(/[/\\]/).filter(Boolean);
    if (segs.length < 2 && !/^(~|[A-Za-z]:)/.test(p)) continue;
    if (refusedRoute(s, m.index, p)) continue;
    add({ ...hit(m.index + 1, p), path: p });
  }
  // (b)/(c) absolute POSIX paths
  const posix = /(~\/|\/)(?:\\.|[^\s\\`，。、：；！？）」』】》（「『【《〈])+/g;
  for (const m of s.matchAll(posix)) {
    const i = m.index;
    const before = i > 0 ? s[i - 1] : '';
    let raw = cutAtHan(m[0].replace(TRAIL, ''));
    if (before && !OPENERS.test(before)) {
      if (!HAN.test(before)) continue;
      if (!/^(~\/|\/(Users|Applications|Library|Volumes|System|private|home|tmp|var|opt)\/)/.test(raw)) continue;
      // The word it is glued to, back to a blank or full-width punctuation.
      if (/:\/\/|[/\\]/.test(s.slice(0, i).split(/[\s，。、：；！？）」』】》（「『【《〈“”‘’]/).pop())) continue;
    }
    if (/^\/\//.test(raw)) continue;
    const segs = raw.split('/').filter(Boolean);
    if (!raw.startsWith('~') && segs.length < 2) continue;
    if (refusedRoute(s, i, raw)) continue;
    // A last segment without extension may carry on over single spaces.
    if (!extOf(raw) && !raw.endsWith('/')) {
      const longer = overSpaces(s, i + raw.length, raw);
      if (longer) raw = longer;
      else if (/^ [^\s]+\.[A-Za-z0-9]+/.test(s.slice(i + raw.length))) continue;
    }
    add(hit(i, raw));
  }
  // (d) Windows paths: backslashes are separators there, never escapes
  for (const m of s.matchAll(/[A-Za-z]:[\\/][^\s"'<>|*?`，。、：；！？）」』】》（「『【《〈]+/g)) {
    const prev = m.index > 0 ? s[m.index - 1] : '';
    if (prev && /[A-Za-z0-9]/.test(prev)) continue;
    add(hit(m.index, cutAtHan(m[0].replace(TRAIL, '')), { escaped: false }));
  }
  // (e) relative paths with a known extension
  // Names inside the folder may be in any script ("docs/说明.md"). Glued to
  // the words before it the first segment stays ASCII, so that those words
  // are not taken in ("看/foo/bar.md"); after a blank or an opening mark it
  // may be in any script too ("见 文档/说明.md").
  const rel = /(?:\.{1,2}\/)?[A-Za-z0-9_@.+-][A-Za-z0-9_@.+-]*(?:\/[\p{L}\p{N}\p{M}_@.+-]+)+/gu;
  const relAny = /(?<=[\s(\[{"'`“‘（「『【《〈，。、：；])[\p{L}\p{N}\p{M}_@.+-]+(?:\/[\p{L}\p{N}\p{M}_@.+-]+)+/gu;
  for (const m of [...s.matchAll(rel), ...s.matchAll(relAny)]) {
    const prev = m.index > 0 ? s[m.index - 1] : '';
    if (prev && /[A-Za-z0-9_/\\~:.-]/.test(prev)) continue;
    const raw = cutAtHan(m[0].replace(/[.]+$/, ''));
    if (!FILE_EXT.has(extOf(raw))) continue;
    const first = raw.split('/')[0];
    if (DOMAIN.test(first)) continue;
    add(hit(m.index, raw));
  }
  return out.sort((a, b) => a.start - b.start);
}

// A path as written into shell text.
export function escapePath(path, folder = false, platform = '') {
  const p = String(path ?? '');
  const win = platform === 'windows' || /^[A-Za-z]:/.test(p) || (p.includes('\\') && !p.includes('/'));
  if (win) {
    if (/[\s&|<>^()%!;"]/.test(p)) {
      const body = p.replace(/\\+$/, '').replace(/"/g, '\\"');
      return `"${body}${folder && p.includes('/') ? '/' : ''}"`;
    }
    return folder && !/[\\/]$/.test(p) ? p + (p.includes('/') ? '/' : '\\') : p;
  }
  const esc = p.replace(/[ \t"'\\()&;|<>*?$`!#[\]{}~]/g, '\\$&');
  return folder && !esc.endsWith('/') ? esc + '/' : esc;
}
