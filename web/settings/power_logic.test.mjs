// A host's power rules: the sleep policy of old states, the error texts and
// the authorisation test as tables, the time texts, and the challenge
// exchange over a fake client.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as pl from './power_logic.js';

test('sleep policy: a valid policy wins, else the old mode', () => {
  const cases = [
    [{ policy: 'idle_1h', mode: 'manual' }, 'idle_1h'],
    [{ mode: 'manual', manualMinutes: 0 }, 'always'],
    [{ mode: 'manual', manualMinutes: 60 }, 'always'],
    [{ mode: 'auto' }, 'idle_1h'],
    [{ policy: 'weird', mode: 'other' }, 'off'],
    [null, 'off'],
  ];
  for (const [st, want] of cases) assert.equal(pl.resolveSleepPolicy(st), want, JSON.stringify(st));
  assert.equal(pl.policyLabel(pl.resolveSleepPolicy({ mode: 'manual', manualMinutes: 0 })), '持续防止睡眠');
});

const e = (message, status, data = {}) => Object.assign(new Error(message), { status, data: { error: message, ...data } });

test('error texts', () => {
  const cases = [
    [e('管理员密码不正确', 401, { code: 'invalid_credential' }), true, '管理员密码不正确', true],
    [e('x', 401, { code: 'invalid_credential' }), false, '密码不正确', true],
    [e('当前电脑账号没有管理员权限', 403, { code: 'not_admin' }), true, '当前电脑账号无管理员权限', true],
    [e('no', 422, { code: 'accessibility_denied' }), false, '请在 Mac「系统设置 › 隐私与安全性 › 辅助功能」中开启 Vesk', false],
    [e('锁屏刚唤醒', 422), false, '未能完成解锁，请重试', false],
    [Object.assign(new Error('无法连接到 Vesk，请检查网络后重试'), { network: true }), false, '电脑未响应，请稍后重试', false],
    [e('当前系统不支持合盖保持运行和远程解锁', 501), true, '当前系统不支持合盖保持运行和远程解锁', false],
    [e('请求未成功（500），请重试', 500), false, '解锁失败，请稍后重试', false],
    [e('TypeError: boom', 500), true, '授权失败，请稍后重试', false],
    [e('internal', 500), false, '解锁失败，请稍后重试', false],
  ];
  for (const [err, auth, message, fieldInvalid] of cases)
    assert.deepEqual(pl.normalizeUnlockErrorMessage(err, auth), { message, fieldInvalid }, err.message);
});

test('which errors ask for the helper authorisation', () => {
  const cases = [
    [e('x', 412, { code: 'need_helper', needHelper: true }), true],
    [e('x', 422, { code: 'helper_unavailable' }), true],
    [e('x', 422, { needInstall: true }), true],
    [e('x', 429, { code: 'rate_limited', needHelper: true }), false],
    [e('x', 401, { code: 'invalid_credential', needHelper: true }), false],
    [e('x', 403, { code: 'not_admin' }), false],
  ];
  for (const [err, want] of cases) assert.equal(pl.needsPowerAuthorization(err), want, JSON.stringify(err.data));
});

test('time texts and the cool-down', () => {
  const now = 1_000_000;
  const until = pl.cooldownEnd(e('x', 429, { retryAfterSec: 90 }), now);
  assert.equal(until, now + 90_000);
  assert.equal(pl.cooldownEnd(e('x', 429, { lockedUntil: 5, retryAfterSec: 90 }), now), 5);
  assert.equal(pl.formatCooldownLeft(pl.unlockCooldownSeconds(until, now)), '1 分 30 秒');
  assert.equal(pl.formatRemainingTime(until - now), '2 分钟');
  const rem = [[0, '1 分钟'], [61_000, '2 分钟'], [3_600_000, '1 小时'], [3_660_001, '1 小时 2 分钟']];
  for (const [ms, want] of rem) assert.equal(pl.formatRemainingTime(ms), want);
  const left = [[0.2, '1 秒'], [59, '59 秒'], [60, '1 分钟'], [125, '2 分 5 秒']];
  for (const [s, want] of left) assert.equal(pl.formatCooldownLeft(s), want);
  assert.equal(pl.unlockCooldownSeconds(now + 10, now), 1);
  assert.equal(pl.unlockCooldownSeconds(now - 10, now), 0);
  assert.equal(pl.unlockCooldownSeconds({ unlockLockedUntil: now + 1500 }, now), 2, 'a power state as the locked-host card passes it');
});

// Answers the challenge with the next nonce and the request as scripted.
function client(nonces, replies) {
  const sent = [];
  return {
    sent,
    renewed: 0,
    async renew() { this.renewed++; return true; },
    async post(path, body, slot) {
      sent.push({ path, body, slot });
      if (path === '/api/power/unlock/challenge') return { ok: true, nonce: nonces.shift() ?? '' };
      const r = replies.shift();
      if (r instanceof Error) throw r;
      return r;
    },
  };
}

test('challenge: a restarted host gets one more try with a new nonce', async () => {
  const c = client(['n1', 'n2'], [e('boot', 403, { boot: 'b2' }), { ok: true }]);
  assert.deepEqual(await pl.postWithChallenge(c, 3, '/api/power/unlock', { password: 'pw', nonce: 'mine' }), { ok: true });
  assert.deepEqual(c.sent.map((s) => [s.path, s.body.nonce ?? '']), [
    ['/api/power/unlock/challenge', ''], ['/api/power/unlock', 'n1'], ['/api/power/unlock/challenge', ''], ['/api/power/unlock', 'n2']]);
  assert.ok(c.sent.every((s) => s.slot === 3));
});

test('challenge: failures that end the exchange', async () => {
  const same = client(['n1', 'n1'], [e('解锁凭证已过期或已使用，请重试', 403, { code: 'replay' })]);
  await assert.rejects(pl.postWithChallenge(same, 1, '/api/power/unlock', { password: 'pw' }), { message: '解锁验证已过期，请重试' });
  const empty = client([''], []);
  await assert.rejects(pl.postWithChallenge(empty, 1, '/api/power/unlock', {}), { message: '未能获取一次性授权凭证，请重试' });
  const wrong = client(['n1', 'n2'], [e('密码不正确', 401, { code: 'invalid_credential' })]);
  await assert.rejects(pl.postWithChallenge(wrong, 1, '/api/power/unlock', { password: 'pw' }), { status: 401 });
  assert.equal(wrong.sent.length, 2, 'a wrong password is not retried');
  assert.equal(wrong.renewed, 0);
  const twice = client(['n1', 'n2'], [e('boot', 403, { boot: 'x' }), e('boot', 403, { boot: 'y' })]);
  await assert.rejects(pl.postWithChallenge(twice, 1, '/api/power/unlock', {}), { status: 403 });
  assert.equal(twice.sent.length, 4, 'two attempts, never a third');
  const renew = client(['n1', 'n2'], [e('unauth', 401), { ok: true }]);
  await pl.postWithChallenge(renew, 1, '/api/power/unlock', {});
  assert.equal(renew.renewed, 1);
});
