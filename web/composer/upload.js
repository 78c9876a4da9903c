// Uploads of attachments to a session's host: light compression of pictures,
// the multipart body (signed whole by the request client) and local previews.
import { api, apiUpload, sessionApi } from '../core/net.js';
import { callShellReadAttachFile, isHarmonyShell } from '../core/shell.js';
import { lane, within } from './lanes.js';

// The service reads the same file; it is fetched rather than imported as
// JSON, which older phone browsers cannot parse.
const limits = await fetch(new URL('../limits.json', import.meta.url)).then((r) => r.json());

const MiB = 1024 * 1024;
export const MAX_ATTACH_COUNT = limits.attachCount;
export const MAX_LOCAL_BYTES = limits.uploadLocalMiB * MiB;
export const MAX_REMOTE_BYTES = limits.uploadRemoteMiB * MiB;
export const tooLargeText = (bytes) => `文件超过 ${Math.round(bytes / MiB)} MB，无法上传`;
const LONG_SIDE = 2048;

const PIC_NAME = /\.(png|jpe?g|gif|webp|heic|heif|bmp)$/i;
export function isImageFile(file) {
  const type = String(file?.type || '');
  const name = String(file?.name || '');
  if (type === 'image/svg+xml' || /\.svg$/i.test(name)) return false;
  return type.startsWith('image/') || PIC_NAME.test(name);
}
export const isCompressibleBitmap = (file) => isImageFile(file) && !/gif/i.test(file.type || '') && !/\.gif$/i.test(file.name || '');

// The HarmonyOS shell decodes one picture at a time and sends two files at
// a time; a file its system does not hand over within 15 s is given up.
export const READ_MS = 15000;
export const READ_TIMEOUT_TEXT = '读取附件超时，请重试';
const decodeLane = lane(1);
const uploadLane = lane(2);
const bounded = (p) => (isHarmonyShell() ? within(p, READ_MS, READ_TIMEOUT_TEXT) : p);
const readBytes = async (blob) => new Uint8Array(await bounded(blob.arrayBuffer()));

function decode(file) {
  return isHarmonyShell() ? decodeLane(() => bounded(decodeNow(file))) : decodeNow(file);
}
async function decodeNow(file) {
  if (typeof createImageBitmap === 'function') {
    try { return await createImageBitmap(file); } catch { /* an image element next */ }
  }
  const url = URL.createObjectURL(file);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    return img;
  } finally {
    URL.revokeObjectURL(url);
  }
}

function canvasOf(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}
const toBlob = (c, type, q) => new Promise((r) => c.toBlob(r, type, q));

// Any transparent pixel on a small copy keeps a PNG a PNG.
function hasAlpha(img) {
  const s = Math.min(1, 128 / Math.max(img.width, img.height));
  const c = canvasOf(Math.max(1, Math.round(img.width * s)), Math.max(1, Math.round(img.height * s)));
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0, c.width, c.height);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  for (let i = 3; i < d.length; i += 4) if (d[i] < 250) return true;
  return false;
}

const rename = (name, ext) => `${String(name || 'image').replace(/\.[^.]+$/, '')}.${ext}`;

// The bytes to send: unchanged for files, GIF and small pictures, else the
// long side scaled to 2,048 px as JPEG 0.85 (PNG when transparent), keeping
// the source when that is not smaller (HEIC always converted).
export async function prepareUploadPayload(file, { compress = true } = {}) {
  const same = { blob: file, name: file.name, mime: file.type, original: true };
  if (!compress || !isCompressibleBitmap(file)) return same;
  let img;
  // A picture that cannot be decoded goes as it is; one not read in time does not go.
  try { img = await decode(file); } catch (e) { if (e?.timeout) throw e; return same; }
  const long = Math.max(img.width, img.height);
  const png = /png/i.test(file.type) || /\.png$/i.test(file.name);
  const jpgLike = /jpe?g|webp/i.test(file.type) || /\.(jpe?g|webp)$/i.test(file.name);
  const heic = /hei[cf]/i.test(file.type) || /\.hei[cf]$/i.test(file.name);
  if (long <= LONG_SIDE && ((png && file.size <= 3 * MiB) || (jpgLike && file.size <= 1.5 * MiB))) return same;
  const s = Math.min(1, LONG_SIDE / long);
  const c = canvasOf(Math.round(img.width * s), Math.round(img.height * s));
  const g = c.getContext('2d');
  const keepPng = png && hasAlpha(img);
  if (!keepPng) { g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height); }
  g.drawImage(img, 0, 0, c.width, c.height);
  const blob = await toBlob(c, keepPng ? 'image/png' : 'image/jpeg', 0.85);
  if (!blob || (!heic && blob.size >= file.size)) return same;
  return { blob, name: rename(file.name, keepPng ? 'png' : 'jpg'), mime: blob.type, original: false };
}

// A data URL of at most 320 px on the long side, JPEG 0.8 on white.
export async function makeThumb(file) {
  if (!isImageFile(file)) return '';
  try {
    const img = await decode(file);
    const s = Math.min(1, 320 / Math.max(img.width, img.height));
    const c = canvasOf(Math.max(1, Math.round(img.width * s)), Math.max(1, Math.round(img.height * s)));
    const g = c.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, c.width, c.height);
    g.drawImage(img, 0, 0, c.width, c.height);
    return c.toDataURL('image/jpeg', 0.8);
  } catch {
    return '';
  }
}

