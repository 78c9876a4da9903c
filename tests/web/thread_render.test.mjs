// Message content in the real page: hostile Markdown and HTML never run,
// code is highlighted by its named language, file paths become pills, and
// tool results, file names and notes reach the page only as text.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { DESKTOP, PHONE, WIDE, snapWide, until, useServiceAndBrowser } from './service.mjs';
import { gradientPng } from './pictures.mjs';

const env = useServiceAndBrowser();

async function pairedPage() {
  const ctx = await env.browser.newContext({ viewport: DESKTOP });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await page.goto(`${env.svc.base}/pair.html`);
  await page.waitForSelector('#pair.ready');
  await page.fill('#code', await env.svc.code());
  await page.click('button[type=submit]');
  await page.waitForURL(`${env.svc.base}/`);
  await page.waitForFunction(() => document.documentElement.dataset.booted === '1');
  return { ctx, page, errors, dialogs };
}

const HOSTILE = [
  '# 标题',
  '<script>window.__pwned = "script"</script>',
  '<img src=x onerror="window.__pwned = \'img\'">',
  '<svg><script>window.__pwned = "svg"</script><circle onload="window.__pwned = \'svgload\'"/></svg>',
  '[点我](javascript:window.__pwned="link") and [ok](https://example.com/a)',
  '<a href="javascript:window.__pwned=1">raw link</a>',
  '<iframe src="javascript:parent.__pwned=1"></iframe><style>body{display:none}</style>',
  '<details open ontoggle="window.__pwned=\'toggle\'">x</details>',
  '![外图](https://example.com/track.png) ![本地](/home/u/pic.png)',
  '```js\nconst a = "<img src=x onerror=alert(1)>";\n```',
  '看看 `web/net.js` 和 `rm -rf /`。',
].join('\n\n');

