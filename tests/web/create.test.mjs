// The new-session canvas beyond its first message: choosing (and making) a
// group, starting a child session from its parent, the choices and the model
// picker as phone sheets, and content shared into a session or a new one.
// Each outcome is read back from the service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { gradientPng } from './pictures.mjs';
import { PHONE, newCanvasReady, pairedPage, shots, snap, snapWide, until } from './service.mjs';

// A 1×1 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

let api, svc, browser, page, errors, folder, parent;

before(async () => {
  ({ api, svc, browser } = await startClaudeStack());
  if (!api) return;
  await api.setDefault({ blocks: [{ text: '收到。' }] });
  folder = fs.realpathSync(api.workFolder('create'));
  parent = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '父会话'])).trim();
  ({ page, errors } = await pairedPage(browser, svc));
});
after(() => stopClaudeStack({ api, svc, browser }));

const sessions = async (p = page) => (await p.evaluate(() => fetch('/h/1/api/sessions').then((r) => r.json()))).sessions;
const items = (id, p = page) => p.evaluate((s) => fetch(`/h/1/api/sessions/${encodeURIComponent(s)}/items`).then((r) => r.json()), id);
// The session the page made: once the pane shows it, and its turn is over.
async function newRow(before, p = page) {
  const id = await until(async () => {
    const h = decodeURIComponent(await p.evaluate(() => location.hash.slice(1)));
    return h && h !== 'new' && !h.startsWith('creating:') && !before.includes(h) && h;
  }, 'the pane on the new session');
  return until(async () => (await sessions(p)).find((r) => r.session === id && r.status === 'idle'), `${id} idle`, 30000);
}
// A picture into the input through the "+" menu's album.
async function attachPicture(p = page, name = 'back.png') {
  await p.click('#clip');
  const [chooser] = await Promise.all([p.waitForEvent('filechooser'), p.click('.attach-item[data-kind="album"]')]);
  await chooser.setFiles({ name, mimeType: 'image/png', buffer: gradientPng(40, 30) });
  await p.waitForSelector('.in-pic.pic img');
}
// As a host lists new sessions whose agent asks whether to trust their folder.
const listTrust = (list, p = page) => p.evaluate(async (l) => {
  const hosts = await import('/hosts/hosts.js');
  hosts.patchHostRaw(hosts.rootSlot(), (raw) => ({ ...raw, trust: l }));
  (await import('/core/bus.js')).call('live.applyOverview', hosts.mergedOverview());
}, list);
// The side bar at both sizes: on a phone it is the drawer, opened for the shot.
async function sideShots(name, p = page) {
  await snapWide(p, name, { phone: (x) => x.evaluate(async () => (await import('/ui/ui.js')).setMenu(true, { instant: true })) });
  await p.evaluate(async () => (await import('/ui/ui.js')).setMenu(false, { instant: true }));
}
const cap = (p, name, ...args) => p.evaluate(([n, a]) => import('/core/bus.js').then((b) => b.call(n, ...a)), [name, args]);
async function toCanvas(p = page) {
  await p.evaluate(() => { location.hash = '#new'; });
  await newCanvasReady(p);
}

