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
