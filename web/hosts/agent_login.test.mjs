// Sign-in polling, shared check fetches, where a sign-in opens, which
// addresses count and the host signature.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  canLogoutCard, completedSignIns, hostSignature, isMobileClient, isWindowsTargetHost, loginTracker, parseAgentSubPage,
  agentSubPageKey, resolveAgentLoginOpenMode, sharedFetcher, stripCardLoginUrls, usesFernhop, validHttpsLoginUrl,
} from './agent_login.js';

describe('sign-in polling', () => {
  // A clock with its timers: `advance` fires each due timer at its own time.
  function clock(start = 1_000_000) {
    let t = start;
    let seq = 0;
    const timers = new Map();
    const setTimer = (fn, ms) => { timers.set(++seq, { fn, at: t + ms }); return seq; };
    const clearTimer = (id) => timers.delete(id);
    function advance(ms) {
      const end = t + ms;
      for (;;) {
        const next = [...timers.entries()].sort((x, y) => x[1].at - y[1].at)[0];
        if (!next || next[1].at > end) break;
        timers.delete(next[0]);
        t = Math.max(t, next[1].at);
        next[1].fn();
      }
      t = end;
    }
    return { now: () => t, setTimer, clearTimer, advance, jump: (ms) => { t += ms; }, pending: () => timers.size };
  }
  function rig() {
    const c = clock();
    const polls = [];
    const tr = loginTracker({ poll: (slot, kind) => polls.push({ who: `${slot}:${kind}`, at: c.now() }), now: c.now, setTimer: c.setTimer, clearTimer: c.clearTimer });
    return { c, tr, polls };
  }
  const gaps = (polls) => polls.slice(1).map((p, i) => p.at - polls[i].at);

  test('a sign-in polls every 800 ms until it is 30 s old, then every 1500 ms', () => {
    const { c, tr, polls } = rig();
    const start = c.now();
    tr.start(1, 'codex');
    c.advance(35000);
    const young = polls.filter((p) => p.at - start <= 29000);
    assert.equal(young[0].at - start, 800);
    assert.ok(gaps(young).every((g) => g === 800), 'fast while younger than 30 s');
    const old = polls.filter((p) => p.at - start > 31000);
    assert.ok(old.length >= 2 && gaps(old).every((g) => g === 1500), 'slow once past 30 s');
    assert.ok(polls.every((p) => p.who === '1:codex'));
  });

  test('one started 31 s ago polls at 1500 ms; one 10 minutes and 1 ms old is dropped at the next firing', () => {
    const { c, tr, polls } = rig();
    tr.start(1, 'claude');
    c.jump(31000);
    c.advance(800); // the timer set at the start
    polls.length = 0;
    c.advance(3000);
    assert.deepEqual(gaps(polls), [1500]);
    const started = c.now() - 31000 - 3800;
    // The pending firing, held back until the sign-in is ten minutes and 1 ms old.
    c.jump(started + 10 * 60 * 1000 + 1 - c.now());
    polls.length = 0;
    c.advance(5000);
    assert.equal(polls.length, 0, 'expired: no forced fetch');
    assert.equal(tr.size, 0);
    assert.equal(c.pending(), 0, 'no timer left');
  });

  test('one exactly 10 minutes old still polls', () => {
    const { c, tr, polls } = rig();
    tr.start(1, 'claude');
    c.jump(10 * 60 * 1000 - 800);
    c.advance(800);
    assert.equal(polls.length, 1);
  });

  test('a new sign-in brings a slower pending timer forward; the last one dropped stops the timer', () => {
    const { c, tr, polls } = rig();
    tr.start(1, 'claude');
    c.jump(40000);
    c.advance(800); // now the next firing is 1500 ms away
    polls.length = 0;
    tr.start(2, 'codex');
    c.advance(800);
    assert.deepEqual(polls.map((p) => p.who).sort(), ['1:claude', '2:codex']);
    tr.drop(1, 'claude');
    tr.drop(2, 'codex');
    assert.equal(c.pending(), 0);
  });
});

