// The request client inside a shell: uploads through XMLHttpRequest (the
// HarmonyOS shell's upload id, its own time-out timer and its one retry after
// a 408, a caller's abort) against a scripted request, and the silent
// re-pairing of the desktop shell's own host.
import assert from 'node:assert/strict';
import { beforeEach, mock, test } from 'node:test';

globalThis.window = globalThis;
const shell = { kind: 'harmony' };
globalThis.veskShell = shell;

const { setDevice } = await import('./env.js');
const hosts = await import('../hosts/hosts.js');
const keys = await import('./keys.js');
const { apiUpload, autoPairRoot, UPLOAD_TIMEOUT } = await import('./net.js');

const made = await keys.create();
setDevice({ id: 'dev1', key: made.key, publicKey: made.publicKey });
hosts.get(1).boot = 'boot-1';

// Every request made; `answer` replies to the last one.
let sent = [];
class FakeXHR {
  constructor() { this.upload = {}; this.timeout = 0; this.headers = {}; this.status = 0; this.responseText = ''; sent.push(this); }
  open(method, url) { this.method = method; this.url = url; }
  setRequestHeader(k, v) { this.headers[k] = v; }
  getResponseHeader() { return null; }
  send(body) { this.body = body; this.onsent?.(); }
  abort() { if (this.status) return; this.aborted = true; this.onabort?.(); }  // a finished request ignores it
  answer(status, json) { this.status = status; this.responseText = json ? JSON.stringify(json) : ''; return this.onload(); }
}
globalThis.XMLHttpRequest = FakeXHR;
const nextSent = (n) => new Promise((resolve) => { const poll = () => (sent.length >= n && sent[n - 1].body ? resolve(sent[n - 1]) : setImmediate(poll)); poll(); });
const upload = () => apiUpload('/api/sessions/s1/upload', new Uint8Array([1, 2, 3]), 'application/octet-stream', 1);
const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e.message || e.name }));

beforeEach(() => { sent = []; shell.kind = 'harmony'; });

test('in the HarmonyOS shell an upload carries an id, and a 408 is sent once more with the same id', async () => {
  const first = upload();
  const a = await nextSent(1);
  assert.match(a.url, /^\/h\/1\/api\/sessions\/s1\/upload\?uploadId=\d{13}-\d+$/);
  assert.ok(a.headers['X-Vesk-Sign'], 'still signed: the query is not part of the signed path');
  await a.answer(408, { error: '超时' });
  const b = await nextSent(2);
  assert.equal(b.url, a.url);
  await b.answer(200, { ok: true, name: 'x.png' });
  assert.deepEqual(await outcome(first), { ok: { ok: true, name: 'x.png' } });

  // Only once: the second 408 is the caller's failure; the next upload has a new id.
  const second = outcome(upload());
  const c = await nextSent(3);
  assert.notEqual(c.url, a.url);
  await c.answer(408);
  await (await nextSent(4)).answer(408);
  assert.ok((await second).error);
  assert.equal(sent.length, 4);
});

test('in the HarmonyOS shell the page\'s own timer ends an upload after 180 s', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const got = outcome(upload());
    const x = await nextSent(1);
    assert.equal(x.timeout, 0, 'the web view\'s own time-out is not relied on');
    mock.timers.tick(UPLOAD_TIMEOUT - 1);
    assert.ok(!x.aborted);
    mock.timers.tick(1);
    assert.ok(x.aborted);
    assert.deepEqual(await got, { error: '上传超时，请检查网络后重试' });
  } finally { mock.timers.reset(); }
});

test('elsewhere no id, the request\'s own time-out, and a 408 is the caller\'s failure', async () => {
  shell.kind = 'ios';
  const got = outcome(upload());
  const x = await nextSent(1);
  assert.equal(x.url, '/h/1/api/sessions/s1/upload');
  assert.equal(x.timeout, UPLOAD_TIMEOUT);
  await x.answer(408);
  assert.ok((await got).error);
  assert.equal(sent.length, 1);
});

test('an upload taken back while it is being signed, or while its login is renewed, is not sent', async () => {
  shell.kind = 'ios';
  // Aborted before the signature is ready: no request goes out.
  const early = new AbortController();
  const first = outcome(apiUpload('/api/sessions/s1/upload', new Uint8Array([1, 2, 3]), 'application/octet-stream', 1, { signal: early.signal }));
  early.abort();
  assert.deepEqual(await first, { error: 'aborted' });
  assert.equal(sent.filter((x) => x.body).length, 0);

  // Aborted while the expired login is renewed: the repeat is not sent either.
  const late = new AbortController();
  const realFetch = globalThis.fetch;
  let renewing;
  const renewed = new Promise((resolve) => { renewing = resolve; });
  globalThis.fetch = async (url) => {
    if (String(url).endsWith('/auth/challenge')) { late.abort(); return new Response(JSON.stringify({ nonce: 'n1' })); }
    renewing();
    return new Response(JSON.stringify({ ok: true }));
  };
  try {
    const second = outcome(apiUpload('/api/sessions/s1/upload', new Uint8Array([4]), 'application/octet-stream', 1, { signal: late.signal }));
    const x = await nextSent(1);
    await x.answer(401, { error: '尚未登录' });
    await renewed;
    assert.deepEqual(await second, { error: 'aborted' });
    assert.equal(sent.filter((r) => r.body).length, 1, 'only the first attempt went out');
  } finally { globalThis.fetch = realFetch; }
});

// Node has no IndexedDB: here the key cannot be stored, as in a browser that refuses storage.
test('silent re-pairing on the host\'s own desktop shell: paired even where the key cannot be stored, one request per slot within a minute', async () => {
  Object.assign(shell, { kind: 'windows', autoPair: true, pairCode: async () => ' code-1 ', deviceName: '书房电脑' });
  const realFetch = globalThis.fetch;
  const posts = [];
  globalThis.fetch = async (url, init) => {
    posts.push({ url, headers: init.headers, body: JSON.parse(init.body) });
    return new Response(JSON.stringify({ ok: true, device: 'dev1' }));
  };
  hosts.get(1).denied = true;
  try {
    assert.equal(await autoPairRoot(), true);
    assert.equal(hosts.get(1).denied, false);
    assert.equal(await autoPairRoot(), false, 'a second attempt within 60 s answers at once');
    assert.equal(posts.length, 1);
    assert.equal(posts[0].url, '/pair');
    assert.equal(posts[0].headers['X-Vesk-App'], '1');
    assert.deepEqual(posts[0].body, { code: 'code-1', key: made.publicKey, name: '书房电脑', id: 'dev1' });
  } finally {
    globalThis.fetch = realFetch;
    for (const k of ['autoPair', 'pairCode', 'deviceName']) delete shell[k];
  }
});
