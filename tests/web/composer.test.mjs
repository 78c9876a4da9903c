// A user driving the real Claude Code program from the page, against the
// loopback Messages API: a new session in a folder, a reply, a permission
// answered from the dock, a message queued during a turn, a picture, a model
// switch, an interrupt, and a draft with its attachment kept over a reload.
// Each step is also read back from the service (session list, transcript).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { gradientPng } from './pictures.mjs';
import { WIDE, newCanvasReady, pairedPage, snap, snapWide, until } from './service.mjs';

const PNG = gradientPng(48, 32);

let api, svc, browser, page, errors, folder, sid;

before(async () => {
  ({ api, svc, browser } = await startClaudeStack());
  if (!api) return;
  await api.setDefault({ blocks: [{ text: '好的。' }] });
  folder = api.workFolder('composer');
  ({ page, errors } = await pairedPage(browser, svc));
});
after(() => stopClaudeStack({ api, svc, browser }));

// The service's own view: its session list and a session's transcript.
const overview = () => page.evaluate(() => fetch('/h/1/api/sessions').then((r) => r.json()));
const rowOf = async (id) => (await overview()).sessions.find((r) => r.session === id);
const items = (id) => page.evaluate((s) => fetch(`/h/1/api/sessions/${encodeURIComponent(s)}/items`).then((r) => r.json()), id);
const userTexts = async (id) => (await items(id)).items.filter((i) => i.kind === 'user').map((i) => i.text || '');
const idle = (id) => until(async () => (await rowOf(id))?.status === 'idle', `${id} idle`);
const admin = (method, target, body) => svc.admin(method, target, body);
async function type(text) {
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
}

