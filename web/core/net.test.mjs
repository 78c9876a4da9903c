// The request client against a scripted fetch: signing, renewal, re-signing
// after a restart and the failure texts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { setDevice } from './env.js';
import * as hosts from '../hosts/hosts.js';
import * as keys from './keys.js';
import { api, isSignedPath, isSignedGet } from './net.js';
import { why } from '../ui/ui.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const deviceClient = path.join(here, '../../tests/support/device_client.py');

const made = await keys.create();
setDevice({ id: 'dev1', key: made.key, publicKey: made.publicKey });

// Each call takes the next scripted answer; the requests are kept.
function script(answers) {
  const seen = [];
  globalThis.fetch = async (url, init = {}) => {
    seen.push({ url, ...init, headers: { ...(init.headers || {}) } });
    const a = answers.shift();
    if (!a) throw new TypeError('Failed to fetch');
    if (a.hang) return new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    return new Response(a.body ?? JSON.stringify(a.json ?? {}), { status: a.status ?? 200, headers: a.headers ?? {} });
  };
  return seen;
}

test('signed paths', () => {
  const cases = [
    ['/api/sessions/abc/send', true], ['/api/sessions/abc/items', false], ['/api/profile', true],
    ['/api/check/codex_cli-2', true], ['/api/check/Bad', false], ['/api/sessions', true], ['/api/nope', false],
  ];
  for (const [p, want] of cases) assert.equal(isSignedPath(p), want, p);
  assert.equal(isSignedGet('/api/files/authorized'), true);
});

test('a signature the Python device accepts, over the exact bytes sent', async () => {
  hosts.get(1).boot = 'boot-1';
  const seen = script([{ json: { ok: true } }]);
  await api('/api/sessions/s1/send', { text: '你好' }, 1);
  const [t, nonce, sig] = seen[0].headers['X-Vesk-Sign'].split('.');
  assert.equal(nonce.length, 16);
  const text = await keys.signedText('POST', '/api/sessions/s1/send', t, nonce, 'boot-1', seen[0].body);
  const out = execFileSync('python3', [deviceClient, '--key', '', 'verify'],
    { input: JSON.stringify({ jwk: made.publicKey, text, sig }) });
  assert.equal(JSON.parse(out).ok, true);
  assert.equal(seen[0].url, '/h/1/api/sessions/s1/send');
  assert.equal(seen[0].headers['Content-Type'], 'application/json');
  const unsigned = script([{ json: { ok: true } }]);
  await api('/api/sessions/s1/items', { x: 1 }, 1);
  assert.equal(unsigned[0].headers['X-Vesk-Sign'], undefined);
});

test('a 401 renews the login and repeats exactly once', async () => {
  const seen = script([
    { status: 401, json: { error: '尚未登录' } },
    { json: { nonce: 'n1' } }, { json: { ok: true } },
    { status: 401, json: { error: '尚未登录' } },
  ]);
  await assert.rejects(api('/api/profile', { name: 'a' }, 1), { message: '尚未登录', status: 401 });
  assert.deepEqual(seen.map((r) => r.url), ['/h/1/api/profile', '/h/1/auth/challenge', '/h/1/auth/login', '/h/1/api/profile']);
  const login = JSON.parse(seen[2].body);
  assert.equal(login.device, 'dev1');
  assert.equal(login.nonce, 'n1');
});

test('a 401 of an invalid credential is not renewed', async () => {
  const seen = script([{ status: 401, json: { error: '凭据无效', code: 'invalid_credential' } }]);
  await assert.rejects(api('/api/profile', { name: 'a' }, 1), { message: '凭据无效' });
  assert.equal(seen.length, 1);
});

test('a 403 with a new boot id re-signs once with it', async () => {
  hosts.get(1).boot = 'old';
  const seen = script([{ status: 403, json: { error: '签名无效', boot: 'new' } }, { json: { ok: true, boot: 'new' } }]);
  assert.deepEqual(await api('/api/profile', { name: 'a' }, 1), { ok: true, boot: 'new' });
  assert.equal(seen.length, 2);
  assert.notEqual(seen[0].headers['X-Vesk-Sign'], seen[1].headers['X-Vesk-Sign']);
  assert.equal(hosts.get(1).boot, 'new');
});

