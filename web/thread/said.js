// Message bodies: an agent's reply as Markdown through a private marked
// instance and DOMPurify, file paths as pills, pictures as lazily loaded
// cards, and the user's own words as a bubble.
import { call, has, provide } from '../core/bus.js';
import { icon } from '../ui/icons.js';
import { fileIcon } from '../files/fileicons.js';
import { opensHere, pageSlot } from '../hosts/hosts.js';
import { fetchImageWithMeta, fileTicket, isPreviewableBitmap, pictureTicket } from './image_original.js';
import { fileLinkPath, rewriteCodexCitations } from './file_citations.js';
import { baseName, filePath, findPaths, isPicture, kindOf, splitPics } from './file_refs.js';
import { block } from './steps.js';
import { copyButton, dayTime, h, morph } from '../ui/ui.js';

export const FORBID_TAGS = ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'video', 'audio', 'svg',
  'math', 'link', 'meta', 'img', 'picture', 'source'];
export const FORBID_ATTR = ['style', 'class', 'id', 'name'];

const esc = (s) => String(s ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
let htmlHook = esc;
provide('said.setHtmlHook', (fn) => { htmlHook = fn; });

// One DOMPurify instance of our own: hooks never leak into other users.
let purifier = null;
function purify() {
  if (purifier) return purifier;
  const D = globalThis.DOMPurify;
  if (!D) return null;
  purifier = typeof D === 'function' && typeof window !== 'undefined' ? D(window) : D;
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
  return purifier;
}

// Anything that must reach the page as markup goes through here; without
// the library nothing but text gets in.
export function clean(html) {
  const p = purify();
  if (!p) {
    const t = document.createElement('template');
    t.content.append(document.createTextNode(String(html)));
    return t.content;
  }
  return p.sanitize(String(html), { FORBID_TAGS, FORBID_ATTR, RETURN_DOM_FRAGMENT: true });
}

let md = null;
function parser() {
  if (md) return md;
  const M = globalThis.marked;
  if (!M?.Marked) return null;
  md = new M.Marked({ gfm: true, breaks: false });
  md.use({
    renderer: {
      html({ text }) { return htmlHook(text); },
      code({ text, lang }) {
        const l = String(lang || '').trim().split(/\s+/)[0] || '';
        return `<pre><code data-lang="${esc(l)}">${esc(text)}</code></pre>\n`;
      },
      link({ href, title, tokens }) {
        const p = fileLinkPath(href);
        if (p) return `<code>${esc(p)}</code>`;
        const inner = this.parser.parseInline(tokens);
        return `<a href="${esc(href)}"${title ? ` title="${esc(title)}"` : ''}>${inner}</a>`;
      },
      image({ href, text }) {
        const p = fileLinkPath(href);
        return p ? `<code>${esc(p)}</code>` : esc(text);
      },
    },
  });
  return md;
}

// --- pictures ----------------------------------------------------------------

const LIMIT = 120;
const pics = new Map();
// Pictures already here, by the same keys: a card drawn again (a turn
// rebuilt, a pane reopened) shows its picture at once instead of a grey
// card waiting for its turn to load.
const resolved = new Map();
const remember = (map, key, v) => {
  map.delete(key);
  map.set(key, v);
  while (map.size > LIMIT) map.delete(map.keys().next().value);
};
function track(key, p) {
  remember(pics, key, p);
  p.then((r) => { if (pics.get(key) === p) remember(resolved, key, r); },
    () => { if (pics.get(key) === p) pics.delete(key); });
  return p;
}

const fileUrl = (slot, ticket, q) => `/h/${slot}/file/${encodeURIComponent(ticket)}${q ? '?' + q : ''}`;
const isLocal = () => ['127.0.0.1', 'localhost', '::1', '[::1]'].includes(location.hostname);
// The picture's host is this machine: the host that served the page, over
// the loopback address or in its own app. Every other host sends previews.
function here(slot) {
  const root = call('hosts.rootSlot') ?? 1;
  return Number(slot) === root && (call('hosts.get', root)?.local ?? isLocal());
}
const recordVariant = (thumb, slot) => (thumb ? 'thumb' : here(slot) ? 'full' : 'preview');
const recordKey = (session, item, n, thumb, slot) => `${session}\u0000${item}\u0000${n}\u0000${recordVariant(thumb, slot)}`;

// A transcript picture as a data address: one flight per variant. `preview`
// (a data address of the same picture, such as the local thumbnail of a
// message this page sent) stands in for the thumbnail without asking the host.
export function recordPic(session, item, n, { thumb = true, slot = 1, preview = '' } = {}) {
  const variant = recordVariant(thumb, slot);
  const key = recordKey(session, item, n, thumb, slot);
  const hit = pics.get(key);
  if (hit) return hit;
  if (thumb && preview) {
    const r = { src: preview, imageVariant: 'thumb', slot };
    track(key, Promise.resolve(r));
    remember(resolved, key, r);
    return pics.get(key);
  }
  return track(key, pictureTicket(slot, session, item, n).then((t) =>
    fetchImageWithMeta(fileUrl(slot, t.ticket, thumb ? 'thumb=1' : variant === 'preview' ? 'preview=1' : ''),
      { slot, knownOriginalSize: t.size }).then((r) => ({ ...r, ticket: t.ticket, slot, ticketAt: Date.now(), imageVariant: r.variant || variant }))));
}
export const peekRecordPicThumb = (session, item, n) => resolved.get(recordKey(session, item, n, true)) || null;

// The full-size picture for the viewer's button, through a ticket asked now:
// the one its preview came with may have run out since. Not kept here (the
// viewer keeps its own copies).
export function fullPic(session, { item, n, path } = {}, slot = 1) {
  const ask = () => (path ? fileTicket(slot, session, path) : pictureTicket(slot, session, item, n));
  return ask().then((t) => fetchImageWithMeta(fileUrl(slot, t.ticket, path && t.mtime ? `v=${t.mtime}` : ''), { slot, knownOriginalSize: t.size || 0 }));
}
provide('said.recordPic', recordPic);

// A picture file the conversation names; `preview` asks a screen-sized copy
// of a bitmap from another host. Each ask reads the file's record from the
// host (one at a time per picture) so that a file rewritten since shows its
// new version; the picture itself is fetched again only when its mtime
// moved. `preferCache` answers what the page has without asking. Files that
// cannot be shown are remembered for 15 s so that a redraw does not ask again.
const refused = new Map();
const aliases = new Map();  // session, asked path → the host's real path
const mtimes = new Map();   // session, real path → mtime last seen
const flights = new Map();
const realOf = (session, path) => aliases.get(`${session}\u0000${path}`) || path;
const filePrefix = (session, path) => `${session}\u0000file\u0000${path}\u0000`;
const fileKey = (session, path, variant, mtime = mtimes.get(`${session}\u0000${path}`) ?? '') => `${filePrefix(session, path)}${mtime}\u0000${variant}`;
const dropFile = (session, path, mtime = null) => {
  const pre = mtime == null ? filePrefix(session, path) : `${filePrefix(session, path)}${mtime}\u0000`;
  for (const map of [pics, resolved]) for (const k of [...map.keys()]) if (k.startsWith(pre)) map.delete(k);
};
// Cards on the page showing the file under any name it was asked by.
function fileCards(session, real) {
  if (typeof document === 'undefined') return [];
  const names = new Set([real, ...[...aliases].filter(([k, v]) => v === real && k.startsWith(`${session}\u0000`)).map(([k]) => k.slice(session.length + 1))]);
  return [...document.querySelectorAll('.pic-card[data-file-session]')].filter((c) => c.dataset.fileSession === session && names.has(c.dataset.key));
}
function fileMoved(session, real, was) {
  dropFile(session, real, was);
  call('files.invalidateGalleryFile', session, [real]);
  // Once this ask settles, every card of it shows the new version.
  queueMicrotask(() => { for (const c of fileCards(session, real)) if (c.dataset.state === 'done') c.reload?.(); });
}
export function filePic(session, path, { thumb = true, preview = false, slot = 1, preferCache = false } = {}) {
  const variant = thumb ? 'thumb' : preview && !here(slot) && isPreviewableBitmap(path) ? 'preview' : 'full';
  const no = `${session}\u0000${slot}\u0000${path}`;
  const gone = refused.get(no);
  if (gone && Date.now() - gone.at < 15000) return Promise.reject(gone.error);
  if (preferCache) {
    const key = fileKey(session, realOf(session, path), variant);
    if (resolved.has(key)) return Promise.resolve(resolved.get(key));
    if (pics.has(key)) return pics.get(key);
  }
  const flight = `${no}\u0000${variant}`;
  if (flights.has(flight)) return flights.get(flight);
  const q = fileTicket(slot, session, path).then((f) => {
    if (f.kind && f.kind !== 'image') throw Object.assign(new Error('不是图片'), { status: 415 });
    const real = f.path || path;
    remember(aliases, `${session}\u0000${path}`, real);
    const mk = `${session}\u0000${real}`;
    const was = mtimes.get(mk);
    const mtime = f.mtime ?? '';
    remember(mtimes, mk, mtime);
    if (was !== undefined && was !== mtime) fileMoved(session, real, was);
    const key = fileKey(session, real, variant, mtime);
    if (resolved.has(key)) return resolved.get(key);
    if (pics.has(key)) return pics.get(key);
    const query = [variant === 'thumb' ? 'thumb=1' : variant === 'preview' ? 'preview=1' : '', f.mtime ? `v=${f.mtime}` : ''].filter(Boolean).join('&');
    return track(key, fetchImageWithMeta(fileUrl(slot, f.ticket, query), { slot, knownOriginalSize: f.size || 0 }));
  }).then((r) => {
    // Other cards of the picture that failed or wait for a retry show it now.
    if (variant === 'thumb') for (const c of fileCards(session, realOf(session, path))) if (['failed', 'wait'].includes(c.dataset.state)) c.show?.(r);
    return r;
  });
  flights.set(flight, q);
  const done = () => { if (flights.get(flight) === q) flights.delete(flight); };
  q.then(done, done);
  q.catch((e) => {
    if ([403, 404, 415].includes(e?.status)) remember(refused, no, { at: Date.now(), error: e });
  });
  return q;
}
export const peekFilePicThumb = (session, path) => resolved.get(fileKey(session, realOf(session, path), 'thumb')) || null;
provide('said.filePic', filePic);
// The host named it a picture but its bytes are none: remembered like a
// refusal, so that a redraw neither asks again nor shows the bad copy.
function notPicture(session, path, slot) {
  remember(refused, `${session}\u0000${slot}\u0000${path}`, { at: Date.now(), error: Object.assign(new Error('不是图片'), { status: 415 }) });
  dropFile(session, realOf(session, path));
}
// A picture file rewritten on disk: the next ask reads its new version.
export function forgetFilePic(session, path) {
  dropFile(session, realOf(session, path));
  dropFile(session, path);
  for (const k of [...refused.keys()]) if (k.startsWith(`${session}\u0000`) && k.endsWith(`\u0000${path}`)) refused.delete(k);
  // Cards already drawn read it again: the new version, or nothing once deleted.
  if (typeof document === 'undefined') return;
  for (const card of document.querySelectorAll('.pic-card[data-file-session]')) {
    if (card.dataset.fileSession === session && card.dataset.key === path) card.reload?.();
  }
}
provide('said.forgetFilePic', forgetFilePic);

// At most four loads at a time across the page, nearest first come first.
const queue = [];
let running = 0;
export function schedulePicLoad(job, stale = () => false) {
  queue.push({ job, stale });
  pump();
}
function pump() {
  while (running < 4 && queue.length) {
    const { job, stale } = queue.shift();
    if (stale()) continue;
    running++;
    Promise.resolve().then(job).catch(() => {}).finally(() => { running--; pump(); });
  }
}

const RETRY = [1500, 3500, 7500];
const permanent = (e) => [403, 404, 415].includes(e?.status);
const waitingCards = new Set();
// A margin on the window alone stops at the clip of the thread's scroller:
// each scroller gets an observer of its own, so that its margin counts there.
const observers = new Map();
const scrollerOf = (el) => {
  for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
    // A table's box scrolls sideways only, though its overflow-y computes to auto.
    if (p.classList.contains('table-wrap')) continue;
    if (/(auto|scroll)/.test(getComputedStyle(p).overflowY)) return p;
  }
  return null;
};
function observerFor(root) {
  let o = observers.get(root);
  if (!o) {
    o = new IntersectionObserver((entries) => {
      for (const e of entries) if (e.isIntersecting) { o.unobserve(e.target); e.target.load?.(); }
    }, { root, rootMargin: '300px' });
    observers.set(root, o);
  }
  return o;
}
function watch(card) {
  if (typeof IntersectionObserver !== 'function') { card.load?.(); return; }
  const root = scrollerOf(card);
  // A scroller gone from the page takes its observer with it.
  for (const r of observers.keys()) if (r && !r.isConnected) { observers.get(r).disconnect(); observers.delete(r); }
  card.picRoot = root;
  observerFor(root).observe(card);
}
// Cards of a subtree leaving the page: nothing keeps them alive.
export function releasePics(root) {
  for (const card of root.querySelectorAll?.('.pic-card') || []) { observers.get(card.picRoot ?? null)?.unobserve(card); waitingCards.delete(card); }
}
// Cards waiting for a retry load now; cards that ran out of retries on
// transient failures (the network was gone) start over.
export function retryTransientPicsOnOnline() {
  addEventListener('online', () => {
    for (const c of [...waitingCards]) {
      if (!c.isConnected) waitingCards.delete(c);
      else if (c.dataset.state === 'failed') c.reload?.();
      else c.load?.();
    }
  });
}
if (typeof window !== 'undefined') retryTransientPicsOnOnline();

