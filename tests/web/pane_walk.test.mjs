// A walk through one session's pane on the real service with the real Claude
// Code: the header's title renames the session in place, a project command's
// argument shows in the composer's command list, a long attachment token on a
// phone keeps its icon on the token's own line, and a picture's preview names
// its folders as a text file's does.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe } from 'node:test';

import { claudeTest, useClaudeServiceAndBrowser } from './claude.mjs';
import { gradientPng } from './pictures.mjs';
import { PHONE, WIDE, pairedPage, snapWide, until } from './service.mjs';

const env = useClaudeServiceAndBrowser();
const t = claudeTest(() => env.api);
let sid;
let folder;

const stored = async (page) => (await page.evaluate(async () => (await import('/core/net.js')).api('/api/sessions'))).sessions.find((r) => r.session === sid);
async function opened(viewport) {
  const got = await pairedPage(env.browser, env.svc, { viewport, ...(viewport === PHONE ? { hasTouch: true, isMobile: true } : {}) });
  await got.page.evaluate((h) => { location.hash = h; }, `#${sid}`);
  await got.page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, sid);
  return got;
}

describe('a session pane walked through', () => {
  before(async () => {
    if (!env.api) return;
    folder = env.api.workFolder('walk');
    fs.mkdirSync(path.join(folder, '.claude', 'commands'), { recursive: true });
    fs.writeFileSync(path.join(folder, '.claude', 'commands', 'review.md'), '---\ndescription: 审查一个合并请求\nargument-hint: pr-number\n---\n审查 $ARGUMENTS\n');
    fs.mkdirSync(path.join(folder, 'docs', 'pics'), { recursive: true });
    fs.writeFileSync(path.join(folder, 'docs', 'pics', 'shot.png'), gradientPng(120, 80));
    fs.writeFileSync(path.join(folder, 'docs', 'pics', 'notes.txt'), '说明\n');
    await env.api.setDefault({ blocks: [{ text: '好的。' }] });
    sid = (await env.svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '走查会话'])).trim();
  });

  t('the header\'s title: a double click edits it, Escape keeps the name, Enter stores the cleaned one', async () => {
    const { ctx, page, errors } = await opened(WIDE);
    await page.locator('#title', { hasText: '走查会话' }).waitFor();
    await page.dblclick('#title');
    const field = page.locator('#titleRow input.title-rename');
    await field.waitFor();
    assert.equal(await field.getAttribute('aria-label'), '重命名会话');
    assert.equal(await field.getAttribute('maxlength'), '60');
    assert.equal(await field.inputValue(), '走查会话');
    await snapWide(page, 'pane-title-rename');
    await field.fill('不要的名字');
    await page.keyboard.press('Escape');
    await page.locator('#title', { hasText: '走查会话' }).waitFor();
    await page.waitForTimeout(300);
    assert.equal((await stored(page)).title, '走查会话', 'Escape sends nothing');

    await page.dblclick('#title');
    await field.fill('改过的\t标题');
    await page.keyboard.press('Enter');
    await until(async () => (await stored(page))?.title === '改过的 标题', 'the stored rename');
    await page.locator('#title', { hasText: '改过的 标题' }).waitFor();
    assert.equal(await field.count(), 0);
    // The side bar's row follows.
    await page.locator(`#list .session-row[data-sid="${sid}"] .row-title`, { hasText: '改过的 标题' }).waitFor();
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a project command\'s argument shows after its name in the command list', async () => {
    const { ctx, page, errors } = await opened(WIDE);
    await page.fill('#input', '/rev');
    const row = page.locator('.assist-row[data-name="review"]');
    await row.waitFor();
    assert.equal(await row.locator('.assist-arg').textContent(), '<pr-number>');
    assert.equal(await row.locator('.assist-hint').textContent(), '审查一个合并请求');
    await snapWide(page, 'pane-command-arg');
    await page.fill('#input', '');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('on a phone a long attachment token that wraps keeps its icon on the token\'s first line', async () => {
    const { ctx, page, errors } = await opened(PHONE);
    await page.fill('#input', '请看一下这个文件的内容');
    await page.evaluate(async () => {
      const { attachBrowserFiles } = await import('/composer/attach.js');
      const { getActivePaneState } = await import('/core/state.js');
      const file = new File(['内容\n'], 'quarterly-report-for-the-whole-team-final-version.txt', { type: 'text/plain' });
      await attachBrowserFiles([file], { pane: getActivePaneState() });
    });
    const tok = page.locator('.input-marks .tok.done');
    await tok.waitFor();
    const got = await tok.evaluate((el) => ({
      lines: [...el.getClientRects()].map((r) => r.toJSON()),
      icon: el.querySelector('.tok-icon').getBoundingClientRect().toJSON(),
    }));
    assert.ok(got.lines.length >= 2, `the token wraps (${got.lines.length} line boxes)`);
    const first = got.lines[0];
    const mid = (got.icon.top + got.icon.bottom) / 2;
    assert.ok(mid > first.top && mid < first.bottom, `the icon (${got.icon.top}–${got.icon.bottom}) sits on the first line (${first.top}–${first.bottom})`);
    assert.ok(got.icon.left >= first.left && got.icon.right <= first.right, `the icon (${got.icon.left}–${got.icon.right}) lies in the first line's piece (${first.left}–${first.right})`);
    await page.locator('#input').blur();
    await page.screenshot({ path: path.join(process.env.VESK_SHOTS || '/tmp', 'pane-token-wrap-phone.png') });
    await page.setViewportSize(WIDE);
    await page.screenshot({ path: path.join(process.env.VESK_SHOTS || '/tmp', 'pane-token-wrap-wide.png') });
    await page.fill('#input', '');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a picture\'s preview names its last two folders under the title, as a text file\'s does', async () => {
    const { ctx, page, errors } = await opened(WIDE);
    const open = (p) => page.evaluate(async (x) => (await import('/files/files.js')).openFile(x), p);
    await open(path.join(folder, 'docs', 'pics', 'notes.txt'));
    await page.waitForSelector('#filePane[data-kind="file"] .pane-sub');
    const textSub = await page.textContent('#filePane .pane-sub');
    assert.match(textSub, /docs\/pics$/);
    await open(path.join(folder, 'docs', 'pics', 'shot.png'));
    await page.waitForSelector('#filePane[data-kind="gallery"] .gallery-card.on[data-state="done"]');
    assert.equal(await page.textContent('#filePane .pane-name'), 'shot.png');
    assert.equal(await page.textContent('#filePane .pane-sub'), textSub);
    await snapWide(page, 'pane-picture-head');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
