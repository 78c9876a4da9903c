// The remote browser view's pure rules: the address bar, titles, site
// names and badges, the status, tab groups, the dismissed list, the viewport
// and when to send it, the cursor's idle rule and the profiles list.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as bs from './browser_state.js';
import * as bp from './browser_profiles.js';

test('address bar: addresses kept, hosts completed, anything else searched', () => {
  const q = (t) => `${bs.WEB_SEARCH_URL}${encodeURIComponent(t)}`;
  const cases = [
    ['localhost:3000/x', 'http://localhost:3000/x'],
    ['192.168.1.20:8080/app', 'http://192.168.1.20:8080/app'],
    ['example.com', 'https://example.com'],
    ['docs.example.co.uk/a?b=1', 'https://docs.example.co.uk/a?b=1'],
    ['http://a.b/c', 'http://a.b/c'],
    ['HTTPS://x.org', 'HTTPS://x.org'],
    ['hello world', q('hello world')],
    ['999.1.1.1', q('999.1.1.1')],
    ['just-a-word', q('just-a-word')],
    ['  ', ''],
  ];
  for (const [text, want] of cases) assert.equal(bs.resolveStartInput(text), want, text);
});

test('tab titles, short site names and badges', () => {
  assert.equal(bs.cleanTabTitle('🐴 🐴 文档'), '文档');
  assert.equal(bs.cleanTabTitle('  '), '新标签页');
  // A blank tab comes titled with its own address.
  const titles = [['about:blank', '新标签页'], ['🐴 about:blank ', '新标签页'], ['', '新标签页'], ['about:blank 的用法', 'about:blank 的用法']];
  for (const [title, want] of titles) assert.equal(bs.cleanTabTitle(title), want, title);
  const names = [
    [['GitHub - owner/repo: the project', 'https://github.com/o/r'], 'GitHub'],
    [['A very long article title here | Blog', 'https://x.dev'], 'Blog'],
    [['Short | Blog', 'https://x.dev'], 'Short'],
    [['一二三四五六七八九十一二三四五六七八', 'https://x.dev'], '一二三四五六七八九十一二三四五六'],
    [['https://example.org/page', 'https://www.example.org/page'], 'Example'],
    [['', 'http://10.0.0.2:8000/'], '10.0.0.2'],
    [['', ''], '网站'],
    // A site first seen on a blank tab keeps that tab's address as its title.
    [['about:blank', 'http://127.0.0.1:8080/'], '127.0.0.1'],
    [['🐴 about:blank', 'https://docs.example.org/'], 'Docs'],
  ];
  for (const [[title, url], want] of names) assert.equal(bs.shortSiteName(title, url), want, title || url);
  assert.deepEqual(bs.siteBadge('https://www.wikipedia.org/'), bs.siteBadge('https://wikipedia.org/x'));
  assert.equal(bs.siteBadge('https://www.wikipedia.org/').letter, 'W');
  assert.equal(bs.siteBadge('https://3m.com').letter, '3');
  assert.equal(bs.siteBadge('about:blank').letter, 'W');
  const colours = new Set(['a.com', 'b.com', 'c.com', 'd.com', 'e.com', 'f.com', 'g.com'].map((h) => bs.siteBadge(`https://${h}`).colour));
  assert.ok([...colours].every((c) => c >= 0 && c < 6) && colours.size > 1);
});

test('status: defaults, http-only saved tabs and sites, agent sessions under either name, profile filter', () => {
  const s = bs.normalizeStatus({ connected: true, lastTabs: [{ url: 'https://a.com' }, { url: 'file:///etc/passwd' }, { url: 'chrome://x' }],
    frequentSites: [{ url: 'javascript:alert(1)' }, { url: 'http://b.com' }], agentSessionIds: ['s1'], tabs: [{ id: 't1' }, { url: 'no id' }] });
  assert.deepEqual(s.lastTabs.map((t) => t.url), ['https://a.com']);
  assert.deepEqual(s.frequentSites.map((t) => t.url), ['http://b.com']);
  assert.deepEqual(s.agentSessions, ['s1']);
  assert.equal(s.agentControlled, true);
  assert.equal(s.tabs.length, 1);
  assert.equal(s.hostOs, 'macos');
  assert.equal(bs.statusForProfile({ profileId: 'work' }, 'default'), false);
  assert.equal(bs.statusForProfile({}, 'default'), true);
});