// `peek` answers the picture when the page already has it.
// `check`: a card shown from the page's copy still asks the host when it
// comes into view, for a file rewritten since.
// A card's first class names its picture: a redraw never turns one card into
// another picture's card (its image, state and loader are its own picture's).
const picClass = (key) => {
  let x = 5381;
  for (const c of key) x = ((x * 33) ^ c.codePointAt(0)) >>> 0;
  return `pk-${x.toString(36)}`;
};
// The proportions of pictures already drawn, by their source: a card drawn
// again takes its picture's shape at once instead of growing from 4:3.
const ratios = new Map();
function picCard({ get, peek, name, path = '', ar = 0, inline = false, gallery, index, fileSession = '', check = false, bad = () => {} }) {
  const have = peek?.();
  const shape = ar > 0 ? ar : (have?.src && ratios.get(have.src)) || 0;
  const card = h('div', { class: `${picClass(`${fileSession}\u0000${path || index}`)} pic-card${name ? ' named' : ''}${shape && shape <= 1 ? ' portrait' : ''}`, title: name || '查看图片', dataset: { key: path || `${index}` } });
  if (fileSession) card.dataset.fileSession = fileSession;
  // The context menu saves it under this name.
  if (path) card.dataset.picPath = path;
  card.style.aspectRatio = String(shape > 0 ? shape : 4 / 3);
  card.dataset.state = 'wait';
  if (inline) card.dataset.inline = '1';
  if (name) card.append(h('div', { class: 'pic-canvas' }), h('div', { class: 'pic-cap' }, icon('image'), h('span', null, name)));
  // A lasting failure (refused, gone, or bytes that are no picture) shows
  // on a named card; an unnamed or inline one leaves, and so does its box
  // once empty.
  const fail = (lasting) => {
    // Only a transient failure is worth another try once back online.
    if (lasting) waitingCards.delete(card); else waitingCards.add(card);
    card.dataset.state = 'failed';
    if (name && card.dataset.inline !== '1') {
      card.querySelector('.pic-cap span')?.replaceChildren(`${name} 无法加载`);
      // A grid of nothing but failed cards lists their captions instead.
      const box = card.parentElement;
      if (box?.classList.contains('grid') && [...box.children].every((c) => c.dataset.state === 'failed')) box.classList.add('failed');
    } else {
      const box = card.parentElement;
      waitingCards.delete(card);
      card.remove();
      if (box && box.classList.contains('pics') && !box.children.length) box.remove();
    }
  };
  const draw = (r, later) => {
    const shown = card.querySelector('img');
    if (shown && shown.getAttribute('src') === r.src) { card.dataset.state = 'done'; waitingCards.delete(card); return; }
    shown?.remove();
    const img = document.createElement('img');
    img.alt = name || '';
    if (later) img.decoding = 'async';
    img.src = r.src;
    // The host names a file by its extension; what it holds may still be no picture.
    img.onerror = () => { if (card.contains(img)) { img.remove(); bad(); fail(true); } };
    img.onload = () => {
      if (!img.naturalWidth || !img.naturalHeight) return;
      const r2 = img.naturalWidth / img.naturalHeight;
      remember(ratios, r.src, r2);
      if (ar) return;
      card.style.aspectRatio = String(r2);
      card.classList.toggle('portrait', r2 <= 1);
    };
    (card.querySelector('.pic-canvas') || card).prepend(img);
    card.dataset.state = 'done';
    card.parentElement?.classList.remove('failed');
    waitingCards.delete(card);
  };
  let tries = 0;
  card.load = () => schedulePicLoad(async () => {
    card.dataset.state = 'loading';
    try {
      draw(await get(), true);
    } catch (e) {
      // A card showing the page's copy keeps it while the host cannot be
      // reached: only a file gone or no picture takes it away.
      const kept = !permanent(e) && !!card.querySelector('img');
      if (!permanent(e) && tries < RETRY.length) {
        card.dataset.state = kept ? 'done' : 'wait';
        waitingCards.add(card);
        setTimeout(() => card.isConnected && card.load(), RETRY[tries++]);
        return;
      }
      if (kept) { card.dataset.state = 'done'; waitingCards.add(card); return; }
      fail(permanent(e));
    }
  }, () => !card.isConnected);
  // The file changed on disk: drawn again from what the host has now.
  card.reload = () => {
    if (!card.isConnected) return;
    tries = 0;
    for (const img of card.querySelectorAll('img')) img.remove();
    if (name) card.querySelector('.pic-cap span')?.replaceChildren(name);
    card.load();
  };
  // The picture loaded for another card of it.
  card.show = (r) => {
    if (!card.isConnected || !r?.src) return;
    tries = 0;
    if (name) card.querySelector('.pic-cap span')?.replaceChildren(name);
    draw(r, true);
  };
  // Read at the click: a card kept by a redraw takes the new message's gallery.
  Object.assign(card, { gallery, index });
  card.addEventListener('click', (e) => { e.stopPropagation(); call('files.openGallery', card.gallery, card.index, { side: e.altKey }); });
  card.addEventListener('dblclick', (e) => { e.stopPropagation(); call('files.openGallery', card.gallery, card.index, { full: true }); });
  if (have?.src) draw(have, false);
  if (!have?.src || check) queueMicrotask(() => watch(card));
  return card;
}

