// One set of path rules for POSIX and Windows paths, shared by every module
// that shows or compares a path the host reported.

const DRIVE = /^[A-Za-z]:[\\/]/;
const UNC = /^\\\\[^\\/]+[\\/][^\\/]+/;

export const isWindowsAbs = (p) => DRIVE.test(String(p ?? '')) || UNC.test(String(p ?? ''));
export const isAbsPath = (p) => String(p ?? '').startsWith('/') || isWindowsAbs(p);

export function pathSep(p) {
  const s = String(p ?? '');
  if (s.includes('\\') && (/^[A-Za-z]:/.test(s) || s.startsWith('\\\\') || !s.includes('/'))) return '\\';
  return '/';
}

// {root, sep, segs, home}
export function parsePath(p) {
  const s = String(p ?? '');
  const sep = pathSep(s);
  let root = '';
  let rest = s;
  let home = false;
  if (s === '~' || s.startsWith('~/') || s.startsWith('~\\')) { root = '~'; rest = s.slice(1); home = true; }
  else if (UNC.test(s)) {
    const m = s.match(/^\\\\([^\\/]+)[\\/]([^\\/]+)/);
    root = `\\\\${m[1]}\\${m[2]}`;
    rest = s.slice(m[0].length);
    return { root, sep: '\\', segs: splitSegments(rest), home };
  } else if (DRIVE.test(s)) { root = s.slice(0, 3); rest = s.slice(3); }
  else if (/^[A-Za-z]:$/.test(s)) { root = `${s}${sep}`; rest = ''; }
  else if (s.startsWith('/')) { root = '/'; rest = s.slice(1); }
  return { root, sep, segs: splitSegments(rest), home };
}

export const splitSegments = (p) => String(p ?? '').split(/[\\/]+/).filter(Boolean);

export function trimTrailingSep(p) {
  const s = String(p ?? '');
  if (/^[\\/]+$/.test(s)) return s ? '/' : s;
  if (/^[A-Za-z]:[\\/]+$/.test(s)) return s.slice(0, 3);
  const t = s.replace(/[\\/]+$/, '');
  if (/^\\\\[^\\/]+$/.test(t)) return s;
  return t;
}

const join = (root, sep, segs) => {
  if (!root) return segs.join(sep);
  if (root === '~') return segs.length ? `~${sep}${segs.join(sep)}` : '~';
  if (/[\\/]$/.test(root)) return root + segs.join(sep);
  return segs.length ? root + sep + segs.join(sep) : root;
};

export function baseName(p) {
  const { root, segs } = parsePath(p);
  return segs.length ? segs[segs.length - 1] : root;
}

export function dirName(p) {
  const { root, sep, segs } = parsePath(p);
  if (segs.length <= 1) return root || (segs.length ? '' : '');
  return join(root, sep, segs.slice(0, -1));
}

export function joinPath(base, ...parts) {
  const sep = pathSep(base);
  const b = trimTrailingSep(base);
  const extra = parts.flatMap(splitSegments);
  if (!extra.length) return b;
  return /[\\/]$/.test(b) ? b + extra.join(sep) : `${b}${sep}${extra.join(sep)}`;
}

// `rel` as seen from the folder `dir` ("." and ".." taken); absolute and home
// paths stay as they are.
export function resolveFrom(dir, rel) {
  const r = String(rel ?? '');
  if (!dir || isAbsPath(r) || r === '~' || r.startsWith('~/') || r.startsWith('~\\')) return r;
  const { root, sep, segs } = parsePath(dir);
  const out = [...segs];
  for (const s of splitSegments(r)) {
    if (s === '..') out.pop();
    else if (s !== '.') out.push(s);
  }
  return join(root, sep, out);
}

export function normCompare(p) {
  const s = trimTrailingSep(String(p ?? '')).replace(/\\/g, '/');
  return isWindowsAbs(p) ? s.toLowerCase() : s;
}

