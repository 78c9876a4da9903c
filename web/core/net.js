// The page's only HTTP client: one host of the group by its slot, signed
// where the service wants a signature, the login renewed when it expired,
// re-signed when the host restarted, and every failure as a Chinese text.
import { call, emit } from './bus.js';
import { DEMO, device, setDevice } from './env.js';
import * as keys from './keys.js';
import {
  canAutoPair, canPair, callShellPairCode, isAndroidShell, isClientOnline, isHarmonyShell, markClientOffline, shellDeviceName,
} from './shell.js';
import { storeRemove } from '../ui/ui.js';

export const TIMEOUT = 15000;
export const UPLOAD_TIMEOUT = 180000;
export const AUTO_PAIR_GAP = 60000;

const SIGNED_POST = new Set([
  '/api/sessions', '/api/trust', '/api/launch', '/api/push', '/api/paste', '/api/device/rename',
  '/api/device/remove', '/api/device/invite', '/api/host/rename', '/api/host/remove', '/api/update',
  '/api/update/cancel', '/api/cli/upgrade', '/api/agents/toggle', '/api/fernhop/download', '/api/check/plugin',
  '/api/check/agy', '/api/reconnect', '/api/group/link/begin', '/api/group/link/claim', '/api/group/link/confirm',
  '/api/relay-admin/login', '/api/relay-admin/logout', '/api/relay-admin/query', '/api/relay-admin/mutate',
  '/api/relay/enroll', '/api/group/join', '/api/profile', '/api/sessions/import', '/api/sessions/order',
  '/api/groups', '/api/groups/rename', '/api/groups/update', '/api/groups/reorder', '/api/groups/delete',
  '/api/browser/connect', '/api/browser/disconnect', '/api/browser/config', '/api/browser/input',
  '/api/browser/nav', '/api/browser/tab', '/api/browser/dialog', '/api/browser/viewport', '/api/remote/usage',
  '/api/remote/p2p/offer', '/api/browser/stream/keyframe', '/api/browser/stream/stop', '/api/browser/profiles',
  '/api/browser/profiles/rename', '/api/browser/profiles/delete', '/api/browser/profiles/close',
  '/api/computer/stream/keyframe', '/api/computer/stream/stop', '/api/computer/input', '/api/computer/confirm',
  '/api/computer/policy', '/api/computer/stop', '/api/computer/resume', '/api/computer/permission',
  '/api/computer/display', '/api/computer/clipboard', '/api/fast-model', '/api/computer/fast-model',
  '/api/computer/fast-model/test', '/api/voice/config', '/api/voice/org/sync', '/api/voice/test',
  '/api/voice/transcribe', '/api/voice/stream/chunk', '/api/files/recent', '/api/files/browse', '/api/files/open',
  '/api/files/authorized/add', '/api/files/authorized/remove', '/api/power/config', '/api/power/sleep',
  '/api/power/helper/install', '/api/power/helper/uninstall', '/api/power/unlock/challenge', '/api/power/unlock',
  '/api/handoff/preflight', '/api/handoff/switch', '/api/handoff/match-dir', '/api/handoff/accept',
]);
const SIGNED_ACTIONS = new Set(['send', 'key', 'answer', 'open', 'archive', 'unarchive', 'delete', 'move', 'group',
  'pin', 'rename', 'model', 'file', 'files', 'tree', 'reveal', 'image', 'unqueue', 'sendnow', 'changes', 'choose',
  'upload']);
const SIGNED_GET = new Set(['/api/computer/input-ws', '/api/browser/input-ws', '/api/files/authorized',
  '/api/relay-admin/session']);

const bare = (path) => String(path).split('?')[0];

export function isSignedPath(path) {
  const p = bare(path);
  if (SIGNED_POST.has(p)) return true;
  if (/^\/api\/check\/[a-z0-9_-]+$/.test(p)) return true;
  const m = /^\/api\/sessions\/[^/]+\/([^/]+)$/.exec(p);
  return !!m && SIGNED_ACTIONS.has(m[1]);
}
export const isSignedGet = (path) => SIGNED_GET.has(bare(path));

export const sessionApi = (id, action) => `/api/sessions/${encodeURIComponent(id)}/${action}`;
export const statusText = (status) => (status === 429 ? '操作过于频繁，请稍后重试' : `请求未成功（${status}），请重试`);

const rootSlot = () => call('hosts.rootSlot') ?? 1;
const hostOf = (slot) => call('hosts.get', slot) || { boot: '' };