export function picsNode(cards) {
  if (!cards.length) return null;
  return h('div', { class: cards.length > 1 ? 'pics grid' : 'pics one' }, cards);
}

// --- pills ---------------------------------------------------------------------

// The coloured icon the files pane shows for the same name.
export function refIcon(name, folder = false) {
  return h('img', { class: `icon ref-ico ref-${kindOf(name, folder)}`, alt: '', draggable: 'false', src: fileIcon(name, folder) });
}

// A folder is something to open only where its host opens files on this
// machine; elsewhere it is named, not a button.
export function pill(path, folder = false, slot = pageSlot()) {
  const name = baseName(path) + (folder ? '/' : '');
  const tag = folder && !opensHere(slot) ? 'span' : 'button';
  return h(tag, { class: 'ref', type: tag === 'button' ? 'button' : null, title: path, dataset: { path, dir: folder ? '1' : '' } }, refIcon(path, folder), h('span', { class: 'ref-name' }, name));
}

const CLOSERS = '。，、；：！？）」』”’,.;:!?)';
const OPENERS = '（「『【《〈';
const BEFORE = '。，、；：？）」』】》〉';
// The room a pill leaves for what is glued after it: 0.25em, and per
// character 0.65em (Latin-1) or 1.2em (wider ones).
const tailWidth = (t) => [...t].reduce((w, c) => w + (c.codePointAt(0) <= 0xff ? 0.65 : 1.2), 0.25);
const wordChar = (c) => !!c && /[\p{L}\p{N}]/u.test(c);

