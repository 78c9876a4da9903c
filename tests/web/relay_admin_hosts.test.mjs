// Relay administration with two hosts of one group that both hold a console
// binding: the real hosts and the real entry module, the hosts' console
// endpoints scripted by routing (the group belongs to an organisation; desk
// is bound to a locked global account, studio to an unlocked account of the
// organisation) and answering the fake relay's fixture.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { launchBrowser, pairedPage, PHONE, shots, until, WIDE } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FIX = JSON.parse(fs.readFileSync(path.join(here, '../support/fake_relay/console_fixture.json'), 'utf8'));

function read(p, q) {
  const traffic = { ...FIX.traffic };
  delete traffic.hours;
  const base = { counts: FIX.counts, traffic, reconnects: FIX.reconnects, members: FIX.members };
  return {
    '/api/overview': { ...base, computers: FIX.computers, health: FIX.health },
    '/api/members': base,
    '/api/invites': { items: FIX.invites },
    '/api/voice/orgs': { items: FIX.orgs },
    '/api/voice/usage': base,
    '/api/traffic': { ...traffic, hours: FIX.traffic.hours, rows: FIX.rows[q?.by || 'member'] || [], previous: FIX.traffic.previous },
    '/api/audit': { items: FIX.audit },
  }[p];
}

describe('two hosts offering administration', { skip: !seedTool && 'no group seeding tool' }, () => {
  let group;
  let browser;
  before(async () => {
    group = await startHostGroup([{}, {}]);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await group?.stop();
  });

  // By slot: the bound account and whether the host holds an unlocked session.
  const admins = {
    1: { unlocked: false, account: { name: 'root', role: 'admin', orgId: null } },
    2: { unlocked: true, account: { name: 'ops', role: 'org', orgId: 'acme' } },
  };
  const sent = [];
  const slotOf = (route) => Number(new URL(route.request().url()).pathname.split('/')[2]);
  async function consoleAnswer(route) {
    const slot = slotOf(route);
    const word = new URL(route.request().url()).pathname.split('/').pop();
    const body = route.request().postDataJSON?.() || null;
    const a = admins[slot];
    sent.push({ slot, word, path: body?.path });
    const session = { ...a.account, instanceId: 'inst', revision: 41, statsEnabled: true };
    if (word === 'login') {
      if (body.password !== 'pw') return route.fulfill({ status: 403, json: { error: '口令、凭证或权限无效' } });
      a.unlocked = true;
      return route.fulfill({ json: session });
    }
    if (word === 'logout') { a.unlocked = false; return route.fulfill({ json: { enabled: true, authenticated: false } }); }
    if (!a.unlocked) return route.fulfill({ status: 423, json: { error: '请重新输入管理口令' } });
    if (word === 'session') return route.fulfill({ json: session });
    const answer = read(body.path, body.query);
    return route.fulfill(answer ? { json: { ...answer, revision: 41 } } : { status: 404, json: { error: '目标记录不存在' } });
  }
  async function groupAnswer(route) {
    const slot = slotOf(route);
    const real = await route.fetch();
    const org = { orgId: 'acme', orgName: '星河设计' };
    return route.fulfill({ response: real, json: { ...(await real.json()), relay: { domain: 'relay.test', ...org }, identity: org,
      relayAdmin: { enabled: true, authenticated: admins[slot].unlocked, ...admins[slot].account, instanceId: 'inst' } } });
  }

  test('the unlocked host opens first; switching shows the other\'s unlock view and keeps the page', async () => {
    const [desk, studio] = group.hosts;
    const { ctx, page, errors } = await pairedPage(browser, desk.svc, { viewport: WIDE });
    try {
      await pairPageWith(page, studio);
      await until(() => page.evaluate(async () => { const h = await import('/hosts/hosts.js'); return !!(h.get(1)?.up && h.get(2)?.up); }),
        'both hosts up', 30000);
      await page.route('**/h/*/api/group', groupAnswer);
      await page.route('**/h/*/api/relay-admin/*', consoleAnswer);
      await page.click('#settingsBtn');
      await page.locator('#settingsNav .set-tab', { hasText: '管理后台' }).click();
      const a = page.locator('.relay-admin-host');
      const current = () => a.locator('.ra-page').getAttribute('data-page');
      const pick = (slot) => a.locator('select[data-act="switch-host"]').selectOption(String(slot));
      await a.locator('.ra-page[data-page="overview"]', { hasText: '在线主机' }).waitFor();
      assert.equal(sent.find((r) => r.word === 'session').slot, studio.slot);
      assert.deepEqual(await a.locator('select[data-act="switch-host"] option').allTextContents(), ['studio（星河设计）', 'desk（星河设计）']);

      // The locked host: its own unlock view; unlocking opens its overview.
      await a.locator('.ra-nav-item', { hasText: '用户' }).click();
      await a.locator('.ra-page[data-page="users"]').waitFor();
      await pick(desk.slot);
      await a.locator('.ra-unlock-card', { hasText: 'desk · relay.test' }).waitFor();
      assert.equal(await a.locator('.ra-unlock-card .ra-host-pick', { hasText: '管理主机' }).count(), 1);
      await page.screenshot({ path: path.join(shots, 'relay-admin-hosts-unlock-wide.png') });
      await a.locator('input[name=password]').fill('pw');
      await a.locator('.ra-unlock-form button[type=submit]').click();
      await a.locator('.ra-toast', { hasText: '欢迎回来，root' }).waitFor();
      assert.equal(await current(), 'overview');

      // Both unlocked: a switch opens the other host on the same page and tab.
      await a.locator('.ra-nav-item', { hasText: '用户' }).click();
      await a.locator('[data-tabs="users-tab"] .ra-tab[data-key="invites"]').click();
      await a.locator('.ra-page[data-page="users"] .ra-invite').first().waitFor();
      await pick(studio.slot);
      await until(async () => sent.filter((r) => r.slot === studio.slot && r.path === '/api/invites').length > 0 && !(await a.locator('.ra-loading').count()),
        'studio\'s invites loaded');
      assert.equal(await current(), 'users');
      assert.equal(await a.locator('[data-tabs="users-tab"] .ra-tab.on').getAttribute('data-key'), 'invites');
      assert.equal(await a.locator('.ra-toast').count(), 0);
      await page.screenshot({ path: path.join(shots, 'relay-admin-hosts-switched-wide.png') });

      // A phone keeps the refresh beside the lock.
      await page.setViewportSize(PHONE);
      const refresh = a.locator('[data-act="refresh-mini"]');
      await refresh.waitFor({ state: 'visible' });
      assert.equal(await a.locator('[data-act="lock-mini"]').isVisible(), true);
      const before = sent.length;
      await refresh.click();
      await until(() => sent.slice(before).some((r) => r.word === 'query' && r.path === '/api/members'), 'the page loaded again');
      await page.screenshot({ path: path.join(shots, 'relay-admin-hosts-switched-phone.png') });
      assert.deepEqual(errors, []);
    } finally { await ctx.close(); }
  });
});