function fail(message, extra = {}) {
  return Object.assign(new Error(message), extra);
}
// A request given up after its time-out is named as one, so that notices
// tell it as a lost connection; offline, it says so instead.
const lapsed = (offline, text) => (offline ? fail(offline, { timeout: true }) : fail(text, { timeout: true, name: 'TimeoutError' }));

function encodeBody(body) {
  if (body === undefined || body === null) return { bytes: undefined, type: null };
  if (body instanceof Uint8Array || body instanceof ArrayBuffer) return { bytes: body, type: 'application/octet-stream' };
  if (typeof body === 'string') return { bytes: body, type: 'text/plain; charset=utf-8' };
  return { bytes: JSON.stringify(body), type: 'application/json' };
}

const needsSign = (method, path) => !DEMO && !!device?.key && ((method === 'POST' && isSignedPath(path)) || (method === 'GET' && isSignedGet(path)));

// The boot id to sign with: the host's own, else the one its cached overview
// last carried (right unless the host restarted since).
function bootFor(slot) {
  const e = hostOf(slot);
  return e.boot || (e.overview?.boot ? String(e.overview.boot) : '');
}
// Cached boot ids a host has accepted a signature with, by slot.
const proven = new Map();
const bootSure = (slot) => { const e = hostOf(slot); return !!e.boot || (!!proven.get(slot) && proven.get(slot) === bootFor(slot)); };

async function headersFor(method, path, bytes, slot) {
  const h = {};
  if (needsSign(method, path)) h['X-Vesk-Sign'] = await keys.signRequest(device, method, path, method === 'GET' ? '' : bytes, bootFor(slot));
  if (canPair()) h['X-Vesk-App'] = '1';
  return h;
}

function offlineReply(res, data) {
  return res.headers.get('X-Vesk-Offline') === '1' || data?.code === 'client_offline';
}

// Until a host's boot id is known for sure a signature may be refused once
// (the refusal brings the id): the first signed request goes alone, signed
// with the cached id when there is one, and the others wait for its answer,
// so that a session restored with its pictures is not refused once per picture.
const firstSigned = new Map();  // slot → the request learning the boot id

// One request to one host; answers the reply's JSON object.
export async function api(path, body, slot = rootSlot(), again = true, signal) {
  const method = encodeBody(body).bytes === undefined ? 'GET' : 'POST';
  if (!needsSign(method, path) || bootSure(slot)) return request(path, body, slot, again, signal);
  const first = firstSigned.get(slot);
  if (first) {
    await first.catch(() => {});
    return request(path, body, slot, again, signal);
  }
  const p = request(path, body, slot, again, signal);
  firstSigned.set(slot, p);
  const done = () => { if (firstSigned.get(slot) === p) firstSigned.delete(slot); };
  p.then(done, done);
  return p;
}

async function request(path, body, slot, again, signal) {
  const { bytes, type } = encodeBody(body);
  const method = bytes === undefined ? 'GET' : 'POST';
  const boot = bootFor(slot);
  const headers = await headersFor(method, path, bytes, slot);
  if (type) headers['Content-Type'] = type;
  const own = new AbortController();
  let timedOut = false;
  const timer = signal ? 0 : setTimeout(() => { timedOut = true; own.abort(); }, TIMEOUT);
  const sig = signal || own.signal;
  const offlineText = () => (isClientOnline() ? null : '无网络连接');
  let res;
  let data = null;
  try {
    try {
      res = await fetch(`/h/${slot}${path}`, { method, headers, body: bytes, signal: sig, credentials: 'same-origin' });
    } catch (e) {
      if (timedOut) throw lapsed(offlineText(), '请求超时，请检查网络后重试');
      if (signal?.aborted) throw e;
      throw fail(offlineText() || '无法连接到 Vesk，请检查网络后重试', { network: true });
    }
    try {
      const text = await res.text();
      try { data = text ? JSON.parse(text) : null; } catch { data = null; }
    } catch (e) {
      if (timedOut) throw lapsed(offlineText(), '请求超时，请检查网络后重试');
      if (signal?.aborted) throw e;
      data = null;
    }
  } finally {
    clearTimeout(timer);
  }
  if (offlineReply(res, data)) {
    markClientOffline(true);
    throw fail('无网络连接', { data, status: res.status, offline: true });
  }
  markClientOffline(false);
  if (res.ok && (data === null || typeof data !== 'object')) throw fail('回应不完整，请重试', { status: res.status });
  if (res.status === 401 && data?.code !== 'invalid_credential' && again) {
    const since = Date.now();
    if (await renew(slot)) {
      const keep = signal && !(slot === rootSlot() && autoPairedSince(since) && signal.aborted);
      return request(path, body, slot, false, keep ? signal : undefined);
    }
  }
  if (res.status === 403 && data?.boot) {
    hostOf(slot).boot = String(data.boot);
    if (again) return request(path, body, slot, false, signal);
  }
  if (!res.ok) throw fail(data?.error || statusText(res.status), { data, status: res.status });
  if (data.boot) hostOf(slot).boot = String(data.boot);
  else if (boot && headers['X-Vesk-Sign']) proven.set(slot, boot);
  return data;
}

