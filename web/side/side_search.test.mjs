// The side bar's content search: snippet cutting, who said a hit, merging
// the hosts' answers with the loaded archive, and the query's timing
// (pause, minimum length, aborting, repeating while an index builds).
import assert from 'node:assert/strict';
import test from 'node:test';

import { createSideSearch, cutSnippet, hitLead, mergeHits, shelfRow } from './side_search.js';

test('side search: a snippet starts at a clause boundary near its first match, else behind "…"', () => {
  const cases = [
    // The match is near the start: the text stays whole (white space folded).
    ['deploy the\n\nscript now', ['script'], 'deploy the script now'],
    // A boundary within the lead: from just after it.
    ['先说别的事情，然后我们部署 marigold 服务', ['marigold'], '然后我们部署 marigold 服务'],
    ['We talked about many other things. Then marigold came up', ['MARIGOLD'], 'Then marigold came up'],
    // No boundary within the lead: a fixed lead behind "…".
    ['aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa marigold', ['marigold'], '…aaaaaaaaaaa marigold'],
    // The earliest of several terms decides; a boundary farther back than the lead does not count.
    ['起点，一二三四五六七八九十甲乙丙 zinnia 与 marigold', ['marigold', 'zinnia'], '…三四五六七八九十甲乙丙 zinnia 与 marigold'],
    // No match in the snippet (the index matched differently): unchanged.
    ['nothing here', ['absent'], 'nothing here'],
  ];
  for (const [snip, words, want] of cases) assert.equal(cutSnippet(snip, words), want, snip);
  // A lead that would start inside a surrogate pair takes the whole character.
  const emoji = `${'x'.repeat(20)}😀${'y'.repeat(11)}hit`;
  assert.equal(cutSnippet(emoji, ['hit']), `…😀${'y'.repeat(11)}hit`);
});

test('side search: the lead names who said the line', () => {
  const cases = [
    [{ kind: 'user' }, '我：'],
    [{ kind: 'command' }, '我：'],
    [{ kind: 'peer', peer: '甲会话' }, '「甲会话」：'],
    [{ kind: 'peer', peer: '甲会话', agent: true }, '子代理：'],
    [{ kind: 'reply' }, ''],
    [{ kind: 'wake' }, ''],
    [{ kind: 'title' }, ''],
  ];
  for (const [hit, want] of cases) assert.equal(hitLead(hit), want, JSON.stringify(hit));
});

test('side search: hits merge by host and session, archived ones apart, the archive adds title matches', () => {
  const rows = new Map([['1:a', { session: 'a', host: 1, title: '列表里的 A' }], ['2:a', { session: 'a', host: 2, title: '二号机的 A' }],
    ['1:h', { session: 'h', host: 1, hidden: true }]]);
  const rowOf = (sid, slot) => rows.get(`${slot}:${sid}`) || null;
  const answers = [
    { slot: 1, hits: [
      { session: 'a', kind: 'reply', off: 900, ts: '2026-01-02T00:00:00Z', snip: 'newest' },
      { session: 'a', kind: 'user', off: 100, ts: '2026-01-01T00:00:00Z', snip: 'older hit of a' },
      { session: 'gone', kind: 'user', off: 5, ts: '2026-01-05T00:00:00Z', snip: 'no row, not archived' },
      { session: 'h', kind: 'user', off: 5, ts: '2026-01-05T00:00:00Z', snip: 'hidden row' },
      { session: 'old', kind: 'title', off: 0, ts: '2026-01-03T00:00:00Z', snip: '', archived: true, title: '旧的 marigold' },
      { session: 'arc', kind: 'user', off: 40, ts: '2025-12-01T00:00:00Z', snip: 'marigold in an archived one', archived: true, title: '归档' },
    ] },
    { slot: 2, hits: [{ session: 'a', kind: 'user', off: 7, ts: '2026-01-04T00:00:00Z', snip: 'same id, other host' }] },
  ];
  const archived = [
    { session: 'loc', host: 1, title: 'Marigold 计划', folder: 'app', at: 1 },
    { session: 'old', host: 1, title: '旧的 marigold', at: 2 },
    { session: 'nope', host: 1, title: '别的', folder: 'x', at: 3 },
  ];
  const got = mergeHits(answers, { rowOf, archived, words: ['marigold'] });
  // Newest first across hosts; one entry per host and session, its newest hit.
  assert.deepEqual(got.content.map((e) => [e.key, e.hit.off, e.title]), [['2:a', 7, '二号机的 A'], ['1:a', 900, '列表里的 A']]);
  // Content hits of archived sessions first, then title hits (the server's and the loaded archive's).
  assert.deepEqual(got.archived.map((e) => [e.key, e.hit.kind]), [['1:arc', 'user'], ['1:old', 'title'], ['1:loc', 'title']]);
  assert.ok(got.archived.every((e) => e.archived));
  // An archived hit opens read-only as a row of its host with the hit's members.
  const row = shelfRow({ ...got.archived[0], hit: { ...got.archived[0].hit, provider: 'claude', canType: false } });
  assert.deepEqual([row.session, row.host, row.title, row.agent, row.archived, row.canType], ['arc', 1, '归档', 'claude', true, false]);
  // The side bar's filters hold: here only host 2's sessions and archived claude ones.
  const shows = (r) => r.host === 2 || r.agent === 'claude';
  const only = mergeHits(answers, { rowOf, archived: [...archived, { session: 'c2', host: 1, title: 'marigold', agent: 'claude' }], words: ['marigold'], shows });
  assert.deepEqual([...only.content, ...only.archived].map((e) => e.key), ['2:a', '1:c2']);
  // Without words the archive adds nothing.
  assert.equal(mergeHits([], { rowOf, archived, words: [] }).archived.length, 0);
});

