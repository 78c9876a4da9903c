// The devices pages' rules that need no page: the invitation code boxes, the
// group summary merged from every host's answer, the remote computer's
// sign-in code, and the box sealed for that computer.
import { mergeGroupResponses } from '../hosts/group_identity.js';

export const CODE_ALPHABET = '23456789ABCDEFGHJKMNPQRSTVWXYZ';
export const CODE_LEN = 8;
const OK = new Set(CODE_ALPHABET);

// The valid characters of typed or pasted text, upper-cased; blanks and
// dashes are ignored, anything else is counted as invalid.
export function codeChars(text) {
  const chars = [];
  let bad = 0;
  for (const c of String(text ?? '').toUpperCase()) {
    if (/[\s\-\u2013\u2014]/.test(c)) continue;
    if (OK.has(c)) chars.push(c); else bad++;
  }
  return { chars, bad };
}

// Typing `text` into box `i` of `boxes` (eight strings); answers the new
// boxes, the box to focus and a warning.
export function typeInto(boxes, i, text) {
  const b = boxes.slice();
  if (text === '') { b[i] = ''; return { boxes: b, focus: i, warn: '' }; }
  const { chars, bad } = codeChars(text);
  if (!chars.length) return { boxes: b, focus: i, warn: bad ? '邀请码不含 0、1、I、L、O、U' : '' };
  if (chars.length >= CODE_LEN) {
    return { boxes: chars.slice(0, CODE_LEN), focus: CODE_LEN - 1, warn: '' };
  }
  if (chars.length === 1) {
    b[i] = chars[0];
    return { boxes: b, focus: Math.min(i + 1, CODE_LEN - 1), warn: '' };
  }
  const from = b.every((x) => !x) ? 0 : i;
  let at = from;
  for (const c of chars) { if (at >= CODE_LEN) break; b[at++] = c; }
  return { boxes: b, focus: Math.min(at, CODE_LEN - 1), warn: '' };
}

// Pasting into box `i`.
export function pasteInto(boxes, i, text) {
  const { chars } = codeChars(text);
  if (!chars.length) return { boxes: boxes.slice(), focus: i, warn: '未检测到有效的 8 位邀请码字符' };
  const b = boxes.slice();
  const from = chars.length >= CODE_LEN || b.every((x) => !x) ? 0 : i;
  let at = from;
  for (const c of chars) { if (at >= CODE_LEN) break; b[at++] = c; }
  let empty = b.findIndex((x, k) => !x && k >= at);
  if (empty < 0) empty = b.findIndex((x) => !x);
  return { boxes: b, focus: empty < 0 ? CODE_LEN - 1 : empty, warn: '' };
}

// Backspace in box `i`: clears it, or the one before when it is empty.
export function backspace(boxes, i) {
  const b = boxes.slice();
  if (b[i]) { b[i] = ''; return { boxes: b, focus: i }; }
  const j = Math.max(0, i - 1);
  b[j] = '';
  return { boxes: b, focus: j };
}

export const codeComplete = (boxes) => boxes.length === CODE_LEN && boxes.every((c) => OK.has(c));

// The group summary from the answers of `/api/group`, root host first:
// [{slot, ok, data|error}]. Devices merge by id.
export function mergeGroupAnswers(answers, { anyOnline = true } = {}) {
  const byId = new Map();
  const added = new Map();
  // Who owns the group is read as everywhere else in the page.
  const { groupId, identity, relay } = mergeGroupResponses(answers.filter((a) => a.ok).map((a) => a.data || {}));
  for (const a of answers) {
    if (!a.ok) continue;
    const d = a.data || {};
    for (const hst of d.hosts || []) if (hst.slot != null && hst.added && !added.has(hst.slot)) added.set(hst.slot, hst.added);
    for (const dev of d.devices || []) {
      if (!dev?.id) continue;
      const was = byId.get(dev.id);
      if (!was) { byId.set(dev.id, { ...dev, slots: [a.slot], hostApp: !!dev.hostApp }); continue; }
      if (!was.slots.includes(a.slot)) was.slots.push(a.slot);
      was.hostApp ||= !!dev.hostApp;
      if ((dev.seen || 0) > (was.seen || 0)) was.seen = dev.seen;
      if (dev.created && (!was.created || dev.created < was.created)) was.created = dev.created;
    }
  }
  const devices = [...byId.values()].sort((x, y) => {
    if (!x.created !== !y.created) return x.created ? -1 : 1;
    if (x.created !== y.created) return x.created - y.created;
    return x.id < y.id ? -1 : x.id > y.id ? 1 : 0;
  });
  let error = '';
  if (!anyOnline) error = '电脑未连接';
  else if (answers.length && answers.every((a) => !a.ok)) error = answers[0].error || '无法读取设备列表';
  return { devices, groupId, relay, identity, added, error };
}