describe('message content', () => {
  test('hostile Markdown and HTML in replies, results, names and notes never run', async () => {
    const { ctx, page, errors, dialogs } = await pairedPage();
    const found = await page.evaluate(async (md) => {
      const said = await import('/thread/said.js');
      const turn = await import('/thread/turn.js');
      // A column of its own: the pane's thread shows the new-session page meanwhile.
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      box.append(said.markdown(md, true, 's1'));
      const evil = '<img src=x onerror="window.__pwned=\'result\'">';
      const items = [
        { id: '1.0', kind: 'user', text: `看 ${evil} /tmp/<img src=x onerror=alert(1)>.png`, time: Date.now() },
        { id: '2.0', kind: 'tool', tool: 't1', name: 'Bash', input: { command: evil, description: evil }, time: Date.now() },
        { id: '2.5', kind: 'tool', tool: 't2', name: `mcp__x__${evil}`, input: { q: evil }, time: Date.now() },
        { id: '3.0', kind: 'note', text: `API Error: ${evil}`, error: true, time: Date.now() },
        { id: '4.0', kind: 'text', text: `done ${evil}`, time: Date.now() },
      ];
      const results = new Map([['t1', { id: '2.1', kind: 'result', tool: 't1', text: evil, error: true }]]);
      const ctx = { results, openSteps: new Set(['t1', 't2']), openFolds: new Set(['1.0']), openWork: new Set(), session: 's1', slot: 1, shown: new Set() };
      turn.withTurnCtx(ctx, () => { for (const t of turn.groupTurns(items, results)) box.append(turn.turnNode(t, false)); });
      await new Promise((r) => setTimeout(r, 300));
      const all = [...box.querySelectorAll('*')];
      return {
        pwned: window.__pwned ?? null,
        handlers: all.filter((el) => [...el.attributes].some((a) => /^on/i.test(a.name))).map((el) => el.outerHTML.slice(0, 80)),
        badHref: all.filter((el) => /^\s*javascript:/i.test(el.getAttribute('href') || '')).length,
        banned: all.filter((el) => /^(script|iframe|style|img|svg|details)$/i.test(el.tagName) && !el.closest('.icon,.pic-card')).map((el) => el.tagName),
        outside: [...box.querySelectorAll('a[href]')].map((a) => [a.getAttribute('href'), a.target, a.rel]),
        pills: [...box.querySelectorAll('.reply .ref')].map((r) => r.dataset.path),
        card: box.querySelector('.reply .pic-card')?.dataset.key,
        hl: box.querySelectorAll('pre code.hljs span').length,
        lang: box.querySelector('.code-lang')?.textContent,
        alt: box.querySelector('.reply').textContent.includes('外图'),
        resultText: box.querySelector('.step.failed .step-out')?.textContent || '',
      };
    }, HOSTILE);
    assert.equal(found.pwned, null);
    assert.deepEqual(found.handlers, []);
    assert.equal(found.badHref, 0);
    assert.deepEqual(found.banned, []);
    assert.deepEqual(found.outside, [['https://example.com/a', '_blank', 'noopener noreferrer']]);
    assert.deepEqual(found.pills, ['web/net.js']);
    assert.equal(found.card, '/home/u/pic.png', 'a local picture becomes a card, never an outside load');
    assert.ok(found.hl > 0, 'the js block is highlighted');
    assert.equal(found.lang, 'js');
    assert.ok(found.alt, 'an outside picture shows its alternative text only');
    assert.ok(found.resultText.includes('<img src=x'), 'a result shows as text');
    await snapWide(page, 'thread-hostile');
    assert.deepEqual(dialogs, []);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('pictures once per block, a line of marks as a box, paths glued to their punctuation, another host\'s pictures as previews', async () => {
    const { ctx, page, errors } = await pairedPage();
    // Session s2 on a second host of the group: its files and pictures come back as previews.
    const asked = [];
    const png = gradientPng(64, 48);
    await page.route(/\/h\/2\/(api\/sessions\/s2\/(file|image)$|file\/)/, async (r) => {
      const u = new URL(r.request().url());
      asked.push(u.pathname + u.search);
      if (u.pathname.endsWith('/file') || u.pathname.endsWith('/image')) {
        const path = JSON.parse(r.request().postData() || '{}').path || '';
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path, name: path.split('/').pop(), mtime: 7, size: png.length, mime: 'image/png', ticket: `tk${asked.length}` }) });
      }
      return r.fulfill({ contentType: 'image/png', body: png, headers: { 'X-Vesk-Image-Variant': u.searchParams.get('thumb') ? 'thumb' : u.searchParams.get('preview') ? 'preview' : 'original' } });
    });
    const reply = [
      '图片如下：',
      '- 第一组',
      '  - 左边 `/w/a.png`',
      '  - 右边 `/w/b.png`',
      '- 第二组 `/w/c.png`',
      '',
      '1. 松散的一项',
      '',
      '   `/w/d.png`',
      '',
      '2. 另一项',
      '',
      '> `/w/e.png`',
    ].join('\n');
    const found = await page.evaluate(async (md) => {
      const said = await import('/thread/said.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      const r = said.markdown(md, true, 's2', { slot: 2 });
      box.append(r);
      const words = [
        'please read `/w/ws/a.md` now，文件/home/u/b.md（说明）和/home/u/c.md里',
        '打开：/home/u/Some Folder/ 和 C:\\Users\\me\\d.txt，还有 x/e.md。',
        '看这张：\n[Image #1]',
      ].join('\n\n');
      const bubble = said.saidBubble(words, { id: 'u1', session: 's2', slot: 2, images: 1, time: Date.now() });
      box.append(bubble);
      const text = bubble.querySelector('.said-text');
      const glued = [...text.querySelectorAll('.ref-glue')].map((g) => [g.textContent, g.style.getPropertyValue('--tail')]);
      return {
        boxes: [...r.querySelectorAll('.pics')].map((p) => [...p.querySelectorAll('.pic-card')].map((c) => c.dataset.key.split('/').pop()).join(' ')),
        cards: r.querySelectorAll('.pic-card').length,
        pills: [...text.querySelectorAll('.ref:not(.pic-ref)')].map((p) => p.dataset.path),
        names: [...text.querySelectorAll('.ref:not(.pic-ref) .ref-name')].map((p) => p.textContent),
        kids: [...text.children].map((k) => (k.tagName === 'P' ? `p:${k.textContent}` : k.className)),
        glued,
        gaps: [...text.querySelectorAll('.ref.gap-l, .ref.gap-r')].map((p) => `${p.dataset.path}:${p.classList.contains('gap-l') ? 'l' : ''}${p.classList.contains('gap-r') ? 'r' : ''}`),
        trims: [...text.querySelectorAll('.ref-trim-l, .ref-trim-r')].map((t) => `${t.className}:${t.textContent}`),
      };
    }, reply);
    assert.deepEqual(found.boxes, ['a.png', 'b.png', 'c.png', 'd.png', 'e.png'], 'each picture once, in the block that names it');
    assert.equal(found.cards, 5);
    assert.deepEqual(found.pills, ['/w/ws/a.md', '/home/u/b.md', '/home/u/c.md', '/home/u/Some Folder/', 'C:\\Users\\me\\d.txt', 'x/e.md']);
    assert.deepEqual(found.names, ['a.md', 'b.md', 'c.md', 'Some Folder/', 'd.txt', 'e.md']);
    assert.equal(found.kids.at(-2), 'p:看这张：', 'the lead-in alone above the box');
    assert.equal(found.kids.at(-1), 'pics one', 'the line of one mark is the box');
    assert.ok(!found.kids.some((k) => k.includes('图片 1')), 'no pill left for the picture');
    // Closing marks after a pill go with it, 0.25em + 1.2em of room kept for a full-width one;
    // an opening bracket joins it too, its blank half trimmed, as is a colon's before a pill.
    assert.deepEqual(found.glued, [['b.md（', '1.45em'], ['d.txt，', '1.45em'], ['e.md。', '1.45em']]);
    assert.deepEqual(found.trims, ['ref-trim-l:（', 'ref-trim-r:：']);
    // Thin gaps where a pill meets a letter.
    assert.deepEqual(found.gaps, ['/home/u/b.md:l', '/home/u/c.md:lr']);

    // A card opens the gallery: the other host sends its screen preview, never the full file.
    await page.locator('.reply .pic-card').first().scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelector('.reply .pic-card')?.dataset.state === 'done');
    await page.locator('.reply .pic-card').first().click();
    const shown = (from) => asked.slice(from).filter((a) => /\/h\/2\/file\//.test(a) && !/thumb=1/.test(a));
    await until(() => shown(0).length, `the gallery's picture asked:\n${asked.join('\n')}`, 10000);
    assert.ok(shown(0).every((a) => /preview=1/.test(a)), shown(0).join('\n'));
    await page.keyboard.press('Escape');
    // The transcript picture of the bubble too.
    const before = asked.length;
    await page.locator('.said .pic-card').first().click();
    await until(() => shown(before).length, 'the message picture asked', 10000);
    assert.ok(shown(before).every((a) => /preview=1/.test(a)), shown(before).join('\n'));
    await page.keyboard.press('Escape');
    await page.locator('.said').scrollIntoViewIfNeeded();
    await snapWide(page, 'thread-pictures-paths');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('pressing a bubble\'s buttons leaves the focus in the input', async () => {
    const { ctx, page, errors } = await pairedPage();
    await page.evaluate(async () => {
      const pv = await import('/composer/pending_view.js');
      const said = await import('/thread/said.js');
      const { getActivePaneState } = await import('/core/state.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      const pane = getActivePaneState();
      box.append(pv.bubble(pane, 's1', { qid: 'q1', text: '没送到的话', lost: true, at: Date.now() }),
        said.saidBubble('发过的话', { id: 'u1', session: 's1', time: Date.now() }));
    });
    // This host has no agent, so its input is off: turned on for the test.
    await page.evaluate(() => { const i = document.getElementById('input'); i.disabled = false; i.readOnly = false; });
    // Down on each button and up elsewhere, so that nothing is clicked.
    for (const sel of ['.bubble-act.resend', '.bubble-act.forget', '.said .copy-btn']) {
      await page.focus('#input');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'input', `${sel}: focused first`);
      const b = await page.locator(sel).boundingBox();
      await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
      await page.mouse.down();
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'input', sel);
      await page.mouse.move(5, 5);
      await page.mouse.up();
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('idle notices of watched sessions: sender, time, report, the stop error once, repeats hidden', async () => {
    const { ctx, page, errors } = await pairedPage();
    const at = new Date(2027, 0, 2, 9, 5).getTime();
    const found = await page.evaluate(async (time) => {
      const turn = await import('/thread/turn.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      const idle = (id, from, text) => ({ id, kind: 'note', idle: true, wake: true, from, text, time });
      const items = [
        { id: '1.0', kind: 'user', text: '盯着甲', time },
        idle('2.0', '甲', '测试跑完了'),
        idle('3.0', '甲', '测试跑完了'),
        idle('4.0', '乙', ''),
        idle('5.0', '甲', '卡在登录'),
      ];
      const rows = [{ session: 'sid-a', title: '甲', live: true, status: 'idle', stopped: '余额不足，请充值后重试' }];
      const ctx = { items, rows, results: new Map(), openSteps: new Set(), openFolds: new Set(), openWork: new Set(), session: 's1', slot: 1, shown: new Set() };
      turn.withTurnCtx(ctx, () => { for (const t of turn.groupTurns(items)) box.append(turn.turnNode(t, false)); });
      return [...box.querySelectorAll('.idle-notice')].map((n) => [n.tagName, n.textContent]);
    }, at);
    assert.deepEqual(found, [
      ['BUTTON', '「甲」停下了 09:05：测试跑完了'],
      ['DIV', '「乙」停下了 09:05'],
      ['BUTTON', '「甲」停下了 09:05：卡在登录 已中断：余额不足，请充值后重试'],
    ]);
    await snapWide(page, 'thread-idle-notices');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a child session\'s brief names the session it came from, and only the brief', async () => {
    const { ctx, page, errors } = await pairedPage();
    const found = await page.evaluate(async () => {
      const turn = await import('/thread/turn.js');
      const time = Date.now();
      const items = [
        { id: '1.0', kind: 'user', text: '/model sonnet', time },
        { id: '2.0', kind: 'user', text: '请检查构建脚本', time },
        { id: '3.0', kind: 'text', text: '好的。', time },
        { id: '4.0', kind: 'user', text: '再看一下测试', time },
      ];
      const parent = { session: 'p1', title: '发布准备', live: true, status: 'idle' };
      const child = { session: 'c1', title: '构建检查', parent: 'p1', live: true, status: 'idle' };
      const draw = ({ row = child, rows = [parent, child], start = 0, agentView = false } = {}) => {
        const box = document.createElement('div');
        box.className = 'thread';
        const ctx = { items, row, rows, pane: { start }, agentView, results: new Map(), openSteps: new Set(), openFolds: new Set(), openWork: new Set(),
          session: row.session, slot: 1, shown: new Set() };
        turn.withTurnCtx(ctx, () => { for (const t of turn.groupTurns(items)) box.append(turn.turnNode(t, false)); });
        return [...box.querySelectorAll('.said-from')].map((n) => n.textContent).filter((x) => x.startsWith('来自'));
      };
      return {
        child: draw(),
        parentItself: draw({ row: parent }),
        laterWindow: draw({ start: 40 }),
        subAgentView: draw({ agentView: true }),
        parentUnknown: draw({ rows: [child] }),
        direct: draw({ row: { ...child, parent: 'root', directParent: 'p1' } }),
      };
    });
    assert.deepEqual(found, {
      child: ['来自「发布准备」'], parentItself: [], laterWindow: [], subAgentView: [], parentUnknown: [], direct: ['来自「发布准备」'],
    });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  test('a reply that came in fades in once: moved later, it shows without fading again', async () => {
    const { ctx, page, errors } = await pairedPage();
    const found = await page.evaluate(async () => {
      const turn = await import('/thread/turn.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      const time = Date.now();
      const items = [{ id: '1.0', kind: 'user', text: '在吗', time }, { id: '2.0', kind: 'text', text: '在的。', time }];
      const ctx = { items, rows: [], results: new Map(), openSteps: new Set(), openFolds: new Set(), openWork: new Set(),
        session: 's1', slot: 1, shown: new Set(), animate: true };
      const [t] = turn.withTurnCtx(ctx, () => turn.groupTurns(items).map((x) => turn.turnNode(x, false)));
      box.append(t);
      const reply = t.querySelector('.reply');
      const fading = reply.getAnimations().length;
      await Promise.all(reply.getAnimations().map((a) => a.finished));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      // The thread moves a kept turn when something is put before it.
      box.prepend(document.createElement('div'), t);
      return { fading, left: reply.classList.contains('fresh'), again: reply.getAnimations().length };
    });
    assert.deepEqual(found, { fading: 1, left: false, again: 0 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('steps in one line: a long running process shows its last six, a created file, reads of one file and of many', async () => {
    const { ctx, page, errors } = await pairedPage();
    const found = await page.evaluate(async () => {
      const turn = await import('/thread/turn.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      const time = Date.now();
      const bash = (n) => ({ id: `${n}.0`, kind: 'tool', tool: `b${n}`, name: 'Bash', time, input: { command: `echo ${n}`, description: `第 ${n} 步` } });
      const read = (n, path) => ({ id: `${n}.0`, kind: 'tool', tool: `r${n}`, name: 'Read', time, input: { file_path: path } });
      const done = [
        { id: '1.0', kind: 'user', text: '写个文件再读', time },
        { id: '2.0', kind: 'tool', tool: 'w', name: 'Write', time, input: { file_path: '/w/新的.py', content: 'a\nb\n' } },
        read(3, '/w/a.go'), read(4, '/w/a.go'), read(5, '/w/a.go'),
        { id: '6.0', kind: 'text', text: '中间说一句。', commentary: true, time },
        read(7, '/w/a.go'), read(8, '/w/b.go'), read(9, '/w/c.go'), read(10, '/w/d.go'),
        { id: '11.0', kind: 'text', text: '好了。', time },
      ];
      const running = [{ id: '20.0', kind: 'user', text: '跑九步', time }, ...Array.from({ length: 9 }, (_, i) => bash(21 + i))];
      const items = [...done, ...running];
      const results = new Map([['w', { id: '2.1', kind: 'result', tool: 'w', text: 'File created', created: true, time }],
        ...[3, 4, 5, 7, 8, 9, 10, ...Array.from({ length: 8 }, (_, i) => 21 + i)].map((n) => {
          const tool = n > 20 ? `b${n}` : `r${n}`;
          return [tool, { id: `${n}.1`, kind: 'result', tool, text: 'ok', time }];
        })]);
      const row = { session: 's1', live: true, status: 'busy' };
      const ctx = { items, row, rows: [row], results, openSteps: new Set(), openFolds: new Set(['1.0', '1.0:1']), openWork: new Set(), session: 's1', slot: 1, shown: new Set() };
      turn.withTurnCtx(ctx, () => { const ts = turn.groupTurns(items, results); ts.forEach((t, i) => box.append(turn.turnNode(t, i === ts.length - 1))); });
      const [first, last] = box.querySelectorAll('.turn');
      const lines = (el) => [...el.querySelectorAll('.step .step-head')].map((s) => s.textContent.trim());
      return { first: lines(first), more: last.querySelector('.more-steps')?.textContent, last: lines(last), running: last.querySelectorAll('.step.running').length };
    });
    assert.deepEqual(found.first, ['新建 新的.py', '读取 a.go 3 段', '读取 a.go b.go c.go 等 4 个文件']);
    assert.equal(found.more, '前面还有 3 步');
    assert.deepEqual(found.last, ['第 24 步', '第 25 步', '第 26 步', '第 27 步', '第 28 步', '第 29 步']);
    assert.equal(found.running, 1, 'the step without a result runs');
    await snapWide(page, 'thread-step-lines');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('an opened step shows its input: a question\'s options numbered once, a notebook edit\'s new cell as JSON', async () => {
    const { ctx, page, errors } = await pairedPage();
    const found = await page.evaluate(async () => {
      const turn = await import('/thread/turn.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      const time = Date.now();
      const items = [
        { id: '1.0', kind: 'user', text: '改一下笔记本', time },
        { id: '2.0', kind: 'tool', tool: 't-nb', name: 'NotebookEdit', time,
          input: { notebook_path: '/w/a.ipynb', cell_id: 'c1', new_source: 'print("新的单元")', edit_mode: 'replace' } },
        { id: '3.0', kind: 'tool', tool: 't-q', name: 'AskUserQuestion', time,
          input: { questions: [{ question: '用哪种颜色？', options: [{ label: '红色' }, { label: '蓝色' }] }] } },
        { id: '4.0', kind: 'text', text: '好的。', time },
      ];
      const results = new Map([
        ['t-nb', { id: '2.1', kind: 'result', tool: 't-nb', text: 'Updated cell c1', time }],
        ['t-q', { id: '3.1', kind: 'result', tool: 't-q', text: '红色', time }],
      ]);
      const ctx = { items, rows: [], results, openSteps: new Set(['t-nb', 't-q']), openFolds: new Set(['1.0']), openWork: new Set(),
        session: 's1', slot: 1, shown: new Set() };
      turn.withTurnCtx(ctx, () => { for (const t of turn.groupTurns(items, results)) box.append(turn.turnNode(t, false)); });
      const nb = box.querySelector('.step[data-tool="NotebookEdit"] .step-body');
      const q = box.querySelector('.step[data-tool="AskUserQuestion"] .step-body');
      const opts = [...(q?.querySelectorAll('.step-opts > *') || [])];
      return {
        notebook: nb?.querySelector('pre code')?.textContent || '',
        options: opts.map((o) => o.textContent),
        markers: opts.filter((o) => getComputedStyle(o).display === 'list-item').length,
      };
    });
    assert.match(found.notebook, /"new_source": "print\(\\"新的单元\\"\)"/, found.notebook);
    assert.match(found.notebook, /^\{\n  "notebook_path"/, 'indented JSON');
    assert.deepEqual(found.options, ['1. 红色', '2. 蓝色']);
    assert.equal(found.markers, 0, 'no list markers beside the numbers');
    await snapWide(page, 'thread-step-inputs');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a picture file rewritten on disk shows its new version in a later reply and in the one before', async () => {
    const { ctx, page, errors } = await pairedPage();
    // The host's record of the file: its mtime moves when the file is written again.
    const versions = { 1: gradientPng(64, 48), 2: gradientPng(30, 60) };
    let mtime = 1;
    const asked = [];
    let answered = 0;
    page.on('requestfinished', (q) => { if (/\/api\/sessions\/s9\/file$/.test(new URL(q.url()).pathname)) answered++; });
    await page.route(/\/h\/1\/(api\/sessions\/s9\/file$|file\/)/, async (r) => {
      const u = new URL(r.request().url());
      asked.push(u.pathname + u.search);
      if (u.pathname.endsWith('/file')) {
        const path = JSON.parse(r.request().postData() || '{}').path || '';
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path, name: 'shot.png', mtime,
          size: versions[mtime].length, mime: 'image/png', ticket: `tk${asked.length}` }) });
      }
      return r.fulfill({ contentType: 'image/png', body: versions[Number(u.searchParams.get('v'))] });
    });
    const reply = () => page.evaluate(async () => {
      const said = await import('/thread/said.js');
      let box = document.querySelector('.thread.rewritten');
      if (!box) {
        box = document.createElement('div');
        box.className = 'thread rewritten';
        document.getElementById('thread').replaceWith(box);
      }
      box.append(said.markdown('截图在这里：`/w/shot.png`', true, 's9', { slot: 1 }));
    });
    const widths = () => page.$$eval('.rewritten .pic-card img', (l) => l.map((img) => img.naturalWidth));
    await reply();
    await until(async () => (await widths()).join() === '64', 'the first version shown');
    // The same version named again needs no picture fetched again.
    await reply();
    await until(async () => (await widths()).join() === '64,64', 'the same picture in the second reply');
    // The second card checks the record as it comes into view; the file is
    // rewritten only after that answer is in, as a rewrite between replies is.
    await until(() => answered >= 2, 'the second card\'s record answered');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    assert.equal(asked.filter((a) => a.startsWith('/h/1/file/')).length, 1);
    mtime = 2;
    await reply();
    // A card drawn from the page's copy asks again as it comes into view.
    await page.$$eval('.rewritten .pic-card', (l) => l.at(-1).scrollIntoView({ block: 'center' }));
    await until(async () => (await widths()).join() === '30,30,30', 'the new version in every reply');
    await snapWide(page, 'thread-picture-rewritten');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a picture drawn again keeps its shape from the start, cropped from the top when tall', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = gradientPng(30, 90);
    await page.route(/\/h\/1\/(api\/sessions\/s7\/file$|file\/)/, async (r) => {
      const u = new URL(r.request().url());
      if (u.pathname.endsWith('/file')) {
        const path = JSON.parse(r.request().postData() || '{}').path || '';
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path, name: 'tall.png', mtime: 3,
          size: png.length, mime: 'image/png', ticket: 'tk' }) });
      }
      return r.fulfill({ contentType: 'image/png', body: png });
    });
    const reply = (md) => page.evaluate(async (text) => {
      const said = await import('/thread/said.js');
      let box = document.querySelector('.thread.redrawn');
      if (!box) {
        box = document.createElement('div');
        box.className = 'thread redrawn';
        document.getElementById('thread').replaceWith(box);
      }
      const el = said.markdown(text, true, 's7', { slot: 1 });
      box.append(el);
      // Read before any picture of it has loaded: the shape it is first laid out in.
      const card = el.querySelector('.pic-card');
      return { ratio: card.style.aspectRatio, portrait: card.classList.contains('portrait'), height: Math.round(card.getBoundingClientRect().height) };
    }, md);
    const first = await reply('截图：\n\n`/w/tall.png`');
    assert.equal(first.ratio, '1.33333 / 1', 'an unknown picture starts at 4:3');
    await page.waitForFunction(() => document.querySelector('.redrawn .pic-card')?.dataset.state === 'done');
    await until(async () => page.$eval('.redrawn .pic-card', (c) => c.classList.contains('portrait')), 'the tall picture cropped from the top');
    const grown = await page.$eval('.redrawn .pic-card', (c) => Math.round(c.getBoundingClientRect().height));
    // The thread rebuilt (a return to the session): the card is laid out as it ends, no jump.
    const again = await reply('再看一次：\n\n`/w/tall.png`');
    assert.deepEqual(again, { ratio: '0.333333 / 1', portrait: true, height: grown });
    await snapWide(page, 'thread-picture-redrawn');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a picture that could not load while the network was down loads once the browser is back online', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = gradientPng(64, 48);
    let down = true;
    await page.route(/\/h\/1\/(api\/sessions\/s8\/file$|file\/)/, async (r) => {
      if (down) return r.abort('internetdisconnected');
      const u = new URL(r.request().url());
      if (u.pathname.endsWith('/file')) {
        const path = JSON.parse(r.request().postData() || '{}').path || '';
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path, name: 'shot.png', mtime: 3,
          size: png.length, mime: 'image/png', ticket: 'tk1' }) });
      }
      return r.fulfill({ contentType: 'image/png', body: png });
    });
    await page.evaluate(async () => {
      const said = await import('/thread/said.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      box.append(said.markdown('截图：\n\n`/w/shot.png`', true, 's8', { slot: 1 }));
    });
    // Tried again after 1.5, 3.5 and 7.5 s, then the card says so.
    await page.waitForFunction(() => document.querySelector('.reply .pic-card')?.dataset.state === 'failed', null, { timeout: 20000 });
    assert.equal(await page.textContent('.reply .pic-cap span'), 'shot.png 无法加载');
    await snapWide(page, 'thread-picture-offline');
    down = false;
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await page.waitForFunction(() => document.querySelector('.reply .pic-card')?.dataset.state === 'done', null, { timeout: 5000 });
    assert.equal(await page.textContent('.reply .pic-cap span'), 'shot.png');
    assert.equal(await page.$eval('.reply .pic-card img', (i) => i.naturalWidth), 64);
    await snapWide(page, 'thread-picture-back-online');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The thread scrolls inside its own box: a picture that far below its
  // visible edge loads ahead of the reader, one much further waits.
  test('a picture just out of the thread\'s sight loads ahead of the reader, one far away waits, in a table too', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = gradientPng(64, 48);
    const asked = [];
    await page.route(/\/h\/1\/(api\/sessions\/s12\/file$|file\/)/, async (r) => {
      const u = new URL(r.request().url());
      if (u.pathname.endsWith('/file')) {
        const path = JSON.parse(r.request().postData() || '{}').path || '';
        asked.push(path);
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path, name: path.split('/').pop(), mtime: 3,
          size: png.length, mime: 'image/png', ticket: 'tk' }) });
      }
      return r.fulfill({ contentType: 'image/png', body: png });
    });
    const below = await page.evaluate(async () => {
      const said = await import('/thread/said.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      const gap = () => Object.assign(document.createElement('div'), { style: 'height: 1500px' });
      box.append(gap(), said.markdown('近处：`/w/near.png`', true, 's12', { slot: 1 }), gap(), said.markdown('远处：`/w/far.png`', true, 's12', { slot: 1 }), gap(),
        said.markdown('| 远表 |\n|---|\n| `/w/table.png` |', true, 's12', { slot: 1 }), gap());
      const scroller = document.getElementById('scroll');
      const card = box.querySelector('.pic-card');
      scroller.scrollTop += card.getBoundingClientRect().top - scroller.getBoundingClientRect().bottom - 150;
      return Math.round(card.getBoundingClientRect().top - scroller.getBoundingClientRect().bottom);
    });
    assert.equal(below, 150);
    const states = () => page.$$eval('.reply .pic-card', (els) => els.map((c) => `${c.querySelector('.pic-cap span').textContent}:${c.dataset.state}`));
    await until(async () => (await states())[0] === 'near.png:done', 'the picture near the edge loaded', 15000)
      .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await states())}`); });
    assert.deepEqual(asked, ['/w/near.png']);
    assert.deepEqual((await states()).slice(1), ['far.png:wait', 'table.png:wait']);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A narrow table column must not squeeze a picture out of sight, on a
  // wide screen or on a phone: the other columns give way.
  test('a picture in a narrow table column keeps a visible size', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = gradientPng(64, 48);
    await page.route(/\/h\/1\/(api\/sessions\/s13\/file$|file\/)/, async (r) => {
      if (new URL(r.request().url()).pathname.endsWith('/file')) {
        const path = JSON.parse(r.request().postData() || '{}').path || '';
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path, name: path.split('/').pop(), mtime: 3,
          size: png.length, mime: 'image/png', ticket: 'tk' }) });
      }
      return r.fulfill({ contentType: 'image/png', body: png });
    });
    for (const size of [WIDE, PHONE]) {
      await page.setViewportSize(size);
      await page.evaluate(async () => {
        const said = await import('/thread/said.js');
        const box = document.createElement('div');
        box.className = 'thread';
        (document.querySelector('.thread') || document.getElementById('thread')).replaceWith(box);
        const long = '很长的一列文字 '.repeat(12);
        box.append(said.markdown(`| 编号 | 说明 | 图 |\n|---|---|---|\n| 1 | ${long} | \`/w/cell-shot.png\` |\n| 2 | ${long} | 无 |`, true, 's13', { slot: 1 }));
      });
      await until(() => page.$eval('.reply .pic-card', (c) => c.dataset.state === 'done'), `the picture in the table loaded at ${size.width}px`, 15000);
      const seen = await page.evaluate(() => {
        const img = document.querySelector('.reply .pic-card img').getBoundingClientRect();
        return { width: img.width, height: img.height };
      });
      assert.ok(seen.width >= 120 && seen.height >= 60, `${size.width}px: ${JSON.stringify(seen)}`);
    }
    await snapWide(page, 'table-picture');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a picture that failed shows once another reply loads the same picture', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = gradientPng(64, 48);
    let failing = true;
    await page.route(/\/h\/1\/(api\/sessions\/s10\/file$|file\/)/, async (r) => {
      const u = new URL(r.request().url());
      if (u.pathname.endsWith('/file')) {
        const path = JSON.parse(r.request().postData() || '{}').path || '';
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path, name: path.split('/').pop(), mtime: 3,
          size: png.length, mime: 'image/png', ticket: path.includes('late2') ? 'never' : 'tk' }) });
      }
      // The host stumbles (a transient failure) until it comes good for one of them.
      return failing || u.pathname.endsWith('/never') ? r.fulfill({ status: 500, body: 'busy' }) : r.fulfill({ contentType: 'image/png', body: png });
    });
    await page.evaluate(async () => {
      const said = await import('/thread/said.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      box.append(said.markdown('`/w/late.png` `/w/late2.png`', true, 's10', { slot: 1 }));
    });
    const cards = () => page.evaluate(() => [...document.querySelectorAll('.reply .pics')].map((b) => `${b.className}:${[...b.children]
      .map((c) => `${c.dataset.state}/${c.querySelector('.pic-cap span').textContent}`).join(' ')}`));
    await until(async () => (await cards()).join() === 'pics grid failed:failed/late.png 无法加载 failed/late2.png 无法加载', 'the retries spent', 20000);
    failing = false;
    await page.evaluate(async () => {
      const said = await import('/thread/said.js');
      document.querySelector('.thread').append(said.markdown('又见 `/w/late.png`', true, 's10', { slot: 1 }));
    });
    await until(async () => (await cards()).join('|') === 'pics grid:done/late.png failed/late2.png 无法加载|pics one:done/late.png', 'the failed card healed', 5000)
      .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await cards())}`); });
    assert.equal(await page.$eval('.reply .pic-card img', (i) => i.naturalWidth), 64);
    await snapWide(page, 'thread-picture-healed');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a picture card kept while a reply grows opens the gallery of the reply as it is now', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = gradientPng(40, 30);
    await page.route(/\/h\/1\/(api\/sessions\/s8\/file$|file\/)/, async (r) => {
      const u = new URL(r.request().url());
      if (u.pathname.endsWith('/file')) {
        const path = JSON.parse(r.request().postData() || '{}').path || '';
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path, name: path.split('/').pop(), mtime: 3,
          size: png.length, mime: 'image/png', ticket: 'tk' }) });
      }
      return r.fulfill({ contentType: 'image/png', body: png });
    });
    const opened = await page.evaluate(async () => {
      const said = await import('/thread/said.js');
      const { provide } = await import('/core/bus.js');
      const seen = [];
      provide('files.openGallery', (gallery, index) => seen.push([gallery.map((g) => g.path.split('/').pop()).join(' '), index]));
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      const el = said.markdown('截图：\n\n`/w/a.png`', true, 's8', { slot: 1 });
      box.append(el);
      const first = el.querySelector('.pic-card');
      // The streamed text grows: a picture before it and one after it.
      said.morphReply(el, said.markdown('截图：\n\n`/w/z.png` `/w/a.png` `/w/b.png`', true, 's8', { slot: 1 }));
      const cards = [...el.querySelectorAll('.pic-card')];
      for (const c of cards) c.click();
      return { kept: cards.indexOf(first), keys: cards.map((c) => c.dataset.key.split('/').pop()).join(' '), seen };
    });
    // The card of a.png is the one drawn first, in its new place.
    assert.equal(opened.kept, 1);
    assert.equal(opened.keys, 'z.png a.png b.png');
    assert.deepEqual(opened.seen, [['z.png a.png b.png', 0], ['z.png a.png b.png', 1], ['z.png a.png b.png', 2]]);
    // Every card shows its own picture, none waits on a card it replaced.
    await page.waitForFunction(() => [...document.querySelectorAll('.thread .pic-card')].every((c) => c.dataset.state === 'done' && c.querySelectorAll('img').length === 1));
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('picture pills that end a paragraph leave it with their separators; a file that holds no picture fails on its card', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = gradientPng(40, 30);
    await page.route(/\/h\/1\/(api\/sessions\/s6\/file$|file\/)/, async (r) => {
      const u = new URL(r.request().url());
      if (u.pathname.endsWith('/file')) {
        const path = JSON.parse(r.request().postData() || '{}').path || '';
        // The host goes by the name: a text file called .png is an image to it.
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path, name: path.split('/').pop(), mtime: 3,
          size: 9, mime: 'image/png', ticket: path.includes('text') ? 'bad' : 'good' }) });
      }
      return u.pathname.endsWith('/bad') ? r.fulfill({ contentType: 'image/png', body: 'no image' }) : r.fulfill({ contentType: 'image/png', body: png });
    });
    const paras = [
      ['两张 `/w/a.png`、`/w/b.png`', '两张', 'a.png b.png'],
      ['看图 `/w/a.png`。', '看图', 'a.png'],
      ['文中 `/w/b.png` 的图，后面还有字。', '文中 b.png 的图，后面还有字。', 'b.png'],
      ['还有 `/w/c.png` 和 `/w/web/x.js`。', '还有 c.png 和 x.js。', 'c.png'],
    ];
    const seen = await page.evaluate(async (list) => {
      const said = await import('/thread/said.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      const el = said.markdown(list.join('\n\n'), true, 's6', { slot: 1 });
      box.append(el);
      return [...el.children].map((c) => (c.tagName === 'P' ? c.textContent.trim() : [...c.querySelectorAll('.pic-card')].map((k) => k.dataset.key.split('/').pop()).join(' ')));
    }, paras.map((p) => p[0]));
    assert.deepEqual(seen, paras.flatMap((p) => [p[1], p[2]]));
    // Named on its own the card says it cannot show it; inline in a sentence it goes.
    await page.evaluate(async () => {
      const said = await import('/thread/said.js');
      document.querySelector('.thread').replaceChildren(said.markdown(['`/w/text.png`', '坏图 `/w/text.png` 在句中。', '`/w/text.png` `/w/text2.png`',
        '`/w/text.png` `/w/a.png`'].join('\n\n'), true, 's6', { slot: 1 }));
    });
    const cards = () => page.evaluate(() => [...document.querySelectorAll('.reply .pics')].map((b) => `${b.className}:${[...b.children].map((c) => c.dataset.state).join(' ')}`));
    await until(async () => (await cards()).join() === 'pics one:failed,pics grid failed:failed failed,pics grid:failed done', 'the cards settled', 20000)
      .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await cards())}`); });
    assert.equal(await page.textContent('.reply .pic-cap span'), 'text.png 无法加载');
    assert.equal(await page.locator('.reply .pic-card[data-state=failed] img').count(), 0);
    assert.equal(await page.textContent('.reply p'), '坏图 text.png 在句中。');
    await snapWide(page, 'thread-picture-not-a-picture');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Picture marks of a message: mapped to its pictures by number or by rank,
  // a line of marks alone as a box, a mark past its pictures left as text.
  test('picture marks of a message: pills in a sentence with the pictures below, a line of marks as a box, a mark past them as text', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = `data:image/png;base64,${gradientPng(60, 40).toString('base64')}`;
    const cases = [
      ['先看 [Image #20] 再看 [Image #21]\n\n[Image #21]', 2, ['p:先看 图片 1 再看 图片 2', 'pics grid:2', 'pics one:1']],
      ['[Image #1] [Image #2] [Image #3]', 2, ['p:图片 1 图片 2 [Image #3]', 'pics grid:2']],
      ['没有标记', 1, ['p:没有标记', 'pics one:1']],
    ];
    const got = await page.evaluate(async ([cases, src]) => {
      const said = await import('/thread/said.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      return cases.map(([text, n], i) => {
        const bubble = said.saidBubble(text, { id: `m${i}`, local: Array.from({ length: n }, () => ({ thumb: src })), time: Date.now() });
        box.append(bubble);
        return [...bubble.querySelector('.said-text').children].map((k) => (k.tagName === 'P' ? `p:${k.textContent}` : `${k.className}:${k.querySelectorAll('.pic-card').length}`));
      });
    }, [cases, png]);
    assert.deepEqual(got, cases.map((c) => c[2]));
    await snapWide(page, 'thread-picture-marks');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a folder named in a message is a button only where its host opens files on this machine', async () => {
    const plain = await pairedPage();
    // The desktop shell of this host: the page pairs itself through it.
    const ctx = await env.browser.newContext({ viewport: DESKTOP });
    const page = await ctx.newPage();
    await page.exposeFunction('__nativeAct', async (msg) => (msg.act === 'pairCode' ? [true, await env.svc.code()] : [true, null]));
    await page.addInitScript({ path: path.join(path.dirname(fileURLToPath(import.meta.url)), 'win_shell_stub.js') });
    await page.goto(`${env.svc.base}/pair.html`);
    await page.waitForURL(`${env.svc.base}/`);
    await page.waitForFunction(() => document.documentElement.dataset.booted === '1');
    const pills = (p) => p.evaluate(async () => {
      const said = await import('/thread/said.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.getElementById('thread').replaceWith(box);
      const b = said.saidBubble('看 /home/u/proj/ 和 /home/u/proj/a.js', { id: 'dir1', time: Date.now() });
      box.append(b);
      return [...b.querySelectorAll('.ref')].map((r) => `${r.tagName}:${r.dataset.path}:${r.dataset.dir}`);
    });
    assert.deepEqual(await pills(plain.page), ['SPAN:/home/u/proj/:1', 'BUTTON:/home/u/proj/a.js:']);
    await snapWide(plain.page, 'thread-folder-named');
    assert.deepEqual(await pills(page), ['BUTTON:/home/u/proj/:1', 'BUTTON:/home/u/proj/a.js:']);
    assert.deepEqual(plain.errors, []);
    await plain.ctx.close();
    await ctx.close();
  });

  test('a long message folds to one line, however long its first line is', async () => {
    const { ctx, page, errors } = await pairedPage();
    for (const [w, hgt] of [[1440, 900], [390, 844]]) {
      await page.setViewportSize({ width: w, height: hgt });
      const got = await page.evaluate(async (cases) => {
        const said = await import('/thread/said.js');
        const box = document.createElement('div');
        box.className = 'thread';
        document.querySelector('.thread, #thread').replaceWith(box);
        return cases.map((text, i) => {
          const b = said.saidBubble(text, { id: `long${i}`, time: Date.now() });
          box.append(b);
          const fold = b.querySelector('.said-fold');
          const line = parseFloat(getComputedStyle(fold).lineHeight) || 24;
          const f = fold.getBoundingClientRect();
          const o = b.querySelector('.bubble').getBoundingClientRect();
          return { rows: f.height / line, inside: f.left >= o.left - 0.5 && f.right <= o.right + 0.5 && o.left >= 0 && o.right <= innerWidth };
        });
      }, ['长'.repeat(950), `${'第一行很长'.repeat(60)}\n${'后文'.repeat(400)}`, `第一行\n${'后文'.repeat(500)}`]);
      for (const g of got) {
        assert.ok(g.rows < 1.8, `one line at ${w}: ${JSON.stringify(got)}`);
        assert.ok(g.inside, `inside its bubble at ${w}`);
      }
    }
    await snapWide(page, 'thread-long-line-folded');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('pictures the page already holds', () => {
  // Drawn again from the page's copy, a file picture asks its host whether
  // it changed: a host out of reach keeps the picture, a file gone drops it.
  test('a picture drawn again keeps the page\'s copy while its host cannot be reached, and goes once the file is gone', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = gradientPng(64, 48);
    const cases = [['s21', 'unreachable', 'done', 'shot.png'], ['s22', 404, 'failed', 'shot.png 无法加载']];
    const then = new Map();
    const asks = new Map();
    await page.route(/\/h\/1\/(api\/sessions\/(s21|s22)\/file$|file\/)/, async (r) => {
      const u = new URL(r.request().url());
      const sid = u.pathname.match(/sessions\/(s2\d)\//)?.[1] || u.pathname.match(/tk-(s2\d)/)?.[1];
      if (u.pathname.endsWith('/file')) asks.set(sid, (asks.get(sid) || 0) + 1);
      const now = then.get(sid);
      if (now === 'unreachable') return r.abort('internetdisconnected');
      if (now === 404) return r.fulfill({ status: 404, contentType: 'application/json', body: JSON.stringify({ error: '文件不存在' }) });
      if (u.pathname.endsWith('/file')) {
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path: '/w/shot.png', name: 'shot.png', mtime: 3,
          size: png.length, mime: 'image/png', ticket: `tk-${sid}` }) });
      }
      return r.fulfill({ contentType: 'image/png', body: png });
    });
    const draw = (sids) => page.evaluate(async (sids) => {
      const said = await import('/thread/said.js');
      const box = document.createElement('div');
      box.className = 'thread';
      document.querySelector('.thread, #thread').replaceWith(box);
      for (const s of sids) box.append(said.markdown('截图：\n\n`/w/shot.png`', true, s, { slot: 1 }));
    }, sids);
    const cards = () => page.$$eval('.reply .pic-card', (els) => els.map((c) => [c.dataset.state, c.querySelector('.pic-cap span').textContent, (c.querySelector('img')?.offsetWidth || 0) > 0]));
    await draw(cases.map((c) => c[0]));
    await page.waitForFunction(() => [...document.querySelectorAll('.reply .pic-card')].every((c) => c.dataset.state === 'done'), null, { timeout: 20000 });
    for (const [sid, now] of cases) then.set(sid, now);
    const first = asks.get('s21');
    await draw(cases.map((c) => c[0]));
    // The host out of reach is asked again three times (after 1.5, 3.5 and 7.5 s) before the card settles.
    await until(() => asks.get('s21') - first >= 4, 'the record asked four times', 40000);
    await until(async () => (await cards()).every(([state]) => state === 'done' || state === 'failed'), 'every card settled', 20000);
    assert.deepEqual(await cards(), cases.map(([, , state, caption]) => [state, caption, state === 'done']));
    await snapWide(page, 'thread-picture-kept-host-away');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('pictures that cannot be shown', () => {
  // A file the host cannot give, or whose bytes are no picture, fails for
  // good: drawn again soon after, its card fails at once without asking.
  test('a picture gone or holding no picture is not asked again when its reply is drawn again', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = gradientPng(40, 30);
    const cases = [
      { sid: 's31', how: 'gone', md: '没了：\n\n`/w/bad.png`', left: ['bad.png:failed:bad.png 无法加载'] },
      { sid: 's32', how: 'bytes', md: '坏的：\n\n`/w/bad.png`', left: ['bad.png:failed:bad.png 无法加载'] },
      // A card of a pill left in its sentence goes; the pill stays.
      { sid: 's33', how: 'bytes', md: '看 `/w/bad.png` 这张', left: [], pills: ['/w/bad.png'] },
    ];
    const asked = new Map();
    await page.route(/\/h\/1\/(api\/sessions\/s3\d\/file$|file\/)/, async (r) => {
      const u = new URL(r.request().url());
      if (u.pathname.endsWith('/file')) {
        const sid = u.pathname.match(/sessions\/(s3\d)\//)[1];
        const file = JSON.parse(r.request().postData()).path;
        const key = `${sid}:${file}`;
        asked.set(key, (asked.get(key) || 0) + 1);
        const c = cases.find((x) => x.sid === sid);
        if (file.endsWith('bad.png') && c.how === 'gone') return r.fulfill({ status: 404, contentType: 'application/json', body: JSON.stringify({ error: '文件不存在' }) });
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path: file, name: file.split('/').pop(), mtime: 5,
          size: 20, mime: 'image/png', ticket: `tk-${file.split('/').pop()}` }) });
      }
      if (u.pathname.includes('tk-bad')) return r.fulfill({ contentType: 'image/png', body: 'this is plain text, no picture' });
      return r.fulfill({ contentType: 'image/png', body: png });
    });
    // A picture not seen before follows each bad one: it loads after the bad one was asked, the loads going in order.
    const draw = (round) => page.evaluate(async ({ cases, round }) => {
      const said = await import('/thread/said.js');
      const box = document.createElement('div');
      box.className = 'thread';
      // Narrow, so that every card is in sight.
      box.style.width = '160px';
      document.querySelector('.thread, #thread').replaceWith(box);
      for (const c of cases) {
        const r = said.markdown(`${c.md}\n\n好的：\n\n\`/w/ok-${round}.png\``, true, c.sid, { slot: 1 });
        r.dataset.sid = c.sid;
        box.append(r);
      }
    }, { cases, round });
    const settled = (round) => page.waitForFunction((ok) => [...document.querySelectorAll(`.reply .pic-card[data-key="${ok}"]`)].every((c) => c.dataset.state === 'done')
      && [...document.querySelectorAll('.reply .pic-card[data-key="/w/bad.png"]')].every((c) => c.dataset.state === 'failed'), `/w/ok-${round}.png`, { timeout: 30000 });
    const shown = () => page.evaluate(() => [...document.querySelectorAll('.reply')].map((r) => ({
      cards: [...r.querySelectorAll('.pic-card')].map((c) => `${c.dataset.key.split('/').pop()}:${c.dataset.state}:${c.querySelector('.pic-cap span')?.textContent || ''}`),
      pills: [...r.querySelectorAll('.ref')].map((p) => p.dataset.path) })));
    for (const round of ['first', 'again']) {
      await draw(round);
      await settled(round);
      const got = await shown();
      for (const [i, c] of cases.entries()) {
        assert.deepEqual(got[i].cards, [...c.left, `ok-${round}.png:done:ok-${round}.png`], `${c.sid} ${c.how} ${round}`);
        if (c.pills) assert.deepEqual(got[i].pills, c.pills, `${c.sid}: the pill stays in its sentence`);
        assert.equal(asked.get(`${c.sid}:/w/bad.png`), 1, `${c.sid} ${c.how} ${round}: the failed picture asked once`);
      }
    }
    await snapWide(page, 'thread-picture-failed-kept-failed');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('paths in the user\'s words', () => {
  // The message as a whole decides: a paragraph of its own starting with "!"
  // keeps its paths; a message starting with "!" names none.
  test('a paragraph starting with "!" keeps its paths; a message starting with "!" has none', async () => {
    const { ctx, page, errors } = await pairedPage();
    const cases = [
      ['看这个\n\n!important ~/a.md', {}, ['~/a.md']],
      ['先说 docs/b.md\n\n!再看 ~/c.md', {}, ['docs/b.md', '~/c.md']],
      ['!ls ~/d.md', { from: '别的会话' }, []],
    ];
    for (const size of [WIDE, PHONE]) {
      await page.setViewportSize(size);
      const got = await page.evaluate(async (list) => {
        const said = await import('/thread/said.js');
        const box = document.createElement('div');
        box.className = 'thread';
        document.querySelector('.thread, #thread').replaceWith(box);
        return list.map(([text, opts], i) => {
          const b = said.saidBubble(text, { id: `p${i}`, time: Date.now(), ...opts });
          box.append(b);
          return [...b.querySelectorAll('.ref')].map((r) => r.dataset.path);
        });
      }, cases);
      assert.deepEqual(got, cases.map(([, , want]) => want), `${size.width}px`);
    }
    await snapWide(page, 'said-paths-bang-paragraph');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('files named in replies and messages', () => {
  // A table keeps its cells around a picture box, a citation after a code span
  // that holds a backquote is a pill, and a message names a file whose
  // folder or name is Chinese.
  test('a picture alone in a table cell, a citation after a code span, a Chinese file name', async () => {
    const { ctx, page, errors } = await pairedPage();
    const png = gradientPng(64, 48);
    await page.route(/\/h\/1\/(api\/sessions\/s21\/file$|file\/)/, async (r) => {
      if (new URL(r.request().url()).pathname.endsWith('/file')) {
        const path = JSON.parse(r.request().postData() || '{}').path || '';
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, kind: 'image', path, name: path.split('/').pop(), mtime: 3,
          size: png.length, mime: 'image/png', ticket: 'tk' }) });
      }
      return r.fulfill({ contentType: 'image/png', body: png });
    });
    const reply = ['| 文件 | 图 |', '|---|---|', '| a | `/w/cell.png` |', '| b | 无 |', '',
      '带 `` a`b `` 的代码后：:codex-file-citation[出处]{path="/w/src/a.go" line_range_start=3}', '',
      '下一段 `web/net.js`'].join('\n');
    for (const size of [WIDE, PHONE]) {
      await page.setViewportSize(size);
      const got = await page.evaluate(async (md) => {
        const said = await import('/thread/said.js');
        const box = document.createElement('div');
        box.className = 'thread';
        document.querySelector('.thread, #thread').replaceWith(box);
        box.append(said.markdown(md, true, 's21', { slot: 1 }), said.saidBubble('改好了 docs/说明.md 和 web/设计/首页.png，还有 net.js', { id: 'u21', time: Date.now() }));
        const r = box.querySelector('.reply');
        return {
          cells: [...r.querySelectorAll('tr')].map((tr) => [...tr.children].map((c) => c.tagName + (c.querySelector('.pic-card') ? ':card' : ''))),
          pills: [...r.querySelectorAll('.ref')].map((p) => p.dataset.path),
          said: [...box.querySelectorAll('.said .ref')].map((p) => `${p.dataset.path}|${p.querySelector('.ref-name').textContent}`),
        };
      }, reply);
      assert.deepEqual(got.cells, [['TH', 'TH'], ['TD', 'TD:card'], ['TD', 'TD']], `${size.width}px`);
      assert.deepEqual(got.pills, ['/w/src/a.go', 'web/net.js']);
      assert.deepEqual(got.said, ['docs/说明.md|说明.md', 'web/设计/首页.png|首页.png']);
      await until(() => page.$eval('.reply td .pic-card', (c) => c.dataset.state === 'done'), `the picture in the cell loaded at ${size.width}px`, 15000);
    }
    await snapWide(page, 'thread-cell-citation-names');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a file pill shows the coloured icon the files pane shows for that name', async () => {
    const { ctx, page, errors } = await pairedPage();
    const names = ['docs/a.md', 'data/b.csv', 'out/c.pdf', 'src/d.go', 'web/e.html', 'media/f.mp4'];
    for (const size of [WIDE, PHONE]) {
      await page.setViewportSize(size);
      const got = await page.evaluate(async (list) => {
        const said = await import('/thread/said.js');
        const { fileIcon } = await import('/files/fileicons.js');
        const box = document.createElement('div');
        box.className = 'thread';
        document.querySelector('.thread, #thread').replaceWith(box);
        box.append(said.markdown(list.map((n) => `\`${n}\``).join('、'), true, 's22'),
          said.saidBubble(`看 ${list.join(' 和 ')} 以及 /home/u/proj/`, { id: 'u22', time: Date.now() }));
        await new Promise((r) => setTimeout(r, 200));
        return [...box.querySelectorAll('.ref')].map((p) => {
          const ico = p.querySelector('.ref-ico');
          const r = ico?.getBoundingClientRect();
          return { same: ico?.getAttribute('src') === fileIcon(p.dataset.path, p.dataset.dir === '1'), drawn: !!ico?.complete && ico.naturalWidth > 0 && r.width >= 12 && r.height >= 12 };
        });
      }, names);
      assert.equal(got.length, names.length * 2 + 1);
      assert.ok(got.every((g) => g.same && g.drawn), `${size.width}px: ${JSON.stringify(got)}`);
    }
    await snapWide(page, 'thread-pill-icons');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('tables in replies', () => {
  // A table too wide for a phone scrolls sideways: its columns keep a few
  // characters each instead of standing one character to a line.
  test('a wide table keeps readable columns and scrolls sideways on a phone', async () => {
    const { ctx, page, errors } = await pairedPage();
    const cols = 12;
    const reply = ['| ' + Array.from({ length: cols }, (_, i) => `第${i}列的标题`).join(' | ') + ' |', '|' + '---|'.repeat(cols),
      '| ' + Array.from({ length: cols }, (_, i) => `值${i}`).join(' | ') + ' |'].join('\n');
    for (const size of [WIDE, PHONE]) {
      await page.setViewportSize(size);
      const got = await page.evaluate(async (md) => {
        const said = await import('/thread/said.js');
        const box = document.createElement('div');
        box.className = 'thread';
        document.querySelector('.thread, #thread').replaceWith(box);
        box.append(said.markdown(md, true, 's23'));
        const wrap = box.querySelector('.reply .table-wrap');
        const em = parseFloat(getComputedStyle(wrap.querySelector('th')).fontSize);
        return { narrowest: Math.min(...[...wrap.querySelectorAll('th, td')].map((c) => c.getBoundingClientRect().width)) / em,
          scrolls: wrap.scrollWidth > wrap.clientWidth + 20 };
      }, reply);
      assert.ok(got.narrowest >= 4, `${size.width}px: a column ${got.narrowest.toFixed(2)}em wide`);
      if (size === PHONE) assert.ok(got.scrolls, 'the phone scrolls the table sideways');
    }
    await snapWide(page, 'thread-wide-table');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('copying text with file pills', () => {
  // A pill is a word of the sentence: a copy carries its name in place,
  // not on a line of its own.
  test('a sentence copied from a reply or a message keeps its pills on its line', async () => {
    const { ctx, page, errors } = await pairedPage();
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write']);
    const cases = [
      ['reply', '改了 `web/a.js` 和 `web/b.js`，然后x`web/c.js`1。', '改了 a.js 和 b.js，然后xc.js1。'],
      ['said', '看 docs/说明.md 和 /home/u/proj/ 好', '看 说明.md 和 proj/ 好'],
    ];
    for (const size of [WIDE, PHONE]) {
      await page.setViewportSize(size);
      for (const [kind, text, copied] of cases) {
        await page.evaluate(async ([k, t]) => {
          const said = await import('/thread/said.js');
          const box = document.createElement('div');
          box.className = 'thread';
          document.querySelector('.thread, #thread').replaceWith(box);
          box.append(k === 'reply' ? said.markdown(t, true, 's24') : said.saidBubble(t, { id: 'u24' }));
          getSelection().selectAllChildren(box.querySelector(k === 'reply' ? '.reply p' : '.said-text'));
        }, [kind, text]);
        await page.keyboard.press('Control+C');
        assert.equal((await page.evaluate(() => navigator.clipboard.readText())).trim(), copied, `${kind} at ${size.width}px`);
      }
    }
    await snapWide(page, 'thread-pills-copied');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
