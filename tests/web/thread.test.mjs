// The thread view with the real Claude Code program against the loopback
// fake of the Messages API: a reply types in while it is written and ends as
// the finished turn, tool calls show as steps with their results, a long
// thread pages backwards keeping what the reader looks at, and Markdown,
// highlighted code and transcript pictures render.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, WIDE, pairedPage, shots, snap, snapWide, until } from './service.mjs';
import { gradientPng } from './pictures.mjs';
import { prependTurns as prepend, transcriptOf } from './transcripts.mjs';

let api;
let svc;
let browser;
let work;

before(async () => {
  ({ api, svc, browser } = await startClaudeStack());
  if (!api) return;
  work = api.workFolder('thread');
  await api.setDefault({ blocks: [{ text: '标题' }] });
});
after(() => stopClaudeStack({ api, svc, browser }));

async function open(id) {
  const got = await pairedPage(browser, svc);
  await got.page.evaluate((h) => { location.hash = h; }, `#${id}`);
  return got;
}

const execFileP = promisify(execFile);
const newSession = async (title, prompt) => (await svc.cli(['new', work, '--model', 'sonnet', '--effort', 'high', '--title', title, prompt])).trim();
const idle = (id) => svc.cli(['wait', id, '--timeout', '60']);

const threadText = (page) => page.evaluate(() => document.getElementById('thread').innerText);

