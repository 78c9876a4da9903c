// The settings window against the real service: tabs, sub-pages, Escape
// and back, the fast model's note, the account (rename, clear, shuffle, recent avatars, a 401 that
// renews), paired devices renamed and removed, the pair page through the
// shell, a remote computer's expired code, the plan and traffic display, and
// the head that moves a narrow desktop window.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startFakeRelay } from '../support/fake_relay/fake_relay.mjs';
import { DESKTOP, PHONE, WIDE, freePort, launchBrowser, openDrawer, pairedPage, shots, startService, until, useServiceAndBrowser } from './service.mjs';

// The enrolment entry is a closed loopback port: a code sent to enrol is
// refused at once and never reaches the public relay.
const env = useServiceAndBrowser({ env: { VESK_ENROLL_ENTRY_URL: 'https://127.0.0.1:1/enroll-entry.json' } });
const here = path.dirname(fileURLToPath(import.meta.url));
const stub = fs.readFileSync(path.join(here, 'win_shell_stub.js'), 'utf8');

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}
const profile = async () => (await env.svc.admin('GET', '/api/profile')).json.profile ?? (await env.svc.admin('GET', '/api/profile')).json;
const devices = async () => (await env.svc.admin('GET', '/api/devices')).json.devices;
const toast = (page) => page.textContent('#toast');
const waitToast = (page, text) => page.waitForFunction((t) => (document.getElementById('toast')?.textContent || '').includes(t), text);
const setTab = (page, tab) => page.click(`#settingsNav .set-tab[data-tab="${tab}"]`);

// A second paired browser the first one can see, rename and remove.
async function pairOther() {
  const other = await pairedPage(env.browser, env.svc);
  return other;
}
// The page's summary read afresh from the service's `/api/group`; the
// paired devices as the command line lists them.
async function loadDevices(page) {
  await page.evaluate(async () => (await import('/settings/devices.js')).loadGroup());
  return devices();
}
const group = async () => (await env.svc.admin('GET', '/api/group')).json;

