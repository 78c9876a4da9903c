// Handing a conversation from one agent to another on the same host, from
// the page: a session of the fake agent, a picture attached, the real Claude
// Code program picked in the model menu, and the message sent. The service
// continues the session with Claude Code, carries the picture, archives the
// origin, and the page opens the continuation without showing the context.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { gradientPng } from './pictures.mjs';
import { pairedPage, snap, snapWide, until } from './service.mjs';

const PNG = gradientPng(48, 32);
const program = process.env.VESK_FAKE_AGENT_SERVE;

let api, svc, browser;

before(async () => {
  if (!program) return;
  ({ api, svc, browser } = await startClaudeStack({ program }));
  if (!api) return;
  await api.setDefault({ blocks: [{ text: '好的。' }] });
});
after(() => stopClaudeStack({ api, svc, browser }));

const admin = (method, target, body) => svc.admin(method, target, body);

describe('hand-off between agents', { skip: !program && 'no test service with the fake agent' }, () => {
  test('the fake agent hands its conversation and picture to Claude Code', async (t) => {
    if (!api) return t.skip('Claude Code is not installed (run scripts/setup.sh)');
    const folder = api.workFolder('relay');
    // Accept files the session in the list, which the fake agent's rows come from.
    const made = await admin('POST', '/api/handoff/accept', { agent: 'fake', workspace: folder, title: '接力起点' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const origin = made.json.session;

    const { ctx, page, errors } = await pairedPage(browser, svc);
    await page.click(`#list [data-sid="${origin}"]`);
    await page.waitForSelector('#input:not([disabled])');
    await page.click('#clip');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
    await chooser.setFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG });
    await page.waitForSelector('.in-pic.pic.done img');

    await page.click('#model');
    await page.click('.handoff-row[data-agent="claude"]');
    await page.waitForFunction(() => document.getElementById('hint')?.textContent.includes('已切换至 Claude Code，发送消息后继续'));
    // The button names the staged target (its model, or the agent while it has none), and stays to change it.
    const model = page.locator('#model');
    await model.waitFor({ state: 'visible' });
    assert.match(await model.textContent(), /Claude|Opus|Sonnet|Haiku/);
    await snapWide(page, 'handoff-staged');
    await page.type('#input', '看看这张图');
    await page.press('#input', 'Enter');

    // The continuation: Claude Code, in the origin's place, pointing back.
    const ov = () => admin('GET', '/api/sessions').then((r) => r.json);
    const next = await until(async () => (await ov()).sessions.find((r) => r.continuedFrom?.sessionId === origin), 'the continuation');
    assert.equal(next.agent || 'claude', 'claude');
    await until(async () => !(await ov()).sessions.some((r) => r.session === origin), 'the origin archived');
    await until(async () => (await api.requests()).length > 0, 'the agent asked');
    const asked = JSON.stringify((await api.requests()).at(-1).body.messages);
    assert.match(asked, /vesk-handoff-context/);
    assert.match(asked, /看看这张图/);
    assert.match(asked, /"type":"image"/, 'the picture went along');
    const stored = fs.readdirSync(path.join(svc.home, 'uploads', next.session));
    assert.ok(stored.some((f) => f.endsWith('-dot.png')), 'the picture was copied to the new session');

    // The page follows: the new session is open, the context block hidden.
    await page.waitForFunction((s) => location.hash === `#${s}`, next.session);
    await page.waitForSelector('.handoff-sep');
    assert.match(await page.textContent('.handoff-sep'), /已切换至 Claude Code/);
    await page.waitForSelector('text=看看这张图');
    assert.ok(!(await page.textContent('#thread')).includes('以下为前序会话背景摘要'));
    // One message, one bubble: the words with their picture, and no pending
    // copy left behind once the transcript has it.
    const said = page.locator('#thread .said');
    await page.waitForSelector('#thread .bubble.pending', { state: 'detached' });
    assert.equal(await said.count(), 1);
    assert.match(await said.textContent(), /看看这张图/);
    await said.locator('.pic-card[data-state="done"] img').waitFor();
    assert.equal(await said.locator('.pic-card img').evaluate((img) => img.naturalWidth), 48);
    await snap(page, 'handoff-continued');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
