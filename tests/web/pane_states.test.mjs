// What a session pane shows as the connection goes and comes, against the
// real service and Claude Code: a pane with no session while the device is
// offline, a session opened while it is offline (reopened by itself once the
// network is back), the panes of a host that restarted catching up in place
// (their sub-agent list and slash commands too), and the files pane beside
// split panes belonging to the pane it was opened from (its list, its button,
// the preview's session chip).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe } from 'node:test';

import { claudeTest, useClaudeServiceAndBrowser } from './claude.mjs';
import { WIDE, pairedPage, snapWide, until } from './service.mjs';

let fake;
let svc;
let browser;
const ids = {};
const folders = {};

const env = useClaudeServiceAndBrowser();
const t = claudeTest(() => fake);

const rowEl = (page, name) => page.locator(`#list .session-row[data-sid="${ids[name]}"]`);
const preset = (page) => page.evaluate(async () => (await import('/core/bus.js')).call('split.effectivePreset'));
const paneOf = (page, name) => page.locator(`#splitPanes > .session-pane:not([hidden]):has([data-ref="input"][data-sid="${ids[name]}"])`);
// The empty state the focused pane shows; `none` first opens the pane on no session.
const blankOf = (page, none = false) => page.evaluate(async (open) => {
  if (open) (await import('/core/bus.js')).call('thread.openSession', null);
  const b = document.querySelector('#thread > .blank');
  return b && { title: b.querySelector('.blank-title')?.textContent, text: b.querySelector('.blank-text')?.textContent || '',
    acts: [...b.querySelectorAll('.blank-act')].map((x) => x.textContent) };
}, none);

async function opened(viewport = WIDE) {
  const got = await pairedPage(browser, svc, { viewport });
  await got.page.waitForSelector('#list .session-row');
  return got;
}

// 甲 on the left, 乙 on the right, both loaded.
async function split(page) {
  await rowEl(page, '甲').click();
  await page.waitForSelector('#thread .turn');
  await rowEl(page, '乙').click({ modifiers: ['Alt'] });
  await until(async () => (await preset(page)) === '2', 'two panes');
  for (const name of ['甲', '乙']) await paneOf(page, name).locator('.turn').first().waitFor();
}