describe('composer with Claude Code', { skip: !process.env.VESK_FAKE_MESSAGES && 'no fake Messages API runner' }, () => {
  test('a new session in a chosen folder takes the first message and shows the reply', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    // An earlier session in the folder makes it a recent one of the picker.
    await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '早先的会话']);
    await newCanvasReady(page);
    await page.click('.ctx-btn.folder');
    await page.fill('.picker-search', 'compo');
    await page.click(`.picker-row[data-path="${fs.realpathSync(folder)}"]`);
    assert.equal(await page.textContent('.ctx-btn.folder'), path.basename(folder));
    await api.push({ blocks: [{ text: '你好，我是第一条回复。' }] });
    await type('第一条消息');
    // The pane is on the made session once its address is neither the canvas nor the creation in flight
    // (a session id may itself start with a "c").
    await page.waitForFunction(() => location.hash.length > 1 && location.hash !== '#new' && !decodeURIComponent(location.hash).startsWith('#creating:'));
    sid = decodeURIComponent(await page.evaluate(() => location.hash.slice(1)));
    await page.waitForSelector('text=你好，我是第一条回复。');
    const row = await rowOf(sid);
    assert.equal(row.workspace, fs.realpathSync(folder));
    await until(async () => (await userTexts(sid)).includes('第一条消息'), 'the first message in the transcript');
    await idle(sid);
    await snap(page, 'composer-first-reply');
  });

  test('a tool call waits in the dock; allowing it runs the command once', async (t) => {
    if (!sid) return t.skip('no session');
    // Sessions made from the page skip permission prompts; one made with
    // prompts (as an agent's own `vesk new` may) asks before each tool.
    const made = await admin('POST', '/api/sessions', { workspace: folder, agent: 'claude', skipPermissions: 'false', name: '要确认的会话' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const asking = made.json.session;
    await page.evaluate((id) => { location.hash = `#${id}`; }, asking);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, asking);
    const out = path.join(folder, 'allowed.txt');
    await api.push({ blocks: [{ tool: 'Bash', input: { command: `echo dock-allowed > ${out}`, description: 'write' } }] });
    await api.push({ blocks: [{ text: '命令已运行。' }] });
    await type('运行一个命令');
    await page.waitForSelector('.ask-card.confirm');
    assert.match(await page.textContent('.ask-card .ask-what'), /echo dock-allowed >/);
    assert.equal(fs.existsSync(out), false, 'nothing runs before the answer');
    assert.equal((await rowOf(asking)).waitingFor, 'permission');
    assert.equal((await rowOf(asking)).ask.tool, 'Bash');
    await snap(page, 'composer-permission');
    // The press names the request the card showed, so a late one answers nothing else.
    const shown = (await rowOf(asking)).ask;
    assert.ok(shown.request, 'the ask carries its request id');
    assert.equal(shown.pending, 1);
    const pressed = page.waitForRequest((r) => r.method() === 'POST' && r.url().includes(`${encodeURIComponent(asking)}/key`));
    await page.click('.ask-allow');
    assert.deepEqual(JSON.parse((await pressed).postData()), { key: 'enter', request: shown.request });
    await page.waitForSelector('.ask-card', { state: 'hidden' });
    await page.waitForSelector('text=命令已运行。');
    assert.equal(fs.readFileSync(out, 'utf8').trim(), 'dock-allowed', 'the command ran once allowed');
    await idle(asking);
    await page.evaluate((id) => { location.hash = `#${id}`; }, sid);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, sid);
  });

  test('a message typed during a turn is queued, then sent after it', async (t) => {
    if (!sid) return t.skip('no session');
    // The turn runs a command that waits for a file the test makes.
    const go = path.join(folder, 'go-1');
    await api.push({ blocks: [{ tool: 'Bash', input: { command: `while [ ! -e ${go} ]; do sleep 0.05; done`, description: 'wait' } }] });
    await api.push({ blocks: [{ text: '第一条的回复' }] });
    await api.push({ blocks: [{ text: '第二条的回复' }] });
    await type('先说这个');
    await page.waitForSelector('#stop:not([hidden])');
    await type('再说这个');
    await page.waitForSelector('.bubble.queued');
    assert.deepEqual((await items(sid)).queued?.map((q) => q.text), ['再说这个'], 'the service holds it in its queue');
    await snap(page, 'composer-queued');
    fs.writeFileSync(go, '');
    await page.waitForSelector('text=第二条的回复');
    await page.waitForSelector('.bubble.pending', { state: 'detached' });
    const said = await userTexts(sid);
    assert.ok(said.indexOf('再说这个') > said.indexOf('先说这个'), 'sent after the first turn');
    await idle(sid);
  });

  test('a picture goes up with the message', async (t) => {
    if (!sid) return t.skip('no session');
    // Sent during a running turn, the message waits in the queue.
    const go = path.join(folder, 'go-pic');
    await api.push({ blocks: [{ tool: 'Bash', input: { command: `while [ ! -e ${go} ]; do sleep 0.05; done`, description: 'wait' } }] });
    await api.push({ blocks: [{ text: '等到了' }] });
    await type('先等一下');
    await page.waitForSelector('#stop:not([hidden])');
    // Words on both sides of the picture.
    await page.fill('#input', '先看这个 ');
    await page.click('#clip');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
    await chooser.setFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG });
    await page.waitForSelector('.in-pic.pic.done img');
    const stored = fs.readdirSync(path.join(svc.home, 'uploads', sid));
    assert.equal(stored.length, 1);
    assert.match(stored[0], /-dot\.png$/);
    await page.focus('#input');
    await page.keyboard.press('End');
    await page.keyboard.type(' 看看这张图');
    await page.press('#input', 'Enter');
    // Its bubble lays the words and the picture out as the stored message
    // will, never the raw picture mark.
    const waiting = page.locator('#thread .bubble.pending.queued');
    await waiting.locator('.pic-card[data-state="done"] img').waitFor();
    assert.match(await waiting.textContent(), /看看这张图/);
    assert.doesNotMatch(await waiting.textContent(), /Image #/);
    assert.ok(await waiting.locator('.pic-card img').evaluate((img) => img.naturalWidth > 1));
    await snap(page, 'composer-picture-queued');
    // Opened from the waiting bubble it is the picture itself, not its thumbnail (a JPEG).
    await waiting.locator('.pic-card').dispatchEvent('dblclick');
    await page.waitForSelector('.viewer[data-state="done"] .viewer-img');
    assert.deepEqual(await page.$eval('.viewer .viewer-img', (i) => ({ w: i.naturalWidth, h: i.naturalHeight, png: i.src.startsWith('data:image/png') })),
      { w: 48, h: 32, png: true });
    await snapWide(page, 'composer-picture-queued-viewer');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });
    fs.writeFileSync(go, '');
    await until(async () => (await items(sid)).items.some((i) => i.kind === 'user' && (i.images || i.pics?.length)),
      'a user item with the picture');
    await until(async () => /"type":"image"/.test(JSON.stringify((await api.requests()).at(-1)?.body.messages.at(-1))),
      'the agent getting the picture');
    // The stored message shows the picture itself, at its own size, in the
    // same bubble as all its words.
    const said = page.locator('#thread .said', { hasText: '看看这张图' });
    await said.locator('.pic-card[data-state="done"] img').waitFor();
    assert.equal(await said.count(), 1);
    assert.match(await said.textContent(), /先看这个[\s\S]*看看这张图/);
    assert.deepEqual(await said.locator('.pic-card img').evaluate((img) => [img.naturalWidth, img.naturalHeight]), [48, 32]);
    assert.equal(await page.locator('#thread .bubble.pending').count(), 0);
    await snap(page, 'composer-picture');
    await idle(sid);
  });

  test('a sent picture stays drawn while the thread redraws it: pending, stored, streamed past, reopened', async (t) => {
    if (!sid) return t.skip('no session');
    // Every picture card the thread draws comes in with its picture, never
    // as a grey card that still has to load.
    await page.evaluate(() => {
      window.__cards = [];
      window.__cardWatch = new MutationObserver((recs) => {
        for (const r of recs) for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue;
          for (const c of n.matches('.pic-card') ? [n] : n.querySelectorAll('.pic-card')) {
            window.__cards.push(`${c.closest('.pending') ? 'pending' : c.closest('.said') ? 'said' : 'other'}:${c.dataset.state}`);
          }
        }
      });
      window.__cardWatch.observe(document.querySelector('#thread'), { childList: true, subtree: true });
    });
    // A reply typed out in pieces redraws the turn that holds the picture.
    await api.push({ blocks: [{ text: '我看到了这张图。'.repeat(12) }], chunks: 12, gap: 80 });
    await page.fill('#input', '这张呢 ');
    await page.click('#clip');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
    await chooser.setFiles({ name: 'again.png', mimeType: 'image/png', buffer: PNG });
    await page.waitForSelector('.in-pic.pic.done img');
    await page.press('#input', 'Enter');
    await page.waitForSelector(`#thread .turn .reply:has-text("${'我看到了这张图。'.repeat(12)}")`);
    await idle(sid);
    const said = page.locator('#thread .said', { hasText: '这张呢' });
    await said.locator('.pic-card[data-state="done"] img').waitFor();
    await snap(page, 'composer-picture-redrawn');
    // Away and back: the thread comes from the page's cache.
    const other = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '别的会话'])).trim();
    await page.evaluate((id) => { location.hash = `#${id}`; }, other);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, other);
    await page.evaluate((id) => { location.hash = `#${id}`; }, sid);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, sid);
    await said.locator('.pic-card img').waitFor();
    const cards = await page.evaluate(() => { window.__cardWatch.disconnect(); return window.__cards; });
    assert.ok(cards.includes('pending:done') && cards.filter((c) => c.startsWith('said')).length >= 2, cards.join(' '));
    assert.deepEqual(cards.filter((c) => !c.endsWith(':done')), [], 'cards drawn before their picture');
    assert.ok(await said.locator('.pic-card img').evaluate((img) => img.naturalWidth > 1));
    assert.deepEqual(errors, []);
  });

  test('the model menu switches the live session', async (t) => {
    if (!sid) return t.skip('no session');
    await page.click('#model');
    await page.waitForSelector('.model-row[data-value="haiku"]');
    await page.click('.model-row[data-value="haiku"]');
    await until(async () => /haiku/i.test((await rowOf(sid)).usage?.model || ''), 'the service reporting haiku');
    await page.waitForFunction(() => /haiku/i.test(document.querySelector('#model .model-name')?.textContent || ''));
    // The chip and the menu name the model alike.
    await page.click('#model');
    assert.equal(await page.textContent('.model-row.on .model-row-name'), await page.textContent('#model .model-name'));
    await snap(page, 'composer-model-chip');
    await page.keyboard.press('Escape');
  });

  test('stop ends a running turn', async (t) => {
    if (!sid) return t.skip('no session');
    const never = path.join(folder, 'never');
    await api.push({ blocks: [{ tool: 'Bash', input: { command: `while [ ! -e ${never} ]; do sleep 0.05; done`, description: 'wait' } }] });
    await type('一直等');
    await page.waitForSelector('#stop:not([hidden])');
    assert.equal((await rowOf(sid)).status, 'busy');
    await page.click('#stop');
    await idle(sid);
    await page.waitForSelector('#stop', { state: 'hidden' });
    // Stopping is no error: the turn ends on the transcript's own note, and
    // neither the thread nor the side bar shows the program's diagnostics.
    await page.waitForSelector('#thread .turn:last-child .note:not(.error) >> text=已中断');
    // The program writes its notice of the model switch with the next
    // message; it reads in the page's words.
    await page.waitForSelector('#thread .note >> text=/^已切换模型为 /');
    // It names the model as the chip does.
    assert.equal(await page.textContent('#thread .note >> text=/^已切换模型为 /'), `已切换模型为 ${await page.textContent('#model .model-name')}`);
    // The menu's command is no message of the user's.
    assert.deepEqual(await page.locator('#thread .bubble').evaluateAll((els) => els.map((b) => b.textContent).filter((t) => t.includes('/model'))), []);
    assert.equal((await rowOf(sid)).stopped ?? '', '');
    assert.equal(await page.locator('#thread .note.error').count(), 0);
    assert.doesNotMatch(await page.textContent(`#list [data-sid="${sid}"]`), /ede_diagnostic|已中断/);
    await snap(page, 'composer-stopped');
    fs.writeFileSync(never, '');
  });

  test('after a stop the next reply can be stopped at once', async (t) => {
    if (!sid) return t.skip('no session');
    await idle(sid);
    const gate = path.join(folder, 'gate');
    const wait = { tool: 'Bash', input: { command: `while [ ! -e ${gate} ]; do sleep 0.05; done`, description: 'wait' } };
    await api.push({ blocks: [wait] });
    await type('等一下');
    await page.waitForSelector('#stop:not([hidden])');
    const pressedAt = Date.now();
    await page.click('#stop');
    await idle(sid);
    await page.waitForSelector('#stop', { state: 'hidden' });
    await api.push({ blocks: [wait] });
    await api.push({ blocks: [{ text: '等到了。' }] });
    await type('再等一下');
    await until(async () => (await rowOf(sid)).status === 'busy', 'the next reply running');
    // The press answered the last reply: this one's stop shows while the
    // press would still hold, and the thread does not read "正在停止".
    const left = 6000 - (Date.now() - pressedAt);
    await page.waitForSelector('#stop:not([hidden])', { timeout: Math.max(1, left - 500) });
    assert.equal(await page.locator('#thread >> text=正在停止').count(), 0);
    fs.writeFileSync(gate, '');
    await idle(sid);
  });

  test('a stop the agent has not acted on reads "正在停止" in the thread, and after six seconds the reply is stoppable again', async (t) => {
    if (!sid) return t.skip('no session');
    await idle(sid);
    const gate = path.join(folder, 'gate-unheard');
    await api.push({ blocks: [{ tool: 'Bash', input: { command: `while [ ! -e ${gate} ]; do sleep 0.05; done`, description: 'wait' } }] });
    await api.push({ blocks: [{ text: '门开了。' }] });
    await type('等门开');
    await page.waitForSelector('#stop:not([hidden])');
    await page.waitForSelector('#thread .working-label >> text=进行中');
    // The key is taken but the agent goes on: only the hold ends the press.
    await page.route('**/api/sessions/*/key', (r) => r.fulfill({ json: { ok: true } }));
    try {
      await page.click('#stop');
      await page.waitForSelector('#thread .working-label >> text=正在停止', { timeout: 2000 });
      assert.equal(await page.isVisible('#stop'), false);
      await page.waitForSelector('#stop:not([hidden])', { timeout: 9000 });
      await page.waitForSelector('#thread .working-label >> text=进行中', { timeout: 2000 });
    } finally {
      await page.unroute('**/api/sessions/*/key');
    }
    fs.writeFileSync(gate, '');
    await idle(sid);
  });

  test('a draft and its uploaded picture survive a reload', async (t) => {
    if (!sid) return t.skip('no session');
    await page.fill('#input', '还没写完 ');
    await page.click('#clip');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
    await chooser.setFiles({ name: 'keep.png', mimeType: 'image/png', buffer: PNG });
    await page.waitForSelector('.in-pic.pic.done');
    const before = await page.inputValue('#input');
    await page.waitForFunction(([s, v]) => JSON.parse(localStorage.getItem('vesk.drafts') || '{}')[s] === v, [sid, before]);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await page.waitForFunction((v) => document.querySelector('#input')?.value === v, before);
    await page.waitForSelector('.in-pic.pic.done img');
    // Backspace takes the whole token, and its attachment with it.
    await page.focus('#input');
    await page.keyboard.press('End');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    assert.equal(await page.inputValue('#input'), '还没写完 ');
    await page.waitForSelector('.in-pic', { state: 'detached' });
    // The browser's undo brings the token back with its uploaded picture.
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => /图片 1/.test(document.querySelector('#input').value));
    await page.waitForSelector('.in-pic.pic.done img');
    await page.waitForSelector('.input-marks .tok.pic.done');
    await page.keyboard.press('End');
    // A file shows as a pill in the text only; it is sent as a file part.
    await page.click('#clip');
    const [files] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="file"]')]);
    await files.setFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('要点\n') });
    await page.waitForSelector('.input-marks .tok.file.done');
    assert.equal(await page.locator('.in-pic.file').count(), 0, 'files are not in the picture strip');
    await snap(page, 'composer-tokens');
    // Typing over a selection that cuts into the pill replaces the whole pill.
    const v = await page.inputValue('#input');
    const at = v.indexOf('notes.txt');
    await page.evaluate((a) => document.querySelector('#input').setSelectionRange(a, a + 3), at);
    await page.keyboard.type('x');
    assert.doesNotMatch(await page.inputValue('#input'), /notes/);
    await page.waitForSelector('.input-marks .tok.file', { state: 'detached' });
    assert.deepEqual(errors, []);
  });

  test('a picture of the draft opens in the viewer: from memory, and after a reload from its host', async (t) => {
    if (!sid) return t.skip('no session');
    await page.fill('#input', '看这张 ');
    await page.click('#clip');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
    await chooser.setFiles({ name: 'wide.png', mimeType: 'image/png', buffer: gradientPng(96, 40) });
    await page.waitForSelector('.in-pic.pic.done img');
    const shown = async () => {
      await page.waitForSelector('.viewer[data-state="done"] .viewer-img');
      return page.$eval('.viewer .viewer-img', (i) => ({ w: i.naturalWidth, h: i.naturalHeight, png: i.src.startsWith('data:image/png') }));
    };
    // The strip's picture: the file itself, still in memory (the thumbnail would be a JPEG).
    await page.click('.in-pic.pic');
    assert.deepEqual(await shown(), { w: 96, h: 40, png: true });
    await snapWide(page, 'composer-token-viewer');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });
    const draft = await page.inputValue('#input');
    await page.waitForFunction(([s, v]) => JSON.parse(localStorage.getItem('vesk.drafts') || '{}')[s] === v, [sid, draft]);
    // Reloaded, only the host has the picture: the pill asks it for the file.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await page.waitForSelector('.input-marks .tok.pic.done');
    const asked = [];
    page.on('request', (r) => { if (/\/api\/sessions\/[^/]+\/file$/.test(new URL(r.url()).pathname)) asked.push(r.method()); });
    await page.click('.input-marks .tok.pic');
    assert.equal((await shown()).w, 96);
    assert.ok(asked.length > 0, 'the host was asked for the picture');
    assert.doesNotMatch(await page.textContent('#toast').catch(() => ''), /无法读取原图/);
    await page.keyboard.press('Escape');
    await page.fill('#input', '');
    assert.deepEqual(errors, []);
  });

  test('a shell line runs in the terminal and the composer leaves terminal mode once it is sent', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await idle(sid);
    await page.evaluate((h) => { location.hash = h; }, `#${sid}`);
    await page.fill('#input', '!echo 终端你好');
    assert.equal(await page.isVisible('#shellTag'), true);
    assert.ok(await page.$eval('#composer', (f) => f.classList.contains('shell')));
    await page.press('#input', 'Enter');
    await page.waitForSelector('.term-card >> text=终端你好');
    assert.equal(await page.inputValue('#input'), '');
    assert.equal(await page.isVisible('#shellTag'), false, 'no terminal tag on an empty input');
    assert.ok(!(await page.$eval('#composer', (f) => f.classList.contains('shell'))));
    await snapWide(page, 'shell-line');
  });

  test('"!" gets its space again on the line after a sent one whose space was taken out', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await idle(sid);
    await page.evaluate((h) => { location.hash = h; }, `#${sid}`);
    await page.fill('#input', '');
    await page.focus('#input');
    const steps = [
      // keys typed, the input after them
      [['!'], '! '],
      [['Backspace'], '!'],
      [['e', 'c', 'h', 'o', ' ', 'x'], '!echo x'],
    ];
    for (const [keys, want] of steps) {
      for (const k of keys) await page.keyboard.press(k);
      assert.equal(await page.inputValue('#input'), want, keys.join(''));
    }
    const cards = await page.locator('.term-card').count();
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => document.querySelectorAll('.term-card').length > n, cards);
    assert.equal(await page.inputValue('#input'), '');
    await page.keyboard.press('!');
    assert.equal(await page.inputValue('#input'), '! ', 'the emptied input takes the space again');
    await page.fill('#input', '');
  });

  test('files dragged onto the pane: the drop card says where they go; a folder is skipped with its tip, the file goes up', async (t) => {
    if (!sid) return t.skip('no session');
    await page.evaluate((h) => { location.hash = h; }, `#${sid}`);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, sid);
    await page.fill('#input', '');
    const dir = path.join(svc.home, 'uploads', sid);
    const before = fs.existsSync(dir) ? fs.readdirSync(dir) : [];
    // A dropped folder reaches the page as Chromium hands it over on Linux:
    // a file of no type, of its directory's size, whose entry is a directory.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['拖进来的笔记\n'], 'dropped.txt', { type: 'text/plain' }));
      dt.items.add(new File([new Uint8Array(4096)], 'src'));
      const own = DataTransferItem.prototype.webkitGetAsEntry;
      DataTransferItem.prototype.webkitGetAsEntry = function () {
        const f = this.getAsFile();
        return f?.name === 'src' ? { isDirectory: true, isFile: false, name: 'src' } : own.call(this);
      };
      window.__drop = dt;
      const at = document.querySelector('#thread');
      at.dispatchEvent(new DragEvent('dragenter', { bubbles: true, dataTransfer: dt }));
    });
    assert.equal(await page.isVisible('#dropCard'), true);
    assert.equal(await page.textContent('#dropNote'), '松开添加到当前会话');
    await snap(page, 'composer-drop-card');
    await page.evaluate(() => document.querySelector('#thread').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: window.__drop })));
    assert.equal(await page.isVisible('#dropCard'), false);
    await page.waitForFunction(() => /文件夹请压缩为 ZIP 后上传/.test(document.querySelector('#toast')?.textContent || ''));
    await until(() => fs.existsSync(dir) && fs.readdirSync(dir).length === before.length + 1, 'the dropped file on the host');
    assert.match(fs.readdirSync(dir).filter((f) => !before.includes(f))[0], /-dropped\.txt$/);
    const value = await page.inputValue('#input');
    assert.match(value, /\[\u2007{3}dropped\.txt\]/);
    assert.doesNotMatch(value, /src/, 'no token for the folder');
    await page.waitForSelector('.input-marks .tok.file.done');
    await snap(page, 'composer-dropped');
    await page.fill('#input', '');
  });

  test('the "/" list asks the agent again for its commands once the last answer is over a minute old', async (t) => {
    if (!sid) return t.skip('no session');
    await idle(sid);
    const { ctx, page: p } = await pairedPage(browser, svc, { viewport: WIDE });
    try {
      await p.clock.install();
      await p.reload();
      await p.waitForFunction(() => document.documentElement.dataset.live === 'open');
      const asked = [];
      p.on('request', (r) => { if (new URL(r.url()).pathname.endsWith(`/sessions/${sid}/commands`)) asked.push(Date.now()); });
      await p.evaluate((h) => { location.hash = h; }, `#${sid}`);
      await p.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
      const listed = async () => {
        await p.fill('#input', '/');
        await p.waitForSelector('.assist-row[data-name="model"]');
        await p.fill('#input', '');
      };
      await listed();
      await p.waitForTimeout(300);
      const fresh = asked.length;
      assert.ok(fresh > 0, 'the commands were read');
      await listed();
      assert.equal(asked.length, fresh, 'a fresh list is not read again');
      await p.clock.fastForward(61000);
      await p.waitForTimeout(300);
      const before = asked.length;
      await listed();
      await until(async () => asked.length > before, 'the commands read again');
    } finally {
      await ctx.close();
    }
  });

  test('the effort command opens the picker on its slider; the arrow keys move the effort', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await idle(sid);
    await page.evaluate((h) => { location.hash = h; }, `#${sid}`);
    const cmds = await page.evaluate((s) => fetch(`/h/1/api/sessions/${s}/commands`).then((r) => r.json()), sid);
    const levels = (cmds.commands || []).find((c) => c.name === 'effort')?.options?.map((o) => o.value) || [];
    assert.ok(levels.length > 1, 'the agent offers effort levels');
    const before = (await rowOf(sid)).usage.effort;
    const want = levels[(levels.indexOf(before) + 1) % levels.length] === levels[0] ? levels[levels.indexOf(before) - 1] : levels[levels.indexOf(before) + 1];
    const key = levels.indexOf(want) > levels.indexOf(before) ? 'ArrowRight' : 'ArrowLeft';
    await page.fill('#input', '/effort');
    await page.waitForSelector('.assist-row[data-name="effort"]');
    await page.press('#input', 'Enter');
    await page.waitForFunction(() => document.activeElement?.classList.contains('effort-bar'));
    assert.equal(await page.$eval('.effort-bar', (b) => b.getAttribute('role')), 'slider');
    await page.keyboard.press(key);
    await until(async () => (await rowOf(sid)).usage.effort === want, `the effort ${want}`);
  });

  test('a send the service refuses late gives its text back: after moving to another session, or with new text typed', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.keyboard.press('Escape');
    const other = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '旁边的会话'])).trim();
    const open = async (id) => {
      await page.evaluate((h) => { location.hash = h; }, `#${encodeURIComponent(id)}`);
      await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, id);
    };
    const cases = [
      // what the user does while the send is out, what the input then holds
      { name: 'moved away and back', meanwhile: async () => { await open(other); }, back: () => open(sid), expect: ['先发出去的话'] },
      { name: 'typed on', meanwhile: () => page.fill('#input', '接着写的话'), back: async () => {}, expect: ['先发出去的话', '接着写的话'] },
    ];
    for (const c of cases) {
      await open(sid);
      await page.fill('#input', '');
      let release;
      const held = new Promise((r) => { release = r; });
      await page.route('**/api/sessions/*/send', async (r) => { await held; await r.fulfill({ status: 500, json: { error: '服务暂时不可用' } }); });
      try {
        // The last case's notice may still show: this case waits for its own.
        await page.evaluate(() => { document.querySelector('#toast')?.classList.remove('show'); });
        await page.fill('#input', '先发出去的话');
        await page.press('#input', 'Enter');
        await page.waitForFunction(() => document.querySelector('#input').value === '');
        await c.meanwhile();
        release();
        await page.waitForFunction(() => /无法发送消息/.test(document.querySelector('#toast.show')?.textContent || ''));
        await c.back();
        await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
        const shown = await page.inputValue('#input');
        for (const want of c.expect) assert.ok(shown.includes(want), `${c.name}: "${want}" in "${shown}"`);
        // Kept over a reload too.
        await page.waitForFunction(([s, w]) => w.every((x) => (JSON.parse(localStorage.getItem('vesk.drafts') || '{}')[s] || '').includes(x)), [sid, c.expect]);
      } finally {
        await page.unroute('**/api/sessions/*/send');
      }
    }
    await snapWide(page, 'composer-send-given-back');
    await page.fill('#input', '');
  });

  test('a command sent at once that the service refuses comes back into the input', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await idle(sid);
    await page.evaluate((h) => { location.hash = h; }, `#${sid}`);
    await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
    const cases = [
      // how the command is sent
      { name: 'picked from the list', send: async () => { await page.fill('#input', '/comp'); await page.click('.assist-row[data-name="compact"]'); } },
      { name: 'its full name and Enter', send: async () => { await page.fill('#input', '/compact'); await page.waitForSelector('.assist-row[data-name="compact"]'); await page.press('#input', 'Enter'); } },
    ];
    for (const c of cases) {
      await page.fill('#input', '');
      const sent = [];
      await page.route('**/api/sessions/*/send', (r) => { sent.push(r.request().postDataJSON()); return r.fulfill({ status: 500, json: { error: '服务暂时不可用' } }); });
      try {
        await page.evaluate(() => { document.querySelector('#toast')?.classList.remove('show'); });
        await c.send();
        await page.waitForFunction(() => /无法发送消息/.test(document.querySelector('#toast.show')?.textContent || ''));
        await page.waitForFunction(() => !document.querySelector('.bubble.pending'));
        assert.deepEqual(sent, [{ text: '/compact' }], c.name);
        assert.equal(await page.inputValue('#input'), '/compact', c.name);
      } finally {
        await page.unroute('**/api/sessions/*/send');
      }
    }
    await snapWide(page, 'composer-command-given-back');
    await page.keyboard.press('Escape');
    await page.fill('#input', '');
  });

  test('an empty slot of a split keeps its own draft: the new-session page and the slot never share theirs', async (t) => {
    if (!sid) return t.skip('no session');
    await page.setViewportSize(WIDE);
    await page.evaluate((h) => { location.hash = h; }, `#${encodeURIComponent(sid)}`);
    await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
    const panesShown = '#splitPanes > .session-pane:not([hidden])';
    const inputs = () => page.evaluate((sel) => [...document.querySelectorAll(sel)].map((p) => p.querySelector('[data-ref="input"]')?.value ?? null), panesShown);
    try {
      // Text typed on the new-session page first: a slot made later starts empty.
      await page.evaluate(() => { location.hash = '#new'; });
      await page.waitForFunction(() => document.querySelector('#input')?.dataset.sid === 'new');
      await page.fill('#input', '页上的草稿');
      await page.waitForTimeout(400);
      await page.evaluate((h) => { location.hash = h; }, `#${encodeURIComponent(sid)}`);
      await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
      assert.equal(await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('2')), true);
      await until(async () => (await inputs()).length === 2, 'two panes');
      const slot = page.locator(`${panesShown}:has(.empty-slot)`);
      await slot.locator('.empty-slot').waitFor();
      const slotInput = slot.locator('[data-ref="input"]');
      assert.equal(await slotInput.inputValue(), '', 'the slot does not start with the page\'s draft');
      // Text typed into the slot stays with the slot: the page keeps its own.
      await slotInput.fill('槽里的草稿');
      await page.waitForTimeout(400);
      await snapWide(page, 'composer-slot-draft');
      // The slot closed, the other pane opens the page.
      await page.evaluate(async () => (await import('/panes/split.js')).closePaneSlot(1));
      await until(async () => (await inputs()).length === 1, 'one pane');
      await page.evaluate((h) => { location.hash = h; }, `#${encodeURIComponent(sid)}`);
      await page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, sid);
      await page.evaluate(() => { location.hash = '#new'; });
      await page.waitForFunction(() => document.querySelector('#input')?.dataset.sid === 'new');
      assert.equal(await page.inputValue('#input'), '页上的草稿');
    } finally {
      await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
      await page.evaluate(() => { location.hash = '#new'; });
      await page.fill('#input', '');
      await page.evaluate((h) => { location.hash = h; }, `#${encodeURIComponent(sid)}`);
    }
  });
});