export function isInsidePath(child, parent) {
  const c = normCompare(child);
  const p = normCompare(parent);
  if (!p) return false;
  return c === p || c.startsWith(p.endsWith('/') ? p : `${p}/`);
}

// The part of `child` below `parent` joined by "/" ('' when equal), or null.
export function relativePath(child, parent) {
  if (!isInsidePath(child, parent)) return null;
  const c = trimTrailingSep(String(child)).replace(/\\/g, '/');
  const p = normCompare(parent);
  return c.slice(p.length).replace(/^\/+/, '');
}

export function endsWithRelPath(full, rel) {
  const win = isWindowsAbs(full);
  let f = normCompare(full);
  let r = String(rel ?? '').replace(/\\/g, '/').replace(/^\.\//, '').replace(/^\/+|\/+$/g, '');
  if (!r) return false;
  if (win) { f = f.toLowerCase(); r = r.toLowerCase(); }
  return f.endsWith(`/${r}`);
}

export function tailDirs(p, max = 2) {
  const { root, segs } = parsePath(p);
  const dirs = segs.slice(0, -1);
  if (!dirs.length) return root && root !== '/' ? root : '';
  const shown = dirs.slice(-max).join('/');
  return dirs.length > max ? `…/${shown}` : shown;
}

export function shortHomePath(p, home = '') {
  const s = String(p ?? '');
  const h = trimTrailingSep(home);
  if (h && h !== '/' && !/^[A-Za-z]:[\\/]?$/.test(h)) {
    if (normCompare(s) === normCompare(h)) return '~';
    if (isInsidePath(s, h)) return `~${pathSep(s)}${s.slice(h.length).replace(/^[\\/]+/, '')}`;
  }
  const m = s.match(/^(\/Users\/[^/]+|\/home\/[^/]+|[A-Za-z]:\\Users\\[^\\]+)(?=$|[\\/])/i);
  if (m) return `~${s.slice(m[1].length)}`;
  return s;
}

export function compactParent(p, home = '') {
  const parent = shortHomePath(dirName(p), home);
  const { root, sep, segs } = parsePath(parent);
  if (parent.length <= 20 || segs.length <= 2) return parent;
  // The home stands for itself; elsewhere the root and the first folder.
  // A share root (\\srv\share) ends in no separator of its own.
  const head = root === '~' ? '~' : root ? `${/[\\/]$/.test(root) ? root : root + sep}${segs[0]}` : segs[0];
  const last = segs[segs.length - 1];
  const short = `${head}${sep}…${sep}${last}`;
  return short.length <= 22 ? short : `…${sep}${last}`;
}

// [{label, path}] from "~" inside the home, else from the root.
export function pathCrumbs(p, home = '') {
  const s = String(p ?? '');
  const h = trimTrailingSep(home);
  const out = [];
  if (h && h !== '/' && isInsidePath(s, h)) {
    out.push({ label: '~', path: h });
    let at = h;
    for (const seg of splitSegments(s.slice(h.length))) { at = joinPath(at, seg); out.push({ label: seg, path: at }); }
    return out;
  }
  const { root, sep, segs } = parsePath(s);
  const r = root || '/';
  out.push({ label: r, path: r });
  let at = r;
  for (const seg of segs) { at = /[\\/]$/.test(at) ? at + seg : at + sep + seg; out.push({ label: seg, path: at }); }
  return out;
}

export const encodePathSegments = (p) => splitSegments(p).map(encodeURIComponent).join('/');

export function fromFileUrl(u) {
  const s = String(u ?? '');
  if (!/^file:\/\//i.test(s)) return '';
  let rest = s.slice(7).replace(/[?#].*$/, '');
  rest = rest.replace(/^[^/]*/, '');
  try { rest = decodeURIComponent(rest); } catch { return ''; }
  if (/^\/[A-Za-z]:\//.test(rest)) rest = rest.slice(1);
  return rest;
}
