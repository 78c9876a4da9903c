// Pictures from a host come as a thumbnail, a screen-width preview or the
// full-size file: fetching them through file tickets, learning which variant
// arrived, and the full-size button's texts and zoom rules.
import { api, renew } from '../core/net.js';
import { fetchRemoteFile } from '../remote/remote_p2p_file.js';
import { blobToDataUrl, h, tip } from '../ui/ui.js';

export const FETCH_TIMEOUT = 15000;
export const AUTO_ZOOM = 1.25;
const VARIANTS = new Set(['original', 'preview', 'thumb']);

export function parseImageVariantHeaders(headers) {
  const get = (k) => (typeof headers?.get === 'function' ? headers.get(k) : headers?.[k] ?? headers?.[k.toLowerCase()]);
  const v = String(get('X-Vesk-Image-Variant') || '').trim().toLowerCase();
  const size = Number(get('X-Vesk-Original-Size'));
  return { variant: VARIANTS.has(v) ? v : '', originalSize: Number.isInteger(size) && size > 0 ? size : 0 };
}

const query = (url) => { try { return new URL(url, 'http://x').searchParams; } catch { return new URLSearchParams(); } };
export const hasPreviewQuery = (url) => query(url).get('preview') === '1';

// Headers stripped on the way: a preview address whose body is as large as
// the known original is the original.
export function inferImageVariantFromSize(url, bodySize, knownOriginalSize) {
  if (!hasPreviewQuery(url)) return '';
  if (knownOriginalSize > 0 && bodySize === knownOriginalSize) return 'original';
  if (knownOriginalSize > 0 && bodySize < knownOriginalSize) return 'preview';
  return '';
}

export function resolveImageOriginalState(variant, size, url) {
  const v = VARIANTS.has(variant) ? variant : '';
  const isPreview = v === 'preview' || v === 'thumb' || (!v && hasPreviewQuery(url));
  return { isPreview, isOriginal: !isPreview, originalSize: size > 0 ? size : 0 };
}

export function isPreviewableBitmap(name, type) {
  const t = String(type || '').toLowerCase();
  if (t) return /^image\/(png|jpeg|webp)$/.test(t);
  const ext = /\.([^./\\]+)$/.exec(String(name || ''));
  return !ext || /^(png|jpe?g|webp)$/i.test(ext[1]);
}

