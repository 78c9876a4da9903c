// The settings window's pure rules: routing and back, the invitation boxes,
// the merged group summary, the remote computer's code and its sealed box,
// the profile that shows, the usage figures and their refresh.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

const route = await import('./settings_route.js');
const dl = await import('./devices_logic.js');
const acc = await import('./account_logic.js');
const ru = await import('./remote_usage.js');
const ui = await import('./settings_ui.js');

test('routing: owner tab, push or pop, breadcrumb and close-on-back', () => {
  const names = { host: (id) => `主机${id}`, device: (id) => `设备${id}`, agent: (k) => ({ claude: 'Claude Code' }[k.split('@')[0]] || k), import: () => '导入会话' };
  // [start {tab, sub, ...}, go to, wide, want {dir, tab, sub, crumb, ret}]
  const cases = [
    [{ tab: 'general' }, 'host:h1', true, { dir: 'push', tab: 'devices', crumb: '设备/主机h1' }],
    [{ tab: 'devices', sub: 'host:h1' }, 'host-dirs:h1', true, { dir: 'push', tab: 'devices', crumb: '主机h1/已授权文件夹' }],
    [{ tab: 'devices', sub: 'host-dirs:h1' }, 'host:h1', true, { dir: 'pop', crumb: '设备/主机h1' }],
    [{ tab: 'devices' }, 'enroll', true, { dir: 'push', tab: 'devices', crumb: '设备/开通远程服务' }],
    [{ tab: 'account' }, 'enroll', true, { dir: 'push', tab: 'account', crumb: '账号/开通远程服务' }],
    [{ tab: 'general' }, 'enroll', true, { dir: 'push', tab: 'general', crumb: '通用/开通远程服务' }],
    [{ tab: 'devices', sub: 'enroll', enrollOwner: 'devices' }, 'join', true, { dir: 'push', tab: 'devices', crumb: '开通远程服务/加入主机组' }],
    [{ tab: 'devices', sub: 'join', enrollOwner: 'devices', joinFromEnroll: true }, 'enroll', true, { dir: 'pop', crumb: '设备/开通远程服务' }],
    [{ tab: 'devices' }, 'join', true, { dir: 'push', crumb: '设备/加入主机组' }],
    [{ tab: 'agents', sub: 'agent:claude' }, 'import', true, { dir: 'push', tab: 'agents', ret: 'agent:claude', crumb: 'Claude Code/导入会话' }],
    [{ tab: 'agents', sub: 'import', ret: 'agent:claude' }, 'agent:claude', true, { dir: 'pop', crumb: 'Agent/Claude Code' }],
    [{ tab: 'voice', sub: 'voice-custom' }, 'voice', true, { dir: 'pop', tab: 'voice', crumb: null }],
    [{ tab: 'devices', sub: 'pair' }, '', true, { dir: 'pop', tab: 'devices', crumb: null }],
    [{ tab: 'general' }, 'account', true, { dir: 'pop', tab: 'account', sub: '', crumb: null }],
    [{ tab: 'general' }, 'account', false, { dir: 'push', tab: 'account', sub: 'account', crumb: null }],
    [{ tab: 'general', sub: 'account' }, 'enroll', false, { dir: 'push', tab: 'account', ret: 'account' }],
    [{ tab: 'account', sub: 'enroll', enrollOwner: 'account', ret: 'account' }, 'account', false, { dir: 'pop', sub: 'account' }],
  ];
  for (const [start, to, wide, want] of cases) {
    const rt = Object.assign(route.newRoute(), start);
    const dir = route.go(rt, to, 'auto', { wide });
    const label = `${JSON.stringify(start)} → ${to} (${wide ? 'wide' : 'narrow'})`;
    assert.equal(dir, want.dir, label);
    if (want.tab) assert.equal(rt.tab, want.tab, label);
    if ('sub' in want) assert.equal(rt.sub, want.sub, label);
    if ('ret' in want) assert.equal(rt.ret, want.ret, label);
    if ('crumb' in want) {
      const c = route.crumb(rt, names);
      assert.equal(c && c.map((p) => p.text).join('/'), want.crumb, label);
    }
  }
});