test('forced fetches are shared per host and agent, plain ones per host', async () => {
  const sent = [];
  let release;
  const gate = new Promise((r) => { release = r; });
  const ask = sharedFetcher(async (slot, path) => { sent.push(`${slot} ${path}`); await gate; return { cards: [] }; });
  const a = ask(1, { force: true, agent: 'codex' });
  const b = ask(1, { force: true, agent: 'codex' });
  const c = ask(1, { force: true, agent: 'claude' });
  const d = ask(1);
  ask(1);
  await Promise.resolve();
  await Promise.resolve();
  assert.equal(a, b);
  release();
  await Promise.all([a, c, d]);
  assert.deepEqual(sent.sort(), ['1 /api/check', '1 /api/check?force=1&agent=claude', '1 /api/check?force=1&agent=codex']);
  // Once answered, the next ask is a new request; a failure answers null.
  const failing = sharedFetcher(async () => { throw new Error('down'); });
  assert.equal(await failing(1, { force: true }), null);
});

test('where a sign-in page opens', () => {
  const cases = [
    { name: 'localhost in a desktop browser', o: { rootTarget: true, protocol: 'http:', hostname: 'localhost' }, want: 'system' },
    { name: '127.0.0.1 over https', o: { rootTarget: true, protocol: 'https:', hostname: '127.0.0.1' }, want: 'system' },
    { name: 'IPv6 loopback', o: { rootTarget: true, protocol: 'http:', hostname: '[::1]' }, want: 'system' },
    { name: 'the host\'s own window', o: { rootTarget: true, ownWindow: true, hostname: 'vesk.local' }, want: 'system' },
    { name: 'a phone on localhost', o: { rootTarget: true, mobile: true, protocol: 'http:', hostname: 'localhost' }, want: 'remote' },
    { name: 'another host of the group', o: { rootTarget: false, protocol: 'http:', hostname: 'localhost' }, want: 'remote' },
    { name: 'a page reached over the network', o: { rootTarget: true, protocol: 'http:', hostname: '192.168.1.5' }, want: 'remote' },
    { name: 'a file page', o: { rootTarget: true, protocol: 'file:', hostname: 'localhost' }, want: 'remote' },
  ];
  for (const c of cases) assert.equal(resolveAgentLoginOpenMode(c.o), c.want, c.name);
  const phones = [
    [{ shell: 'phone', ua: 'Windows' }, true], [{ shell: 'desktop', ua: 'iPhone' }, false], [{ ua: 'Mozilla (Linux; Android 14)' }, true],
    [{ ua: 'x openharmony y' }, true], [{ ua: 'X11; Linux', coarse: true, width: 767 }, true], [{ ua: 'X11; Linux', coarse: true, width: 768 }, false],
    [{ ua: 'X11; Linux', width: 400 }, false],
  ];
  for (const [o, want] of phones) assert.equal(isMobileClient(o), want, JSON.stringify(o));
});

test('sign-in addresses: only plain https with a host', () => {
  const cases = [
    ['https://auth.example.com/device?code=1', 'https://auth.example.com/device?code=1'],
    ['  https://auth.example.com/x  ', 'https://auth.example.com/x'],
    ['http://auth.example.com/x', ''], ['https://auth.example.com/a b', ''], ['https://a.example/\x07', ''],
    ['https://', ''], ['https://:443/x', ''], ['javascript:alert(1)', ''], ['', ''], [null, ''], [42, ''], ['not a url', ''],
  ];
  for (const [v, want] of cases) assert.equal(validHttpsLoginUrl(v), want, JSON.stringify(v));
  assert.deepEqual(stripCardLoginUrls({ kind: 'codex', extra: { loginUrl: 'https://a', authUrl: 'x', mode: 'm' } }), { kind: 'codex', extra: { mode: 'm' } });
  const card = { kind: 'codex', extra: { mode: 'm' } };
  assert.equal(stripCardLoginUrls(card), card);
});

test('a Windows host by its records, else by the shell', () => {
  assert.equal(isWindowsTargetHost([{ os: 'Windows' }], false), true);
  assert.equal(isWindowsTargetHost([{}, { os: 'linux' }, { os: 'windows' }], true), false);
  assert.equal(isWindowsTargetHost([{}, null], true), true);
  assert.equal(isWindowsTargetHost([], false), false);
});

