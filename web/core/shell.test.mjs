// The page's side of the bridge against a shell built to the bridge's
// contract, under node's test runner (the bridge object is set on a bare
// `window`).
import assert from 'node:assert/strict';
import test from 'node:test';

import { callShellBiometricSave, callShellBiometricUnlock } from './shell.js';

const withShell = async (o, f) => {
  const was = globalThis.window;
  globalThis.window = { veskShell: Object.freeze(o) };
  try { return await f(); } finally { globalThis.window = was; }
};

test('biometric store: the options the shell reads and the answers it gives', async () => {
  const cases = [
    // [what the page asks, what the shell answers, what the page gets]
    ['save', { hostId: 'h1', name: '书房电脑', secret: 'pw', skipPrompt: true }, { ok: true }, true,
      { hostId: 'h1', hostName: '书房电脑', password: 'pw', skipPrompt: true }],
    ['save', { hostId: 'h1', name: '书房电脑', secret: 'pw' }, '{"ok":true}', true,
      { hostId: 'h1', hostName: '书房电脑', password: 'pw' }],
    ['save', { hostId: 'h1', secret: 'pw' }, { ok: false }, false, { hostId: 'h1', hostName: '', password: 'pw' }],
    ['unlock', { hostId: 'h1', name: '书房电脑' }, { password: 'pw' }, 'pw', { hostId: 'h1', hostName: '书房电脑' }],
    ['unlock', { hostId: 'h1' }, '{"password":"pw"}', 'pw', { hostId: 'h1', hostName: '' }],
    ['unlock', { hostId: 'h1' }, '123456', '123456', { hostId: 'h1', hostName: '' }],
    ['unlock', { hostId: 'h1' }, { password: '' }, '', { hostId: 'h1', hostName: '' }],
    ['unlock', { hostId: 'h1' }, null, '', { hostId: 'h1', hostName: '' }],
  ];
  for (const [act, ask, answer, want, sent] of cases) {
    let got = null;
    const member = async (opts) => { got = opts; return answer; };
    const shell = act === 'save' ? { biometricSave: member } : { biometricUnlock: member };
    const out = await withShell(shell, () => (act === 'save' ? callShellBiometricSave(ask) : callShellBiometricUnlock(ask)));
    assert.deepEqual(got, sent, `${act} ${JSON.stringify(ask)}: options`);
    assert.equal(out, want, `${act} ${JSON.stringify(answer)}: answer`);
  }
  await withShell({}, async () => {
    await assert.rejects(callShellBiometricSave({ hostId: 'h1', secret: 'pw' }), /当前设备不支持生物识别快捷解锁/);
    await assert.rejects(callShellBiometricUnlock({ hostId: 'h1' }), /当前设备不支持生物识别快捷解锁/);
  });
});