test('tab groups by session, the tabs opened by hand last; the tab a session opens on', () => {
  const tabs = [
    { id: '1', sessionId: '' }, { id: '2', sessionId: 'a', sessionTitle: '写文档' }, { id: '3', sessionId: 'b' },
    { id: '4', sessionId: 'a', agentActive: true }, { id: '5' },
  ];
  const g = bs.groupTabs(tabs, [{ id: 'b', title: '查资料' }]);
  assert.deepEqual(g.map((x) => [x.key, x.title, x.tabs.map((t) => t.id).join(',')]),
    [['session:a', '写文档', '2,4'], ['session:b', '查资料', '3'], ['manual', '手动打开', '1,5']]);
  assert.equal(g[0].agentActive, true);
  const mine = [{ id: 'x', sessionId: 's' }, { id: 'y', sessionId: 's', agentActive: true }, { id: 'z', sessionId: 's', active: true }];
  assert.equal(bs.sessionTab(mine, 's').id, 'y');
  assert.equal(bs.sessionTab([{ id: 'x', sessionId: 's' }, { id: 'z', sessionId: 's', active: true }], 's').id, 'z');
  assert.equal(bs.sessionTab(mine, 'other'), null);
});

test('dismissed sessions: newest last, at most 64, a manual open forgets them', () => {
  let list = [];
  for (let i = 0; i < 70; i++) list = bs.addDismissed(list, `s${i}`);
  assert.equal(list.length, 64);
  assert.equal(list[0], 's6');
  list = bs.addDismissed(list, 's6');
  assert.equal(list.at(-1), 's6');
  assert.equal(list.length, 64);
  assert.deepEqual(bs.removeDismissed(['a', 'b', 'c'], ['a', 'c']), ['b']);
  assert.deepEqual(bs.parseDismissed('{"x":1}'), []);
  assert.deepEqual(bs.parseDismissed('["a",2,"b"]'), ['a', 'b']);
});

test('viewport: presets, agent locks, auto sizes and the phone ratio', () => {
  // A phone at ratio 3, a 430×1000 stage, direct: 2.75 keeps 1000 × ratio within 2880.
  const phone = bs.resolveBrowserViewportSpec({ stageW: 430, stageH: 1000, screenDpr: 3, phone: true, quality: 'direct' });
  assert.equal(phone.dpr, 2.75);
  assert.equal(phone.mobile, true);
  assert.ok(Number.isInteger(phone.width * phone.dpr) && (phone.width * phone.dpr) % 2 === 0);
  assert.equal(bs.resolveBrowserViewportSpec({ stageW: 430, stageH: 1000, screenDpr: 3, phone: true, quality: 'relay' }).dpr, 2);
  const desk = bs.resolveBrowserViewportSpec({ stageW: 901, stageH: 700, screenDpr: 2 });
  assert.deepEqual([desk.width, desk.height, desk.dpr, desk.mobile], [901, 700, 2, false]);
  const small = bs.resolveBrowserViewportSpec({ stageW: 200, stageH: 100, screenDpr: 1 });
  assert.deepEqual([small.width, small.height], [320, 320]);
  const locked = bs.resolveBrowserViewportSpec({ lock: { width: 1280, height: 720, mobile: false }, stageW: 640, stageH: 360, screenDpr: 2 });
  assert.deepEqual([locked.width, locked.height, locked.preserveLock], [1280, 720, true]);
  assert.equal(locked.dpr, 1);
  const preset = bs.resolveBrowserViewportSpec({ mode: 'mobile', stageW: 780, stageH: 1688, screenDpr: 2 });
  assert.deepEqual([preset.width, preset.height, preset.dpr, preset.mobile], [390, 844, 2, true]);
});