function editQuery(url, fn) {
  const [path, rest = ''] = String(url).split('?');
  const [qs, frag] = rest.split('#');
  const p = new URLSearchParams(qs || '');
  fn(p);
  const s = p.toString();
  return path + (s ? '?' + s : '') + (frag ? '#' + frag : '');
}
export const withPreviewQuery = (url) => editQuery(url, (p) => { p.delete('thumb'); p.set('preview', '1'); });
export const stripImagePreviewQuery = (url) => editQuery(url, (p) => { p.delete('preview'); p.delete('thumb'); });
const isTicketUrl = (url) => /(^|\/)file\/[^/?#]+/.test(String(url).split('?')[0]) || /\/api\/[^?#]*image/.test(String(url));

export function resolveDisplayImageUrl(url, name, type, local) {
  if (!url) return url;
  if (local) return stripImagePreviewQuery(url);
  const q = query(url);
  if (q.get('thumb') === '1' || q.get('download') === '1') return url;
  if (isTicketUrl(url) && isPreviewableBitmap(name, type)) return withPreviewQuery(url);
  return url;
}

export function formatOriginalSize(bytes) {
  const b = Number(bytes) || 0;
  if (b < 1024) return `${b} B`;
  if (b < 1024 * 1024) return `${Math.max(1, Math.round(b / 1024))} KB`;
  const mb = b / (1024 * 1024);
  return `${mb >= 100 ? Math.round(mb) : mb.toFixed(1)} MB`;
}

export function originalButtonLabel(state, size) {
  if (state === 'loading') return '加载原图中…';
  if (state === 'done') return '已加载原图';
  return '查看原图' + (size > 0 ? ' ' + formatOriginalSize(size) : '');
}

export const shouldAutoLoadOriginal = (scale, fitScale) =>
  scale > AUTO_ZOOM * fitScale + 1e-6 || scale > 1 + 1e-6;

// Keeps the viewport centre on the same picture point across a swap.
export function computeSeamlessSwapTransform({ scale, x, y, oldWidth, oldHeight, newWidth, newHeight, viewW, viewH, fitScale, max = 8 }) {
  const s = Math.min(max, Math.max(fitScale / 2, scale * (oldWidth / newWidth)));
  const nx = (viewW / 2 - x) / (oldWidth * scale);
  const ny = (viewH / 2 - y) / (oldHeight * scale);
  const place = (view, size, n) => (size <= view ? (view - size) / 2 : Math.min(0, Math.max(view - size, view / 2 - n * size)));
  return { scale: s, x: place(viewW, newWidth * s, nx), y: place(viewH, newHeight * s, ny) };
}

const transient = (e) => e?.name === 'TimeoutError' || !(e?.status >= 400 && e?.status < 500) || e.status === 408 || e.status === 429;

async function once(url, { slot, signal, timeoutMs, knownOriginalSize }) {
  const ctl = new AbortController();
  const abort = () => ctl.abort();
  signal?.addEventListener('abort', abort, { once: true });
  let timedOut = false;
  const timer = setTimeout(() => { timedOut = true; ctl.abort(); }, timeoutMs);
  try {
    // Over the host's peer link when one is up, else plain HTTP.
    let res = await fetchRemoteFile(url, { credentials: 'same-origin', signal: ctl.signal });
    if (res.status === 401 && await renew(slot).catch(() => false)) res = await fetchRemoteFile(url, { credentials: 'same-origin', signal: ctl.signal });
    if (!res.ok) throw Object.assign(new Error('无法加载图片'), { status: res.status });
    const blob = await res.blob();
    const head = parseImageVariantHeaders(res.headers);
    const variant = head.variant || inferImageVariantFromSize(url, blob.size, knownOriginalSize);
    return { src: await blobToDataUrl(blob), variant, originalSize: head.originalSize || knownOriginalSize || 0, sourceUrl: url, mime: blob.type };
  } catch (e) {
    if (timedOut) throw Object.assign(new Error('图片加载超时'), { name: 'TimeoutError' });
    throw e;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', abort);
  }
}

// One picture as a data: address; transient failures are tried once more.
export async function fetchImageWithMeta(url, { slot, signal, timeoutMs = FETCH_TIMEOUT, knownOriginalSize = 0 } = {}) {
  if (!url) throw new Error('图片地址为空');
  try {
    return await once(url, { slot, signal, timeoutMs, knownOriginalSize });
  } catch (e) {
    if (signal?.aborted || !transient(e)) throw e;
    return once(url, { slot, signal, timeoutMs, knownOriginalSize });
  }
}

// A ticket for a file the conversation names: {kind, path, name, mtime, size, mime, ticket}.
export const fileTicket = (slot, session, path) =>
  api(`/api/sessions/${encodeURIComponent(session)}/file`, { path }, slot);

// A ticket for a transcript picture.
export const pictureTicket = (slot, session, item, n) =>
  api(`/api/sessions/${encodeURIComponent(session)}/image`, { item, n }, slot);

// --- the full-size control of the picture viewer ----------------------------------

export const ORIGINAL_CACHE = 60;
const originals = new Map();  // key → data address of the full-size picture
const keep = (key, src) => {
  originals.delete(key);
  originals.set(key, src);
  while (originals.size > ORIGINAL_CACHE) originals.delete(originals.keys().next().value);
};

// What names one full-size picture: an explicit key, else the file's place
// and version, else its address without the variant queries.
export function originalKey(entry) {
  if (!entry) return '';
  if (entry.key) return String(entry.key);
  if (entry.path && entry.session) return [entry.session, entry.slot ?? '', entry.path, entry.mtime ?? ''].join('\u0000');
  const src = stripImagePreviewQuery(entry.sourceUrl || entry.src || '');
  return !src || /^(data|blob):/.test(src) ? '' : src;
}

// Files that changed on disk lose their full-size copies.
export function invalidateOriginalCache(paths) {
  const gone = new Set([].concat(paths || []).map(String));
  for (const k of [...originals.keys()]) if (k.split('\u0000').some((part) => gone.has(part))) originals.delete(k);
}

export async function preloadAndDecodeImage(src) {
  const img = new Image();
  img.src = src;
  await img.decode();
  return img;
}

export function buildPlaceholderOriginalEntry(entry, ph = {}, { local = false } = {}) {
  const out = { ...entry };
  for (const k of ['path', 'ticket', 'mime', 'slot']) if (ph[k] != null && ph[k] !== '') out[k] = ph[k];
  if (ph.size > 0) out.originalSize = ph.size;
  if (local) out.imageVariant = 'original';
  else if (out.getOriginal || out.ticket || out.path) out.imageVariant = 'thumb';
  return out;
}

// The full-size picture of a viewer entry as a data address.
export async function resolveViewerOriginalSrc(entry, { signal, sourceSlot, ensureFreshTicket, fileUrl } = {}) {
  if (entry?.getOriginal) {
    const r = await entry.getOriginal({ signal });
    return typeof r === 'string' ? r : r?.src;
  }
  if (ensureFreshTicket && fileUrl) {
    const get = async (force) => (await fetchImageWithMeta(fileUrl(await ensureFreshTicket(entry, force)), { slot: sourceSlot, signal })).src;
    try { return await get(false); } catch (e) {
      if (signal?.aborted) throw e;
      return get(true);
    }
  }
  const src = stripImagePreviewQuery(entry?.sourceUrl || entry?.src || '');
  if (!src) throw new Error('原图地址不可用');
  if (/^(data|blob):/.test(src)) return src;
  return (await fetchImageWithMeta(src, { slot: sourceSlot, signal })).src;
}

const FADE_AFTER = 1500;
const FADE_MS = 260;

// The viewer's "查看原图" button: shows while a smaller variant is on screen,
// loads the full-size picture on a click or when the reader zooms in, and
// swaps it in keeping the same picture point under the viewport centre.
export function createViewerOriginalController(img, {
  getEntry, getSeq, isAlive, getTransform, fitScaleFor, applyTransform, onOriginalStart, onOriginalReady, loadOriginalSrc,
  button, notify = tip, decode = preloadAndDecodeImage,
} = {}) {
  let state = 'full';
  let entry = null;
  let seq = 0;
  let size = 0;
  let ctl = null;
  let fade = 0;
  const btn = button || h('button', { class: 'original-btn', type: 'button' });
  btn.onclick = (e) => { e?.stopPropagation?.(); loadOriginal(); };
  const paint = () => {
    btn.hidden = state === 'full';
    btn.disabled = state === 'loading';
    btn.dataset.state = state;
    btn.textContent = originalButtonLabel(state, size);
  };
  const set = (s) => { state = s; if (s !== 'done') delete btn.dataset.fading; paint(); };
  const current = (mine) => mine === seq && (!getSeq || getSeq() === mine) && (!isAlive || isAlive());

  function syncForCurrent(next, shown = '', s = seq + 1) {
    ctl?.abort();
    ctl = null;
    clearTimeout(fade);
    entry = next || getEntry?.() || null;
    seq = s;
    size = Number(entry?.originalSize) || 0;
    const key = originalKey(entry);
    const hit = key && originals.get(key);
    if (hit) {
      if (img && img.src !== hit) img.src = hit;
      set('full');
      return { cached: true };
    }
    const variant = entry?.imageVariant || entry?.variant || '';
    set(resolveImageOriginalState(variant, size, shown || entry?.src || '').isPreview ? 'preview' : 'full');
    if (variant || !hasPreviewQuery(shown) || !isTicketUrl(shown)) return {};
    // Unknown variant of a preview address: the display fetch tells.
    const mine = s;
    const slot = entry?.slot;
    return {
      fetchDisplay: async (opts = {}) => {
        // A lapsed login is renewed with the picture's own host.
        const r = await fetchImageWithMeta(shown, { slot, ...opts, knownOriginalSize: size });
        if (mine !== seq) return r;
        size = r.originalSize || size;
        const st = resolveImageOriginalState(r.variant, size, shown);
        if (st.isOriginal && key) keep(key, r.src);
        set(st.isOriginal ? 'full' : 'preview');
        return r;
      },
    };
  }

  async function loadOriginal({ auto = false } = {}) {
    if (!entry || !(state === 'preview' || (!auto && state === 'error'))) return false;
    const mine = seq;
    const e = entry;
    const c = (ctl = new AbortController());
    set('loading');
    onOriginalStart?.(e);
    try {
      const src = loadOriginalSrc ? await loadOriginalSrc(e, { signal: c.signal }) : await resolveViewerOriginalSrc(e, { signal: c.signal, sourceSlot: e.slot });
      if (!src) throw new Error('原图地址不可用');
      let pic;
      try { pic = await decode(src); } catch { throw new Error('原图解码失败'); }
      if (c.signal.aborted || !current(mine)) return false;
      const key = originalKey(e);
      if (key) keep(key, src);
      swap(src, pic);
      set('done');
      onOriginalReady?.(e, src);
      fade = setTimeout(() => {
        btn.dataset.fading = '1';
        fade = setTimeout(() => { if (state === 'done') set('full'); }, FADE_MS);
      }, auto ? 0 : FADE_AFTER);
      return true;
    } catch {
      if (c.signal.aborted || !current(mine)) return false;
      set('error');
      notify('原图加载失败，请重试', 'alert');
      return false;
    } finally {
      if (ctl === c) ctl = null;
    }
  }

  function swap(src, pic) {
    const t = getTransform?.();
    const oldWidth = img?.naturalWidth || t?.width || 0;
    const oldHeight = img?.naturalHeight || t?.height || 0;
    if (img) img.src = src;
    const newWidth = pic?.naturalWidth || 0;
    const newHeight = pic?.naturalHeight || 0;
    if (!t || !applyTransform || !oldWidth || !newWidth) return;
    const fitScale = fitScaleFor ? fitScaleFor(newWidth, newHeight) : t.fitScale;
    applyTransform(computeSeamlessSwapTransform({ scale: t.scale, x: t.x, y: t.y, oldWidth, oldHeight, newWidth, newHeight,
      viewW: t.viewW, viewH: t.viewH, fitScale }));
  }

  function onZoomChange(scale, fitScale) {
    if (state === 'preview' && shouldAutoLoadOriginal(scale, fitScale)) loadOriginal({ auto: true });
  }

  function dispose() {
    ctl?.abort();
    ctl = null;
    clearTimeout(fade);
    entry = null;
    seq++;
    btn.remove?.();
  }

  paint();
  return { btn, syncForCurrent, loadOriginal, onZoomChange, dispose, getState: () => state };
}
