// The relay administration's pure rules: formats, the monotone curve, the
// request layer, permissions, dialog checks, the invite guide, the entry's
// host list and the pages' figures.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

const f = await import('./format.js');
const api = await import('./api.js');
const charts = await import('./charts.js');
const modals = await import('./modals.js');
const app = await import('./app.js');
const traffic = await import('./page_traffic.js');
const users = await import('./page_users.js');
const voice = await import('./page_voice.js');
const devices = await import('./page_devices.js');
const overview = await import('./page_overview.js');
const entry = await import('../settings/relay_admin.js');

test('formats: bytes, percents, changes, counts, durations', () => {
  const cases = [
    [f.bytes(999), '999 B'], [f.bytes(1000), '1.00 KB'], [f.bytes(123456789), '123 MB'], [f.bytes(0), '0 B'],
    [f.bytes(15500), '15.5 KB'], [f.bytes(999999), '1.00 MB'], [f.bytes(999.6), '1.00 KB'], [f.bytes(99999), '100 KB'],
    [f.bytes(9999), '10.0 KB'], [f.bytes(999999999999999), '1000 TB'], [f.bytes(2.5e12), '2.50 TB'], [f.bytes(2500, { rate: true }), '2.50 KB/s'],
    [f.bytes(undefined), '暂无数据'], [f.bytes(NaN), '暂无数据'], [f.bytes(-1), '暂无数据'],
    [f.savedGB(0.004), '4.0 MB'], [f.savedGB(3.456), '3.46 GB'], [f.savedGB(12.34), '12.3 GB'],
    [f.percent(0.1234), '12.3%'], [f.percent(0.5, 0), '50%'], [f.percent(f.ratio(1, 0)), '暂无数据'], [f.percent(f.ratio(1, undefined)), '暂无数据'],
    [f.change(110, 100), '+10.0%'], [f.change(90, 100), '-10.0%'], [f.change(100.04, 100), '0.0%'], [f.change(5, 0), null], [f.change(5, undefined), null],
    [f.int(1234567.4), '1,234,567'], [f.int(null), '暂无数据'],
    [f.minutes(90), '1.5'], [f.perCall(90, 4), '22.5 秒'], [f.perCall(90, 0), '暂无数据'],
    [f.uptime(30), '1 分钟'], [f.uptime(0), '1 分钟'], [f.uptime(3599), '59 分钟'], [f.uptime(3600 + 120), '1 小时 2 分钟'],
    [f.uptime(2 * 86400 + 5 * 3600 + 59), '2 天 5 小时'],
    [f.certificate(1000 + 10.5 * 86400, 1000), '剩余 10 天'], [f.certificate(1000 - 3 * 86400, 1000), '已过期 3 天'],
    [f.platformLabel('darwin'), 'Mac'], [f.platformLabel('windows'), 'Windows'], [f.platformLabel('linux-x64'), 'Linux'],
    [f.platformLabel('freebsd'), 'freebsd'], [f.platformLabel(''), '电脑'],
    [f.displayName({ remark: '', name: '', account: 'a1', groupId: 'g' }), 'a1'], [f.displayName({ remark: 'R', name: 'N' }), 'R'],
    [f.planOf('team').label, 'Free'], [f.roleLabel('org', ''), '组织管理员'], [f.roleLabel('org', '星河'), '星河'], [f.roleLabel('viewer'), '只读'],
    [f.hourRange(23), '23:00 – 00:00'], [f.hourRange(7), '07:00 – 08:00'],
    [f.auditLabel('/api/invites/revoke'), '撤销邀请码'], [f.auditLabel('custom.thing'), 'custom.thing'],
    [f.fullTime(Date.UTC(2027, 0, 2, 3, 4, 5) / 1000, 'UTC'), '2027/01/02 03:04:05'], [f.dateOnly(Date.UTC(2027, 0, 2) / 1000, 'UTC'), '2027-01-02'],
  ];
  cases.forEach(([got, want], i) => assert.equal(got, want, `case ${i}`));
});