// Punctuation around pills: closing marks right after one stay on its line
// (and an opening bracket right after one joins it, its blank left half
// trimmed); a full-width mark right before one loses its blank right half;
// a pill that touches a letter or digit gets a thin gap on that side, drawn
// by the style so that a copy does not carry it.
function glue(root) {
  for (const p of root.querySelectorAll('.ref')) {
    const prev = p.previousSibling;
    const last = prev?.nodeType === 3 ? prev.data.at(-1) : '';
    if (last && BEFORE.includes(last)) {
      prev.data = prev.data.slice(0, -1);
      prev.after(h('span', { class: 'ref-trim-r' }, last));
    } else if (wordChar(last)) p.classList.add('gap-l');
    const next = p.nextSibling;
    const text = next?.nodeType === 3 ? next.data : '';
    let n = 0;
    while (n < text.length && CLOSERS.includes(text[n])) n++;
    const open = !n && OPENERS.includes(text[0]);
    if (n || open) {
      const tail = text.slice(0, n || 1);
      const wrap = h('span', { class: 'ref-glue' });
      wrap.style.setProperty('--tail', `${tailWidth(tail)}em`);
      p.replaceWith(wrap);
      wrap.append(p, open ? h('span', { class: 'ref-trim-l' }, tail) : tail);
      next.data = text.slice(tail.length);
    } else if (wordChar(text[0])) p.classList.add('gap-r');
  }
}

