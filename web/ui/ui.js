// Page helpers every view builds with: elements, reconciling redraws,
// storage that never throws, notices, error texts, times and empty states.
import {
  canCopyText, callShellCopyText, currentShell, isMacShell, isWindowsShell, mountWindowsChrome, registerShellPreviewFailedHandler,
  registerShellTipHandler,
} from '../core/shell.js';

export const $ = (id) => document.getElementById(id);

const handlerTable = new WeakMap();

function setHandler(el, name, fn) {
  let t = handlerTable.get(el);
  if (!t) handlerTable.set(el, (t = {}));
  const type = name.slice(2).toLowerCase();
  if (t[type]) el.removeEventListener(type, t[type]);
  if (fn) el.addEventListener(type, fn);
  t[type] = fn || null;
}

export function h(tag, props, ...children) {
  const el = tag === 'svg' || tag === 'path' ? document.createElementNS('http://www.w3.org/2000/svg', tag)
    : document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') el.setAttribute('class', v);
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') setHandler(el, k, v);
    else if (k in el && !(el instanceof SVGElement)) el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat(Infinity)) {
    if (c == null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// Carries the handlers of `from` over to `to`.
export function syncListeners(to, from) {
  const a = handlerTable.get(from) || {};
  const b = handlerTable.get(to) || {};
  for (const type of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (a[type] !== b[type]) setHandler(to, 'on' + type, a[type] || null);
  }
}

const firstClass = (el) => (el.getAttribute?.('class') || '').split(/\s+/)[0];
// Old and new nodes pair up by node type, tag and first class name.
const kindOf = (n) => (n.nodeType === 1 ? `${n.nodeName} ${firstClass(n)}` : n.nodeType === 3 ? '#text' : null);

// Positions (into `at`) that can stay where they are: the longest run of old
// places that already rises in the new order. -1 marks a new node.
function staying(at) {
  const tails = [];
  const prev = [];
  at.forEach((v, i) => {
    if (v < 0) return;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) { const m = (lo + hi) >> 1; if (at[tails[m]] < v) lo = m + 1; else hi = m; }
    prev[i] = lo ? tails[lo - 1] : -1;
    tails[lo] = i;
  });
  const keep = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = prev[i]) keep.add(i);
  return keep;
}

function patch(o, n, opts) {
  if (o.nodeType === 3) {
    if (o.data !== n.data) o.data = n.data;
    return;
  }
  for (const a of [...o.attributes]) if (!n.hasAttribute(a.name)) o.removeAttribute(a.name);
  for (const a of [...n.attributes]) {
    if (o.getAttribute(a.name) === a.value) continue;
    // The page's CSP refuses style attributes; the style object is allowed.
    if (a.name === 'style') o.style.cssText = n.style.cssText;
    else o.setAttribute(a.name, a.value);
  }
  syncListeners(o, n);
  // Read before the children move over; set after, so that a select's
  // value names one of its new options.
  const value = 'value' in n ? n.value : null;
  morph(o, [...n.childNodes], opts);
  if (value != null && o !== document.activeElement && o.value !== value) o.value = value;
  if ('checked' in n && o.checked !== n.checked) o.checked = n.checked;
}