test('formats: the window and its days end before the end moment', () => {
  const day = 86400;
  const from = Date.UTC(2027, 0, 4) / 1000;
  const week = { from, to: from + 7 * day, timezone: 'UTC', days: { '2027-01-05': { calls: 3 } } };
  assert.equal(f.windowText(week), '1月4日 – 1月10日');
  const days = f.dailySeries(week);
  assert.deepEqual(days.map((d) => d.short), ['01-04', '01-05', '01-06', '01-07', '01-08', '01-09', '01-10']);
  assert.deepEqual(days[1].data, { calls: 3 });
  assert.deepEqual(days[0].data, {});
  // The relay's own zone: midnight in Shanghai is 16:00 UTC the day before.
  const sh = { from: Date.UTC(2027, 0, 3, 16) / 1000, to: Date.UTC(2027, 0, 5, 16) / 1000, timezone: 'Asia/Shanghai' };
  assert.deepEqual(f.dailySeries(sh).map((d) => d.date), ['2027-01-04', '2027-01-05']);
  assert.equal(f.windowText(sh), '1月4日 – 1月5日');
  // Without a window: the map's days in order; a long window stops at 95 days plus the last.
  assert.deepEqual(f.dailySeries({ days: { '2027-01-02': {}, '2027-01-01': {} } }).map((d) => d.date), ['2027-01-01', '2027-01-02']);
  const long = f.dailySeries({ from, to: from + 200 * day, timezone: 'UTC' });
  assert.equal(long.length, 96);
  assert.equal(long.at(-1).date, f.dateOnly(from + 200 * day - 1, 'UTC'));
});

test('monotone curve: end tangents, sign changes, harmonic mean, two points', () => {
  const P = (...xy) => xy.map(([x, y]) => ({ x, y }));
  assert.deepEqual(charts.monotoneTangents(P([0, 0], [1, 1], [2, 0])), [1, 0, -1]);
  assert.deepEqual(charts.monotoneTangents(P([0, 0], [1, 0], [2, 5])), [0, 0, 5]);
  // Slopes 1 over a run of 1, then 2 over a run of 2 (rise 4).
  const t = charts.monotoneTangents(P([0, 0], [1, 1], [3, 5]));
  const w1 = 2 * 2 + 1;
  const w2 = 2 + 2 * 1;
  assert.ok(Math.abs(t[1] - (w1 + w2) / (w1 / 1 + w2 / 2)) < 1e-12);
  assert.deepEqual([t[0], t[2]], [1, 2]);
  assert.equal(charts.monotonePath(P([0, 0], [10, 5])), 'M0,0L10,5');
  const path = charts.monotonePath(P([0, 0], [3, 3], [6, 0]));
  assert.equal(path, 'M0,0C1,1 2,3 3,3C4,3 5,1 6,0');
  // Control points never overshoot a flat neighbour: a monotone run stays monotone.
  const rising = charts.monotoneTangents(P([0, 0], [1, 10], [2, 10.5], [3, 30]));
  assert.ok(rising.every((x) => x >= 0));
});

test('multi-part bar: gaps, least width, cut at the end', () => {
  assert.deepEqual(charts.segWidths([0, 0]), [0, 0]);
  const w = charts.segWidths([1000, 1, 0, 1]);
  assert.equal(w[2], 0);
  assert.equal(w[1], 6);
  // Parts pushed past the end by the least width are cut, never drawn beyond 1000.
  let x = 0;
  for (const v of charts.segWidths([1, 1, 1, 1, 1, 1, 1, 1000, 1, 1, 1]).filter(Boolean)) { assert.ok(x + v <= 1000 + 1e-9); x += v + 8; }
  assert.deepEqual(charts.segWidths([1, 3]).map(Math.round), [248, 744]);
});

test('requests: mutation bodies and query parameters', () => {
  const s = { revision: 7 };
  const cases = [
    ['/api/logout', { x: 1 }, {}], ['/api/login', { password: 'p' }, { password: 'p' }],
    ['/api/invites', { note: 'n' }, { note: 'n', revision: 7 }], ['/api/invites', { revision: 3 }, { revision: 3 }],
    ['/api/members/remark', undefined, { revision: 7 }],
  ];
  for (const [path, payload, want] of cases) assert.deepEqual(api.buildMutationBody(path, payload, s), want, path);
  assert.deepEqual(api.buildMutationBody('/api/invites', {}, null), {});
  assert.deepEqual(api.cleanQueryParams({ a: undefined, b: null, c: '', d: 0, e: false, f: 'x' }), { d: '0', e: 'false', f: 'x' });
  assert.equal(api.cleanQueryParams({ a: '' }), undefined);
  assert.equal(api.cleanQueryParams(undefined), undefined);
});