// --- replies -----------------------------------------------------------------

const BLOCKS = 'p,li,blockquote,td,th,h1,h2,h3,h4,h5,h6';

function codeBar(pre) {
  const code = pre.querySelector('code');
  const lang = code?.dataset.lang || '';
  const text = (code?.textContent || '').replace(/\n$/, '');
  const hl = block(text, lang);
  return h('div', { class: 'code-block' }, h('div', { class: 'code-bar' }, h('span', { class: 'code-lang' }, lang), copyButton(text)), hl);
}

// A reply as page content; `session` and `slot` allow its pictures to load.
export function markdown(text, withPics = true, session = '', { slot = 1, preferCache = false } = {}) {
  const el = h('div', { class: 'reply' });
  const m = parser();
  const src = rewriteCodexCitations(String(text ?? ''));
  el.append(m ? clean(m.parse(src)) : document.createTextNode(src));
  const gallery = [];
  for (const code of [...el.querySelectorAll('code')]) {
    if (code.closest('pre')) continue;
    const p = filePath(code.textContent);
    if (!p) continue;
    const pl = pill(p);
    code.replaceWith(pl);
    if (withPics && session && isPicture(p) && !gallery.some((g) => g.path === p)) gallery.push({ key: `${session}:${p}`, path: p, name: baseName(p), session, slot, file: true, get: () => filePic(session, p, { thumb: false, preview: true, slot }),
      getOriginal: () => fullPic(session, { path: p }, slot) });
  }
  if (gallery.length) {
    for (const b of [...el.querySelectorAll(BLOCKS)]) {
      // Only the pills of this block itself: a list item or quote holding
      // paragraphs or a nested list leaves those to their own blocks.
      const refs = [...b.querySelectorAll('.ref')].filter((r) => isPicture(r.dataset.path) && r.parentElement.closest(BLOCKS) === b);
      if (!refs.length) continue;
      const cards = [...new Set(refs.map((r) => r.dataset.path))].map((p) => {
        const i = gallery.findIndex((g) => g.path === p);
        return picCard({ get: () => filePic(session, p, { slot, preferCache }), peek: () => peekFilePicThumb(session, p), name: baseName(p), path: p, gallery, index: i,
          fileSession: session, check: !preferCache, bad: () => notPicture(session, p, slot) });
      });
      const onlyPics = [...b.childNodes].every((n) => (n.nodeType === 3 ? !/[^\s.,;:!?，。、；：！？]/.test(n.data)
        : n.nodeName === 'BR' || (n.classList?.contains('ref') && isPicture(n.dataset.path))));
      const box = picsNode(cards);
      if (onlyPics) {
        // A list item or a table cell keeps itself: the list and the table stay whole.
        if (['LI', 'TD', 'TH'].includes(b.tagName)) b.replaceChildren(box); else b.replaceWith(box);
      } else {
        // The picture pills that end the block go, with what stands between
        // and after them (separators, line breaks): the box shows them.
        const trailing = [];
        let pics = 0;
        for (let n = b.lastChild; n && (n.nodeType === 3 ? !/[^\s.,;:!?，。、；：！？]/.test(n.data)
          : n.nodeName === 'BR' || (n.classList?.contains('ref') && isPicture(n.dataset.path))); n = n.previousSibling) {
          trailing.push(n);
          if (n.nodeType === 1 && n.nodeName !== 'BR') pics++;
        }
        if (pics) for (const n of trailing) n.remove();
        for (const c of cards) if (b.querySelector(`.ref[data-path="${CSS.escape(c.dataset.key)}"]`)) c.dataset.inline = '1';
        if (['LI', 'TD', 'TH'].includes(b.tagName)) b.append(box); else b.after(box);
      }
    }
  }
  glue(el);
  for (const t of [...el.querySelectorAll('table')]) {
    const w = h('div', { class: 'table-wrap' });
    t.replaceWith(w);
    w.append(t);
  }
  for (const pre of [...el.querySelectorAll('pre')]) if (!pre.closest('.code-block')) pre.replaceWith(codeBar(pre));
  return el;
}

