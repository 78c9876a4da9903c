// The fingerprint (or face) shortcut for remote unlock: where a desktop or
// phone shell can keep a secret behind a biometric check, the host's login
// password is stored by the shell after one password unlock and released by
// the check afterwards. The password is held only by the offer card and the
// enrolment sheet while they are open.
import { emit } from '../core/bus.js';
import {
  callShellBiometricClear, callShellBiometricSave, callShellBiometricStatus, canBiometricUnlock,
} from '../core/shell.js';
import { closeSheet, openSheet, registerSheet, renderSheet, sheetKind } from '../sheets/sheet.js';
import { icon } from '../ui/icons.js';
import { h, still, storeGet, storeRemove, storeSet, tip, toast } from '../ui/ui.js';
import { biometricLabel as wordOf } from './power_logic.js';

export const STATUS_FRESH_MS = 30000;
export const OFFER_MS = 18000;
const status = new Map();
const idOf = (hostId) => String(hostId || 'default');

export const getUnlockMethod = (hostId) => {
  const m = storeGet(`vesk.unlockMethod.${idOf(hostId)}`);
  return m === 'biometric' && canBiometricUnlock() ? 'biometric' : 'password';
};
export const setUnlockMethod = (hostId, m) => storeSet(`vesk.unlockMethod.${idOf(hostId)}`, m === 'biometric' ? 'biometric' : 'password');
const declined = (hostId) => storeGet(`vesk.bioPromptDismissed.${idOf(hostId)}`) === '1';
const clearDecline = (hostId) => storeRemove(`vesk.bioPromptDismissed.${idOf(hostId)}`);

export const cachedBiometric = (hostId) => status.get(idOf(hostId)) || null;
export const biometricLabel = (hostId) => wordOf(cachedBiometric(hostId)?.types);

// `force` may be a callback (the locked-host card's form): called with the status.
export async function loadBiometricStatus(hostId, force = false) {
  if (typeof force === 'function') { const cb = force; const s = await loadBiometricStatus(hostId, false); cb(s); return s; }
  const id = idOf(hostId);
  const c = status.get(id);
  if (!canBiometricUnlock()) return { available: false, hasCredential: false, types: [] };
  if (c && !force && !c.loading && Date.now() - c.at < STATUS_FRESH_MS) return c;
  if (c?.loading) return c.pending;
  const next = { ...(c || { available: false, hasCredential: false, types: [] }), loading: true, at: 0 };
  next.pending = (async () => {
    try {
      const s = (await callShellBiometricStatus(id)) || {};
      Object.assign(next, { available: !!s.available, hasCredential: !!s.hasCredential, types: Array.isArray(s.types) ? s.types : [] });
    } catch { Object.assign(next, { available: false }); }
    next.loading = false;
    next.at = Date.now();
    emit('render:settings');
    return next;
  })();
  status.set(id, next);
  return next.pending;
}

function markStored(hostId, stored) {
  const id = idOf(hostId);
  status.set(id, { ...(status.get(id) || { available: true, types: [] }), hasCredential: stored, loading: false, at: Date.now() });
}

// Stores the password without a second biometric check (it was just verified
// by the host); true when the shell kept it.
export async function saveVerifiedBiometricCredential(hostId, name, secret, { skipPrompt = true } = {}) {
  const saved = await callShellBiometricSave({ hostId: idOf(hostId), name, secret, skipPrompt });
  const ok = saved === true;
  if (ok) { setUnlockMethod(hostId, 'biometric'); clearDecline(hostId); markStored(hostId, true); }
  return ok;
}

// `silent`: a clear the user did not ask for (the host refused the stored
// password) is told by the caller, not by a tip.
export async function clearHostBiometric(hostId, { silent = false } = {}) {
  const word = biometricLabel(hostId);
  try {
    await callShellBiometricClear(idOf(hostId));
  } catch {
    if (!silent) toast('清除失败');
    return false;
  }
  markStored(hostId, false);
  setUnlockMethod(hostId, 'password');
  clearDecline(hostId);
  if (offer && offer.hostId === idOf(hostId)) dismissPostUnlockBiometricPrompt();
  if (!silent) tip(`已清除保存的${word}解锁凭据`, 'check');
  emit('render:settings');
  return true;
}

// ---- the offer after a password unlock ----

let offer = null;

export function dismissPostUnlockBiometricPrompt({ decline = false } = {}) {
  if (!offer) return;
  const o = offer;
  offer = null;
  o.password = '';
  clearTimeout(o.timer);
  if (decline) storeSet(`vesk.bioPromptDismissed.${o.hostId}`, '1');
  const el = o.el;
  const a = !still.matches && el.animate?.([{ opacity: 1 }, { opacity: 0 }], { duration: 150 });
  if (a) a.onfinish = () => el.remove(); else el.remove();
}

