// A host's power in the settings: the sleep policy, the lid setting, sleep
// now, the helper's authorisation with the administrator password, and the
// remote unlock with the login password. A password lives only in the sheet
// that asked for it and in the signed request that carries it with a fresh
// one-time challenge (power_logic.js); it is cleared when the request ends or
// the sheet closes.
import { emit, on, provideAll } from '../core/bus.js';
import { api, renew } from '../core/net.js';
import { canBiometricUnlock, callShellBiometricUnlock, isClientOnline, isLocalHost } from '../core/shell.js';
import * as hosts from '../hosts/hosts.js';
import { closeSheet, openSheet, registerSheet, renderSheet, sheetKind } from '../sheets/sheet.js';
import { icon } from '../ui/icons.js';
import { h, narrow, tip, toast, why } from '../ui/ui.js';
import {
  biometricLabel, cachedBiometric, clearHostBiometric, dismissPostUnlockBiometricPrompt, getUnlockMethod, loadBiometricStatus,
  offerPostUnlockBiometricPrompt, openBiometricEnroll, saveVerifiedBiometricCredential, setUnlockMethod, STATUS_FRESH_MS,
} from './power_bio.js';
import {
  cooldownEnd, formatCooldownLeft, formatRemainingTime, needsPowerAuthorization, normalizeUnlockErrorMessage, policyLabel,
  postWithChallenge, resolveSleepPolicy, SLEEP_POLICIES, UNLOCK_METHODS, unlockCooldownSeconds, biometricLabel as wordOf,
} from './power_logic.js';
import { footnote, menuTrigger, row, section, selectChip, switchCtrl } from './settings_ui.js';

export { formatCooldownLeft, formatRemainingTime, needsPowerAuthorization, normalizeUnlockErrorMessage, unlockCooldownSeconds };
export { biometricLabel, clearHostBiometric, dismissPostUnlockBiometricPrompt, getUnlockMethod, loadBiometricStatus,
  offerPostUnlockBiometricPrompt, saveVerifiedBiometricCredential, setUnlockMethod };

const FRESH_MS = 15000;
const TICK_MS = 30000;
const cache = new Map();
const saving = new Set();
const authorizing = new Set();
let bioUnlocking = null;
const cooldowns = new Map();

const entryOf = (slot) => hosts.authed().find((e) => e.slot === slot) || null;
const nameOf = (slot) => entryOf(slot)?.name || '主机';
const hostIdOf = (e) => e?.id || 'default';
const usable = (e) => !!e && e.up && !e.denied;
const client = {
  post: (path, body, slot) => api(path, body, slot, false),
  renew: (slot) => renew(slot),
};

export const getHostPowerState = (slot) => entryOf(slot)?.overview?.power || null;
const setState = (slot, st) => { if (st && typeof st === 'object') hosts.patchHostRaw(slot, { power: st }); };
const patchState = (slot, patch) => { const st = getHostPowerState(slot); if (st) setState(slot, { ...st, ...patch }); };

export function loadHostPower(slot, cb, force = false) {
  const e = entryOf(slot);
  if (!usable(e)) return Promise.resolve(null);
  let c = cache.get(slot);
  if (!c) cache.set(slot, (c = { loading: false, supported: true, error: '', at: 0, pending: null }));
  if (c.pending) return c.pending.then((v) => { cb?.(v); return v; });
  if (!force && c.at && Date.now() - c.at < FRESH_MS) { cb?.(getHostPowerState(slot)); return Promise.resolve(getHostPowerState(slot)); }
  c.loading = true;
  c.pending = (async () => {
    try {
      const st = await api('/api/power', undefined, slot);
      setState(slot, st);
      c.supported = true;
      c.error = '';
    } catch (err) {
      if (err?.status === 404 || err?.status === 501) c.supported = false;
      else c.error = err?.message || '无法读取电源状态';
    }
    c.loading = false;
    c.at = Date.now();
    c.pending = null;
    syncTicker();
    emit('render:settings');
    return getHostPowerState(slot);
  })();
  return c.pending.then((v) => { cb?.(v); return v; });
}

export function invalidateHostPower(slot) {
  if (slot == null) { for (const c of cache.values()) c.at = 0; return; }
  const c = cache.get(slot);
  if (c) c.at = 0;
}

// ---- cool-down ----