// Replaces the children of `box` by `next`, touching only what changed, so
// that focus, typed text, ticks and inner scroll positions survive. A node
// of `next` that is already a child of `box` stays itself; every other one
// takes over the first unused old node of its kind (`reuse` may claim one
// that stays untouched), so a child that comes or goes shifts no others
// into being redrawn, and only nodes whose order changed are moved.
export function morph(box, next, opts = {}) {
  const list = [...new Set(next.flat(Infinity).filter((n) => n != null && n !== false)
    .map((n) => (n instanceof Node ? n : document.createTextNode(String(n)))))];
  const old = [...box.childNodes];
  const own = new Set(list.filter((n) => n.parentNode === box));
  const free = new Map();
  for (const o of old) {
    const k = own.has(o) ? null : kindOf(o);
    if (k == null) continue;
    if (!free.has(k)) free.set(k, { nodes: [], at: 0 });
    free.get(k).nodes.push(o);
  }
  const used = new Set();
  const pairs = [];
  const want = list.map((n) => {
    if (own.has(n)) return n;
    const k = kindOf(n);
    const q = k != null && free.get(k);
    if (!q) return n;
    while (q.at < q.nodes.length && used.has(q.nodes[q.at])) q.at++;
    let o = opts.reuse ? q.nodes.find((c, i) => i >= q.at && !used.has(c) && opts.reuse(c, n)) : undefined;
    const untouched = !!o;
    o ||= q.nodes[q.at];
    if (!o) return n;
    used.add(o);
    if (!untouched) pairs.push([o, n]);
    return o;
  });
  const placed = new Set(want);
  for (const o of old) if (!placed.has(o)) o.remove();
  const where = new Map([...box.childNodes].map((o, i) => [o, i]));
  const keep = staying(want.map((n) => where.get(n) ?? -1));
  let ref = null;
  for (let i = want.length - 1; i >= 0; i--) {
    if (!keep.has(i)) box.insertBefore(want[i], ref);
    ref = want[i];
  }
  for (const [o, n] of pairs) patch(o, n, opts);
}

const mq = (q) => (typeof matchMedia === 'function' ? matchMedia(q) : { matches: false, addEventListener() {} });
export const narrow = mq('(max-width: 767px)');
export const paneFits = mq('(min-width: 1100px)');
export const shortLandscape = mq('(max-height: 520px) and (orientation: landscape)');
export const touch = mq('(pointer: coarse)');
export const isShortLandscape = () => shortLandscape.matches && !narrow.matches;

// Storage that never throws: private modes and full quotas answer defaults.
export function storeGet(key) { try { return localStorage.getItem(key); } catch { return null; } }
export function storeSet(key, v) { try { localStorage.setItem(key, v); return true; } catch { return false; } }
export function storeRemove(key) { try { localStorage.removeItem(key); return true; } catch { return false; } }
export function storeJSON(key, v) {
  try { return storeSet(key, JSON.stringify(v)); } catch { return false; }
}
export function load(key, fallback) {
  try {
    const raw = storeGet(key);
    return raw == null ? fallback : JSON.parse(raw);
  } catch { return fallback; }
}

// --- notices ---------------------------------------------------------------
let toastTimer = 0;
let toastLeft = 0;
let toastEnds = 0;
let heldTag = null;

function showToast(kind, content, ms) {
  const el = $('toast');
  if (!el) return;
  clearTimeout(toastTimer);
  heldTag = null;
  el.className = `toast show ${kind}`;
  morph(el, content);
  placeToast(el);
  arm(ms);
}
let toastForever = false;
function arm(ms) {
  clearTimeout(toastTimer);
  toastForever = !(ms > 0);
  toastLeft = ms;
  toastEnds = Date.now() + ms;
  if (ms > 0) toastTimer = setTimeout(hideToast, ms);
}
// A layer over the whole window (settings, a sheet, a viewer) hides the
// composer: what shows at its middle, the notice aside, is not part of it.
function covered(c, r) {
  if (typeof document.elementsFromPoint !== 'function') return false;
  const at = document.elementsFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  const top = at.find((n) => !n.closest('#toast'));
  return !!top && !c.contains(top);
}
// Floats above the composer when it is visible on the left of the window,
// and above a card that waits over it (a permission or a question), whose
// buttons it must not cover.
function placeToast(el) {
  const c = $('composer');
  el.style.removeProperty('bottom');
  el.style.removeProperty('left');
  if (!c || !c.offsetParent) return;
  const r = c.getBoundingClientRect();
  if (r.left > innerWidth * 0.4 || covered(c, r)) return;
  const ask = $('ask');
  const top = ask && !ask.hidden && ask.offsetParent ? Math.min(r.top, ask.getBoundingClientRect().top) : r.top;
  el.style.bottom = `${innerHeight - top + 12}px`;
  el.style.left = `${r.left + r.width / 2}px`;
}

