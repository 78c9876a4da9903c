// Handing a conversation to another host from the page: two real services
// in one seeded group ("desk" serves the page, "studio" is the other host),
// each running the real Claude Code program against its own loopback
// Messages API. A live session on desk goes to studio by the host switcher
// of the model menu; the service there starts it in the folder that matches
// the session's, the reply comes from studio, and the page shows the earlier
// session's turns above the new ones with a separator. Back the other way,
// the earlier side on a host that went down says so and loads when it is up.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startAgentGroup } from './group_hosts.mjs';
import { gradientPng } from './pictures.mjs';
import { PHONE, WIDE, pairedPage, shots, until } from './service.mjs';

const m = { apis: [], group: null, browser: null, stop: null, page: null, errors: null, ctx: null };
const desk = () => m.group.hosts[0];
const studio = () => m.group.hosts[1];

async function shot(name) {
  fs.mkdirSync(shots, { recursive: true });
  const page = m.page;
  for (const [label, vp] of [['desktop', WIDE], ['phone', PHONE]]) {
    await page.setViewportSize(vp);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await page.screenshot({ path: path.join(shots, `${name}-${label}.png`) });
  }
  await page.setViewportSize(WIDE);
}

const rows = async (host) => (await host.svc.admin('GET', '/api/sessions')).json.sessions;
const hostUp = (slot) => m.page.evaluate(async (s) => !!(await import('/hosts/hosts.js')).get(s).up, slot);
const conversation = async (api) => JSON.stringify((await api.requests()).map((r) => r.body.messages));
// A picture into the input through the "+" menu's album, uploaded to the session's host.
async function attachPicture(name) {
  const page = m.page;
  await page.click('#clip');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
  await chooser.setFiles({ name, mimeType: 'image/png', buffer: gradientPng(40, 30) });
  await page.waitForSelector('.in-pic.pic.done img');
}
// A session on desk with one turn done, open and staged for studio.
async function stagedOnDesk(title) {
  const origin = (await desk().svc.cli(['new', path.join(m.apis[0].home, 'code', 'demo', 'app'), '--model', 'sonnet', '--effort', 'high',
    '--title', title])).trim();
  await desk().svc.cli(['send', origin, `${title}：先看看`]);
  await desk().svc.cli(['wait', origin, '--timeout', '60']);
  await until(async () => (await m.page.locator(`#list [data-sid="${origin}"]`).count()) > 0, 'the desk row in the list');
  await stageOn(origin, 2, '已切换至 studio，发送消息后继续');
  return origin;
}

// Opens `sid`, picks the host of `slot` in the model menu and waits for the stage.
async function stageOn(sid, slot, hint) {
  const page = m.page;
  await page.click(`#list [data-sid="${sid}"]`);
  await page.waitForSelector('#input:not([disabled])');
  await until(() => hostUp(slot), `host ${slot} up in the page`, 30000);
  await page.click('#model');
  await page.click(`.model-host[data-slot="${slot}"]`);
  await page.waitForFunction((t) => document.getElementById('hint')?.textContent.includes(t), hint, { timeout: 60000 });
}