// Also called as (slot, password, {container}) by the locked-host card.
export async function offerPostUnlockBiometricPrompt(opts = {}, secret, more = {}) {
  if (typeof opts !== 'object' || opts === null) opts = { hostId: more.hostId || 'default', password: secret, into: more.container || null };
  const { hostId, name, password, into } = opts;
  const id = idOf(hostId);
  if (!canBiometricUnlock() || declined(id) || !password) return false;
  const c = cachedBiometric(id) || (await loadBiometricStatus(id));
  if (c && c.at && (!c.available || c.hasCredential)) return false;
  dismissPostUnlockBiometricPrompt();
  const word = wordOf(c?.types);
  const o = { hostId: id, password, busy: false, timer: 0, el: null };
  const enable = async () => {
    if (o.busy) return;
    o.busy = true;
    draw();
    let ok = false;
    let cancelled = false;
    try { ok = await saveVerifiedBiometricCredential(id, name, o.password); } catch (err) { cancelled = /取消|cancel/i.test(String(err?.message)); }
    if (offer === o) dismissPostUnlockBiometricPrompt();
    if (ok) { tip(`已开启${word}解锁`, 'fingerprint'); emit('render:settings'); } else if (!cancelled) toast(`未能保存${word}解锁凭据`);
  };
  const draw = () => {
    const next = [h('span', { class: 'bio-offer-icon' }, icon('fingerprint')),
      h('span', { class: 'bio-offer-text' }, h('b', null, `下次用${word}解锁？`), h('span', null, '加密存入钥匙串')),
      h('span', { class: 'bio-offer-acts' },
        h('button', { class: 'set-btn', type: 'button', disabled: o.busy, onclick: () => dismissPostUnlockBiometricPrompt({ decline: true }) }, '暂不'),
        h('button', { class: 'set-btn primary', type: 'button', disabled: o.busy, onclick: enable }, o.busy ? '开启中…' : '开启'))];
    o.el.replaceChildren(...next);
  };
  o.el = h('div', { class: 'bio-offer', role: 'dialog', 'aria-label': `下次用${word}解锁？` });
  offer = o;
  draw();
  (into || document.body).append(o.el);
  o.timer = setTimeout(() => { if (offer === o) dismissPostUnlockBiometricPrompt(); }, OFFER_MS);
  return true;
}

// ---- the enrolment sheet ----

const enroll = { hostId: '', name: '', password: '', busy: false, error: '' };

export function openBiometricEnroll(hostId, name) {
  Object.assign(enroll, { hostId: idOf(hostId), name, password: '', busy: false, error: '' });
  openSheet('power-bio-enroll');
}

registerSheet('power-bio-enroll', {
  title: () => `开启${biometricLabel(enroll.hostId)}解锁`,
  onClose: () => { enroll.password = ''; enroll.busy = false; },
  body: () => {
    const word = biometricLabel(enroll.hostId);
    const submit = async (ev) => {
      ev?.preventDefault?.();
      if (enroll.busy || !enroll.password) return;
      enroll.busy = true;
      enroll.error = '';
      renderSheet();
      let ok = false;
      let cancelled = false;
      try { ok = await saveVerifiedBiometricCredential(enroll.hostId, enroll.name, enroll.password, { skipPrompt: false }); } catch (err) {
        cancelled = /取消|cancel/i.test(String(err?.message));
      }
      enroll.busy = false;
      if (sheetKind() !== 'power-bio-enroll') return;
      if (ok) { enroll.password = ''; closeSheet(); tip(`已开启${word}解锁`, 'fingerprint'); emit('render:settings'); return; }
      if (!cancelled) enroll.error = `未能保存${word}解锁凭据，请重试`;
      renderSheet();
    };
    return h('form', { class: 'pw-form', onsubmit: submit },
      h('p', { class: 'pw-note' }, `输入一次这台电脑的登录密码，并验证${word}将其加密保存在本机安全芯片中。`),
      h('input', { class: 'set-input pw-input', type: 'password', autocomplete: 'off', placeholder: '输入电脑登录密码', value: enroll.password,
        'aria-label': '电脑登录密码', oninput: (e) => { enroll.password = e.target.value; enroll.error = ''; } }),
      enroll.error ? h('p', { class: 'pw-err' }, enroll.error) : null,
      h('div', { class: 'pw-acts' }, h('button', { class: 'set-btn', type: 'button', onclick: () => closeSheet() }, '取消'),
        h('button', { class: 'set-btn primary', type: 'submit', disabled: enroll.busy }, enroll.busy ? `等待${word}验证…` : '验证并开启')));
  },
});