// Updates a reply in place, keeping picture cards that already loaded.
export function morphReply(old, next) {
  const kept = [];
  morph(old, [...next.childNodes], {
    reuse: (o, n) => {
      const same = o.classList?.contains('pic-card') && n.classList?.contains('pic-card') && o.dataset.key === n.dataset.key
        && (o.dataset.fileSession || '') === (n.dataset.fileSession || '');
      if (same) kept.push([o, n]);
      return same;
    },
  });
  // A kept card keeps its picture and state; where it stands in the message is the new card's.
  for (const [o, n] of kept) {
    Object.assign(o, { gallery: n.gallery, index: n.index });
    o.title = n.title;
    if (o.dataset.state !== 'done' && n.style.aspectRatio) o.style.aspectRatio = n.style.aspectRatio;
  }
  return old;
}

// --- the user's words ------------------------------------------------------------

export const unfolded = new Set();

// The text from `a` to `b` with the paths found in the whole message
// (`hits`) as pills: a piece is not a message of its own (one starting "!"
// inside a longer message keeps its paths).
function withPaths(text, a, b, hits, slot) {
  const out = [];
  let at = a;
  for (const p of hits) {
    if (p.start < at || p.end > b) continue;
    out.push(text.slice(at, p.start), pill(p.path, p.dir, slot));
    at = p.end;
  }
  out.push(text.slice(at, b));
  return out.filter((x) => x !== '');
}

