// The plan and traffic display of a host bound to the fake relay: the
// background service's tunnel connects, the relay watch learns the relay's
// capabilities and identity, and the page's own request to
// /api/remote/usage brings the relay's figures.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFakeRelay } from '../support/fake_relay/fake_relay.mjs';
import { PHONE, launchBrowser, pairedPage, shots, startService, until } from './service.mjs';

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

describe('plan and traffic from the relay', () => {
  const m = { dir: '', relay: null, svc: null, browser: null, groupId: '' };
  const day = 86400;
  const now = Math.floor(Date.now() / 1000);
  before(async () => {
    m.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-usage-'));
    m.relay = await startFakeRelay(path.join(m.dir, 'relay'));
    m.svc = await startService({ word: '_daemon' });
    const relay = { tenant: 'acme', number: 1, domain: 'relay.test',
      tunnel: { protocol: 2, host: '127.0.0.1', port: m.relay.sshPort, user: 'g1', hostKey: m.relay.hostKey } };
    const config = { config: 'vesk-relay:' + Buffer.from(JSON.stringify(relay)).toString('base64url') };
    assert.equal((await m.svc.admin('POST', '/api/relay', config)).status, 200);
    // The tunnel makes its key on first use; the relay then lets it in.
    const pub = path.join(m.svc.home, 'tunnel-key.pub');
    await until(() => fs.existsSync(pub), 'the tunnel key');
    await m.relay.control('POST', '/keys', { user: 'g1', key: fs.readFileSync(pub, 'utf8').trim() });
    m.groupId = JSON.parse(fs.readFileSync(path.join(m.svc.home, 'group.json'), 'utf8')).groupId;
    await m.relay.control('POST', '/group', { groupId: m.groupId, user: 'g1', identity: { instanceId: 'inst-fake',
      userId: 'u-acme', kind: 'personal', orgId: null, orgName: '', revision: 1, orgVoice: false } });
    await m.relay.control('POST', '/model', { usage: { plan: 'pro', planExpiresAt: now + 40 * day, trafficResetAt: now + 12 * day,
      cycleStart: now - 18 * day, trafficLimitBytes: 30e9, asOf: new Date().toISOString(), remoteBytes: 25.5e9, directBytes: 3.2e9 } });
    // The same binding again renews the tunnel at once.
    assert.equal((await m.svc.admin('POST', '/api/relay', config)).status, 200);
    const words = async () => (await m.relay.control('GET', '/state')).log.map((e) => e.command);
    await until(async () => (await words()).includes('capabilities'), 'the relay watch asked for the capabilities', 30000);
    m.browser = await launchBrowser();
  });
  after(async () => {
    await m.browser?.close();
    await m.svc?.stop();
    await m.relay?.stop();
    fs.rmSync(m.dir, { recursive: true, force: true });
  });

  test('the page asks the real route and shows the plan pill and the traffic row', async () => {
    const { ctx, page, errors } = await pairedPage(m.browser, m.svc);
    const reply = await page.evaluate(async (groupId) => {
      const ru = await import('/settings/remote_usage.js');
      const d = await import('/settings/devices.js');
      const s = await import('/settings/settings.js');
      s.openSettings('account');
      // No group summary route yet: the page is told the group's id.
      d.setGroupInfo({ groupId, relay: { domain: 'relay.test' }, identity: null, devices: [] });
      const r = await ru.refreshRemoteUsage({ force: true, groupId });
      s.renderSettings();
      return r;
    }, m.groupId);
    assert.equal(reply.freshness, 'ready', JSON.stringify(reply));
    assert.equal(reply.kind, 'personal');
    assert.equal(reply.enrolled, true);
    assert.equal(reply.timezone, 'Asia/Shanghai');
    await page.waitForSelector('#settingsPage .set-plan-pill.is-pro');
    assert.equal(await page.textContent('#settingsPage .set-plan-pill'), '专业版');
    assert.match(await page.textContent('#settingsPage [data-row="traffic"]'), /25\.5 GB\/ 30 GB/);
    assert.match(await page.textContent('#settingsPage [data-row="traffic"]'), /直连已免流 3\.2 GB12 天后重置/);
    assert.equal(await page.getAttribute('#settingsPage .set-ring', 'aria-valuenow'), '85');
    await shot(page, 'settings-usage-relay-desktop');
    await page.setViewportSize(PHONE);
    await page.evaluate(async () => (await import('/settings/settings.js')).setSubPage('account'));
    await page.waitForSelector('#settingsPage .acct-mhead');
    await shot(page, 'settings-usage-relay-phone');
    const log = (await m.relay.control('GET', '/state')).log;
    assert.ok(log.some((e) => e.command === 'usage-get'), 'the host asked the relay');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
