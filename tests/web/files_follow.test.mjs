// The files pane with two sessions in two folders of one host, on the real
// service and the real Claude Code: a project file shown in the pane is read
// again only for turns of the sessions whose folder holds it, moves to its
// own window, files named in a previewed document stay in the pane where
// files open in windows, and the files button is absent where a pane shows
// no conversation of its own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, WIDE, pairedPage, shots, snapWide, until } from './service.mjs';

let api; let svc; let browser; let mine; let other; let folder; let elsewhere;
const env = {};

before(async () => {
  Object.assign(env, await startClaudeStack());
  ({ api, svc, browser } = env);
  if (!api) return;
  folder = api.workFolder('proj');
  elsewhere = api.workFolder('apart');
  fs.writeFileSync(path.join(folder, 'plan.txt'), '一\n二\n');
  fs.writeFileSync(path.join(folder, 'guide.md'), `# 指南\n\n细节见 \`${folder}/plan.txt\`。\n`);
  await api.setDefault({ blocks: [{ text: '好的' }] });
  await api.push({ blocks: [{ text: `计划在 \`${folder}/plan.txt\`。` }] });
  mine = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '项目会话', '--skip-permissions', '看看计划'])).trim();
  await svc.cli(['wait', mine, '--timeout', '60']);
  other = (await svc.cli(['new', elsewhere, '--model', 'sonnet', '--effort', 'high', '--title', '别处会话', '--skip-permissions', '你好'])).trim();
  await svc.cli(['wait', other, '--timeout', '60']);
});
after(() => stopClaudeStack(env));

const skip = (t) => { if (api) return false; t.skip('Claude Code is not installed (run scripts/setup.sh)'); return true; };

async function open(viewport = WIDE, sid = mine) {
  const got = await pairedPage(browser, svc, { viewport });
  await got.page.evaluate((h) => { location.hash = h; }, `#${sid}`);
  await got.page.waitForSelector('#thread .turn');
  return got;
}

// plan.txt of the project folder, entered from the recent view.
async function openProjectFile(page) {
  await page.click('#files');
  await page.click('#filePane .file-tab >> text=全部最近');
  await page.click(`#filePane .file-row.is-dir[data-file-path="${folder}"]`);
  await page.click('#filePane .file-row[data-file-path$="/plan.txt"]');
  await page.waitForSelector('#filePane[data-kind="file"] .file-code');
}

describe('a project file in the pane', () => {
  test('is read again after a turn of a session in its folder, not after one elsewhere on its host', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    await openProjectFile(page);
    assert.equal(await page.textContent('#filePane .code-lines'), '2 行');
    const asked = [];
    page.on('request', (q) => { if (new URL(q.url()).pathname.endsWith('/api/files/open')) asked.push(q.url()); });
    // Rewritten behind the page's back: only a check would see it.
    fs.writeFileSync(path.join(folder, 'plan.txt'), '一\n二\n三\n');
    await svc.cli(['send', other, '别处的事']);
    await svc.cli(['wait', other, '--timeout', '60']);
    // Past the check's delay and a deferral or two.
    await page.waitForTimeout(2500);
    assert.deepEqual(asked, [], 'a turn in another folder leaves the file alone');
    assert.equal(await page.textContent('#filePane .code-lines'), '2 行');
    await svc.cli(['send', mine, '项目里的事']);
    await svc.cli(['wait', mine, '--timeout', '60']);
    await until(async () => (await page.textContent('#filePane .code-lines')) === '3 行', 'the file read again after a turn in its folder', 15000);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('moves to its own window, which reads it through its folder', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    await openProjectFile(page);
    const win = ctx.waitForEvent('page');
    await page.click('#filePane .pane-head button[title="在新窗口打开"]');
    const w = await win;
    await w.waitForSelector('#filePane .file-code, #filePane .blank', { timeout: 15000 });
    assert.equal(await w.locator('#filePane .file-code').count(), 1, await w.textContent('#filePane'));
    assert.equal(await w.title(), 'plan.txt — Vesk');
    await until(async () => (await page.evaluate(() => document.getElementById('filePane').hidden)), 'the pane closes once the window opened');
    await w.screenshot({ path: path.join(shots, 'files-follow-root-window.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('where files open in windows', () => {
  test('a file named in a previewed document opens in the pane, a step back from it', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    await page.evaluate(() => localStorage.setItem('vesk.fileOpenTarget', 'window'));
    let windows = 0;
    ctx.on('page', () => { windows++; });
    await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s, force: true }), [`${folder}/guide.md`, mine]);
    await page.waitForSelector('#filePane .file-md h1');
    await page.click(`#filePane .file-md .ref[data-path="${folder}/plan.txt"]`);
    await until(async () => (await page.textContent('#filePane .pane-name')) === 'plan.txt', 'plan.txt in the pane');
    assert.equal(await page.getAttribute('#filePane .pane-back', 'title'), '返回上一页');
    assert.equal(windows, 0, 'no window opened');
    await snapWide(page, 'files-follow-doc-ref');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the files button', () => {
  test('stands in a session and the new-session page, not on a sub-agent\'s page or a folder waiting for trust', async (t) => {
    if (skip(t)) return;
    for (const viewport of [WIDE, PHONE]) {
      const { ctx, page, errors } = await open(viewport);
      const shown = () => page.evaluate(() => !document.getElementById('files').hidden);
      const cases = [[`#${mine}`, true], [`#${mine}/agent-x`, false], ['#new', true], ['#trust-1-424242', false], [`#${other}`, true]];
      const got = [];
      for (const [hash, want] of cases) {
        await page.evaluate((h) => { location.hash = h; }, hash);
        await until(async () => (await shown()) === want, `${hash}: button ${want ? 'shown' : 'hidden'}`).catch(() => {});
        got.push([hash, await shown()]);
      }
      assert.deepEqual(got, cases);
      await page.evaluate((h) => { location.hash = h; }, `#${mine}/agent-x`);
      await page.screenshot({ path: path.join(shots, `files-follow-agent-page-${viewport.width}.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });
});