export function tip(title, iconName, ms = 2200) {
  showToast('tip', [iconName ? iconOf(iconName) : null, h('span', { class: 'toast-text' }, title)], ms);
}
// `sub`: a second line under the title.
export function notice(iconName, title, action, ms = 3500, sub = '') {
  showToast('notice', [iconName ? iconOf(iconName) : null,
    sub ? h('span', { class: 'toast-text' }, h('b', null, title), h('small', { class: 'toast-sub' }, sub)) : h('span', { class: 'toast-text' }, title),
    action && h('span', { class: 'toast-sep' }),
    action && h('button', { class: 'toast-act', type: 'button', onclick: (e) => { e.stopPropagation(); hideToast(); action.run(); } }, action.label)], ms);
}
export function toast(title, reason = '出了点问题，请重试') {
  showToast('error', [h('div', { class: 'toast-card' }, h('b', null, title), h('span', null, reason))], 5000);
}
export function holdTip(title, iconName, { maxMs = 25000, tag = null } = {}) {
  tip(title, iconName, maxMs);
  heldTag = tag;
}
export function clearHeldTip(tag) {
  if (heldTag !== null && heldTag === tag) hideToast();
}
export const currentHeldTipTag = () => heldTag;
export function hideToast() {
  clearTimeout(toastTimer);
  heldTag = null;
  const el = $('toast');
  if (el) el.classList.remove('show');
}
let iconOf = () => null;
export function useIcons(fn) { iconOf = fn; }

// --- error texts -----------------------------------------------------------
const NET = '网络连接中断或超时，请检查网络或代理设置，确认电脑在线后重试';
const HAN = /[\u3400-\u9fff]/;
const NETWORKISH = /load failed|failed to fetch|network ?error|networkerror|aborted|timed? ?out|timeout|connection (refused|reset)|econnrefused|econnreset|host not found|enotfound|name not resolved|err_/i;
const BY_STATUS = {
  404: '请求的资源不存在，请刷新或重试',
  429: '请求过于频繁，请稍后重试',
  403: '当前没有访问权限，请检查登录或权限设置',
  401: '登录状态已过期，请重新登录',
  500: '服务暂时出错，请稍后重试',
};

// The text a notice shows for a failed request: `err` an Error (with the
// request client's `status` and `data`), a reply object or a text.
export function why(err) {
  const data = err?.data ?? (err && typeof err === 'object' && 'error' in err ? err : null);
  const status = Number(err?.status ?? 0);
  const own = typeof data?.error === 'string' ? data.error : '';
  const raw = typeof err === 'string' ? err : String(err?.message ?? '');
  if (own && HAN.test(own)) return own;
  const gateway = status >= 502 && status <= 504;
  if (gateway && !own) return NET;
  if (err?.name === 'AbortError' || err?.name === 'TimeoutError' || NETWORKISH.test(raw)) return NET;
  if (gateway) return NET;
  if (raw && HAN.test(raw)) return raw;
  const text = own || raw;
  if (/not found|\b404\b/i.test(text)) return BY_STATUS[404];
  if (/too many requests|\b429\b/i.test(text)) return BY_STATUS[429];
  if (/permission denied|forbidden|\b403\b/i.test(text)) return BY_STATUS[403];
  if (/unauthenticated|unauthorized|\b401\b/i.test(text)) return BY_STATUS[401];
  if (/bad gateway|gateway/i.test(text)) return NET;
  if (/internal (server )?error|\b500\b/i.test(text)) return BY_STATUS[500];
  if (BY_STATUS[status]) return BY_STATUS[status];
  return text || '出了点问题，请重试';
}

