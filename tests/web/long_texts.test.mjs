// Long texts where a user meets them, against the real service and Claude
// Code, at a wide window and on a phone: a draft keeps all its lines in
// sight when the window narrows, a session's long title stays on the
// header's line, a command with a long description keeps to one row of the
// command list, a question's long option leaves its description readable,
// and a deep folder's long file name and breadcrumbs in the files pane stay
// readable (cut with an ellipsis, the folder shown in sight).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, WIDE, pairedPage, shots } from './service.mjs';

// At the most a title may hold (60 characters).
const TITLE = '一个非常非常长的会话标题，用来检查页面顶部的标题会不会换成好几行、压住下面的对话内容。'.repeat(2).slice(0, 60);
const DEEP = ['src', 'components', 'deeply', 'nested', 'folder'];
const LONG_FILE = '一个名字特别长的组件文件_用来测试截断效果_VeryLongComponentName.tsx';
const SIZES = [['wide', WIDE, {}], ['phone', PHONE, { hasTouch: true, isMobile: true }]];

const env = {};
let api; let svc; let browser; let sid; let folder;

before(async () => {
  Object.assign(env, await startClaudeStack());
  ({ api, svc, browser } = env);
  if (!api) return;
  folder = fs.realpathSync(api.workFolder('long-texts'));
  fs.mkdirSync(path.join(folder, ...DEEP), { recursive: true });
  fs.writeFileSync(path.join(folder, ...DEEP, LONG_FILE), 'export const X = 1;\n');
  // A project command whose description is far longer than a row.
  fs.mkdirSync(path.join(folder, '.claude', 'commands'), { recursive: true });
  fs.writeFileSync(path.join(folder, '.claude', 'commands', 'long-args.md'),
    `---\ndescription: ${'一条很长的说明文字，用来看命令列表里的一行能不能放下它。'.repeat(3)}\n---\nDo it: $ARGUMENTS\n`);
  await api.setDefault({ blocks: [{ text: '好的。' }] });
  sid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', TITLE, '在吗'])).trim();
  await svc.cli(['wait', sid, '--timeout', '60']);
});
after(() => stopClaudeStack(env));

async function openSession(page) {
  await page.evaluate((s) => { location.hash = `#${encodeURIComponent(s)}`; }, sid);
  await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
}

// Where `sel`'s box lies, its line height, and whether the element that
// holds its own text cuts it with a drawn ellipsis (a flex box cuts bare).
const boxOf = (page, sel) => page.$eval(sel, (e) => {
  const r = e.getBoundingClientRect();
  const holder = [...e.querySelectorAll('*'), e].find((x) => [...x.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()));
  const s = getComputedStyle(holder);
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height, line: parseFloat(getComputedStyle(e).lineHeight) || 20,
    cut: holder.scrollWidth > holder.clientWidth, ellipsis: s.textOverflow === 'ellipsis' && !/flex|grid/.test(s.display) && s.overflow === 'hidden' };
});

