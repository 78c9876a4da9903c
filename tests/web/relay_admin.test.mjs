// Relay administration against the real service: `vesk serve` enrolled with
// the fake relay (tunnel user "vesktunnel") and bound to a console account
// with `vesk relay-admin login`; the fake's console model answers the pages
// and applies the change rules. Screenshots at desktop, 860 px and phone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeRelay } from '../support/fake_relay/fake_relay.mjs';
import { binary, DESKTOP, launchBrowser, openDrawer, pairedPage, PHONE, shots, startService, until, WIDE } from './service.mjs';

const TABLET = { width: 860, height: 900 };
const env = { dir: '', relay: null, svc: null, browser: null };

before(async () => {
  env.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-relay-admin-'));
  env.relay = await startFakeRelay(path.join(env.dir, 'relay'));
  const entryDoc = { instanceId: 'inst-fake', v: 2, host: '127.0.0.1', port: env.relay.sshPort, hostKey: env.relay.hostKey };
  await env.relay.control('POST', '/https', { path: '/enroll-entry.json', status: 200, body: JSON.stringify(entryDoc) });
  await env.relay.control('POST', '/enroll', { invites: ['ABCDEFGH'] });
  await env.relay.control('POST', '/admin', { accounts: { admin: { password: 's3cret', role: 'admin' },
    ops: { password: 'orgpw', role: 'org', orgId: 'acme' } } });
  await env.relay.control('POST', '/console', {});
  env.svc = await startService({ env: { SSL_CERT_FILE: env.relay.caFile,
    VESK_ENROLL_ENTRY_URL: `https://127.0.0.1:${env.relay.httpsPort}/enroll-entry.json` } });
  await env.svc.cli(['relay', 'enroll', '--invite', 'abcd-efgh']);
  env.browser = await launchBrowser();
});
after(async () => {
  await env.browser?.close();
  await env.svc?.stop();
  await env.relay?.stop();
  fs.rmSync(env.dir, { recursive: true, force: true });
});

const bind = (name, password) => execFileSync(binary, ['relay-admin', 'login', '--name', name], { env: env.svc.env, input: `${password}\n` }).toString();
const consoleLog = async () => (await env.relay.state()).log.filter((e) => e.command === 'admin').map((e) => JSON.parse(e.stdin));
const changes = async () => (await consoleLog()).filter((r) => r.method === 'POST' && !['/api/login', '/api/logout'].includes(r.path));

// The relayAdmin member of the group summary, read from the real route when
// it carries one, else from the host's own status (the admin socket).
async function groupAnswer(route) {
  const real = await route.fetch().catch(() => null);
  const body = real?.ok() ? await real.json().catch(() => null) : null;
  if (body?.relayAdmin) return route.fulfill({ response: real });
  const status = (await env.svc.admin('GET', '/local/relay-admin/status')).json;
  const relay = (await env.svc.admin('GET', '/api/relay')).json;
  return route.fulfill({ json: { ...(body || {}), hosts: body?.hosts || [], devices: body?.devices || [], relayAdmin: status,
    relay: { domain: relay?.domain || 'relay.test' }, identity: {} } });
}

async function openPage(viewport = DESKTOP, options = {}) {
  const p = await pairedPage(env.browser, env.svc, { viewport, acceptDownloads: true, ...options });
  p.requests = [];
  p.page.on('request', (r) => p.requests.push(r.url()));
  await p.page.route('**/h/*/api/group', groupAnswer);
  return p;
}

async function openAdmin(page) {
  await page.click('#settingsBtn');
  await page.locator('#settingsNav .set-tab', { hasText: '管理后台' }).click();
  await page.waitForSelector('.relay-admin-host');
}
const adminEntry = (page) => page.locator('#settingsNav .set-tab', { hasText: '管理后台' });
const inAdmin = (page) => page.locator('.relay-admin-host');
const toastText = (page) => page.locator('.relay-admin-host .ra-toast');
const nav = (page, label) => inAdmin(page).locator('.ra-nav-item', { hasText: label }).click();
const tab = (page, name, key) => inAdmin(page).locator(`[data-tabs="${name}"] .ra-tab[data-key="${key}"]`).click();
const waitText = (page, text, sel = '.ra-page') => inAdmin(page).locator(sel, { hasText: text }).first().waitFor();

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  const size = page.viewportSize();
  for (const [label, vp] of [['desktop', DESKTOP], ['860', TABLET], ['phone', PHONE]]) {
    await page.setViewportSize(vp);
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shots, `relay-admin-${name}-${label}.png`) });
  }
  await page.setViewportSize(size);
}

// Every element of the overlay, charts included, without a style attribute.
const styledElements = (page) => page.evaluate(() => {
  const root = document.querySelector('.relay-admin-host')?.shadowRoot;
  return root ? [...root.querySelectorAll('*')].filter((e) => e.hasAttribute('style')).map((e) => e.tagName) : ['no overlay'];
});