// The toast text of a device rename that some host did not take: every
// host that lacks the new name, in the device's order, with the first
// reason. `outcomes`: [{host, up, reason}] (reason null when it took it). An
// offline host is named only beside an online one that failed; when every
// online host took the name there is nothing to tell.
export function renameFailureText(outcomes) {
  const first = outcomes.find((o) => o.up && o.reason != null);
  if (!first) return '';
  return `${outcomes.filter((o) => !o.up || o.reason != null).map((o) => o.host).join('、')}：${first.reason}`;
}

const b64urlToBytes = (s) => {
  const t = String(s).replace(/-/g, '+').replace(/_/g, '/');
  const bin = atob(t + '='.repeat((4 - (t.length % 4)) % 4));
  return Uint8Array.from(bin, (c) => c.charCodeAt(0));
};
export const bytesToB64url = (bytes) => {
  let s = '';
  for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
};

// A remote computer's "vesk-device:" code: {ok, payload, name} or {ok: false,
// error}.
export function parseDeviceCode(text, now = Date.now()) {
  const bad = { ok: false, error: '请扫描 Vesk 显示的二维码' };
  const raw = String(text || '').trim();
  if (!raw.startsWith('vesk-device:')) return bad;
  let p;
  try { p = JSON.parse(new TextDecoder().decode(b64urlToBytes(raw.slice(12)))); } catch { return bad; }
  if (!p || p.v !== 1 || typeof p.box !== 'string' || !/^[a-z2-7]{26}$/.test(p.box)
    || typeof p.key?.x !== 'string' || typeof p.key?.y !== 'string') return bad;
  if (Number(p.exp) > 0 && Number(p.exp) < now) return { ok: false, error: '二维码已过期，请刷新后重扫' };
  const name = [...String(p.name || '').trim()].slice(0, 40).join('') || '新设备';
  return { ok: true, payload: p, name };
}

// Seals the invitations for the computer's key: ECDH P-256 with a fresh key,
// HKDF-SHA256 (random salt, info "vesk device box") to an AES-256-GCM key.
export async function sealForComputer(key, hostsList, subtle = crypto.subtle, random = (n) => crypto.getRandomValues(new Uint8Array(n))) {
  const theirs = await subtle.importKey('jwk', { kty: 'EC', crv: 'P-256', x: key.x, y: key.y, ext: true },
    { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const mine = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'ECDH', public: theirs }, mine.privateKey, 256);
  const salt = random(16);
  const iv = random(12);
  const hk = await subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
  const aes = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt, info: new TextEncoder().encode('vesk device box') },
    hk, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const plain = new TextEncoder().encode(JSON.stringify({ v: 1, hosts: hostsList }));
  const sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv }, aes, plain));
  const pub = await subtle.exportKey('jwk', mine.publicKey);
  return {
    eph: { kty: 'EC', crv: 'P-256', x: pub.x, y: pub.y },
    salt: bytesToB64url(salt), iv: bytesToB64url(iv),
    ct: bytesToB64url(sealed.slice(0, sealed.length - 16)), tag: bytesToB64url(sealed.slice(sealed.length - 16)),
  };
}