test('back: each page steps back to where it came from, or closes', () => {
  // [start, wide, answer, sub after]
  const cases = [
    [{ sub: 'host-dirs:h1', tab: 'devices' }, true, 'page', 'host:h1'],
    [{ sub: 'voice-hotwords', tab: 'voice' }, true, 'page', 'voice'],
    [{ sub: 'import', tab: 'agents', ret: 'agent:codex@2' }, true, 'page', 'agent:codex@2'],
    [{ sub: 'enroll', tab: 'account', ret: 'account' }, false, 'page', 'account'],
    [{ sub: 'account', tab: 'account', closeOnBack: true }, false, 'close', 'account'],
    [{ sub: 'account', tab: 'account' }, false, 'page', ''],
    [{ sub: 'computer', tab: 'computer', closeOnBack: true }, true, 'close', 'computer'],
    [{ sub: 'voice', tab: 'voice' }, true, false, 'voice'],
    [{ sub: 'voice', tab: 'voice' }, false, 'page', ''],
    [{ sub: 'join', tab: 'devices' }, true, 'join', 'join'],
    [{ sub: 'pair', tab: 'devices' }, true, 'page', ''],
    [{ sub: '', tab: 'devices' }, true, false, ''],
  ];
  for (const [start, wide, want, after] of cases) {
    const rt = Object.assign(route.newRoute(), start);
    assert.equal(route.back(rt, { wide }), want, JSON.stringify(start));
    assert.equal(rt.sub, after, JSON.stringify(start));
  }
  // Close-on-back survives only the account and computer pages.
  const rt = Object.assign(route.newRoute(), { sub: 'account', closeOnBack: true });
  route.go(rt, 'enroll', 'auto', { wide: false });
  assert.equal(rt.closeOnBack, false);
});

test('titles: the phone names the page; gradient ids do not count as a change', () => {
  const t = (sub) => route.phoneTitle(Object.assign(route.newRoute(), { sub }));
  assert.deepEqual(['', 'host:a', 'device:b', 'host-dirs:a', 'agent:claude', 'pair', 'enroll', 'x'].map(t),
    ['设置', '设备', '设备', '已授权文件夹', 'Agent', '添加设备', '开通远程服务', '设置']);
  assert.equal(route.deskTitle(Object.assign(route.newRoute(), { sub: 'pair' })), '设备');
  const a = '<svg><linearGradient id="gp12"></linearGradient><path fill="url(#gp12)"/><i id="zap-g-3"></i><b id="gm-7"></b></svg>';
  const b = a.replace(/gp12/g, 'gp40').replace('zap-g-3', 'zap-g-9').replace('gm-7', 'gm-1');
  assert.equal(route.stableMarkup(a), route.stableMarkup(b));
  assert.notEqual(route.stableMarkup(a), route.stableMarkup(a.replace('<b', '<u')));
});