test('no host offers administration: no entry and nothing under relay_admin/ is loaded', async () => {
  const { ctx, page, requests, errors } = await openPage();
  try {
    await page.click('#settingsBtn');
    await page.locator('#settingsNav .set-tab[data-tab="general"]').waitFor();
    await page.waitForTimeout(800);
    assert.equal(await adminEntry(page).count(), 0);
    assert.deepEqual(requests.filter((u) => u.includes('/relay_admin/')), []);
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

test('the administrator: unlock, every page and sub-tab, quick switching, lock, export', async () => {
  assert.match(bind('admin', 's3cret'), /"name":"admin"/);
  const { ctx, page, errors } = await openPage();
  try {
    await page.click('#settingsBtn');
    await adminEntry(page).waitFor();
    assert.equal(await page.locator('.relay-admin-overlay').count(), 0);
    await adminEntry(page).click();
    // Its own shadow root with its two sheets; the unlocked host opens on the overview.
    const sheets = await page.evaluate(() => [...document.querySelector('.relay-admin-host').shadowRoot.querySelectorAll('link')].map((l) => l.href.split('/').pop()));
    assert.deepEqual(sheets, ['tokens.css', 'styles.css']);
    assert.equal(await page.locator('.relay-admin-overlay[aria-modal="true"][aria-label="管理后台"]').count(), 1);
    await waitText(page, '在线主机');
    await waitText(page, '离线重连');
    // Reconnect shares of 0.3 and 0.25: only the first bar is in the warning colour.
    assert.equal(await inAdmin(page).locator('.ra-rc').count(), 3);
    assert.deepEqual(await inAdmin(page).locator('.ra-rc').evaluateAll((cards) => cards.map((c) => !!c.querySelector('rect.warn'))), [true, false, false]);

    // Lock, a wrong password, the right one.
    await inAdmin(page).locator('[data-act="lock"]').click();
    await inAdmin(page).getByText('解锁管理后台', { exact: true }).first().waitFor();
    await shot(page, 'unlock');
    await inAdmin(page).locator('input[name=password]').fill('wrong');
    await inAdmin(page).locator('.ra-unlock-form button[type=submit]').click();
    await inAdmin(page).getByText('管理口令不正确，请重试').waitFor();
    await inAdmin(page).locator('input[name=password]').fill('s3cret');
    await inAdmin(page).locator('.ra-unlock-form button[type=submit]').click();
    await toastText(page).filter({ hasText: '欢迎回来，admin' }).waitFor();
    await waitText(page, '版本与平台');
    await shot(page, 'overview');
    // The daily traffic axis starts at a bare 0; daily minutes keep their decimal.
    const axis = await inAdmin(page).locator('.ra-chart-box.area text.ra-axis').allTextContents();
    assert.ok(axis.includes('0') && !axis.includes('0M'), axis.join(' '));
    const minutes = await inAdmin(page).locator('.ra-chart-box.bars text.ra-val').allTextContents();
    assert.ok(minutes.length && minutes.every((v) => /^\d+\.\d$/.test(v)), minutes.join(' '));
    assert.match(await inAdmin(page).locator('.ra-readout', { hasText: '分钟' }).first().textContent(), /^峰值 \d+\.\d 分钟$/);

    // A page whose answer never came: its error (none for a refused device,
    // which the host list handles), no endless loading card and no figures
    // made up from nothing.
    for (const [status, error] of [[502, '暂时无法连接远程管理服务，请稍后重试'], [401, null]]) {
      let refused = 0;
      await page.route('**/h/*/api/relay-admin/query', (route) => (route.request().postDataJSON()?.path === '/api/members'
        ? (refused++, route.fulfill({ status, json: {} })) : route.continue()));
      await nav(page, '用户');
      if (error) await inAdmin(page).locator('.ra-error', { hasText: error }).waitFor();
      // Gone once the load ended, not at some later redraw.
      await until(() => refused > 0, `${status}: the member list refused`);
      await page.waitForTimeout(800);
      assert.equal(await inAdmin(page).locator('.ra-loading').count(), 0, `${status}: the loading card gone after the failure`);
      assert.doesNotMatch(await inAdmin(page).locator('.ra-head').textContent(), /0 位用户|0\/0 台主机在线/);
      // Nor on the devices page: no host counts on its sub-tabs.
      await nav(page, '设备');
      if (error) await inAdmin(page).locator('.ra-error', { hasText: error }).waitFor();
      await page.waitForTimeout(800);
      assert.equal(await inAdmin(page).locator('[data-tabs="devices-tab"] .ra-badge').count(), 0, `${status}: no host counts without the list`);
      assert.doesNotMatch(await inAdmin(page).locator('.ra-head').textContent(), /共 0 台主机/);
      await page.unroute('**/h/*/api/relay-admin/query');
      await nav(page, '概览');
      await waitText(page, '版本与平台');
    }

    // Every page and sub-tab draws the fixture.
    const pages = [
      ['用户', null, '设计-林', 'users'], ['用户', ['users-tab', 'invites'], '#inv0a1b2', 'invites'],
      ['设备', null, '林远的 MacBook #1', 'devices'], ['设备', ['devices-tab', 'reconnects'], '主机离线', 'reconnects'],
      ['远程流量', null, '点对点直连', 'traffic'], ['远程流量', ['traffic-tab', 'health'], '实时资源', 'health'],
      ['远程流量', ['traffic-tab', 'audit'], '初始化管理员口令', 'audit'], ['语音输入', null, '北辰实验室', 'voice'],
    ];
    for (const [label, sub, text, name] of pages) {
      await nav(page, label);
      if (sub) await tab(page, ...sub);
      await waitText(page, text);
      await shot(page, name);
    }
    await nav(page, '用户');
    await tab(page, 'users-tab', 'list');
    // An organisation plan shows as such whatever its expiry; a paid gift shows its date.
    assert.equal(await inAdmin(page).locator('.ra-group[data-group="g-lin"] .ra-tag.plan').textContent(), 'Pro · 组织套餐');
    assert.match(await inAdmin(page).locator('.ra-group[data-group="g-chen"] .ra-tag.plan').textContent(), /^Ultra · \d{4}-\d{2}-\d{2} 到期$/);
    await tab(page, 'users-tab', 'invites');
    await waitText(page, '使用率 20%', '.ra-head');
    // Invite rows carry only the organisation's id: the card and the search use its name.
    const acmeCode = inAdmin(page).locator('.ra-invite[data-invite="inv0a1b2c3d4e5f6"]');
    assert.equal(await acmeCode.locator('.ra-tags .ra-tag').first().textContent(), '星河设计');
    await inAdmin(page).locator('input[data-search="invites"]').fill('星河');
    await until(async () => (await inAdmin(page).locator('.ra-invite[data-invite="inv1b2c3d4e5f6a7"]').count()) === 0, 'the personal code filtered out');
    assert.equal(await acmeCode.count(), 1);
    await inAdmin(page).locator('input[data-search="invites"]').fill('');
    await nav(page, '远程流量');
    await tab(page, 'traffic-tab', 'flow');
    await tab(page, 'traffic-by', 'feature');
    await waitText(page, '功能流量占比');
    await inAdmin(page).locator('.ra-hour[data-hour="23"]').click();
    await waitText(page, '23:00 – 00:00', '.ra-head');
    assert.deepEqual(await styledElements(page), []);

    // Quick switching: a slow member list of an earlier load, arriving after
    // the later loads answered, is dropped.
    let slowed = 0;
    await page.route('**/h/*/api/relay-admin/query', async (route) => {
      if (route.request().postDataJSON()?.path !== '/api/members' || slowed++) return route.continue();
      const real = await route.fetch();
      const body = await real.json();
      body.members[0].groups[0].hosts[0].name = '过期的主机';
      await new Promise((r) => setTimeout(r, 1500));
      return route.fulfill({ response: real, json: body });
    });
    await nav(page, '设备');
    await nav(page, '语音输入');
    await nav(page, '设备');
    await tab(page, 'devices-tab', 'hosts');
    await waitText(page, '林远的 MacBook #1');
    await page.waitForTimeout(2000);
    assert.equal(slowed, 2);
    assert.equal(await inAdmin(page).locator('.ra-page').getAttribute('data-page'), 'devices');
    assert.equal(await inAdmin(page).locator('.ra-page', { hasText: '过期的主机' }).count(), 0);
    assert.equal(await inAdmin(page).locator('.ra-page', { hasText: '林远的 MacBook #1' }).count(), 1);
    assert.equal(await inAdmin(page).locator('.ra-error').count(), 0);
    await page.unroute('**/h/*/api/relay-admin/query');

    // Export.
    await nav(page, '概览');
    const download = page.waitForEvent('download');
    await inAdmin(page).locator('[data-act="export"]').click();
    const file = await download;
    assert.equal(file.suggestedFilename(), 'vesk-relay-snapshot-thisWeek.json');
    const saved = JSON.parse(fs.readFileSync(await file.path(), 'utf8'));
    assert.equal(saved.period, 'thisWeek');
    await toastText(page).filter({ hasText: '只读快照已导出' }).waitFor();

    // The relay dropping the session: the host answers 423 and the page unlocks again.
    await env.relay.control('POST', '/admin', { sessions: {} });
    await inAdmin(page).locator('[data-act="refresh"]').click();
    await inAdmin(page).getByText('管理会话已锁定，请重新输入口令解锁').waitFor();
    await inAdmin(page).locator('input[name=password]').fill('s3cret');
    await inAdmin(page).locator('.ra-unlock-form button[type=submit]').click();
    await waitText(page, '版本与平台');

    // The page's theme reaches the shadow host.
    const before = await page.locator('.relay-admin-host').getAttribute('data-theme');
    const other = before === 'dark' ? 'light' : 'dark';
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), other);
    await until(async () => (await page.locator('.relay-admin-host').getAttribute('data-theme')) === other, 'the overlay theme');
    await page.screenshot({ path: path.join(shots, `relay-admin-overview-${other}.png`) });
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), before);

    // Escape closes the overlay back to the settings.
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('.relay-admin-overlay').count()) === 0, 'the overlay closed');
    assert.equal(await page.locator('#settings').isVisible(), true);
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