// The pictures of a message: the transcript's, or, for a message not yet
// stored, the local records {thumb, path} of its attachments.
function messagePics(opts) {
  const { id = '', session = '', slot = 1 } = opts;
  if (Array.isArray(opts.local)) {
    const local = opts.local;
    // Opened, a picture is the full one where the page or the host still has
    // it (the composer knows where), else its thumbnail.
    const full = async (i) => {
      const src = has('attach.fullPicture') ? await call('attach.fullPicture', session, local[i] || {}, slot).catch(() => '') : '';
      if (src) return { src };
      if (!gallery[i].src) throw new Error('无法读取图片');
      return { src: gallery[i].src };
    };
    const gallery = local.map((p, i) => ({ key: `${session}:local:${p?.path || i}`, session, slot, path: p?.path || '', src: p?.thumb || '', get: () => full(i) }));
    // A record without a thumbnail has nothing to show: its card goes.
    const get = async (i) => {
      if (!gallery[i].src) throw Object.assign(new Error('无法读取图片'), { status: 404 });
      return { src: gallery[i].src };
    };
    return { gallery, card: (i) => picCard({ get: () => get(i), peek: () => (gallery[i].src ? { src: gallery[i].src } : null), gallery, index: i }) };
  }
  const picCount = Number(opts.images) || (opts.pics?.length ?? 0);
  const gallery = Array.from({ length: picCount }, (_, i) => ({ key: `${session}:${id}:${i}`, session, slot,
    ar: opts.pics?.[i]?.w && opts.pics[i].h ? opts.pics[i].w / opts.pics[i].h : 0, get: () => recordPic(session, id, i, { thumb: false, slot }),
    getOriginal: () => fullPic(session, { item: id, n: i }, slot), ticket: () => pictureTicket(slot, session, id, i) }));
  return { gallery, card: (i) => picCard({ get: () => recordPic(session, id, i, { slot }), peek: () => peekRecordPicThumb(session, id, i), ar: gallery[i].ar, gallery, index: i }) };
}

// A message the user (or another session) wrote.
export function saidBubble(text, opts = {}) {
  const t = String(text ?? '');
  const { id = '', time = 0, label = '', from = '', agent = '' } = opts;
  const body = saidText(t, opts);
  let above = null;
  if (opts.parentTitle) above = h('button', { class: 'said-from', type: 'button', onclick: () => call('thread.backToParent', opts.parent) }, `来自「${opts.parentTitle}」`);
  else if (agent) above = h('button', { class: 'said-from', type: 'button', onclick: () => call('thread.openAgent', agent) }, opts.agentName ? `来自「${opts.agentName}」` : '来自子代理');
  else if (label === '由定时任务发送') above = h('div', { class: 'said-from' }, icon('clock'), label);
  else if (label) above = h('div', { class: 'said-from' }, label);
  else if (from) above = opts.fromSession ? h('button', { class: 'said-from', type: 'button', title: '打开该会话', onclick: () => call('thread.openSession', opts.fromSession, null, opts.pane) }, `来自「${from}」`) : h('div', { class: 'said-from' }, `来自「${from}」`);
  const copy = opts.noCopy ? null : copyButton(t);
  // Copying leaves the focus in the input.
  copy?.addEventListener('mousedown', (e) => e.preventDefault());
  const foot = h('div', { class: 'said-foot' }, time ? h('span', { class: 'said-time' }, dayTime(time)) : null, copy);
  return h('div', { class: 'said', dataset: { id } }, above, h('div', { class: 'bubble' }, body), foot);
}

// [start, end) of the pieces of `text` between the separators `re` finds.
function spans(text, re) {
  const out = [];
  let at = 0;
  for (const m of text.matchAll(re)) { out.push([at, m.index]); at = m.index + m[0].length; }
  out.push([at, text.length]);
  return out;
}