test('requests: the transport names the host endpoints and the selected slot', async () => {
  const sent = [];
  let slot = 2;
  const t = api.createVeskAdminTransport(async (path, body, s) => { sent.push([path, body, s]); return { ok: true }; }, () => slot);
  await t.get('/api/session');
  await t.get('/api/members', { period: 'thisWeek', hour: undefined });
  await t.get('/api/audit', { q: '' });
  await t.post('/api/login', { password: 'pw', name: 'evil' });
  await t.post('/api/login', {});
  slot = 3;
  await t.post('/api/logout', { revision: 1 });
  await t.post('/api/invites', { note: 'n', revision: 4 });
  assert.deepEqual(sent, [
    ['/api/relay-admin/session', undefined, 2],
    ['/api/relay-admin/query', { path: '/api/members', query: { period: 'thisWeek' } }, 2],
    ['/api/relay-admin/query', { path: '/api/audit' }, 2],
    ['/api/relay-admin/login', { password: 'pw' }, 2],
    ['/api/relay-admin/login', { password: '' }, 2],
    ['/api/relay-admin/logout', {}, 3],
    ['/api/relay-admin/mutate', { path: '/api/invites', body: { note: 'n', revision: 4 } }, 3],
  ]);
  assert.equal(t.lockedStatus, 423);
});

test('requests: failures become texts by status; 423 unlocks unless skipped; revisions follow answers', async () => {
  const fail = (status, data, message = 'x') => Object.assign(new Error(message), { status, data });
  const cases = [
    [400, null, '参数格式不正确，请检查输入后重试'], [401, null, '登录会话已失效，请重新登录'], [403, null, '无权执行此操作或复核口令不正确'],
    [404, null, '目标记录不存在'], [405, null, '请求方法不支持'], [409, null, '数据已更新，请核对后重试'], [423, null, '管理会话已锁定，请输入口令解锁'],
    [429, null, '操作过于频繁，请稍后再试'], [502, null, '暂时无法连接远程管理服务，请稍后重试'], [503, null, '远程服务暂不可用，请稍后再试'],
    [418, null, '请求失败（状态码 418）'], [403, { error: '口令、凭证或权限无效' }, '口令、凭证或权限无效'],
  ];
  for (const [status, data, want] of cases) {
    const c = api.createApiClient({ get: async () => { throw fail(status, data); } }, () => null, () => {}, () => {});
    await assert.rejects(c.get('/api/x'), (e) => e instanceof api.ApiError && e.status === status && e.message === want && e.data === data, `${status}`);
  }
  const net = api.createApiClient({ get: async () => { throw new Error('无法连接到 Vesk，请检查网络后重试'); } }, () => null);
  await assert.rejects(net.get('/api/x'), { message: '无法连接到 Vesk，请检查网络后重试', status: 0 });
  const bare = api.createApiClient({ get: async () => { throw {}; } }, () => null);
  await assert.rejects(bare.get('/api/x'), { message: '请求失败，请检查网络连接' });

  let unlocks = 0;
  const locked = api.createApiClient({ get: async () => { throw fail(423); }, post: async () => { throw fail(423); } }, () => null, () => unlocks++);
  await assert.rejects(locked.get('/api/members'));
  await assert.rejects(locked.post('/api/login', {}, { skipAuthHook: true }));
  await assert.rejects(locked.get('/api/session', null, { skipAuthHook: true }));
  assert.equal(unlocks, 1);

  const session = { revision: 1, statsEnabled: false };
  const bodies = [];
  const ok = api.createApiClient({ post: async (p, b) => { bodies.push(b); return { ok: true, revision: 9, statsEnabled: true }; } },
    () => session, null, (r, s) => { session.revision = r; if (s !== undefined) session.statsEnabled = s; });
  await ok.post('/api/stats/toggle', { enabled: true });
  await ok.post('/api/stats/toggle', { enabled: false });
  assert.deepEqual(bodies.map((b) => b.revision), [1, 9]);
  assert.equal(session.statsEnabled, true);
});