describe('hand-off to another host', { skip: !seedTool && 'no group seeding tool' }, () => {
  before(async () => {
    if (!seedTool) return;
    Object.assign(m, await startAgentGroup(2, async (apis) => {
      await apis[0].setDefault({ blocks: [{ text: '书桌这边看过了。' }] });
      await apis[1].setDefault({ blocks: [{ text: '工作室这边接着做。' }] });
      // The same project below both homes: the preflight matches it.
      for (const api of apis) api.workFolder('app');
    }));
    if (!m.stop) return;
    ({ ctx: m.ctx, page: m.page, errors: m.errors } = await pairedPage(m.browser, desk().svc, { viewport: WIDE }));
    await pairPageWith(m.page, studio());
  });
  after(() => m.stop?.());
  const ready = () => m.apis.length === 2 && m.page;

  test('a live session on desk continues on studio in the matched folder', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [api1, api2] = m.apis;
    const folder = path.join(api1.home, 'code', 'demo', 'app');
    const origin = (await desk().svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '修登录'])).trim();
    await desk().svc.cli(['send', origin, '登录页报错了']);
    await desk().svc.cli(['wait', origin, '--timeout', '60']);

    await stageOn(origin, 2, '已切换至 studio，发送消息后继续');
    await m.page.type('#input', '换到工作室继续');
    await m.page.press('#input', 'Enter');

    const next = await until(async () => (await rows(studio())).find((r) => r.continuedFrom?.sessionId === origin), 'the continuation on studio', 60000);
    assert.equal(next.workspace || next.folder, path.join(api2.home, 'code', 'demo', 'app'));
    assert.equal(next.continuedFrom.hostName, 'desk');
    await until(async () => !(await rows(desk())).some((r) => r.session === origin), 'the origin archived');
    // Studio's program got the context and the words; desk's only the first turn.
    await until(async () => (await conversation(api2)).includes('换到工作室继续'), 'studio asked');
    assert.match(await conversation(api2), /vesk-handoff-context/);
    assert.ok(!(await conversation(api1)).includes('换到工作室继续'));

    // The page follows: studio's reply under desk's turns and the separator.
    const page = m.page;
    await page.waitForFunction((s) => location.hash.includes(s), next.session);
    await page.waitForSelector('#thread >> text=工作室这边接着做。', { timeout: 60000 });
    const seg = page.locator(`#thread .handoff-seg[data-sid="${origin}"]`);
    await seg.locator('text=书桌这边看过了。').waitFor();
    await seg.locator('text=登录页报错了').waitFor();
    assert.match(await seg.locator('.handoff-sep').textContent(), /^已切换至 studio( \d\d:\d\d)?$/);
    // Earlier first, then the continuation.
    const order = await page.evaluate(() => {
      const text = document.getElementById('thread').textContent;
      return [text.indexOf('书桌这边看过了。'), text.indexOf('换到工作室继续'), text.indexOf('工作室这边接着做。')];
    });
    assert.ok(order[0] >= 0 && order[0] < order[1] && order[1] < order[2], JSON.stringify(order));
    assert.ok(!(await page.textContent('#thread')).includes('vesk-handoff-context'));
    await page.waitForSelector('#thread .bubble.pending', { state: 'detached' });
    await shot('handoff-hosts-continued');
    assert.deepEqual(m.errors, []);
  });

  test('without a matching folder on studio the folder sheet asks for one, and the send goes on with it', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [api1, api2] = m.apis;
    const origin = (await desk().svc.cli(['new', api1.workFolder('solo-notes'), '--model', 'sonnet', '--effort', 'high', '--title', '记笔记'])).trim();
    await desk().svc.cli(['send', origin, '记一下']);
    await desk().svc.cli(['wait', origin, '--timeout', '60']);
    await stageOn(origin, 2, '已切换至 studio，发送消息后继续');
    const page = m.page;
    await page.type('#input', '去工作室记');
    await page.press('#input', 'Enter');
    const sheet = page.locator('#sheetCard');
    await sheet.locator('.sheet-title', { hasText: '选择 studio 文件夹' }).waitFor();
    assert.equal(await page.inputValue('#input'), '去工作室记', 'the draft waits in the input');
    await shot('handoff-hosts-folder-sheet');
    const there = path.join(api2.home, 'code', 'demo', 'app');
    await sheet.locator('.picker-row.other').click();
    await sheet.locator('.picker-type').click();
    await sheet.locator('.picker-path input').fill(there);
    await sheet.locator('.picker-path button[type=submit]').click();
    await sheet.locator('.picker-choose:not([disabled])').click();
    const next = await until(async () => (await rows(studio())).find((r) => r.continuedFrom?.sessionId === origin), 'the continuation on studio', 60000);
    assert.equal(next.workspace || next.folder, there);
    await until(async () => (await conversation(api2)).includes('去工作室记'), 'studio asked');
    await page.waitForFunction((s) => location.hash.includes(s), next.session);
    assert.deepEqual(m.errors, []);
  });

  test('the earlier side on a host that is down says so and loads when it is back', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [api1, api2] = m.apis;
    const folder = path.join(api2.home, 'code', 'demo', 'app');
    const origin = (await studio().svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '画图表'])).trim();
    await studio().svc.cli(['send', origin, '先画一张草图']);
    await studio().svc.cli(['wait', origin, '--timeout', '60']);
    await until(async () => (await m.page.locator(`#list [data-sid="${origin}"]`).count()) > 0, 'the studio row in the list');

    await stageOn(origin, 1, '已切换至 desk，发送消息后继续');
    await m.page.type('#input', '回书桌继续');
    await m.page.press('#input', 'Enter');
    const next = await until(async () => (await rows(desk())).find((r) => r.continuedFrom?.sessionId === origin), 'the continuation on desk', 60000);
    assert.equal(next.workspace || next.folder, path.join(api1.home, 'code', 'demo', 'app'));
    const page = m.page;
    await page.waitForFunction((s) => location.hash.includes(s), next.session);
    const seg = page.locator(`#thread .handoff-seg[data-sid="${origin}"]`);
    await seg.locator('text=先画一张草图').waitFor({ timeout: 30000 });
    assert.match(await seg.locator('.handoff-sep').textContent(), /^已切换至 desk/);
    await page.waitForSelector('#thread >> text=书桌这边看过了。', { timeout: 60000 });

    // A hand-off to studio staged, then studio goes down.
    await stageOn(next.session, 2, '已切换至 studio，发送消息后继续');
    await studio().svc.restart({
      between: async () => {
        await until(async () => !(await hostUp(2)), 'studio down in the page', 60000);
        await page.type('#input', '再去工作室');
        await page.press('#input', 'Enter');
        const toast = page.locator('#toast.show');
        await toast.locator('text=无法切换').waitFor();
        assert.match(await toast.textContent(), /studio 已离线，请检查设备连接后重试/);
        assert.equal(await page.inputValue('#input'), '再去工作室', 'the draft stays');
        await page.fill('#input', '');
        // Picked in the model menu, the host that is down says so too; the menu stays.
        await page.evaluate(async () => (await import('/ui/ui.js')).hideToast());
        await page.click('#model');
        await page.click('.model-host.off[data-slot="2"]');
        await toast.locator('text=无法切换').waitFor();
        assert.match(await toast.textContent(), /studio 已离线，请检查设备连接后重试/);
        assert.ok(await page.locator('.model-host[data-slot="2"]').isVisible(), 'the menu still open');
        await shot('handoff-hosts-pick-offline');
        await page.keyboard.press('Escape');
        // Opened again while studio is down: the earlier side waits for it.
        await page.reload();
        await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
        await page.locator(`#thread .handoff-seg[data-sid="${origin}"] .handoff-note.offline`).waitFor({ timeout: 30000 });
        assert.equal(await page.textContent(`#thread .handoff-seg[data-sid="${origin}"] .handoff-note`), '上一段记录位于 studio，联网后自动加载');
        await shot('handoff-hosts-offline');
      },
    });
    m.group.routeAll();
    await seg.locator('text=先画一张草图').waitFor({ timeout: 60000 });
    assert.equal(await seg.locator('.handoff-note').count(), 0);
    assert.deepEqual(m.errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
  });

  // Reloaded, the page opens the continuation from what it saved before any
  // host has answered: desk, the earlier side's host, is up a moment later
  // without ever having been down.
  test('a continuation on studio opened by a reload loads its earlier side from desk', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const page = m.page;
    const origin = await stagedOnDesk('重开页面');
    await page.type('#input', '重开前换过去');
    await page.press('#input', 'Enter');
    const next = await until(async () => (await rows(studio())).find((r) => r.continuedFrom?.sessionId === origin), 'the continuation on studio', 60000);
    await page.waitForFunction((s) => location.hash.includes(s), next.session);
    await page.waitForSelector('#thread >> text=工作室这边接着做。', { timeout: 60000 });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    const seg = page.locator(`#thread .handoff-seg[data-sid="${origin}"]`);
    await seg.locator('text=重开页面：先看看').waitFor({ timeout: 15000 })
      .catch(async () => assert.fail(`the earlier side reads ${JSON.stringify(await seg.textContent().catch(() => null))}`));
    assert.equal(await seg.locator('.handoff-note').count(), 0);
    await shot('handoff-hosts-reloaded');
    assert.deepEqual(m.errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
  });

  // When the switch's answer comes (late, on a busy host) the pane still
  // shows the earlier session and the page already lists the continuation.
  // Here the continuation is a studio session whose transcript is longer
  // than the earlier one's: the pane must show it as studio has it, never
  // the earlier session's turns under its name.
  test('a continuation opened over the earlier session shows its own turns', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [api1, api2] = m.apis;
    const page = m.page;
    const origin = (await desk().svc.cli(['new', path.join(api1.home, 'code', 'demo', 'app'), '--model', 'sonnet', '--effort', 'high', '--title', '慢应答'])).trim();
    await desk().svc.cli(['send', origin, '先看一遍']);
    await desk().svc.cli(['wait', origin, '--timeout', '60']);
    const there = (await studio().svc.cli(['new', path.join(api2.home, 'code', 'demo', 'app'), '--model', 'sonnet', '--effort', 'high', '--title', '接着做'])).trim();
    for (const words of ['工作室第一句', '工作室第二句']) {
      await studio().svc.cli(['send', there, words]);
      await studio().svc.cli(['wait', there, '--timeout', '60']);
    }
    await until(async () => (await page.locator(`#list [data-sid="${there}"]`).count()) > 0, 'the studio row in the list');
    await page.click(`#list [data-sid="${origin}"]`);
    await page.locator('#thread .said', { hasText: '先看一遍' }).waitFor();
    await page.evaluate(async (s) => {
      const { getActivePaneState } = await import('/core/state.js');
      await (await import('/create/create.js')).handoffNewSession(s, 2, '工作室第二句', {}, [], false, '', false, getActivePaneState());
    }, there);
    await page.waitForFunction((s) => location.hash.includes(s), there);
    await until(async () => (await page.locator('#thread .turn .said').allTextContents()).join('|').includes('工作室第一句'), 'studio\'s first turn');
    await page.waitForSelector('#thread .bubble.pending', { state: 'detached' });
    const said = (await page.locator('#thread .turn .said .said-text').allTextContents()).map((x) => x.trim());
    assert.deepEqual(said, ['工作室第一句', '工作室第二句']);
    // Opened again from the list, it reads the same (what the page kept of it is its own).
    await page.click(`#list [data-sid="${origin}"]`);
    await page.locator('#thread .said', { hasText: '先看一遍' }).waitFor();
    await page.click(`#list [data-sid="${there}"]`);
    await page.locator('#thread .said', { hasText: '工作室第一句' }).waitFor();
    assert.deepEqual((await page.locator('#thread .turn .said .said-text').allTextContents()).map((x) => x.trim()), ['工作室第一句', '工作室第二句']);
    assert.deepEqual(m.errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
  });

  test('a picture sent across hosts goes up to the new host and reaches its agent', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const page = m.page;
    const origin = await stagedOnDesk('带图接力');
    await page.type('#input', '看这张图 ');
    await attachPicture('hand.png');
    await page.press('#input', 'Enter');
    const next = await until(async () => (await rows(studio())).find((r) => r.continuedFrom?.sessionId === origin), 'the continuation on studio', 60000);
    await until(async () => /看这张图/.test(await conversation(m.apis[1])), 'studio asked', 30000);
    assert.match(await conversation(m.apis[1]), /"type":"image"/, 'the picture reached studio\'s agent');
    assert.ok(fs.readdirSync(path.join(studio().svc.home, 'uploads', next.session)).some((f) => f.endsWith('-hand.png')),
      'stored with the new session on studio');
    await page.waitForFunction((s) => location.hash.includes(s), next.session);
    await page.locator('#thread .said', { hasText: '看这张图' }).locator('.pic-card img').waitFor({ timeout: 30000 });
    assert.equal(await page.locator('#toast.show', { hasText: '无法发送消息' }).count(), 0);
    assert.equal(await page.inputValue('#input'), '');
    await page.waitForSelector('#thread .bubble.pending', { state: 'detached', timeout: 30000 });
    await shot('handoff-hosts-picture');
    assert.deepEqual(m.errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
  });

  test('a message that fails after the switch comes back in the new session\'s input with its picture', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const page = m.page;
    const origin = await stagedOnDesk('接力后失败');
    await page.type('#input', '发不出去的话 ');
    await attachPicture('lost.png');
    const typed = await page.inputValue('#input');
    await page.route('**/h/2/api/sessions/*/send', (r) => r.fulfill({ status: 500, json: { error: '工作室收不到' } }));
    try {
      await page.press('#input', 'Enter');
      const toast = page.locator('#toast.show', { hasText: '无法发送消息' });
      await toast.waitFor({ timeout: 60000 });
      assert.match(await toast.textContent(), /工作室收不到/);
    } finally {
      await page.unroute('**/h/2/api/sessions/*/send');
    }
    const next = await until(async () => (await rows(studio())).find((r) => r.continuedFrom?.sessionId === origin), 'the continuation on studio');
    const givenBack = async (when) => {
      await page.waitForFunction(([s, v]) => { const i = document.querySelector('#input'); return i?.dataset.sid === s && i.value === v; },
        [next.session, typed], { timeout: 10000 }).catch(async () => assert.fail(`${when}: the input reads ${JSON.stringify(await page.inputValue('#input'))}`));
      await page.locator('.in-pic.pic img').waitFor({ timeout: 10000 });
    };
    await givenBack('at once');
    await shot('handoff-hosts-send-failed');
    const other = (await rows(desk()))[0].session;
    await page.click(`#list [data-sid="${other}"]`);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, other);
    await page.click(`#list [data-sid="${next.session}"]`);
    await givenBack('after coming back');
    await page.fill('#input', '');
    assert.deepEqual(m.errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
  });

  test('no send and no model switch while the hand-off waits for studio\'s models or is on its way', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const origin = (await desk().svc.cli(['new', path.join(m.apis[0].home, 'code', 'demo', 'app'), '--model', 'sonnet', '--effort', 'high',
      '--title', '等模型'])).trim();
    await desk().svc.cli(['send', origin, '等模型：先看看']);
    await desk().svc.cli(['wait', origin, '--timeout', '60']);
    // A page of its own, so that studio's models are not read yet; both the
    // list and the switch wait until the test lets them through.
    const { ctx, page } = await pairedPage(m.browser, desk().svc, { viewport: WIDE });
    const held = async (glob) => {
      let letGo;
      const gate = new Promise((r) => { letGo = r; });
      await page.route(glob, async (r) => { await gate; await r.continue(); });
      return letGo;
    };
    try {
      const models = await held('**/h/2/api/models');
      await pairPageWith(page, studio());
      await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2)?.up), 'studio up in the page', 30000);
      await page.click(`#list [data-sid="${origin}"]`);
      await page.waitForSelector('#input:not([disabled])');
      await page.fill('#input', '等模型的话');
      await page.click('#model');
      await page.click('.model-host[data-slot="2"]');
      await page.waitForFunction(() => document.getElementById('hint')?.textContent.includes('已切换至 studio，请先选择模型'));
      const buttons = () => page.evaluate(() => ({ send: document.getElementById('send').disabled, model: document.getElementById('model').disabled,
        label: document.querySelector('#model .model-name')?.textContent }));
      assert.deepEqual(await buttons(), { send: true, model: false, label: '选择模型' });
      for (const [label, vp] of [['desktop', WIDE], ['phone', PHONE]]) {
        await page.setViewportSize(vp);
        await page.screenshot({ path: path.join(shots, `handoff-hosts-wait-model-${label}.png`) });
      }
      await page.setViewportSize(WIDE);
      models();
      await page.waitForFunction(() => document.getElementById('hint')?.textContent.includes('已切换至 studio，发送消息后继续'), null, { timeout: 60000 });
      assert.equal((await buttons()).send, false);
      const sw = await held('**/api/handoff/switch');
      await page.press('#input', 'Enter');
      await page.waitForFunction(() => document.getElementById('model').disabled);
      assert.equal((await buttons()).send, true);
      sw();
      // Its reply done, so that nothing of it still runs in the tests after.
      await until(async () => (await rows(studio())).find((r) => r.continuedFrom?.sessionId === origin)?.status === 'idle',
        'the continuation on studio done', 60000);
    } finally {
      await ctx.close();
    }
  });

  test('studio\'s model list that failed says so in the menu, and asking again brings it', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const origin = (await desk().svc.cli(['new', path.join(m.apis[0].home, 'code', 'demo', 'app'), '--model', 'sonnet', '--effort', 'high',
      '--title', '列表坏了'])).trim();
    await desk().svc.cli(['send', origin, '列表坏了：先看看']);
    await desk().svc.cli(['wait', origin, '--timeout', '60']);
    // A page of its own, so that studio's list is read for the first time here.
    const { ctx, page } = await pairedPage(m.browser, desk().svc, { viewport: WIDE });
    try {
      const refuse = (r) => r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '模型服务不可用' }) });
      await page.route('**/h/2/api/models', refuse);
      await pairPageWith(page, studio());
      await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2)?.up), 'studio up in the page', 30000);
      await page.click(`#list [data-sid="${origin}"]`);
      await page.waitForSelector('#input:not([disabled])');
      await page.click('#model');
      await page.click('.model-host[data-slot="2"]');
      await page.locator('#toast.show', { hasText: '无法加载 studio 的模型列表：模型服务不可用' }).waitFor();
      await page.waitForFunction(() => document.getElementById('hint')?.textContent.includes('已切换至 studio，请先选择模型'));
      for (const [label, vp] of [['desktop', WIDE], ['phone', PHONE]]) {
        await page.setViewportSize(vp);
        await page.click('#model');
        const note = page.locator('.model-note', { hasText: '无法加载 studio 的模型列表：模型服务不可用' });
        await note.waitFor({ timeout: 5000 });
        assert.equal(await page.locator('.model-note', { hasText: '正在加载' }).count(), 0);
        await page.evaluate(async () => (await import('/ui/ui.js')).hideToast());
        await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
        await page.screenshot({ path: path.join(shots, `handoff-hosts-models-failed-${label}.png`) });
        await page.keyboard.press('Escape');
      }
      await page.setViewportSize(WIDE);
      await page.click('#model');
      await page.locator('.model-note', { hasText: '无法加载 studio 的模型列表' }).waitFor();
      await page.unroute('**/h/2/api/models', refuse);
      await page.locator('.model-note button', { hasText: '重试' }).click();
      await page.locator('.model-row', { hasText: /Sonnet/ }).first().click();
      await page.waitForFunction(() => document.getElementById('hint')?.textContent.includes('已切换至 studio，发送消息后继续'));
    } finally {
      await ctx.close();
    }
  });

  test('while the new host\'s model is still to be chosen, a send asks for it first, even with a picture still going up', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const origin = (await desk().svc.cli(['new', path.join(m.apis[0].home, 'code', 'demo', 'app'), '--model', 'sonnet', '--effort', 'high',
      '--title', '图还在传'])).trim();
    await desk().svc.cli(['send', origin, '图还在传：先看看']);
    await desk().svc.cli(['wait', origin, '--timeout', '60']);
    // Studio's models and the picture's upload are both held, so the choice stays pending while the picture goes up.
    const { ctx, page } = await pairedPage(m.browser, desk().svc, { viewport: WIDE });
    const gates = [];
    const held = async (glob) => page.route(glob, async (r) => { await new Promise((go) => gates.push(go)); await r.continue().catch(() => {}); });
    try {
      await held('**/h/2/api/models');
      await held('**/api/sessions/*/upload');
      await pairPageWith(page, studio());
      await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2)?.up), 'studio up in the page', 30000);
      await page.click(`#list [data-sid="${origin}"]`);
      await page.waitForSelector('#input:not([disabled])');
      await page.fill('#input', '图还在传的话 ');
      await page.click('#model');
      await page.click('.model-host[data-slot="2"]');
      await page.waitForFunction(() => document.getElementById('hint')?.textContent.includes('已切换至 studio，请先选择模型'));
      await page.keyboard.press('Escape');
      await page.click('#thread');
      await page.waitForSelector('.model-menu', { state: 'detached' });
      await page.click('#clip');
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
      await chooser.setFiles({ name: 'slow.png', mimeType: 'image/png', buffer: gradientPng(40, 30) });
      await page.waitForSelector('.in-pic.pic');
      const typed = await page.inputValue('#input');
      await page.press('#input', 'Enter');
      const toast = page.locator('#toast.show');
      await toast.waitFor();
      assert.equal((await toast.textContent()).trim(), '请先选择模型');
      await page.waitForSelector('.model-menu .model-host[data-slot="2"]');
      assert.equal(await page.inputValue('#input'), typed, 'the text stays');
      for (const [label, vp] of [['desktop', WIDE], ['phone', PHONE]]) {
        await page.setViewportSize(vp);
        await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
        await page.screenshot({ path: path.join(shots, `handoff-hosts-choose-first-${label}.png`) });
      }
    } finally {
      for (const go of gates) go();
      await ctx.close();
    }
  });

  test('on the new-session canvas a chosen host that went down says so, and its trust requests name it', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const page = m.page;
    await until(() => hostUp(2), 'studio up in the page', 30000);
    const trustRow = page.locator('#list .trust-row[data-trust="trust-2-77"]');
    await until(async () => {
      await page.evaluate(async () => {
        const hosts = await import('/hosts/hosts.js');
        hosts.patchHostRaw(2, (raw) => ({ ...raw, trust: [{ pid: 77, folder: 'zeta', workspace: '/srv/zeta' }] }));
        (await import('/core/bus.js')).call('live.applyOverview', hosts.mergedOverview());
      });
      return (await trustRow.count()) > 0;
    }, 'studio\'s trust row');
    assert.equal(await trustRow.locator('.row-title').textContent(), '新会话');
    assert.equal(await trustRow.locator('.host-badge').textContent(), 'studio');
    assert.equal(await trustRow.locator('.row-note').textContent(), 'zeta');
    await page.evaluate(() => { location.hash = '#new'; });
    await page.waitForSelector('.greeting');
    await page.click('.ctx-btn.host');
    await page.click('.new-pop .picker-row[data-slot="2"]');
    await page.waitForFunction(() => document.querySelector('.ctx-btn.host')?.textContent === 'studio');
    await studio().svc.restart({
      between: async () => {
        await until(async () => !(await hostUp(2)), 'studio down in the page', 60000);
        const card = page.locator('#thread .new-card.offline');
        await card.waitFor();
        assert.equal(await card.locator('b').textContent(), 'studio 已离线');
        assert.match(await card.textContent(), /连接中断，请检查网络或切换其他电脑/);
        assert.equal(await page.textContent('.ctx-btn.host'), 'studio', 'still the host chosen');
        assert.ok(await page.locator('.ctx-btn.folder').isDisabled());
        assert.equal(await page.evaluate(async () => (await import('/core/bus.js')).call('create.newReadyState').reason),
          'studio 已离线，请切换其他电脑');
        await shot('create-host-offline');
      },
    });
    m.group.routeAll();
    await until(() => hostUp(2), 'studio up again', 60000);
    await page.waitForSelector('.greeting', { timeout: 30000 });
    assert.deepEqual(m.errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
  });

  test('content shared into a new session on the other host starts it in a folder of that host', async (t) => {
    if (!ready()) return t.skip('Claude Code or vesk_fake_messages is missing');
    const page = m.page;
    await until(() => hostUp(2), 'studio up in the page', 30000);
    const there = await until(() => page.evaluate(async () => ((await import('/hosts/hosts.js')).get(2).overview?.folders || []).map((f) => f.path)
      .filter(Boolean)).then((l) => l.length && l), 'studio\'s recent folders');
    const before = new Set((await rows(studio())).map((r) => r.session));
    await page.evaluate(() => window.__veskReceiveShare({ shareId: 'hosts-1', text: '分享到工作室' }));
    await page.waitForSelector('.share-sheet');
    await page.click('.share-new-pick');
    // Over to desk and back to studio, as a user looking for the right one.
    await page.selectOption('.share-host', '1');
    await page.selectOption('.share-host', '2');
    assert.equal(await page.inputValue('.share-folder'), there[0], 'studio\'s own folder is the one shown');
    await shot('share-other-host');
    await page.click('.share-send');
    const made = await until(async () => (await rows(studio())).find((r) => !before.has(r.session)), 'the new session on studio', 60000);
    assert.equal(made.workspace || made.folder, there[0]);
    await page.waitForSelector('.share-sheet', { state: 'detached' });
    await until(async () => /分享到工作室/.test(await page.textContent('#thread')), 'the shared text in the new session');
    assert.deepEqual(m.errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
  });
});