// Renewals are single-flight per slot.
const renewing = new Map();
export function renew(slot = rootSlot()) {
  if (renewing.has(slot)) return renewing.get(slot);
  const run = (async () => {
    if (!device?.id) return false;
    // A refused proof is tried once more on a fresh challenge (the first may
    // have been issued by a service that restarted since); only a host that
    // refuses twice counts as refusing this device.
    for (let i = 0; i < 2; i++) {
      try {
        if (await keys.login(device, `/h/${slot}`, AbortSignal.timeout(TIMEOUT))) return true;
      } catch {
        return false;  // unreachable or unsure, not refused
      }
    }
    if (slot === rootSlot() && canAutoPair() && (await autoPairRoot())) return true;
    call('hosts.deny', slot);
    return false;
  })().finally(() => renewing.delete(slot));
  renewing.set(slot, run);
  return run;
}

// Silent re-pairing of the computer the desktop shell runs on.
let pairing = null;
const lastPairTry = new Map();
let pairedAt = 0;
export const autoPairedSince = (t) => pairedAt > 0 && pairedAt >= t;
export function autoPairRoot() {
  if (DEMO || !canAutoPair()) return Promise.resolve(false);
  if (pairing) return pairing;
  const slot = rootSlot();
  const last = lastPairTry.get(slot);
  if (last !== undefined && Date.now() - last < AUTO_PAIR_GAP) return Promise.resolve(false);
  lastPairTry.set(slot, Date.now());
  pairing = (async () => {
    let rec = await keys.load();
    const complete = rec && rec.id && rec.key && rec.publicKey;
    if (!complete) rec = device?.key && device?.publicKey ? device : null;
    if (!rec) {
      if (!(await keys.storable())) return false;
      rec = await keys.create();
    }
    let code;
    try { code = await callShellPairCode(); } catch { return false; }
    if (!code) return false;
    const req = { code: String(code).trim(), key: rec.publicKey, name: shellDeviceName() || keys.deviceName() };
    if (rec.id) req.id = rec.id;
    let res, data;
    try {
      res = await fetch('/pair', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Vesk-App': '1' },
        body: JSON.stringify(req), signal: AbortSignal.timeout(TIMEOUT),
      });
      data = await res.json().catch(() => null);
    } catch { return false; }
    if (!res.ok || !data?.ok) return false;
    const id = data.device || rec.id;
    // Paired either way: a browser that refuses storage keeps the key for this page only.
    if (!complete || id !== rec.id) await keys.keep(id, rec.key, rec.publicKey).catch(() => {});
    if (device?.id !== id || device?.key !== rec.key) setDevice({ id, key: rec.key, publicKey: rec.publicKey });
    const host = hostOf(slot);
    host.denied = false;
    pairedAt = Date.now();
    return true;
  })().finally(() => { pairing = null; });
  return pairing;
}

// Every host refused this device: forget it and pair again.
export async function leave() {
  emit('device:leave');
  storeRemove('vesk.threadCache.v1');
  storeRemove('vesk.hostCache');
  await keys.forget();
  location.replace('/pair.html');
}

