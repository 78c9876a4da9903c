// Joining a host group from the settings window ("加入主机组") with a
// pairing string: a paired page of the joiner posts /api/group/join, the
// joiner reaches the inviter through the router that plays the relay's
// routing of host names, and the fake relay registers the joiner's key.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFakeRelay } from '../support/fake_relay/fake_relay.mjs';
import { startRouter } from './group_hosts.mjs';
import { PHONE, WIDE, launchBrowser, pairedPage, shots, startService, until } from './service.mjs';

const read = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

describe('joining a host group from the settings window', () => {
  const m = { dir: '', relay: null, router: null, inviter: null, joiner: null, browser: null };
  before(async () => {
    m.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-join-'));
    m.relay = await startFakeRelay(path.join(m.dir, 'relay'));
    m.router = await startRouter(m.dir);
    const env = { VESK_RELAY_DIAL: m.router.dial, VESK_TEST_TICK: '100' };
    m.inviter = await startService({ env });
    m.joiner = await startService({ env });

    // The inviter: bound to the fake relay, which knows its group and key.
    const relay = { tenant: 'acme', number: 1, domain: 'relay.test',
      tunnel: { protocol: 2, host: '127.0.0.1', port: m.relay.sshPort, user: 'g1', hostKey: m.relay.hostKey } };
    const set = await m.inviter.admin('POST', '/api/relay',
      { config: 'vesk-relay:' + Buffer.from(JSON.stringify(relay)).toString('base64url') });
    assert.equal(set.status, 200, JSON.stringify(set.json));
    const doc = read(path.join(m.inviter.home, 'group.json'));
    const key = fs.readFileSync(path.join(m.inviter.home, 'tunnel-key.pub'), 'utf8').split(/\s+/).slice(0, 2).join(' ');
    await m.relay.control('POST', '/keys', { user: 'g1', key });
    await m.relay.control('POST', '/group', { groupId: doc.groupId, user: 'g1',
      identity: { instanceId: 'inst-fake', userId: 'u-acme', kind: 'personal', orgId: null, orgName: '', revision: 1, orgVoice: false },
      hosts: { [doc.hosts[0].id]: { slot: 1, addr: 'invite0001', key } } });
    const ports = (svc) => read(path.join(svc.home, 'config.json')).tlsPort;
    m.router.route('invite0001.relay.test', ports(m.inviter));
    const joinerId = read(path.join(m.joiner.home, 'host-key.json')).id;
    m.router.route(`r${joinerId}a.relay.test`, ports(m.joiner));
    m.browser = await launchBrowser();
  });
  after(async () => {
    await m.browser?.close();
    await m.joiner?.stop();
    await m.inviter?.stop();
    m.router?.stop();
    await m.relay?.stop();
    fs.rmSync(m.dir, { recursive: true, force: true });
  });

  test('a pasted pairing string joins; a second try is refused with the reason', async () => {
    // The inviter asks the relay for its address before a join code leaves it.
    const code = await m.inviter.admin('POST', '/api/code', { kind: 'join' });
    assert.equal(code.status, 200, JSON.stringify(code.json));
    assert.equal(code.json.host, 'invite0001.relay.test');

    const { ctx, page } = await pairedPage(m.browser, m.joiner);
    await page.click('#settingsBtn');
    await page.click('#settingsNav .set-tab[data-tab="devices"]');
    await page.waitForSelector('#settingsPage [data-row="add"]');
    await page.click('#settingsPage [data-row="add"]');
    await page.click('#settingsPage .set-enroll .set-link');
    await page.waitForSelector('#settingsPage .set-join-text');
    assert.equal(await page.textContent('#settingsCrumb'), '开通远程服务/加入主机组');
    await page.fill('#settingsPage .set-join-text', code.json.info);
    await page.click('#settingsPage [data-act="join"]');
    // Joined, the host's devices belonged to its old group: this page is
    // signed out with them.
    await until(() => read(path.join(m.joiner.home, 'group.json')).hosts.length === 2, 'the joined group', 60000);
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'settings-joined-desktop.png') });
    await ctx.close();
    const joined = read(path.join(m.joiner.home, 'group.json'));
    const invited = read(path.join(m.inviter.home, 'group.json'));
    assert.equal(joined.groupId, invited.groupId);
    assert.deepEqual(joined.hosts.map((h) => h.slot), [1, 2]);
    assert.deepEqual(invited.hosts.map((h) => h.addr), ['invite0001', joined.hosts[1].addr]);
    assert.match(joined.hosts[1].addr, /^r[0-9a-f]{8}a$/);

    // Joined: the same string again is refused, and a newly paired page says why.
    const again = await pairedPage(m.browser, m.joiner);
    const page2 = again.page;
    await page2.click('#settingsBtn');
    await page2.evaluate(async () => (await import('/settings/devices.js')).openJoinSubpage());
    await page2.waitForSelector('#settingsPage .set-join-text');
    await page2.fill('#settingsPage .set-join-text', code.json.info);
    await page2.click('#settingsPage [data-act="join"]');
    await until(async () => (await page2.textContent('#settingsPage .set-error').catch(() => '')) === '请先退出当前主机组',
      'the refusal shown');
    await page2.screenshot({ path: path.join(shots, 'settings-join-refused-desktop.png') });
    await page2.setViewportSize(PHONE);
    await page2.waitForTimeout(300);
    await page2.screenshot({ path: path.join(shots, 'settings-join-refused-phone.png') });
    assert.deepEqual(again.errors, []);
    await again.ctx.close();
  });

  // The host's own window keeps its device through a join: it shows the
  // group's name for the user at once, from the root host's own answers.
  test('the host\'s own window joins from its first-run page and shows the group\'s user as the join is told', async () => {
    const other = await startService({ env: { VESK_RELAY_DIAL: m.router.dial, VESK_TEST_TICK: '100' } });
    try {
      const otherId = read(path.join(other.home, 'host-key.json')).id;
      m.router.route(`r${otherId}a.relay.test`, read(path.join(other.home, 'config.json')).tlsPort);
      assert.equal((await m.inviter.admin('POST', '/api/profile', { name: '组里的名字' })).status, 200);
      const code = await m.inviter.admin('POST', '/api/code', { kind: 'join' });
      assert.equal(code.status, 200, JSON.stringify(code.json));
      const { ctx, page, errors } = await pairedPage(m.browser, other, { viewport: WIDE });
      // The host's own desktop window, as far as the page and the host can tell.
      await ctx.addInitScript(() => Object.defineProperty(window, 'veskShell', { value: Object.freeze({ kind: 'linux', pairCode: async () => '' }) }));
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
      const before = await page.textContent('#userBtn .user-name');
      assert.notEqual(before, '组里的名字');
      // The user bar at the moment the page says it joined.
      await page.evaluate(() => {
        new MutationObserver((_, ob) => {
          if (!(document.getElementById('toast')?.textContent || '').includes('已加入主机组')) return;
          window.__joinedName = document.querySelector('#userBtn .user-name')?.textContent;
          ob.disconnect();
        }).observe(document.getElementById('toast'), { childList: true, subtree: true, characterData: true });
      });
      // Its first-run page offers to join a group in a sheet.
      await page.click('#check .ob-join button');
      await page.fill('#sheet .set-join-text', code.json.info);
      await page.click('#sheet [data-act="join"]');
      await page.waitForFunction(() => window.__joinedName !== undefined, null, { timeout: 60000 });
      assert.equal(await page.evaluate(() => window.__joinedName), '组里的名字', 'the group\'s user shows as the join is told');
      assert.equal(await page.isVisible('#check'), false, 'the first-run page closed');
      await page.waitForSelector('#sheet', { state: 'hidden' });
      await page.screenshot({ path: path.join(shots, 'settings-joined-host-window-wide.png') });
      await page.setViewportSize(PHONE);
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(shots, 'settings-joined-host-window-phone.png') });
      assert.equal(await page.evaluate(() => location.pathname), '/', 'still signed in');
      assert.deepEqual(errors, []);
      await ctx.close();
    } finally {
      await other.stop();
    }
  });
});