test('permissions by role', () => {
  const cases = [
    [{ role: 'admin', orgId: null }, { isAdmin: true, canWrite: true, canViewHealth: true, canCreateOrg: true, canManageHosts: true, canManageInvites: true, isViewer: false }],
    [{ role: 'admin', orgId: 'acme' }, { isAdmin: false, canWrite: true, canViewHealth: false, canCreateOrg: false, canManageHosts: false, canManageInvites: true }],
    [{ role: 'org', orgId: 'acme' }, { isAdmin: false, canWrite: true, canViewHealth: false, canViewInstance: false, canCreateOrg: false, canMoveMemberOrg: false, canManageOrgVoice: true }],
    [{ role: 'viewer', orgId: null }, { isViewer: true, isAdmin: false, canWrite: false, canViewHealth: true, canManageInvites: false, canEditRemark: false }],
    [null, { isAdmin: false, canWrite: false, isViewer: false }],
  ];
  for (const [s, want] of cases) {
    const p = f.permissionsOf(s);
    for (const [k, v] of Object.entries(want)) assert.equal(p[k], v, `${JSON.stringify(s)} ${k}`);
  }
  // The page is corrected to what the session may see.
  const st = { ...app.freshState(), page: 'traffic', trafficTab: 'health' };
  app.correctPage(st, f.permissionsOf({ role: 'org', orgId: 'acme' }));
  assert.equal(st.trafficTab, 'flow');
  assert.equal(app.correctPage({ page: 'nope' }, f.permissionsOf(null)).page, 'overview');
});

test('dialog checks before any request', () => {
  const forty = '备'.repeat(39) + '😀';
  assert.equal(modals.checkNote(forty), '');
  assert.equal(modals.checkNote(forty + 'x'), '备注不能超过 40 字');
  assert.equal(modals.checkNote(''), '');
  const ids = [['ab', true], ['a', false], ['Ab', false], ['1ab', false], ['a-b_9', true], ['a'.repeat(32), true], ['a'.repeat(33), false], ['', true], ['a b', false]];
  for (const [id, ok] of ids) assert.equal(modals.checkOrgId(id) === '', ok, id);
  assert.deepEqual(modals.checkHostKey('   ssh-ed25519 AAAAC3Nz host\n'), { key: 'ssh-ed25519 AAAAC3Nz host', error: '' });
  assert.equal(modals.checkHostKey('ssh-rsa AAAAB3 host').error, '请输入以 ssh-ed25519 开头的完整公钥');
  assert.equal(modals.checkHostKey('ssh-ed25519').error, '请输入以 ssh-ed25519 开头的完整公钥');
});

test('invite guide: 30 days, 90 days, a gift without a plan, an organisation', () => {
  const exp = Date.UTC(2027, 0, 8, 10, 0, 0) / 1000;
  const lines = (inv) => modals.buildInviteGuideText({ code: 'ABCD-EFGH', expiresAt: exp, ...inv }, 'UTC').split('\n');
  assert.deepEqual(lines({ giftDays: 30, giftPlan: 'ultra' }), ['Vesk 远程服务邀请码：ABCD-EFGH', '有效期至：2027/01/08 10:00:00',
    '在 Vesk 设置中打开「开通远程服务」，输入邀请码即可开通远程服务（30 天 Ultra 体验，含 10 GB 远程流量，同一网络与点对点直连免流）（7 天内单次有效）。']);
  assert.equal(lines({ giftDays: 90, giftPlan: 'pro' })[2],
    '在 Vesk 设置中打开「开通远程服务」，输入邀请码即可开通远程服务（含 90 天 Pro 体验，每 30 天 3 GB 远程流量，同一网络与点对点直连免流）（7 天内单次有效）。');
  assert.match(lines({ giftDays: 180 })[2], /含 180 天 Pro 体验，每 30 天 3 GB/);
  assert.equal(lines({ giftDays: 0, orgId: 'acme', orgName: '星河' })[2], '在 Vesk 设置中打开「开通远程服务」，输入邀请码即可加入组织「星河」并开通远程服务（7 天内单次有效）。');
  assert.match(lines({ orgId: 'acme' })[2], /加入组织「acme」/);
  assert.equal(modals.giftLine({ giftDays: 30 }), '会员权益：30 天 Pro 体验，含 3 GB 远程流量');
  assert.equal(modals.giftLine({ giftDays: 90, giftPlan: 'ultra' }), '会员权益：赠送 90 天 Ultra（每 30 天 10 GB 远程流量）');
});

