// The host's own desktop shell (its bridge played by the stub) attaching
// the computer's own files to a session of Claude Code on this host: paths,
// never copies, from the shell's file dialog, a drop, the clipboard's files
// and a pasted picture, all reaching the agent's message; and the folder
// pickers opening the shell's folder dialog.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { gradientPng } from './pictures.mjs';
import { DESKTOP, pairedPage, snap, until } from './service.mjs';

const stub = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'win_shell_stub.js'), 'utf8');
let api, svc, browser, ctx, page, folder, sid;
const native = { pickFiles: [], clipboardFiles: [], pickFolder: null, asked: [], read: null };

before(async () => {
  ({ api, svc, browser } = await startClaudeStack());
  if (!api) return;
  await api.setDefault({ blocks: [{ text: '收到。' }] });
  folder = fs.realpathSync(api.workFolder('shell'));
  const made = await svc.admin('POST', '/api/sessions', { workspace: folder, agent: 'claude', name: '壳里的会话' });
  assert.equal(made.status, 200, JSON.stringify(made.json));
  sid = made.json.session;
  ctx = await browser.newContext({ viewport: DESKTOP });
  page = await ctx.newPage();
  await page.exposeFunction('__nativeAct', async (msg) => {
    native.asked.push(msg.act);
    switch (msg.act) {
      case 'pairCode': return [true, await svc.code()];
      case 'pickFiles': return [true, JSON.stringify(native.pickFiles)];
      case 'clipboardFiles': return [true, JSON.stringify(native.clipboardFiles)];
      case 'pickFolder': {
        const v = await native.pickFolder;
        return v instanceof Error ? [false, v.message] : [true, v];
      }
      case 'readAttachFile': return native.read(msg);
      default: return [true, null];
    }
  });
  await page.addInitScript({ content: `localStorage.setItem('vesk.checked', '1');\n${stub}` });
  await page.goto(`${svc.base}/pair.html`);
  await page.waitForURL(`${svc.base}/`);
  await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
});
after(async () => { await ctx?.close(); await stopClaudeStack({ api, svc, browser }); });

const items = (id) => page.evaluate((s) => fetch(`/h/1/api/sessions/${encodeURIComponent(s)}/items`).then((r) => r.json()), id);
// The user messages the agent sent to the model, as JSON texts.
const asked = async () => (await api.requests()).flatMap((r) => (r.body?.messages || []).filter((m) => m.role === 'user')).map((m) => JSON.stringify(m));
const entry = (p, dir = false) => ({ path: p, name: path.basename(p), dir });
const inputText = () => page.inputValue('#input');

