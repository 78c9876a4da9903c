// What a user meets reading sessions in the real page against the real
// service and Claude Code: the address follows the session being read (in
// split panes too) and a reload opens it; importing from the settings window
// on a fresh page and the marks of an import row; the model button and
// header of a session without usage; undoing a group delete files its
// archived member again; the outline of a session opened from the thread
// cache; a files pane beside a split keeps every pane.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe } from 'node:test';
import { fileURLToPath } from 'node:url';

import { claudeTest, useClaudeServiceAndBrowser } from './claude.mjs';
import { PHONE, WIDE, pairedPage, snapWide, stillShot, until } from './service.mjs';

let fake;
let svc;
let browser;
const ids = {};

const env = useClaudeServiceAndBrowser();
const t = claudeTest(() => fake);

const served = (page, route = '/api/sessions') => page.evaluate(async (p) => (await import('/core/net.js')).api(p), route);
const rowEl = (page, name) => page.locator(`#list .session-row[data-sid="${ids[name] || name}"]`);
const current = (page) => page.evaluate(async () => (await import('/core/state.js')).state.current);
const hash = (page) => page.evaluate(() => decodeURIComponent(location.hash.slice(1)));
const preset = (page) => page.evaluate(async () => (await import('/core/bus.js')).call('split.effectivePreset'));

async function opened(viewport = WIDE) {
  const got = await pairedPage(browser, svc, { viewport });
  await got.page.waitForSelector('#list .session-row');
  return got;
}
// The pane shows `name` and the address names it.
async function reading(page, name, what) {
  await until(async () => (await current(page)) === ids[name] && (await hash(page)) === ids[name], what);
}

// A conversation Claude Code left on disk before Vesk knew it.
const FOREIGN = '5d1e7c2a-9b3f-4e6d-8a1c-223344556677';
function writeForeignTranscript(projects, cwd) {
  const dir = path.join(projects, cwd.replace(/[^A-Za-z0-9]/g, '-'));
  fs.mkdirSync(dir, { recursive: true });
  const at = new Date(Date.now() - 3600e3).toISOString();
  const lines = [
    { type: 'user', cwd, sessionId: FOREIGN, uuid: 'u1', timestamp: at, message: { role: 'user', content: '以前的对话：清理日志' } },
    { type: 'assistant', cwd, sessionId: FOREIGN, uuid: 'a1', parentUuid: 'u1', timestamp: at,
      message: { role: 'assistant', content: [{ type: 'text', text: '日志已清理。' }] } },
  ];
  fs.writeFileSync(path.join(dir, `${FOREIGN}.jsonl`), `${lines.map((l) => JSON.stringify(l)).join('\n')}\n`);
}

