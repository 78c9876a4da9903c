// The model lists of a host, as the canvas and the hand-off read them.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

// The module listens on the document for clicks outside its pop-ups.
globalThis.document ??= { addEventListener() {}, documentElement: { dataset: {} } };
// Its refresh timers must not keep the test process alive.
const later = globalThis.setTimeout;
globalThis.setTimeout = (...a) => { const t = later(...a); t?.unref?.(); return t; };

const hosts = await import('../hosts/hosts.js');
const create = await import('./create.js');

// Two hosts taking turns under slot 2, each with its own agent.
const served = { a: { claude: { models: [{ value: 'sonnet', label: 'Sonnet' }] } }, b: { codex: { models: [{ value: 'gpt', label: 'GPT' }] } } };
let asked = [];
const netFetch = globalThis.fetch;
globalThis.fetch = async (input, init) => {
  const url = String(input?.url ?? input);
  if (!url.startsWith('/h/2/api/models')) return netFetch(input, init);
  const id = hosts.get(2).id;
  asked.push(id);
  return new Response(JSON.stringify({ agents: served[id] }), { status: 200, headers: { 'Content-Type': 'application/json' } });
};
function hostUnder2(id, kind) {
  hosts.syncHosts([{ slot: 1, id: 'root', name: 'desk' }, { slot: 2, id, name: id }]);
  Object.assign(hosts.get(2), { up: true, overview: { agents: [{ kind, name: kind, canCreate: true }], sessions: [] } });
}

test('a slot taken over by another host never shows the models of the one before', async () => {
  const cases = [
    { id: 'a', kind: 'claude', models: ['sonnet'] },
    { id: 'b', kind: 'codex', models: ['gpt'] },
    { id: 'a', kind: 'claude', models: ['sonnet'] },
  ];
  for (const c of cases) {
    asked = [];
    hostUnder2(c.id, c.kind);
    // What was read of the other host is no list of this one.
    assert.equal(create.newModelGroups(2), null, `${c.id} before its own list`);
    await create.ensureNewModels(2);
    assert.deepEqual(asked, [c.id], `${c.id} asked`);
    assert.deepEqual(create.newModelGroups(2).flatMap((g) => g.models.map((m) => m.value)), c.models, c.id);
    // Fresh for the same host: no second request.
    await create.ensureNewModels(2);
    assert.deepEqual(asked, [c.id], `${c.id} cached`);
  }
});