const cooldownUntil = (slot) => Math.max(Number(getHostPowerState(slot)?.unlockLockedUntil) || 0, cooldowns.get(slot) || 0);
const inCooldown = (slot) => cooldownUntil(slot) > Date.now();

let ticker = 0;
function syncTicker() {
  const any = hosts.authed().some((e) => e.up && inCooldown(e.slot));
  if (any && !ticker) {
    ticker = setInterval(() => {
      emit('render:settings');
      if (sheetKind()?.startsWith('power-')) renderSheet();
      syncTicker();
    }, TICK_MS);
  } else if (!any && ticker) stopPowerTicker();
}
export function stopPowerTicker() { clearInterval(ticker); ticker = 0; }

// Applies what an error says about the host: lockout, state, helper.
function applyErrorMarks(slot, err) {
  const d = err?.data || {};
  if (err?.status === 429) {
    const until = cooldownEnd(err);
    if (until) { cooldowns.set(slot, until); patchState(slot, { unlockLockedUntil: until }); }
  }
  if (d.power && typeof d.power === 'object') setState(slot, d.power);
  else if (typeof d.helperReady === 'boolean') patchState(slot, { helperReady: d.helperReady });
  if (needsPowerAuthorization(err)) patchState(slot, { helperReady: false });
  syncTicker();
}

// ---- configuration ----

async function updateHostPower(slot, change) {
  if (saving.has(slot)) return;
  saving.add(slot);
  emit('render:settings');
  try {
    const st = await api('/api/power/config', change, slot);
    setState(slot, st);
  } catch (err) {
    applyErrorMarks(slot, err);
    if (needsPowerAuthorization(err)) openHelperAuthSheet(slot, { lidAfter: change.lidAwake === true });
    else toast('无法更新电源设置', why(err));
  } finally {
    saving.delete(slot);
    emit('render:settings');
    emit('power:changed', { slot });
  }
}

// ---- the helper's authorisation ----

const doneTip = (uninstall, lid) => (uninstall ? '已停用远程解锁' : lid ? '已授权并开启合盖时保持运行' : '已完成远程解锁授权');

async function lidStep(slot, lidAfter) {
  const st = getHostPowerState(slot);
  if (!lidAfter || !st?.lidCapable || !st?.helperReady) return false;
  setState(slot, await api('/api/power/config', { lidAwake: true }, slot));
  return true;
}

export async function authorizeHostHelper(slot, { uninstall = false, lidAfter = false } = {}) {
  const e = entryOf(slot);
  if (!usable(e) || authorizing.has(slot)) return;
  if (!isLocalHost(e) || slot !== hosts.rootSlot()) { openHelperAuthSheet(slot, { uninstall, lidAfter }); return; }
  authorizing.add(slot);
  emit('render:settings');
  try {
    const r = await api(uninstall ? '/api/power/helper/uninstall' : '/api/power/helper/install', {}, slot);
    setState(slot, r?.power || r);
    const lid = !uninstall && (await lidStep(slot, lidAfter));
    tip(doneTip(uninstall, lid), 'check');
    emit('power:changed', { slot });
  } catch (err) {
    const code = err?.data?.code;
    if (code === 'cancelled' || /已取消/.test(err?.message || '')) return;
    if (err?.status === 501) { toast('当前系统不支持', err.message); return; }
    openHelperAuthSheet(slot, { uninstall, lidAfter });
  } finally {
    authorizing.delete(slot);
    emit('render:settings');
  }
}

const auth = { slot: 0, uninstall: false, lidAfter: false, password: '', busy: false, error: '', invalid: false, shown: false, token: 0 };

export function openHelperAuthSheet(slot, { uninstall = false, lidAfter = false } = {}) {
  Object.assign(auth, { slot, uninstall, lidAfter, password: '', busy: false, error: '', invalid: false, shown: false, token: auth.token + 1 });
  openSheet('power-auth');
  focusField();
}

const focusField = (select = false) => requestAnimationFrame(() => {
  const f = document.querySelector('#sheetCard .pw-input');
  if (!f) return;
  f.focus();
  if (select) f.select();
});

