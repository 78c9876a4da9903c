// The finder, the outline and the turn changes with the real Claude Code
// program against the loopback Messages API: a word is found across the
// thread through the service's index and walked, a hit far back loads its
// stretch and scrolling down joins the live end again, the outline lists a
// message from another session and jumps to it, and a turn that wrote and
// edited files shows them as a new file and a diff (off the network it says
// so, and opening it again once back reads it).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, WIDE, pairedPage, shots, snap, snapWide } from './service.mjs';

let api;
let svc;
let browser;
let work;

before(async () => {
  // The service keeps its conversation index in the test's home.
  ({ api, svc, browser } = await startClaudeStack({ env: (a) => ({ VESK_INDEX: path.join(a.home, 'index.sqlite') }) }));
  if (!api) return;
  work = api.workFolder('seek');
  await api.setDefault({ blocks: [{ text: '标题' }] });
});
after(() => stopClaudeStack({ api, svc, browser }));

const newSession = async (title, prompt, extra = []) =>
  (await svc.cli(['new', work, '--model', 'sonnet', '--effort', 'high', '--title', title, ...extra, prompt])).trim();
const idle = (id) => svc.cli(['wait', id, '--timeout', '60']);

async function open(id, viewport) {
  const got = await pairedPage(browser, svc, viewport ? { viewport } : {});
  await got.page.evaluate((h) => { location.hash = h; }, `#${id}`);
  await got.page.waitForFunction(() => document.querySelector('#thread .turn .answer .reply'), null, { timeout: 20000 });
  return got;
}

function transcriptOf(id) {
  const stack = [api.configDir];
  while (stack.length) {
    const dir = stack.pop();
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) stack.push(p);
      else if (e.name === `${id}.jsonl`) return p;
    }
  }
  throw new Error(`no transcript for ${id}`);
}

const stamp = (i) => new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString();

// Older turns before what the real session wrote: a rare word in the first,
// a message from another session in the second, long replies so that the
// first lies far before the thread's first page.
function prependTurns(id, n) {
  const said = (i) => (i === 0 ? '最早提到 hollyhock 的问题' : i === 1 ? '[来自 「甲会话」] 完成：接口写好了\n细节见下' : `第 ${i} 个问题`);
  const lines = [];
  for (let i = 0; i < n; i++) {
    lines.push(JSON.stringify({ type: 'user', sessionId: id, timestamp: stamp(2 * i), message: { role: 'user', content: said(i) } }));
    lines.push(JSON.stringify({ type: 'assistant', sessionId: id, timestamp: stamp(2 * i + 1),
      message: { id: `msg_old_${i}`, role: 'assistant', content: [{ type: 'text', text: `第 ${i} 个回答。\n\n${'用来撑开记录的一段文字。'.repeat(200)}` }] } }));
  }
  const file = transcriptOf(id);
  fs.writeFileSync(file, lines.join('\n') + '\n' + fs.readFileSync(file, 'utf8'));
}

// Waits until the service's index answers `q` in session `id` with n matches.
async function indexed(page, id, q, n) {
  const count = () => page.evaluate(async ([sid, query]) => {
    const { api: call, sessionApi } = await import('/core/net.js');
    const got = await call(`${sessionApi(sid, 'find')}?q=${encodeURIComponent(query)}`);
    return (got.hits || []).reduce((a, h) => a + (h.n || 1), 0);
  }, [id, q]);
  for (const until = Date.now() + 30000; ;) {
    const got = await count();
    if (got >= n) return;
    if (Date.now() > until) throw new Error(`the index holds ${got} matches of ${q}`);
    await page.waitForTimeout(300);
  }
}

const finder = (page) => page.evaluate(() => ({
  count: document.querySelector('#main .seek-count')?.textContent || '',
  offer: document.querySelector('#main .seek-offer:not([hidden])')?.textContent || '',
}));
const apart = (page) => page.evaluate(async () => (await import('/core/state.js')).getPane('main').apart);
// The text of the current highlight ("seek-now").
const current = (page) => page.evaluate(() => {
  const now = CSS.highlights.get('seek-now');
  const [r] = now ? [...now] : [];
  if (!r) return null;
  const box = r.getBoundingClientRect();
  const view = document.getElementById('scroll').getBoundingClientRect();
  return { text: r.toString(), inView: box.top >= view.top && box.bottom <= view.bottom,
    turn: r.startContainer.parentElement.closest('.turn')?.dataset.key };
});
const search = (page, q) => page.fill('#main .seek-input', q);