test('failure texts', async () => {
  script([{ status: 200, body: '{"ok":tr' }]);
  await assert.rejects(api('/api/sessions', undefined, 1), { message: '回应不完整，请重试' });
  script([{ status: 200, json: { ok: true }, headers: { 'X-Vesk-Offline': '1' } }]);
  await assert.rejects(api('/api/sessions', undefined, 1), { message: '无网络连接', offline: true });
  script([]);
  await assert.rejects(api('/api/sessions', undefined, 1), { message: '无网络连接' }, 'still marked offline');
  script([{ json: { ok: true } }]);
  await api('/api/sessions', undefined, 1);
  script([]);
  await assert.rejects(api('/api/sessions', undefined, 1), { message: '无法连接到 Vesk，请检查网络后重试' });
  script([{ status: 500, body: '' }]);
  await assert.rejects(api('/api/sessions', undefined, 1), { message: '请求未成功（500），请重试' });
  script([{ status: 429, body: '' }]);
  await assert.rejects(api('/api/sessions', undefined, 1), { message: '操作过于频繁，请稍后重试' });
});

test('an unanswered request ends after 15 s; a caller\'s own abort passes through untouched', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const sent = (seen) => new Promise((resolve) => {
    const poll = () => (seen.length ? resolve() : setImmediate(poll));
    poll();
  });
  let seen = script([{ hang: true }]);
  let ended = false;
  const late = api('/api/sessions', undefined, 1).finally(() => { ended = true; });
  await sent(seen);
  t.mock.timers.tick(14999);
  await new Promise(setImmediate);
  assert.equal(ended, false, 'still waiting just before 15 s');
  t.mock.timers.tick(1);
  await assert.rejects(late, (e) => {
    assert.equal(e.message, '请求超时，请检查网络后重试');
    assert.equal(e.timeout, true);
    // A notice tells it as the lost connection it is.
    assert.equal(why(e), '网络连接中断或超时，请检查网络或代理设置，确认电脑在线后重试');
    return true;
  });

  seen = script([{ hang: true }]);
  const mine = new AbortController();
  const taken = api('/api/sessions', undefined, 1, true, mine.signal);
  await sent(seen);
  t.mock.timers.tick(60000);
  mine.abort();
  await assert.rejects(taken, { name: 'AbortError' });
});

// Only a host that refuses this device's proof on two fresh challenges marks
// it denied (which leaves for the pairing page once every host does); a
// restart, a busy host or a refused challenge leave the device paired.
test('a failed renewal denies the device only on a definite refusal', async () => {
  const expired = { status: 401, json: { error: '尚未登录' } };
  const refused = { status: 403, json: { error: '设备未配对或已被移除' } };
  const nonce = { json: { nonce: 'n' } };
  const cases = [
    ['the challenge is refused (a flood limit)', [expired, { status: 429, json: {} }], false, 2],
    ['the host is restarting', [expired, { status: 502, body: '' }], false, 2],
    ['the host is unreachable', [expired], false, 2],
    ['no challenge is handed out', [expired, { json: { nonce: '' } }], false, 2],
    ['an odd status of the login', [expired, nonce, { status: 400, json: {} }], false, 3],
    ['a stale challenge, then a fresh one', [expired, nonce, refused, nonce, { json: { ok: true } }, { json: { ok: true } }], false, 6],
    ['refused twice', [expired, nonce, refused, nonce, refused], true, 5],
  ];
  for (const [name, answers, denied, calls] of cases) {
    hosts.get(1).denied = false;
    const seen = script([...answers]);
    await api('/api/profile', { name: 'a' }, 1).catch(() => {});
    assert.equal(!!hosts.get(1).denied, denied, name);
    assert.equal(seen.length, calls, name);
  }
  hosts.get(1).denied = false;
});
