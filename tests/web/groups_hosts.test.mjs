// Groups across the hosts of one group: renaming a group while another
// host is down renames it on the hosts that are up and says the one that
// is down needs its own change. The devices list shows a host of the group
// that refuses this device as "未授权".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { PHONE, launchBrowser, pairedPage, shots, until } from './service.mjs';

const m = { group: null, browser: null };
const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));

describe('groups across hosts', { skip: !seedTool && 'no group seeding tool' }, () => {
  before(async () => {
    m.group = await startHostGroup([{}, {}]);
    m.browser = await launchBrowser();
  });
  after(async () => {
    await m.browser?.close();
    await m.group?.stop();
  });

  test('a rename while a host is down tells that it changed the hosts that are up', async () => {
    const [desk, studio] = m.group.hosts;
    await desk.svc.cli(['group', 'add', '前端']);
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: { width: 1440, height: 900 } });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2).up), 'studio up in the page', 30000);
    await studio.svc.restart({
      between: async () => {
        await until(() => page.evaluate(async () => !(await import('/hosts/hosts.js')).get(2).up), 'studio down in the page', 60000);
        await page.locator('#list .sec-head.group', { hasText: '前端' }).waitFor();
        assert.equal(await page.evaluate(async () => (await import('/side/groups.js')).renameGroup('前端', '网页')), true);
        const toast = page.locator('#toast.show');
        await toast.locator('text=已更新在线电脑').waitFor();
        assert.equal(await toast.locator('.toast-sub').textContent(), '离线电脑上线后需单独修改');
        fs.mkdirSync(shots, { recursive: true });
        await page.screenshot({ path: path.join(shots, 'group-rename-offline-host-desktop.png') });
        await page.setViewportSize(PHONE);
        await page.screenshot({ path: path.join(shots, 'group-rename-offline-host-phone.png') });
      },
    });
    const groups = (await desk.svc.admin('GET', '/api/groups')).json.groups.map((g) => g.name);
    assert.deepEqual(groups, ['网页']);
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  test('a host of the group that refuses this device is listed as 未授权 and opens its grant page', async () => {
    const [desk, studio] = m.group.hosts;
    // Paired with desk only: studio does not know this device's key.
    const { ctx, page } = await pairedPage(m.browser, desk.svc, { viewport: { width: 1440, height: 900 } });
    await until(() => page.evaluate(async () => (await import('/hosts/hosts.js')).get(2).denied), 'studio refusing in the page', 30000);
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    const refused = page.locator(`#settingsPage [data-host="${studio.id}"]`);
    await refused.waitFor();
    assert.match(await refused.textContent(), /studio/);
    assert.match(await refused.textContent(), /未授权/);
    assert.doesNotMatch(await page.locator(`#settingsPage [data-host="${desk.id}"]`).textContent(), /未授权/);
    fs.mkdirSync(shots, { recursive: true });
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'devices-refused-host-desktop.png') });
    await refused.click();
    await page.locator('#settingsPage .set-grant').waitFor();
    // Two hosts in the group: the refused one can be removed from here.
    assert.equal(await page.locator('#settingsPage .set-danger-btn').textContent(), '移除主机');
    assert.doesNotMatch(await page.textContent('#settingsPage'), /只有一台主机时无法移除/);
    await settled(page);
    await page.screenshot({ path: path.join(shots, 'devices-refused-host-grant-desktop.png') });
    await ctx.close();

    const phone = await pairedPage(m.browser, desk.svc, { viewport: PHONE });
    await until(() => phone.page.evaluate(async () => (await import('/hosts/hosts.js')).get(2).denied), 'studio refusing on the phone', 30000);
    await phone.page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    const row = phone.page.locator(`#settingsPage [data-host="${studio.id}"]`);
    await row.waitFor();
    assert.match(await row.textContent(), /未授权/);
    await settled(phone.page);
    await phone.page.screenshot({ path: path.join(shots, 'devices-refused-host-phone.png') });
    await phone.ctx.close();
  });

  // The window that holds the streams learns the refusal (its reconnection
  // after the network comes back signs in again, and studio refuses); the
  // other window has no stream of studio and hears it from the first.
  test('a host that comes to refuse this device is refused in the other window too', async () => {
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: { width: 1440, height: 900 } });
    await pairPageWith(page, studio);
    const second = await ctx.newPage();
    second.on('pageerror', (e) => errors.push(String(e)));
    await second.goto(`${desk.svc.base}/`);
    await second.waitForFunction(() => document.documentElement.dataset.role === 'follower');
    const studioIn = (p) => p.evaluate(async () => { const e = (await import('/hosts/hosts.js')).get(2); return e.denied ? 'denied' : e.up ? 'up' : 'down'; });
    await until(async () => (await studioIn(second)) === 'up', 'studio up in the second window', 30000);
    await page.route('**/h/2/api/sessions', (r) => r.fulfill({ status: 401, json: { error: '尚未配对' } }));
    await page.route('**/h/2/auth/login', (r) => r.fulfill({ status: 403, json: { error: '设备已被移除' } }));
    await ctx.setOffline(true);
    await page.waitForTimeout(300);
    await ctx.setOffline(false);
    await until(async () => (await studioIn(page)) === 'denied', 'studio refusing in the first window', 30000);
    await until(async () => (await studioIn(second)) === 'denied', 'studio refusing in the second window', 10000);
    await second.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    const refused = second.locator(`#settingsPage [data-host="${studio.id}"]`);
    await refused.waitFor();
    assert.match(await refused.textContent(), /未授权/);
    await settled(second);
    await second.screenshot({ path: path.join(shots, 'devices-refused-later-second-window-desktop.png') });
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  test('a new session starts on the host of the session opened last', async () => {
    const [, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, m.group.hosts[0].svc, { viewport: { width: 1440, height: 900 } });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2).up), 'studio up in the page', 30000);
    const newHost = () => page.evaluate(async () => (await import('/core/bus.js')).call('create.newHost'));
    assert.equal(await newHost(), 1, 'nothing opened yet: the first host');
    // A session of studio's, as its overview lists it, opened in the pane.
    await page.evaluate(async () => {
      const { api } = await import('/core/net.js');
      const { call } = await import('/core/bus.js');
      const hosts = await import('/hosts/hosts.js');
      const ov = await api('/api/sessions', undefined, 2);
      ov.sessions = [...(ov.sessions || []), { session: 'studio-old', key: 'studio-old', title: '工作室的会话', workspace: '/tmp', folder: 'tmp', status: 'idle', at: Date.now() }];
      call('live.onHost', hosts.get(2), ov);
    });
    await page.locator('#list .session-row[data-sid="studio-old"]').click();
    await until(async () => (await page.evaluate(() => location.hash)) === '#studio-old', 'the session opened');
    await page.click('#newSession');
    await until(async () => (await page.evaluate(() => location.hash)) === '#new', 'the new-session canvas');
    assert.equal(await newHost(), 2);
    await page.locator('.ctx-btn.host', { hasText: 'studio' }).waitFor();
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'new-on-last-host-wide.png') });
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(400);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await page.screenshot({ path: path.join(shots, 'new-on-last-host-phone.png') });
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });
});