describe('thread', () => {
  test('a reply types in as it is written and ends as the finished turn', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    await api.push({ blocks: [{ text: '在。' }] });
    const id = await newSession('流式回复', '在吗');
    await idle(id);
    const { ctx, page, errors } = await open(id);
    await page.waitForFunction(() => document.querySelector('#thread .turn .answer .reply')?.textContent.includes('在。'));
    // Every text the typed block shows, as it changes.
    await page.evaluate(() => {
      window.__typed = [];
      new MutationObserver(() => {
        const box = document.querySelector('#thread .stream-box .stream-reply');
        const t = (box?.textContent || '').trim();
        if (t && window.__typed[window.__typed.length - 1] !== t) window.__typed.push(t);
        if (document.querySelector('#thread .working')) window.__working = true;
        // The fade ends with its animation: a reply that faded at all is seen here.
        if (document.querySelector('#thread .turn .answer .reply.fresh')) window.__faded = true;
      }).observe(document.getElementById('thread'), { subtree: true, childList: true, characterData: true });
    });
    const full = '第一句话已经写出来了。第二句接着写完，整段回复到此结束。';
    await api.push({ blocks: [{ text: full }], chunks: 8, gap: 400 });
    await svc.cli(['send', id, '请回复一段话']);
    await page.waitForFunction(() => (window.__typed || []).length > 0, null, { timeout: 30000 });
    await snap(page, 'thread-streaming');
    await idle(id);
    await page.waitForFunction((t) => !document.querySelector('#thread .stream-box') &&
      document.querySelector('#thread .turn:last-child .answer .reply')?.textContent.includes(t), full, { timeout: 20000 });
    const seen = await page.evaluate(() => ({ typed: window.__typed, working: !!window.__working }));
    assert.ok(seen.typed.some((t) => t.length < full.length && full.startsWith(t)), `typed in parts: ${JSON.stringify(seen.typed)}`);
    assert.ok(seen.typed.every((t) => full.startsWith(t)), 'every typed state is a beginning of the reply');
    assert.ok(seen.working, 'the working line showed while the turn ran');
    const done = await page.evaluate(() => ({
      turns: document.querySelectorAll('#thread .turn').length,
      replies: document.querySelectorAll('#thread .turn:last-child .reply').length,
      bubble: document.querySelector('#thread .turn:last-child .said .bubble')?.textContent,
      meta: !!document.querySelector('#thread .turn:last-child .meta'),
      working: !!document.querySelector('#thread .working'),
      faded: !!window.__faded || document.querySelector('#thread .turn:last-child .answer .reply').classList.contains('fresh'),
    }));
    assert.deepEqual(done, { turns: 2, replies: 1, bubble: '请回复一段话', meta: true, working: false, faded: false });
    await snap(page, 'thread-finished');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a long message shows folded and opens in place', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    await api.push({ blocks: [{ text: '收到长消息。' }] });
    const long = `长消息的第一行\n${'这一段很长的说明文字会让消息超过九百个字符。'.repeat(50)}\n最后一行`;
    const id = await newSession('长消息', long);
    await idle(id);
    const { ctx, page, errors } = await open(id);
    await page.waitForSelector('#thread .turn .said .said-fold');
    assert.equal(await page.textContent('#thread .turn .said .said-fold'), '长消息的第一行');
    await page.click('#thread .turn .said .said-fold');
    await page.waitForSelector('#thread .turn .said .said-text', { timeout: 5000 });
    assert.match(await page.textContent('#thread .turn .said .said-text'), /最后一行$/);
    assert.equal(await page.locator('#thread .turn .said .said-fold').count(), 0);
    await snapWide(page, 'thread-long-message-open');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('tool calls show as steps with their results', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    fs.writeFileSync(path.join(work, 'notes.md'), '# 笔记\n第一行内容\n');
    await api.push({ blocks: [{ text: '先看看文件。' }, { tool: 'Read', input: { file_path: path.join(work, 'notes.md') } }] });
    await api.push({ blocks: [{ text: '读完了：文件里有 **笔记**。' }] });
    const id = await newSession('工具步骤', '读一下 notes.md');
    await idle(id);
    const { ctx, page, errors } = await open(id);
    await page.waitForSelector('#thread .turn .fold');
    const fold = await page.textContent('#thread .turn .fold');
    assert.match(fold, /读取 1 个文件/);
    await page.click('#thread .turn .fold');
    await page.waitForSelector('#thread .step[data-tool="Read"]');
    await page.click('#thread .step[data-tool="Read"] .step-head');
    await page.waitForSelector('#thread .step[data-tool="Read"] .step-out');
    const out = await page.textContent('#thread .step[data-tool="Read"] .step-out');
    assert.match(out, /第一行内容/);
    assert.match(await page.textContent('#thread .turn .answer .reply'), /读完了/);
    await snap(page, 'thread-steps');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a process fold grows open from its height and shrinks its steps before it closes', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    await api.push({ blocks: [{ tool: 'Bash', input: { command: 'echo 一', description: '第一步' } }, { tool: 'Bash', input: { command: 'echo 二', description: '第二步' } }] });
    await api.push({ blocks: [{ tool: 'Bash', input: { command: 'false', description: '会失败的一步' } }] });
    await api.push({ blocks: [{ text: '三步都跑过了。' }] });
    const id = await newSession('折叠', '跑三步');
    await idle(id);
    for (const [label, viewport] of [['wide', WIDE], ['phone', PHONE]]) {
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport });
      await page.evaluate((h) => { location.hash = h; }, `#${id}`);
      await page.waitForSelector('#thread .turn .fold');
      assert.match(await page.textContent('#thread .turn .fold'), /执行 3 条命令 1 步出错/);
      // Heights of the process block: right after the press, then once it settled.
      const press = () => page.evaluate(async () => {
        const block = () => document.querySelector('#thread .turn .work');
        const at = () => ({ height: Math.round(block().getBoundingClientRect().height), steps: block().querySelectorAll('.step').length });
        const before = at();
        block().querySelector('.fold').click();
        const now = at();
        await new Promise((r) => setTimeout(r, 600));
        return { before, now, after: at() };
      });
      const opened = await press();
      assert.equal(opened.after.steps, 3);
      assert.ok(opened.after.height > opened.before.height + 40, `the steps show (${JSON.stringify(opened)})`);
      assert.ok(opened.now.height < opened.after.height - 20, `it grows from the fold's height (${JSON.stringify(opened)})`);
      await page.screenshot({ path: path.join(shots, `thread-fold-open-${label}.png`) });
      const closed = await press();
      assert.equal(closed.now.steps, 3, 'the steps stay while the block shrinks');
      assert.ok(closed.now.height > closed.after.height + 20, `it shrinks first (${JSON.stringify(closed)})`);
      assert.equal(closed.after.steps, 0);
      assert.equal(closed.after.height, opened.before.height);
      await page.screenshot({ path: path.join(shots, `thread-fold-closed-${label}.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  test('a picture a step read opens from the step, from the picture its result holds, full screen on a double click', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const file = path.join(work, 'shot.png');
    fs.writeFileSync(file, gradientPng(64, 40));
    await api.push({ blocks: [{ tool: 'Read', input: { file_path: file } }] });
    await api.push({ blocks: [{ text: '看过截图了。' }] });
    const id = await newSession('读图', '看一下 shot.png');
    await idle(id);
    // The file is gone since: the step shows what it read then.
    fs.rmSync(file);
    for (const [label, options] of [['wide', { viewport: WIDE }], ['phone', { viewport: PHONE, hasTouch: true, isMobile: true }]]) {
      const { ctx, page, errors } = await pairedPage(browser, svc, options);
      await page.evaluate((h) => { location.hash = h; }, `#${id}`);
      await page.waitForSelector('#thread .turn .fold');
      await page.click('#thread .turn .fold');
      const step = '#thread .step[data-tool="Read"] .step-head';
      await page.waitForSelector(step);
      assert.match(await page.textContent(step), /读取\s*shot\.png/);
      const shown = label === 'wide' ? '#filePane[data-kind="gallery"] .gallery-card.on[data-state="done"] img' : '.viewer[data-state="done"]';
      // The pill itself opens the picture too, not the file.
      await page.click(`${step} .ref`);
      await page.waitForSelector(shown, { timeout: 10000 });
      if (label === 'wide') {
        const img = await page.$eval(shown, (i) => ({ w: i.naturalWidth, h: i.naturalHeight }));
        assert.deepEqual(img, { w: 64, h: 40 });
        await page.screenshot({ path: path.join(shots, 'thread-read-picture-wide.png') });
        await page.keyboard.press('Escape');
        await page.dblclick(step, { position: { x: 8, y: 8 } });
        await page.waitForSelector('.viewer[data-state="done"]', { timeout: 10000 });
      }
      assert.equal(await page.locator('#filePane .file-view').count(), 0, 'no file view of the missing file');
      await page.waitForTimeout(500);
      await page.screenshot({ path: path.join(shots, `thread-read-picture-${label}-full.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  test('a child session a vesk new step names gets its button when its row comes after the turn was drawn', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    await api.push({ blocks: [{ text: '先开着。' }] });
    const kid = await newSession('子会话甲', '先开着');
    await idle(kid);
    // Archived, it is no row of the overview.
    await svc.cli(['archive', kid]);
    await api.push({ blocks: [{ tool: 'Bash', input: { command: `echo vesk new 子会话甲 && echo ${kid}`, description: '开子会话' } }] });
    await api.push({ blocks: [{ text: '开好了。' }] });
    const id = await newSession('开子会话', '开一个子会话');
    await idle(id);
    const { ctx, page, errors } = await open(id);
    await page.waitForSelector('#thread .turn .fold');
    await page.click('#thread .turn .fold');
    const step = '#thread .step[data-tool="Bash"]';
    await page.waitForSelector(step);
    assert.equal(await page.locator(`${step} .step-kid`).count(), 0, 'no button for a session the page does not know');
    await svc.cli(['unarchive', kid]);
    await page.waitForSelector(`${step} .step-kid`, { timeout: 10000 });
    assert.equal(await page.textContent(`${step} .step-kid`), '打开子会话「子会话甲」');
    await snapWide(page, 'thread-kid-button');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a long thread pages backwards at the top and keeps the reading spot; Markdown, code and pictures render', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    await api.push({ blocks: [{ text: '## 小结\n\n- 一项\n- 二项\n\n| 列 | 值 |\n|---|---|\n| a | 1 |\n\n```python\ndef f(x):\n    return x + 1\n```\n\n见 `src/app.py`。' }] });
    const id = await newSession('长对话', '最后一个问题');
    await idle(id);
    prepend(api, id, 260);
    const { ctx, page, errors } = await open(id);
    await page.waitForFunction(() => document.querySelector('#thread pre code.hljs'), null, { timeout: 20000 });
    const md = await page.evaluate(() => ({
      h2: document.querySelector('#thread .reply h2')?.textContent,
      table: !!document.querySelector('#thread .table-wrap table'),
      lang: document.querySelector('#thread .code-lang')?.textContent,
      spans: document.querySelectorAll('#thread pre code.hljs span').length,
      pill: document.querySelector('#thread .reply .ref')?.dataset.path,
    }));
    assert.deepEqual({ ...md, spans: md.spans > 0 }, { h2: '小结', table: true, lang: 'python', spans: true, pill: 'src/app.py' });
    await snap(page, 'thread-markdown');
    const before = await page.evaluate(() => document.querySelectorAll('#thread > .turn').length);
    // Scroll to the top: older pages come in above and the turn in view stays put.
    const spot = await page.evaluate(async () => {
      const sc = document.getElementById('scroll');
      sc.dispatchEvent(new WheelEvent('wheel'));
      sc.scrollTop = 0;
      await new Promise((r) => setTimeout(r, 50));
      const t = [...document.querySelectorAll('#thread > .turn')].find((el) => el.getBoundingClientRect().bottom > sc.getBoundingClientRect().top);
      return { key: t.dataset.key, top: t.getBoundingClientRect().top };
    });
    await page.waitForFunction((n) => document.querySelectorAll('#thread > .turn').length > n, before, { timeout: 20000 });
    const kept = await page.evaluate((key) => document.querySelector(`#thread > .turn[data-key="${key}"]`).getBoundingClientRect().top, spot.key);
    assert.ok(Math.abs(kept - spot.top) < 2, `the turn in view moved from ${spot.top} to ${kept}`);
    // Keep going up until the first turn with its picture.
    await page.waitForFunction(async () => {
      const sc = document.getElementById('scroll');
      sc.scrollTop = 0;
      sc.dispatchEvent(new Event('scroll'));
      return (await import('/core/state.js')).state.start === 0 && document.querySelector('#thread .said .pic-card');
    }, null, { timeout: 30000, polling: 300 });
    // Pictures load once they come near the view.
    await page.waitForFunction(() => {
      // A redraw of the first turn may swap the card for a moment.
      const card = document.querySelector('#thread .said .pic-card');
      // Far from the view the first turn keeps only its place.
      if (!card) { document.getElementById('scroll').scrollTop = 0; return false; }
      if (card.getBoundingClientRect().bottom < 0) card.scrollIntoView({ block: 'center' });
      return card.querySelector('img');
    }, null, { timeout: 15000, polling: 500 });
    // Read before the screenshot: its phone size lays the thread out again.
    assert.match(await threadText(page), /第 0 个问题，附图/);
    await snap(page, 'thread-picture');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a sub-agent\'s run opens from its step, and again after a reload', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await api.push({ blocks: [{ tool: 'Task', input: { description: '查依赖', prompt: '列出依赖', subagent_type: 'general-purpose' } }] });
    await api.push({ blocks: [{ text: '依赖已列出。' }] });
    await api.push({ blocks: [{ text: '子代理做完了。' }] });
    const id = await newSession('子代理', '开个子代理');
    assert.equal(await idle(id), '空闲\n');
    const { ctx, page, errors } = await open(id);
    await page.click('#thread .work .fold');
    await page.click('.step-what:text("子代理：查依赖")');
    await page.waitForFunction((sid) => location.hash.startsWith(`#${sid}/`), id);
    const run = location => decodeURIComponent(location);
    const hash = run(await page.evaluate(() => location.hash));
    // The run's own items, under its task, not the session's, and no error card.
    const shown = async () => {
      // The address moves first; the run's items replace the session's once read.
      await page.waitForFunction(() => /列出依赖/.test(document.getElementById('thread')?.innerText || ''), null,
        { timeout: 20000 }).catch(() => {});
      const text = await threadText(page);
      assert.match(text, /任务/);
      assert.match(text, /列出依赖/);
      assert.doesNotMatch(text, /无法加载|开个子代理/);
    };
    await shown();
    await snapWide(page, 'subagent-run');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    assert.equal(run(await page.evaluate(() => location.hash)), hash);
    await shown();
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A sub-agent's report handed back to the session: named by its task where
  // the session's list of sub-agents knows it, else as a sub-agent.
  test('a sub-agent\'s hand-back names the sub-agent by its task and leads into its run', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await api.push({ blocks: [{ tool: 'Task', input: { description: '查接口', prompt: '列出接口', subagent_type: 'general-purpose' } }] });
    await api.push({ blocks: [{ text: '接口已列出。' }] });
    await api.push({ blocks: [{ text: '交给子代理了。' }] });
    const id = await newSession('交回', '派个子代理');
    await idle(id);
    const { json } = await svc.admin('GET', `/api/sessions/${id}/agents`);
    const agent = json.agents.find((a) => a.description === '查接口').id;
    const handBack = (from, line) => JSON.stringify({ type: 'user', isMeta: true, sessionId: id, timestamp: new Date().toISOString(),
      origin: { kind: 'peer', from, body: `[Subagent hand-back] x The report follows:\n  ${line}\n` }, message: { role: 'user', content: 'x' } });
    fs.appendFileSync(transcriptOf(api, id), `${handBack(agent, '报告甲')}\n${handBack('a0000unknown', '报告乙')}\n`);
    const { ctx, page, errors } = await open(id);
    await page.waitForSelector('#thread .said >> text=报告乙');
    const above = () => page.$$eval('#thread .said-from', (els) => els.map((e) => e.textContent));
    await until(async () => (await above()).length === 2 && (await above())[0] !== '来自子代理', 'the hand-back named', 15000).catch(() => {});
    assert.deepEqual(await above(), ['来自「查接口」', '来自子代理']);
    await snapWide(page, 'subagent-hand-back');
    await page.click('#thread .said-from >> text=来自「查接口」');
    await page.waitForFunction((want) => decodeURIComponent(location.hash) === want, `#${id}/${agent}`);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('with the device offline a sub-agent\'s run hides its dock, where the session itself shows the offline bar', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await api.push({ blocks: [{ tool: 'Task', input: { description: '看日志', prompt: '读日志', subagent_type: 'general-purpose' } }] });
    await api.push({ blocks: [{ text: '日志没问题。' }] });
    await api.push({ blocks: [{ text: '看完了。' }] });
    // The sub-agent runs in the background: its first ask and the session's
    // next one race for the script, and the session asks once more when the
    // sub-agent ends. That last ask closes the turn either way.
    await api.setDefault({ blocks: [{ text: '看完了。' }] });
    const before = (await api.requests()).length;
    const id = await newSession('离线的子代理', '开个子代理');
    try {
      // The session's two asks, the sub-agent's, the session's last.
      assert.ok(await api.waitConversation(before + 4, 60000), 'the turn and its sub-agent asked');
      assert.equal(await idle(id), '空闲\n');
    } finally {
      await api.setDefault({ blocks: [{ text: '标题' }] });
    }
    const { ctx, page, errors } = await open(id);
    await page.waitForSelector('#thread .turn');
    const run = await page.evaluate(async (s) => (await fetch(`/h/1/api/sessions/${s}/agents`).then((r) => r.json())).agents[0].id, id);
    // What the dock shows: hidden, or the text of its hint line.
    const dock = () => page.evaluate(() => {
      const d = document.getElementById('dock');
      return d.hidden ? 'hidden' : (document.getElementById('hint')?.hidden ? 'composer' : document.getElementById('hint').textContent);
    });
    for (const [hash, want, text, shot] of [[`#${id}`, '无网络连接重试', '看完了', 'session-offline-bar'], [`#${id}/${run}`, 'hidden', '读日志', 'subagent-offline']]) {
      await ctx.setOffline(false);
      await page.evaluate((h) => { location.hash = h; }, hash);
      await page.waitForFunction((w) => (document.getElementById('thread')?.innerText || '').includes(w), text, { timeout: 20000 });
      await ctx.setOffline(true);
      await page.waitForFunction(() => !navigator.onLine);
      await until(async () => (await dock()) === want, `${hash}: ${want}`, 5000).catch(async (e) => { throw new Error(`${e.message}: ${await dock()}`); });
      await snapWide(page, shot);
    }
    await ctx.setOffline(false);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The device's copy of a thread is what the page reads while its host
  // cannot be reached, also after the page was closed: once the network
  // goes, it holds what came live since the thread loaded.
  test('a reply that came live before the device went offline is in the device\'s copy of the thread', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await api.push({ blocks: [{ text: '第一个回答。' }] });
    const id = await newSession('离线前', '第一个问题');
    await idle(id);
    const { ctx, page, errors } = await open(id);
    const shows = (text) => page.waitForFunction((w) => (document.getElementById('thread')?.innerText || '').includes(w), text, { timeout: 20000 });
    await shows('第一个回答。');
    await api.push({ blocks: [{ text: '离线前到的回答。' }] });
    await svc.cli(['send', id, '第二个问题']);
    await idle(id);
    await shows('离线前到的回答。');
    const copy = () => page.evaluate((s) => {
      const e = (JSON.parse(localStorage.getItem('vesk.threadCache.v1') || '{}').entries || []).find((x) => x.id === s);
      return (e?.snap?.items || []).filter((i) => i.kind === 'text').map((i) => i.text);
    }, id);
    assert.deepEqual(await copy(), ['第一个回答。'], 'the copy of the first read');
    await ctx.setOffline(true);
    await page.waitForFunction(() => !navigator.onLine);
    await until(async () => (await copy()).includes('离线前到的回答。'), 'the copy holding the live reply', 3000)
      .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await copy())}`); });
    await snapWide(page, 'thread-offline-copy');
    await ctx.setOffline(false);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a running sub-agent\'s run shows it working and takes in what it writes', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const notes = path.join(work, 'notes.md');
    fs.writeFileSync(notes, '# 依赖\n');
    // The sub-agent runs beside the session's own turn, so both get the same
    // script: a read, then a reply held until released.
    await api.push({ blocks: [{ tool: 'Task', input: { description: '查文档', prompt: '读一下文档', subagent_type: 'general-purpose' } }] });
    for (let i = 0; i < 2; i++) await api.push({ blocks: [{ text: '先读一下。' }, { tool: 'Read', input: { file_path: notes } }] });
    for (let i = 0; i < 2; i++) await api.push({ blocks: [{ text: '读完了，' }, { text: '一切正常。' }], hold: true });
    await api.push({ blocks: [{ text: '都好了。' }] });
    const id = await newSession('运行中的子代理', '开个子代理');
    const { ctx, page, errors } = await open(id);
    const run = await until(async () => {
      const r = await page.evaluate((s) => fetch(`/h/1/api/sessions/${s}/agents`).then((x) => x.json()), id);
      const a = r.agents?.[0];
      if (!a) return null;
      const got = await page.evaluate(([s, x]) => fetch(`/h/1/api/sessions/${s}/agent?id=${x}`).then((y) => y.json()), [id, a.id]);
      return got.items?.some((it) => it.kind === 'tool') ? a : null;
    }, 'the sub-agent reading', 30000);
    await page.evaluate((h) => { location.hash = h; }, `#${id}/${run.id}`);
    await page.waitForSelector('#thread >> text=先读一下。');
    await page.waitForSelector('#thread .working', { timeout: 10000 });
    assert.match(await page.textContent('#thread .working'), /进行中/);
    // The header names the run by its description once the list has come.
    await page.waitForFunction(() => document.title === '查文档 — Vesk', null, { timeout: 10000 });
    await snapWide(page, 'subagent-running');
    await api.release();
    await page.waitForSelector('#thread >> text=一切正常。', { timeout: 20000 });
    await page.waitForSelector('#thread .working', { state: 'detached', timeout: 20000 });
    assert.equal(await idle(id), '空闲\n');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The session waits while its sub-agent asks to run a command: the card
  // says which sub-agent asks, by the call the session's list of them names.
  test('a confirmation a sub-agent asks for names that sub-agent', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await api.push({ blocks: [{ tool: 'Task', input: { description: '查文档', prompt: '跑个命令', subagent_type: 'general-purpose', run_in_background: false } }] });
    await api.push({ blocks: [{ text: '跑一下。' }, { tool: 'Bash', input: { command: 'echo 子代理命令', description: '子代理的命令' } }] });
    await api.push({ blocks: [{ text: '子代理跑完了。' }] });
    await api.push({ blocks: [{ text: '都好了。' }] });
    const made = await svc.admin('POST', '/api/sessions', { workspace: work, agent: 'claude', skipPermissions: 'false', name: '子代理要确认', prompt: '开个子代理' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const id = made.json.session;
    const { ctx, page, errors } = await open(id);
    const card = page.locator('#main .ask-card.confirm');
    for (const viewport of [WIDE, PHONE]) {
      await page.setViewportSize(viewport);
      await page.waitForFunction(() => document.querySelector('#main .ask-card.confirm .ask-label')?.textContent.includes('子代理'), null, { timeout: 30000 })
        .catch(() => {});
      assert.deepEqual([await card.locator('.ask-label').textContent(), await card.locator('.ask-title').textContent(), await card.locator('.ask-what').textContent()],
        ['待确认：子代理「查文档」', '子代理的命令', 'echo 子代理命令'], `${viewport.width}`);
      await page.screenshot({ path: path.join(shots, `subagent-confirm-${viewport.width}.png`) });
    }
    await card.locator('.ask-allow').click();
    await page.waitForFunction(() => document.getElementById('thread').innerText.includes('都好了。'), null, { timeout: 30000 });
    assert.equal(await idle(id), '空闲\n');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('back from a sub-session the parent shows the turn the reader had left it at', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const long = Array.from({ length: 30 }, (_, i) => `第 ${i} 段：一段较长的回复。`).join('\n\n');
    await api.push({ blocks: [{ text: long }] });
    const parent = await newSession('父会话', '第 1 问');
    assert.equal(await idle(parent), '空闲\n');
    for (let i = 2; i <= 4; i++) {
      await api.push({ blocks: [{ text: long }] });
      await svc.cli(['send', parent, `第 ${i} 问`]);
      assert.equal(await idle(parent), '空闲\n');
    }
    // A sub-session the parent started (the service takes the caller's session
    // as the parent), kept working so that its pill shows.
    await api.push({ blocks: [{ text: '子会话做完了。' }], chunks: 2, hold: true });
    const child = (await execFileP(process.env.VESK_BINARY, ['new', work, '--model', 'sonnet', '--effort', 'high', '--title', '子会话', '子任务'],
      { env: { ...svc.env, VESK_SESSION_ID: parent } })).stdout.trim();
    const { ctx, page, errors } = await open(parent);
    await page.waitForFunction(() => document.getElementById('thread').innerText.includes('第 4 问'));
    await page.waitForSelector('.kid-pill.session');
    await page.mouse.move(800, 400);
    for (let i = 0; i < 10; i++) { await page.mouse.wheel(0, -300); await page.waitForTimeout(40); }
    await page.waitForTimeout(500);
    // The turn under the top edge, and how far it reaches above it.
    const spot = () => page.evaluate(() => {
      const sc = document.querySelector('.session-pane .scroll') || document.querySelector('.scroll');
      const top = sc.getBoundingClientRect().top;
      const turn = [...document.querySelectorAll('#thread .turn')].find((x) => x.getBoundingClientRect().bottom > top);
      return { key: turn.dataset.key, off: Math.round(turn.getBoundingClientRect().top - top), end: sc.scrollHeight - sc.scrollTop - sc.clientHeight };
    });
    const before = await spot();
    assert.ok(before.end > 500, 'the reader is well above the end');
    await page.click('.kid-pill.session');
    await page.waitForSelector('#thread >> text=子任务');
    await page.click('.kid-pill.back');
    await page.waitForFunction((id) => decodeURIComponent(location.hash) === `#${id}`, parent);
    // (The last turn may be far below, given up for a placeholder.)
    await page.waitForFunction((key) => !!document.querySelector(`#thread .turn[data-key="${key}"]:not(.shelved)`), before.key);
    await page.waitForTimeout(500);
    const back = await spot();
    assert.equal(back.key, before.key);
    assert.ok(Math.abs(back.off - before.off) <= 2, `the turn stays where it was (${before.off} → ${back.off})`);
    await snapWide(page, 'back-to-parent');
    await api.release();
    assert.equal(await idle(child), '空闲\n');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('messages from other sessions', () => {
  test('a message from a session the page knows names it as a button into it; an unknown sender stays a name', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const sender = await newSession('发信的会话', '准备发信');
    await idle(sender);
    const id = await newSession('收信', '等消息');
    await idle(id);
    const peer = (name, body) => JSON.stringify({ type: 'attachment', sessionId: id, timestamp: new Date().toISOString(),
      attachment: { type: 'queued_command', prompt: `<cross-session-message from-name="${name}">\n${body}\n</cross-session-message>`, origin: { kind: 'peer' } } });
    fs.appendFileSync(transcriptOf(api, id), `${peer('发信的会话', '构建好了')}\n${peer('不认识的会话', '也好了')}\n`);
    const { ctx, page, errors } = await open(id);
    await page.waitForSelector('#thread .said >> text=也好了');
    const above = () => page.$$eval('#thread .said-from', (els) => els.map((e) => `${e.tagName}:${e.textContent}`));
    await until(async () => (await above())[0] === 'BUTTON:来自「发信的会话」', 'the known sender a button', 15000).catch(() => {});
    assert.deepEqual(await above(), ['BUTTON:来自「发信的会话」', 'DIV:来自「不认识的会话」']);
    await snapWide(page, 'peer-sender-named');
    await page.click('#thread button.said-from');
    await page.waitForFunction((want) => decodeURIComponent(location.hash) === want, `#${sender}`);
    await page.waitForSelector('#thread >> text=准备发信');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