describe('session panes', () => {
  before(async () => {
    ({ api: fake, svc, browser } = env);
    if (!fake) return;
    await fake.setDefault({ blocks: [{ text: '标题' }] });
    for (const [name, dir] of [['甲', 'pane-a'], ['乙', 'pane-b'], ['丙', 'pane-c']]) {
      folders[name] = fake.workFolder(dir);
      fs.writeFileSync(path.join(folders[name], 'notes.md'), `# ${name}的说明\n`);
      await fake.push({ blocks: [{ text: `说明在 \`${folders[name]}/notes.md\`。` }] });
      ids[name] = (await svc.cli(['new', folders[name], '--model', 'sonnet', '--effort', 'high', '--title', `${name}会话`, `${name}的问题`])).trim();
      await svc.cli(['wait', ids[name], '--timeout', '60']);
    }
  });

  t('a pane with no session shows the offline state while the device is offline, and the choice once it is back', async () => {
    const { ctx, page, errors } = await opened();
    await rowEl(page, '甲').click();
    await page.waitForSelector('#thread .turn');
    await ctx.setOffline(true);
    await page.waitForFunction(() => !navigator.onLine);
    // As the page reopens a lost-connection state with no session shown (read at once:
    // the page's own lost-connection state may come over it later).
    assert.deepEqual(await blankOf(page, true), { title: '无网络连接', text: '联网后自动恢复', acts: ['重试'] });
    await snapWide(page, 'pane-none-offline');
    await ctx.setOffline(false);
    await until(async () => (await blankOf(page))?.title === '请选择会话', 'the choice back with the network', 30000);
    assert.equal((await blankOf(page)).text, '在左侧目录中选择');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a session opened while the device is offline says the pane comes back by itself, and opens once the network is back', async () => {
    const { ctx, page, errors } = await opened();
    await rowEl(page, '甲').click();
    await page.waitForSelector('#thread .turn');
    // Every title the focused pane's empty state shows from here on.
    await page.evaluate(() => {
      window.__titles = [];
      const note = () => {
        const t = document.querySelector('#thread > .blank .blank-title')?.textContent;
        if (t && window.__titles[window.__titles.length - 1] !== t) window.__titles.push(t);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const titlesSince = (from) => page.evaluate((n) => window.__titles.slice(n), from);
    // Offline for a moment (the host still taken for up), then long enough for
    // the page to declare the host gone; neither session was read here yet.
    for (const [name, long] of [['乙', false], ['丙', true]]) {
      await page.evaluate(async () => (await import('/thread/thread_cache.js')).clearThreadCache());
      await ctx.setOffline(true);
      await page.waitForFunction(() => !navigator.onLine);
      if (long) await until(() => page.evaluate(async () => !(await import('/hosts/hosts.js')).authed().some((e) => e.up)), 'the host taken for gone', 15000);
      await rowEl(page, name).click();
      await until(async () => (await blankOf(page))?.title === '无网络连接', `the offline state for ${name}`);
      assert.deepEqual(await blankOf(page), { title: '无网络连接', text: '联网后自动恢复', acts: ['重试'] });
      assert.equal(await page.textContent('#title'), `${name}会话`, 'the head names the session asked for');
      if (!long) await snapWide(page, 'pane-session-offline');
      const from = (await titlesSince(0)).length;
      await ctx.setOffline(false);
      await until(async () => (await page.locator('#thread .turn').count()) > 0, `${name} opened by itself`, 30000);
      assert.equal(await page.evaluate(() => location.hash.slice(1)), ids[name]);
      // Never the page's own lost-host state; a host still taken for up shows nothing at all on the way.
      const after = await titlesSince(from);
      assert.ok(long ? !after.includes('电脑已离线') : !after.length, `states while ${name} came back: ${after}`);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a session whose read failed while its host was briefly gone opens by itself once the host is back, before it was taken for gone', async () => {
    const { ctx, page, errors } = await opened();
    await rowEl(page, '甲').click();
    await page.waitForSelector('#thread .turn');
    await page.evaluate(async () => {
      (await import('/thread/thread_cache.js')).clearThreadCache();
      window.__downs = 0;
      (await import('/core/bus.js')).on('host:offline', () => { window.__downs++; });
    });
    // Ended with no word to the page; 丙, never read here, asked meanwhile.
    await svc.restart({ kill: true, between: async () => {
      await rowEl(page, '丙').click();
      await until(async () => (await blankOf(page))?.title === '无法加载对话', 'the network-error card for 丙');
      assert.deepEqual((await blankOf(page)).acts, ['重试']);
    } });
    // The window gains focus: the host is asked at once, well inside the grace.
    await page.evaluate(() => dispatchEvent(new Event('focus')));
    await until(async () => (await page.locator('#thread .turn').count()) > 0, '丙 opened by itself', 8000);
    assert.equal(await page.evaluate(() => window.__downs), 0, 'the host was back before it was taken for gone');
    assert.equal(await page.evaluate(() => location.hash.slice(1)), ids['丙']);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('with its host gone every split pane shows the lost-host state, and each opens its session again once the host is back', async () => {
    const { ctx, page, errors } = await opened();
    await split(page);
    const shown = () => page.evaluate(() => [...document.querySelectorAll('#splitPanes > .session-pane:not([hidden])')]
      .map((p) => p.querySelector('[data-ref="thread"] > .blank .blank-title')?.textContent || (p.querySelector('[data-ref="thread"] .turn') ? 'turns' : '')));
    await svc.restart({ kill: true, between: async () => {
      await until(() => page.evaluate(async () => !(await import('/hosts/hosts.js')).authed().some((e) => e.up)), 'the host taken for gone', 15000);
      await until(async () => (await shown()).join() === '电脑已离线,电脑已离线', 'the lost-host state in both panes', 5000)
        .catch(async (e) => { throw new Error(`${e.message}: ${await shown()}`); });
      await snapWide(page, 'panes-host-gone');
    } });
    await page.evaluate(() => dispatchEvent(new Event('focus')));
    await until(async () => (await shown()).join() === 'turns,turns', 'both conversations back', 30000);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a pane on the new-session canvas shows the same lost-host state while the host is gone, and its greeting and draft once it is back', async () => {
    const { ctx, page, errors } = await opened();
    await split(page);
    await page.evaluate(() => { location.hash = '#new'; });
    const canvas = page.locator('#splitPanes > .session-pane:not([hidden]):has([data-ref="input"][data-sid="new"])');
    await canvas.locator('.greeting').waitFor();
    await canvas.locator('[data-ref="input"]').fill('断线前的草稿');
    const shown = () => page.evaluate(() => [...document.querySelectorAll('#splitPanes > .session-pane:not([hidden])')]
      .map((p) => p.querySelector('[data-ref="thread"] > .blank .blank-title')?.textContent || (p.querySelector('.greeting') ? 'greeting' : '')
        || (p.querySelector('[data-ref="thread"] .turn') ? 'turns' : p.querySelector('[data-ref="thread"]')?.textContent)));
    await svc.restart({ kill: true, between: async () => {
      await until(() => page.evaluate(async () => !(await import('/hosts/hosts.js')).authed().some((e) => e.up)), 'the host taken for gone', 15000);
      await until(async () => (await shown()).join() === '电脑已离线,电脑已离线', 'the lost-host state in both panes', 5000)
        .catch(async (e) => { throw new Error(`${e.message}: ${await shown()}`); });
      // It stays so: the canvas redrawn meanwhile does not put a card of its own over it.
      await page.waitForTimeout(1500);
      assert.equal((await shown()).join(), '电脑已离线,电脑已离线');
      await snapWide(page, 'panes-host-gone-canvas');
    } });
    await page.evaluate(() => dispatchEvent(new Event('focus')));
    await until(async () => (await shown()).join() === 'turns,greeting', 'the conversation and the canvas back', 30000);
    assert.equal(await canvas.locator('[data-ref="input"]').inputValue(), '断线前的草稿');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a pane beside the focused one catches up when its host restarts: its sub-agents and slash commands are asked again', async () => {
    const { ctx, page, errors } = await opened();
    await split(page);
    // The reader works in the left pane; the right one only shows 乙.
    await paneOf(page, '甲').locator('[data-ref="scroll"]').click();
    await until(() => page.evaluate(async (id) => (await import('/core/state.js')).getActivePaneState().current === id, ids['甲']), 'the left pane focused');
    const asked = [];
    page.on('request', (r) => {
      const m = new URL(r.url()).pathname.match(/\/api\/sessions\/([^/]+)\/(agents|commands|items)$/);
      if (m && m[1] === ids['乙']) asked.push(m[2]);
    });
    // A command of 乙's project written while its host is away.
    await svc.restart({ downMs: 500, between: () => {
      fs.mkdirSync(path.join(folders['乙'], '.claude', 'commands'), { recursive: true });
      fs.writeFileSync(path.join(folders['乙'], '.claude', 'commands', 'after-restart.md'), '---\ndescription: 重启后才有的命令\n---\n检查一遍\n');
    } });
    await until(() => asked.includes('commands') && asked.includes('agents') && asked.includes('items'), '乙 asked again', 30000);
    // The list 乙's composer offers is the one the host has now.
    const input = paneOf(page, '乙').locator('[data-ref="input"]');
    await input.click();
    await input.fill('/after');
    await paneOf(page, '乙').locator('.assist-row[data-name="after-restart"]').waitFor({ timeout: 10000 });
    assert.ok(await paneOf(page, '乙').locator('.turn').count() > 0, 'its conversation still shows');
    await snapWide(page, 'pane-restored-commands');
    await input.fill('');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('the files list beside split panes belongs to the pane it was opened from: it follows that pane\'s session, and only that pane\'s button is on', async () => {
    const { ctx, page, errors } = await opened();
    await split(page);
    // Per visible pane: its session's name, and whether its files button is expanded and on.
    const buttons = () => page.evaluate((names) => [...document.querySelectorAll('#splitPanes > .session-pane:not([hidden])')].map((p) => {
      const b = p.querySelector('[data-ref="files"]');
      return [names[p.querySelector('[data-ref="input"]')?.dataset.sid] || '', b.getAttribute('aria-expanded'), b.classList.contains('active')];
    }), Object.fromEntries(Object.entries(ids).map(([k, v]) => [v, k])));
    // The workspaces the list's rows lie in.
    const listed = () => page.evaluate(() => [...new Set([...document.querySelectorAll('#filePane .file-row[data-file-path]')]
      .map((r) => (r.dataset.filePath.match(/\/(pane-[abc])(\/|$)/) || [])[1]).filter(Boolean))]);
    const focus = async (name) => {
      await paneOf(page, name).locator('[data-ref="scroll"]').click();
      await until(() => page.evaluate(async (id) => (await import('/core/state.js')).getActivePaneState().current === id, ids[name]), `${name} focused`);
    };
    await paneOf(page, '乙').locator('[data-ref="files"]').click();
    await until(async () => (await listed()).join() === 'pane-b', '乙\'s files listed');
    assert.deepEqual(await buttons(), [['甲', 'false', false], ['乙', 'true', true]]);
    // Focus moves to the left pane: the list stays 乙's.
    await focus('甲');
    assert.deepEqual(await buttons(), [['甲', 'false', false], ['乙', 'true', true]]);
    assert.deepEqual(await listed(), ['pane-b']);
    // The right pane takes 丙 (by its address: the side bar made room for the list): the list goes with it.
    await focus('乙');
    await page.evaluate((id) => { location.hash = id; }, ids['丙']);
    await paneOf(page, '丙').locator('.turn').first().waitFor();
    await until(async () => (await listed()).join() === 'pane-c', '丙\'s files listed');
    assert.deepEqual(await buttons(), [['甲', 'false', false], ['丙', 'true', true]]);
    await snapWide(page, 'split-files-owner');
    // The left pane's button takes the list over; pressed again it closes it.
    await paneOf(page, '甲').locator('[data-ref="files"]').click();
    await until(async () => (await listed()).join() === 'pane-a', '甲\'s files listed');
    assert.deepEqual(await buttons(), [['甲', 'true', true], ['丙', 'false', false]]);
    await paneOf(page, '甲').locator('[data-ref="files"]').click();
    await page.waitForSelector('#filePane', { state: 'hidden' });
    assert.deepEqual(await buttons(), [['甲', 'false', false], ['丙', 'false', false]]);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a file preview beside split panes names the session whose pane opened it, whichever pane has focus', async () => {
    const { ctx, page, errors } = await opened();
    await split(page);
    const chip = page.locator('#filePane .pane-head .pane-chip');
    await paneOf(page, '乙').locator('.reply .ref[data-path$="/notes.md"]').click();
    await page.waitForSelector('#filePane[data-kind="file"] .file-md');
    assert.equal(await chip.textContent(), '乙会话');
    await snapWide(page, 'split-file-owner-chip');
    // Focus moves to the left pane: the preview still belongs to 乙.
    await paneOf(page, '甲').locator('[data-ref="scroll"]').click();
    await until(() => page.evaluate(async (id) => (await import('/core/state.js')).getActivePaneState().current === id, ids['甲']), 'the left pane focused');
    assert.equal(await chip.textContent(), '乙会话');
    // Opened from the left pane, the preview is 甲's.
    await paneOf(page, '甲').locator('.reply .ref[data-path$="/notes.md"]').click();
    await until(async () => (await chip.textContent().catch(() => '')) === '甲会话', 'the chip of the left pane\'s session');
    // One pane again: no chip.
    assert.equal(await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1')), true);
    await until(async () => (await preset(page)) === '1', 'one pane');
    await until(async () => (await chip.count()) === 0, 'the chip gone with the split');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