// The words and pictures of a message: picture marks placed as the message
// has them, paths as pills.
export function saidText(text, opts = {}) {
  const t = String(text ?? '');
  const { id = '', label = '', from = '', agent = '' } = opts;
  const { gallery, card } = messagePics(opts);
  const picCount = gallery.length;
  let body;
  const shell = !from && !agent && !label && !opts.parent && t.startsWith('!');
  const long = label === '由定时任务发送' ? t.length > 80 || t.split('\n').length > 2 : t.length > 900 || t.split('\n').length > 16;
  if (shell) body = h('div', { class: 'said-text shell' }, t);
  else if (long && id && !unfolded.has(id)) {
    body = h('button', { class: 'said-fold', type: 'button', onclick: () => { unfolded.add(id); call('thread.render'); } },
      icon('file'), h('span', null, t.split('\n').find((l) => l.trim()) || ''), icon('down'));
  } else {
    const used = new Set();
    const marks = picCount ? splitPics(t, picCount).filter((m) => m.n > 0) : [];
    const hits = findPaths(t);
    const nodes = [];
    // Text from `a` to `b` as a paragraph, its picture marks as pills and
    // their pictures below it.
    const para = (a, b) => {
      const parts = [];
      const below = [];
      let at = a;
      for (const m of marks) {
        if (m.start < a || m.end > b) continue;
        parts.push(...withPaths(t, at, m.start, hits, opts.slot));
        const k = m.n - 1;
        used.add(k);
        below.push(card(k));
        parts.push(h('button', { class: 'ref pic-ref', type: 'button', title: '查看大图', onclick: (e) => { e.stopPropagation(); call('files.openGallery', gallery, k, {}); } }, icon('image'), `图片 ${m.n}`));
        at = m.end;
      }
      parts.push(...withPaths(t, at, b, hits, opts.slot));
      nodes.push(h('p', null, parts), picsNode(below));
    };
    // Paragraphs at blank lines; a line of nothing but picture marks is a
    // picture box of its own.
    for (const [pa, pb] of spans(t, /\n{2,}/g)) {
      let from = -1;
      let to = -1;
      for (const [la, lb] of spans(t.slice(pa, pb), /\n/g).map(([x, y]) => [x + pa, y + pa])) {
        const mine = marks.filter((m) => m.start >= la && m.end <= lb);
        // A mark past the message's pictures stays text, so its line is no box.
        const rest = mine.reduceRight((line, m) => line.slice(0, m.start - la) + line.slice(m.end - la), t.slice(la, lb));
        if (mine.length && !rest.trim()) {
          if (from >= 0) para(from, to);
          from = -1;
          nodes.push(picsNode(mine.map((m) => { used.add(m.n - 1); return card(m.n - 1); })));
        } else {
          if (from < 0) from = la;
          to = lb;
        }
      }
      if (from >= 0) para(from, to);
    }
    const rest = gallery.map((_, i) => i).filter((i) => !used.has(i)).map(card);
    body = h('div', { class: 'said-text' }, nodes, picsNode(rest));
    glue(body);
  }
  return body;
}

const resultGallery = (session, item, n, slot, name = '') => Array.from({ length: n }, (_, i) => ({ key: `${session}:${item.id}:${i}`, name, session, slot,
  get: () => recordPic(session, item.id, i, { thumb: false, slot }), getOriginal: () => fullPic(session, { item: item.id, n: i }, slot),
  ticket: () => pictureTicket(slot, session, item.id, i) }));

// The gallery of a picture a step read: the picture its result holds (the
// file may have changed or gone since), else the file.
export function readPicGallery(session, path, result, slot = 1) {
  if (Number(result?.images) || result?.pics?.length) return resultGallery(session, result, 1, slot, baseName(path));
  return [{ key: `${session}:${path}`, path, name: baseName(path), session, slot, file: true,
    get: () => filePic(session, path, { thumb: false, preview: true, slot }), getOriginal: () => fullPic(session, { path }, slot) }];
}

// Thumbnails of a tool result's pictures, as a pill that opens the gallery.
export function resultPics(session, item, slot = 1) {
  const n = Number(item?.images) || item?.pics?.length || 0;
  if (!n) return null;
  const gallery = resultGallery(session, item, n, slot);
  return h('button', { class: 'ref pic-ref', type: 'button', title: '查看图片',
    onclick: (e) => { e.stopPropagation(); call('files.openGallery', gallery, 0, {}); },
    ondblclick: (e) => { e.stopPropagation(); call('files.openGallery', gallery, 0, { full: true }); } }, icon('image'), n > 1 ? `图片 ${n}` : '图片');
}