test('the host signature changes with what the agent views draw', () => {
  const raw = {
    agents: [{ kind: 'claude', canCreate: true }, { kind: 'codex', canCreate: false, cantCreateWhy: '未登录' }],
    quotas: [{ provider: 'anthropic', account: 'a@x', plan: 'max', limits: [{ label: '5h', used: 10, remaining: 90, resets: 5 }, { label: '7d', used: 1, remaining: 99, resets: 9 }] }],
    disabledAgents: ['codebuddy', 'agy'],
    cliUpdates: { codex: { installed: '0.50.0', latest: '0.51.0', upgrading: true } },
  };
  assert.equal(hostSignature(raw), 'claude:1:|codex:0:未登录#anthropic:a@x:max:5h=10/90@5,7d=1/99@9#codebuddy,agy#codex:0.50.0:0.51.0:1');
  assert.equal(hostSignature({ canCreate: true }), '1:0###', 'a host from before agents');
  assert.equal(hostSignature(null), '0:0###');
});

test('sign-out allowed, sub-page names, completed sign-ins', () => {
  const ok = { installed: true, loggedIn: true, extra: { canLogout: true } };
  const cases = [
    [ok, {}, true], [ok, { up: false }, false], [ok, { disabled: true }, false], [ok, { installing: true }, false],
    [{ ...ok, disabled: true }, {}, false], [{ ...ok, loggedIn: false }, {}, false], [{ ...ok, extra: {} }, {}, false], [null, {}, false],
  ];
  for (const [card, o, want] of cases) assert.equal(canLogoutCard(card, o), want, JSON.stringify([card, o]));
  assert.equal(agentSubPageKey('codex', 2), 'agent:codex@2');
  assert.equal(agentSubPageKey('codex', null), 'agent:codex');
  assert.deepEqual(parseAgentSubPage('agent:codex@2'), { kind: 'codex', slot: 2 });
  assert.deepEqual(parseAgentSubPage('agent:codex@x2'), { kind: 'codex', slot: null });
  assert.deepEqual(parseAgentSubPage('codex'), { kind: 'codex', slot: null });

  const prev = { cards: [{ kind: 'codex', installed: true, loggedIn: false }, { kind: 'claude', installed: false }] };
  const doc = { cards: [{ kind: 'codex', installed: true, loggedIn: true }, { kind: 'claude', installed: true, loggedIn: true }, { kind: 'agy', installed: true, loggedIn: true }] };
  assert.deepEqual(completedSignIns(prev, doc), ['codex'], 'a card signed in on arrival and never waited for completes nothing');
  assert.deepEqual(completedSignIns(prev, doc, (k) => k === 'agy'), ['codex', 'agy']);
});

describe('which Claude Code view a host gets', () => {
  test('Fernhop with its record unless the card asks for the program; with no card, also the macOS shell\'s own host', () => {
    const record = { installed: '1.2.0' };
    const direct = { extra: { mode: 'direct' } };
    const cases = [
      // [what, inputs, uses Fernhop]
      ['a record and a card', { kind: 'claude', record, card: {} }, true],
      ['a record, the card direct', { kind: 'claude', record, card: direct }, false],
      ['no record, a card', { kind: 'claude', record: null, card: {}, local: true, mac: true }, false],
      ['no card, a record', { kind: 'claude', record, card: null }, true],
      ['no card, no record, the macOS shell\'s own host', { kind: 'claude', record: null, card: null, local: true, mac: true }, true],
      ['no card, no record, another host from the macOS shell', { kind: 'claude', record: null, card: null, local: false, mac: true }, false],
      ['no card, no record, the own host elsewhere', { kind: 'claude', record: null, card: null, local: true, mac: false }, false],
      ['another agent', { kind: 'codex', record, card: null, local: true, mac: true }, false],
    ];
    for (const [what, input, want] of cases) assert.equal(usesFernhop(input), want, what);
  });
});