describe('long texts', { skip: !process.env.VESK_FAKE_MESSAGES && 'no fake Messages API runner' }, () => {
  test('a draft that fits one line of a wide window grows to show all of it when the window narrows', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    await openSession(page);
    await page.fill('#input', '这一段草稿在宽窗口里放得下一行，窗口变窄以后它要换成好几行，输入框也要跟着长高。');
    const fits = () => page.$eval('#input', (i) => ({ client: i.clientHeight, scroll: i.scrollHeight }));
    const wide = await fits();
    assert.ok(wide.scroll <= wide.client, `one line at first: ${JSON.stringify(wide)}`);
    await page.setViewportSize(PHONE);
    await page.waitForFunction(() => { const i = document.querySelector('#input'); return i.scrollHeight <= i.clientHeight; }, null, { timeout: 3000 })
      .catch(async () => assert.fail(`the whole draft in sight: ${JSON.stringify(await fits())}`));
    assert.ok((await fits()).client > wide.client, 'the input grew');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('phone: a question\'s option with a long label keeps its description readable', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    // Sessions made with prompts ask the user before a tool runs, questions too.
    const made = await svc.admin('POST', '/api/sessions', { workspace: folder, agent: 'claude', skipPermissions: 'false', name: '提问' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const asking = made.json.session;
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.evaluate((s) => { location.hash = `#${s}`; }, asking);
    await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, asking);
    await api.push({ blocks: [{ tool: 'AskUserQuestion', input: { questions: [{ question: '用哪一种？', header: '选择', multiSelect: false, options: [
      { label: '短的', description: '一句说明' }, { label: '一个名字很长很长的选项，用来看按钮里的文字怎么排', description: '说明文字' }] }] } }] });
    await api.push({ blocks: [{ text: '收到。' }] });
    await page.fill('#input', '问我一个问题');
    await page.tap('#send');
    const desc = page.locator('.ask-card .ask-option', { hasText: '一个名字很长' }).locator('small');
    await desc.waitFor({ timeout: 30000 });
    const d = await boxOf(page, '.ask-card .ask-option:nth-child(2) small');
    assert.ok(d.height < 1.5 * d.line, `the description on one line: ${JSON.stringify(d)}`);
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'long-texts-question-phone.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  for (const [label, viewport, options] of SIZES) {
    test(`${label}: a long title keeps to the header's line and a long command to one row of the list`, async (t) => {
      if (!api) return t.skip('Claude Code is not installed');
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport, ...options });
      await openSession(page);
      await page.waitForFunction((x) => document.querySelector('#title')?.textContent === x, TITLE);
      const bar = await page.locator('#bar').boundingBox();
      const title = await boxOf(page, '#title');
      const sub = await boxOf(page, '#subtitle');
      assert.ok(title.height < 1.5 * title.line, `the title on one line: ${JSON.stringify(title)}`);
      assert.ok(!title.cut || title.ellipsis, 'a title too long for the bar is cut with an ellipsis');
      if (label === 'phone') assert.ok(title.cut, 'the phone cuts it');
      assert.ok(sub.bottom <= bar.y + bar.height + 0.5, `the folder line inside the header: ${JSON.stringify(sub)} ${JSON.stringify(bar)}`);

      await page.fill('#input', '/long');
      const row = '#assist .assist-row[data-name="long-args"]';
      await page.waitForSelector(row);
      const list = await page.locator('#assist').boundingBox();
      const r = await boxOf(page, row);
      const name = await boxOf(page, `${row} .assist-name`);
      const hint = await boxOf(page, `${row} .assist-hint`);
      assert.ok(name.height < 1.5 * name.line, `"/long-args" on one line: ${JSON.stringify(name)}`);
      assert.ok(hint.height < 1.5 * hint.line && hint.ellipsis, `the description on one line, cut: ${JSON.stringify(hint)}`);
      assert.ok(r.height < 3 * name.line, `the row stays one line high: ${JSON.stringify(r)}`);
      assert.ok(hint.right <= list.x + list.width + 0.5, `the description inside the list: ${JSON.stringify(hint)} ${JSON.stringify(list)}`);
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `long-texts-command-${label}.png`) });
      await page.fill('#input', '');
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    test(`${label}: the files pane cuts a long name with an ellipsis and shows the folder at the end of deep breadcrumbs`, async (t) => {
      if (!api) return t.skip('Claude Code is not installed');
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport, ...options });
      await openSession(page);
      await page.click('#files');
      await page.click('#filePane .file-tab:has-text("项目目录")');
      // The phone enters each folder; the desktop opens them in place.
      for (const d of DEEP) {
        const dir = page.locator(`#filePane .file-row.is-dir:has-text("${d}")`).last();
        await dir.click();
        await page.waitForTimeout(50);
      }
      const file = `#filePane .file-row[data-file-path$="${LONG_FILE}"]`;
      await page.waitForSelector(file);
      const pane = await page.locator('#filePane').boundingBox();
      const name = await boxOf(page, `${file} .file-name`);
      assert.ok(name.cut && name.ellipsis, `the long name is cut with an ellipsis: ${JSON.stringify(name)}`);
      assert.ok(name.right <= pane.x + pane.width + 0.5, 'the name inside the pane');
      if (label === 'phone') {
        const here = await page.locator('#filePane .file-crumbs .file-crumb.on').boundingBox();
        assert.equal(await page.textContent('#filePane .file-crumbs .file-crumb.on'), 'folder');
        assert.ok(here.x >= pane.x && here.x + here.width <= pane.x + pane.width + 0.5,
          `the folder shown is in sight at the end of its breadcrumbs: ${JSON.stringify(here)}`);
      }
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `long-texts-files-${label}.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }
});