async function submitAuth(ev) {
  ev?.preventDefault?.();
  const slot = auth.slot;
  if (auth.busy || inCooldown(slot) || authorizing.has(slot)) return;
  const token = auth.token;
  const password = auth.password;
  auth.busy = true;
  auth.error = '';
  // Held until the host answers, even when the sheet is closed meanwhile:
  // one authorisation per host.
  authorizing.add(slot);
  renderSheet();
  emit('render:settings');
  try {
    const r = await postWithChallenge(client, slot, auth.uninstall ? '/api/power/helper/uninstall' : '/api/power/helper/install', { password });
    setState(slot, r?.power || r);
    const lid = !auth.uninstall && (await lidStep(slot, auth.lidAfter));
    if (token !== auth.token) return;
    auth.password = '';
    if (sheetKind() === 'power-auth') closeSheet();
    tip(doneTip(auth.uninstall, lid), 'check');
    emit('power:changed', { slot });
  } catch (err) {
    applyErrorMarks(slot, err);
    if (token !== auth.token || sheetKind() !== 'power-auth') return;
    const m = normalizeUnlockErrorMessage(err, true);
    if (err?.status === 429) auth.password = '';
    auth.error = err?.status === 429 ? '' : m.message;
    auth.invalid = m.fieldInvalid;
    renderSheet();
    focusField(m.fieldInvalid);
    emit('power:changed', { slot });
  } finally {
    authorizing.delete(slot);
    if (token === auth.token) { auth.busy = false; if (sheetKind() === 'power-auth') renderSheet(); }
    emit('render:settings');
  }
}

function passwordField(state, placeholder) {
  const input = h('input', { class: `set-input pw-input${state.invalid ? ' invalid' : ''}`, type: state.shown ? 'text' : 'password',
    autocomplete: 'off', placeholder, 'aria-label': placeholder, 'aria-invalid': state.invalid ? 'true' : 'false', value: state.password,
    disabled: state.busy || state.locked,
    oninput: (e) => {
      state.password = e.target.value;
      if (state.error || state.invalid) { state.error = ''; state.invalid = false; renderSheet(); }
    } });
  const eye = h('button', { class: 'icon-btn pw-eye', type: 'button', 'aria-label': state.shown ? '隐藏密码' : '显示密码',
    title: state.shown ? '隐藏密码' : '显示密码', disabled: state.locked,
    onclick: () => { state.shown = !state.shown; renderSheet(); focusField(); } }, icon(state.shown ? 'lock' : 'eye'));
  return h('div', { class: 'pw-field' }, input, eye);
}

// While a sheet shows the lock-out it counts down each second.
let countdown = 0;
function tickCooldown() {
  if (countdown) return;
  countdown = setTimeout(() => {
    countdown = 0;
    const k = sheetKind();
    if (k === 'power-auth' || k === 'power-unlock') renderSheet();
  }, 1000);
}

function cooldownCard(slot) {
  const left = cooldownUntil(slot) - Date.now();
  tickCooldown();
  return h('div', { class: 'pw-lock', role: 'alert' }, icon('lock'),
    h('div', null, h('b', null, '连续尝试次数过多，已暂时锁定'), h('p', null, `为保护电脑安全，请 ${formatRemainingTime(left)} 后再试。`),
      h('p', { class: 'pw-count' }, formatCooldownLeft(unlockCooldownSeconds(cooldownUntil(slot))))));
}

registerSheet('power-auth', {
  title: () => (auth.uninstall ? `停用「${nameOf(auth.slot)}」远程解锁` : `授权「${nameOf(auth.slot)}」`),
  onClose: () => { auth.password = ''; auth.token++; auth.busy = false; },
  body: () => {
    const locked = inCooldown(auth.slot);
    auth.locked = locked;
    const action = auth.uninstall ? (auth.busy ? '停用中…' : '停用') : auth.busy ? '授权中…' : '授权';
    return h('form', { class: `pw-form${locked ? ' locked' : ''}`, onsubmit: submitAuth },
      locked ? cooldownCard(auth.slot)
        : h('p', { class: 'pw-note' }, auth.uninstall ? '输入电脑管理员密码以停用远程解锁' : '输入电脑管理员密码，用于远程解锁与合盖运行'),
      passwordField(auth, '输入管理员密码'),
      auth.error ? h('p', { class: 'pw-err', role: 'alert' }, auth.error) : null,
      h('div', { class: 'pw-acts' }, h('button', { class: 'set-btn', type: 'button', onclick: () => closeSheet() }, '取消'),
        h('button', { class: `set-btn ${auth.uninstall ? 'danger' : 'primary'}`, type: 'submit', disabled: auth.busy || locked }, action)));
  },
});