// [opens the dialog, fills it, relay path, toast]
const dialogs = [
  ['create an invite', async (a) => { await a.locator('[data-act="create-invite"]').click(); await a.locator('select[name=giftDays]').selectOption('90');
    await a.locator('input[name=note]').fill('市场部'); }, '/api/invites', '已生成邀请码', 'users'],
  ['revoke an invite', async (a) => { await a.locator('[data-tabs="users-tab"] .ra-tab[data-key="invites"]').click();
    await a.locator('.ra-invite[data-invite="inv1b2c3d4e5f6a7"]').getByRole('button', { name: '撤销' }).click(); }, '/api/invites/revoke', '邀请码已撤销', 'users'],
  ['edit a remark', async (a) => { await a.locator('[data-tabs="users-tab"] .ra-tab[data-key="list"]').click(); await a.locator('.ra-group[data-group="g-zhou"]').getByRole('button', { name: '改备注' }).click();
    await a.locator('input[name=remark]').fill('周宁-运营'); }, '/api/members/remark', '成员备注已更新', 'users'],
  ['a member plan', async (a) => { await a.locator('.ra-group[data-group="g-chen"]').getByRole('button', { name: '会员' }).click(); }, '/api/members/plan', '已为「陈默」赠送 Ultra 30 天', 'users', true],
  ['clear a member gift', async (a) => { await a.locator('.ra-group[data-group="g-chen"]').getByRole('button', { name: '会员' }).click();
    await a.locator('select[name=giftDays]').selectOption('0'); assert.equal(await a.locator('select[name=plan]').isVisible(), false); },
  '/api/members/plan', '已清除「陈默」的个人赠送权益', 'users', true],
  ['toggle a member', async (a) => { await a.locator('.ra-group[data-group="g-chen"]').getByRole('button', { name: '恢复' }).click(); }, '/api/members/toggle', '成员绑定已恢复', 'users', true],
  ['move a member', async (a) => { await a.locator('.ra-group[data-group="g-chen"]').getByRole('button', { name: '调归属' }).click(); }, '/api/voice/members/org', '已签发归属调整确认令牌（5 分钟内有效）', 'users', true],
  ['rotate a host key', async (a) => { await a.locator('.ra-host[data-host="h-lin-win"]').getByRole('button', { name: '换钥' }).click();
    await a.locator('textarea[name=key]').fill('  ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIF0 new-host'); }, '/api/hosts/key', '主机公钥已更换，旧连接已撤销', 'devices', true],
  ['retire a host', async (a) => { await a.locator('.ra-host[data-host="h-chen-mac"]').getByRole('button', { name: '永久退役' }).click(); }, '/api/hosts/revoke', '主机 z2x4c6v8bn 已永久撤销', 'devices', true],
  ['create an organisation', async (a) => { await a.locator('[data-act="create-org"]').click(); await a.locator('input[name=name]').fill('南山工坊');
    await a.locator('input[name=orgId]').fill('ns'); }, '/api/voice/orgs', '已创建组织「南山工坊」（ns）', 'voice', true],
  ['an organisation plan', async (a) => { await a.locator('.ra-org[data-org="lab"]').getByRole('button', { name: '调整套餐' }).click();
    await a.locator('select[name=plan]').selectOption('ultra'); }, '/api/orgs/plan', '已将「北辰实验室」组织套餐调整为 Ultra（10 GB）', 'voice', true],
  ['an organisation key', async (a) => { await a.locator('.ra-org[data-org="lab"]').getByRole('button', { name: '配置密钥' }).click();
    await a.locator('input[name=apiKey]').fill('k-123'); }, '/api/voice/orgs/key', '组织语音密钥已更新', 'voice', true],
  ['test organisation voice', async (a) => { await a.locator('.ra-org[data-org="acme"]').getByRole('button', { name: '测试' }).click(); }, '/api/voice/orgs/test', '「星河设计」语音连通测试通过', 'voice', true],
  ['toggle organisation voice', async (a) => { await a.locator('.ra-org[data-org="acme"]').getByRole('button', { name: '停用' }).click(); }, '/api/voice/orgs/toggle', '组织语音已停用', 'voice', true],
  ['toggle member voice', async (a) => { await a.locator('tr[data-group="g-lin"]').getByRole('button', { name: '停用' }).click(); }, '/api/voice/members/toggle', '成员语音权限已停用', 'voice', true],
  ['toggle statistics', async (a) => { await a.locator('[data-tabs="traffic-tab"] .ra-tab[data-key="health"]').click(); await a.locator('[data-act="stats"]').click(); }, '/api/stats/toggle', '已停用主机统计上报', 'traffic', true],
];
const NAV_LABEL = { users: '用户', devices: '设备', voice: '语音输入', traffic: '远程流量' };