describe('attachments in the host\'s own shell', { skip: !process.env.VESK_FAKE_MESSAGES && 'no fake Messages API runner' }, () => {
  test('picked, dropped, copied and pasted: the paths reach the agent, nothing is uploaded', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const picked = path.join(folder, 'notes.txt');
    const dropped = path.join(folder, 'drop me.md');
    const docs = path.join(folder, 'docs');
    fs.writeFileSync(picked, 'picked words\n');
    fs.writeFileSync(dropped, 'dropped words\n');
    fs.mkdirSync(docs, { recursive: true });
    await page.evaluate((id) => { location.hash = `#${id}`; }, sid);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, sid);
    await page.fill('#input', '看这些 ');

    // "+" opens the shell's dialog straight away, no menu.
    native.pickFiles = [entry(picked)];
    await page.click('#clip');
    await until(async () => (await inputText()).includes('notes.txt]'), 'the picked file\'s token');
    assert.equal(await page.isVisible('.attach-item'), false, 'no picker menu in the shell');

    // A drop: the card over the pane while files hover, then the shell's entries.
    const box = await page.locator('#thread').boundingBox();
    const at = [box.x + box.width / 2, box.y + box.height / 2];
    await page.evaluate(([x, y]) => window.__veskDrag(true, x, y), at);
    assert.equal(await page.textContent('#dropNote'), '松开以添加附件');
    await snap(page, 'shell-drop-card');
    await page.evaluate(([x, y, e]) => { window.__veskDrag(false); window.__veskDrop(e, x, y); }, [...at, [entry(dropped), entry(docs, true)]]);
    assert.equal(await page.isVisible('#dropCard'), false);
    await until(async () => (await inputText()).includes('docs/]'), 'the dropped folder\'s token');

    // Files copied in a file manager reach the page as a URI list.
    native.clipboardFiles = [entry(picked)];
    await page.focus('#input');
    await page.keyboard.press('End');
    const before = await inputText();
    await page.evaluate((uri) => {
      const dt = new DataTransfer();
      dt.setData('text/uri-list', uri);
      document.querySelector('#input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, `file://${picked}`);
    await until(async () => (await inputText()).length > before.length, 'the clipboard\'s file');
    assert.equal((await inputText()).split('notes.txt]').length, 3, 'the same path keeps its token');

    // A picture on the clipboard (no files there) is saved by the service
    // and goes as its path.
    native.clipboardFiles = [];
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'image.png', { type: 'image/png' }));
      document.querySelector('#input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, gradientPng(40, 30).toString('base64'));
    await page.waitForSelector('.in-pic.pic.done img');
    assert.match(await inputText(), /图片 1\]/);
    assert.equal(fs.existsSync(path.join(svc.home, 'uploads', sid)), false, 'nothing went through uploads');
    await snap(page, 'shell-attached');

    await page.press('#input', 'Enter');
    await until(async () => {
      const said = (await items(sid)).items.filter((i) => i.kind === 'user').map((i) => i.text || '').join('\n');
      return said.includes(picked) && said.includes(docs);
    }, 'the paths in the stored message');
    await until(async () => (await asked()).some((m) => m.includes(picked) && m.includes(`${folder}/drop`) && m.includes(docs) && /"type":"image"/.test(m)),
      'the agent getting the files and the picture').catch(async (e) => { console.log('ASKED', (await asked()).filter((m) => m.includes('看这些')).join('\n').slice(0, 3000)); throw e; });
  });

  test('files read through the shell come in 4 MiB pieces that must agree on the size', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const bytes = Buffer.alloc(9 * 1024 * 1024 + 5);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 0xff;
    const reads = [];
    let size = bytes.length;
    native.read = (m) => {
      reads.push([m.offset, m.length, m.maxBytes]);
      const piece = bytes.subarray(m.offset, m.offset + m.length);
      return [true, { data: piece.toString('base64'), size, eof: m.offset + piece.length >= bytes.length }];
    };
    const read = () => page.evaluate(async () => {
      const { readShellFile } = await import('/composer/upload.js');
      try {
        const f = await readShellFile({ path: '/x/big.bin' }, 50 * 1024 * 1024);
        const b = new Uint8Array(await f.arrayBuffer());
        let sum = 0;
        for (let i = 0; i < b.length; i += 4099) sum = (sum + b[i] * i) % 1000003;
        return { name: f.name, size: f.size, sum };
      } catch (e) { return { error: e.message }; }
    });
    let sum = 0;
    for (let i = 0; i < bytes.length; i += 4099) sum = (sum + bytes[i] * i) % 1000003;
    assert.deepEqual(await read(), { name: 'big.bin', size: bytes.length, sum });
    const MiB4 = 4 * 1024 * 1024;
    assert.deepEqual(reads, [[0, MiB4, 50 * 1024 * 1024], [MiB4, MiB4, 50 * 1024 * 1024], [2 * MiB4, MiB4, 50 * 1024 * 1024]]);
    // A file that grew while it was read is not taken.
    reads.length = 0;
    native.read = (m) => {
      const r = [true, { data: bytes.subarray(m.offset, m.offset + m.length).toString('base64'), size, eof: false }];
      size += 1;
      return r;
    };
    assert.equal((await read()).error, '读取附件失败，请重试');
    size = bytes.length;
  });

  test('the drop card names the pane in a split layout', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.click('#splitBtn');
    await page.click('text=左右 2 分');
    await page.waitForFunction(() => document.querySelectorAll('.session-pane').length === 2);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    // The session's pane (the split may have moved it).
    const pane = page.locator('.session-pane', { has: page.locator('.title', { hasText: '壳里的会话' }) });
    const box = await pane.locator('.thread').boundingBox();
    await page.evaluate(([x, y]) => window.__veskDrag(true, x, y), [box.x + box.width / 2, box.y + box.height / 2]);
    assert.equal(await pane.locator('.drop-card').textContent(), '松开添加到「壳里的会话」');
    assert.equal(await page.locator('.drop-card:visible').count(), 1, 'only the pane under the pointer');
    await snap(page, 'shell-drop-card-split');
    await page.evaluate(() => window.__veskDrag(false));
    assert.equal(await page.locator('.drop-card:visible').count(), 0);
    await page.locator('[data-ref="splitBtn"]:visible').first().click();
    await page.click('text=单屏');
    // One pane is shown again (the split's new-session slot may be the one kept); the
    // next cases start from the session itself.
    await page.waitForFunction(() => [...document.querySelectorAll('.session-pane')]
      .filter((e) => getComputedStyle(e).display !== 'none').length === 1);
    await page.evaluate((id) => { location.hash = `#${id}`; }, sid);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, sid);
  });

  test('a long text pasted goes as a file of the service\'s paste folder', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.fill('#input', '');
    const long = Array.from({ length: 250 }, (_, i) => `第 ${i} 行`).join('\n');
    await page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', text);
      document.querySelector('#input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, long);
    await until(async () => /\[\u2007+[^\]]+\.txt\]/.test(await inputText()), 'the pasted text\'s token');
    assert.equal((await inputText()).includes('第 3 行'), false);
  });

  test('copied tokens are adopted by another session of the host', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const made = await svc.admin('POST', '/api/sessions', { workspace: folder, agent: 'claude', name: '另一个会话' });
    const other = made.json.session;
    const picked = path.join(folder, 'notes.txt');
    native.pickFiles = [entry(picked)];
    await page.fill('#input', '甲 ');
    await page.click('#clip');
    await until(async () => (await inputText()).includes('notes.txt]'), 'the token');
    const clip = await page.evaluate(() => {
      const input = document.querySelector('#input');
      input.setSelectionRange(0, input.value.length);
      const dt = new DataTransfer();
      input.dispatchEvent(new ClipboardEvent('cut', { clipboardData: dt, bubbles: true, cancelable: true }));
      return { plain: dt.getData('text/plain'), own: dt.getData('application/x-vesk-refs'), left: input.value };
    });
    assert.equal(clip.plain.trim(), `甲 ${picked}`);
    assert.equal(clip.left, '', 'cut takes the selection out');
    await page.evaluate((id) => { location.hash = `#${id}`; }, other);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, other);
    await page.evaluate((c) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', c.plain);
      dt.setData('application/x-vesk-refs', c.own);
      document.querySelector('#input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, clip);
    await until(async () => (await inputText()).includes('notes.txt]'), 'the adopted token');
    await page.press('#input', 'Enter');
    await until(async () => (await items(other)).items.some((i) => i.kind === 'user' && (i.text || '').includes(picked)), 'the path sent from the other session');
  });

  test('the group sheet\'s other folder opens the shell\'s folder dialog, and falls back when it cannot', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const pick = path.join(folder, 'docs');
    await page.evaluate(async () => (await import('/side/group_sheets.js')).openGroupNewSheet({ slot: 1 }));
    native.pickFolder = pick;
    await page.click('[data-act="other-folder"]');
    await page.waitForSelector(`.gs-folder[data-folder="docs"].on`);
    native.pickFolder = new Error('没有可用的对话框');
    await page.click('[data-act="other-folder"]');
    await page.waitForSelector('.toast.show', { timeout: 5000 }).catch(() => {});
    assert.match(await page.textContent('#toast'), /无法打开系统选择窗口/);
    await page.waitForSelector('#sheetCard .folder-picker');
    await page.evaluate(async () => (await import('/sheets/sheet.js')).closeSheet());
    await page.waitForSelector('#sheetCard .folder-picker', { state: 'detached' });
  });

  test('the new session\'s other folder waits on the shell\'s dialog and takes its folder', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.evaluate(() => { location.hash = '#new'; });
    await page.click('.ctx-btn.folder');
    let release;
    native.pickFolder = new Promise((r) => { release = r; });
    await page.click('.picker-row.other');
    await page.waitForSelector('.picker-row.other:disabled:text("正在打开资源管理器…")');
    const other = path.join(folder, 'docs');
    release(other);
    await until(async () => (await page.textContent('.ctx-btn.folder')) === 'docs', 'the dialog\'s folder chosen');
    assert.equal(await page.isVisible('.picker-crumbs'), false, 'the page\'s own browser never opened');
  });

  test('in a browser, tokens copied from another session are sent again from the source\'s host', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const mk = async (name) => (await svc.admin('POST', '/api/sessions', { workspace: folder, agent: 'claude', name })).json.session;
    const from = await mk('源会话');
    const to = await mk('目标会话');
    const b = await pairedPage(browser, svc);
    const open = async (id) => {
      await b.page.evaluate((s) => { location.hash = `#${s}`; }, id);
      await b.page.waitForFunction((s) => document.querySelector('#input')?.dataset.sid === s, id);
    };
    await open(from);
    await b.page.click('#clip');
    const [files] = await Promise.all([b.page.waitForEvent('filechooser'), b.page.click('.attach-item[data-kind="file"]')]);
    await files.setFiles({ name: 'plan.txt', mimeType: 'text/plain', buffer: Buffer.from('the plan\n') });
    await until(async () => fs.existsSync(path.join(svc.home, 'uploads', from)) && fs.readdirSync(path.join(svc.home, 'uploads', from)).length === 1, 'the upload');
    await b.page.waitForFunction(() => !document.querySelector('.tok.uploading'));
    const clip = await b.page.evaluate(() => {
      const input = document.querySelector('#input');
      input.setSelectionRange(0, input.value.length);
      const dt = new DataTransfer();
      input.dispatchEvent(new ClipboardEvent('copy', { clipboardData: dt, bubbles: true, cancelable: true }));
      return { plain: dt.getData('text/plain'), own: dt.getData('application/x-vesk-refs') };
    });
    await open(to);
    await b.page.evaluate((c) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', c.plain);
      dt.setData('application/x-vesk-refs', c.own);
      document.querySelector('#input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, clip);
    await until(async () => fs.existsSync(path.join(svc.home, 'uploads', to)), 'the file sent again to the target session');
    const [copy] = fs.readdirSync(path.join(svc.home, 'uploads', to));
    assert.equal(fs.readFileSync(path.join(svc.home, 'uploads', to, copy), 'utf8'), 'the plan\n');
    assert.match(await b.page.inputValue('#input'), /plan\.txt\]/);
    await b.ctx.close();
  });
});