describe('reading sessions', () => {
  before(async () => {
    ({ api: fake, svc, browser } = env);
    if (!fake) return;
    await fake.setDefault({ blocks: [{ text: '好的。' }] });
    for (const [name, dir] of [['甲', 'alpha'], ['乙', 'beta'], ['丙', 'gamma']]) {
      ids[name] = (await svc.cli(['new', fake.workFolder(dir), '--model', 'sonnet', '--effort', 'high', '--title', `${name}会话`, `${name}的问题`])).trim();
      await svc.cli(['wait', ids[name], '--timeout', '60']);
    }
  });

  t('the address names the session the focused pane reads, in split panes too, and a reload opens it', async () => {
    // A fresh device boots with no address: the side bar's first session opens, not the new-session page.
    const { ctx, page, errors } = await opened();
    await until(async () => {
      const cur = await current(page);
      return Object.values(ids).includes(cur) && (await hash(page)) === cur;
    }, 'a session open and named by the address');
    await rowEl(page, '乙').click();
    await reading(page, '乙', 'the clicked session in the address');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await reading(page, '乙', 'the reloaded page on the same session');
    // Alt opens 丙 beside it; a plain click then replaces the focused right pane's session.
    await rowEl(page, '丙').click({ modifiers: ['Alt'] });
    await until(async () => (await preset(page)) === '2', 'two panes');
    await reading(page, '丙', 'the focused right pane in the address');
    await rowEl(page, '甲').click();
    await reading(page, '甲', 'the right pane\'s new session in the address');
    assert.equal(await page.evaluate(async () => (await import('/core/state.js')).getActivePaneState().paneId !== 'main'), true);
    await snapWide(page, 'address-split');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await reading(page, '甲', 'the reload on the session the address names');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('import opens in the settings window of a fresh page and steps back when done', async () => {
    writeForeignTranscript(fake.env.VESK_PROJECTS || path.join(fake.configDir, 'projects'), fake.workFolder('old'));
    const { ctx, page, errors } = await opened();
    await page.locator('#settingsBtn').click();
    await page.locator('#settingsNav [data-tab="agents"]').click();
    await page.locator('#settingsPage [data-row="import"]').click();
    await page.locator('#settingsCard.is-import').waitFor();
    const entry = page.locator('#settingsPage .imp-row', { hasText: '以前的对话：清理日志' });
    await entry.waitFor();
    assert.match(await page.locator('#settingsCrumb').textContent(), /导入历史会话/);
    await entry.click();
    const go = page.locator('#settingsPage [data-act="import"]', { hasText: '导入 1 个会话' });
    assert.equal(await page.locator('#settingsPage .imp-sel').textContent(), '已选 1 / 1');
    await snapWide(page, 'import-settings');
    await go.click();
    await page.waitForFunction(() => (document.getElementById('toast')?.textContent || '').includes('已导入 1 个历史会话'));
    // The window steps back to the agents page it came from.
    await until(async () => !(await page.locator('#settingsCard.is-import').count()), 'the import page closed');
    // From an agent's page the import names that agent and steps back to it.
    await page.locator('#settingsPage [data-kind="claude"]').first().click();
    await page.locator('#settingsPage [data-row="import"]').click();
    await page.locator('#settingsCard.is-import').waitFor();
    assert.equal(await page.locator('#settingsCrumb').textContent(), 'Claude Code/导入 Claude Code 历史会话');
    await page.locator('#settingsCrumb .crumb-link', { hasText: 'Claude Code' }).click();
    await until(async () => !(await page.locator('#settingsCard.is-import').count()), 'back on the agent page');
    assert.equal(await page.evaluate(async () => (await import('/core/bus.js')).call('settings.currentSubPage')), 'agent:claude');
    await page.locator('#settingsClose').click();
    await rowEl(page, FOREIGN).waitFor();
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // What each row of the import list tells of where its conversation came from.
  t('an import row shows its pin, its own category, its source and its agent', async () => {
    const now = Date.now();
    const entries = [
      { agent: 'codex', session: 'c-pinned-1', workspace: '/home/u/site', title: '置顶的对话', pinned: true, source: 'desktop', updatedAt: now },
      { agent: 'codex', session: 'c-grouped-2', workspace: '/home/u/site', title: '分了类的对话', group: '设计', source: 't3', updatedAt: now - 60e3 },
      { agent: 'agy', session: 'a-plain-3', workspace: '/srv/tools', title: '普通对话', source: 'cli', updatedAt: now - 120e3 },
      { agent: 'agy', session: 'a-windows-4', workspace: 'C:\\Users\\me\\app', title: 'Windows 上的对话', updatedAt: now - 180e3 },
    ];
    const { ctx, page, errors } = await opened();
    await page.route(/\/api\/sessions\/discover/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ sessions: entries }) }));
    await page.locator('#settingsBtn').click();
    await page.locator('#settingsNav [data-tab="agents"]').click();
    await page.locator('#settingsPage [data-row="import"]').click();
    await page.locator('#settingsPage .imp-row').first().waitFor();
    const row = (id) => page.locator(`#settingsPage .imp-group:not(.imp-picked) .imp-row[data-session="${id}"]`);
    for (const [id, tooltip, tags] of [
      ['c-pinned-1', '~/site', [['原工具中已置顶', '置顶', true], ['来源：桌面端', '桌面端', false]]],
      ['c-grouped-2', '~/site', [['原分类：设计', '#设计', false], ['来源：T3 Code', 'T3 Code', false]]],
      ['a-plain-3', '/srv/tools', [['来源：cli', 'cli', false]]],
      ['a-windows-4', '~\\app', []],
    ]) {
      assert.equal(await row(id).getAttribute('title'), tooltip, `${id}: the folder`);
      for (const [title, text, drawn] of tags) {
        const tag = row(id).locator(`.imp-tag[title="${title}"]`);
        assert.equal((await tag.textContent()).trim(), text, `${id}: ${title}`);
        assert.equal(await tag.locator('svg').count(), drawn ? 1 : 0, `${id}: ${title} ${drawn ? 'with' : 'without'} its mark`);
      }
      // The list mixes two agents: each row shows whose it is.
      assert.equal(await row(id).locator('.imp-agent').count(), 1, `${id}: the agent's mark`);
    }
    assert.equal(await page.locator('#settingsPage .imp-groups').count(), 1, 'the group toggle, since one entry has a category of its own');
    await snapWide(page, 'import-row-tags');
    await page.setViewportSize(PHONE);
    await stillShot(page, 'import-row-tags-phone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a session without usage hides the model button instead of keeping the one before', async () => {
    writeForeignTranscript(fake.env.VESK_PROJECTS || path.join(fake.configDir, 'projects'), fake.workFolder('old'));
    const { ctx, page, errors } = await opened();
    if (!(await served(page)).sessions.some((r) => r.session === FOREIGN)) {
      await page.evaluate(async (id) => {
        const { api } = await import('/core/net.js');
        const { sessions } = await api('/api/sessions/discover');
        await api('/api/sessions/import', { sessions: sessions.filter((e) => e.session === id), importGroups: false });
      }, FOREIGN);
    }
    await rowEl(page, FOREIGN).waitFor();
    // A session with usage first: its model must not stay on the button.
    await rowEl(page, '甲').click();
    await page.locator('#model .model-name').waitFor();
    const model = await page.locator('#model').textContent();
    assert.equal(await page.locator('#subtitle').textContent(), 'alpha');
    const row = (await served(page)).sessions.find((r) => r.session === FOREIGN);
    await rowEl(page, FOREIGN).click();
    await until(async () => (await current(page)) === FOREIGN, 'the imported session open');
    await page.locator('#title', { hasText: '以前的对话' }).waitFor();
    if (row.usage?.model) assert.notEqual(await page.locator('#model').textContent(), model);
    else {
      await page.locator('#model').waitFor({ state: 'hidden' });
      assert.equal(await page.locator('#model').textContent(), '', 'no label of the session before');
    }
    await snapWide(page, 'imported-session');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('in the host\'s own shell the header\'s folder line opens the folder in the file manager', async () => {
    const stub = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'win_shell_stub.js'), 'utf8');
    const ctx = await browser.newContext({ viewport: WIDE });
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.exposeFunction('__nativeAct', async (msg) => (msg.act === 'pairCode' ? [true, await svc.code()] : [true, null]));
    await page.addInitScript({ content: `localStorage.setItem('vesk.checked', '1');\n${stub}` });
    await page.goto(`${svc.base}/pair.html`);
    await page.waitForURL(`${svc.base}/**`);
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    // The service would start the file manager: the request is answered here.
    const reveals = [];
    await page.route('**/reveal', (r) => { reveals.push({ url: r.request().url(), body: r.request().postDataJSON() }); r.fulfill({ status: 200, contentType: 'application/json', body: '{}' }); });
    await page.evaluate((h) => { location.hash = h; }, `#${ids['甲']}`);
    const reveal = page.locator('#subtitle .sub-reveal[title="在资源管理器中打开"]', { hasText: 'alpha' });
    await reveal.click();
    await until(() => reveals.length === 1, 'the reveal request');
    assert.ok(reveals[0].url.includes(`/api/sessions/${ids['甲']}/reveal`), reveals[0].url);
    assert.equal(reveals[0].body.mode, 'folder');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('undoing a group delete files the active and the archived member again; the group menu closes on scrolling; a refused merge puts the order back', async () => {
    await svc.cli(['group', 'add', '工作']);
    for (const name of ['丁', '戊']) {
      ids[name] = (await svc.cli(['new', fake.workFolder(name === '丁' ? 'delta' : 'epsilon'), '--model', 'sonnet', '--effort', 'high',
        '--title', `${name}会话`, '--group', '工作'])).trim();
    }
    await svc.cli(['archive', ids['戊']]);
    const { ctx, page, errors } = await opened();
    const head = page.locator('#list .sec-head.group', { hasText: '工作' });
    await head.hover();
    await head.locator('.sec-more').click();
    await page.locator('.pop-menu .pop-item', { hasText: '删除分类' }).click();
    await page.locator('#toast', { hasText: '已删除分类「工作」，1 个会话已移至未分类' }).waitFor();
    const archivedGroup = async () => (await served(page, '/api/archive')).archived.find((x) => x.session === ids['戊'])?.group ?? '';
    assert.equal(await archivedGroup(), '');
    await page.locator('#toast .toast-act', { hasText: '撤销' }).click();
    await until(async () => (await archivedGroup()) === '工作', 'the archived member back in the group');
    await until(async () => (await served(page)).sessions.find((r) => r.session === ids['丁'])?.group === '工作', 'the active member back');
    await head.hover();
    await head.locator('.sec-more').click();
    await page.locator('.pop-menu .pop-item', { hasText: '删除分类' }).waitFor();
    await page.locator('#list').dispatchEvent('scroll');
    await page.locator('.pop-menu').waitFor({ state: 'detached' });
    // Two rows merged into a new group that the service refuses: groups and order come back.
    await page.route('**/api/groups', (r) => (r.request().method() === 'POST'
      ? r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '磁盘已满' }) }) : r.continue()));
    const merged = await page.evaluate(async ([a, b]) => {
      const { state } = await import('/core/state.js');
      const groups = await import('/side/groups.js');
      const rowOf = (id) => state.overview.sessions.find((r) => r.session === id);
      const before = { order: state.overview.order || null, groups: state.overview.groups.map((g) => g.name) };
      const order = [a, b, ...state.overview.sessions.map((r) => r.session).filter((x) => x !== a && x !== b)].reverse();
      const name = await groups.mergeIntoNewGroup(rowOf(a), rowOf(b), order);
      return { name, before, after: { order: state.overview.order || null, groups: state.overview.groups.map((g) => g.name) },
        a: rowOf(a).group || '', b: rowOf(b).group || '' };
    }, [ids['甲'], ids['乙']]);
    assert.equal(merged.name, null);
    assert.deepEqual(merged.after, merged.before);
    assert.deepEqual([merged.a, merged.b], ['', '']);
    await page.locator('#toast', { hasText: '无法新建分类' }).waitFor();
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('on a touch screen a section folds only after the tap is not followed by another', async () => {
    await svc.cli(['group', 'add', '触屏']);
    await svc.cli(['group', 'set', ids['丙'], '触屏']);
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    const head = '#list .sec-head.group[data-group="触屏"]';
    await page.waitForSelector(head);
    // The fold is not taken in the tap's own turn; it follows after the pause.
    const expanded = () => page.$eval(head, (el) => el.getAttribute('aria-expanded'));
    const was = await expanded();
    assert.equal(await page.$eval(head, (el) => { el.click(); return el.getAttribute('aria-expanded'); }), was);
    await until(async () => (await expanded()) !== was, 'the section folded');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a session opened from the thread cache loads its outline', async () => {
    const { ctx, page, errors } = await opened();
    await page.evaluate((h) => { location.hash = h; }, `#${ids['乙']}`);
    await until(async () => (await current(page)) === ids['乙'], 'the session the address names');
    await page.waitForSelector('#thread .turn .answer .reply');
    // The reload opens it from the cache the page kept.
    const asked = [];
    page.on('request', (r) => { if (r.url().includes(`/api/sessions/${ids['乙']}/outline`)) asked.push(r.url()); });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await until(async () => (await current(page)) === ids['乙'], 'the cached session');
    assert.equal(await page.evaluate(async () => (await import('/core/state.js')).state.loading), false);
    await page.keyboard.press('Control+f');
    await page.waitForSelector('#main .seek-bar:not([hidden]) .seek-input:focus');
    await until(() => asked.length > 0, 'the outline asked for');
    await page.waitForFunction(() => {
      const keys = document.querySelector('#main .seek-keys');
      return keys && !keys.hidden && !keys.textContent.includes('正在读取');
    });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a files pane beside two panes docks and collapses the side bar; beside three it floats', async () => {
    const { ctx, page, errors } = await opened({ width: 1300, height: 900 });
    await rowEl(page, '甲').click();
    await rowEl(page, '乙').click({ modifiers: ['Alt'] });
    await until(async () => (await preset(page)) === '2', 'two panes');
    const app = (cls) => page.evaluate((c) => document.getElementById('app').classList.contains(c), cls);
    await page.locator('#files').click();
    await page.locator('#filePane:not([hidden])').waitFor();
    await until(async () => (await app('split-auto-shut')) && (await app('side-shut')), 'the side bar collapsed for the pane');
    assert.equal(await preset(page), '2');
    const box = await page.locator('#filePane').boundingBox();
    assert.ok(box.width <= 448 && box.x + box.width <= 1300, JSON.stringify(box));
    const panes = await page.$$eval('#splitPanes > .session-pane:not([hidden])', (els) => els.map((e) => e.getBoundingClientRect().width));
    assert.equal(panes.length, 2);
    assert.ok(panes.every((w) => w >= 400), JSON.stringify(panes));
    await stillShot(page, 'split-files-docked-1300');
    // Closed again: the side bar comes back.
    await page.locator('#files').click();
    await until(async () => !(await app('side-shut')) && !(await app('split-auto-shut')), 'the side bar back');
    // Three panes at 1400 px: the pane floats over them.
    await page.setViewportSize({ width: 1400, height: 900 });
    assert.equal(await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('3')), true);
    await until(async () => (await preset(page)) === '3', 'three panes');
    await page.locator('#files').click();
    await page.locator('#filePane.aux-drawer').waitFor();
    assert.equal(await preset(page), '3');
    assert.equal(await page.$eval('#filePane', (e) => getComputedStyle(e).position), 'fixed');
    assert.equal(await app('side-shut'), false);
    await stillShot(page, 'split-files-drawer-1400');
    // Its scrim closes it.
    await page.locator('#paneScrim').click({ position: { x: 200, y: 400 } });
    await page.locator('#filePane').waitFor({ state: 'hidden' });
    await page.setViewportSize(PHONE);
    await page.locator('#files').click();
    await page.locator('#filePane:not([hidden])').waitFor();
    await stillShot(page, 'split-files-phone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a changed address closes the settings window and folds a short landscape side bar before it opens the session', async () => {
    const { ctx, page, errors } = await opened();
    await rowEl(page, '甲').click();
    await reading(page, '甲', '甲 open');
    await page.locator('#settingsBtn').click();
    await page.locator('#settings:not([hidden])').waitFor();
    // A link or a typed address names another session: the settings window gives way to it.
    await page.evaluate((id) => { location.hash = id; }, ids['乙']);
    await reading(page, '乙', 'the named session');
    await page.locator('#settings').waitFor({ state: 'hidden' });
    // A phone on its side: the side bar opened for a moment folds again when the address changes.
    await page.setViewportSize({ width: 844, height: 390 });
    const shut = () => page.evaluate(() => document.getElementById('app').classList.contains('side-shut'));
    await until(shut, 'the side bar folded on a short landscape screen');
    await page.locator('#menu').click();
    await until(async () => !(await shut()), 'the side bar opened by hand');
    await page.evaluate((id) => { location.hash = id; }, ids['丙']);
    await reading(page, '丙', 'the next named session');
    await until(shut, 'the side bar folded again');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a session of a turned-off agent says why it is read-only and leads to that agent\'s settings', async () => {
    const { ctx, page, errors } = await opened();
    const toggle = (enabled) => page.evaluate(async (on) => (await import('/core/net.js')).api('/api/agents/toggle', { agent: 'claude', enabled: on }), enabled);
    try {
      await rowEl(page, '甲').click();
      await reading(page, '甲', '甲 open');
      await toggle(false);
      const go = page.locator('#hint button', { hasText: '打开设置' });
      await go.waitFor();
      assert.match(await page.locator('#hint').textContent(), /已停用 Claude Code，可在设置中重新接入/);
      assert.equal(await page.locator('#input').isDisabled(), true);
      // A Claude Code row leaves its agent empty: the side bar files it under Claude Code, not under the next agent that is on.
      assert.equal(await page.evaluate(async (id) => {
        const row = (await import('/thread/thread.js')).rowOf(id);
        return row ? (await import('/side/side.js')).sessionAgentOf(row) : 'no row';
      }, ids['甲']), 'claude');
      await snapWide(page, 'dock-agent-off');
      await go.click();
      await page.locator('#settings:not([hidden])').waitFor();
      await until(async () => (await page.evaluate(async () => (await import('/core/bus.js')).call('settings.currentSubPage'))) === 'agent:claude',
        'the agent\'s settings page');
      assert.deepEqual(errors, []);
    } finally {
      await toggle(true).catch(() => {});
      await ctx.close();
    }
  });

  t('moving focus to another pane closes the menu of the one left and remembers the focused session', async () => {
    const { ctx, page, errors } = await opened();
    const last = () => page.evaluate(() => JSON.parse(localStorage.getItem('vesk.last') || 'null'));
    await rowEl(page, '甲').click();
    await reading(page, '甲', '甲 open');
    await rowEl(page, '乙').click({ modifiers: ['Alt'] });
    await until(async () => (await preset(page)) === '2', 'two panes');
    await reading(page, '乙', '乙 focused on the right');
    // A press in the left pane focuses it: a reload now opens 甲.
    const left = page.locator('#splitPanes > .session-pane').first();
    await left.locator('.thread').click({ position: { x: 40, y: 40 } });
    await reading(page, '甲', 'the left pane focused');
    assert.equal(await last(), ids['甲']);
    await left.locator('[data-ref="model"]').click();
    await page.locator('.model-menu').waitFor();
    // Focus moves by the keyboard: the left pane's model menu does not stay open over the right pane.
    await page.keyboard.press('Alt+2');
    await reading(page, '乙', 'the right pane focused by the keyboard');
    await page.locator('.model-menu').waitFor({ state: 'detached' });
    assert.equal(await last(), ids['乙']);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a read conversation whose device went offline keeps its dock as a bar with the reason, its mark and a retry', async () => {
    const { ctx, page, errors } = await opened();
    await rowEl(page, '甲').click();
    await reading(page, '甲', '甲 open');
    await page.locator('#thread .turn').first().waitFor();
    await ctx.setOffline(true);
    await page.locator('#hint', { hasText: '无网络连接' }).waitFor();
    assert.equal(await page.isVisible('#composer'), false);
    assert.equal(await page.locator('#hint .hint-icon svg.icon-alert').count(), 1);
    assert.equal(await page.locator('#hint button', { hasText: '重试' }).count(), 1);
    await snapWide(page, 'dock-offline-bar');
    await ctx.setOffline(false);
    await page.locator('#composer').waitFor();
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a pane following a session another took over forgets the old conversation\'s copy and its way back leads to the new one', async () => {
    const { ctx, page, errors } = await opened();
    for (const name of ['甲', '乙', '甲']) {
      await rowEl(page, name).click();
      await reading(page, name, `${name} open`);
    }
    await page.locator('#thread .turn').first().waitFor();
    const cached = (id) => page.evaluate(async (x) => (await import('/thread/thread_cache.js')).hasThreadCache(1, x), id);
    assert.equal(await cached(ids['甲']), true, 'the first visit kept 甲 on the device');
    // The host reports 甲 replaced by 丙 (as after "/clear"); a pane inside a sub-session of 甲 would go back to 丙.
    await page.evaluate(async ([a, c]) => {
      const { call } = await import('/core/bus.js');
      const { state } = await import('/core/state.js');
      call('live.applyOverview', state.raw);
      call('thread.setFromParent', a);
      call('live.applyOverview', { ...state.raw, sessions: state.raw.sessions.filter((r) => r.session !== a), replaced: { [a]: { id: c, host: 1 } } });
    }, [ids['甲'], ids['丙']]);
    await reading(page, '丙', 'the pane on the session that took over');
    assert.equal(await cached(ids['甲']), false);
    assert.equal(await page.evaluate(async () => (await import('/core/bus.js')).call('thread.fromParent')), ids['丙']);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // What the user typed goes along to the session that took over, unless
  // that one, visited before in this page, holds a draft of its own.
  for (const [label, own] of [['without a draft', ''], ['with a draft of its own', '丙的草稿']]) {
    t(`the text typed in a pane goes with it to the session that took over (${label})`, async () => {
      const { ctx, page, errors } = await opened();
      const input = page.locator('.session-pane:not([hidden]) textarea[data-ref="input"]:visible');
      for (const name of ['丙', '甲']) {
        await rowEl(page, name).click();
        await reading(page, name, `${name} open`);
        await input.waitFor();
        if (name === '丙' && own) await input.fill(own);
      }
      await input.fill('还没发出去的话');
      await page.evaluate(async ([a, c]) => {
        const { call } = await import('/core/bus.js');
        const { state } = await import('/core/state.js');
        call('live.applyOverview', state.raw);
        call('live.applyOverview', { ...state.raw, sessions: state.raw.sessions.filter((r) => r.session !== a), replaced: { [a]: { id: c, host: 1 } } });
      }, [ids['甲'], ids['丙']]);
      await reading(page, '丙', 'the pane on the session that took over');
      await until(async () => (await input.inputValue()) === (own || '还没发出去的话'), 'the composer holding the right text');
      await snapWide(page, `draft-follows-${own ? 'kept' : 'moved'}`);
      // The text left the old session: its draft does not come back there.
      const left = await page.evaluate(async (a) => (await import('/core/bus.js')).call('composer.draftOf', a), ids['甲']);
      assert.equal(left || '', own ? '还没发出去的话' : '');
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }

  t('a shown session whose sub-agents changed loads their list again though it is idle', async () => {
    const { ctx, page, errors } = await opened();
    await rowEl(page, '甲').click();
    await reading(page, '甲', '甲 open');
    await page.locator('#thread .turn').first().waitFor();
    await page.evaluate(async () => { const { call } = await import('/core/bus.js'); call('live.applyOverview', (await import('/core/state.js')).state.raw); });
    const asked = page.waitForRequest((r) => r.url().includes(`/api/sessions/${encodeURIComponent(ids['甲'])}/agents`), { timeout: 5000 });
    await page.evaluate(async (a) => {
      const { call } = await import('/core/bus.js');
      const { state } = await import('/core/state.js');
      call('live.applyOverview', { ...state.raw, sessions: state.raw.sessions.map((r) => (r.session === a ? { ...r, agents: ['agent-1'] } : r)) });
    }, ids['甲']);
    await asked;
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a folder waiting to be trusted is listed in the side bar, with the banner counting it', async () => {
    const { ctx, page, errors } = await opened();
    await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      const { call } = await import('/core/bus.js');
      // As a host lists an agent that asks whether to trust its folder.
      hosts.patchHostRaw(hosts.rootSlot(), (raw) => ({ ...raw, trust: [{ pid: 4242, folder: 'zeta', workspace: '/tmp/zeta' }] }));
      call('live.applyOverview', hosts.mergedOverview());
    });
    const row = page.locator('#list .trust-row[data-trust="trust-1-4242"]');
    await row.waitFor();
    assert.match(await row.textContent(), /^新会话.*待确认.*zeta$/);
    assert.equal(await page.locator('#list .side-banner').textContent(), '1 个待确认');
    await snapWide(page, 'side-trust-row');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('the browser\'s back button from a sub-session returns to the parent where it was read', async () => {
    const long = Array.from({ length: 80 }, (_, i) => `第 ${i + 1} 行的说明。`).join('\n\n');
    await fake.setDefault({ blocks: [{ text: long }] });
    ids['丁'] = (await svc.cli(['new', fake.workFolder('delta'), '--model', 'sonnet', '--effort', 'high', '--title', '丁会话', '丁的问题'])).trim();
    await svc.cli(['wait', ids['丁'], '--timeout', '60']);
    await fake.setDefault({ blocks: [{ text: '好的。' }] });
    ids['己'] = (await svc.cli(['new', fake.workFolder('delta'), '--model', 'sonnet', '--effort', 'high', '--title', '己会话', '己的问题'])).trim();
    await svc.cli(['wait', ids['己'], '--timeout', '60']);
    const { ctx, page, errors } = await opened();
    await page.evaluate(async ([kid, parent]) => {
      const { api, sessionApi } = await import('/core/net.js');
      await api(sessionApi(kid, 'move'), { parent });
    }, [ids['己'], ids['丁']]);
    await until(() => page.evaluate(async ([kid, parent]) => (await import('/hosts/hosts.js')).row(kid)?.parent === parent, [ids['己'], ids['丁']]), 'the sub-session');
    await rowEl(page, '丁').click();
    await reading(page, '丁', '丁 open');
    await page.locator('#thread .turn').first().waitFor();
    // Read from the top, then into the sub-session.
    const box = await page.locator('#scroll').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 6; i++) await page.mouse.wheel(0, -800);
    await until(() => page.evaluate(() => document.getElementById('scroll').scrollTop < 50), 'read from the top');
    await page.waitForTimeout(300);
    await page.evaluate(async (kid) => (await import('/core/bus.js')).call('thread.openKid', kid), ids['己']);
    await reading(page, '己', 'the sub-session');
    await page.goBack();
    await reading(page, '丁', 'back on the parent');
    await page.locator('#thread .turn').first().waitFor();
    await page.waitForTimeout(500);
    const at = await page.evaluate(() => { const s = document.getElementById('scroll'); return { top: s.scrollTop, max: s.scrollHeight - s.clientHeight }; });
    assert.ok(at.max > 400 && at.top < 100, JSON.stringify(at));
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('"新建会话" on the open new-session page of a wide screen only focuses its input', async () => {
    const { ctx, page, errors } = await opened();
    await page.locator('#newSession').click();
    await page.waitForSelector('#thread .new-greet');
    await page.waitForFunction(() => !document.getElementById('input').disabled);
    const greet = await page.locator('#thread .new-greet').textContent();
    await page.locator('#input').fill('写到一半');
    await page.evaluate(() => document.activeElement?.blur());
    await page.locator('#newSession').click();
    await until(() => page.evaluate(() => document.activeElement?.id === 'input'), 'the input focused');
    assert.equal(await page.locator('#thread .new-greet').textContent(), greet, 'the page is not drawn anew');
    assert.equal(await page.inputValue('#input'), '写到一半');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

// 甲 focused beside 乙, every event stream the page opens kept in
// `window.__streams`.
async function splitOfTwo() {
  const o = await opened();
  await o.page.evaluate(() => {
    const Real = window.EventSource;
    window.__streams = [];
    window.EventSource = class extends Real { constructor(url, opts) { super(url, opts); window.__streams.push(this); } };
  });
  await o.page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('2'));
  await o.page.evaluate(async (list) => {
    const { call } = await import('/core/bus.js');
    list.forEach((id, i) => call('split.replaceSlotSession', i, id));
    call('split.focusSlot', 0);
  }, [ids['甲'], ids['乙']]);
  return o;
}

// Split panes and the session that took over, as the connection keeps them.
describe('panes kept current', () => {
  t('the command that made a new session does not stay pending on the old one', async () => {
    const { ctx, page, errors } = await opened();
    await rowEl(page, '甲').click();
    await reading(page, '甲', '甲 open');
    const left = await page.evaluate(async ([a, c]) => {
      const { call } = await import('/core/bus.js');
      const { state } = await import('/core/state.js');
      const q = await import('/composer/thread_queue.js');
      for (const text of ['/clear', '/resume 旧的', '/clearly 不是命令', '接着说']) q.push(a, { text, sent: true, from: 0 });
      q.savePending();
      call('live.applyOverview', state.raw);
      call('live.applyOverview', { ...state.raw, sessions: state.raw.sessions.filter((r) => r.session !== a), replaced: { [a]: { id: c, host: 1 } } });
      const stored = JSON.parse(localStorage.getItem('vesk.pending') || '{}');
      return { list: q.waitingListFor(a).map((m) => m.text), stored: (stored[a] || []).map((m) => m.text) };
    }, [ids['甲'], ids['丙']]);
    await reading(page, '丙', 'the pane on the session that took over');
    assert.deepEqual(left, { list: ['/clearly 不是命令', '接着说'], stored: ['/clearly 不是命令', '接着说'] });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Back on the network the split panes get their streams again with the
  // hosts, after the reconnection delay, not in the same instant.
  t('back online, a split pane\'s own stream opens again after the reconnection delay', async () => {
    const { ctx, page, errors } = await splitOfTwo();
    const own = (sid) => page.evaluate((s) => window.__streams.filter((e) => e.url.includes(`/sessions/${s}/events`)).length, sid);
    await until(async () => (await own(ids['乙'])) > 0, 'the side pane on a stream of its own');
    const at = await own(ids['乙']);
    const opened0 = await page.evaluate((s) => {
      const count = () => window.__streams.filter((e) => e.url.includes(`/sessions/${s}/events`)).length;
      const was = count();
      window.dispatchEvent(new Event('online'));
      return count() - was;
    }, ids['乙']);
    assert.equal(opened0, 0, 'nothing opened in the instant the network came back');
    await until(async () => (await own(ids['乙'])) > at, 'the side pane\'s stream opened afresh');
    await snapWide(page, 'split-back-online');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A window too narrow for the split hides the side pane: its stream goes;
  // wide again, the pane gets one back, with no overview in between.
  t('a split pane\'s own stream follows the layout as the window narrows and widens', async () => {
    const { ctx, page, errors } = await splitOfTwo();
    const open = (sid) => page.evaluate((s) => window.__streams.filter((e) => e.url.includes(`/sessions/${s}/events`) && e.readyState !== 2).length, sid);
    await until(async () => (await open(ids['乙'])) > 0, 'the side pane on a stream of its own');
    await page.setViewportSize({ width: 390, height: 844 });
    await until(async () => (await open(ids['乙'])) === 0, 'the hidden pane\'s stream closed');
    await page.setViewportSize({ width: 1440, height: 900 });
    await until(async () => (await open(ids['乙'])) > 0, 'the side pane on a stream of its own again');
    await snapWide(page, 'split-stream-after-widening');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