test('shrink-aligned ratio: the stage fit times the screen, quarter steps, even device pixels', () => {
  assert.equal(bs.computeShrinkAlignedDpr({}), 1);
  assert.equal(bs.computeShrinkAlignedDpr({ screenDpr: 3 }), 2);
  assert.equal(bs.computeShrinkAlignedDpr({ width: 1280, height: 800, stageW: 960, stageH: 600, screenDpr: 2 }), 1.5);
  assert.equal(bs.computeShrinkAlignedDpr({ width: 1280, height: 800, stageW: 2560, stageH: 1600, screenDpr: 2 }), 2);
  assert.equal(bs.computeShrinkAlignedDpr({ width: 1280, height: 800, stageW: 640, stageH: 400, zoom: 2, screenDpr: 2 }), 2);
  // 391 px: 1.5 gives 586.5, odd halves; 2 gives 782, even.
  assert.equal(bs.computeShrinkAlignedDpr({ width: 391, height: 844, stageW: 700, stageH: 1512, screenDpr: 3, even: true }), 2);
  assert.equal(bs.normalizeScreenDpr(2.6), 2.5);
  assert.equal(bs.normalizeScreenDpr(4), 3);
});

test('sending the viewport: small auto changes and repeats are not sent', () => {
  const v = (width, height, extra = {}) => ({ slot: 1, profile: 'default', width, height, dpr: 2, mobile: false, preserveLock: false, ...extra });
  const sent = { ...v(1000, 700), key: bs.viewportSyncKey(v(1000, 700)) };
  assert.equal(bs.shouldSendViewport(v(1000, 700), null), true);
  assert.equal(bs.shouldSendViewport(v(1000, 700), sent), false, 'the same key twice');
  assert.equal(bs.shouldSendViewport(v(1010, 700), sent), false, '10 px on the desktop');
  assert.equal(bs.shouldSendViewport(v(1016, 700), sent), true);
  assert.equal(bs.shouldSendViewport(v(1010, 700, { dpr: 1.5 }), sent), true, 'another ratio');
  assert.equal(bs.shouldSendViewport(v(1010, 700), sent, { auto: false }), true, 'a chosen mode sends every change');
  // An ignored answer forgets the key: the same viewport goes again.
  assert.equal(bs.shouldSendViewport(v(1000, 700), null), true);
});

test('keyboard shrink: a shorter stage at the same width while typing', () => {
  const full = { w: 390, h: 700 };
  assert.equal(bs.keyboardShrinks({ full, now: { w: 390, h: 400 }, focused: true }), true);
  assert.equal(bs.keyboardShrinks({ full, now: { w: 390, h: 650 }, focused: true }), true);
  assert.equal(bs.keyboardShrinks({ full, now: { w: 390, h: 650 }, keyboard: true }), false, '50 px is no keyboard without focus');
  assert.equal(bs.keyboardShrinks({ full, now: { w: 390, h: 400 } }), false, 'no input, no keyboard');
  assert.equal(bs.keyboardShrinks({ full, now: { w: 300, h: 400 }, focused: true }), false, 'the width changed: a real resize');
  assert.equal(bs.keyboardShrinks({ full: { w: 844, h: 390 }, now: { w: 600, h: 390 }, focused: true }), true, 'landscape');
});

test('the agent cursor: hidden after 4.6 s, held while its session is busy, at most 8 s', () => {
  const cases = [[4599, false, 'show'], [4600, false, 'hide'], [4600, true, 'hold'], [7999, true, 'hold'], [8000, true, 'hide']];
  for (const [ms, busy, want] of cases) assert.equal(bs.cursorIdleAction(ms, busy), want, `${ms} ${busy}`);
});