test('invitation boxes: typing, pasting, deleting and the warnings', () => {
  const E = Array(8).fill('');
  const j = (r) => r.boxes.join('') + `@${r.focus}` + (r.warn ? `!${r.warn}` : '');
  assert.equal(j(dl.pasteInto(E, 3, 'ab2c-d3ef g4')), 'AB2CD3EF@7');
  assert.equal(j(dl.typeInto(E, 0, '0')), '@0!邀请码不含 0、1、I、L、O、U');
  assert.equal(j(dl.typeInto(E, 0, 'a')), 'A@1');
  const some = ['A', 'B', '', '', '', '', '', ''];
  assert.equal(j(dl.typeInto(some, 2, 'cde')), 'ABCDE@5');
  assert.equal(j(dl.typeInto(E, 5, 'cde')), 'CDE@3', 'several characters into empty boxes start at the first');
  assert.equal(j(dl.typeInto(some, 4, '23456789x')), '23456789@7');
  assert.equal(j(dl.typeInto(some, 1, '')), 'A@1');
  assert.equal(j(dl.pasteInto(some, 4, 'zz')), 'ABZZ@6', 'a short paste fills from the first box only when all are empty');
  assert.equal(dl.pasteInto(some, 4, 'zz').boxes[4], 'Z');
  assert.equal(j(dl.pasteInto(E, 0, '01-IL')), '@0!未检测到有效的 8 位邀请码字符');
  assert.deepEqual(dl.backspace(some, 2), { boxes: ['A', '', '', '', '', '', '', ''], focus: 1 });
  assert.deepEqual(dl.backspace(some, 1), { boxes: ['A', '', '', '', '', '', '', ''], focus: 1 });
  assert.equal(dl.codeComplete('AB2CD3EF'.split('')), true);
  assert.equal(dl.codeComplete('AB2CD3E'.split('')), false);
});

test('group summary: devices merge by id across hosts, sorted by pairing time', () => {
  const answers = [
    { slot: 1, ok: true, data: { groupId: 'g1', relay: { domain: 'r' }, hosts: [{ slot: 1, added: 5 }, { slot: 2, added: 9 }],
      devices: [{ id: 'b', name: '手机', seen: 10, created: 300 }, { id: 'c', name: '平板', seen: 0 }] } },
    { slot: 2, ok: true, data: { groupId: 'g1', hosts: [{ slot: 2, added: 7 }],
      devices: [{ id: 'b', name: '另一个名', seen: 50, created: 200, hostApp: true }, { id: 'a', name: '浏览器', created: 200 }] } },
    { slot: 3, ok: false, error: '电脑未连接' },
  ];
  const g = dl.mergeGroupAnswers(answers);
  assert.deepEqual(g.devices.map((d) => [d.id, d.name, d.seen, d.created, d.hostApp, d.slots]), [
    ['a', '浏览器', undefined, 200, false, [2]],
    ['b', '手机', 50, 200, true, [1, 2]],
    ['c', '平板', 0, undefined, false, [1]],
  ]);
  assert.equal(g.groupId, 'g1');
  assert.deepEqual([...g.added], [[1, 5], [2, 9]]);
  assert.equal(g.error, '');
  assert.equal(dl.mergeGroupAnswers([{ slot: 1, ok: false, error: '需要更新' }, { slot: 2, ok: false, error: 'x' }]).error, '需要更新');
  assert.equal(dl.mergeGroupAnswers([], { anyOnline: false }).error, '电脑未连接');
});

const code = (p) => 'vesk-device:' + Buffer.from(JSON.stringify(p)).toString('base64url');

test('remote computer code: shape, expiry and name', () => {
  const key = { x: 'AAAA', y: 'BBBB' };
  const box = 'abcdefghijklmnopqrstuvwx1z';
  const good = { v: 1, box: 'abcdefghijklmnopqrstuvwx23', key, name: '  办公室的电脑'.padEnd(60, '机'), exp: 2000 };
  const r = dl.parseDeviceCode(code(good), 1000);
  assert.equal(r.ok, true);
  assert.equal([...r.name].length, 40);
  assert.equal(dl.parseDeviceCode(code({ ...good, name: '' }), 1000).name, '新设备');
  assert.equal(dl.parseDeviceCode(code(good), 3000).error, '二维码已过期，请刷新后重扫');
  const bad = '请扫描 Vesk 显示的二维码';
  for (const p of [{ ...good, v: 2 }, { ...good, box }, { ...good, box: 'ABCDEFGHIJKLMNOPQRSTUVWX23' }, { ...good, key: { x: 'A' } }]) {
    assert.equal(dl.parseDeviceCode(code(p), 1000).error, bad, JSON.stringify(p));
  }
  assert.equal(dl.parseDeviceCode('vesk-device:%%%', 1000).error, bad);
  assert.equal(dl.parseDeviceCode('vesk-pair:abc', 1000).error, bad);
});

