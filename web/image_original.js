// Pictures from a host come as a thumbnail, a screen-width preview or the
// full-size file: fetching them through file tickets, learning which variant
// arrived, and the full-size button's texts and zoom rules.
import { api, renew } from './net.js';
import { blobToDataUrl } from './ui.js';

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
    let res = await fetch(url, { credentials: 'same-origin', signal: ctl.signal });
    if (res.status === 401 && await renew(slot).catch(() => false)) res = await fetch(url, { credentials: 'same-origin', signal: ctl.signal });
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
