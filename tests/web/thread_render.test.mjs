// Message content in the real page: hostile Markdown and HTML never run,
// code is highlighted by its named language, file paths become pills, and
// tool results, file names and notes reach the page only as text.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { DESKTOP, snap, useServiceAndBrowser } from './service.mjs';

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
    await snap(page, 'thread-hostile');
    assert.deepEqual(dialogs, []);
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
    await snap(page, 'thread-idle-notices');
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
});
