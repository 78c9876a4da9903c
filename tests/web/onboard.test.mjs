// The first-run wizard, Fernhop prompts and presence reports in the host's own desktop
// window (the shell stub), on the real service with the real Claude Code on
// a loopback Messages API and one past Claude Code session to find.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startFakeMessages } from './claude.mjs';
import { DESKTOP, PHONE, WIDE, launchBrowser, pairedPage, shots, snapWide as snap, startService, until } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const stub = fs.readFileSync(path.join(here, 'win_shell_stub.js'), 'utf8');
const env = { api: null, svc: null, browser: null, dir: '' };
const PAST = '5b0e1c9a-3f2d-4c1e-9a7b-0d1e2f3a4b5c';

function writePastSession(projects, cwd, id = PAST, text = '以前的对话：检查构建') {
  const dir = path.join(projects, cwd.replace(/[^A-Za-z0-9]/g, '-'));
  fs.mkdirSync(dir, { recursive: true });
  const at = new Date(Date.now() - 3600e3).toISOString();
  const lines = [
    { type: 'user', cwd, sessionId: id, uuid: 'u1', timestamp: at, message: { role: 'user', content: text } },
    { type: 'assistant', cwd, sessionId: id, uuid: 'a1', parentUuid: 'u1', timestamp: at,
      message: { role: 'assistant', model: 'claude-sonnet-4-5', content: [{ type: 'text', text: '构建正常。' }] } },
  ];
  fs.writeFileSync(path.join(dir, `${id}.jsonl`), `${lines.map((l) => JSON.stringify(l)).join('\n')}\n`);
}

before(async () => {
  env.api = await startFakeMessages();
  if (!env.api) return;
  env.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-onboard-'));
  writePastSession(env.api.env.VESK_PROJECTS || path.join(env.api.configDir, 'projects'), env.api.workFolder('old'));
  env.svc = await startService({ env: { ...env.api.env, VESK_CODEX_BIN: path.join(env.dir, 'none/codex'), CODEX_HOME: path.join(env.dir, 'codex'),
    VESK_CODEBUDDY_BIN: 'off' } });
  env.browser = await launchBrowser();
});

after(async () => {
  await env.browser?.close();
  await env.svc?.stop();
  await env.api?.stop();
  if (env.dir) fs.rmSync(env.dir, { recursive: true, force: true });
});

// The page as the host's own window: the stub injected before the scripts.
// `remoteSwitch`: the shell can switch itself to remote access.
async function shellPage({ svc = env.svc, remoteSwitch = false } = {}) {
  const { ctx, page, errors } = await pairedPage(env.browser, svc);
  const presence = [];
  const acts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/presence')) presence.push(JSON.parse(r.postData() || '{}').front); });
  await page.exposeFunction('__nativeAct', async (msg) => { acts.push(msg.act); return msg.act === 'pairCode' ? [false, 'no'] : [true, null]; });
  if (remoteSwitch) await page.addInitScript({ content: 'window.__stubRemoteSwitch = true;' });
  await page.addInitScript({ content: stub });
  await page.reload();
  return { ctx, page, errors, presence, acts };
}

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  for (const [label, vp] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    await page.setViewportSize(vp);
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(shots, `${name}-${label}.png`) });
  }
  await page.setViewportSize(DESKTOP);
}

