// The card a remote view shows while the host's screen is locked: the host
// with a lock badge, the means to unlock it, and the wait until the picture
// is back. The unlock work itself belongs to the power module; this is the
// card's state machine and its texts.
import { call, has, on } from '../core/bus.js';
import { hostIcon as defaultHostIcon, get as hostEntry, hostRawOf } from '../hosts/hosts.js';
import { icon } from '../ui/icons.js';
import { h } from '../ui/ui.js';

export const RECONNECT_DELAYS = [350, 550, 750, 1000, 1300, 1800];
export const ALREADY_UNLOCKED_DELAYS = [0, 350, 600, 900, 1300, 1800];

export function powerSignature(p) {
  if (!p) return '0';
  return `1:${p.locked ? 1 : 0}:${p.helperReady ? 1 : 0}:${p.unlockLockedUntil || 0}`;
}

export function refreshErrorText(err) {
  const msg = String(err?.message || err?.error || err || '');
  const status = err?.status;
  if (status === 504 || err?.timeout || /超时|timed? ?out|timeout/i.test(msg)) return '连接电脑超时，请点击刷新重试';
  if (err?.offline || err?.network || status === 502 || status === 503 || /离线|offline|网络|network|连接/i.test(msg)) return '暂时连不上电脑，请点击刷新重试';
  return '刷新失败，请稍后点击刷新重试';
}

// Modes by precedence.
export function cardMode(st, { power = null, powerUnsupported = false, loading = false, bio = null, preferBiometric = false } = {}) {
  if (st.reconnecting) return 'reconnecting';
  if (st.recoveryFailed) return 'recovery-failed';
  if (powerUnsupported || power?.helperSupported === false || (!power && !loading)) return 'unsupported';
  if (!power || (preferBiometric && !st.forcePassword && bio?.loading)) return 'loading';
  if (!power.helperReady) return 'helper';
  if (bio?.hasCredential && preferBiometric && !st.forcePassword) return 'biometric';
  return 'password';
}

export function cardTitle(mode, hostName) {
  if (mode === 'reconnecting') return '正在恢复画面…';
  if (mode === 'recovery-failed') return '画面暂未恢复';
  return hostName ? `${hostName} 已锁定` : '电脑已锁定';
}

// What the power module offers the card; a missing one leaves the card in
// its unsupported state rather than failing.
const defaultPower = () => (has('power.api') ? call('power.api') : null) || null;

const freshState = () => ({
  slot: null, signature: '', bioTried: null, password: '', showPassword: false, forcePassword: false, submitting: false,
  submitSeq: 0, reconnecting: false, refreshing: false, recoveryFailed: false, error: '', fieldInvalid: false, note: '',
  biometricBusy: false, powerAsked: false, bioAsked: false,
});