describe('finder', () => {
  let id;
  test('a word said across the thread is found, walked and highlighted; scope and misses', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    await api.push({ blocks: [{ text: '好的，marigold 已记住。' }] });
    id = await newSession('查找', '请记住 marigold 这个词');
    await idle(id);
    await api.push({ blocks: [{ text: '第二次：marigold，另有 zinnia。' }] });
    await svc.cli(['send', id, '再说一次 Marigold']);
    await idle(id);
    const { ctx, page, errors } = await open(id);
    await indexed(page, id, 'marigold', 4);
    await page.keyboard.press('Control+f');
    await page.waitForSelector('#main .seek-bar:not([hidden]) .seek-input:focus');
    await search(page, 'marigold');
    // Scope "仅我" (the default) walks only the user's own messages.
    await page.waitForFunction(() => /^\d\/2$/.test(document.querySelector('#main .seek-count').textContent));
    const first = await current(page);
    assert.match(first.text, /^marigold$/i);
    await page.keyboard.press('Enter');
    const second = await current(page);
    assert.notEqual(second.turn, first.turn, 'the next match is in the other turn');
    await page.keyboard.press('Shift+Enter');
    assert.equal((await current(page)).turn, first.turn, 'back to the first');
    await page.click('#main .seek-scope:has-text("全部")');
    await page.waitForFunction(() => /\/4$/.test(document.querySelector('#main .seek-count').textContent));
    await snap(page, 'seek-found');
    // A word only the replies hold: nothing of mine, an offer of all.
    await page.click('#main .seek-scope:has-text("仅我")');
    await search(page, 'zinnia');
    await page.waitForFunction(() => document.querySelector('#main .seek-offer:not([hidden])'));
    assert.deepEqual(await finder(page), { count: '0/0', offer: '我的消息无结果，查看全部（1）' });
    await page.click('#main .seek-all');
    await page.waitForFunction(() => document.querySelector('#main .seek-count').textContent === '1/1');
    assert.equal((await current(page)).text, 'zinnia');
    // Escape closes and clears the highlights.
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#main .seek-bar'), true);
    assert.equal(await page.evaluate(() => CSS.highlights.get('seek-now')?.size ?? 0), 0);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('without highlights the block of each match reached flashes', async (t) => {
    if (!id) { t.skip('no session'); return; }
    // A browser engine without the Custom Highlight API; every flash is
    // noted with the text of the block it lit.
    const script = path.join(api.home, 'no-highlights.js');
    fs.writeFileSync(script, `
      Object.defineProperty(CSS, 'highlights', { value: undefined, configurable: true });
      window.Highlight = undefined;
      window.__flashed = [];
      const animate = Element.prototype.animate;
      Element.prototype.animate = function (...a) {
        if (this.closest('#thread')) window.__flashed.push(this.textContent);
        return animate.apply(this, a);
      };`);
    for (const viewport of [WIDE, PHONE]) {
      const got = await pairedPage(browser, svc, { viewport, initScript: script });
      const { page, errors } = got;
      await page.evaluate((h) => { location.hash = h; }, `#${id}`);
      await page.waitForFunction(() => document.querySelector('#thread .turn .answer .reply'), null, { timeout: 20000 });
      await page.click('#main .seek-btn');
      await search(page, 'marigold');
      await page.waitForFunction(() => /^\d\/2$/.test(document.querySelector('#main .seek-count').textContent));
      const flashed = () => page.evaluate(() => window.__flashed.splice(0));
      await flashed();
      const walked = [];
      for (const key of ['Enter', 'Enter', 'Shift+Enter']) {
        await page.keyboard.press(key);
        await page.waitForFunction(() => window.__flashed.length > 0, null, { timeout: 5000 });
        walked.push([await page.textContent('#main .seek-count'), await flashed()]);
      }
      const first = walked[0][0] === '1/2';
      const said = (i) => (i === 1 ? '请记住 marigold 这个词' : '再说一次 Marigold');
      assert.deepEqual(walked, [
        [first ? '1/2' : '2/2', [said(first ? 1 : 2)]],
        [first ? '2/2' : '1/2', [said(first ? 2 : 1)]],
        [first ? '1/2' : '2/2', [said(first ? 1 : 2)]],
      ]);
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `seek-flash-${viewport === PHONE ? 'phone' : 'wide'}.png`) });
      assert.deepEqual(errors, []);
      await got.ctx.close();
    }
  });

  test('a match in a folded long message unfolds it and is highlighted in view', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    await api.push({ blocks: [{ text: '看完了，没有问题。' }] });
    const said = [...Array.from({ length: 20 }, (_, i) => `第 ${i + 1} 行背景说明`), '最后请看 periwinkle'].join('\n');
    const sid = await newSession('折叠', said);
    await idle(sid);
    const { ctx, page, errors } = await open(sid);
    await indexed(page, sid, 'periwinkle', 1);
    await page.waitForSelector('#thread .said-fold');
    assert.equal(await page.evaluate(() => document.getElementById('thread').textContent.includes('periwinkle')), false,
      'the message starts folded');
    await page.click('#main .seek-btn');
    await search(page, 'periwinkle');
    await page.waitForFunction(() => document.querySelector('#main .seek-count').textContent === '1/1');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => {
      const [r] = [...(CSS.highlights.get('seek-now') || [])];
      if (!r) return false;
      const box = r.getBoundingClientRect();
      const view = document.getElementById('scroll').getBoundingClientRect();
      return box.top >= view.top && box.bottom <= view.bottom;
    }, null, { timeout: 10000 });
    assert.equal((await current(page)).text, 'periwinkle');
    assert.equal(await page.locator('#thread .said-fold').count(), 0, 'the long message is unfolded');
    await snapWide(page, 'seek-unfolded');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a hit far back loads its stretch, scrolling down joins the end; the outline jumps', async (t) => {
    if (!id) { t.skip('no session'); return; }
    prependTurns(id, 400);
    const { ctx, page, errors } = await open(id);
    await indexed(page, id, 'hollyhock', 1);
    assert.equal(await page.evaluate(() => document.getElementById('thread').textContent.includes('hollyhock')), false,
      'the first page does not hold the old turn');
    await page.click('#main .seek-btn');
    await search(page, 'hollyhock');
    await page.waitForFunction(() => document.querySelector('#main .seek-count').textContent === '1/1');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => CSS.highlights.get('seek-now')?.size === 1, null, { timeout: 10000 });
    const hit = await current(page);
    assert.equal(hit.text, 'hollyhock');
    assert.ok(hit.inView, 'the match is scrolled into view');
    assert.equal(await apart(page), true, 'a stretch apart from the end is shown');
    await snap(page, 'seek-window');
    // Scrolling to the bottom reads the later parts until the end joins.
    for (let i = 0; i < 20 && await apart(page); i++) {
      await page.evaluate(() => { const s = document.getElementById('scroll'); s.scrollTop = s.scrollHeight; });
      await page.waitForTimeout(300);
    }
    assert.equal(await apart(page), false, 'the stretch joined the end');
    // Far turns give their elements up; the bottom ones come back in view.
    await page.waitForFunction(() => {
      const s = document.getElementById('scroll');
      s.scrollTop = s.scrollHeight;
      return document.getElementById('thread').textContent.includes('第二次：marigold');
    }, null, { timeout: 10000, polling: 200 });
    // The outline: an empty query lists the message from the other session.
    await page.fill('#main .seek-input', '');
    await page.waitForSelector('#main .seek-keys:not([hidden]) .seek-key');
    const rows = await page.$$eval('#main .seek-key', (els) => els.map((e) => e.textContent));
    assert.ok(rows.some((r) => r.startsWith('来自 甲会话完成：接口写好了')), JSON.stringify(rows));
    await snap(page, 'seek-outline');
    await page.click('#main .seek-key:has-text("甲会话")');
    await page.waitForFunction(() => {
      const s = document.getElementById('scroll');
      const b = [...document.querySelectorAll('#thread .said .bubble')].find((e) => e.textContent.includes('接口写好了'));
      if (!b) return false;
      const r = b.getBoundingClientRect();
      const v = s.getBoundingClientRect();
      return r.top >= v.top && r.top < v.bottom;
    }, null, { timeout: 10000 });
    assert.equal(await page.isHidden('#main .seek-bar'), true, 'choosing a point closes the finder');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('on a phone the rail shows while scrolling and names the point being read', async (t) => {
    if (!id) { t.skip('no session'); return; }
    const { ctx, page, errors } = await open(id, PHONE);
    const top = () => page.evaluate(() => document.getElementById('scroll').scrollTop);
    await page.evaluate(() => { const s = document.getElementById('scroll'); s.scrollTop = s.scrollHeight / 2; });
    await page.waitForSelector('#main .rail-handle:not([hidden])');
    const before = await top();
    const box = await page.locator('#main .rail-handle').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - 120, { steps: 4 });
    await page.waitForSelector('#main .rail-bubble:not([hidden])');
    const moved = await top();
    assert.match(await page.textContent('#main .rail-bubble .rail-meta'), /^第 \d+ 个要点，共 \d+ 个/);
    await snap(page, 'seek-rail');
    await page.mouse.up();
    assert.ok(moved < before - 500, `dragging the handle up scrolls up (${before} → ${moved})`);
    await page.waitForSelector('#main .rail-handle.faded', { timeout: 5000 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the finder\'s button leaves with the conversation: the new session of the side bar has none', async (t) => {
    if (!id) { t.skip('no session'); return; }
    for (const viewport of [undefined, PHONE]) {
      const { ctx, page, errors } = await open(id, viewport);
      const button = page.locator('#bar .seek-btn');
      assert.equal(await button.isVisible(), true, 'a conversation has its finder');
      if (viewport) await page.locator('#menu').click();
      await page.locator('#side .new-session').click();
      await page.waitForSelector('#main.is-new');
      assert.equal(await button.isVisible(), false, `the new-session canvas has no finder (${viewport ? 'phone' : 'desktop'})`);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });
});

describe('turn changes', () => {
  test('a turn that wrote a file twice and edited another shows a new file whole and a diff', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const folder = api.workFolder('changes');
    const made = path.join(folder, 'made.py');
    const old = path.join(folder, 'old.md');
    fs.writeFileSync(old, '# 标题\n\n第一行\n第二行\n第三行\n');
    await api.push({ blocks: [{ tool: 'Write', input: { file_path: made, content: 'def f():\n    return 1\n' } }] });
    await api.push({ blocks: [{ tool: 'Read', input: { file_path: old } }] });
    await api.push({ blocks: [{ tool: 'Edit', input: { file_path: old, old_string: '第二行', new_string: '改过的第二行' } }] });
    await api.push({ blocks: [{ tool: 'Write', input: { file_path: made, content: 'def f():\n    """说明\n    两行"""\n    return 2\n' } }] });
    await api.push({ blocks: [{ text: '都改好了。' }] });
    const sid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '改文件', '--skip-permissions',
      '建一个文件，再改一个'])).trim();
    await idle(sid);
    assert.match(fs.readFileSync(old, 'utf8'), /改过的第二行/, 'the edit ran');
    const { ctx, page, errors } = await open(sid);
    await page.waitForSelector('#thread .changes-btn');
    assert.match(await page.textContent('#thread .changes-btn'), /查看本轮修改 2 个文件/);
    // A wide screen shows them in the files pane beside the thread.
    await page.click('#thread .changes-btn');
    await page.waitForSelector('#filePane[data-kind="changes"] .changes .ch-rows');
    assert.equal(await page.textContent('#filePane .pane-name'), '本轮修改');
    const view = await page.evaluate(() => ({
      files: [...document.querySelectorAll('.ch-file')].map((e) => [e.querySelector('.ch-name').textContent, e.querySelector('.ch-tag')?.textContent || '']),
      head: document.querySelector('.ch-head .ch-tag')?.textContent,
      whole: !!document.querySelector('.ch-rows.whole'),
      lines: [...document.querySelectorAll('.ch-rows .dr')].map((r) => r.querySelector('.dc')?.textContent),
      coloured: !!document.querySelector('.ch-rows .dc .hljs-keyword'),
      viewing: !!document.querySelector('#thread .changes-btn.viewing'),
    }));
    assert.deepEqual(view.files, [['made.py', '新建'], ['old.md', '']]);
    assert.equal(view.head, '新建');
    assert.ok(view.whole, 'the new file shows whole');
    assert.deepEqual(view.lines, ['def f():', '    """说明', '    两行"""', '    return 2']);
    assert.ok(view.coloured, 'python is highlighted');
    assert.ok(view.viewing, 'the turn is marked as viewed');
    await page.click('.ch-file[data-path$="old.md"]');
    await page.waitForSelector('.ch-one[data-path$="old.md"] .ch-rows .del');
    const diff = await page.$$eval('.ch-one .ch-rows .dr', (rows) => rows.map((r) => [r.className.replace('dr ', ''), r.querySelector('.dm')?.textContent, r.querySelector('.dc')?.textContent]));
    assert.deepEqual(diff.filter((r) => r[0] !== 'ctx'), [['del', '−', '第二行'], ['add', '+', '改过的第二行']]);
    await snap(page, 'changes-pane');
    // Escape steps back to the list, and the turn is no longer marked.
    await page.keyboard.press('Escape');
    await page.waitForSelector('#filePane[data-kind="files"]');
    await page.waitForSelector('#thread .changes-btn.viewing', { state: 'detached' });
    await page.click('#filePane .pane-close');
    // A phone gets the full-screen sheet.
    await page.setViewportSize(PHONE);
    await page.click('#thread .changes-btn');
    await page.waitForSelector('#sheet:not([hidden]) .changes .ch-rows');
    assert.equal(await page.evaluate(() => document.getElementById('filePane').hidden), true);
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(shots, 'changes-sheet-phone.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('#sheet', { state: 'hidden' });
    // An edit step opens the changes at its own file, and it is the one marked.
    await page.setViewportSize(WIDE);
    await page.click('#thread .work .fold');
    await page.click('#thread .step[data-tool="Edit"] .step-head');
    await page.waitForSelector('#filePane[data-kind="changes"] .ch-one[data-path$="old.md"] .ch-rows .del');
    await page.waitForSelector('#thread .step[data-tool="Edit"].viewing');
    assert.equal(await page.locator('#thread .changes-btn.viewing').count(), 0);
    assert.equal(await page.locator('#thread .step[data-tool="Edit"] .step-body, #thread .step[data-tool="Edit"].open').count(), 0,
      'the step does not unfold its own diff');
    await snapWide(page, 'changes-from-step');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('long turn changes', () => {
  test('a long new file keeps the file list in sight; its rows scroll to "还有 <n> 行", which keeps the place', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const folder = api.workFolder('long-changes');
    const made = path.join(folder, 'big.js');
    const other = path.join(folder, 'lib', 'notes.txt');
    fs.mkdirSync(path.dirname(other), { recursive: true });
    fs.writeFileSync(other, Array.from({ length: 40 }, (_, i) => `第 ${i} 行`).join('\n') + '\n');
    const lines = Array.from({ length: 950 }, (_, i) => `const v${i} = ${i}; // ${'x'.repeat(i % 7 ? 10 : 300)}`);
    await api.push({ blocks: [{ tool: 'Write', input: { file_path: made, content: lines.join('\n') + '\n' } }] });
    await api.push({ blocks: [{ tool: 'Edit', input: { file_path: other, old_string: '第 3 行', new_string: '改过的第 3 行' } }] });
    await api.push({ blocks: [{ text: '写好了。' }] });
    const sid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '长文件', '--skip-permissions',
      '写一个长文件'])).trim();
    await idle(sid);
    // Whether the middle of `sel` is in the window and not covered.
    const seen = (page, sel) => page.evaluate((s) => {
      const el = document.querySelector(s);
      const r = el?.getBoundingClientRect();
      if (!r || r.height < 8 || r.bottom > innerHeight || r.top < 0) return false;
      return el.contains(document.elementFromPoint(r.left + Math.min(20, r.width / 2), r.top + r.height / 2));
    }, sel);
    for (const [name, viewport, shown] of [['wide', WIDE, '#filePane[data-kind="changes"]'], ['phone', PHONE, '#sheet:not([hidden])']]) {
      const { ctx, page, errors } = await open(sid, viewport);
      await page.click('#thread .changes-btn');
      await page.waitForSelector(`${shown} .ch-rows .dr`);
      for (const file of ['big.js', 'notes.txt']) assert.ok(await seen(page, `.ch-file[data-path$="${file}"]`), `${name}: ${file} in the list`);
      assert.equal(await page.locator('.ch-rows .dr').count(), 400);
      // The wheel over the rows, as a reader does, until the button shows.
      const box = await page.locator('.ch-rows').boundingBox();
      await page.mouse.move(box.x + 60, Math.min(box.y + 200, viewport.height - 40));
      for (let i = 0; i < 40 && !(await seen(page, '.ch-more')); i++) {
        await page.mouse.wheel(0, 800);
        await page.waitForTimeout(50);
      }
      assert.ok(await seen(page, '.ch-more'), `${name}: the rows scroll down to the button`);
      assert.equal(await page.textContent('.ch-more'), '还有 550 行');
      const place = () => page.evaluate(() => Math.round(document.querySelector('.ch-more').previousElementSibling.lastElementChild.getBoundingClientRect().top));
      const before = await place();
      await page.click('.ch-more');
      await page.waitForFunction(() => document.querySelectorAll('.ch-rows .dr').length === 800);
      assert.equal(await page.evaluate(() => {
        const row = document.querySelectorAll('.ch-rows .dr')[399];
        return Math.round(row.getBoundingClientRect().top);
      }), before, `${name}: the 400th row stays where it was`);
      assert.equal(await page.textContent('.ch-more'), '还有 150 行');
      await page.waitForTimeout(300);
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `changes-long-${name}.png`) });
      // The other file opens at its own top.
      await page.click('.ch-file[data-path$="notes.txt"]');
      await page.waitForSelector('.ch-one[data-path$="notes.txt"] .ch-rows .del');
      assert.ok(await seen(page, '.ch-one[data-path$="notes.txt"] .ch-head'), `${name}: the other file's head shows`);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });
});