describe('settings window', () => {
  test('desktop: tabs, breadcrumbs, the theme menu, Escape steps back then closes', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await page.click('#settingsBtn');
    await page.waitForSelector('#settingsNav .set-tab[data-tab="general"].on');
    const tabs = await page.$$eval('#settingsNav .set-tab', (els) => els.map((e) => e.textContent));
    assert.deepEqual(tabs.slice(1), ['通用', '设备', 'Agent', '语音输入', '电脑控制'], 'a tab for every page whose module is here');
    assert.equal(await page.getAttribute('#settingsCard', 'aria-modal'), 'true');
    assert.equal(await page.textContent('#settingsTitle'), '通用');
    await shot(page, 'settings-general-desktop');
    await page.click('#settingsPage [data-row="theme"]');
    await page.waitForSelector('#settingsPopMenu [role="menuitemradio"][aria-checked="true"]');
    await page.click('#settingsPopMenu [data-key="dark"]');
    await until(() => page.evaluate(() => document.documentElement.dataset.theme === 'dark'), 'the dark theme');
    assert.equal(await page.textContent('#settingsPage [data-row="theme"] .set-value'), '深色');
    await shot(page, 'settings-general-dark-desktop');
    await page.evaluate(() => globalThis.veskTheme.set('system'));

    await setTab(page, 'devices');
    await page.waitForSelector('#settingsPage [data-host]');
    // The summary comes from the service: no error row, the device list is its.
    await page.waitForFunction(async () => (await import('/settings/devices.js')).groupInfo() !== null);
    assert.equal(await page.$('#settingsPage [data-row="group-error"]'), null);
    assert.equal(await page.evaluate(async () => (await import('/settings/devices.js')).groupInfo().groupId),
      (await group()).groupId);
    await shot(page, 'settings-devices-desktop');
    await page.click('#settingsPage [data-host]');
    await page.waitForSelector('#settingsPage .set-hero');
    assert.equal(await page.textContent('#settingsCrumb .crumb-link'), '设备');
    // The folders route answers from the service: none granted yet.
    await page.waitForFunction(() => document.querySelector('#settingsPage [data-row="dirs"] .set-value')?.textContent === '0 个');
    assert.match(await page.textContent('#settingsPage'), /只有一台主机时无法移除/);
    await shot(page, 'settings-host-desktop');
    await page.click('#settingsPage [data-row="dirs"]');
    await page.waitForFunction(() => document.getElementById('settingsCrumb').textContent.includes('已授权文件夹'));
    await page.waitForFunction(() => document.getElementById('settingsPage').textContent.includes('尚未添加已授权文件夹'));
    // A paired page only browses them; adding is for the computer's own window.
    assert.match(await page.textContent('#settingsPage'), /可在电脑端 Vesk 中添加/);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settingsPage .set-hero');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settingsPage [data-host]');
    await page.click('#settingsPage [data-row="add"]');
    await page.waitForSelector('#settingsPage .code-boxes');
    assert.equal(await page.textContent('#settingsCrumb'), '设备/开通远程服务');
    await shot(page, 'settings-enroll-desktop');
    await page.click('#settingsPage .set-enroll .set-link');
    await page.waitForSelector('#settingsPage .set-join-text');
    assert.equal(await page.textContent('#settingsCrumb'), '开通远程服务/加入主机组');
    await page.fill('#settingsPage .set-join-text', 'hello');
    await page.click('#settingsPage [data-act="join"]');
    await page.waitForFunction(() => document.querySelector('#settingsPage .set-error')?.textContent === '配对信息应以 vesk-pair: 开头');
    await shot(page, 'settings-join-desktop');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settingsPage .code-boxes');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settingsPage [data-host]');
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(() => document.getElementById('settings').hidden), 'the window closed');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('desktop: the rail\'s tabs carry no back arrow; a page under one has its breadcrumb instead', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await page.click('#settingsBtn');
    const head = () => page.evaluate(() => [document.getElementById('settingsBack').hidden ? '' : '←',
      document.getElementById('settingsCrumb').textContent || document.getElementById('settingsTitle').textContent]);
    const cases = [
      // [how to get there, page it shows, the head: back arrow and breadcrumb or title]
      [() => setTab(page, 'general'), '[data-row="theme"]', ['', '通用']],
      [() => setTab(page, 'voice'), '.voice-page [data-row="voice-hotwords"]', ['', '语音输入']],
      [() => page.click('#settingsPage [data-row="voice-hotwords"]'), '.voice-hw-page', ['', '语音输入/自定义热词']],
      [() => setTab(page, 'computer'), '#settingsNav .set-tab[data-tab="computer"].on', ['', '电脑控制']],
      [() => setTab(page, 'devices'), '#settingsPage [data-host]', ['', '设备']],
    ];
    for (const [go, shown, want] of cases) {
      await go();
      await page.waitForSelector(shown);
      await until(async () => (await head()).join() === want.join(), `${shown}: the head ${want}`);
    }
    await setTab(page, 'voice');
    await page.waitForSelector('.voice-page [data-row="voice-hotwords"]');
    await shot(page, 'settings-voice-tab-desktop');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('voice page: entered again, it reads the host\'s configuration afresh (a key set elsewhere shows)', async () => {
    const cases = [
      // [viewport, enter the voice page, leave it]
      [DESKTOP, (p) => setTab(p, 'voice'), (p) => setTab(p, 'general')],
      [PHONE, (p) => p.locator('#settingsPage .set-row', { hasText: '语音输入' }).first().tap(), (p) => p.tap('#settingsBack')],
    ];
    for (const [viewport, enter, leave] of cases) {
      const phone = viewport === PHONE;
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, ...(phone ? { hasTouch: true, isMobile: true } : {}) });
      if (phone) await openDrawer(page);
      await page.click('#settingsBtn');
      await enter(page);
      await page.waitForFunction(() => /填写个人豆包语音密钥/.test(document.querySelector('.voice-page:not(.loading) [data-row="voice-custom"]')?.textContent));
      await leave(page);
      await page.waitForSelector('.voice-page', { state: 'detached' });
      // Another device stores a key meanwhile.
      await env.svc.admin('POST', '/api/voice/config', { mode: 'custom', provider: 'doubao', apiKey: 'sk-elsewhere-5678' });
      await enter(page);
      await page.waitForFunction(() => /豆包 /.test(document.querySelector('.voice-page:not(.loading) [data-row="voice-custom"]')?.textContent),
        undefined, { timeout: 10000 });
      await shot(page, `settings-voice-reread-${phone ? 'phone' : 'desktop'}`);
      await env.svc.admin('POST', '/api/voice/config', { clearKey: true });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  test('voice page: an organisation only the host\'s configuration names is the selected source, its invite form open', async () => {
    // No source chosen (an earlier test may have left the personal one).
    await env.svc.admin('POST', '/api/voice/config', { mode: 'auto' });
    for (const viewport of [WIDE, PHONE]) {
      const phone = viewport === PHONE;
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, ...(phone ? { hasTouch: true, isMobile: true } : {}) });
      // The host's own answer with the trace an earlier organisation left in it.
      await page.route('**/api/voice/config', async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        const real = await route.fetch();
        return route.fulfill({ response: real, json: { ...(await real.json()), orgDisabled: true } });
      });
      if (phone) await openDrawer(page);
      await page.click('#settingsBtn');
      if (phone) await page.locator('#settingsPage .set-row', { hasText: '语音输入' }).first().tap();
      else await setTab(page, 'voice');
      const org = page.locator('.voice-page:not(.loading) [data-row="voice-org"]');
      await org.waitFor();
      assert.match(await org.textContent(), /组织语音.*输入组织邀请码开通/);
      assert.equal(await org.getAttribute('aria-checked'), 'true', `${viewport.width} px: the organisation row selected`);
      await page.locator('.voice-invite').waitFor();
      await shot(page, `settings-voice-org-invite-${phone ? 'phone' : 'wide'}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  test('hot words: a pasted batch tells how many of its words were added, also when some were listed already', async () => {
    await env.svc.admin('POST', '/api/voice/config', { hotwords: ['Vesk'] });
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.click('#settingsBtn');
    await setTab(page, 'voice');
    await page.click('.voice-page:not(.loading) [data-row="voice-hotwords"]');
    await page.waitForSelector('.voice-hw-page [data-key="Vesk"]');
    const paste = (text) => page.evaluate((t) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', t);
      document.querySelector('.voice-hw-input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, text);
    await page.focus('.voice-hw-input');
    await paste('vesk、Fernhop');
    await page.waitForFunction(() => /已添加 1 个热词/.test(document.getElementById('toast')?.textContent || ''), undefined, { timeout: 5000 });
    await page.waitForSelector('.voice-hw-page [data-key="Fernhop"]');
    await shot(page, 'settings-voice-hotwords-pasted');
    await until(async () => (await env.svc.admin('GET', '/api/voice/config')).json.hotwords?.includes('Fernhop'), 'the batch saved');
    await env.svc.admin('POST', '/api/voice/config', { hotwords: [] });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('desktop: a shortcut recording left unfinished catches no keys on another page, nor once the voice page is entered again', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.click('#settingsBtn');
    const row = '.voice-page:not(.loading) [data-row="voice-hotkey"]';
    const enter = async () => { await setTab(page, 'voice'); await page.waitForSelector(row); };
    await enter();
    const before = await page.locator(`${row} kbd`).textContent();
    // [what follows the unfinished recording, where the combination is pressed]
    const cases = [
      ['another tab', async () => setTab(page, 'general')],
      ['the voice page entered again', async () => { await setTab(page, 'general'); await enter(); }],
    ];
    for (const [where, move] of cases) {
      await page.click(row);
      await page.locator(row, { hasText: '按下组合键…' }).waitFor();
      await move();
      await page.keyboard.press('Control+Shift+K');
      await page.waitForTimeout(300);
      if (!(await page.locator(row).count())) await enter();
      assert.equal(await page.locator(`${row} kbd`).textContent(), before, `a combination pressed on ${where}`);
      assert.equal(await page.locator(row, { hasText: '按下组合键…' }).count(), 0);
    }
    await shot(page, 'settings-voice-hotkey-kept');
    // The recorder still works on the page itself.
    await page.click(row);
    await page.keyboard.press('Control+Alt+J');
    await page.locator(`${row} kbd`, { hasText: 'Ctrl + Alt + J' }).waitFor();
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('desktop: 清除 during a recording that refused a key turns the shortcut off and leaves none of its error behind', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    await page.click('#settingsBtn');
    await setTab(page, 'voice');
    const row = page.locator('.voice-page:not(.loading) [data-row="voice-hotkey"]');
    await row.click();
    await page.keyboard.press('a');
    await row.locator('.set-sub.failed', { hasText: '修饰键' }).waitFor();
    await row.locator('button', { hasText: '清除' }).click();
    await waitToast(page, '已关闭语音快捷键');
    await row.locator('.set-value', { hasText: '未设置' }).waitFor();
    assert.equal(await row.locator('.set-sub.failed').count(), 0, 'no error once the recording ended');
    await shot(page, 'settings-voice-hotkey-cleared');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('voice pages: each section stands apart from the card above it, wide and on the phone', async () => {
    // The space between one section's card and the next block of the page.
    const gaps = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(`${s} > .set-sec`)].map((sec) => {
      const next = sec.nextElementSibling;
      return next ? Math.round(next.getBoundingClientRect().top - sec.getBoundingClientRect().bottom) : null;
    }).filter((g) => g !== null), sel);
    for (const [viewport, name] of [[WIDE, 'wide'], [PHONE, 'phone']]) {
      const phone = viewport === PHONE;
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, ...(phone ? { hasTouch: true, isMobile: true } : {}) });
      if (phone) await openDrawer(page);
      await page.click('#settingsBtn');
      if (phone) await page.locator('#settingsPage .set-row', { hasText: '语音输入' }).first().tap();
      else await setTab(page, 'voice');
      const main = '.voice-page:not(.voice-custom-page):not(.voice-hw-page):not(.loading)';
      // [page, the row of the voice page that opens it (none: the voice page), the least gap under each section]
      const pages = [[main, null, 12], ['.voice-custom-page', 'voice-custom', 6], ['.voice-hw-page', 'voice-hotwords', 6]];
      for (const [sel, opener, least] of pages) {
        if (opener) await page.click(`#settingsPage [data-row="${opener}"]`);
        await page.waitForSelector(sel);
        await page.waitForTimeout(200);
        const got = await gaps(page, sel);
        assert.ok(got.length && got.every((g) => g >= least), `${name} ${sel}: the gaps under its sections ${got}`);
        if (opener) {
          await shot(page, `settings-${opener}-sections-${name}`);
          if (phone) await page.tap('#settingsBack');
          else await page.keyboard.press('Escape');
          await page.waitForSelector(main);
        } else await shot(page, `settings-voice-sections-${name}`);
      }
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  test('desktop: the fast-model row explains itself on hover and tap, also after the page was redrawn', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.click('#settingsBtn');
    const help = '#settingsPage .set-row:has(.fast-model-value) .set-title .fast-model-help';
    await page.waitForSelector(help);
    assert.equal(await page.getAttribute(help, 'aria-label'), '快速模型说明');
    const text = await page.evaluate(async () => (await import('/settings/fast_model_logic.js')).FAST_MODEL_HELP_TEXT);
    // Open under its button, and never the picker of the row around it.
    const shown = async () => {
      await page.waitForSelector('.fast-model-help-pop');
      const [b, pop] = await Promise.all([page.locator(help).boundingBox(), page.locator('.fast-model-help-pop').boundingBox()]);
      assert.ok(Math.abs(pop.y - (b.y + b.height + 6)) < 2, 'the note stands under the button');
      assert.equal(await page.textContent('.fast-model-help-pop'), text);
      assert.equal(await page.$('.fast-model-menu'), null, 'the picker stays shut');
    };
    await page.hover(help);
    await shown();
    await shot(page, 'settings-fast-model-help-desktop');
    await page.mouse.move(10, 10);
    await page.waitForSelector('.fast-model-help-pop', { state: 'detached' });

    // Another theme redraws the page in place; the button is still the one shown.
    await page.click('#settingsPage [data-row="theme"]');
    await page.click('#settingsPopMenu [data-key="dark"]');
    await page.waitForFunction(() => document.querySelector('#settingsPage [data-row="theme"] .set-value')?.textContent === '深色');
    await page.hover(help);
    await shown();
    await page.click(help);
    await page.waitForSelector('.fast-model-help-pop', { state: 'detached' });
    await page.click(help);
    await shown();
    await page.keyboard.press('Escape');
    await page.waitForSelector('.fast-model-help-pop', { state: 'detached' });
    assert.equal(await page.evaluate(() => document.getElementById('settings').hidden), false, 'Escape closed the note first');
    await page.evaluate(() => globalThis.veskTheme.set('system'));
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('desktop: the agents are checked every 3 s only while an agent page shows', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    const polling = () => page.evaluate(async () => (await import('/hosts/agent_ui.js')).fastPollOn());
    const sub = (p) => page.evaluate(async (x) => (await import('/settings/settings.js')).setSubPage(x), p);
    await page.click('#settingsBtn');
    assert.equal(await polling(), false, 'not on the general page');
    await setTab(page, 'agents');
    await until(polling, 'the quick checks of the agents tab');
    await sub('agent:claude');
    assert.equal(await polling(), true);
    await sub('agents-more');
    assert.equal(await polling(), true);
    // Another tab: nobody looks at an agent any more.
    await setTab(page, 'devices');
    assert.equal(await polling(), false, 'the devices tab stops them');
    await sub('agent:codex');
    await until(polling, 'the quick checks of an agent page');
    await sub('account');
    assert.equal(await polling(), false, 'the account page stops them');
    await page.click('#settingsClose');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('phone: opening the settings asks no agent check; an agent page does', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: PHONE });
    // The page's own check once its host's first overview is in (it can come
    // after the stream opened): not one the settings asked.
    await until(() => page.evaluate(() => performance.getEntriesByType('resource')
      .some((r) => new URL(r.name).pathname.endsWith('/api/check'))), 'the page\'s own agent check');
    const asked = [];
    page.on('request', (r) => { if (r.method() === 'GET' && new URL(r.url()).pathname.endsWith('/api/check')) asked.push(r.url()); });
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings());
    await page.waitForSelector('#settingsPage .mset-card');
    await page.waitForTimeout(1500);
    assert.deepEqual(asked, [], 'the first page draws from the overview');
    await page.evaluate(async () => (await import('/settings/settings.js')).setSubPage('agent:claude'));
    await until(() => asked.length > 0, 'the agent page\'s check');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('desktop: the fast-model picker closes when the page scrolls and is not open on the next opening', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    const row = '#settingsPage .set-row:has(.fast-model-value)';
    await page.click('#settingsBtn');
    await page.click(row);
    await page.waitForSelector('.fast-model-menu');
    await page.dispatchEvent('#settingsPage', 'scroll');
    await page.waitForSelector('.fast-model-menu', { state: 'detached', timeout: 2000 });
    // Left open when the window closed, it is gone when the window opens again.
    await page.click(row);
    await page.waitForSelector('.fast-model-menu');
    await page.evaluate(async () => { const s = await import('/settings/settings.js'); s.closeSettings(); s.openSettings('general'); });
    assert.equal(await page.$('.fast-model-menu'), null);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('invitation boxes: a pasted code fills them, a zero warns, an incomplete code is not sent', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    let asked = 0;
    await page.route('**/api/relay/enroll', (r) => { asked++; return r.continue(); });
    await page.evaluate(async () => (await import('/settings/devices.js')).openEnroll(false));
    await page.waitForSelector('#settingsPage .code-box[data-i="0"]');
    await page.focus('#settingsPage .code-box[data-i="2"]');
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text', 'ab2c-d3e f');
      document.querySelector('#settingsPage .code-box[data-i="2"]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => [...document.querySelectorAll('#settingsPage .code-box')].map((b) => b.value).join('') === 'AB2CD3EF');
    await page.fill('#settingsPage .code-box[data-i="7"]', '');
    await page.focus('#settingsPage .code-box[data-i="7"]');
    await page.keyboard.type('0');
    await page.waitForFunction(() => document.querySelector('#settingsPage .set-error')?.textContent === '邀请码不含 0、1、I、L、O、U');
    await page.click('#settingsPage [data-act="enroll"]');
    await page.waitForFunction(() => document.querySelector('#settingsPage .set-error')?.textContent === '请输入完整的 8 位邀请码');
    assert.equal(asked, 0);
    await page.focus('#settingsPage .code-box[data-i="7"]');
    await page.keyboard.type('g');
    await page.keyboard.press('Enter');
    // No relay answers here (enroll.test.mjs enrols against the fake one):
    // the service's refusal shows under the boxes.
    await until(() => asked === 1, 'the enrolment request');
    await page.waitForFunction(() => !!document.querySelector('#settingsPage .set-error')?.textContent);
    assert.equal(await page.textContent('#settingsPage .set-error'), '无法连接到远程服务，请检查网络或暂时关闭代理 / VPN 后重试');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('account: rename, clear the name, shuffle and recent avatars; the user bar follows', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await page.waitForSelector('#userBtn .user-name');
    await page.click('#userBtn');
    await page.waitForSelector('#settingsNav .set-tab[data-tab="account"].on');
    await page.waitForSelector('#settingsPage .acct-head');
    await shot(page, 'settings-account-desktop');
    const before = await profile();
    await page.click('#settingsPage .acct-head .set-pencil');
    await page.fill('#settingsPage .acct-name-input', '小林');
    await page.keyboard.press('Enter');
    await waitToast(page, '已更新用户名');
    await page.waitForFunction(() => document.querySelector('#userBtn .user-name')?.textContent === '小林');
    assert.equal((await profile()).name, '小林');
    await page.dblclick('#settingsPage .acct-name');
    await page.fill('#settingsPage .acct-name-input', '');
    await page.keyboard.press('Enter');
    await waitToast(page, '已恢复默认用户名');
    const cleared = await profile();
    assert.equal(cleared.name || '', '');
    await page.waitForFunction((n) => document.querySelector('#userBtn .user-name')?.textContent === n, cleared.fallbackName || '未命名');

    // Escape in the field cancels without saving.
    await page.click('#settingsPage .acct-head .set-pencil');
    await page.fill('#settingsPage .acct-name-input', '不要');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settingsPage .acct-name');
    assert.equal((await profile()).name || '', '');
    assert.equal(await page.evaluate(() => document.getElementById('settings').hidden), false, 'Escape only ended the rename');

    await page.click('#settingsPage [data-act="avatars"]');
    await page.waitForSelector('#settingsPage .acct-avatars');
    await page.click('#settingsPage [data-act="shuffle"]');
    await waitToast(page, '已更换头像');
    const shuffled = await profile();
    assert.notEqual(shuffled.avatar, before.avatar);
    await page.waitForFunction((id) => document.querySelector('#userBtn img')?.dataset.avatar === id, shuffled.avatar);
    await page.waitForSelector(`#settingsPage .acct-av:not(.on) img[data-avatar="${before.avatar}"]`);
    await page.click(`#settingsPage .acct-av:not(.on) img[data-avatar="${before.avatar}"]`);
    await until(async () => (await profile()).avatar === before.avatar, 'the recent avatar chosen');
    await page.waitForFunction((id) => document.querySelector('#userBtn img')?.dataset.avatar === id, before.avatar);
    await shot(page, 'settings-account-avatars-desktop');

    // An avatar read without the login cookie renews the login once.
    await ctx.clearCookies();
    const got = await page.evaluate(async (id) => {
      const p = await import('/settings/profile.js');
      const hosts = await import('/hosts/hosts.js');
      return (await p.loadAvatarData(id, hosts.rootSlot())).slice(0, 11);
    }, shuffled.avatar);
    assert.equal(got, 'data:image/');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('phone: the first page, the account opened from the side bar closes on back', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings());
    await page.waitForSelector('#settingsPage .mset-profile');
    assert.equal(await page.textContent('#settingsTitle'), '设置');
    assert.match(await page.textContent('#settingsPage'), /通用与功能/);
    await shot(page, 'settings-first-phone');
    await page.tap('#settingsPage [data-host]');
    await page.waitForSelector('#settingsPage .set-hero');
    assert.equal(await page.textContent('#settingsTitle'), '设备');
    await shot(page, 'settings-host-phone');
    await page.tap('#settingsBack');
    await page.waitForSelector('#settingsPage .mset-profile');
    await page.tap('#settingsPage [data-row="add"]');
    await page.waitForSelector('#settingsPage .code-boxes');
    await shot(page, 'settings-enroll-phone');
    await page.tap('#settingsPage .set-enroll .set-link');
    await page.waitForSelector('#settingsPage .set-join-text');
    await shot(page, 'settings-join-phone');
    await page.tap('#settingsBack');
    await page.waitForSelector('#settingsPage .code-boxes');
    await page.tap('#settingsBack');
    await page.waitForSelector('#settingsPage .mset-profile');
    await page.tap('#settingsClose');
    await until(() => page.evaluate(() => document.getElementById('settings').hidden), 'closed');

    // From the side bar straight onto the account page: back closes.
    await page.evaluate(async () => (await import('/settings/profile.js')).openProfile());
    await page.waitForSelector('#settingsPage .acct-mhead');
    assert.equal(await page.textContent('#settingsTitle'), '账号');
    await page.tap('#settingsPage .acct-mhead .acct-avatar');
    await page.waitForSelector('#settingsPage .acct-avatars');
    await shot(page, 'settings-account-phone');
    const closed = await page.evaluate(() => window.veskBack());
    assert.equal(closed, true);
    await until(() => page.evaluate(() => document.getElementById('settings').hidden), 'the account closed on back');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('opening the settings puts the usage sheet or pop-over away', async () => {
    for (const viewport of [PHONE, { width: 1440, height: 900 }]) {
      const phone = viewport === PHONE;
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, hasTouch: phone, isMobile: phone });
      const usage = () => page.evaluate(async () => {
        const s = await import('/sheets/sheet.js');
        return s.sheetKind() === 'quota' || s.quotaOpen();
      });
      await page.evaluate(async () => (await import('/sheets/sheet.js')).openQuota());
      await until(usage, 'the usage shows');
      // As the shell's menu opens them, over whatever the page shows.
      await page.evaluate(async () => (await import('/core/bus.js')).call('settings.open'));
      await page.waitForSelector('#settingsPage .set-sec');
      await shot(page, `settings-over-usage-${phone ? 'phone' : 'wide'}`);
      assert.equal(await usage(), false, 'the usage is put away');
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  test('closing pops the window out: hidden at once, a copy fades in its place and goes', async () => {
    for (const viewport of [PHONE, { width: 1440, height: 900 }]) {
      const phone = viewport === PHONE;
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, hasTouch: phone, isMobile: phone });
      const open = () => page.evaluate(async () => (await import('/settings/settings.js')).openSettings());
      await open();
      await page.waitForSelector('#settingsPage .set-sec');
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      const seen = await page.evaluate(() => {
        const real = document.getElementById('settingsPage');
        real.scrollTop = 120;
        const top = real.scrollTop;
        document.getElementById('settingsClose').click();
        const ghost = document.querySelector('.settings:not([id])');
        const card = ghost?.querySelector('.settings-card');
        const fade = ghost?.getAnimations()[0];
        fade?.pause();
        if (fade) fade.currentTime = 75;
        const scale = card?.getAnimations()[0]?.effect.getKeyframes().at(-1).transform;
        card?.getAnimations().forEach((a) => { a.pause(); a.currentTime = 75; });
        return {
          hidden: document.getElementById('settings').hidden,
          ghost: !!ghost, inert: !!ghost?.inert, ids: ghost?.querySelectorAll('[id]').length,
          fading: fade?.effect.getKeyframes().at(-1).opacity, scale,
          // The copy keeps the head as it was: no back button on the first page.
          back: ghost && getComputedStyle(ghost.querySelector('.settings-back')).display,
          title: ghost?.querySelector('.settings-title')?.textContent,
          // ... and where its page was scrolled to.
          scrolled: ghost?.querySelector('.settings-page').scrollTop === top && (top > 0 || !matchMedia('(max-width: 767px)').matches),
        };
      });
      assert.deepEqual(seen, { hidden: true, ghost: true, inert: true, ids: 0, fading: '0', scale: phone ? 'none' : 'scale(0.96)',
        back: 'none', title: phone ? '设置' : '通用', scrolled: true });
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `settings-pop-out-${phone ? 'phone' : 'wide'}.png`) });
      await page.evaluate(() => document.getAnimations().forEach((a) => a.play()));
      await page.waitForFunction(() => !document.querySelector('.settings:not([id])'));
      // Reopened while the copy still fades: the copy goes at once.
      await open();
      await page.evaluate(async () => {
        (await import('/settings/settings.js')).closeSettings(false);
        (await import('/settings/settings.js')).openSettings();
      });
      assert.equal(await page.locator('.settings:not([id])').count(), 0, 'no copy over the reopened window');
      assert.equal(await page.evaluate(() => document.getElementById('settings').hidden), false);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  test('desktop shell: the full-screen window\'s head moves the window, its title steps back; the wide dialog\'s head does not move it', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 420, height: 844 } });
    await page.exposeFunction('__nativeAct', async () => [true, null]);
    await page.addInitScript({ content: "localStorage.setItem('vesk.checked', '1');\n" + stub });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    // A press on a spot of the head (or its title) moved 10 px to the left.
    const pressAndMove = async (sel, at) => {
      // 'free': a spot where the head itself is hit (none of its buttons, nor the shell's controls).
      const [x, y] = await page.evaluate(([s, a]) => {
        const el = document.querySelector(s);
        const r = el.getBoundingClientRect();
        const mid = r.y + r.height / 2;
        if (a !== 'free') return [r.x + r.width / 2, mid];
        for (let x = r.right - 2; x > r.x; x -= 4) if (document.elementFromPoint(x, mid) === el) return [x, mid];
        return [r.x + r.width / 2, mid];
      }, [sel, at]);
      await page.evaluate(() => { window.__posted.length = 0; });
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x - 5, y);
      await page.mouse.move(x - 10, y);
      await page.mouse.up();
      return page.evaluate(() => window.__posted.filter((m) => m.act === 'winDrag').length);
    };
    const cases = [
      // viewport, what is pressed, window moves, the page after
      [{ width: 420, height: 844 }, ['#settingsTitle', 'mid'], 0, ''],
      [{ width: 420, height: 844 }, ['#settingsHead', 'free'], 1, 'agents-more'],
      [{ width: 1440, height: 900 }, ['#settingsHead', 'free'], 0, 'agents-more'],
    ];
    for (const [viewport, [sel, at], moves, then] of cases) {
      await page.setViewportSize(viewport);
      await page.evaluate(async () => (await import('/settings/settings.js')).openSettings());
      await page.waitForSelector('#settingsPage .set-sec');
      await page.evaluate(async () => (await import('/settings/settings.js')).setSubPage('agents-more'));
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      assert.equal(await pressAndMove(sel, at), moves, `${viewport.width}: ${sel}`);
      assert.equal(await page.evaluate(async () => (await import('/settings/settings.js')).currentSubPage()), then);
      await page.evaluate(async () => (await import('/settings/settings.js')).closeSettings(false));
    }
    await page.setViewportSize({ width: 420, height: 844 });
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings());
    await shot(page, 'settings-shell-narrow-head');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('phone: a name of 40 characters is cut with an ellipsis on the first page and the account page', async () => {
    const name = '很长的名字'.repeat(8);
    assert.equal([...name].length, 40);
    assert.equal((await env.svc.admin('POST', '/api/profile', { name })).status, 200);
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    // The innermost box holding the name: cut with an ellipsis (a flex box
    // draws none), and inside its card.
    const cut = (scope) => page.evaluate(([sel, n]) => {
      const el = [...document.querySelectorAll(`${sel} *`)].filter((e) => e.textContent === n).pop();
      const s = getComputedStyle(el);
      const box = el.getBoundingClientRect();
      const card = el.closest('.mset-card, .acct-mhead').getBoundingClientRect();
      return { cut: el.scrollWidth > el.clientWidth, ellipsis: s.textOverflow === 'ellipsis' && !/flex|grid/.test(s.display),
        inside: box.left >= card.left && box.right <= card.right };
    }, [scope, name]);
    try {
      await page.evaluate(async () => (await import('/settings/settings.js')).openSettings());
      await page.waitForFunction((n) => document.querySelector('#settingsPage .mset-profile')?.textContent.includes(n), name);
      assert.deepEqual(await cut('#settingsPage .mset-profile'), { cut: true, ellipsis: true, inside: true });
      await shot(page, 'settings-long-name-phone');
      await page.tap('#settingsPage [data-row="account"]');
      await page.waitForSelector('#settingsPage .acct-mhead');
      assert.deepEqual(await cut('#settingsPage .acct-mhead'), { cut: true, ellipsis: true, inside: true });
      await shot(page, 'settings-long-name-account-phone');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
      await env.svc.admin('POST', '/api/profile', { name: '' });
    }
  });

  test('account of a host that never enrolled: what enrolment opens, not a plan', async () => {
    assert.equal((await group()).identity?.kind, 'local');
    const sections = (page) => page.$$eval('#settingsPage .set-sec-title', (els) => els.map((e) => e.textContent));
    const desk = await pairedPage(env.browser, env.svc);
    try {
      await desk.page.click('#userBtn');
      await desk.page.waitForSelector('#settingsPage .acct-head');
      await desk.page.evaluate(async () => (await import('/settings/devices.js')).loadGroup());
      await desk.page.waitForSelector('#settingsPage .set-sec-title');
      assert.deepEqual(await sections(desk.page), ['开通后可用']);
      assert.equal(await desk.page.textContent('#settingsPage .acct-sub'), '仅局域网连接');
      await shot(desk.page, 'settings-account-unenrolled-desktop');
      assert.deepEqual(desk.errors, []);
    } finally { await desk.ctx.close(); }
    const phone = await pairedPage(env.browser, env.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    try {
      await phone.page.evaluate(async () => (await import('/settings/profile.js')).openProfile());
      await phone.page.waitForSelector('#settingsPage .acct-mhead');
      await phone.page.evaluate(async () => (await import('/settings/devices.js')).loadGroup());
      await phone.page.waitForSelector('#settingsPage .acct-enroll');
      assert.deepEqual(await sections(phone.page), []);
      assert.match(await phone.page.textContent('#settingsPage .acct-enroll'), /^开通远程服务/);
      await shot(phone.page, 'settings-account-unenrolled-phone');
      assert.deepEqual(phone.errors, []);
    } finally { await phone.ctx.close(); }
  });

  test('devices: rename and remove a paired device; removing this device signs it out', async () => {
    const other = await pairOther();
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    const list = await loadDevices(page);
    const me = await page.evaluate(async () => (await import('/core/env.js')).device.id);
    const theirs = list.find((d) => d.id !== me && d.id === (list.at(-2)?.id));
    assert.ok(theirs, 'the other browser is paired');
    await page.waitForSelector(`#settingsPage [data-device="${theirs.id}"]`);
    assert.equal(await page.$(`#settingsPage [data-device="${me}"]`), null, 'this device is not listed as a remote one');
    await shot(page, 'settings-devices-list-desktop');
    await page.click(`#settingsPage [data-device="${theirs.id}"]`);
    await page.waitForSelector('#settingsPage .set-hero');
    await shot(page, 'settings-device-desktop');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-device-phone');
    await page.setViewportSize(DESKTOP);
    await page.click('#settingsPage .set-hero .set-pencil');
    await page.fill('#settingsPage .set-inline-name', '客厅的平板');
    await page.keyboard.press('Enter');
    await waitToast(page, '已修改名称');
    assert.equal((await devices()).find((d) => d.id === theirs.id).name, '客厅的平板');
    await page.waitForFunction(() => document.querySelector('#settingsCrumb .crumb-here')?.textContent === '客厅的平板');

    await page.click('#settingsPage .set-danger-btn');
    await page.waitForSelector('#sheetCard[data-kind="entry-remove"]');
    assert.equal(await page.textContent('#sheetTitle'), '移除设备「客厅的平板」？');
    await shot(page, 'settings-device-remove-desktop');
    await page.click('#sheetCard [data-act="remove"]');
    await waitToast(page, '已移除「客厅的平板」');
    assert.equal((await devices()).some((d) => d.id === theirs.id), false);
    await page.waitForSelector('#settingsPage [data-row="add"]');
    await other.ctx.close();

    // This device: removed everywhere, it pairs again.
    await loadDevices(page);
    await page.evaluate(async (id) => (await import('/settings/settings.js')).setSubPage(`device:${id}`), me);
    await page.waitForSelector('#settingsPage .set-danger-btn');
    await page.click('#settingsPage .set-danger-btn');
    assert.match(await page.textContent('#sheetCard'), /这台设备需要重新配对才能使用/);
    await page.click('#sheetCard [data-act="remove"]');
    await page.waitForURL(/\/pair\.html$/);
    assert.equal((await devices()).some((d) => d.id === me), false);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('hosts: this computer renamed from its page reaches the group summary', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    await page.waitForSelector('#settingsPage [data-host]');
    await page.click('#settingsPage [data-host]');
    await page.waitForSelector('#settingsPage .set-hero .set-pencil');
    await page.click('#settingsPage .set-hero .set-pencil');
    await page.fill('#settingsPage .set-inline-name', '书房的电脑');
    await page.keyboard.press('Enter');
    await waitToast(page, '已修改名称');
    const g = await group();
    assert.equal(g.me.name, '书房的电脑');
    assert.equal(g.hosts.find((x) => x.me).name, '书房的电脑');
    await shot(page, 'settings-host-renamed-desktop');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-host-renamed-phone');
    await page.setViewportSize(DESKTOP);
    // A lone host cannot be removed: the page says so and offers no button.
    assert.match(await page.textContent('#settingsPage'), /只有一台主机时无法移除/);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The window stays open while the host's folders change elsewhere: a list
  // older than 15 s is read again when its page is entered.
  test('hosts: folders authorised meanwhile show on entering the host page or the folder page again', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.clock.install();
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-dirs-'));
    const made = [];
    const authorise = async (name) => {
      const dir = path.join(base, name);
      fs.mkdirSync(dir);
      const r = await env.svc.admin('POST', '/api/files/authorized/add', { path: dir, name });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      made.push(r.json.authorized.find((a) => a.path === dir));
    };
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    await page.click('#settingsPage [data-host]');
    await page.waitForSelector('#settingsPage [data-row="dirs"]:has-text("0 个")');
    const cases = [
      { name: 'the host page', folder: '设计稿', enter: async () => {
        await setTab(page, 'devices');
        await page.click('#settingsPage [data-host]');
      }, shows: '#settingsPage [data-row="dirs"]:has-text("1 个")' },
      { name: 'the folder page', folder: '合同', enter: () => page.click('#settingsPage [data-row="dirs"]'),
        shows: '#settingsPage .set-row:has-text("合同")' },
    ];
    for (const c of cases) {
      await authorise(c.folder);
      await page.clock.fastForward(16000);
      await c.enter();
      await page.waitForSelector(c.shows, { timeout: 5000 }).catch(async (e) => assert.fail(`${c.name}: ${e.message}\n${await page.textContent('#settingsPage')}`));
    }
    await shot(page, 'settings-host-dirs-again-desktop');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-host-dirs-again-phone');
    for (const a of made) await env.svc.admin('POST', '/api/files/authorized/remove', { id: a.id, path: a.path });
    fs.rmSync(base, { recursive: true, force: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('hosts: a removal sheet left open once the group is down to this host removes nothing', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const sent = [];
    page.on('request', (r) => { if (r.url().includes('/api/host/remove')) sent.push(r.url()); });
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    await page.waitForSelector('#settingsPage [data-host]');
    const id = await page.getAttribute('#settingsPage [data-host]', 'data-host');
    // The sheet as it was opened while a second host was still listed.
    await page.evaluate(async (hid) => (await import('/settings/settings_host.js')).openEntryRemoveSheet('host', hid, '这台电脑'), id);
    await page.waitForSelector('#sheetCard[data-kind="entry-remove"]');
    await page.click('#sheetCard [data-act="remove"]');
    await waitToast(page, '仅剩一台电脑，无法移除');
    assert.match(await toast(page), /无法移除本机/);
    assert.deepEqual(sent, []);
    assert.equal((await group()).hosts.length, 1);
    await shot(page, 'settings-host-last-remove-desktop');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-host-last-remove-phone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('hosts: a granted host is fetched, and the host list asked again', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    await page.click('#settingsPage [data-host]');
    // The host on its page starts refusing this device (as after it removed it).
    const slot = await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      hosts.get(hosts.rootSlot()).denied = true;
      (await import('/core/bus.js')).emit('render:settings');
      return hosts.rootSlot();
    });
    // The pairing code itself is the host's to check; here it is taken as good.
    await page.route(`**/h/${slot}/pair`, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"name":"desk"}' }));
    await page.fill('#settingsPage .set-grant .set-input', 'vesk-pair:granted');
    await shot(page, 'settings-host-grant-wide');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-host-grant-phone');
    await page.setViewportSize({ width: 1440, height: 900 });
    const after = [];
    let granted = false;
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.endsWith('/pair')) granted = true;
      else if (granted) after.push(u.pathname);
    });
    await page.click('#settingsPage .set-grant .set-btn.primary');
    await until(() => after.includes('/hosts'), 'the host list asked again', 10000);
    assert.ok(after.some((x) => x.endsWith('/api/sessions')), `the host's overview fetched: ${after.join(' ')}`);
    await page.waitForFunction(() => !document.querySelector('#settingsPage .set-grant'));
    assert.equal(await page.evaluate(async () => { const hosts = await import('/hosts/hosts.js'); return hosts.get(hosts.rootSlot()).up; }), true);
    assert.doesNotMatch(await page.textContent('#settingsPage'), /未授权/);
    await shot(page, 'settings-host-granted-wide');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-host-granted-phone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('hosts: a refused host granted with a code the shell scanned is taken back at once; an empty clipboard is told', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await page.exposeFunction('__nativeAct', async (msg) => (msg.act === 'scan' ? [true, { text: ' vesk-pair:granted ', via: '' }] : [true, null]));
    await page.addInitScript({ content: "localStorage.setItem('vesk.checked', '1'); window.__stubScan = true;\n" + stub });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    await page.click('#settingsPage [data-host]');
    const slot = await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      hosts.get(hosts.rootSlot()).denied = true;
      (await import('/core/bus.js')).emit('render:settings');
      return hosts.rootSlot();
    });
    await page.waitForSelector('#settingsPage .set-grant .set-btn.primary');
    assert.equal(await page.textContent('#settingsPage .set-grant .set-btn.primary'), '扫码授权');
    const pairs = [];
    await page.route(`**/h/${slot}/pair`, (route) => {
      pairs.push(route.request().postDataJSON());
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{"name":"desk"}' });
    });
    // The shell's clipboard holds nothing: told so, nothing is sent.
    await page.click('#settingsPage .set-grant .set-btn:not(.primary)');
    await waitToast(page, '请粘贴配对信息');
    await shot(page, 'settings-host-grant-empty-paste-desktop');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-host-grant-empty-paste-phone');
    await page.setViewportSize(DESKTOP);
    assert.equal(pairs.length, 0);
    const after = [];
    page.on('request', (r) => { const u = new URL(r.url()); if (pairs.length) after.push(u.pathname); });
    await page.click('#settingsPage .set-grant .set-btn.primary');
    await page.waitForFunction(() => !document.querySelector('#settingsPage .set-grant'));
    assert.equal(pairs.length, 1);
    assert.equal(pairs[0].code, 'vesk-pair:granted');
    assert.ok(after.some((x) => x.endsWith('/api/sessions')), `the host's overview fetched: ${after.join(' ')}`);
    assert.doesNotMatch(await page.textContent('#settingsPage'), /未授权/);
    await shot(page, 'settings-host-granted-scan-desktop');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-host-granted-scan-phone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('pair page through the shell; a remote computer code that expired is refused before any request', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const asked = [];
    await page.exposeFunction('__nativeAct', async (msg) => {
      asked.push(msg.act);
      if (msg.act === 'pairInfo') return [true, { qr: QR, expires: Date.now() + 600000 }];
      if (msg.act === 'copyPairInfo') return [true, null];
      if (msg.act === 'scan') return [true, { text: EXPIRED, via: '' }];
      if (msg.act === 'pairCode') return [false, 'no'];
      return [true, null];
    });
    // Checked already: the first-run wizard would hold the page hidden.
    await page.addInitScript({ content: "localStorage.setItem('vesk.checked', '1'); window.__stubScan = true;\n" + stub });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    const boxes = [];
    await page.route('**/box/**', (r) => { boxes.push(r.request().url()); return r.fulfill({ status: 200, body: '{}' }); });
    // The host is not enrolled: the pair page is reached directly.
    await page.evaluate(async () => { const s = await import('/settings/settings.js'); s.openSettings('devices'); s.setSubPage('pair'); });
    await page.waitForSelector('#settingsPage .set-qr[src^="data:image/"]');
    assert.equal(await page.textContent('#settingsCrumb'), '设备/添加设备');
    await shot(page, 'settings-pair-desktop');
    // The code is drawn on one card at both sizes, its edge set off from the page.
    const look = () => page.$eval('#settingsPage .set-qr', (q) => {
      const s = getComputedStyle(q);
      return { bg: s.backgroundColor, border: `${s.borderTopWidth} ${s.borderTopStyle}`, padding: s.paddingTop, radius: s.borderTopLeftRadius };
    });
    const desk = await look();
    assert.equal(desk.bg, 'rgb(255, 255, 255)');
    assert.notEqual(desk.border, '0px none');
    await page.click('#settingsPage .set-pair .set-link');
    await waitToast(page, '已复制配对信息，10 分钟内有效');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-pair-phone');
    assert.deepEqual(await look(), desk);
    await page.setViewportSize(DESKTOP);
    // Leaving the page stops pairing; the QR is asked for only while it shows.
    await page.keyboard.press('Escape');
    const n = asked.filter((a) => a === 'pairInfo').length;
    await page.waitForTimeout(300);
    assert.equal(asked.filter((a) => a === 'pairInfo').length, n);

    await page.evaluate(async () => (await import('/settings/devices.js')).scanNow('scan'));
    await waitToast(page, '二维码已过期，请刷新后重扫');
    assert.deepEqual(boxes, [], 'nothing told the mailbox');
    assert.equal(await page.evaluate(() => document.getElementById('sheet').hidden), true);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('usage: the plan pill and the traffic row; a redraw that only renumbers gradients touches nothing', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    // The snapshot a relay-bound host reports is handed to the module's
    // request seam (remote_usage.test.mjs asks the real route).
    const touched = await page.evaluate(async () => {
      const ru = await import('/settings/remote_usage.js');
      const d = await import('/settings/devices.js');
      const hosts = await import('/hosts/hosts.js');
      const s = await import('/settings/settings.js');
      hosts.get(hosts.rootSlot()).overview.relay = true;
      const day = 86400;
      ru.useRemoteUsageDeps({ request: async () => ({ freshness: 'ready', plan: 'pro', planExpiresAt: Date.now() / 1000 + 40 * day,
        trafficResetAt: Date.now() / 1000 + 12 * day, trafficLimitBytes: 30e9, remoteBytes: 25.5e9, directBytes: 3.2e9 }) });
      s.openSettings('account');
      d.setGroupInfo({ groupId: 'g1', relay: { domain: 'relay.test' }, identity: null, devices: [] });
      await ru.refreshRemoteUsage({ force: true, groupId: 'g1' });
      s.renderSettings();
      // Avatars fade in on their own once decoded; only the redraw counts.
      const t = Date.now();
      while ([...document.querySelectorAll('#settings .avatar-img')].some((i) => !i.classList.contains('loaded')) && Date.now() - t < 5000) {
        await new Promise((r) => setTimeout(r, 20));
      }
      const page = document.getElementById('settingsPage');
      let n = 0;
      const mo = new MutationObserver((m) => { n += m.length; });
      mo.observe(page, { subtree: true, childList: true, attributes: true, characterData: true });
      s.renderSettings();
      s.renderSettings();
      await new Promise((r) => setTimeout(r, 50));
      mo.disconnect();
      return n;
    });
    assert.equal(touched, 0);
    await page.waitForSelector('#settingsPage .set-plan-pill.is-pro');
    assert.equal(await page.textContent('#settingsPage .set-plan-pill'), '专业版');
    assert.match(await page.textContent('#settingsPage [data-row="traffic"]'), /25\.5 GB\/ 30 GB/);
    assert.match(await page.textContent('#settingsPage [data-row="traffic"]'), /直连已免流 3\.2 GB12 天后重置/);
    assert.equal(await page.getAttribute('#settingsPage .set-ring', 'aria-valuenow'), '85');
    assert.ok(await page.$('#settingsPage .set-traffic.is-warn'));
    assert.ok(await page.$('#settingsPage .acct-sub .pro-pill'), 'the head carries the badge');
    await shot(page, 'settings-usage-desktop');
    await page.setViewportSize(PHONE);
    await page.evaluate(async () => (await import('/settings/settings.js')).setSubPage('account'));
    await page.waitForSelector('#settingsPage .acct-mhead');
    await shot(page, 'settings-usage-phone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('about: a check that failed is not reported as up to date', async () => {
    // A service outside the desktop app cannot check (502).
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    const version = (await env.svc.admin('GET', '/api/update')).json.state.version;
    await page.click('#settingsBtn');
    const vesk = page.locator('#settingsPage [data-row="vesk"]');
    await vesk.waitFor();
    assert.match(await vesk.textContent(), /已是最新/);
    await page.click('#settingsPage [data-row="check-update"]');
    await waitToast(page, '无法检查更新');
    await until(async () => (await vesk.textContent()).includes(`${version} 无法检查新版本`), 'the about line after the failed check');
    assert.ok(!(await vesk.textContent()).includes('已是最新'));
    await shot(page, 'settings-about-check-failed-desktop');
    await page.setViewportSize(PHONE);
    await page.waitForSelector('#settingsPage [data-row="vesk"]');
    await shot(page, 'settings-about-check-failed-phone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

const QR = 'data:image/svg+xml;base64,' + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><rect width="21" height="21" fill="#fff"/><path d="M1 1h7v7H1zM13 1h7v7h-7zM1 13h7v7H1zM10 10h2v2h-2z" fill="#000"/></svg>').toString('base64');
const EXPIRED = 'vesk-device:' + Buffer.from(JSON.stringify({ v: 1, box: 'abcdefghijklmnopqrstuvwx23', key: { x: 'a', y: 'b' }, name: '会议室电脑', exp: Date.now() - 1000 })).toString('base64url');

// A remote computer's sign-in: the relay's mailbox is an HTTPS server with
// the fake relay's certificate for its name, reached through the host's
// forward; the test opens the sealed box with the computer's key.
describe('a remote computer authorised through the mailbox', () => {
  const m = { dir: '', relay: null, mailbox: null, got: [], svc: null, browser: null };
  before(async () => {
    m.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-box-'));
    m.relay = await startFakeRelay(path.join(m.dir, 'relay'));
    const port = await freePort();
    m.mailbox = https.createServer({ cert: fs.readFileSync(path.join(m.dir, 'relay', 'relay-cert.pem')),
      key: fs.readFileSync(path.join(m.dir, 'relay', 'relay-key.pem')) }, (req, res) => {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        m.got.push({ method: req.method, url: req.url, host: req.headers.host, cookie: req.headers.cookie, sign: req.headers['x-vesk-sign'], body });
        res.writeHead(204).end();
      });
    });
    await new Promise((r) => m.mailbox.listen(port, '127.0.0.1', r));
    m.svc = await startService({ env: { SSL_CERT_FILE: m.relay.caFile, VESK_RELAY_DIAL: `127.0.0.1:${port}` } });
    const relay = { tenant: 'acme', number: 1, domain: 'relay.test',
      tunnel: { protocol: 0, host: 'relay.test', port: m.relay.sshPort, user: 'g1', hostKey: m.relay.hostKey } };
    const config = { config: 'vesk-relay:' + Buffer.from(JSON.stringify(relay)).toString('base64url') };
    const set = await m.svc.admin('POST', '/api/relay', config);
    assert.equal(set.status, 200, JSON.stringify(set.json));
    // The relay's name is dialled at this mailbox, so the host cannot ask
    // the relay for its address: the group document is given one
    // (enroll.test.mjs invites from a host that learnt it by enrolling).
    await m.svc.restart({ between: () => {
      const file = path.join(m.svc.home, 'group.json');
      const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
      for (const hst of doc.hosts) hst.addr = 'abcdefghij';
      fs.writeFileSync(file, JSON.stringify(doc));
    } });
    assert.equal((await m.svc.admin('GET', '/api/relay')).json.host, 'abcdefghij.relay.test');
    m.browser = await launchBrowser();
  });
  after(async () => {
    await m.browser?.close();
    await m.svc?.stop();
    m.mailbox?.close();
    await m.relay?.stop();
    fs.rmSync(m.dir, { recursive: true, force: true });
  });

  test('allow seals the invitations for the computer; cancel tells the mailbox; an unpaired caller is refused', async () => {
    const { ctx, page, errors } = await pairedPage(m.browser, m.svc);
    const computer = await globalThis.crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    const pub = await globalThis.crypto.subtle.exportKey('jwk', computer.publicKey);
    const priv = await globalThis.crypto.subtle.exportKey('jwk', computer.privateKey);
    const codeOf = (box) => 'vesk-device:' + Buffer.from(JSON.stringify({ v: 1, box, key: { x: pub.x, y: pub.y }, name: '会议室电脑', exp: Date.now() + 600000 })).toString('base64url');
    const box = 'mnopqrstuvwxyzabcdefgh2345';
    const ok = await page.evaluate(async (code) => (await import('/settings/devices.js')).confirmComputer(code), codeOf(box));
    assert.equal(ok, true);
    await page.waitForSelector('#sheetCard[data-kind="device-confirm"]');
    assert.match(await page.textContent('#sheetCard'), /允许「会议室电脑」使用你的主机（「.+」）？它将能查看和操作这些主机上的会话/);
    await until(() => m.got.length === 1, 'the seen note');
    assert.deepEqual(JSON.parse(m.got[0].body), { v: 1, scan: 'seen' });
    assert.equal(m.got[0].url, `/box/${box}`);
    assert.equal(m.got[0].host, 'relay.test');
    assert.equal(m.got[0].cookie, undefined);
    await shot(page, 'settings-device-confirm-desktop');
    await page.setViewportSize(PHONE);
    await shot(page, 'settings-device-confirm-phone');
    await page.setViewportSize(DESKTOP);
    await page.click('#sheetCard [data-act="allow"]');
    await waitToast(page, '已授权「会议室电脑」').catch(async (e) => { throw new Error(`${e.message}: ${await toast(page)} ${JSON.stringify(m.got)}`); });
    assert.equal(m.got.length, 2);
    assert.equal(m.got[1].sign, undefined);
    const opened = JSON.parse(execFileSync('/usr/bin/python3', [path.join(here, '../../web/testing/open_box.py')],
      { input: JSON.stringify({ d: priv.d, box: JSON.parse(m.got[1].body) }) }));
    assert.equal(opened.v, 1);
    assert.equal(opened.hosts.length, 1);
    assert.match(opened.hosts[0].info, /\S/, 'a pairing invitation of the host');
    await until(() => page.evaluate(() => document.getElementById('sheet').hidden), 'the sheet closed');
    assert.equal(m.got.length, 2, 'closing after sending tells no cancel');

    // Closed without allowing: the mailbox hears "cancel".
    await page.evaluate(async (code) => (await import('/settings/devices.js')).confirmComputer(code), codeOf('bbbbbbbbbbbbbbbbbbbbbbbbbb'));
    await page.waitForSelector('#sheetCard [data-act="cancel"]');
    await page.click('#sheetCard [data-act="cancel"]');
    await until(() => m.got.length === 4, 'the cancel note');
    assert.deepEqual(m.got.slice(2).map((g) => JSON.parse(g.body).scan), ['seen', 'cancel']);

    const stranger = await m.browser.newContext();
    const sp = await stranger.newPage();
    await sp.goto(`${m.svc.base}/pair.html`);
    const status = await sp.evaluate(async (b) => (await fetch(`/box/${b}`, { method: 'PUT', body: '{}' })).status, box);
    assert.equal(status, 401);
    await stranger.close();
    assert.equal(m.got.length, 4);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  test('hosts: another host of the group removed from its page', async () => {
    // A second host in this service's group document, written while it is down.
    await env.svc.restart({
      between: () => {
        const file = path.join(env.svc.home, 'group.json');
        const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
        const jwk = () => {
          const { kty, crv, x, y } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey.export({ format: 'jwk' });
          return { kty, crv, x, y };
        };
        doc.hosts.push({ id: 'bbbb0002', slot: 2, name: '客房', os: 'linux', arch: 'amd64', sign: jwk(), box: jwk(), tls: jwk(), added: 1 });
        fs.writeFileSync(file, JSON.stringify(doc));
      },
    });
    assert.equal((await group()).hosts.length, 2);
    const { ctx, page } = await pairedPage(env.browser, env.svc);
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    await page.waitForSelector('#settingsPage [data-host="bbbb0002"]');
    await shot(page, 'settings-devices-two-hosts-desktop');
    await page.click('#settingsPage [data-host="bbbb0002"]');
    await page.waitForSelector('#settingsPage .set-danger-btn');
    await page.click('#settingsPage .set-danger-btn');
    await page.waitForSelector('#sheetCard[data-kind="entry-remove"]');
    await shot(page, 'settings-host-remove-desktop');
    await page.click('#sheetCard [data-act="remove"]');
    await page.waitForFunction(() => /移除/.test(document.getElementById('toast')?.textContent || ''));
    assert.match(await toast(page), /已移除「客房」/);
    const g = await group();
    assert.deepEqual(g.hosts.map((x) => x.id), [g.me.id]);
    const doc = JSON.parse(fs.readFileSync(path.join(env.svc.home, 'group.json'), 'utf8'));
    assert.deepEqual(doc.gone.map((x) => x.id), ['bbbb0002'], 'the removed host is tombstoned');
    await ctx.close();
  });
});