describe('first-run wizard', () => {
  test('opens on a first run, saves an edited name on close, shows past sessions and imports the chosen one; not again next time', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors } = await shellPage({ remoteSwitch: true });
    // Until the wizard decides, the main view stays hidden.
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('ob-pending') || !!document.getElementById('check')), true);
    await page.waitForSelector('#check .ob-step-1', { timeout: 20000 });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('ob-pending')), false);
    assert.equal(await page.textContent('#check .ob-title'), '欢迎使用 Vesk');
    await shot(page, 'wizard-step1');

    await page.fill('#obName', '小林');
    await page.click('#check .ob-dot[aria-label="第 2 步：选择要接入的 Agent"]');
    await page.waitForSelector('#check .ob-step-2 .ob-agent[data-kind="claude"]');
    await page.waitForFunction(() => document.querySelector('#check .ob-agent[data-kind="claude"] .state')?.textContent === '已接入', null, { timeout: 20000 });
    // Codex is not installed: its card opens onto its steps.
    await page.click('#check .ob-agent[data-kind="codex"] .ob-agent-head');
    await page.waitForSelector('#check .ob-agent[data-kind="codex"] .agent-steps.flow');
    assert.match(await page.textContent('#check .ob-agent[data-kind="codex"]'), /安装 Codex CLI/);
    // Discovery found the past session: a third step.
    await page.waitForSelector('#check .ob-dot[aria-label="第 3 步：导入历史会话"]', { timeout: 20000 });
    assert.equal(await page.textContent('#check .ob-next'), '下一步');
    // An agent runs here: no offer to be a remote window; the phone card is
    // offered while nothing else is paired (no relay yet: "开启").
    assert.equal(await page.$('#check .ob-remote'), null);
    assert.equal(await page.textContent('#check .ob-pair-title'), '远程控制会话');
    assert.equal(await page.textContent('#check .ob-pair-note'), '用手机或其他电脑查看和操作会话');
    assert.equal(await page.textContent('#check .ob-pair-go'), '开启');
    await shot(page, 'wizard-step2');

    await page.click('#check .ob-next');
    await page.waitForSelector('#check .ob-step-3');
    assert.equal(await page.textContent('#check .ob-import'), '导入并进入 Vesk');
    assert.equal(await page.isDisabled('#check .ob-import'), true);
    await page.locator('#check .ob-import-list').getByText('以前的对话：检查构建').click();
    await page.waitForFunction(() => document.querySelector('#check .ob-import')?.textContent === '导入 1 个会话并进入 Vesk');
    // "取消全选" keeps clear of the search row's edge, as "取消本组" does
    // below it, on the wizard's own background.
    for (const vp of [DESKTOP, PHONE]) {
      await page.setViewportSize(vp);
      const fit = await page.evaluate(() => {
        const tools = document.querySelector('#check .imp-tools');
        const textRight = (el) => { const r = document.createRange(); r.selectNodeContents(el); return r.getBoundingClientRect().right; };
        return { all: document.querySelector('#check .imp-all').textContent, inset: tools.getBoundingClientRect().right - textRight(tools.querySelector('.imp-all')),
          group: document.querySelector('#check .imp-head').getBoundingClientRect().right - textRight(document.querySelector('#check .imp-group-all')),
          bg: getComputedStyle(tools).backgroundColor, page: getComputedStyle(document.getElementById('check')).backgroundColor };
      });
      assert.equal(fit.all, '取消全选');
      assert.ok(fit.inset >= 3, `the select-all text ends ${fit.inset}px from the row's edge`);
      assert.ok(Math.abs(fit.inset - fit.group) <= 1, `select-all inset ${fit.inset}px, the group's ${fit.group}px`);
      assert.equal(fit.bg, fit.page);
    }
    await page.setViewportSize(DESKTOP);
    await shot(page, 'wizard-step3');
    await page.click('#check .ob-import');
    await page.waitForFunction(() => !document.getElementById('check'));
    await page.waitForFunction(() => (document.getElementById('toast')?.textContent || '').includes('已导入 1 个历史会话'));
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.checked')), '1');
    // The name typed but never confirmed was saved when the wizard closed.
    await until(async () => (await page.evaluate(async () => (await import('/settings/profile.js')).currentProfile().displayName)) === '小林', 'the name saved');
    const rows = await page.evaluate(async () => (await (await import('/core/net.js')).api('/api/sessions')).sessions.map((r) => r.session));
    assert.ok(rows.includes(PAST), 'the chosen session was imported');

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await page.waitForTimeout(500);
    assert.equal(await page.$('#check'), null, 'vesk.checked stops it');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a computer without agents: the shell may switch to remote access, and the phone card opens the remote service', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const bare = await startService({ env: { VESK_CLAUDE_CMD: path.join(env.dir, 'none/claude'), VESK_CODEX_BIN: path.join(env.dir, 'none/codex'),
      CODEX_HOME: path.join(env.dir, 'codex'), VESK_CODEBUDDY_BIN: 'off', VESK_AGY: path.join(env.dir, 'none/agy') } });
    try {
      const { ctx, page, errors, acts } = await shellPage({ svc: bare, remoteSwitch: true });
      await page.waitForSelector('#check .ob-step-1', { timeout: 20000 });
      await page.click('#check .ob-next');
      await page.waitForSelector('#check .ob-step-2 .ob-agent[data-kind="codex"]');
      await page.waitForSelector('#check .ob-remote', { timeout: 20000 });
      assert.equal(await page.textContent('#check .ob-remote'), '本机不运行 Agent？远程接入其他主机');
      assert.equal(await page.isDisabled('#check .ob-next'), true, 'no agent can be used yet');
      // Every card carries its agent's mark; WorkBuddy's is an application icon, on a tile.
      assert.deepEqual(await page.$$eval('#check .ob-agent', (els) => els.map((e) => [e.dataset.kind, e.querySelector('.ob-agent-logo [data-provider]')?.dataset.provider,
        e.querySelector('.ob-agent-logo').classList.contains('tile')])),
      [['agy', 'gemini', false], ['claude', 'anthropic', false], ['codex', 'openai', false], ['codebuddy', 'codebuddy', true]]);
      // The marks are the agents' own logos, loaded from the web tree; Antigravity's is not Gemini's star.
      await page.waitForFunction(() => [...document.querySelectorAll('#check .ob-agent-logo img')].every((i) => i.complete), null, { timeout: 5000 });
      assert.deepEqual(await page.$$eval('#check .ob-agent-logo', (els) => els.map((e) => {
        const img = e.querySelector('img');
        return img && img.naturalWidth > 0 ? [new URL(img.src).pathname, img.className] : null;
      })), [['/logos/antigravity.svg', 'provider-ic provider-antigravity'], ['/logos/claude.svg', 'provider-ic'], ['/logos/openai.svg', 'provider-ic'],
        ['/logos/workbuddy.png', 'provider-ic']]);
      await shot(page, 'wizard-step2-no-agent');
      await page.click('#check .ob-remote .btn-link');
      await until(() => acts.includes('remoteMode'), 'the shell asked to switch');

      await page.click('#check .ob-pair-go');
      await page.waitForFunction(() => document.getElementById('settings')?.hidden === false);
      assert.equal(await page.textContent('#settingsCrumb .crumb-here'), '开通远程服务');
      assert.equal(await page.isHidden('#check'), true, 'the wizard steps aside for the settings');
      const groups = [];
      page.on('request', (r) => { if (new URL(r.url()).pathname.endsWith('/api/group')) groups.push(r.url()); });
      await page.click('#settingsClose');
      await page.waitForSelector('#check .ob-step-2', { state: 'visible' });
      // A phone may have been paired meanwhile: the wizard reads the group again.
      await until(() => groups.length > 0, 'the group read again for the wizard', 5000);
      assert.deepEqual(errors, []);
      await ctx.close();
    } finally {
      await bare.stop();
    }
  });

  test('Fernhop prompts on a fixture host record: the line\'s button asks the host, which has no Fernhop route', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors } = await shellPage();
    await page.evaluate(() => localStorage.setItem('vesk.checked', '1'));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    const drawn = await page.evaluate(async () => {
      const check = await import('/hosts/check.js');
      const box = document.createElement('div');
      box.id = 'mpFixture';
      document.body.append(box);
      const fern = [{ kind: 'claude', caps: { fernhop: true } }];
      box.append(check.mpLine({ agents: fern, fernhop: true, patched: true }), check.mpLine({ fernhop: false }) || '',
        check.mpTile('/logo.svg', 'mp-fixture'), check.mpTile(''));
      const lines = [...box.querySelectorAll('.mp-line')].map((l) => [l.querySelector('.mp-line-text').textContent, l.querySelector('.mp-line-act')?.textContent ?? null]);
      const tiles = [...box.querySelectorAll('.app-icon.tile')].map((tl) => [tl.className, tl.querySelector('img')?.getAttribute('src') ?? null]);
      return { lines, tiles };
    });
    // This window is the host's own: an install is offered as a download of
    // the installer (the update settings carry it).
    assert.deepEqual(drawn.lines, [['Fernhop 未运行', '启动'], ['Fernhop 未安装', '下载']]);
    assert.deepEqual(drawn.tiles, [['app-icon tile mp-fixture', '/logo.svg'], ['app-icon tile', null]]);
    await page.click('#mpFixture .mp-line-act');
    await page.waitForFunction(() => /无法启动 Fernhop[\s\S]*接口不存在/.test(document.getElementById('toast')?.textContent || ''), null, { timeout: 10000 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Joining another group brings that group's profile: a name typed before
  // going there is not saved on the way; it still is when the user stays.
  test('a name typed before opening the join sheet is not saved by leaving the field; staying saves it', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors } = await shellPage();
    await page.evaluate(() => localStorage.removeItem('vesk.checked'));
    await page.reload();
    await page.waitForSelector('#check .ob-step-1', { timeout: 20000 });
    const saved = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/profile')) saved.push(JSON.parse(r.postData() || '{}')); });
    await page.fill('#obName', '去别的组');
    await page.click('#check .ob-join .btn-link');
    await page.waitForSelector('#sheet:not([hidden])');
    assert.match(await page.textContent('#sheet'), /加入已有主机组/);
    await shot(page, 'wizard-join-sheet');
    await page.waitForTimeout(500);
    assert.deepEqual(saved, [], 'nothing saved on the way to the join sheet');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#sheet', { state: 'hidden' });
    await page.click('#check .ob-next');
    await page.waitForSelector('#check .ob-step-2');
    await until(() => saved.length > 0, 'the name saved once the user went on here');
    assert.deepEqual(saved, [{ name: '去别的组' }]);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // What leaving the name field with "继续" sends, by the name stored before.
  test('the name field saves an emptied name as the default one and skips an unchanged one', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors } = await shellPage();
    // The name is stored through the page's own signed request: once it has booted.
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    const profile = () => page.evaluate(async () => (await import('/settings/profile.js')).currentProfile());
    // `leave`: the "继续" button, Enter in the field, or Escape (which puts the stored name back).
    const cases = [
      { stored: '小林', typed: '', leave: 'next', sent: [{ name: '' }] },
      { stored: '小林', typed: '', leave: 'Enter', sent: [{ name: '' }] },
      { stored: '小林', typed: '', leave: 'Escape', sent: [] },
      { stored: '小林', typed: '小林', leave: 'next', sent: [] },
      { stored: '', typed: '', leave: 'next', sent: [] },
      { stored: '', typed: 'fallback', leave: 'next', sent: [] },
    ];
    for (const c of cases) {
      await page.evaluate((n) => import('/settings/profile.js').then((m) => m.saveProfileName(n)), c.stored);
      await until(async () => (await profile()).name === c.stored, `the stored name ${c.stored}`);
      const typed = c.typed === 'fallback' ? (await profile()).fallbackName : c.typed;
      await page.evaluate(() => localStorage.removeItem('vesk.checked'));
      await page.reload();
      await page.waitForSelector('#check .ob-step-1', { timeout: 20000 });
      const sent = [];
      page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/profile')) sent.push(JSON.parse(r.postData() || '{}')); });
      await page.fill('#obName', `${typed}x`);
      await page.fill('#obName', typed);
      if (c.leave === 'next') await page.click('#check .ob-next');
      else await page.press('#obName', c.leave);
      if (c.leave === 'Escape') {
        assert.equal(await page.inputValue('#obName'), c.stored);
        assert.notEqual(await page.evaluate(() => document.activeElement?.id), 'obName', 'Escape left the field');
        await page.click('#check .ob-next');
      }
      await page.waitForSelector('#check .ob-step-2');
      await page.waitForTimeout(400);
      assert.deepEqual(sent, c.sent, `stored "${c.stored}", typed "${typed}", left by ${c.leave}`);
      if (c.sent.length) assert.equal((await profile()).displayName, (await profile()).fallbackName || '未命名');
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('focus and blur of the window reach the service once per change', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors, presence } = await shellPage();
    await page.evaluate(() => localStorage.setItem('vesk.checked', '1'));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await until(() => presence.length >= 1, 'the report of the boot');
    presence.length = 0;
    const fire = (type) => page.evaluate((ty) => window.dispatchEvent(new Event(ty)), type);
    await fire('blur');
    await fire('blur');
    await fire('focus');
    await fire('focus');
    await fire('blur');
    await until(() => presence.length >= 3, 'three reports');
    await page.waitForTimeout(300);
    assert.deepEqual(presence, [false, true, false]);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Whether the window is in front when the page boots reaches the service
  // once the page knows its host, without waiting for the next change.
  for (const [label, front] of [['in front', true], ['in the background', false]]) {
    test(`a window that boots ${label} tells the service so`, async (t) => {
      if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
      const { ctx, page, errors, presence } = await shellPage();
      await page.evaluate(() => localStorage.setItem('vesk.checked', '1'));
      if (!front) {
        await page.addInitScript(() => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
          Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
        });
      }
      presence.length = 0;
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.booted === '1');
      // The page left by the reload may still report its blur: the boot's
      // report is the last word.
      await until(() => presence.at(-1) === front, `a report after the boot saying ${front}`)
        .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(presence)}`); });
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }

  test('the shell\'s front call without an argument looks at the window itself', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors, presence } = await shellPage();
    await page.evaluate(() => localStorage.setItem('vesk.checked', '1'));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    assert.deepEqual(await page.evaluate(() => [document.visibilityState, document.hasFocus()]), ['visible', true]);
    await until(() => presence.length >= 1, 'the report of the boot');
    presence.length = 0;
    // The window went to the background, then became active again (the shell
    // passes nothing then), was minimised, and was maximised while active.
    for (const arg of [false, undefined, false, undefined]) {
      await page.evaluate((a) => (a === null ? window.__veskFront() : window.__veskFront(a)), arg ?? null);
    }
    await until(() => presence.length >= 4, 'four reports');
    await page.waitForTimeout(300);
    assert.deepEqual(presence, [false, true, false, true]);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A host that runs Claude Code through Fernhop (a host of another build:
  // this one reports none) as its overview would say it; the stream stays
  // held so that the overview the page took stays the one it shows.
  test('a session run through Fernhop shows what Fernhop needs above the composer; the pill asks its host', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    await env.api.setDefault({ blocks: [{ text: '好的。' }] });
    const sid = (await env.svc.cli(['new', env.api.workFolder('fern'), '--model', 'sonnet', '--effort', 'low', '--title', '蕨类会话', '你好'])).trim();
    await env.svc.cli(['wait', sid, '--timeout', '60']);
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    let record = {};
    await page.route('**/api/sessions', async (r) => {
      const res = await r.fetch();
      const ov = await res.json();
      ov.agents = (ov.agents || []).map((a) => (a.kind === 'claude' ? { ...a, caps: { ...a.caps, fernhop: true } } : a));
      ov.sessions = (ov.sessions || []).map((row) => (row.session === sid ? { ...row, caps: { ...row.caps, fernhop: true } } : row));
      await r.fulfill({ response: res, json: { ...ov, ...record } });
    });
    await page.route(/\/events\?/, () => {});
    // `line`: what the phone's side bar shows under the list (nothing for the line's own trouble).
    const cases = [
      { record: { fernhop: true, running: false, patched: true }, text: 'Fernhop 未运行', act: '启动', failed: '无法启动 Fernhop',
        line: ['Fernhop 未运行', '启动'] },
      { record: { fernhop: true, running: true, patched: true, link: { state: 'down', why: '网络中断' } }, text: 'Fernhop 线路已断开', act: '重新连接',
        title: '网络中断', failed: '无法重新连接', line: null },
      { record: { fernhop: false }, text: 'Fernhop 未安装，请在电脑上的 Vesk 中安装', act: null,
        line: ['Fernhop 未安装，请在电脑上的 Vesk 中安装', null] },
    ];
    const footLine = () => page.evaluate(() => {
      const l = document.querySelector('#foot .mp-line');
      return l ? [l.querySelector('.mp-line-text').textContent, l.querySelector('.mp-line-act')?.textContent ?? null] : null;
    });
    for (const c of cases) {
      record = c.record;
      await page.goto(`${env.svc.base}/#${sid}`);
      await page.reload();
      const pill = page.locator('.session-pane:not([hidden]) .hint .mp-pill');
      await pill.waitFor({ timeout: 10000 });
      assert.equal(await pill.locator('.mp-pill-text').textContent(), c.text);
      assert.equal(await pill.locator('.mp-pill-act').count() ? await pill.locator('.mp-pill-act').textContent() : null, c.act);
      if (c.title) assert.equal(await pill.getAttribute('title'), c.title);
      assert.equal(await pill.isDisabled(), !c.act);
      assert.equal(await footLine(), null, 'a wide window has the pill, no line under the list');
      await page.setViewportSize(PHONE);
      await until(async () => JSON.stringify(await footLine()) === JSON.stringify(c.line), `the line ${c.line}`, 5000);
      if (c.line) {
        await page.locator('#menu:visible').first().click();
        await until(async () => (await page.locator('#list').boundingBox())?.x >= 0, 'the open drawer', 5000);
        await page.waitForTimeout(300);
        await page.screenshot({ path: path.join(shots, `fernhop-line-${c.line[1] ? 'launch' : 'install'}-phone.png`) });
        await page.keyboard.press('Escape');
      }
      await page.setViewportSize({ width: 1440, height: 900 });
      if (!c.act) continue;
      await snap(page, `fernhop-pill-${c.act === '启动' ? 'launch' : 'reconnect'}`);
      // This build's hosts have no Fernhop routes: the host's refusal shows.
      await pill.click();
      await page.waitForFunction((f) => (document.getElementById('toast')?.textContent || '').includes(f), c.failed, { timeout: 10000 });
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Fernhop quit while the window showed none of its sessions: the session
  // opened afterwards says it quit, as the notification did, not that it
  // never ran.
  test('Fernhop that ran while none of its sessions showed reads as quit once it stops', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    await env.api.setDefault({ blocks: [{ text: '好的。' }] });
    const sid = (await env.svc.cli(['new', env.api.workFolder('fern-quit'), '--model', 'sonnet', '--effort', 'low', '--title', '蕨类退出', '你好'])).trim();
    await env.svc.cli(['wait', sid, '--timeout', '60']);
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.route('**/api/sessions', async (r) => {
      const res = await r.fetch();
      const ov = await res.json();
      ov.agents = (ov.agents || []).map((a) => (a.kind === 'claude' ? { ...a, caps: { ...a.caps, fernhop: true } } : a));
      ov.sessions = (ov.sessions || []).map((row) => (row.session === sid ? { ...row, caps: { ...row.caps, fernhop: true } } : row));
      await r.fulfill({ response: res, json: { ...ov, fernhop: true, running: true, patched: true } });
    });
    await page.route(/\/events\?/, () => {});
    // The new-session canvas shows: no session of Fernhop, no prompt drawn.
    await page.goto(`${env.svc.base}/#new`);
    await page.reload();
    await page.waitForSelector('.greeting');
    assert.equal(await page.locator('.mp-pill').count(), 0);
    await page.waitForFunction(async () => {
      const hosts = await import('/hosts/hosts.js');
      return hosts.get(hosts.rootSlot())?.overview?.running === true;
    });
    // The host's next overview: Fernhop has stopped.
    await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      const conn = await import('/live/live_conn.js');
      const e = hosts.get(hosts.rootSlot());
      conn.onHost(e, { ...e.overview, running: false });
    });
    await page.evaluate((id) => { location.hash = id; }, sid);
    const pill = page.locator('.session-pane:not([hidden]) .hint .mp-pill');
    await pill.waitFor({ timeout: 10000 });
    assert.deepEqual([await pill.locator('.mp-pill-text').textContent(), await pill.locator('.mp-pill-act').textContent()],
      ['Fernhop 已退出', '重新连接']);
    await snap(page, 'fernhop-pill-quit');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // An agent the page cannot search for past sessions (a kind of another
  // build) signs in while step 3 shows: what was found and picked stays, and
  // nothing is asked again.
  test('step 3 keeps its pick when an agent that finds no past sessions comes up', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    writePastSession(env.api.env.VESK_PROJECTS || path.join(env.api.configDir, 'projects'), env.api.workFolder('older'),
      '7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f', '更早的对话：整理文档');
    const { ctx, page, errors } = await shellPage();
    let other = false;
    await page.route(/\/api\/check(\?|$)/, async (r) => {
      const res = await r.fetch();
      const doc = await res.json();
      if (other) {
        doc.cards = [...(doc.cards || []), { kind: 'acme', name: 'Acme', icon: 'logo.svg', installed: true, loggedIn: true,
          steps: [{ id: 'install', title: '安装', level: 'ok', status: '已安装' }, { id: 'login', title: '登录', level: 'ok', status: '已登录' }] }];
      }
      await r.fulfill({ response: res, json: doc });
    });
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/api/sessions/discover')) asked.push(r.url()); });
    await page.evaluate(() => localStorage.removeItem('vesk.checked'));
    await page.reload();
    await page.waitForSelector('#check .ob-step-1', { timeout: 20000 });
    await page.click('#check .ob-dot[aria-label="第 2 步：选择要接入的 Agent"]');
    await page.waitForSelector('#check .ob-dot[aria-label="第 3 步：导入历史会话"]', { timeout: 20000 });
    await page.click('#check .ob-next');
    await page.waitForSelector('#check .ob-step-3');
    await page.locator('#check .ob-import-list').getByText('更早的对话：整理文档').click();
    await page.waitForFunction(() => document.querySelector('#check .ob-import')?.textContent === '导入 1 个会话并进入 Vesk');
    const before = asked.length;
    other = true;
    // The wizard's next check (every 3 s) has the new agent signed in.
    await until(() => page.evaluate(async () => {
      const agents = await import('/hosts/agent_ui.js');
      const hosts = await import('/hosts/hosts.js');
      const slot = hosts.rootSlot();
      return !!agents.checkInfoOf(slot)?.cards?.some((c) => c.kind === 'acme') && agents.stateOf(agents.viewOf('acme', slot), false)[0] === 'ok';
    }), 'the other agent signed in', 15000);
    await page.waitForTimeout(500);
    assert.equal(await page.textContent('#check .ob-import'), '导入 1 个会话并进入 Vesk');
    assert.equal(asked.length, before, 'no second search for past sessions');
    await shot(page, 'wizard-step3-kept');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The main view waits hidden for the wizard, which needs the host: a host
  // that does not answer yet shows its card, and the wizard once it does.
  test('a first run whose host does not answer shows the unreachable card, then the wizard', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors } = await shellPage();
    await page.evaluate(() => localStorage.removeItem('vesk.checked'));
    await page.route(/\/hosts$/, (r) => r.abort());
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'down');
    const seen = () => page.evaluate(() => ({ app: getComputedStyle(document.getElementById('app')).visibility,
      card: document.querySelector('#thread .blank')?.innerText.trim().length > 0 }));
    assert.deepEqual(await seen(), { app: 'visible', card: true });
    await shot(page, 'wizard-host-down');
    await page.unroute(/\/hosts$/);
    await page.waitForSelector('#check .ob-step-1', { timeout: 20000 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

// The wizard opened while the device was off the network found no past
// sessions: back on the network it looks again and offers them.
describe('the first-run wizard back on the network', () => {
  const cases = [
    { name: 'wide', viewport: WIDE, id: '8d2e3f40-5b6c-4d7e-9f01-1b2c3d4e5f60' },
    { name: 'phone', viewport: PHONE, id: '9e3f4051-6c7d-4e8f-a012-2c3d4e5f6071' },
  ];
  for (const c of cases) {
    test(`finds the past sessions it could not read offline (${c.name})`, async (t) => {
      if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
      const text = `离线时没找到的对话 ${c.name}`;
      writePastSession(env.api.env.VESK_PROJECTS || path.join(env.api.configDir, 'projects'), env.api.workFolder(`offline-${c.name}`), c.id, text);
      const { ctx, page, errors } = await shellPage();
      await page.setViewportSize(c.viewport);
      // Off the network the search for past sessions does not get through.
      let away = true;
      let asked = 0;
      await page.route('**/api/sessions/discover*', (r) => { asked++; if (away) r.abort(); else r.continue(); });
      await page.reload();
      await page.waitForSelector('#check .ob-step-1', { timeout: 20000 });
      await until(() => asked > 0, 'the search for past sessions', 20000);
      await ctx.setOffline(true);
      away = false;
      await ctx.setOffline(false);
      await page.waitForSelector('#check .ob-dot[aria-label="第 3 步：导入历史会话"]', { timeout: 20000 });
      await page.click('#check .ob-dot[aria-label="第 2 步：选择要接入的 Agent"]');
      await page.click('#check .ob-next');
      await page.waitForSelector('#check .ob-step-3');
      await page.locator('#check .ob-import-list').getByText(text).waitFor({ timeout: 10000 });
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `wizard-back-online-${c.name}.png`) });
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }
});