// ---- unlock ----

export async function unlockHostWithPassword(slot, password, { hostId, silent = false, installHelper = false } = {}) {
  try {
    const r = installHelper
      ? await postWithChallenge(client, slot, '/api/power/helper/install', { password, unlockAfter: true })
      : await postWithChallenge(client, slot, '/api/power/unlock', { password });
    if (r?.power) setState(slot, r.power);
    else patchState(slot, installHelper ? { locked: false, helperReady: true } : { locked: false });
    if (!silent) tip('已解锁', 'unlock');
    emit('render:settings');
    emit('power:changed', { slot });
    emit('power:unlocked', { slot, hostId: hostId || hostIdOf(entryOf(slot)), alreadyUnlocked: !!r?.alreadyUnlocked });
    return r;
  } catch (err) {
    applyErrorMarks(slot, err);
    emit('power:changed', { slot });
    throw err;
  }
}

export async function unlockHostWithBiometric(slot, { hostId } = {}) {
  const id = hostId || hostIdOf(entryOf(slot));
  if (bioUnlocking === slot) return { ok: false, busy: true };
  bioUnlocking = slot;
  let secret = '';
  try {
    try {
      const got = await callShellBiometricUnlock({ hostId: id, name: nameOf(slot) });
      secret = String(got || '');
    } catch { return { ok: false, cancelled: true }; }
    if (!secret) return { ok: false, noCredential: true };
    const pw = secret;
    secret = '';
    try {
      await unlockHostWithPassword(slot, pw, { hostId: id, silent: true });
      return { ok: true };
    } catch (err) {
      const code = err?.data?.code;
      const wrong = (err?.status === 401 || code === 'invalid_credential') && err?.status !== 429 && !err?.network
        && !needsPowerAuthorization(err) && code !== 'not_admin';
      if (wrong) {
        try { await clearHostBiometric(id, { silent: true }); } catch { /* cleared or not: the password is asked again */ }
        return { ok: false, message: '电脑密码可能已变更，请重新输入', fieldInvalid: true };
      }
      const m = normalizeUnlockErrorMessage(err);
      return { ok: false, message: m.message, fieldInvalid: m.fieldInvalid, rateLimited: err?.status === 429, needsAuthorization: needsPowerAuthorization(err) };
    }
  } finally {
    secret = '';
    bioUnlocking = null;
  }
}

// The password unlock sheet, for the locked-host card of the remote views.
const unlock = { slot: 0, password: '', busy: false, error: '', invalid: false, shown: false, token: 0 };

export function openUnlockSheet(slot) {
  Object.assign(unlock, { slot, password: '', busy: false, error: '', invalid: false, shown: false, token: unlock.token + 1 });
  openSheet('power-unlock');
  focusField();
}

async function submitUnlock(ev) {
  ev?.preventDefault?.();
  const slot = unlock.slot;
  if (unlock.busy || inCooldown(slot)) return;
  const token = unlock.token;
  const password = unlock.password;
  const st = getHostPowerState(slot);
  unlock.busy = true;
  unlock.error = '';
  renderSheet();
  try {
    await unlockHostWithPassword(slot, password, { installHelper: st?.helperSupported && !st?.helperReady });
    if (token !== unlock.token) return;
    unlock.password = '';
    if (sheetKind() === 'power-unlock') closeSheet();
    const e = entryOf(slot);
    offerPostUnlockBiometricPrompt({ hostId: hostIdOf(e), name: nameOf(slot), password });
  } catch (err) {
    if (token !== unlock.token || sheetKind() !== 'power-unlock') return;
    const m = normalizeUnlockErrorMessage(err);
    if (err?.status === 429) unlock.password = '';
    unlock.error = err?.status === 429 ? '' : m.message;
    unlock.invalid = m.fieldInvalid;
    renderSheet();
    focusField(m.fieldInvalid);
  } finally {
    if (token === unlock.token) { unlock.busy = false; if (sheetKind() === 'power-unlock') renderSheet(); }
  }
}

