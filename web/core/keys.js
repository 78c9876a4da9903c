// This device's key: created at pairing, never extractable, kept in
// IndexedDB; every signature the service checks is made here.
const DB = 'vesk';
const STORE = 'keys';
const ALG = { name: 'ECDSA', namedCurve: 'P-256' };

export const supported = () =>
  typeof crypto !== 'undefined' && !!crypto.subtle && typeof indexedDB !== 'undefined';

function open(name) {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(name, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}
async function tx(name, mode, run) {
  const db = await open(name);
  try {
    return await new Promise((resolve, reject) => {
      const t = db.transaction(STORE, mode);
      const req = run(t.objectStore(STORE));
      t.oncomplete = () => resolve(req?.result);
      t.onerror = () => reject(t.error);
      t.onabort = () => reject(t.error);
    });
  } finally {
    db.close();
  }
}

export async function create() {
  const pair = await crypto.subtle.generateKey(ALG, false, ['sign', 'verify']);
  const jwk = await crypto.subtle.exportKey('jwk', pair.publicKey);
  return { key: pair.privateKey, publicKey: { kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y } };
}

// Some engines refuse to store keys; find out before pairing, not after.
export async function storable() {
  if (!supported()) return false;
  try {
    const { key } = await create();
    await tx('vesk-probe', 'readwrite', (s) => s.put({ key }, 'probe'));
    const back = await tx('vesk-probe', 'readonly', (s) => s.get('probe'));
    return !!back?.key;
  } catch {
    return false;
  } finally {
    try { indexedDB.deleteDatabase('vesk-probe'); } catch { /* nothing to clean */ }
  }
}

export async function load() {
  if (!supported()) return null;
  try {
    const r = await tx(DB, 'readonly', (s) => s.get('device'));
    return r && r.id && r.key && r.publicKey ? r : null;
  } catch {
    return null;
  }
}

export async function keep(id, key, publicKey) {
  await tx(DB, 'readwrite', (s) => s.put({ id, key, publicKey }, 'device'));
}

export async function forget() {
  try { await tx(DB, 'readwrite', (s) => s.delete('device')); } catch { /* already gone */ }
}

export function b64url(bytes) {
  let s = '';
  for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

const enc = new TextEncoder();
export const bodyBytes = (body) =>
  body == null ? new Uint8Array() : typeof body === 'string' ? enc.encode(body) : new Uint8Array(body);

export async function sha256Hex(bytes) {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return [...d].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// The six lines a request signature covers.
export async function signedText(method, path, time, nonce, boot, body) {
  return [method, path, String(time), nonce, boot || '', await sha256Hex(bodyBytes(body))].join('\n');
}

async function sign(key, text) {
  // Web Crypto's ECDSA signature is already the fixed 64-byte form.
  return b64url(await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key, enc.encode(text)));
}

// The X-Vesk-Sign value: time, nonce and signature joined by ".".
export async function signRequest(device, method, path, body, boot, { time = Date.now(), nonce } = {}) {
  const n = nonce || b64url(crypto.getRandomValues(new Uint8Array(12)));
  const bare = String(path).replace(/^\/h\/\d+(?=\/)/, '').split('?')[0];
  return `${time}.${n}.${await sign(device.key, await signedText(method, bare, time, n, boot, body))}`;
}

// Signs in at one host (`via` "/h/<slot>", or "" for the serving host).
// Answers true when signed in and false only when the host refused this
// device's proof; anything less certain (no challenge, a busy or restarting
// host, an odd status) throws, so that it never counts as a refusal.
export async function login(device, via = '', signal) {
  const post = async (path, obj) => {
    const r = await fetch(via + path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(obj), signal,
      credentials: 'same-origin',
    });
    if (r.status >= 500) throw new Error('电脑未连接');
    return r;
  };
  const first = await post('/auth/challenge', { device: device.id });
  if (!first.ok) throw new Error(`challenge ${first.status}`);
  const { nonce } = await first.json().catch(() => ({}));
  if (!nonce) throw new Error('no challenge');
  const sig = await sign(device.key, `login\n${device.id}\n${nonce}`);
  const second = await post('/auth/login', { device: device.id, nonce, sig });
  if (second.ok) return true;
  if (second.status === 403) return false;
  throw new Error(`login ${second.status}`);
}

export function deviceName(ua = typeof navigator !== 'undefined' ? navigator.userAgent : '') {
  const mobile = /mobile|phone/i.test(ua);
  if (/OpenHarmony|HarmonyOS/i.test(ua)) return mobile ? 'HarmonyOS 手机' : 'HarmonyOS 设备';
  if (/iPhone/.test(ua)) return 'iPhone';
  if (/iPad/.test(ua)) return 'iPad';
  if (/Android/i.test(ua)) return mobile ? 'Android 手机' : 'Android 平板';
  if (/Macintosh|Mac OS X/.test(ua)) return 'Mac';
  if (/Windows/.test(ua)) return 'Windows 电脑';
  return '设备';
}