test('sealed box: python3-cryptography opens it with the computer key', { skip: !hasPyCrypto() }, async () => {
  const { subtle } = globalThis.crypto;
  const pair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const pub = await subtle.exportKey('jwk', pair.publicKey);
  const priv = await subtle.exportKey('jwk', pair.privateKey);
  const invites = [{ slot: 1, info: 'vesk-pair:abc', expires: 123 }, { slot: 2, info: 'vesk-pair:def 中文', expires: 456 }];
  const boxed = await dl.sealForComputer({ x: pub.x, y: pub.y }, invites);
  assert.deepEqual(Object.keys(boxed).sort(), ['ct', 'eph', 'iv', 'salt', 'tag']);
  for (const k of ['ct', 'iv', 'salt', 'tag']) assert.match(boxed[k], /^[A-Za-z0-9_-]+$/);
  assert.equal(Buffer.from(boxed.tag, 'base64url').length, 16);
  const out = execFileSync('/usr/bin/python3', [new URL('../testing/open_box.py', import.meta.url).pathname], { input: JSON.stringify({ d: priv.d, box: boxed }) });
  assert.deepEqual(JSON.parse(out), { v: 1, hosts: invites });
});

function hasPyCrypto() {
  try { execFileSync('/usr/bin/python3', ['-c', 'import cryptography']); return true; } catch { return false; }
}

test('profile: the newest copy shows; on a tie an online host, and requests go to a host that is up', () => {
  const host = (slot, up, p, denied = false) => ({ slot, up, denied, overview: p ? { profile: p } : null });
  const a = { name: '甲', fallbackName: 'alice', avatar: 'builtin:fox', updatedAt: 100 };
  const b = { name: '乙', fallbackName: 'bob', avatar: 'builtin:owl', updatedAt: 100 };
  let p = acc.pickProfile([host(1, false, a), host(2, true, b)], { main: 1, root: 1 });
  assert.deepEqual([p.name, p.slot], ['乙', 2]);
  p = acc.pickProfile([host(1, false, { ...a, updatedAt: 200 }), host(2, true, b)], { main: 1, root: 1 });
  assert.deepEqual([p.name, p.slot], ['甲', 2], 'a newer copy on an offline host shows; its changes go to one that is up');
  p = acc.pickProfile([host(1, true, a), host(2, true, b)], { main: 2, root: 1 });
  assert.equal(p.name, '乙', 'both up: the main host wins the tie');
  p = acc.pickProfile([host(1, true, { updatedAt: 1, fallbackName: '' })], { root: 1 });
  assert.deepEqual([p.displayName, p.avatar, p.recent], ['未命名', acc.DEFAULT_AVATAR, [acc.DEFAULT_AVATAR]]);
  p = acc.pickProfile([host(1, true, { ...a, updatedAt: 999 }, true), host(2, true, b)], { root: 1 });
  assert.equal(p.name, '乙', 'a host that refuses this device does not count');
});

test('account: a group that never enrolled has no plan to show, whatever its identity says', () => {
  const state = (group, hostList = [{ slot: 1, up: true, overview: {} }]) =>
    acc.resolveAccountState({ group, hostList, usage: null, canPair: true, rootHasOverview: true, deviceName: '这台电脑' });
  const cases = [
    ['a local identity', { identity: { kind: 'local' } }, false],
    ['no identity', { identity: null }, false],
    ['a personal identity', { identity: { kind: 'personal' } }, true],
    ['an organisation', { identity: { kind: 'Org ' } }, true],
    ['a relay in the summary', { identity: { kind: 'local' }, relay: { domain: 'r.example' } }, true],
  ];
  for (const [what, group, enrolled] of cases) {
    const st = state(group);
    assert.equal(st.enrolled, enrolled, what);
    assert.equal(st.canEnrollHere, !enrolled, what);
  }
  const local = state({ identity: { kind: 'local' } });
  assert.deepEqual([local.mobileHomeSubItems, local.heroSubItems], [['这台电脑'], ['仅局域网连接']]);
  assert.equal(state({ identity: { kind: 'local' } }, [{ slot: 1, up: true, overview: { relay: true } }]).enrolled, true, 'a host that reports a relay');
});