test('every dialog goes through the host to the relay and shows its toast', async () => {
  bind('admin', 's3cret');
  const { ctx, page, errors } = await openPage(undefined, { permissions: ['clipboard-read', 'clipboard-write'] });
  try {
    await openAdmin(page);
    await waitText(page, '版本与平台');
    const a = inAdmin(page);
    let shotTaken = false;
    for (const [what, fill, relayPath, toast, pageName, password] of dialogs) {
      await nav(page, NAV_LABEL[pageName]);
      await a.locator(`.ra-page[data-page="${pageName}"]`).waitFor();
      await a.locator('.ra-loading').waitFor({ state: 'detached' });
      const before = (await changes()).length;
      await fill(a);
      await a.locator('.ra-modal').waitFor();
      if (password) await a.locator('.ra-modal input[name=password]').fill('s3cret');
      if (!shotTaken) { await shot(page, 'dialog'); shotTaken = true; }
      // Two quick submissions of one form send one request.
      await a.locator('.ra-modal').evaluate((form) => { form.requestSubmit(); form.requestSubmit(); });
      await toastText(page).filter({ hasText: toast }).waitFor({ timeout: 15000 }).catch(async (e) => {
        throw new Error(`${what}: ${e.message}\n${await a.locator('.ra-modal-error').textContent().catch(() => '')}`);
      });
      const sent = (await changes()).slice(before);
      assert.deepEqual(sent.map((r) => r.path), [relayPath], what);
      assert.equal(typeof sent[0].body.revision, 'number', what);
      if (password) assert.equal(sent[0].body.password, 's3cret', what);
      // Follow-up dialogs (the new code, the move token) close with their own button.
      if (await a.locator('.ra-modal').count()) await a.locator('.ra-modal .ra-icon-btn[aria-label="关闭"]').click();
    }
    // The banner of the new code and its card's "复制" copy its guide at once.
    await nav(page, '用户');
    await tab(page, 'users-tab', 'invites');
    const banner = a.locator('[data-banner="invite"]');
    const code = await banner.locator('.ra-code').textContent();
    for (const button of [banner.getByRole('button', { name: '复制指引' }), a.locator('.ra-invite [data-act="copy-code"]')]) {
      await page.evaluate(() => navigator.clipboard.writeText(''));
      await button.click();
      await toastText(page).filter({ hasText: '邀请指引已复制到剪贴板' }).waitFor();
      assert.equal(await a.locator('.ra-modal').count(), 0);
      let guide = '';
      await until(async () => (guide = await page.evaluate(() => navigator.clipboard.readText())) !== '', 'the guide copied', 3000);
      assert.equal(guide.split('\n')[0], `Vesk 远程服务邀请码：${code}`);
      assert.match(guide, /含 90 天 Pro 体验/);
    }
    await tab(page, 'users-tab', 'list');

    const sent = await changes();
    const invite = sent.find((r) => r.path === '/api/invites').body;
    assert.deepEqual([invite.orgId, invite.giftDays, invite.giftPlan, invite.note], [null, 90, 'pro', '市场部']);
    const plans = sent.filter((r) => r.path === '/api/members/plan').map((r) => r.body);
    assert.deepEqual(plans.map((b) => [b.giftDays, b.plan]), [[30, 'ultra'], [0, undefined]]);
    assert.equal(sent.find((r) => r.path === '/api/hosts/key').body.key, 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIF0 new-host');
    const con = (await env.relay.control('GET', '/console')).console;
    assert.ok(con.audit.some((r) => r.action === '/api/stats/toggle'));
    assert.equal(con.statsEnabled, false);

    // A wrong re-check password: the relay's refusal stays in the dialog.
    await nav(page, '用户');
    await a.locator('.ra-page[data-page="users"] .ra-group[data-group="g-lin"]').waitFor();
    await a.locator('.ra-group[data-group="g-lin"]').getByRole('button', { name: '停用' }).click();
    await a.locator('.ra-modal input[name=password]').fill('nope');
    await a.locator('.ra-modal [data-act="submit"]').click();
    await a.locator('.ra-modal-error', { hasText: '复核口令不正确' }).waitFor();
    await a.locator('.ra-modal .ra-icon-btn[aria-label="关闭"]').click();

    // A stale revision: the relay moved on behind the page's back.
    await env.relay.control('POST', '/console', { fixture: { ...con, revision: con.revision + 5 } });
    await a.locator('.ra-group[data-group="g-zhou"]').getByRole('button', { name: '改备注' }).click();
    await a.locator('input[name=remark]').fill('过期的修改');
    await a.locator('.ra-modal [data-act="submit"]').click();
    await toastText(page).filter({ hasText: '数据已更新，请核对后重试' }).waitFor();
    assert.equal(await a.locator('.ra-modal').count(), 0);
    await inAdmin(page).locator('.ra-foot', { hasText: `数据版本 r${con.revision + 5}` }).waitFor();

    // A dialog's check fails before any request.
    const before = (await changes()).length;
    await a.locator('.ra-group[data-group="g-zhou"]').getByRole('button', { name: '改备注' }).click();
    await a.locator('input[name=remark]').fill('长'.repeat(41));
    await a.locator('.ra-modal [data-act="submit"]').click();
    await a.locator('.ra-modal-error', { hasText: '备注不能超过 40 字' }).waitFor();
    assert.equal((await changes()).length, before);
    await page.keyboard.press('Escape');
    await until(async () => (await a.locator('.ra-modal').count()) === 0, 'the dialog closed by Escape');
    assert.equal(await page.locator('.relay-admin-overlay').count(), 1);

    // A lock while a dialog is open: the host's 423 returns to the unlock view.
    await a.locator('.ra-group[data-group="g-lin"]').getByRole('button', { name: '会员' }).click();
    await a.locator('.ra-modal input[name=password]').fill('s3cret');
    await env.relay.control('POST', '/admin', { sessions: {} });
    await a.locator('.ra-modal [data-act="submit"]').click();
    await a.getByText('管理会话已锁定，请重新输入口令解锁').waitFor();
    assert.equal(await a.locator('.ra-modal').count(), 0);
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

test('an organisation administrator sees no health, no new organisation and no host actions', async () => {
  assert.match(bind('ops', 'orgpw'), /"role":"org"/);
  const { ctx, page, errors } = await openPage(PHONE, { hasTouch: true, isMobile: true });
  try {
    await openDrawer(page);
    await page.click('#settingsBtn');
    const row = page.locator('.mset-profile .set-row', { hasText: '管理后台' });
    await row.waitFor();
    assert.match(await row.textContent(), /acme|星河设计/);
    await row.click();
    await waitText(page, '在线主机');
    const a = inAdmin(page);
    // The row of pages fits the phone's width.
    const boxes = await a.locator('.ra-nav-item').evaluateAll((els) => els.map((e) => { const r = e.getBoundingClientRect(); return [e.textContent, r.left, r.right]; }));
    assert.equal(boxes.length, 5);
    for (const [label, left, right] of boxes) assert.ok(left >= 0 && right <= PHONE.width, `${label} at ${left}..${right}`);
    await shot(page, 'org-overview');
    // Its overview has no computers and no health: three key figures, no bottom row.
    assert.equal(await a.locator('.ra-cells.n3 .ra-cell').count(), 3);
    assert.equal(await a.locator('.ra-card-title', { hasText: '版本与平台' }).count(), 0);
    assert.equal(await a.locator('.ra-health').count(), 0);
    await nav(page, '远程流量');
    await a.locator('[data-tabs="traffic-tab"]').waitFor();
    assert.equal(await a.locator('[data-tabs="traffic-tab"] .ra-tab[data-key="health"]').count(), 0);
    await nav(page, '语音输入');
    await waitText(page, '组织配置');
    assert.equal(await a.locator('[data-act="create-org"]').count(), 0);
    await nav(page, '设备');
    await waitText(page, '林远的 MacBook #1');
    assert.equal(await a.getByRole('button', { name: '换钥' }).count(), 0);
    assert.equal(await a.getByRole('button', { name: '永久退役' }).count(), 0);
    await nav(page, '用户');
    await waitText(page, '设计-林');
    assert.equal(await a.getByRole('button', { name: '会员' }).count(), 0);
    assert.equal(await a.locator('.ra-member', { hasText: '陈默' }).count(), 0);
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

test('closing the overlay while its modules load leaves nothing mounted', async () => {
  const { ctx, page, requests, errors } = await openPage();
  try {
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/relay_admin/app.js', async (route) => { await held; return route.continue(); });
    await openAdmin(page);
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('.relay-admin-overlay').count()) === 0, 'the overlay closed');
    release();
    await page.waitForTimeout(800);
    assert.equal(await page.locator('.relay-admin-overlay, .relay-admin-host').count(), 0);
    assert.equal(requests.filter((u) => u.includes('/api/relay-admin/session')).length, 0);
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

test('a page module that fails to load leaves the way back to the settings on a phone', async () => {
  bind('admin', 's3cret');
  const { ctx, page, errors } = await openPage(PHONE, { hasTouch: true, isMobile: true });
  try {
    await page.route('**/relay_admin/app.js', (route) => route.abort());
    await openDrawer(page);
    await page.click('#settingsBtn');
    await page.locator('.mset-profile .set-row', { hasText: '管理后台' }).click();
    const back = inAdmin(page).locator('[data-act="close"]', { hasText: '返回设置' });
    await back.waitFor();
    await page.screenshot({ path: path.join(shots, 'relay-admin-module-failed-phone.png') });
    await back.tap();
    await until(async () => (await page.locator('.relay-admin-overlay').count()) === 0, 'the overlay closed');
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

test('the hourly chart\'s scale: a period without traffic still counts up to one unit', async () => {
  const { ctx, page, errors } = await openPage();
  try {
    // [hours of this period, of the previous one, the value labels of the axis]
    const cases = [
      [Array(24).fill(0), [], ['0.0', '0.3', '0.5', '0.8', '1.0']],
      [Array.from({ length: 24 }, (_, i) => (i === 5 ? 50e6 : 0)), [], ['0', '15', '30', '45', '60']],
      [Array(24).fill(0), Array.from({ length: 24 }, (_, i) => (i === 5 ? 2e9 : 0)), ['0.0', '0.6', '1.2', '1.8', '2.4']],
    ];
    for (const [cur, prev, want] of cases) {
      const got = await page.evaluate(async ([c, p]) => {
        const charts = await import('/relay_admin/charts.js');
        const box = document.createElement('div');
        box.className = 'probe-box';
        document.body.append(box);
        const s = charts.drawHourlyChart(box, c, p);
        const labels = [...s.querySelectorAll('text.ra-axis[text-anchor="end"]')].map((t) => t.textContent);
        box.remove();
        return labels;
      }, [cur, prev]);
      assert.deepEqual(got, want, JSON.stringify([cur.find(Boolean), prev.find(Boolean)]));
    }
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

test('a toast stays in sight at the foot of a page longer than the window', async () => {
  assert.match(bind('admin', 's3cret'), /"name":"admin"/);
  const { ctx, page, errors } = await openPage({ width: 1440, height: 900 });
  try {
    await openAdmin(page);
    await waitText(page, '版本与平台');
    await page.route('**/h/*/api/relay-admin/query', (route) => (route.request().postDataJSON()?.path === '/api/export'
      ? route.fulfill({ status: 502, json: {} }) : route.continue()));
    for (const vp of [{ width: 1440, height: 900 }, PHONE]) {
      await page.setViewportSize(vp);
      await page.waitForTimeout(200);
      await inAdmin(page).locator('[data-act="export"]').click();
      await toastText(page).filter({ hasText: '暂时无法连接远程管理服务，请稍后重试' }).waitFor();
      const at = await page.evaluate(() => {
        const root = document.querySelector('.relay-admin-host').shadowRoot;
        const main = root.querySelector('.ra-main');
        const r = root.querySelector('.ra-toast').getBoundingClientRect();
        return { long: main.scrollHeight > main.clientHeight + 100, top: r.top, bottom: r.bottom, height: innerHeight };
      });
      assert.ok(at.long, `the overview is longer than ${vp.width}x${vp.height}`);
      assert.ok(at.top >= 0 && at.bottom <= at.height, `${vp.width}px: the toast at ${at.top}-${at.bottom} of ${at.height}`);
      await page.screenshot({ path: path.join(shots, `relay-admin-toast-${vp.width}.png`) });
    }
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

test('the head shows the window of the period on screen, not of another page\'s earlier answer', async () => {
  assert.match(bind('admin', 's3cret'), /"name":"admin"/);
  const { ctx, page, errors } = await openPage();
  try {
    // Last week's answers carry last week's window (the fake gives one window for every period).
    const week = 7 * 86400;
    await page.route('**/h/*/api/relay-admin/query', async (route) => {
      if (route.request().postDataJSON()?.query?.period !== 'lastWeek') return route.continue();
      const json = await (await route.fetch()).json();
      for (const t of [json, json.traffic]) if (typeof t?.from === 'number') { t.from -= week; t.to -= week; }
      return route.fulfill({ json });
    });
    await openAdmin(page);
    await waitText(page, '版本与平台');
    const a = inAdmin(page);
    // The window alone, without the period's label before it.
    const facts = async () => (await a.locator('.ra-head .ra-facts').first().textContent()).replace(/^(本周|上周|近 4 周)/, '');
    const thisWeek = await facts();
    assert.match(thisWeek, /月.*日 – /);
    // Each page after the traffic page held this week's answer.
    for (const label of ['概览', '远程流量', '语音输入']) {
      await nav(page, '远程流量');
      await a.locator('[data-tabs="period"] .ra-tab.on[data-key="thisWeek"]').waitFor();
      await a.locator('.ra-loading').waitFor({ state: 'detached' });
      await nav(page, label);
      await a.locator('[data-tabs="period"] .ra-tab[data-key="lastWeek"]').click();
      await a.locator('[data-tabs="period"] .ra-tab.on[data-key="lastWeek"]').waitFor();
      await until(async () => (await facts()) !== thisWeek,
        `${label}: last week's window, not ${thisWeek}`, 5000);
      await page.screenshot({ path: path.join(shots, 'relay-admin-last-week.png') });
      await a.locator('[data-tabs="period"] .ra-tab[data-key="thisWeek"]').click();
      await until(async () => (await facts()) === thisWeek, `${label}: this week again`, 5000);
    }
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

test('on a phone a wide table scrolls in its own box; the page keeps to the window', async () => {
  assert.match(bind('admin', 's3cret'), /"name":"admin"/);
  const { ctx, page, errors } = await openPage();
  try {
    await openAdmin(page);
    await waitText(page, '版本与平台');
    await page.setViewportSize(PHONE);
    await nav(page, '远程流量');
    await tab(page, 'traffic-tab', 'audit');
    await waitText(page, '操作人');
    const at = await page.evaluate(() => {
      const root = document.querySelector('.relay-admin-host').shadowRoot;
      const main = root.querySelector('.ra-main');
      const box = root.querySelector('.ra-audit').parentElement;
      return { main: main.scrollWidth - main.clientWidth, box: box.scrollWidth - box.clientWidth };
    });
    assert.equal(at.main, 0, 'the page does not scroll sideways');
    assert.ok(at.box > 0, 'the table is wider than the phone and scrolls in its box');
    // The result column is reached by scrolling the table alone.
    await inAdmin(page).locator('.ra-audit th', { hasText: '版本' }).scrollIntoViewIfNeeded();
    const head = await inAdmin(page).locator('.ra-head').boundingBox();
    assert.ok(head.x >= 0, `the page head stays in place (${head.x})`);
    await page.screenshot({ path: path.join(shots, 'relay-admin-audit-scrolled-phone.png') });
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

test('an organisation card keeps its name readable beside or above its actions at every width', async () => {
  assert.match(bind('admin', 's3cret'), /"name":"admin"/);
  const { ctx, page, errors } = await openPage();
  try {
    await openAdmin(page);
    await waitText(page, '在线主机');
    await nav(page, '语音输入');
    await waitText(page, '组织配置');
    // Widths where the side bar narrows, where it moves to the top, and a phone.
    for (const width of [1440, 1000, 860, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(200);
      const cols = await inAdmin(page).locator('.ra-org').evaluateAll((cards) => cards.map((c) => {
        const name = c.querySelector('.ra-org-main b');
        return { name: name.textContent, width: Math.round(c.querySelector('.ra-org-main').getBoundingClientRect().width),
          lines: Math.round(name.getBoundingClientRect().height / parseFloat(getComputedStyle(name).lineHeight || '20')) };
      }));
      for (const c of cols) {
        assert.ok(c.width >= 150, `${width} px: ${c.name} has ${c.width} px`);
        assert.ok(c.lines <= 1, `${width} px: ${c.name} takes ${c.lines} lines`);
      }
    }
    await page.setViewportSize({ width: 1000, height: 800 });
    await page.screenshot({ path: path.join(shots, 'relay-admin-orgs-1000.png') });
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});

test('every search box shows its whole hint on a wide window and on a phone', async () => {
  assert.match(bind('admin', 's3cret'), /"name":"admin"/);
  const { ctx, page, errors } = await openPage(WIDE);
  try {
    await openAdmin(page);
    await waitText(page, '在线主机');
    // The hint's own width in the input's font against the room inside the input.
    const cut = () => inAdmin(page).locator('input[data-search]').evaluateAll((inputs) => inputs.map((i) => {
      const cs = getComputedStyle(i);
      const g = document.createElement('canvas').getContext('2d');
      g.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const room = i.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      return { hint: i.placeholder, need: Math.ceil(g.measureText(i.placeholder).width), room: Math.floor(room) };
    }).filter((x) => x.need > x.room));
    const pages = [['用户', ['users-tab', 'list'], '设计-林'], ['用户', ['users-tab', 'invites'], '#inv0a1b2'], ['设备', null, '林远的 MacBook #1'],
      ['远程流量', ['traffic-tab', 'audit'], '初始化管理员口令'], ['语音输入', null, '成员明细']];
    for (const vp of [WIDE, PHONE]) {
      await page.setViewportSize(vp);
      for (const [label, sub, text] of pages) {
        await nav(page, label);
        if (sub) await tab(page, ...sub);
        await waitText(page, text);
        assert.deepEqual(await cut(), [], `${vp.width} px, ${label}${sub ? ` ${sub[1]}` : ''}`);
      }
    }
    await nav(page, '设备');
    await waitText(page, '林远的 MacBook #1');
    await page.setViewportSize(WIDE);
    await page.screenshot({ path: path.join(shots, 'relay-admin-search-hint-wide.png') });
    assert.deepEqual(errors, []);
  } finally { await ctx.close(); }
});
