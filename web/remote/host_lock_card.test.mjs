// The locked-host card's state machine: modes, the power signature that
// keeps heartbeats from redrawing, the reconnect plans and a refresh that
// cancels them, and the refresh error texts.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';
import { emit } from '../core/bus.js';

// After the stub: the card imports the generated icon drawings.
const { cardMode, cardTitle, createHostLockCardController, powerSignature, refreshErrorText } = await import('./host_lock_card.js');

test('modes by precedence', () => {
  const p = { locked: true, helperReady: true, helperSupported: true };
  const cases = [
    [{ reconnecting: true, recoveryFailed: true }, { power: p }, 'reconnecting'],
    [{ recoveryFailed: true }, { power: p }, 'recovery-failed'],
    [{}, { power: { ...p, helperSupported: false } }, 'unsupported'],
    [{}, { power: null, loading: false }, 'unsupported'],
    [{}, { power: null, loading: true }, 'loading'],
    [{}, { power: p, preferBiometric: true, bio: { loading: true } }, 'loading'],
    [{ forcePassword: true }, { power: p, preferBiometric: true, bio: { loading: true } }, 'password'],
    [{}, { power: { ...p, helperReady: false } }, 'helper'],
    [{}, { power: p, preferBiometric: true, bio: { hasCredential: true } }, 'biometric'],
    [{}, { power: p, bio: { hasCredential: true } }, 'password'],
  ];
  for (const [st, info, want] of cases) assert.equal(cardMode(st, info), want, JSON.stringify([st, info]));
  assert.equal(cardTitle('password', '书房'), '书房 已锁定');
  assert.equal(cardTitle('password', ''), '电脑已锁定');
  assert.equal(cardTitle('reconnecting', '书房'), '正在恢复画面…');
});

test('refresh error texts', () => {
  const cases = [
    [{ status: 504 }, '连接电脑超时，请点击刷新重试'],
    [new Error('请求超时，请检查网络后重试'), '连接电脑超时，请点击刷新重试'],
    [{ status: 502 }, '暂时连不上电脑，请点击刷新重试'],
    [{ status: 503 }, '暂时连不上电脑，请点击刷新重试'],
    [{ offline: true, message: '无网络连接' }, '暂时连不上电脑，请点击刷新重试'],
    [new Error('Failed to fetch: network error'), '暂时连不上电脑，请点击刷新重试'],
    [{ status: 500, message: '内部错误' }, '刷新失败，请稍后点击刷新重试'],
  ];
  for (const [err, want] of cases) assert.equal(refreshErrorText(err), want, JSON.stringify(err));
});

// A controller over a scripted host: `locked` is what the view shows, the
// power state is what the power module has.
function card({ refreshResult = { ok: true } } = {}) {
  const host = { locked: true, power: { locked: true, helperReady: true, helperSupported: true } };
  const log = [];
  const waits = [];
  let release = [];
  const power = { getHostPowerState: () => ({ state: host.power }) };
  const c = createHostLockCardController({
    isActiveLocked: () => host.locked,
    rerender: () => log.push('render'),
    refreshStatus: async () => { log.push('refresh'); return typeof refreshResult === 'function' ? refreshResult() : refreshResult; },
    onUnlockStart: () => log.push('start'),
    onUnlockedReady: () => log.push('ready'),
  }, { power, wait: (ms) => { waits.push(ms); return new Promise((r) => release.push(r)); } });
  const step = async (ok = true) => { const r = release; release = []; r.forEach((f) => f(ok)); for (let i = 0; i < 5; i++) await Promise.resolve(); };
  return { c, host, log, waits, step };
}

test('a heartbeat with the same power signature does not redraw', () => {
  const { c, host, log } = card();
  assert.equal(powerSignature(host.power), '1:1:1:0');
  c.syncPowerOverview(1);
  const before = log.length;
  emit('power:changed', { slot: null });
  assert.equal(c.syncPowerOverview(1), false);
  host.power = { ...host.power, unlockLockedUntil: 5 };
  assert.equal(c.syncPowerOverview(1), true);
  assert.equal(c.syncPowerOverview(1), false);
  assert.equal(log.length, before);
  assert.equal(powerSignature(null), '0');
});

test('reconnecting after an unlock: already unlocked starts at 0 ms; the picture back ends the plan', async () => {
  const { c, host, log, waits, step } = card();
  c.startPostUnlockReconnect(1, { alreadyUnlocked: true });
  assert.deepEqual(waits, [0]);
  assert.ok(c.isReconnecting());
  await step();
  assert.deepEqual(waits, [0, 350]);
  host.locked = false;
  await step();
  assert.deepEqual(log.filter((l) => l !== 'render'), ['start', 'refresh', 'refresh', 'ready']);
  assert.equal(c.isReconnecting(), false);
  const other = card();
  other.c.startPostUnlockReconnect(1);
  assert.deepEqual(other.waits, [350]);
});

test('a plan that runs out while still locked notes it; a refresh cancels the plan', async () => {
  const { c, waits, step } = card();
  c.startPostUnlockReconnect(1);
  for (let i = 0; i < 6; i++) await step();
  assert.equal(waits.length, 6);
  assert.equal(c.isReconnecting(), false);
  assert.equal(c.state().note, '画面暂未恢复，请点击刷新');
  const r = card({ refreshResult: { ok: false, error: { status: 504 } } });
  r.c.startPostUnlockReconnect(1);
  await r.step();
  await r.c.refresh(1);
  assert.equal(r.c.isShowingRecovery(), true);
  assert.equal(r.c.state().note, '连接电脑超时，请点击刷新重试');
  const before = r.waits.length;
  await r.step();
  assert.equal(r.waits.length, before, 'the cancelled plan waits no more');
});

test('an unlock whose news comes after the picture is back starts no wait', async () => {
  const { c, host, log, waits } = card();
  await c.refresh(1);  // the card shows host 1
  host.locked = false;
  emit('power:unlocked', { slot: 1 });
  assert.equal(c.isReconnecting(), false);
  assert.deepEqual(waits, []);
  // Still locked: the news starts the wait once, and a second one keeps it.
  host.locked = true;
  emit('power:unlocked', { slot: 1 });
  emit('power:unlocked', { slot: 1 });
  assert.equal(c.isReconnecting(), true);
  assert.deepEqual(waits, [350]);
  assert.deepEqual(log.filter((l) => l === 'start'), ['start']);
});