test('shuffle: fresh candidates first, then any other than the current', () => {
  const batch = [{ id: 'x' }, { id: 'y' }, { id: 'z' }];
  assert.equal(acc.nextAvatar(batch, 'x', new Set(['x'])), 'y');
  assert.equal(acc.nextAvatar(batch, 'x', new Set(['x', 'y', 'z'])), null);
  assert.equal(acc.anyOtherAvatar(batch, 'x'), 'y');
  assert.equal(acc.anyOtherAvatar([{ id: 'x' }], 'x'), null);
});

test('usage: byte formatting, plan pill, expiry and reset texts', () => {
  const cases = [[0, '0 MB'], [-5, '0 MB'], ['x', '0 MB'], [64000, '64 KB'], [10, '1 KB'], [400000, '0.4 MB'],
    [999999, '1 MB'], [1000000, '1 MB'], [12400000, '12.4 MB'], [12000000, '12 MB'], [99990000, '100 MB'],
    [999500000, '1 GB'], [2450000000, '2.45 GB'], [1e9, '1 GB'], [123456000000, '123.5 GB']];
  for (const [b, want] of cases) assert.equal(ru.formatTrafficDecimal(b), want, String(b));
  const now = Date.UTC(2026, 5, 10, 12);
  const h = 3600;
  const reset = (sec) => ru.formatTrafficResetText({ trafficResetAt: now / 1000 + sec }, now);
  assert.deepEqual([reset(-10), reset(0.5 * h), reset(1.2 * h), reset(23.5 * h), reset(24 * h), reset(49 * h)],
    ['即将重置', '即将重置', '2 小时后重置', '24 小时后重置', '1 天后重置', '3 天后重置']);
  assert.equal(ru.formatTrafficResetText({ to: new Date(now + 3 * 86400e3).toISOString() }, now), '3 天后重置');
  assert.equal(ru.formatTrafficResetText({}, now), '');
  const sec = (y, m, d) => new Date(y, m - 1, d, 12).getTime() / 1000;
  assert.equal(ru.formatPlanExpiry(sec(2026, 8, 3), now), '08-03 到期');
  assert.equal(ru.formatPlanExpiry(sec(2027, 1, 9), now), '2027-01-09 到期');
  assert.equal(ru.formatPlanExpiry(0, now), '');
  assert.deepEqual(['ultra', 'PRO', ' free ', 'gold', ''].map(ru.normalizeRemotePlan), ['ultra', 'pro', 'free', '', '']);
  assert.equal(ru.hasSupportedRemoteUsage({ freshness: 'unsupported', plan: 'pro' }), false);
  assert.equal(ru.hasSupportedRemoteUsage({ freshness: 'ready', remoteBytes: 0 }), true);
  assert.equal(ru.hasSupportedRemoteUsage({ freshness: 'ready' }), false, 'an old relay is no free plan');
  assert.deepEqual([ru.trafficLevel(1, 1e9), ru.trafficLevel(8e8, 1e9), ru.trafficLevel(96e7, 1e9), ru.trafficLevel(5e9, 1e9)],
    [{ pct: 2, state: '' }, { pct: 80, state: 'warn' }, { pct: 96, state: 'over' }, { pct: 100, state: 'over' }]);
  assert.equal(ru.trafficLevel(5, 0), null);
});