const hex16 = () => Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
const headerName = (s) => String(s).replace(/[\r\n]/g, '').replace(/"/g, '_');

// The multipart body: parts `file`, `mime` (when known) and `original`.
export async function buildMultipart({ blob, name, mime, original }, boundary = `----VeskUpload${hex16()}`) {
  const enc = new TextEncoder();
  const head = [`--${boundary}\r\n`,
    `Content-Disposition: form-data; name="file"; filename="${headerName(name || 'file')}"\r\n`,
    `Content-Type: ${mime || 'application/octet-stream'}\r\n\r\n`].join('');
  let tail = '\r\n';
  if (mime) tail += `--${boundary}\r\nContent-Disposition: form-data; name="mime"\r\n\r\n${mime}\r\n`;
  tail += `--${boundary}\r\nContent-Disposition: form-data; name="original"\r\n\r\n${original ? '1' : '0'}\r\n--${boundary}--\r\n`;
  const bytes = await readBytes(blob);
  const a = enc.encode(head);
  const b = enc.encode(tail);
  const out = new Uint8Array(a.length + bytes.length + b.length);
  out.set(a, 0);
  out.set(bytes, a.length);
  out.set(b, a.length + bytes.length);
  return { body: out, type: `multipart/form-data; boundary=${boundary}` };
}

// One file to the session's `upload` action; resolves with the host's reply.
export function uploadSessionFile(session, slot, file, options = {}) {
  return isHarmonyShell() ? uploadLane(() => uploadNow(session, slot, file, options), options.signal) : uploadNow(session, slot, file, options);
}
async function uploadNow(session, slot, file, { compress = true, limit = MAX_REMOTE_BYTES, signal, onProgress } = {}) {
  const payload = await prepareUploadPayload(file, { compress });
  if (!payload.blob.size) throw Object.assign(new Error('不能发送空文件'), { size: true });
  if (payload.blob.size > limit) throw Object.assign(new Error(tooLargeText(limit)), { size: true });
  const { body, type } = await buildMultipart(payload);
  // Taken back while it was being read.
  if (signal?.aborted) throw new DOMException('aborted', 'AbortError');
  return apiUpload(sessionApi(session, 'upload'), body, type, slot, { signal, onProgress });
}

// In-memory full pictures shared by drafts and pending messages.
const previews = new Map();
let previewSeq = 0;
export function registerLocalPreview(file) {
  const id = `p${++previewSeq}`;
  previews.set(id, { file, refs: 1, url: '' });
  while (previews.size > 64) previews.delete(previews.keys().next().value);
  return id;
}
export function retainLocalPreview(id) { const p = previews.get(id); if (p) p.refs++; }
export function releaseLocalPreview(id) {
  const p = previews.get(id);
  if (p && --p.refs <= 0) previews.delete(id);
}
// The full picture as a data address, made on its first view.
export async function readLocalPreview(id) {
  const p = previews.get(id);
  if (!p) return '';
  if (!p.url) p.url = await dataUrlOf(p.file);
  return p.url;
}
export const dataUrlOf = (blob) => new Promise((resolve, reject) => {
  const r = new FileReader();
  r.onload = () => resolve(String(r.result || ''));
  r.onerror = () => reject(r.error || new Error('无法读取原图'));
  r.readAsDataURL(blob);
});

// Local files of the desktop shell as File objects, read through the shell
// in 4 MiB pieces; every piece must agree with the size the first announced.
export const SHELL_PIECE = 4 * MiB;
const MIME_OF = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
  bmp: 'image/bmp', heic: 'image/heic', heif: 'image/heif', svg: 'image/svg+xml', pdf: 'application/pdf', txt: 'text/plain' };
const mimeOfName = (name) => MIME_OF[String(name).toLowerCase().match(/\.([a-z0-9]+)$/)?.[1]] || '';
const baseName = (p) => String(p).replace(/[\\/]+$/, '').split(/[\\/]/).pop() || 'file';
function fromBase64(b64) {
  const bin = atob(String(b64 || ''));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
export async function readShellFile(item, limit) {
  const name = item.name || baseName(item.path);
  const pieces = [];
  let offset = 0;
  let size = -1;
  for (;;) {
    const r = await callShellReadAttachFile(item.path, offset, SHELL_PIECE, limit);
    const bytes = fromBase64(r?.data);
    if (size < 0) size = Number(r?.size);
    if (!Number.isFinite(size) || Number(r?.size) !== size || !bytes.length) throw new Error('读取附件失败，请重试');
    if (size > limit) throw Object.assign(new Error(tooLargeText(limit)), { size: true });
    pieces.push(bytes);
    offset += bytes.length;
    if (offset > size) throw new Error('读取附件失败，请重试');
    if (r.eof || offset === size) break;
  }
  if (offset !== size) throw new Error('读取附件失败，请重试');
  return new File(pieces, name, { type: mimeOfName(name) });
}
export async function readShellItemsAsFiles(items, limit) {
  const out = [];
  for (const item of items) out.push(await readShellFile(item, limit));
  return out;
}

// An attachment of another session, fetched from that session's host
// through a file ticket.
export async function fetchSourceAttachmentBlob({ session, slot, path, name }) {
  const got = await api(sessionApi(session, 'file'), { path }, slot);
  const r = await fetch(`/h/${slot}/file/${encodeURIComponent(got.ticket)}?download=1`, { credentials: 'same-origin' });
  if (!r.ok) throw new Error('无法读取文件，请重试');
  const blob = await r.blob();
  const n = name || baseName(path);
  return new File([blob], n, { type: blob.type && blob.type !== 'application/octet-stream' ? blob.type : mimeOfName(n) });
}