export function createHostLockCardController(hooks = {}, { power = defaultPower, wait, now = () => Date.now() } = {}) {
  const hk = { ...hooks };
  let st = freshState();
  let ticker = 0;
  let planSeq = 0;
  let pendingWait = null;
  const P = () => (typeof power === 'function' ? power() : power) || null;
  const sleep = wait || ((ms) => new Promise((resolve) => {
    const t = setTimeout(() => { pendingWait = null; resolve(true); }, ms);
    pendingWait = { cancel: () => { clearTimeout(t); pendingWait = null; resolve(false); } };
  }));
  const rerender = () => hk.rerender?.();
  const hostState = (slot) => P()?.getHostPowerState?.(slot) || null;
  const hostId = (slot) => hostEntry(slot)?.id || '';

  function stopPlan() {
    planSeq++;
    pendingWait?.cancel();
  }

  function stopTicker() { clearInterval(ticker); ticker = 0; }

  function reset() {
    stopPlan();
    stopTicker();
    const slot = st.slot;
    const sig = st.signature;
    const bioTried = st.bioTried;
    // A submit still under way is answered after the reset: its success
    // still offers the fingerprint.
    const submitSeq = st.submitSeq;
    st = freshState();
    st.slot = slot;
    st.signature = sig;
    st.bioTried = bioTried;
    st.submitSeq = submitSeq;
  }

  function info(slot) {
    const pw = P();
    const ps = hostState(slot);
    // The power module's cache, else the power member of the host's overview.
    const power = ps?.state ?? ps?.power ?? (ps && 'locked' in ps ? ps : null) ?? hostRawOf(slot)?.power ?? null;
    const id = hostId(slot);
    const bio = pw?.getBiometricStatus?.(id) || null;
    const method = pw?.getUnlockMethod?.(id) || 'password';
    return {
      power,
      powerUnsupported: ps?.supported === false,
      loading: !!ps?.loading || (!ps && !!pw?.loadHostPower),
      powerError: ps?.error || '',
      bio,
      preferBiometric: method === 'biometric',
    };
  }

  function cooldown(slot) {
    const p = info(slot).power;
    const pw = P();
    return pw?.unlockCooldownSeconds ? pw.unlockCooldownSeconds(p, now()) : Math.max(0, Math.ceil(((p?.unlockLockedUntil || 0) - now()) / 1000));
  }

  function ensureTicker(slot) {
    if (ticker) return;
    ticker = setInterval(() => {
      if (cooldown(slot) <= 0 || !hk.isActiveLocked?.(slot)) stopTicker();
      rerender();
    }, 1000);
  }

  async function refresh(slot, force) {
    try {
      const r = await hk.refreshStatus?.(slot, force);
      if (r && r.ok === false) return { ok: false, error: r.error || r };
      return { ok: true };
    } catch (e) {
      return { ok: false, error: e };
    }
  }

  async function startPostUnlockReconnect(slot, { alreadyUnlocked = false } = {}) {
    stopPlan();
    if (st.slot === null) st.slot = slot;  // started before the card was first drawn
    const seq = ++planSeq;
    hk.onUnlockStart?.(slot);
    st.password = '';
    st.reconnecting = true;
    st.recoveryFailed = false;
    st.error = '';
    st.note = '';
    rerender();
    const delays = alreadyUnlocked ? (hk.defaultAlreadyUnlockedDelays || ALREADY_UNLOCKED_DELAYS) : (hk.defaultReconnectDelays || RECONNECT_DELAYS);
    let last = null;
    for (const d of delays) {
      const ok = await sleep(d);
      if (!ok || seq !== planSeq || st.slot !== slot) return;
      if (!st.reconnecting && !hk.isActiveLocked?.(slot)) return;
      last = await refresh(slot, true);
      if (seq !== planSeq || st.slot !== slot) return;
      if (last.ok) {
        const still = hk.isScreenStillLocked ? hk.isScreenStillLocked(slot) : hk.isActiveLocked?.(slot);
        if (!still) { reset(); hk.onUnlockedReady?.(slot); return; }
      }
    }
    if (seq !== planSeq || st.slot !== slot) return;
    if (last?.ok && hk.isScreenStillLocked && !hk.isScreenStillLocked(slot)) { reset(); hk.onUnlockedReady?.(slot); return; }
    st.reconnecting = false;
    if (last && !last.ok) {
      st.note = refreshErrorText(last.error);
      st.recoveryFailed = !hk.isScreenStillLocked || !hk.isScreenStillLocked(slot);
    } else {
      st.note = '画面暂未恢复，请点击刷新';
    }
    rerender();
  }

  // An unlock's answer (or its bus news) may come after the view already
  // shows the picture again: nothing is left to wait for then. A plan that
  // runs already is kept.
  function afterUnlock(slot, alreadyUnlocked) {
    if (st.reconnecting || (hk.isActiveLocked && !hk.isActiveLocked(slot))) return;
    startPostUnlockReconnect(slot, { alreadyUnlocked });
  }

  async function manualRefresh(slot) {
    if (st.slot === null) st.slot = slot;
    const wasReconnecting = st.reconnecting;
    stopPlan();
    st.refreshing = true;
    rerender();
    const r = await refresh(slot, true);
    if (st.slot !== slot) return;
    st.refreshing = false;
    if (r.ok) {
      if (hk.isScreenStillLocked && !hk.isScreenStillLocked(slot)) { reset(); hk.onUnlockedReady?.(slot); return; }
      if (!hk.isActiveLocked?.(slot)) { reset(); rerender(); return; }
      if (wasReconnecting) { st.reconnecting = false; st.note = '电脑仍处于锁定状态'; }
    } else {
      st.note = refreshErrorText(r.error);
      if (wasReconnecting || (hk.isScreenStillLocked && !hk.isScreenStillLocked(slot))) { st.reconnecting = false; st.recoveryFailed = true; }
    }
    rerender();
  }

  function focusField(select = false) {
    const put = () => {
      const input = hk.getContainerEl?.()?.querySelector?.('.lock-card input[type=password], .lock-card input[type=text]');
      if (!input) return;
      input.focus();
      if (select) input.select();
    };
    put();
    // A view may redraw on the next frame (the field is new, or replaced):
    // look again once it has.
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(put);
  }

  async function submitPassword(slot) {
    if (st.submitting || st.reconnecting || st.biometricBusy) return;
    if (!st.password) { focusField(); return; }
    const pw = P();
    if (!pw?.unlockHostWithPassword) return;
    const mode = cardMode(st, info(slot));
    const helper = mode === 'helper';
    const id = hostId(slot);
    const bio = info(slot).bio;
    const offer = !helper && !!pw.canBiometricUnlock?.() && bio?.available && !bio?.hasCredential && !!id;
    const seq = ++st.submitSeq;
    st.submitting = true;
    st.error = '';
    rerender();
    const secret = st.password;
    let result;
    try {
      result = { ok: true, value: await pw.unlockHostWithPassword(slot, secret, { hostId: id, silent: true, installHelper: helper }) };
    } catch (e) {
      result = { ok: false, error: e };
    }
    if (seq !== st.submitSeq || st.slot !== slot) return;
    st.submitting = false;
    if (result.ok) {
      st.password = '';
      afterUnlock(slot, !!result.value?.alreadyUnlocked);
      // On the page itself: the card goes as soon as the picture is back,
      // and the offer with it if it lived there.
      if (offer) pw.offerPostUnlockBiometricPrompt?.(slot, secret, {});
      return;
    }
    const e = result.error;
    // The screen came back meanwhile: nothing to tell on a card that is gone.
    if (hk.isActiveLocked && !hk.isActiveLocked(slot)) { rerender(); return; }
    if (pw.needsPowerAuthorization?.(e) && !helper) { st.password = ''; rerender(); return; }
    if (e?.status === 429) { rerender(); return; }
    const n = pw.normalizeUnlockErrorMessage?.(e, helper) || { message: String(e?.message || '解锁失败，请稍后重试'), fieldInvalid: false };
    st.error = n.message;
    st.fieldInvalid = !!n.fieldInvalid;
    rerender();
    focusField(st.fieldInvalid);
  }

  async function tryBiometric(slot) {
    if (st.submitting || st.reconnecting || st.biometricBusy) return;
    const pw = P();
    if (!pw?.unlockHostWithBiometric) return;
    st.biometricBusy = true;
    st.error = '';
    rerender();
    let r;
    try { r = await pw.unlockHostWithBiometric(slot, { hostId: hostId(slot) }); } catch (e) { r = { ok: false, error: e?.message || '' }; }
    if (st.slot !== slot) return;
    st.biometricBusy = false;
    if (r?.ok) { afterUnlock(slot, !!r.alreadyUnlocked); return; }
    if (r?.busy) { rerender(); return; }
    if (r?.cancelled || r?.needsAuthorization || r?.rateLimited) { rerender(); return; }
    st.forcePassword = true;
    if (r?.credentialExpired) st.error = '电脑密码可能已变更，请重新输入';
    else if (!r?.noCredential) st.error = r?.error || r?.message || '';
    rerender();
    focusField();
  }

  function syncPowerOverview(slot) {
    const sig = powerSignature(info(slot).power);
    if (sig === st.signature) return false;
    st.signature = sig;
    return true;
  }

  function buildNode(slot) {
    if (st.slot !== slot) {
      stopPlan();
      stopTicker();
      st = freshState();
      st.slot = slot;
    }
    const pw = P();
    const inf = info(slot);
    // Asked once per card: a host that cannot report its power state (or a
    // fresh cached answer, which comes back at once) must not redraw the
    // card into another request, and that into another redraw.
    if (!inf.power && pw?.loadHostPower && !st.powerAsked) { st.powerAsked = true; pw.loadHostPower(slot, () => rerender(), false); }
    const id = hostId(slot);
    if (pw?.loadBiometricStatus && id && !inf.bio && !st.bioAsked) { st.bioAsked = true; pw.loadBiometricStatus(id, () => rerender()); }
    st.signature = powerSignature(inf.power);
    const mode = cardMode(st, inf);
    const name = hostEntry(slot)?.name || '';
    const word = pw?.biometricLabel?.(inf.bio?.types) || '指纹';
    const left = mode === 'reconnecting' || mode === 'recovery-failed' ? 0 : cooldown(slot);
    const open = mode === 'reconnecting' || mode === 'recovery-failed';
    const iconName = hk.getHostIcon?.(slot) || defaultHostIcon(hostEntry(slot));
    const badge = h('span', { className: 'lock-badge' }, icon(open ? 'unlock' : 'lock'));
    const head = h('div', { className: 'lock-host' }, h('span', { className: 'lock-host-icon' }, icon(iconName)), badge);
    const body = [];
    const refreshLink = () => h('button', { className: 'link lock-refresh', type: 'button', disabled: st.refreshing, onclick: () => manualRefresh(slot) },
      st.refreshing ? '刷新中…' : '刷新');
    const note = () => (st.note ? h('p', { className: 'lock-note' }, st.note) : null);
    const errorLine = () => (st.error ? h('p', { className: 'lock-error', role: 'alert' }, st.error) : null);
    if (left > 0) {
      body.push(h('p', { className: 'lock-cooldown' }, icon('clock'), `请 ${pw?.formatCooldownLeft ? pw.formatCooldownLeft(left) : `${left} 秒`} 后再试`));
      ensureTicker(slot);
    }
    if (mode === 'reconnecting' || mode === 'loading') {
      body.push(note(), h('div', { className: 'lock-links' }, refreshLink()));
    } else if (mode === 'recovery-failed') {
      body.push(h('p', { className: 'lock-note' }, st.note || '连接电脑超时，请点击刷新重试'),
        h('button', { className: 'btn primary lock-main', type: 'button', disabled: st.refreshing, onclick: () => manualRefresh(slot) }, st.refreshing ? '刷新中…' : '刷新'));
    } else if (mode === 'unsupported') {
      const text = st.note || inf.powerError || (inf.power?.helperSupported === false ? '当前系统暂不支持远程解锁' : '更新电脑端 Vesk 后可远程解锁');
      body.push(h('p', { className: 'lock-note' }, text), h('div', { className: 'lock-links' }, refreshLink()));
    } else if (mode === 'biometric') {
      if (st.bioTried !== slot && left <= 0 && !st.biometricBusy && !st.submitting) {
        st.bioTried = slot;
        queueMicrotask(() => tryBiometric(slot));
      }
      body.push(h('button', { className: 'btn primary lock-main', type: 'button', disabled: st.biometricBusy || left > 0, onclick: () => tryBiometric(slot) },
        st.biometricBusy ? '验证中…' : `${word}解锁`), errorLine(), note(),
      h('div', { className: 'lock-links' },
        h('button', { className: 'link', type: 'button', onclick: () => { st.forcePassword = true; st.error = ''; rerender(); focusField(); } }, '改用密码'),
        refreshLink()));
    } else {
      const helper = mode === 'helper';
      const input = h('input', { type: st.showPassword ? 'text' : 'password', className: st.fieldInvalid ? 'invalid' : '', value: st.password,
        placeholder: helper ? '输入管理员密码' : '输入登录密码', autocomplete: 'current-password', disabled: left > 0,
        'aria-label': helper ? '电脑管理员密码' : '电脑登录密码', 'aria-invalid': st.fieldInvalid ? 'true' : 'false' });
      input.addEventListener('input', () => {
        st.password = input.value;
        if (st.error || st.fieldInvalid || st.note) {
          st.error = ''; st.fieldInvalid = false; st.note = '';
          input.classList.remove('invalid');
          input.closest('.lock-card')?.querySelectorAll('.lock-error, .lock-note').forEach((n) => n.remove());
        }
      });
      const eye = h('button', { className: 'icon-btn lock-eye', type: 'button', 'aria-label': st.showPassword ? '隐藏密码' : '显示密码',
        onclick: () => { st.showPassword = !st.showPassword; rerender(); focusField(); } }, icon(st.showPassword ? 'eyeOff' : 'eye'));
      const label = helper ? '电脑管理员密码' : '电脑登录密码';
      const submit = h('button', { className: 'btn primary lock-main', type: 'submit', disabled: st.submitting || left > 0 },
        st.submitting ? (helper ? '授权并解锁中…' : '解锁中…') : (helper ? '授权并解锁' : '解锁'));
      const form = h('form', { className: 'lock-form', onsubmit: (e) => { e.preventDefault(); submitPassword(slot); } },
        h('label', { className: 'lock-label' }, h('span', {}, label), h('span', { className: 'lock-field' }, input, eye)), errorLine(), submit);
      const links = [];
      if (!helper && inf.bio?.hasCredential && pw?.canBiometricUnlock?.()) {
        links.push(h('button', { className: 'link', type: 'button', onclick: () => { st.forcePassword = false; tryBiometric(slot); } }, `${word}解锁`));
      }
      links.push(refreshLink());
      body.push(form, note(), h('div', { className: 'lock-links' }, links));
    }
    return h('div', { className: `lock-card mode-${mode}`, dataset: { mode, slot: String(slot) } }, head,
      h('h3', { className: 'lock-title' }, cardTitle(mode, name)), body);
  }

  on('power:changed', (d) => {
    const slot = d?.slot;
    if (slot !== st.slot) return;
    if ((hk.isActiveLocked?.(slot) || st.recoveryFailed) && syncPowerOverview(slot)) rerender();
  });
  on('power:unlocked', (d) => {
    if (d?.slot === st.slot) afterUnlock(d.slot, !!d.alreadyUnlocked);
  });

  return {
    bindHooks(more) { Object.assign(hk, more); },
    buildNode,
    syncPowerOverview,
    startPostUnlockReconnect,
    reset,
    hasDirtyState: () => !!(st.password || st.submitting || st.biometricBusy),
    isReconnecting: () => st.reconnecting,
    isShowingRecovery: () => st.recoveryFailed,
    setReconnectDelays(plan) { hk.defaultReconnectDelays = plan; },
    // For the view's tests and its refresh button.
    refresh: (slot) => manualRefresh(slot ?? st.slot),
    state: () => ({ ...st }),
    mode: (slot) => cardMode(st, info(slot ?? st.slot)),
  };
}
