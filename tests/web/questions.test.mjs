// An agent's multiple-choice question answered from the page, with the real
// Claude Code program against the loopback Messages API: a picked option or
// a typed answer reaches the agent and the session goes on, on a desktop
// window, after a reload (the question then comes from the thread) and on a
// phone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, WIDE, pairedPage, shots, until } from './service.mjs';

const env = {};
let api; let svc; let browser; let folder;

before(async () => {
  Object.assign(env, await startClaudeStack());
  ({ api, svc, browser } = env);
  if (!api) return;
  folder = fs.realpathSync(api.workFolder('questions'));
  await api.setDefault({ blocks: [{ text: '好的。' }] });
});
after(() => stopClaudeStack(env));

const QUESTION = { questions: [{ question: '用哪种颜色？', header: '颜色', multiSelect: false, options: [
  { label: 'Red', description: '暖色' }, { label: 'Blue', description: '冷色' }] }] };

// What the agent was told in the request after the question.
async function toldAfterQuestion() {
  const reqs = await api.requests();
  const last = reqs[reqs.length - 1];
  const msgs = last?.body?.messages || [];
  const results = msgs.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((b) => b.type === 'tool_result');
  return JSON.stringify(results.at(-1)?.content ?? '');
}

const CASES = [
  { label: 'desktop', viewport: WIDE, options: {}, reload: false, answer: async (page) => page.click('.ask-card.quiz .ask-option:has-text("Blue")'), told: /Blue/ },
  { label: 'desktop-reloaded', viewport: WIDE, options: {}, reload: true, answer: async (page) => page.click('.ask-card.quiz .ask-option:has-text("Blue")'), told: /Blue/ },
  { label: 'phone', viewport: PHONE, options: { hasTouch: true, isMobile: true }, reload: false, told: /要绿色的/, answer: async (page) => {
    await page.tap('.ask-card.quiz .ask-option.other');
    await page.fill('.ask-card.quiz .quiz-text', '要绿色的');
    await page.tap('.ask-card.quiz .quiz-go');
  } },
];

describe('questions', { skip: !process.env.VESK_FAKE_MESSAGES && 'no fake Messages API runner' }, () => {
  for (const c of CASES) {
    test(`${c.label}: an answer to the agent's question reaches it and the session goes on`, async (t) => {
      if (!api) return t.skip('Claude Code is not installed');
      // Sessions made with prompts ask the user before a tool runs, questions too.
      const made = await svc.admin('POST', '/api/sessions', { workspace: folder, agent: 'claude', skipPermissions: 'false', name: `提问 ${c.label}` });
      assert.equal(made.status, 200, JSON.stringify(made.json));
      const sid = made.json.session;
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: c.viewport, ...c.options });
      const answers = [];
      page.on('response', async (r) => {
        if (r.url().endsWith(`/api/sessions/${sid}/answer`)) answers.push({ status: r.status(), body: await r.text().catch(() => '') });
      });
      await page.evaluate((s) => { location.hash = `#${s}`; }, sid);
      await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
      await api.push({ blocks: [{ tool: 'AskUserQuestion', input: QUESTION }] });
      await api.push({ blocks: [{ text: '收到你的选择。' }] });
      await page.fill('#input', '问我一个问题');
      await page.click('#send');
      // The card answers the question the thread shows as its step.
      const asked = async () => {
        await page.waitForSelector('#thread .step[data-tool="AskUserQuestion"]', { timeout: 30000 });
        await page.waitForSelector('.ask-card.quiz .ask-option:has-text("Blue")', { timeout: 10000 });
      };
      await asked();
      if (c.reload) {
        await page.reload();
        await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
        await asked();
      }
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `question-${c.label}.png`) });
      await c.answer(page);
      await until(() => answers.length > 0, 'the answer posted', 10000);
      assert.equal(answers[0].status, 200, `the service took the answer: ${answers[0].body}`);
      await page.waitForFunction(() => document.querySelector('#thread')?.textContent.includes('收到你的选择。'), null, { timeout: 30000 });
      assert.match(await toldAfterQuestion(), c.told);
      assert.equal(await page.locator('.ask-card.quiz').count(), 0, 'the card is gone');
      await page.screenshot({ path: path.join(shots, `question-${c.label}-answered.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }
  // Codex posts questions without stopping its turn: the row names the ask
  // while a command of the same turn still runs. The card is the question's,
  // never a confirmation of the running command.
  test('a question posted while a command runs shows the question card and answers it', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const made = await svc.admin('POST', '/api/sessions', { workspace: folder, agent: 'claude', skipPermissions: 'true', name: '边跑边问' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const sid = made.json.session;
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    const posted = [];
    await page.route((u) => u.pathname.endsWith(`/api/sessions/${sid}/answer`) || u.pathname.endsWith(`/api/sessions/${sid}/key`), (r) => {
      posted.push([new URL(r.request().url()).pathname.split('/').pop(), r.request().postDataJSON()]);
      return r.fulfill({ contentType: 'application/json', body: '{}' });
    });
    await page.evaluate((s) => { location.hash = `#${s}`; }, sid);
    await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
    await api.push({ blocks: [{ tool: 'Bash', input: { command: 'sleep 6', description: '等一会' } }] });
    await api.push({ blocks: [{ text: '等完了。' }] });
    await page.fill('#input', '边跑边问');
    await page.click('#send');
    await page.waitForSelector('#thread .step[data-tool="Bash"]', { timeout: 30000 });
    // The row as such a host sends it, kept through the overviews that follow.
    await page.evaluate(async (s) => {
      const hosts = await import('/hosts/hosts.js');
      const bus = await import('/core/bus.js');
      const ask = { tool: 'AskUserQuestion', async: true, toolUseId: 'async:turn-1:item-1', at: Date.now(),
        questions: [{ question: '先做哪个？', options: [{ label: '甲' }, { label: '乙' }] }] };
      window.heldAsk = setInterval(() => {
        const row = hosts.row(s);
        if (row && row.status !== 'waiting' && !row.ask) { row.ask = ask; window.askedAt = Date.now(); bus.emit('render:dock'); }
      }, 20);
    }, sid);
    await page.waitForSelector('.ask-card.quiz .ask-option:has-text("乙")', { timeout: 5000 });
    // Once the overviews of the starting command have settled.
    await page.waitForFunction(() => Date.now() - window.askedAt > 700, null, { timeout: 5000 });
    assert.equal(await page.locator('.ask-card.confirm').count(), 0, 'no confirmation of the running command');
    await page.screenshot({ path: path.join(shots, 'question-while-running-wide.png') });
    await page.setViewportSize(PHONE);
    await page.screenshot({ path: path.join(shots, 'question-while-running-phone.png') });
    await page.click('.ask-card.quiz .ask-option:has-text("乙")');
    await until(() => posted.length > 0, 'the answer posted', 5000);
    await page.evaluate(() => clearInterval(window.heldAsk));
    assert.deepEqual(posted[0], ['answer', { tool: 'async:turn-1:item-1', answers: [{ pick: 1 }] }]);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