// A search with a hand-driven clock and hosts answering when told.
function harness({ slots = [1, 2] } = {}) {
  const timers = [];
  const calls = [];
  let renders = 0;
  const landed = [];
  const opened = [];
  const app = {
    hosts: () => slots,
    get: (path, slot, signal) => new Promise((resolve, reject) => {
      const c = { path, slot, signal, resolve, reject };
      calls.push(c);
      signal?.addEventListener('abort', () => reject(Object.assign(new Error('aborted'), { name: 'AbortError' })));
    }),
    render: () => { renders++; },
    rowOf: (sid, slot) => (sid.startsWith('arc') ? null : { session: sid, host: slot, title: `T ${sid}` }),
    archived: () => [],
    open: (sid, other) => opened.push([sid, other]),
    later: (fn, ms) => { const t = { fn, ms, done: false }; timers.push(t); return t; },
    cancel: (t) => { if (t) t.done = true; },
  };
  const s = createSideSearch(app, (l) => landed.push(l));
  const tick = (ms) => { for (const t of timers.filter((x) => !x.done && x.ms === ms)) { t.done = true; t.fn(); } };
  const flush = () => new Promise((r) => setImmediate(r));
  return { s, calls, timers, tick, flush, landed, opened, renders: () => renders };
}

test('side search: asks every up host 200 ms after the last keystroke, from two characters, earlier queries aborted and their hits kept only where they match', async () => {
  const x = harness();
  x.s.query('m');
  assert.equal(x.timers.length, 0, 'one character asks nobody');
  x.s.query(' ma');
  x.s.query('mar ');
  assert.equal(x.timers.filter((t) => !t.done).length, 1, 'only the last keystroke counts');
  assert.equal(x.timers.at(-1).ms, 200);
  x.tick(200);
  assert.deepEqual(x.calls.map((c) => [c.path, c.slot]), [['/api/search?q=mar', 1], ['/api/search?q=mar', 2]]);
  assert.ok(x.s.pending());
  // A new query aborts the running one; its late answers are dropped.
  x.s.query('marigold');
  assert.ok(x.calls.every((c) => c.signal.aborted));
  x.tick(200);
  const [a, b] = x.calls.slice(2);
  a.resolve({ hits: [{ session: 's1', kind: 'user', off: 3, snip: 'marigold', ts: '2026-01-01T00:00:00Z' }], building: 0 });
  // A host that fails counts as one without hits.
  b.reject(new Error('boom'));
  await x.flush();
  assert.ok(!x.s.pending());
  assert.deepEqual(x.s.nodes().map((n) => n.key), ['sec:hit', 'hit:1:s1']);
  assert.equal(x.timers.filter((t) => !t.done).length, 0, 'nothing is building: no repeat');
  // The same text again changes nothing; back under two characters clears.
  x.s.query('marigold ');
  assert.equal(x.calls.length, 4);
  // While the next query is asked, earlier hits show only where they still match.
  x.s.query('marigold zinnia');
  assert.deepEqual(x.s.nodes(), []);
  x.s.query('marigol');
  assert.deepEqual(x.s.nodes().map((n) => n.key), ['sec:hit', 'hit:1:s1']);
  x.s.query('m');
  assert.deepEqual(x.s.nodes(), []);
});

test('side search: repeats after 1000 ms while a host builds its index, then holds content and archived title hits', async () => {
  const x = harness({ slots: [1] });
  x.s.query('zinnia');
  x.tick(200);
  x.calls[0].resolve({ hits: [], building: 2 });
  await x.flush();
  assert.equal(x.timers.at(-1).ms, 1000);
  x.tick(1000);
  assert.equal(x.calls.length, 2);
  x.calls[1].resolve({ hits: [
    { session: 's1', kind: 'reply', off: 77, snip: 'a zinnia', ts: '2026-01-02T00:00:00Z' },
    { session: 'arc', kind: 'title', off: 0, snip: '', archived: true, title: 'zinnia 旧会话', ts: '2026-01-01T00:00:00Z' },
  ], building: 0 });
  await x.flush();
  assert.equal(x.timers.filter((t) => !t.done).length, 0, 'built: no more repeats');
  const hit = x.s.firstHit();
  assert.equal(hit.key, '1:s1');
  assert.equal(x.s.findArchivedHit('arc', 1).title, 'zinnia 旧会话');
  assert.deepEqual(x.s.archivedNodes().map((n) => n.key), ['sec:arch-hit', 'arch-hit:1:arc']);
});

test('side search: a host without a conversation index is named, for this query only', async () => {
  const x = harness();
  x.s.query('marigold');
  x.tick(200);
  x.calls[0].resolve({ unavailable: true });
  x.calls[1].resolve({ hits: [], building: 0 });
  await x.flush();
  assert.deepEqual(x.s.unavailable(), [1]);
  assert.deepEqual(x.s.nodes(), []);
  // Under two characters nothing is searched, so nothing is unavailable.
  x.s.query('m');
  assert.deepEqual(x.s.unavailable(), []);
  x.s.query('zinnia');
  x.tick(200);
  x.calls[2].resolve({ hits: [], building: 0 });
  x.calls[3].resolve({ hits: [], building: 0 });
  await x.flush();
  assert.deepEqual(x.s.unavailable(), []);
});