test('entry: hosts offering administration, their order and badge', () => {
  const up = new Map([[1, { slot: 1, up: true, name: '书房' }], [2, { slot: 2, up: true, name: '主机' }], [3, { slot: 3, up: false }], [4, { slot: 4, up: true, denied: true }]]);
  const look = (s) => up.get(s);
  entry.resetRelayAdminState();
  entry.syncRelayAdminFromGroup([
    { slot: 1, answer: { relayAdmin: { enabled: true, authenticated: false, name: ' ', role: '' }, relay: { domain: ' relay.test ' } } },
    { slot: 2, answer: { relayAdmin: { enabled: true, authenticated: true, name: 'ops', role: 'org', orgId: 'acme' },
      identity: { orgId: 'other', orgName: '别家' }, relay: { orgId: 'acme', orgName: '星河' } } },
    { slot: 3, answer: { relayAdmin: { enabled: true } } },
    { slot: 4, answer: { relayAdmin: { enabled: true } } },
    { slot: 5, answer: { relayAdmin: { enabled: 'true' } } },
    { slot: 'x', answer: { relayAdmin: { enabled: true } } },
  ], look);
  const list = entry.relayAdminEntries(look);
  assert.deepEqual(list.map((e) => e.slot), [2, 1]);
  assert.deepEqual([list[1].name, list[1].role, list[1].domain, list[1].hostName, list[1].orgId], ['admin', 'admin', 'relay.test', '书房', null]);
  assert.deepEqual([list[0].orgName, list[0].hostName, list[0].authenticated], ['星河', '主机 #2', true]);
  assert.equal(entry.relayAdminBadgeLabel(list[0]), '星河');
  assert.equal(entry.relayAdminBadgeLabel(list[1]), '');
  assert.equal(entry.activeRelayAdmin(look).slot, 2);
  entry.setRelayAdminSlot(1);
  assert.equal(entry.activeRelayAdmin(look).slot, 1);
  // A host that stops offering it drops out; one that went down and was not asked too.
  up.get(1).up = false;
  entry.syncRelayAdminFromGroup([{ slot: 2, answer: { relayAdmin: { enabled: false } } }], look);
  assert.equal(entry.hasRelayAdmin(look), false);
  entry.resetRelayAdminState();
});

test('entry: where the organisation name comes from', async () => {
  const { setGroupSummary } = await import('../hosts/group_identity.js');
  const hostsBySlot = new Map([[1, { slot: 1, up: true, overview: { voice: { orgName: ' 北辰实验室 ' } } }], [2, { slot: 2, up: true }]]);
  const look = (s) => hostsBySlot.get(s);
  const ra = (orgId) => ({ enabled: true, name: 'ops', role: 'org', orgId });
  // [case, slot, answer, group summary, want]
  const cases = [
    ['identity first', 2, { relayAdmin: ra('acme'), identity: { orgId: 'acme', orgName: '星河' }, relay: { orgName: '别家' } }, null, '星河'],
    ['a source naming another organisation is skipped', 2, { relayAdmin: ra('acme'), identity: { orgId: 'other', orgName: '别家' }, relay: { orgId: 'acme', orgName: '星河' } }, null, '星河'],
    ['the host\'s voice organisation', 1, { relayAdmin: ra('lab'), identity: {}, relay: { orgId: 'x', orgName: '别家' } }, null, '北辰实验室'],
    ['the voice organisation of an identity of another organisation', 1, { relayAdmin: ra('lab'), identity: { orgId: 'x' } }, null, ''],
    ['no organisation: the group\'s owner', 2, { relayAdmin: ra(''), identity: {}, relay: {} }, { identity: { orgName: '南山工坊' } }, '南山工坊'],
  ];
  for (const [what, slot, answer, summary, want] of cases) {
    entry.resetRelayAdminState();
    setGroupSummary(summary);
    entry.syncRelayAdminFromGroup([{ slot, answer }], look);
    assert.equal(entry.relayAdminEntries(look)[0]?.orgName, want, what);
  }
  setGroupSummary(null);
  entry.resetRelayAdminState();
});