// A signed upload of a prepared byte body, with progress. The HarmonyOS
// shell's web view neither keeps an XMLHttpRequest's own time-out nor tells a
// dropped upload from a slow one: there the upload carries an id (its one
// retry after a 408 keeps it, so the host can tell it is the same file) and a
// timer of its own ends it.
let uploadSeq = 0;
export function apiUpload(path, body, contentType, slot = rootSlot(), { signal, onProgress, again = true, uploadId, retried = false } = {}) {
  const harmony = isHarmonyShell();
  const id = harmony ? uploadId || `${Date.now()}-${++uploadSeq}` : '';
  const opts = { signal, onProgress, again: false, retried };
  return new Promise((resolve, reject) => {
    (async () => {
      // Signing a large body and renewing a login take a while: a caller may
      // have taken the upload back meanwhile, and its abort has already fired.
      const taken = () => { if (signal?.aborted) reject(new DOMException('aborted', 'AbortError')); return !!signal?.aborted; };
      if (taken()) return;
      const headers = await headersFor('POST', path, body instanceof Blob ? new Uint8Array(await body.arrayBuffer()) : body, slot);
      if (taken()) return;
      const x = new XMLHttpRequest();
      x.open('POST', `/h/${slot}${path}${id ? `?uploadId=${encodeURIComponent(id)}` : ''}`);
      if (!harmony) x.timeout = UPLOAD_TIMEOUT;
      x.setRequestHeader('Content-Type', contentType);
      for (const [k, v] of Object.entries(headers)) x.setRequestHeader(k, v);
      x.upload.onprogress = (e) => { if (e.lengthComputable) onProgress?.(Math.min(99, Math.round((e.loaded / e.total) * 100))); };
      const offline = () => (isClientOnline() ? null : '无网络连接');
      let timer = null;
      let timedOut = false;
      const timeout = () => reject(lapsed(offline(), '上传超时，请检查网络后重试'));
      const settle = (f) => (...a) => { clearTimeout(timer); return f(...a); };
      x.onerror = settle(() => reject(fail(offline() || '无法连接到 Vesk，请检查网络后重试', { network: true })));
      x.ontimeout = settle(timeout);
      x.onabort = settle(() => (timedOut ? timeout() : reject(new DOMException('aborted', 'AbortError'))));
      x.onload = settle(async () => {
        let data = null;
        try { data = x.responseText ? JSON.parse(x.responseText) : null; } catch { data = null; }
        if (x.getResponseHeader('X-Vesk-Offline') === '1' || data?.code === 'client_offline') {
          markClientOffline(true);
          return reject(fail('无网络连接', { data, status: x.status, offline: true }));
        }
        markClientOffline(false);
        if (harmony && x.status === 408 && !retried)
          return resolve(apiUpload(path, body, contentType, slot, { signal, onProgress, again, uploadId: id, retried: true }));
        if (x.status === 401 && data?.code !== 'invalid_credential' && again && (await renew(slot)))
          return resolve(apiUpload(path, body, contentType, slot, opts));
        if (x.status === 403 && data?.boot) {
          hostOf(slot).boot = String(data.boot);
          if (again) return resolve(apiUpload(path, body, contentType, slot, opts));
        }
        if (x.status === 413 && !data?.error) return reject(fail('文件超过 25 MB，无法上传', { data, status: 413 }));
        if (x.status < 200 || x.status >= 300) return reject(fail(data?.error || statusText(x.status), { data, status: x.status }));
        if (!data) return reject(fail('回应不完整，请重试', { status: x.status }));
        if (data.boot) hostOf(slot).boot = String(data.boot);
        onProgress?.(100);
        resolve(data);
      });
      signal?.addEventListener('abort', () => x.abort(), { once: true });
      if (harmony) timer = setTimeout(() => { timedOut = true; x.abort(); }, UPLOAD_TIMEOUT);
      x.send(body);
    })().catch(reject);
  });
}

// The address of a signed input WebSocket, or null where none can be used.
export async function inputSocketURL(kind, slot = rootSlot()) {
  if (DEMO || !device?.key || typeof WebSocket === 'undefined') return null;
  if (!/^https?:$/.test(location.protocol) || isAndroidShell()) return null;
  const path = `/api/${kind}/input-ws`;
  const sign = await keys.signRequest(device, 'GET', path, '', bootFor(slot));
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/h/${slot}${path}?sign=${encodeURIComponent(sign)}`;
}

// The address of a voice stream.
// `mode` "ws" or "sse"; `params` carry the stream's `id` and its context.
export async function voiceStreamURL(slot = rootSlot(), params = {}, mode = 'ws', signal) {
  const path = mode === 'sse' ? '/api/voice/stream/sse' : '/api/voice/stream';
  const host = hostOf(slot);
  const q = new URLSearchParams(params);
  if (host.overview?.voice?.signedStream && host.boot && device?.key) {
    const sign = await keys.signRequest(device, 'GET', path, q.toString(), host.boot);
    return `/h/${slot}${path}?sign=${encodeURIComponent(sign)}&${q}`;
  }
  const r = await api('/api/voice/stream/chunk', { open: true, mode, id: params.id }, slot, true, signal);
  if (!r?.ticket) throw fail('语音流票据无效');
  q.set('ticket', r.ticket);
  return `/h/${slot}${path}?${q}`;
}