// --- times -----------------------------------------------------------------
const two = (n) => String(n).padStart(2, '0');
export function clock(ms) {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}
export function dayTime(ms, now = Date.now()) {
  const d = new Date(ms);
  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  if (d >= today) return clock(ms);
  const yesterday = new Date(today);
  yesterday.setDate(yesterday.getDate() - 1);
  if (d >= yesterday) return `昨天 ${clock(ms)}`;
  return `${d.getMonth() + 1}月${d.getDate()}日 ${clock(ms)}`;
}
export function ago(ms, now = Date.now()) {
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return '刚刚';
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  return `${Math.floor(s / 86400)} 天前`;
}
export function span(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${two(s % 60)} 秒`;
  return `${Math.floor(s / 3600)} 小时 ${two(Math.floor((s % 3600) / 60))} 分`;
}

// --- clipboard and pictures ------------------------------------------------
export async function writeClipboard(text) {
  if (canCopyText()) {
    try { if (await callShellCopyText(text) !== false) return true; } catch { /* next way */ }
  }
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch { /* next way */ }
  const ta = h('textarea', { class: 'clip-helper', readOnly: true });
  ta.value = text;
  document.body.append(ta);
  ta.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch { ok = false; }
  ta.remove();
  return ok;
}
export function copyButton(text, label = '复制') {
  const b = h('button', { class: 'copy-btn', type: 'button', 'aria-label': label });
  b.append(iconOf('copy') || '');
  b.addEventListener('click', async () => {
    if (!(await writeClipboard(typeof text === 'function' ? text() : text))) return toast('无法复制');
    b.replaceChildren(iconOf('check') || '');
    setTimeout(() => b.replaceChildren(iconOf('copy') || ''), 1000);
  });
  return b;
}
export async function copyPath(path) {
  if (await writeClipboard(path)) tip('已复制路径', 'check'); else toast('无法复制');
}
export function blobToDataUrl(blob) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(new Error('无法读取图片'));
    r.readAsDataURL(blob);
  });
}

// --- empty states ----------------------------------------------------------
const ART = ['chat', 'empty', 'search', 'error', 'offline', 'host'];
const artText = new Map();
const DARK_BLOCK = /@media\s*\(prefers-color-scheme:\s*dark\)\s*\{((?:[^{}]*\{[^}]*\})*)\s*\}/;
// An image follows the system's scheme, not the page's: keep only the rules of
// the page's shade.
function shadeArt(svg, dark) {
  const m = DARK_BLOCK.exec(svg);
  if (!m) return svg;
  if (!dark) return svg.replace(DARK_BLOCK, '');
  return svg.replace(/<style>[\s\S]*?<\/style>/, `<style>${m[1]}</style>`);
}
export function artSrc(kind) {
  const text = artText.get(kind);
  if (!text) return `/blank/${kind}.svg`;
  const svg = shadeArt(text, document.documentElement.dataset.theme === 'dark');
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
export function blank(kind, title, text, { small = false, action = null } = {}) {
  return h('div', { class: `blank${small ? ' small' : ''}` },
    h('img', { class: 'blank-art', src: artSrc(kind), alt: '', 'data-art': kind }),
    h('div', { class: 'blank-title' }, title),
    text && h('div', { class: 'blank-text' }, text),
    action && h('button', { class: 'blank-act', type: 'button', onclick: action.run }, action.label));
}

// --- motion ------------------------------------------------------------------
export const FAST = 150;
export const SLOW = 220;
export const EASE = 'cubic-bezier(0.2, 0, 0, 1)';
export const still = mq('(prefers-reduced-motion: reduce)');
export function play(el, frames, ms = FAST) {
  if (still.matches || !el.animate) return null;
  return el.animate(frames, { duration: ms, easing: EASE });
}
export const popIn = (el) => play(el, [{ opacity: 0, transform: 'scale(.96)' }, { opacity: 1, transform: 'none' }]);
export const popOut = (el) => play(el, [{ opacity: 1 }, { opacity: 0, transform: 'scale(.96)' }]);
export const floatOut = (el) => play(el, [{ opacity: 1 }, { opacity: 0, transform: 'translateY(8px)' }]);
// The element is gone at once; a stripped copy plays the exit in its place.
export function exit(el, frames = [{ opacity: 1 }, { opacity: 0 }], ms = FAST) {
  if (still.matches || !el.isConnected || !el.animate) { el.hidden = true; return null; }
  const ghost = el.cloneNode(true);
  ghost.removeAttribute('id');
  ghost.querySelectorAll('[id]').forEach((n) => n.removeAttribute('id'));
  ghost.inert = true;
  el.after(ghost);
  el.hidden = true;
  const a = ghost.animate(frames, { duration: ms, easing: EASE });
  a.onfinish = a.oncancel = () => ghost.remove();
  return a;
}
// Animates the size change `change` makes to `el`.
export function smooth(el, change, ms = SLOW) {
  const from = el.getBoundingClientRect();
  change();
  if (still.matches || !el.animate) return null;
  const to = el.getBoundingClientRect();
  if (from.height === to.height && from.width === to.width) return null;
  return el.animate([{ height: `${from.height}px`, width: `${from.width}px` }, { height: `${to.height}px`, width: `${to.width}px` }],
    { duration: ms, easing: EASE });
}
export const shrink = (el, ms = SLOW) => play(el, [{ height: `${el.offsetHeight}px`, opacity: 1 }, { height: '0px', opacity: 0 }], ms);

// Search clear buttons: hidden while the input is empty; the keyboard of a
// phone neither flickers nor pops up, because focus stays only when the input
// had it at the press. A search input becomes a text one, which has no
// clear control of the browser's beside it.
export function wireSearchClear(input, button, onClear) {
  if (input.type === 'search') {
    input.type = 'text';
    input.enterKeyHint ||= 'search';
    input.setAttribute('role', 'searchbox');
  }
  const sync = () => { button.hidden = !input.value; };
  let hadFocus = false;
  button.addEventListener('pointerdown', () => { hadFocus = document.activeElement === input; });
  button.addEventListener('click', () => {
    input.value = '';
    if (onClear) onClear(); else input.dispatchEvent(new Event('input', { bubbles: true }));
    sync();
    if (hadFocus) input.focus(); else input.blur();
  });
  input.addEventListener('input', sync);
  sync();
  return sync;
}
export function makeSearchClear(input, onClear) {
  const b = h('button', { class: 'search-clear', type: 'button', 'aria-label': '清除' });
  b.append(iconOf('cross') || '');
  input.after(b);
  wireSearchClear(input, b, onClear);
  return b;
}

// Where the engine cannot trim text boxes, measure how far the glyphs sit off
// the box centre and lift them by that much (per pixel of font size).
function calibrateTextLift() {
  if (typeof CSS !== 'undefined' && CSS.supports?.('text-box-trim', 'trim-both')) return;
  const probe = h('div', { class: 'lift-probe', 'aria-hidden': 'true' });
  document.body.append(probe);
  let cap = 0;
  let x = 0;
  const sizes = [12, 13, 14];
  for (const size of sizes) {
    const line = h('span', null, 'H中');
    Object.assign(line.style, { display: 'inline-block', height: '14px', lineHeight: '14px', fontSize: `${size}px`,
      position: 'absolute', visibility: 'hidden', whiteSpace: 'nowrap' });
    const base = h('span', null);
    Object.assign(base.style, { display: 'inline-block', width: '0', height: '0', verticalAlign: 'baseline' });
    line.append(base);
    probe.append(line);
    const box = line.getBoundingClientRect();
    const baseline = base.getBoundingClientRect().top;
    const centre = box.top + box.height / 2;
    cap += (centre - (baseline - 0.37 * size)) / size;
    x += (centre - (baseline - 0.25 * size)) / size;
  }
  probe.remove();
  const clamp = (v) => Math.max(-0.15, Math.min(0.15, v / sizes.length)).toFixed(3);
  document.documentElement.style.setProperty('--text-lift', clamp(cap));
  document.documentElement.style.setProperty('--text-lift-x', clamp(x));
}

// --- search highlighting ---------------------------------------------------
export function highlightWords(text, words) {
  const lower = text.replace(/[A-Z]/g, (c) => c.toLowerCase());
  const ranges = [];
  for (const w of words) {
    if (!w) continue;
    const lw = w.replace(/[A-Z]/g, (c) => c.toLowerCase());
    for (let i = lower.indexOf(lw); i >= 0; i = lower.indexOf(lw, i + 1)) ranges.push([i, i + lw.length]);
  }
  ranges.sort((a, b) => a[0] - b[0] || b[1] - a[1]);
  const out = [];
  let at = 0;
  for (const [s, e] of ranges) {
    if (e <= at) continue;
    const from = Math.max(s, at);
    if (from > at) out.push(text.slice(at, from));
    out.push(h('b', { class: 'search-hl' }, text.slice(from, e)));
    at = e;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}
export const highlightText = (text, query) => highlightWords(text, String(query || '').split(/\s+/).filter(Boolean));

// --- odds and ends -----------------------------------------------------------
export function readSafeInsets() {
  const cs = getComputedStyle(document.documentElement);
  const px = (n) => parseFloat(cs.getPropertyValue(`--vesk-safe-${n}`)) || 0;
  return { top: px('top'), right: px('right'), bottom: px('bottom'), left: px('left') };
}
export function skel(el) {
  el.inert = true;
  el.setAttribute('aria-hidden', 'true');
  el.classList.add('skel');
  return el;
}
export const skelPad = (n) => '–'.repeat(Math.max(0, n));
export function setTip(el, text) {
  el.dataset.tip = text;
  el.setAttribute('aria-label', text);
  el.removeAttribute('title');
}

let compositionEnd = -1e9;
let keyUpSince = false;
export function composing(e) {
  if (e?.isComposing || e?.keyCode === 229) return true;
  return !keyUpSince && performance.now() - compositionEnd < 20;
}

export function setMenu(open, { instant = false } = {}) {
  const app = $('app');
  if (!app) return;
  if (instant && narrow.matches) app.classList.add('no-anim');
  app.classList.toggle('menu', !!open);
  if (instant) requestAnimationFrame(() => app.classList.remove('no-anim'));
}

// Hover tips of elements with data-tip.
let tipEl = null;
let tipTimer = 0;
// `side` "left": beside the left edge of `around` (the target, or the model
// menu holding it), else beside its right edge, before above or below.
export function computeUiTipPosition(target, bubble, vw = innerWidth, vh = innerHeight, { side = '', around = null } = {}) {
  const t = target, b = bubble;
  if (side === 'left') {
    const r = around || t;
    const top = Math.min(Math.max(8, t.top + t.height / 2 - b.height / 2), vh - b.height - 8);
    if (r.left - 8 - b.width >= 8) return { left: r.left - 8 - b.width, top };
    if (r.right + 8 + b.width <= vw - 8) return { left: r.right + 8, top };
  }
  let top = t.top - b.height - 6;
  if (top < 8 && vh - t.bottom > t.top) top = t.bottom + 6;
  let left = t.left + t.width / 2 - b.width / 2;
  left = Math.min(Math.max(8, left), vw - b.width - 8);
  top = Math.min(Math.max(8, top), vh - b.height - 8);
  return { left, top };
}
export function hideUiTip(owner) {
  clearTimeout(tipTimer);
  if (!tipEl || (owner && tipEl.owner !== owner)) return;
  tipEl.classList.remove('show');
  tipEl.owner = null;
}
function showUiTip(el) {
  if (!tipEl) tipEl = document.body.appendChild(h('div', { class: 'ui-tip', role: 'tooltip' }));
  tipEl.textContent = el.dataset.tip;
  tipEl.owner = el;
  tipEl.classList.add('show');
  const side = el.dataset.tipSide || '';
  const around = side ? el.closest('.model-menu')?.getBoundingClientRect() : null;
  const p = computeUiTipPosition(el.getBoundingClientRect(), tipEl.getBoundingClientRect(), innerWidth, innerHeight, { side, around });
  tipEl.style.left = `${p.left}px`;
  tipEl.style.top = `${p.top}px`;
}

let uiReady = false;
export function initUi() {
  if (uiReady) return;
  uiReady = true;
  const root = document.documentElement;
  if (isMacShell()) root.classList.add('mac');
  if (isWindowsShell()) { root.classList.add('win'); mountWindowsChrome(); }
  if (typeof currentShell()?.setZoomable === 'function') root.classList.add('pinch-gate');
  const t = $('toast');
  if (t) {
    t.addEventListener('pointerenter', (e) => {
      if (e.pointerType === 'touch' || !t.classList.contains('show')) return;
      clearTimeout(toastTimer);
      toastLeft = Math.max(0, toastEnds - Date.now());
    });
    // A held pill goes on counting towards its cap too; one with no cap stays.
    t.addEventListener('pointerleave', (e) => {
      if (e.pointerType === 'touch' || !t.classList.contains('show') || toastForever) return;
      arm(Math.max(1000, toastLeft));
    });
    t.addEventListener('click', hideToast);
  }
  addEventListener('compositionend', () => { compositionEnd = performance.now(); keyUpSince = false; }, true);
  addEventListener('keyup', (e) => { if (!e.isComposing) keyUpSince = true; }, true);
  calibrateTextLift();
  document.fonts?.ready?.then(calibrateTextLift);
  addEventListener('resize', () => { clearTimeout(calibrateTextLift.t); calibrateTextLift.t = setTimeout(calibrateTextLift, 200); });
  registerShellTipHandler(tip);
  registerShellPreviewFailedHandler((reason) => toast('无法预览文件', String(reason ?? '').trim() || undefined));
  // The pictures shown keep the shade they were drawn in: swap them.
  const reshade = (sel) => { for (const img of document.querySelectorAll(sel)) img.src = artSrc(img.dataset.art); };
  addEventListener('vesktheme', () => reshade('img.blank-art[data-art]'));
  // One drawn before its picture arrived follows the system's shade until then.
  for (const kind of ART) {
    fetch(`/blank/${kind}.svg`).then((r) => (r.ok ? r.text() : null)).then((s) => {
      if (!s) return;
      artText.set(kind, s);
      reshade(`img.blank-art[data-art="${kind}"]`);
    }).catch(() => {});
  }
  if (!touch.matches) {
    addEventListener('scroll', (e) => {
      const el = e.target;
      if (!(el instanceof Element)) return;
      el.classList.add('scrolling');
      clearTimeout(el.scrollingTimer);
      el.scrollingTimer = setTimeout(() => el.classList.remove('scrolling'), 1000);
    }, true);
    document.addEventListener('pointerover', (e) => {
      const el = e.target.closest?.('[data-tip]');
      if (!el) return;
      clearTimeout(tipTimer);
      if (tipEl?.classList.contains('show')) showUiTip(el);
      else tipTimer = setTimeout(() => showUiTip(el), 160);
    });
    // Straight onto another tipped element the bubble stays up, so that the
    // next one's tip follows at once.
    document.addEventListener('pointerout', (e) => {
      const el = e.target.closest?.('[data-tip]');
      if (!el || el.contains(e.relatedTarget)) return;
      const next = e.relatedTarget?.closest?.('[data-tip]');
      if (next && tipEl?.owner === el) return;
      hideUiTip(el);
    });
  }
  // Keyboard focus only: a tap or a click focuses the button too, and the
  // bubble would then stay until the focus moves on.
  document.addEventListener('focusin', (e) => {
    const el = e.target.closest?.('[data-tip]');
    if (el && e.target.matches?.(':focus-visible')) showUiTip(el);
  });
  document.addEventListener('focusout', () => hideUiTip());
}