test('profile-aware addresses and bodies', () => {
  assert.deepEqual(bs.profiledBody({ action: 'reload' }, 'default'), { action: 'reload' });
  assert.deepEqual(bs.profiledBody({ action: 'reload' }, 'work'), { action: 'reload', profile: 'work' });
  assert.equal(bs.profiledEventsUrl(2, 'bcli_x', 'work'), '/h/2/api/browser/events?clientId=bcli_x&profile=work');
  assert.equal(bs.profiledStreamUrl(1, { streamId: 's', maxEdge: 1920 }, 'default'), '/h/1/api/browser/stream?streamId=s&maxEdge=1920');
  assert.match(bs.newClientId(), /^bcli_[0-9a-z]+_[0-9a-z]{8}$/);
  const a = bs.newStreamId();
  assert.match(a, /^bstr_[0-9a-z]+_[0-9a-z]+_[0-9a-z]{6}$/);
  assert.notEqual(a, bs.newStreamId());
  assert.equal(bs.resolveBrowserQualityProfile('original', '加密长连接', 'relay'), 'direct');
  assert.equal(bs.resolveBrowserQualityProfile('hd', '点对点直连', 'direct'), 'relay');
  assert.equal(bs.resolveBrowserQualityProfile('auto', 'P2P', 'relay'), 'direct');
  assert.equal(bs.resolveBrowserQualityProfile('auto', '加密长连接', 'relay'), 'relay');
  assert.equal(bs.isWebStoreDetail('https://chromewebstore.google.com/detail/x/abc'), true);
  assert.equal(bs.isWebStoreDetail('https://chromewebstore.google.com/category/x'), false);
});

test('profiles: the default first, names, the pill, sequenced loads', async () => {
  const l = bp.normalizeProfilesPayload({ profiles: [{ id: 'work', running: true, tabCount: 2 }, { name: 'no id' }, { id: 'work' }], maxRunning: 0 });
  assert.deepEqual(l.profiles.map((p) => [p.id, p.name]), [['default', '默认'], ['work', 'work']]);
  assert.equal(l.maxRunning, 8);
  assert.equal(bp.shouldShowProfileTrigger({ profiles: l.profiles.slice(0, 1), activeProfile: 'default' }), false);
  assert.equal(bp.shouldShowProfileTrigger({ profiles: l.profiles, activeProfile: 'default' }), true);
  const meta = bp.computeProfileTriggerMeta({ profiles: l.profiles, activeProfile: 'work', runningCount: 2 });
  assert.equal(meta.label, '切换环境（当前：work）（2 个运行中）');
  assert.equal(bp.profileRowState({ running: true, tabCount: 2, agentControlled: true }), '2 个标签，Agent 操作中');
  assert.equal(bp.profileRowState({ running: false }), '未启动');
  assert.equal([...bp.clampProfileName('一'.repeat(25))].length, 24);
  assert.equal(bp.keepActiveProfile('gone', l), 'default');
  // An older answer is dropped.
  const answers = [];
  const load = bp.createProfileLoader((slot) => new Promise((r) => answers.push([slot, r])));
  const first = load(1);
  const second = load(1);
  answers[1][1]({ profiles: [{ id: 'b' }] });
  answers[0][1]({ profiles: [{ id: 'a' }] });
  assert.equal(await first, null);
  assert.deepEqual((await second).profiles.map((p) => p.id), ['default', 'b']);
});

test('automatic opening: the focused agent session once per activity, never when dismissed, narrow, popped out or over another full screen', () => {
  const agents = new Set(['s1']);
  const base = { sid: 's1', slot: 2, agents, shown: new Set() };
  const cases = [
    [{}, 'open'],
    [{ sid: 's2' }, ''],
    [{ sid: '' }, ''],
    [{ shown: new Set(['s1']) }, ''],
    [{ dismissed: ['s1'] }, ''],
    [{ wide: false }, ''],
    [{ popout: true }, ''],
    [{ closing: true }, ''],
    [{ open: true, openSlot: 2, fullscreen: true }, 'mark'],
    [{ open: true, openSlot: 3, fullscreen: false }, 'open'],
    [{ open: true, openSlot: 3, fullscreen: true }, ''],
  ];
  for (const [over, want] of cases) assert.equal(bs.autoOpenDecision({ ...base, ...over }), want, JSON.stringify(over));
  // An activity period ends when no agent of the session controls a browser.
  const shown = new Set(['s1', 's2']);
  bs.pruneShown(shown, new Set(['s2']));
  assert.deepEqual([...shown], ['s2']);
  assert.equal(bs.autoOpenDecision({ ...base, shown }), 'open');
});