describe('creating sessions', { skip: !process.env.VESK_FAKE_MESSAGES && 'no fake Messages API runner' }, () => {
  test('a group made from the chooser is picked and the session goes into it', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await toCanvas();
    await page.waitForFunction((f) => document.querySelector('.ctx-btn.folder')?.title === f, folder);
    assert.equal(await page.textContent('.ctx-btn.group'), '未分类');
    await page.click('.ctx-btn.group');
    await page.click('.new-pop .picker-row[data-group="+"]');
    await page.fill('.group-new input', '试验分类');
    await page.press('.group-new input', 'Enter');
    await page.waitForSelector('text=已新建并选中「试验分类」');
    await page.waitForFunction(() => document.querySelector('.ctx-btn.group')?.textContent === '试验分类');
    const had = (await sessions()).map((r) => r.session);
    await page.fill('#input', '放进分类的会话');
    await page.press('#input', 'Enter');
    const row = await newRow(had);
    assert.equal(row.group, '试验分类');
    assert.equal(row.workspace, folder);
    // Back on the canvas the one-shot choice is gone; the folder's group is not bound.
    await toCanvas();
    assert.equal(await page.textContent('.ctx-btn.group'), '未分类');
  });

  test('a picture in the first message of a new session goes up with it and shows in its bubbles', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await toCanvas();
    await page.waitForFunction((f) => document.querySelector('.ctx-btn.folder')?.title === f, folder);
    await page.fill('#input', '新会话的图 ');
    await page.click('#clip');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
    await chooser.setFiles({ name: 'first.png', mimeType: 'image/png', buffer: gradientPng(48, 32) });
    await page.waitForSelector('.in-pic.pic img');
    // What the thread draws meanwhile: the picture, never its token's text.
    await page.evaluate(() => {
      window.__drawn = [];
      window.__drawWatch = new MutationObserver(() => {
        const t = document.querySelector('#thread');
        window.__drawn.push({ token: t.textContent.includes('\u2007'), pics: t.querySelectorAll('.bubble .pic-card img').length });
      });
      window.__drawWatch.observe(document.querySelector('#thread'), { childList: true, subtree: true, characterData: true });
    });
    const had = (await sessions()).map((r) => r.session);
    // The session is made late, so its creating state can be looked at.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/h/1/api/sessions', async (r) => { if (r.request().method() === 'POST') await held; await r.continue().catch(() => {}); });
    await page.press('#input', 'Enter');
    await page.waitForSelector('.new-creating .bubble .pic-card[data-state="done"] img');
    // Its title has the words only; the input is empty, pills and pictures too.
    assert.equal(await page.textContent('#title'), '新会话的图');
    assert.equal(await page.locator('.input-marks .tok, .in-pic:visible').count(), 0);
    // Desktop and phone size: the layout redrawn meanwhile keeps the pane on it.
    await snap(page, 'create-first-picture-creating');
    assert.match(decodeURIComponent(await page.evaluate(() => location.hash)), /^#creating:/);
    release();
    const row = await newRow(had);
    await page.unroute('**/h/1/api/sessions');
    const said = page.locator('#thread .said', { hasText: '新会话的图' });
    await said.locator('.pic-card[data-state="done"] img').waitFor();
    const drawn = await page.evaluate(() => { window.__drawWatch.disconnect(); return window.__drawn; });
    assert.deepEqual(drawn.filter((d) => d.token), [], 'no token text in the thread');
    assert.ok(drawn.some((d) => d.pics > 0));
    const user = (await items(row.session)).items.find((i) => i.kind === 'user');
    assert.equal(user.text, '新会话的图');
    assert.equal(user.images || user.pics?.length, 1, 'the picture reached the agent');
    assert.ok(fs.readdirSync(path.join(svc.home, 'uploads', row.session)).some((f) => f.endsWith('-first.png')));
    assert.deepEqual(await said.locator('.pic-card img').evaluate((img) => [img.naturalWidth, img.naturalHeight]), [48, 32]);
    await snap(page, 'create-first-picture');
    assert.deepEqual(errors, []);
  });

  test('a child session starts from its parent and the chip can be cleared', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const p = (await sessions()).find((r) => r.session === parent);
    assert.ok(p, 'the parent session is listed');
    await cap(page, 'create.openNewSubsession', p);
    await page.waitForSelector('.ctx-btn.parent');
    assert.match(await page.textContent('.ctx-btn.parent'), /父会话/);
    assert.equal(await page.locator('.ctx-btn.group').count(), 0, 'no group for a child session');
    await page.click('.ctx-clear');
    await page.waitForSelector('.ctx-btn.group');
    await cap(page, 'create.openNewSubsession', p);
    await page.waitForSelector('.ctx-btn.parent');
    const had = (await sessions()).map((r) => r.session);
    await page.fill('#input', '子会话的第一句');
    await page.press('#input', 'Enter');
    const row = await newRow(had);
    assert.equal(row.parent, parent);
    assert.equal(row.workspace, folder);
  });

  test('the model picker has a tab per agent, and one that cannot start explains why', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await toCanvas();
    // A second agent on this host that is not signed in.
    await page.evaluate(async () => {
      const [b, c] = await Promise.all([import('/core/bus.js'), import('/create/create.js')]);
      const other = { kind: 'codex', name: 'Codex', canCreate: false, cantCreateWhy: '尚未登录，登录后即可使用', caps: {},
        models: [{ value: 'gpt-5', label: 'GPT-5' }], efforts: [], model: 'gpt-5', effort: '' };
      b.provide('create.newModelGroups', (p) => {
        const real = c.newModelGroups(typeof p === 'number' ? p : c.newHost(p));
        return real && [...real, other];
      });
    });
    try {
      await page.click('#model');
      await page.waitForSelector('.model-menu .model-tab-btn[data-kind="codex"]');
      assert.equal(await page.getAttribute('.model-tab-btn.on', 'data-kind'), 'claude', 'the tab of the current pick comes first');
      await page.keyboard.press('ArrowRight');
      await page.waitForSelector('.model-tab-btn.on[data-kind="codex"]');
      assert.match(await page.textContent('.model-bar'), /尚未登录，登录后即可使用.*去登录/);
      await page.click('.model-row[data-value="gpt-5"]', { force: true });  // it only looks disabled
      await page.waitForSelector('text=请先点击上方「去登录」完成登录');
      assert.equal((await cap(page, 'create.newPick')).agent, 'claude', 'the pick stays');
      await page.keyboard.press('ArrowLeft');
      await page.waitForSelector('.model-tab-btn.on[data-kind="claude"]');
      await page.click('.model-row[data-value="haiku"]');
      assert.equal((await cap(page, 'create.newPick')).model, 'haiku');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.model-menu', { state: 'detached' });
    } finally {
      await page.evaluate(async () => {
        const b = await import('/core/bus.js');
        const c = await import('/create/create.js');
        b.provide('create.newModelGroups', (p) => c.newModelGroups(typeof p === 'number' ? p : c.newHost(p)));
      });
    }
  });

  test('on a phone the choices and the model picker open as sheets', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const phone = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    try {
      await toCanvas(phone.page);
      const sheet = async (kind) => {
        await phone.page.waitForSelector(`#sheet:not([hidden]) .sheet-card[data-kind="${kind}"]`);
        // Screenshots after the sheet's entry animation.
        await phone.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      };
      await phone.page.click('.ctx-btn.folder');
      await sheet('new-folder');
      await phone.page.waitForSelector(`.sheet-card .picker-row[data-path="${folder}"]`);
      fs.mkdirSync(shots, { recursive: true });
      await phone.page.screenshot({ path: path.join(shots, 'create-folder-sheet-phone.png') });
      await phone.page.click(`.sheet-card .picker-row[data-path="${folder}"]`);
      await phone.page.waitForSelector('#sheet', { state: 'hidden' });
      await phone.page.click('.ctx-btn.group');
      await sheet('new-group');
      await phone.page.screenshot({ path: path.join(shots, 'create-group-sheet-phone.png') });
      await phone.page.click('.sheet-card .picker-row[data-group=""]');
      await phone.page.waitForSelector('#sheet', { state: 'hidden' });
      await phone.page.click('#model');
      await sheet('model');
      await phone.page.waitForSelector('.model-sheet .model-row');
      await phone.page.screenshot({ path: path.join(shots, 'create-model-sheet-phone.png') });
      await phone.page.click('.sheet-close');
      // The composer of a session at phone size, with a pill in its text.
      await phone.page.evaluate((id) => { location.hash = `#${id}`; }, parent);
      await phone.page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, parent);
      await phone.page.click('#model');
      await sheet('model');
      await phone.page.waitForSelector('.model-sheet .model-row.on');
      await phone.page.screenshot({ path: path.join(shots, 'composer-model-sheet-phone.png') });
      await phone.page.click('.sheet-close');
      await phone.page.screenshot({ path: path.join(shots, 'composer-phone.png') });
      assert.deepEqual(phone.errors, []);
    } finally {
      await phone.page.context().close();
    }
  });

  test('shared content goes to a chosen session, or into a new one', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.evaluate((id) => { location.hash = `#${id}`; }, parent);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, parent);
    const many = Array.from({ length: 11 }, (_, i) => ({ name: `p${i}.png`, mime: 'image/png', kind: 'image', dataUrl: `data:image/png;base64,${PNG}` }));
    await page.evaluate((items) => window.__veskReceiveShare({ shareId: 's-1', items, text: '看看这些' }), many);
    await page.waitForSelector('text=单次最多发送 10 个附件');
    await page.waitForSelector('.share-sheet');
    assert.equal(await page.locator('.share-item').count(), 10);
    // A second share replaces the first while the sheet is open.
    await page.evaluate((png) => window.__veskReceiveShare({ shareId: 's-2', text: '一段文字',
      items: [{ mime: 'image/png', kind: 'image', dataUrl: `data:image/png;base64,${png}` }], url: 'https://example.com/a' }), PNG);
    await page.waitForSelector('text=已更新为新的分享内容');
    assert.equal(await page.locator('.share-item').count(), 1);
    assert.equal(await page.textContent('.share-row.on .share-row-title'), '父会话', 'the session shown is the default target');
    await snap(page, 'share-sheet');
    await page.fill('.share-note', '附言在前');
    await page.click('.share-send');
    await page.waitForSelector('text=已发送至「父会话」');
    const said = await until(async () => (await items(parent)).items.find((i) => i.kind === 'user' && /附言在前/.test(i.text || '')),
      'the shared message in the transcript');
    assert.match(said.text, /一段文字\nhttps:\/\/example\.com\/a/);
    assert.ok(said.images || said.pics?.length, 'the picture went with it');
    assert.equal(fs.readdirSync(path.join(svc.home, 'uploads', parent)).filter((f) => /图片 1\.(jpg|png)$/.test(f)).length, 1,
      'stored under its default name');
    // Text only, into a new session in the remembered folder.
    const had = (await sessions()).map((r) => r.session);
    await page.evaluate(() => window.__veskReceiveShare({ shareId: 's-3', text: '新会话里的分享' }));
    await page.click('.share-new-pick');
    await page.selectOption('.share-folder', folder);
    await page.click('.share-send');
    const row = await newRow(had);
    assert.equal(row.workspace, folder);
    await until(async () => (await items(row.session)).items.some((i) => i.kind === 'user' && i.text === '新会话里的分享'), 'the text in the new session');
    assert.deepEqual(errors, []);
  });

  test('while a share goes up the send button shows a ring that fills to at most 90 %', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.evaluate((id) => { location.hash = `#${id}`; }, parent);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, parent);
    let letGo;
    const gate = new Promise((r) => { letGo = r; });
    // Let go at the end; an unroute meanwhile has passed it on already.
    await page.route('**/upload*', async (r) => { await gate; await r.continue().catch(() => {}); });
    try {
      await page.evaluate((png) => window.__veskReceiveShare({ shareId: 's-ring', text: '圈在转',
        items: [{ name: 'ring.png', mime: 'image/png', kind: 'image', dataUrl: `data:image/png;base64,${png}` }] }), PNG);
      await page.waitForSelector('.share-sheet');
      await page.click('.share-send');
      const ring = page.locator('.share-send .share-ring[role=progressbar] svg .ring-fill');
      await ring.waitFor();
      const shown = await page.evaluate(() => {
        const bar = document.querySelector('.share-send .share-ring');
        const [arc, whole] = document.querySelector('.share-send .ring-fill').getAttribute('stroke-dasharray').split(' ').map(Number);
        return { now: Number(bar.getAttribute('aria-valuenow')), part: arc / whole, text: document.querySelector('.share-send').textContent };
      });
      assert.ok(shown.now <= 90 && shown.part <= 0.9 + 1e-9, JSON.stringify(shown));
      assert.equal(shown.text, '正在发送');
      await snap(page, 'share-sending');
    } finally {
      letGo();
    }
    await page.waitForSelector('text=已发送至「父会话」');
    await page.unroute('**/upload*');
    await until(async () => (await items(parent)).items.some((i) => i.kind === 'user' && /圈在转/.test(i.text || '')), 'the share in the transcript');
    assert.deepEqual(errors, []);
  });

  test('a share the shell holds when the page starts waits for the boot and goes to the session shown', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    // As a phone shell started by the system's share sheet: it keeps the
    // share until the page says it is dealt with.
    const stub = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-share-')), 'shell.js');
    fs.writeFileSync(stub, `window.veskShell = {
      takeIncomingShare: () => (localStorage.getItem('stub.dropped') ? null : JSON.stringify({ shareId: 'boot-1', text: '开机时带来的分享' })),
      clearIncomingShare: (id) => { localStorage.setItem('stub.dropped', id); },
    };`);
    const { ctx, page: p, errors: errs } = await pairedPage(browser, svc, { initScript: stub });
    try {
      await p.waitForSelector('.share-sheet', { timeout: 10000 });
      assert.equal(await p.locator('text=请先配对电脑后再发送分享内容').count(), 0);
      assert.equal(await p.textContent('.share-text'), '开机时带来的分享');
      const shown = await until(() => p.getAttribute('#input', 'data-sid'), 'the session opened at boot');
      assert.ok(shown && shown !== 'new', shown);
      assert.equal(await p.getAttribute('.share-row.on', 'data-session'), shown, 'the session shown is the target');
      await snap(p, 'share-at-boot');
      await p.click('#sheetCard .sheet-close');
      await until(() => p.evaluate(() => localStorage.getItem('stub.dropped')), 'the shell told to drop it');
      assert.deepEqual(errs, []);
    } finally {
      await ctx.close();
    }
  });

  // Wherever the first message fails, its text and picture come back where
  // the user looks: on the canvas, or in the session made for it.
  test('a failed create or first send gives back the draft and its picture, also after leaving the pane', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const refuse = (status, error, more = {}) => (r) => r.fulfill({ status, json: { error, ...more } });
    const cases = [
      { name: 'trust', url: '**/h/1/api/sessions', answer: refuse(409, '需要先信任文件夹', { trust: 4242 }), trust: true, back: 'canvas' },
      { name: 'create', url: '**/h/1/api/sessions', answer: refuse(500, '服务出错了'), toast: ['无法新建会话', '服务出错了'], back: 'canvas' },
      { name: 'problem', url: '**/h/1/api/sessions', back: 'session', toast: ['无法切换模型', '所选模型未生效'],
        answer: async (r) => { const res = await r.fetch(); await r.fulfill({ response: res, json: { ...(await res.json()), problem: '所选模型未生效' } }); } },
      { name: 'send', url: '**/h/1/api/sessions/*/send', answer: refuse(500, '发送出错了'), toast: ['无法发送消息', '发送出错了'], back: 'session' },
    ];
    for (const c of cases) {
      await toCanvas();
      await page.waitForFunction((f) => document.querySelector('.ctx-btn.folder')?.title === f, folder);
      await page.fill('#input', `还在吗 ${c.name} `);
      await attachPicture();
      const typed = await page.inputValue('#input');
      const had = (await sessions()).map((r) => r.session);
      if (c.trust) await listTrust([{ pid: 4242, folder: path.basename(folder), workspace: folder }]);
      await page.route(c.url, (r) => (r.request().method() === 'POST' ? c.answer(r) : r.continue()));
      try {
        await page.press('#input', 'Enter');
        if (c.trust) {
          await page.locator('.new-card.trust .trust-first', { hasText: `还在吗 ${c.name}` }).waitFor();
          await page.route('**/h/1/api/trust', (r) => r.fulfill({ json: { ok: true } }));
          await page.click('.trust-no');
          await page.waitForSelector('.greeting');
          await page.unroute('**/h/1/api/trust');
        } else {
          const toast = page.locator('#toast.show', { hasText: c.toast[0] });
          await toast.waitFor();
          assert.match(await toast.textContent(), new RegExp(c.toast[1]), c.name);
        }
      } finally {
        await page.unroute(c.url);
      }
      const sid = c.back === 'session' ? (await newRow(had)).session : 'new';
      const givenBack = async (when) => {
        await page.waitForFunction(([s, v]) => { const i = document.querySelector('#input'); return i?.dataset.sid === s && i.value === v; },
          [sid, typed], { timeout: 10000 }).catch(async () => {
          assert.fail(`${c.name} ${when}: the input reads ${JSON.stringify(await page.inputValue('#input'))}`);
        });
        await page.locator('.in-pic.pic img').waitFor({ timeout: 10000 }).catch(() => assert.fail(`${c.name} ${when}: no picture`));
        assert.equal(await page.locator('.in-pic.pic').count(), 1, `${c.name} ${when}: the picture`);
      };
      await givenBack('at once');
      if (c.name === 'send') await snapWide(page, 'create-send-failed-given-back');
      // Away to another session and back.
      await page.click(`#list [data-sid="${parent}"]`);
      await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, parent);
      if (sid === 'new') await toCanvas(); else await page.click(`#list [data-sid="${sid}"]`);
      await givenBack('after coming back');
      await page.fill('#input', '');
    }
    assert.deepEqual(errors, []);
  });

  test('the trust card a first send lands on stays when the layout is drawn again', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await toCanvas();
    await page.waitForFunction((f) => document.querySelector('.ctx-btn.folder')?.title === f, folder);
    await page.fill('#input', '转过手机还在');
    await listTrust([{ pid: 4250, folder: path.basename(folder), workspace: folder }]);
    await page.route('**/h/1/api/sessions', (r) => (r.request().method() === 'POST'
      ? r.fulfill({ status: 409, json: { error: '需要先信任文件夹', trust: 4250 } }) : r.continue()));
    const size = page.viewportSize();
    try {
      await page.press('#input', 'Enter');
      await page.locator('.new-card.trust .trust-first', { hasText: '转过手机还在' }).waitFor();
      // As a phone turned, or a window narrowed to a phone's width.
      await page.setViewportSize(PHONE);
      await page.waitForTimeout(400);
      await listTrust([{ pid: 4250, folder: path.basename(folder), workspace: folder }]);
      assert.equal(await page.evaluate(() => location.hash), '#trust-1-4250');
      assert.equal(await page.locator('.new-card.trust .trust-title').count(), 1, 'the trust card is still shown');
      await page.screenshot({ path: path.join(shots, 'create-trust-card-turned-phone.png') });
    } finally {
      await page.setViewportSize(size);
      await page.unroute('**/h/1/api/sessions');
      await listTrust([]);
    }
    await toCanvas();
    await page.fill('#input', '');
    assert.deepEqual(errors, []);
  });

  // The service makes the session at once and answers that its folder waits
  // for trust; trusting it hands the session over. A first message that went
  // with the create request is not sent a second time; one with a picture
  // (which never goes with it) is sent once trusted.
  test('trusting the folder starts the session with its first message, sent once', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const cases = [
      { name: 'text', text: '信任之后只说一次', prompt: true },
      { name: 'picture', text: '信任之后带图 ', picture: true, prompt: false },
    ];
    for (const [i, c] of cases.entries()) {
      const pid = 4260 + i;
      await toCanvas();
      await page.waitForFunction((f) => document.querySelector('.ctx-btn.folder')?.title === f, folder);
      await page.fill('#input', c.text);
      if (c.picture) await attachPicture(page, `trust-${c.name}.png`);
      await listTrust([{ pid, folder: path.basename(folder), workspace: folder }]);
      let made = null;
      let prompt = null;
      await page.route('**/h/1/api/sessions', async (r) => {
        if (r.request().method() !== 'POST') return r.continue();
        prompt = r.request().postDataJSON().prompt ?? null;
        made = (await (await r.fetch()).json()).session;
        await r.fulfill({ status: 409, json: { error: '需要先信任文件夹', trust: pid } });
      });
      const sends = [];
      await page.route('**/h/1/api/sessions/*/send', (r) => { sends.push(r.request().url()); return r.continue(); });
      try {
        await page.press('#input', 'Enter');
        // The overview that brings the new session brings the host's own (empty) trust list too.
        const card = page.locator('.new-card.trust .trust-first', { hasText: c.text.trim() });
        await until(async () => {
          if (made) await listTrust([{ pid, folder: path.basename(folder), workspace: folder }]);
          return (await card.count()) > 0;
        }, `${c.name}: the trust card`);
        assert.equal(prompt != null, c.prompt, `${c.name}: the text went with the create request`);
        if (i === 0) {
          await page.evaluate(async () => (await import('/ui/ui.js')).hideToast());
          await listTrust([{ pid, folder: path.basename(folder), workspace: folder }]);
          await snapWide(page, 'create-trust-card');
        }
        await page.route('**/h/1/api/trust', (r) => r.fulfill({ json: { ok: true, session: made } }));
        // Listed again and answered at once: the next overview empties the list.
        await until(async () => {
          await listTrust([{ pid, folder: path.basename(folder), workspace: folder }]);
          return page.evaluate(() => { const b = document.querySelector('.trust-yes'); b?.click(); return !!b; });
        }, `${c.name}: trusted`);
        await page.waitForFunction((s) => location.hash === `#${s}`, made);
        const said = await until(async () => {
          const s = (await sessions()).find((r) => r.session === made);
          return s?.status === 'idle' && (await items(made)).items.some((x) => x.kind === 'user') && (await items(made)).items;
        }, `${c.name}: the session's turn`, 30000);
        await page.waitForTimeout(500);
        const users = (await items(made)).items.filter((x) => x.kind === 'user');
        assert.equal(users.length, 1, `${c.name}: one message, not ${JSON.stringify(users.map((x) => x.text))}`);
        assert.match(users[0].text || '', new RegExp(c.text.trim()), c.name);
        assert.equal(sends.length, c.prompt ? 0 : 1, `${c.name}: the page's sends`);
        assert.ok(said.length);
        if (i === 0) await snapWide(page, 'create-trusted-sent-once');
        // The canvas's draft went with the message.
        await toCanvas();
        assert.equal(await page.inputValue('#input'), '', `${c.name}: the canvas's draft`);
      } finally {
        await page.unroute('**/h/1/api/sessions');
        await page.unroute('**/h/1/api/sessions/*/send');
        await page.unroute('**/h/1/api/trust');
        await listTrust([]);
      }
    }
    assert.deepEqual(errors, []);
  });

  test('the session being created is listed in the side bar at once, a child one under its parent', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    let release;
    const hold = () => {
      const held = new Promise((r) => { release = r; });
      return page.route('**/h/1/api/sessions', async (r) => { if (r.request().method() === 'POST') await held; await r.continue().catch(() => {}); });
    };
    await toCanvas();
    await page.waitForFunction((f) => document.querySelector('.ctx-btn.folder')?.title === f, folder);
    await hold();
    let had = (await sessions()).map((r) => r.session);
    await page.fill('#input', '侧栏里马上就有它');
    await page.press('#input', 'Enter');
    await page.waitForSelector('.new-creating .creating-note');
    const row = page.locator('#list .session-row[data-sid^="creating:"]');
    await row.waitFor({ timeout: 5000 });
    assert.equal(await row.locator('.row-title').textContent(), '侧栏里马上就有它');
    assert.match(await row.getAttribute('class'), /\bcurrent\b/);
    assert.equal(await row.locator('.pill.busy').count(), 1);
    assert.equal(await row.locator('.row-acts').count(), 0, 'nothing to pin or branch yet');
    await sideShots('create-side-creating');
    release();
    let made = await newRow(had);
    await page.unroute('**/h/1/api/sessions');
    await page.locator(`#list .session-row[data-sid="${made.session}"]`).waitFor();
    assert.equal(await page.locator('#list [data-sid^="creating:"]').count(), 0);

    // A child session shows under its parent while it is made.
    await cap(page, 'create.openNewSubsession', (await sessions()).find((r) => r.session === parent));
    await page.waitForSelector('.ctx-btn.parent');
    await hold();
    had = (await sessions()).map((r) => r.session);
    await page.fill('#input', '正在创建的子会话');
    await page.press('#input', 'Enter');
    const kid = page.locator(`#list .kid-row[data-sid^="creating:"][data-parent="${parent}"]`);
    await kid.waitFor({ timeout: 5000 });
    assert.equal(await kid.locator('.row-title').textContent(), '正在创建的子会话');
    release();
    made = await newRow(had);
    await page.unroute('**/h/1/api/sessions');
    assert.equal(made.parent, parent);
    assert.deepEqual(errors, []);
  });

  test('folders waiting for trust are rows of new sessions, a child one under its parent', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await page.evaluate((id) => { location.hash = `#${id}`; }, parent);
    const loose = page.locator('#list .trust-row[data-trust="trust-1-4301"]');
    // An overview arriving meanwhile brings the host's own (empty) list again.
    await until(async () => {
      await listTrust([{ pid: 4301, folder: 'zeta', workspace: '/tmp/zeta' }, { pid: 4302, folder: 'eta', workspace: folder, parent }]);
      return (await loose.count()) > 0;
    }, 'the trust rows');
    assert.equal(await loose.locator('.row-title').textContent(), '新会话');
    assert.equal(await loose.locator('.pill.waiting').textContent(), '待确认');
    assert.equal(await loose.locator('.row-note').textContent(), 'zeta');
    assert.equal(await loose.locator('.host-badge').count(), 0, 'one host: no host name');
    const kid = page.locator('#list .kid-row.trust-row[data-trust="trust-1-4302"]');
    await kid.waitFor({ timeout: 5000 });
    assert.equal(await kid.locator('.row-title').textContent(), '新会话 eta');
    assert.equal(await kid.locator('.pill.waiting').textContent(), '待确认');
    assert.ok(await page.evaluate((id) => document.querySelector(`#list .session-row[data-sid="${id}"]`)?.nextElementSibling
      === document.querySelector('#list [data-trust="trust-1-4302"]'), parent), 'right under its parent');
    assert.equal(await page.textContent('#list .side-banner'), '2 个待确认');
    await sideShots('side-trust-kid');
    await kid.click();
    await page.waitForSelector('.new-card.trust .trust-title');
    assert.equal(await page.textContent('.new-card.trust .trust-title'), '是否信任「eta」');
    await listTrust([]);
    assert.deepEqual(errors, []);
  });

  test('a group chosen for the canvas that is gone gives way to the group of the folder\'s project; 未分类 chosen by hand stays', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    await toCanvas();
    await page.waitForFunction((f) => document.querySelector('.ctx-btn.folder')?.title === f, folder);
    const project = await page.evaluate(async (f) => {
      const raw = (await import('/core/state.js')).state.raw;
      return raw?.folders?.find((x) => x.path === f)?.project || f.split('/').pop();
    }, folder);
    const group = () => page.evaluate(() => document.querySelector('.ctx-btn.group')?.textContent);
    await page.evaluate(async (p) => (await import('/side/groups.js')).addGroup('项目所在', { projects: [p] }), project);
    try {
      await until(async () => (await group()) === '项目所在', 'the project\'s group on the canvas');
      const cases = [
        { name: 'seeded with a group that is gone', set: () => cap(page, 'create.openNewInGroup', '早已删除的分类'), want: '项目所在' },
        { name: '未分类 picked by hand', set: async () => { await page.click('.ctx-btn.group'); await page.click('.new-pop .picker-row[data-group=""]'); }, want: '未分类' },
      ];
      for (const c of cases) {
        await toCanvas();
        await c.set();
        await until(async () => (await group()) === c.want, c.name, 5000).catch(async () => assert.fail(`${c.name}: ${await group()}`));
      }
    } finally {
      await page.evaluate(async () => (await import('/side/groups.js')).deleteGroup('项目所在'));
    }
    await toCanvas();
    await until(async () => (await group()) === '未分类', 'no group once it is deleted');
    assert.deepEqual(errors, []);
  });

  test('退出 on a trust card goes back to the canvas with the first message, or from a listed request to the first session', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const cases = [
      { name: 'sent from the canvas', pid: 4320, typed: '先别信任它', back: 'new' },
      { name: 'opened from the list', pid: 4321, back: 'first' },
    ];
    await page.route('**/h/1/api/trust', (r) => r.fulfill({ json: { ok: true } }));
    try {
      for (const c of cases) {
        const req = { pid: c.pid, folder: path.basename(folder), workspace: folder };
        if (c.typed) {
          await toCanvas();
          await page.waitForFunction((f) => document.querySelector('.ctx-btn.folder')?.title === f, folder);
          await page.fill('#input', c.typed);
          await listTrust([req]);
          await page.route('**/h/1/api/sessions', (r) => (r.request().method() === 'POST'
            ? r.fulfill({ status: 409, json: { error: '需要先信任文件夹', trust: c.pid } }) : r.continue()));
          try {
            await page.press('#input', 'Enter');
            await page.locator('.new-card.trust .trust-first', { hasText: c.typed }).waitFor();
          } finally {
            await page.unroute('**/h/1/api/sessions');
          }
        } else {
          await page.evaluate((id) => { location.hash = `#${id}`; }, parent);
          const row = page.locator(`#list .trust-row[data-trust="trust-1-${c.pid}"]`);
          // The host's own overviews bring its (empty) list again meanwhile.
          await until(async () => {
            await listTrust([req]);
            await row.click({ timeout: 1000 }).catch(() => {});
            return (await page.locator('.new-card.trust .trust-no').count()) > 0;
          }, 'the trust card from its row');
          assert.equal(await page.locator('.new-card.trust .trust-first').count(), 0, c.name);
        }
        const first = await page.getAttribute('#list .session-row[data-sid]:not([data-sid^="creating:"])', 'data-sid');
        // Listed again and answered at once, before another overview can take it away.
        assert.ok(await page.evaluate(async (l) => {
          const hosts = await import('/hosts/hosts.js');
          hosts.patchHostRaw(hosts.rootSlot(), (raw) => ({ ...raw, trust: l }));
          (await import('/core/bus.js')).call('live.applyOverview', hosts.mergedOverview());
          const no = document.querySelector('.new-card.trust .trust-no');
          no?.click();
          return !!no;
        }, [req]), `${c.name}: the card's 退出`);
        const want = c.back === 'new' ? 'new' : first;
        await page.waitForFunction((w) => document.querySelector('#input')?.dataset.sid === w, want, { timeout: 10000 }).catch(async () => {
          assert.fail(`${c.name}: the pane shows ${await page.getAttribute('#input', 'data-sid')}, not ${want}`);
        });
        assert.equal(decodeURIComponent(await page.evaluate(() => location.hash)), `#${want}`, c.name);
        if (c.typed) assert.equal(await page.inputValue('#input'), c.typed, `${c.name}: the draft`);
        else await page.waitForSelector('#thread .new-card.trust', { state: 'detached' });
        await listTrust([]);
        if (c.typed) await page.fill('#input', '');
      }
    } finally {
      await page.unroute('**/h/1/api/trust');
    }
    assert.deepEqual(errors, []);
  });
});