registerSheet('power-unlock', {
  title: () => `解锁「${nameOf(unlock.slot)}」`,
  onClose: () => { unlock.password = ''; unlock.token++; unlock.busy = false; },
  body: () => {
    const locked = inCooldown(unlock.slot);
    unlock.locked = locked;
    return h('form', { class: `pw-form${locked ? ' locked' : ''}`, onsubmit: submitUnlock },
      locked ? cooldownCard(unlock.slot) : h('p', { class: 'pw-note' }, '输入这台电脑的登录密码解锁屏幕'),
      passwordField(unlock, '输入电脑登录密码'),
      unlock.error ? h('p', { class: 'pw-err', role: 'alert' }, unlock.error) : null,
      h('div', { class: 'pw-acts' }, h('button', { class: 'set-btn', type: 'button', onclick: () => closeSheet() }, '取消'),
        h('button', { class: 'set-btn primary', type: 'submit', disabled: unlock.busy || locked }, unlock.busy ? '解锁中…' : '解锁')));
  },
});

// ---- sleep now ----

const sleep = { slot: 0, loading: false, count: 0, titles: [], sending: false, error: '' };

export function sleepNowButton(e) {
  if (!usable(e)) return null;
  const st = getHostPowerState(e.slot);
  const c = cache.get(e.slot);
  if (st?.canSleep === false || c?.supported === false) return null;
  return h('button', { class: 'set-btn pw-sleep-btn', type: 'button', dataset: { act: 'sleep-now' }, onclick: () => openSleepSheet(e.slot) },
    icon('moon'), h('span', null, '立即睡眠'));
}

async function openSleepSheet(slot) {
  Object.assign(sleep, { slot, loading: true, count: 0, titles: [], sending: false, error: '' });
  openSheet('power-sleep');
  const st = await loadHostPower(slot, null, true);
  if (sleep.slot !== slot || sheetKind() !== 'power-sleep') return;
  sleep.loading = false;
  sleep.count = Number(st?.busyCount) || 0;
  sleep.titles = (st?.busyTitles || []).filter(Boolean);
  renderSheet();
}

async function sendSleep() {
  if (sleep.sending) return;
  const slot = sleep.slot;
  const force = sleep.count > 0;
  sleep.sending = true;
  sleep.error = '';
  renderSheet();
  try {
    await api('/api/power/sleep', force ? { force: true } : {}, slot);
    if (sheetKind() === 'power-sleep') closeSheet();
    tip(`「${nameOf(slot)}」即将进入睡眠`, 'moon');
  } catch (err) {
    const d = err?.data || {};
    if (err?.status === 409 && d.busy) {
      sleep.count = Math.max(1, Number(d.busyCount) || 0);
      sleep.titles = (d.busyTitles || []).filter(Boolean);
    } else sleep.error = why(err);
  } finally {
    sleep.sending = false;
    if (sheetKind() === 'power-sleep') renderSheet();
  }
}

registerSheet('power-sleep', {
  title: () => (sleep.count > 0 ? `「${nameOf(sleep.slot)}」仍有任务运行` : `让「${nameOf(sleep.slot)}」立即睡眠？`),
  body: () => {
    const busy = sleep.count > 0;
    const shown = sleep.titles.slice(0, 5);
    const more = Math.max(0, Math.max(sleep.count, sleep.titles.length) - shown.length);
    return h('div', { class: 'pw-sleep' },
      busy ? h('div', { class: 'pw-warn', role: 'alert' }, h('b', null, `当前有 ${sleep.count} 个进行中、待确认或定时任务`),
        h('p', null, '立即睡眠会暂停任务执行并断开远程连接。'),
        h('ul', { class: 'pw-tasks' }, shown.map((t) => h('li', null, t)), more ? h('li', { class: 'more' }, `及其他 ${more} 个任务`) : null))
        : h('p', { class: 'pw-note' }, sleep.loading ? '正在检查这台电脑的任务状态…' : '确认后，这台电脑将在 1 秒后进入睡眠，之后需在电脑端唤醒才能重新连接。'),
      sleep.error ? h('p', { class: 'pw-err' }, sleep.error) : null,
      h('div', { class: 'pw-acts' }, h('button', { class: 'set-btn', type: 'button', onclick: () => closeSheet() }, '取消'),
        h('button', { class: `set-btn ${busy ? 'danger' : 'primary'}`, type: 'button', disabled: sleep.sending || sleep.loading, onclick: sendSleep },
          sleep.sending ? '正在执行…' : busy ? '仍然睡眠' : '立即睡眠')));
  },
});