describe('turn changes without the network', () => {
  test('a device off the network shows the offline note; opening the turn again once back reads it', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const folder = api.workFolder('changes-offline');
    await api.push({ blocks: [{ tool: 'Write', input: { file_path: path.join(folder, 'net.py'), content: 'x = 1\n' } }] });
    await api.push({ blocks: [{ text: '写好了。' }] });
    const sid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '断网看修改', '--skip-permissions',
      '写一个文件'])).trim();
    await idle(sid);
    for (const [name, viewport, shown] of [['wide', WIDE, '#filePane[data-kind="changes"]'], ['phone', PHONE, '#sheet:not([hidden])']]) {
      const { ctx, page, errors } = await open(sid, viewport);
      await page.waitForSelector('#thread .changes-btn');
      await ctx.setOffline(true);
      await page.click('#thread .changes-btn');
      await page.waitForFunction((s) => document.querySelector(`${s} .changes-body, ${s} .sheet-body`)?.textContent.includes('无网络连接'),
        shown, { timeout: 5000 }).catch(() => {});
      const said = await page.evaluate((s) => document.querySelector(`${s} .changes-body, ${s} .sheet-body`)?.textContent || '', shown);
      await page.waitForTimeout(400);
      await page.screenshot({ path: path.join(shots, `changes-offline-${name}.png`) });
      assert.match(said, /无网络连接/, `${name}: the view reads ${said}`);
      await ctx.setOffline(false);
      if (name === 'phone') await page.keyboard.press('Escape');
      await page.click('#thread .changes-btn');
      await page.waitForSelector(`${shown} .ch-one[data-path$="net.py"] .ch-rows .dr`, { timeout: 10000 });
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    }
  });
});