test('pages: donut rest, hour ranges, invite use rate, rankings and host order', () => {
  const rows = Array.from({ length: 7 }, (_, i) => ({ id: `u${i}`, wire: { in: i, out: 10 * i } }));
  const parts = traffic.donutParts(rows, 'member', (r) => r.id);
  assert.equal(parts.length, 6);
  assert.equal(parts[5].name, '其他 2 项');
  assert.equal(parts[5].value, 11);
  assert.equal(parts[0].value, 66);
  assert.equal(traffic.rowValue({ direct: { video: 1, sound: 2, files: 3 }, forward: { video: 4 } }, 'feature'), 10);
  const inv = users.inviteStats([{ status: 'used' }, { status: 'pending' }, { status: 'pending' }, { status: 'revoked' }]);
  assert.equal(f.wholePercent(inv.useRate), '25%');
  assert.equal(inv.pending, 2);
  const g = (id, seconds, calls) => ({ groupId: id, traffic: { seconds, calls } });
  assert.deepEqual(voice.voiceRanking([g('a', 0, 0), g('b', 60, 1), g('c', 60, 5), g('d', 10, 9)], 'minutes').map((x) => x.groupId), ['c', 'b', 'd']);
  assert.deepEqual(voice.voiceRanking([g('b', 60, 1), g('c', 60, 5), g('d', 10, 9)], 'calls').map((x) => x.groupId), ['d', 'c', 'b']);
  assert.deepEqual(voice.orgState({ configured: true, enabled: true, tested: true }), ['已连通', 'ok']);
  assert.deepEqual(voice.orgState({ configured: false, enabled: true }), ['未配置', 'off']);
  const members = { members: [{ userId: 'u', groups: [{ groupId: 'g', hosts: [
    { hostId: 'a', slot: 2, online: false, traffic: { wire: { in: 900 } } }, { hostId: 'b', slot: 3, online: true, traffic: { wire: { in: 1 } } },
    { hostId: 'c', slot: 1, online: false, traffic: { wire: { in: 900 } } }] }] }] };
  assert.deepEqual(devices.collectHosts(members).map((e) => e.host.hostId), ['b', 'c', 'a']);
  assert.deepEqual(overview.dayLabels(Array.from({ length: 9 }, (_, i) => ({ short: `d${i}` }))), ['d0', '', 'd2', '', 'd4', '', 'd6', '', 'd8']);
  assert.equal(overview.pickSamples(Array.from({ length: 100 }, (_, i) => i), 48).length, 48);
  assert.equal(overview.currentOf({ current: {}, history: [{ cpu: 0.2 }, { cpu: 0.4 }, {}] }, 'cpu'), 0.4);
  const lk = app.buildLookups(members.members.concat([{ userId: 'v', groups: [{ groupId: 'h', remark: '小王', hosts: [{ hostId: 'x', slot: 4, platform: 'darwin' }] }] }]));
  assert.equal(lk.users.get('v'), '小王');
  assert.equal(lk.hosts.get('h/x'), '小王 Mac #4');
});

test('page requests: periods, traffic filters and the lookup fetch', () => {
  const st = { ...app.freshState(), page: 'traffic', hour: 0, hostFilter: { groupId: 'g', hostId: 'h' } };
  const r = app.pageRequests(st, 'Asia/Shanghai', true);
  assert.deepEqual(r[0], ['/api/traffic', { period: 'thisWeek', tz: 'Asia/Shanghai', by: 'member', scope: 'remote', hour: 0, groupId: 'g', hostId: 'h' }, 'traffic']);
  assert.equal(r[1][0], '/api/members');
  assert.equal(r[1][4], true);
  assert.equal(app.pageRequests({ ...st, hour: null }, 'UTC', false).length, 1);
  assert.deepEqual(app.pageRequests({ ...st, trafficTab: 'audit' }, 'UTC', true), [['/api/audit', null, 'audit', 'items']]);
  assert.deepEqual(app.pageRequests({ ...st, page: 'overview' }, 'UTC', true).map((x) => [x[0], !!x[4]]), [['/api/overview', false], ['/api/invites', true]]);
});