test('usage refresh: loading twice then ready retries twice; unavailable keeps the last figures', async () => {
  const hostsMod = await import('../hosts/hosts.js');
  const e = hostsMod.entry(1);
  Object.assign(e, { up: true, denied: false, overview: { relay: { domain: 'r' } } });
  hostsMod.setRootSlot(1);
  const answers = [];
  const timers = [];
  let asked = 0;
  ru.useRemoteUsageDeps({ request: async () => { asked++; return answers.shift(); }, timer: (fn, ms) => { timers.push({ fn, ms }); return timers.length; } });
  const run = async () => { while (timers.length) { const t = timers.shift(); t.fn(); await new Promise((r) => setTimeout(r, 0)); } };
  answers.push({ freshness: 'loading' }, { freshness: 'loading' }, { freshness: 'ready', plan: 'pro', remoteBytes: 5 });
  await ru.refreshRemoteUsage({ groupId: 'g' });
  const delays = timers.map((t) => t.ms);
  await run();
  assert.equal(asked, 3);
  assert.deepEqual(delays, [1200]);
  assert.equal(ru.getCachedRemoteUsage('g').plan, 'pro');
  // A fresh entry within 60 s is not asked again; "unavailable" keeps it.
  await ru.refreshRemoteUsage({ groupId: 'g' });
  assert.equal(asked, 3);
  answers.push({ freshness: 'unavailable' });
  await ru.refreshRemoteUsage({ groupId: 'g', force: true });
  assert.equal(ru.getCachedRemoteUsage('g').remoteBytes, 5);
  // At most two retries however long it keeps loading.
  answers.push(...Array(5).fill({ freshness: 'loading' }));
  asked = 0;
  await ru.refreshRemoteUsage({ groupId: 'g2', force: true });
  await run();
  assert.equal(asked, 3);
  // A passed reset time makes a fresh entry stale.
  answers.push({ freshness: 'ready', plan: 'free', remoteBytes: 1, trafficResetAt: Date.now() / 1000 - 1 });
  await ru.refreshRemoteUsage({ groupId: 'g3', force: true });
  answers.push({ freshness: 'ready', plan: 'free', remoteBytes: 2 });
  asked = 0;
  await ru.refreshRemoteUsage({ groupId: 'g3' });
  assert.equal(asked, 1);
  // An old service: 501 hides the display.
  ru.useRemoteUsageDeps({ request: async () => { throw Object.assign(new Error('x'), { status: 501 }); } });
  await ru.refreshRemoteUsage({ groupId: 'g4' });
  assert.deepEqual(ru.getCachedRemoteUsage('g4'), { freshness: 'unsupported' });
});

test('menus: right-aligned under the anchor, kept 12 px inside, above it when there is no room below', () => {
  const a = (left, top, w = 80, hgt = 30) => ({ left, top, right: left + w, bottom: top + hgt });
  // [anchor, menu w × h, window w × h, want]
  const cases = [
    [a(500, 100), 200, 150, 1000, 800, { left: 380, top: 136 }],
    [a(20, 100), 200, 150, 1000, 800, { left: 12, top: 136 }],
    [a(900, 700), 200, 150, 1000, 800, { left: 780, top: 544 }],
    [a(990, 100, 40), 200, 150, 1000, 800, { left: 788, top: 136 }],
    [a(500, 40), 200, 900, 1000, 800, { left: 380, top: 12 }],
  ];
  for (const [anchor, w, hgt, vw, vh, want] of cases) assert.deepEqual(ui.placeBelow(anchor, w, hgt, vw, vh), want, JSON.stringify(anchor));
});

// Notices and the user bar build their nodes, then find no element of the
// page to show them in.
function fakeDocument() {
  const node = () => ({ dataset: {}, style: {}, setAttribute() {}, append() {}, addEventListener() {}, removeEventListener() {} });
  globalThis.document ??= { getElementById: () => null, createElement: node, createElementNS: node, createTextNode: node };
  globalThis.Node ??= class {};
}