// ---- the host page's rows ----

export const powerMenuOpen = () => !!document.getElementById('settingsPopMenu')?.dataset.power;
export const closePowerMenu = () => { if (powerMenuOpen()) document.getElementById('settingsPopMenu')?.remove(); };

export function hostPowerRows(e, rerender, { mobile = narrow.matches } = {}) {
  const body = [];
  if (!e?.up) {
    body.push(footnote({ text: isClientOnline() ? '电脑已离线，上线后可管理睡眠与电源设置' : '无网络连接，联网后可管理睡眠与电源设置' }));
    return section({ title: '电源', mobile, body, dataset: { sec: 'power' } });
  }
  const c = cache.get(e.slot);
  if (!c || (!c.at && !c.pending)) loadHostPower(e.slot, rerender);
  else if (!c.pending && Date.now() - c.at >= FRESH_MS) loadHostPower(e.slot, rerender);
  const st = getHostPowerState(e.slot);
  if (c?.supported === false) body.push(footnote({ text: '更新电脑端 Vesk 后可管理睡眠设置' }));
  else if (!st) body.push(footnote({ text: c?.error || '正在读取电源状态…' }));
  else {
    const policy = resolveSleepPolicy(st);
    const pick = (ev) => menuTrigger({ id: 'power-policy', ariaLabel: '睡眠控制', title: '睡眠控制', anchor: ev.currentTarget,
      items: SLEEP_POLICIES, selectedKey: policy, mobileSheet: true, dataset: { power: '1' },
      onPick: (k) => { if (k !== policy) updateHostPower(e.slot, { policy: k }); } });
    const busy = saving.has(e.slot);
    body.push(mobile
      ? row({ lead: 'moon', title: '睡眠控制', value: policyLabel(policy), menuChevron: true, onclick: pick, disabled: busy, attrs: { 'data-row': 'sleep-policy' } })
      : row({ title: '睡眠控制', end: selectChip({ label: policyLabel(policy), onclick: pick, disabled: busy, attrs: { 'data-row': 'sleep-policy' } }) }));
    if (st.lidCapable) {
      const on = !!st.lidAwake;
      const toggle = () => {
        if (!on && !st.helperReady) { authorizeHostHelper(e.slot, { lidAfter: true }); return; }
        updateHostPower(e.slot, { lidAwake: !on });
      };
      body.push(row({ lead: mobile ? 'laptop' : null, title: '合盖时保持运行',
        sub: st.lowBatteryPaused ? '电量低于 20%，已自动恢复休眠' : '电量低于 20% 自动恢复休眠', failed: !!st.lowBatteryPaused,
        end: switchCtrl({ checked: on, label: '合盖时保持运行', busy, disabled: busy || authorizing.has(e.slot), onclick: toggle, dataset: { row: 'lid' } }),
        attrs: { 'data-row': 'lid-row' } }));
    }
  }
  return section({ title: '电源', mobile, body, dataset: { sec: 'power' } });
}