test('tab thumbnails: one every 1500 ms unless forced, the 24 newest kept, closed tabs forgotten', () => {
  let now = 0;
  let n = 0;
  const store = bs.createThumbStore({ snap: () => `pic${++n}`, now: () => now });
  assert.equal(store.capture('t1'), true);
  now = 1499;
  assert.equal(store.capture('t1'), false);
  assert.equal(store.capture('t2', { force: true }), true);
  now = 3000;
  assert.equal(store.capture('t1'), true);
  assert.deepEqual([store.get('t1'), store.get('t2')], ['pic3', 'pic2']);
  for (let i = 0; i < 30; i++) store.capture(`x${i}`, { force: true });
  assert.equal(store.size, 24);
  assert.equal(store.get('t1'), '');
  assert.equal(store.get('x29'), `pic${n}`);
  store.keep(['x29', 'gone']);
  assert.equal(store.size, 1);
  assert.equal(bs.createThumbStore({ snap: () => '' }).capture('t'), false);
});

test('pane width: saved 360..1400, dragged 360 (320 split) .. window less 360 (at least 400); favicon addresses', () => {
  for (const [text, want] of [['500', 500], ['359', 0], ['1401', 0], ['abc', 0], [null, 0], ['', 0]]) assert.equal(bs.parseBrowserWidth(text), want, String(text));
  const cases = [[100, 1440, false, 360], [100, 1440, true, 320], [2000, 1440, false, 1080], [2000, 600, false, 400], [500.4, 1440, false, 500]];
  for (const [px, windowWidth, split, want] of cases) assert.equal(bs.clampDragWidth(px, { windowWidth, split }), want, `${px} ${windowWidth} ${split}`);
  assert.equal(bs.faviconUrl(2, 'https://docs.example.org:8443/a?b'), '/h/2/api/browser/favicon?origin=https%3A%2F%2Fdocs.example.org%3A8443');
  assert.equal(bs.faviconUrl(1, 'about:blank'), '');
  assert.equal(bs.isWebStoreDetail('https://chromewebstore.google.com/detail/x/abcdef'), true);
  assert.equal(bs.isWebStoreDetail('https://chromewebstore.google.com/category/extensions'), false);
});

test('globe button of a pane: its own session on its own host, the view, the floating picture', () => {
  const sum = { connected: true, sessions: ['s1', 's2'], agentSessions: ['s2'] };
  const cases = [
    ['a tab of the session open', { sid: 's1', slot: 2, summary: sum }, { online: true, agent: false, active: false, title: '浏览器 已连接' }],
    ['its agent in control', { sid: 's2', slot: 2, summary: sum }, { online: true, agent: true, active: false, title: '浏览器 Agent 操作中' }],
    ['another session of that host', { sid: 's3', slot: 2, summary: sum }, { online: false, agent: false, active: false, title: '浏览器' }],
    ['the view on its host, no tab of the session', { sid: 's3', slot: 2, summary: sum, viewSlot: 2, open: true }, { online: false, agent: false, active: true, title: '浏览器' }],
    ['the view on another host', { sid: 's1', slot: 2, summary: sum, viewSlot: 1, open: true }, { online: true, agent: false, active: false, title: '浏览器 已连接' }],
    ['the floating picture of its host', { sid: 's3', slot: 2, summary: sum, viewSlot: 2, pip: true }, { online: true, agent: false, active: false, title: '浏览器 已连接' }],
    ['a browser no longer connected', { sid: 's2', slot: 2, summary: { ...sum, connected: false } }, { online: false, agent: false, active: false, title: '浏览器' }],
    ['sessions listed as records', { sid: 's1', slot: 2, summary: { connected: true, sessions: [{ id: 's1', title: '会话' }] } }, { online: true, agent: false, active: false, title: '浏览器 已连接' }],
    ['no summary of the host', { sid: 's1', slot: 2, summary: null }, { online: false, agent: false, active: false, title: '浏览器' }],
    ['a pane without a session, the view on the host it opens on', { sid: '', slot: 1, summary: sum, viewSlot: 1, open: true }, { online: false, agent: false, active: true, title: '浏览器' }],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(bs.browserButtonState(input), want, name);
});