test('devices across hosts: renamed where online, the whole removal fails when one host refuses', async () => {
  fakeDocument();
  const hostsMod = await import('../hosts/hosts.js');
  const dev = await import('./devices.js');
  for (const [slot, up, name] of [[1, true, '书房'], [2, false, '客厅'], [3, true, '公司']]) {
    Object.assign(hostsMod.entry(slot), { up, denied: false, name, overview: {} });
  }
  const asked = [];
  let refuse = new Set();
  dev.useDevicesRequest(async (path, body, slot) => {
    asked.push([path, slot]);
    if (refuse.has(slot)) throw Object.assign(new Error('设备不存在'), { status: 404 });
    return { ok: true };
  });
  const summary = () => ({ groupId: '', devices: [{ id: 'd1', name: '旧名', slots: [1, 2, 3] }] });
  dev.setGroupInfo(summary());
  // The offline host is not asked; a success anywhere takes the name.
  assert.equal(await dev.renameEntry('device', 'd1', '  新名字  '), true);
  assert.deepEqual(asked, [['/api/device/rename', 1], ['/api/device/rename', 3]]);
  assert.equal(dev.groupInfo().devices[0].name, '新名字');
  asked.length = 0;
  refuse = new Set([1, 3]);
  assert.equal(await dev.renameEntry('device', 'd1', '再改'), false);
  assert.equal(dev.groupInfo().devices[0].name, '新名字', 'every online host refused: the name stays');
  refuse = new Set([1]);
  assert.equal(await dev.renameEntry('device', 'd1', '再改'), true);
  assert.equal(dev.groupInfo().devices[0].name, '再改');

  // Removal: the hosts that removed it drop out of its slots, one refusal
  // fails the whole and the device stays listed.
  refuse = new Set([3]);
  asked.length = 0;
  assert.equal(await dev.removeEntry('device', 'd1'), false);
  assert.deepEqual(asked, [['/api/device/remove', 1], ['/api/device/remove', 3]]);
  assert.deepEqual(dev.groupInfo().devices[0].slots, [2, 3]);
  refuse = new Set();
  assert.equal(await dev.removeEntry('device', 'd1'), true);
  assert.deepEqual(dev.groupInfo().devices, []);
  // Nothing online that knows it: nothing is sent and it fails.
  dev.setGroupInfo({ groupId: '', devices: [{ id: 'd2', name: '平板', slots: [2] }] });
  asked.length = 0;
  assert.equal(await dev.removeEntry('device', 'd2'), false);
  assert.equal(await dev.renameEntry('device', 'd2', '别的'), false);
  assert.deepEqual(asked, []);
  dev.useDevicesRequest(null);
});

test('profile: a new copy goes to hosts whose copy is not newer, each keeping its own default name; an avatar that will not load says so', async () => {
  fakeDocument();
  const hostsMod = await import('../hosts/hosts.js');
  const prof = await import('./profile.js');
  const copy = (name, fallbackName, updatedAt) => ({ name, fallbackName, avatar: 'builtin:fox', recent: ['builtin:fox'], updatedAt });
  Object.assign(hostsMod.entry(11), { up: true, denied: false, overview: { profile: copy('甲', 'alice', 100) } });
  Object.assign(hostsMod.entry(12), { up: false, denied: false, overview: { profile: copy('乙', 'bob', 50) } });
  Object.assign(hostsMod.entry(13), { up: true, denied: false, overview: { profile: copy('丙', 'carol', 900) } });
  prof.applyProfile(11, copy('新名', 'alice', 300));
  assert.deepEqual([11, 12, 13].map((s) => [hostsMod.entry(s).overview.profile.name, hostsMod.entry(s).overview.profile.fallbackName]),
    [['新名', 'alice'], ['新名', 'bob'], ['丙', 'carol']]);

  let calls = 0;
  prof.useAvatarFetch(async () => { calls++; return new Response('', { status: 401 }); });
  await assert.rejects(prof.loadAvatarData('builtin:owl', 11), /无法加载头像/);
  prof.useAvatarFetch(async () => new Response(new Uint8Array(0), { status: 200 }));
  await assert.rejects(prof.loadAvatarData('builtin:owl', 11), /头像内容为空/);
  assert.equal(calls, 1, 'without a device key there is no renewal to retry after');
});
