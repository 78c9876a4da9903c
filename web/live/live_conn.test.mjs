// A host's event stream against a scripted stream and a fetch the test
// answers when it likes.
import assert from 'node:assert/strict';
import test from 'node:test';

class ScriptedStream {
  static all = [];
  constructor(url) { this.url = url; this.readyState = 0; this.on = {}; ScriptedStream.all.push(this); }
  addEventListener(name, fn) { this.on[name] = fn; }
  close() { this.readyState = 2; }
  send(name, data) { this.on[name]?.({ data: JSON.stringify(data) }); }
}

const tick = () => new Promise((r) => setTimeout(r, 10));

test('patches that come while the whole overview is being fetched reopen the stream', async () => {
  globalThis.document = { documentElement: { dataset: {} }, querySelector: () => null };
  globalThis.EventSource = ScriptedStream;
  const fetches = [];
  globalThis.fetch = (url) => new Promise((resolve) => fetches.push({ url, resolve }));
  const hosts = await import('../hosts/hosts.js');
  const { connectHost } = await import('./live_conn.js');
  const e = hosts.entry(1);
  connectHost(e, true);
  const first = ScriptedStream.all.at(-1);
  first.readyState = 1;
  // A patch before any full overview cannot be applied: the page fetches the whole one.
  first.send('overview_patch', { v: 2, set: { version: '1.1' } });
  await tick();
  assert.equal(fetches.length, 1);
  // Another patch while that fetch is out is not applied, and not forgotten either.
  first.send('overview_patch', { v: 2, upsert: [{ session: 's2', status: 'busy' }] });
  await tick();
  assert.equal(fetches.length, 1, 'one fetch at a time');
  fetches[0].resolve(new Response(JSON.stringify({ sessions: [{ session: 's1', status: 'idle' }] }), { status: 200 }));
  await tick();
  const now = ScriptedStream.all.at(-1);
  assert.notEqual(now, first, 'a new stream, which starts with a full overview');
  assert.equal(first.readyState, 2);
  assert.equal(e.stream, now);
  now.readyState = 1;
  now.send('overview', { sessions: [{ session: 's1', status: 'idle' }, { session: 's2', status: 'busy' }] });
  assert.deepEqual(e.overview.sessions.map((r) => r.session), ['s1', 's2']);
});

test('a host whose stream broke is declared offline 6 s after the break, however often its probes fail meanwhile', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: 1_000_000 });
  globalThis.document = { documentElement: { dataset: {} }, querySelector: () => null, getElementById: () => null };
  globalThis.EventSource = ScriptedStream;
  let probes = 0;
  globalThis.fetch = () => { probes++; return Promise.reject(new TypeError('Failed to fetch')); };
  const hosts = await import('../hosts/hosts.js');
  const { connectHost, OFFLINE_AFTER_MS } = await import('./live_conn.js');
  const e = hosts.entry(7);
  connectHost(e, true);
  const es = ScriptedStream.all.at(-1);
  es.readyState = 1;
  es.onopen?.();
  es.send('overview', { sessions: [] });
  assert.equal(e.up, true);
  // The host went away: its stream fails, and every probe after it too.
  es.readyState = 2;
  es.onerror();
  const settle = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };
  for (let at = 0; at < OFFLINE_AFTER_MS - 100; at += 100) {
    t.mock.timers.tick(100);
    await settle();
  }
  assert.ok(probes >= 2, `probes ran meanwhile (${probes})`);
  assert.equal(e.up, true, 'still within the grace');
  t.mock.timers.tick(100);
  await settle();
  assert.equal(e.up, false);
});