export function hostUnlockMethodRow(e, rerender, { mobile = narrow.matches } = {}) {
  if (!usable(e)) return null;
  const st = getHostPowerState(e.slot);
  if (!st || st.helperSupported === false) return null;
  const busy = authorizing.has(e.slot);
  const id = hostIdOf(e);
  if (isLocalHost(e) && e.slot === hosts.rootSlot()) {
    const sub = busy ? '正在读取授权状态…' : st.helperReady ? '允许已配对设备在锁屏时解锁这台电脑' : '输入电脑密码完成一次授权，允许已配对设备解锁本机';
    return row({ lead: 'unlock', title: '远程解锁', sub, attrs: { 'data-row': 'unlock' },
      end: switchCtrl({ checked: !!st.helperReady, label: '远程解锁', disabled: busy,
        onclick: () => authorizeHostHelper(e.slot, { uninstall: !!st.helperReady }) }) });
  }
  if (!st.helperReady) {
    return row({ lead: 'unlock', title: '远程解锁', sub: '输入电脑密码完成一次授权，即可远程解锁', attrs: { 'data-row': 'unlock' },
      end: h('button', { class: 'set-btn small primary', type: 'button', disabled: busy, onclick: () => authorizeHostHelper(e.slot) }, busy ? '授权中…' : '去授权') });
  }
  const can = canBiometricUnlock();
  let bio = cachedBiometric(id);
  // The shell's store can lose the credential on its own (a changed
  // fingerprint): a status older than its 30 s is asked again.
  if (can && (!bio || (!bio.loading && Date.now() - bio.at >= STATUS_FRESH_MS))) {
    loadBiometricStatus(id).then(() => rerender?.());
    bio = cachedBiometric(id);
  }
  const word = biometricLabel(id);
  const method = getUnlockMethod(id);
  const label = method === 'biometric' ? `${word}解锁` : '密码解锁';
  const sub = method === 'biometric' && bio?.hasCredential ? '已开启，凭据仅存于本机安全芯片' : '远程解锁这台电脑时的验证方式';
  const items = UNLOCK_METHODS.map((m) => ({ key: m.key, label: m.key === 'biometric' ? `${word}解锁` : m.label,
    note: m.key === 'biometric' && !can ? '本设备不支持' : null, disabled: m.key === 'biometric' && !can }));
  const extra = [];
  if (bio?.hasCredential) extra.push({ key: 'clear', label: `清除已存${word}凭据` });
  if (st.helperReady) extra.push({ key: 'uninstall', label: '停用远程解锁', danger: true });
  const pick = async (k) => {
    if (k === 'password') { setUnlockMethod(id, 'password'); tip('已切换为密码解锁', 'check'); rerender?.(); return; }
    if (k === 'clear') { clearHostBiometric(id); return; }
    if (k === 'uninstall') { authorizeHostHelper(e.slot, { uninstall: true }); return; }
    if (!can) { toast('当前设备不支持生物识别'); return; }
    const s = await loadBiometricStatus(id, true);
    if (!s.available) { toast('当前设备未开启指纹或面容识别'); return; }
    if (s.hasCredential) { setUnlockMethod(id, 'biometric'); tip(`已切换为${biometricLabel(id)}解锁`, 'fingerprint'); rerender?.(); return; }
    openBiometricEnroll(id, e.name);
  };
  return row({ lead: 'unlock', title: '解锁方式', sub, value: label, menuChevron: true, attrs: { 'data-row': 'unlock-method' },
    onclick: (ev) => menuTrigger({ id: 'unlock-method', ariaLabel: '解锁方式', title: '解锁方式', anchor: ev.currentTarget, dataset: { power: '1' },
      items: [...items, ...(extra.length ? ['sep', ...extra] : [])], selectedKey: method, mobileSheet: mobile,
      onPick: (k, it) => { if (it?.disabled) { toast('当前设备不支持生物识别'); return; } pick(k); } }) });
}

on('host:down', (d) => invalidateHostPower(d?.slot));

const POWER_API = Object.freeze({
  getHostPowerState: (slot) => { const c = cache.get(slot); const st = getHostPowerState(slot); return c ? { ...c, state: st } : st; },
  loadHostPower, unlockHostWithPassword, unlockHostWithBiometric, needsPowerAuthorization, normalizeUnlockErrorMessage,
  unlockCooldownSeconds, formatCooldownLeft, formatRemainingTime, canBiometricUnlock, loadBiometricStatus,
  getBiometricStatus: (id) => cachedBiometric(id), getUnlockMethod, biometricLabel: (types) => wordOf(types),
  offerPostUnlockBiometricPrompt: (slot, secret, o = {}) => offerPostUnlockBiometricPrompt(
    { hostId: hostIdOf(entryOf(slot)), name: nameOf(slot), password: secret, into: o.container || null }),
});

provideAll({
  'power.invalidate': () => invalidateHostPower(),
  'power.stopTicker': stopPowerTicker,
  'power.sleepButton': (e) => sleepNowButton(e),
  'power.section': (e) => hostPowerRows(e, () => emit('render:settings'), { mobile: narrow.matches }),
  'power.unlockRow': (e) => hostUnlockMethodRow(e, () => emit('render:settings'), { mobile: narrow.matches }),
  'power.openUnlock': (slot) => openUnlockSheet(slot),
  'power.unlockWithPassword': unlockHostWithPassword,
  'power.unlockWithBiometric': unlockHostWithBiometric,
  'power.state': getHostPowerState,
  // The unlock operations the locked-host card of the remote views uses.
  'power.api': () => POWER_API,
  'power.load': loadHostPower,
});
