// Voice input in the page against the real `vesk serve` and a scripted
// speech recogniser on loopback: Chromium's fake microphone plays a WAV
// made here, the page streams it, partial and final texts land in the
// composer; a recogniser that refuses streams makes the page send the
// one-shot WAV; the phone's hold overlay; the settings pages save a key and
// hot words the command line then lists.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, pairedPage, PHONE, shots, startService, until } from './service.mjs';

const fakeSpeech = process.env.VESK_FAKE_SPEECH_SERVE;
const DESK = { width: 1440, height: 900 };

// Two seconds of a voiced, wavering signal at 44.1 kHz (the fake microphone
// loops it).
function writeWav(file) {
  const rate = 44100;
  const n = rate * 2;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  let seed = 7;
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    const f0 = 140 + 30 * Math.sin(2 * Math.PI * 3 * t);
    let v = 0;
    for (let k = 1; k <= 8; k++) v += Math.sin(2 * Math.PI * f0 * k * t) / k;
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    v = v * (0.5 + 0.5 * Math.sin(2 * Math.PI * 4 * t)) * 0.3 + ((seed / 0x7fffffff) - 0.5) * 0.05;
    buf.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), 44 + i * 2);
  }
  fs.writeFileSync(file, buf);
}

async function startFake(dir, refuse) {
  fs.mkdirSync(dir, { recursive: true });
  const child = spawn(fakeSpeech, refuse ? [dir, 'refuse-streams'] : [dir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => { out += d; const m = /port=(\d+)/.exec(out); if (m) resolve(Number(m[1])); });
    child.once('exit', () => reject(new Error('the fake recogniser ended')));
  });
  return { child, port, dir, stop: () => { child.stdin.end(); child.kill(); } };
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-voice-'));
const wav = path.join(tmp, 'speech.wav');
let browser;
const stack = {};

// The service with the fake agent, so that the composer takes text.
async function voiceService(name, refuse) {
  const fake = await startFake(path.join(tmp, name), refuse);
  const svc = await startService({ program: process.env.VESK_FAKE_AGENT_SERVE, env: {
    VESK_VOICE_STREAM_ENDPOINT: `ws://127.0.0.1:${fake.port}/api/v3/sauc/bigmodel_async`,
    VESK_VOICE_ENDPOINT: `http://127.0.0.1:${fake.port}/api/v3/auc/bigmodel/recognize/flash`,
  } });
  return { fake, svc };
}

before(async () => {
  if (!fakeSpeech) return;
  writeWav(wav);
  browser = await launchBrowser({ extraArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`, '--autoplay-policy=no-user-gesture-required'] });
  Object.assign(stack, { main: await voiceService('main', false) });
});
after(async () => {
  await browser?.close();
  for (const s of Object.values(stack)) { await s.svc.stop(); s.fake.stop(); }
  fs.rmSync(tmp, { recursive: true, force: true });
});

const shot = (page, name) => { fs.mkdirSync(shots, { recursive: true }); return page.screenshot({ path: path.join(shots, `${name}.png`) }); };
// In the order the streams came (stream-10 after stream-9).
const pcmFiles = (fake) => fs.readdirSync(fake.dir).filter((f) => f.endsWith('.pcm'))
  .sort((a, b) => Number(a.match(/\d+/)) - Number(b.match(/\d+/))).map((f) => fs.readFileSync(path.join(fake.dir, f)));
const configured = (page) => page.waitForFunction(() => import('/hosts/hosts.js').then((h) => h.all().some((e) => e.overview?.voiceConfigured)));
// A personal key on the host, unless one is stored (a test run alone).
async function keyed(page) {
  await page.evaluate(() => import('/core/net.js').then(async (n) => {
    if (!(await n.api('/api/voice/config')).configured) await n.api('/api/voice/config', { mode: 'custom', provider: 'doubao', apiKey: 'sk-test-voice-key-1234' });
  }));
  await configured(page);
}

async function openVoicePage(page) {
  await page.click('#settingsBtn');
  await page.click('.set-tab[data-tab="voice"]');
  await page.waitForSelector('.voice-page:not(.loading)');
}

describe('voice input', { skip: !fakeSpeech && 'no scripted speech recogniser' }, () => {
  let page;
  let errors;

  test('settings: a personal key saved on the page, hot words pasted at once, and the command line lists them', async () => {
    ({ page, errors } = await pairedPage(browser, stack.main.svc, { viewport: DESK }));
    await openVoicePage(page);
    // An unenrolled group with no earlier organisation: only the custom row.
    assert.equal(await page.locator('[data-row="voice-org"]').count(), 0);
    assert.match(await page.textContent('[data-row="voice-custom"]'), /填写个人豆包语音密钥/);
    await shot(page, 'voice-settings-desktop');
    await page.click('[data-row="voice-custom"]');
    await page.waitForSelector('.voice-custom-page');
    await page.fill('.voice-key', 'sk-test-voice-key-1234');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/voice/config') && r.request().method() === 'POST');
    await page.click('.voice-save');
    const body = JSON.parse((await saved).request().postData());
    assert.deepEqual([body.mode, body.provider, body.apiKey], ['custom', 'doubao', 'sk-test-voice-key-1234']);
    await page.waitForSelector('.voice-page:not(.voice-custom-page)');
    assert.match(await page.textContent('[data-row="voice-custom"]'), /豆包 /);
    await configured(page);
    // Saving again with the field empty keeps the stored key.
    await page.click('[data-row="voice-custom"]');
    await page.waitForSelector('.voice-custom-page');
    assert.match(await page.getAttribute('.voice-key', 'placeholder'), /^当前 .+，输入新 Key 替换$/);
    await shot(page, 'voice-custom-desktop');
    const again = page.waitForResponse((r) => r.url().endsWith('/api/voice/config') && r.request().method() === 'POST');
    await page.click('.voice-save');
    assert.equal(JSON.parse((await again).request().postData()).apiKey, '');
    await page.waitForSelector('.voice-page:not(.voice-custom-page)');

    await page.click('[data-row="voice-hotwords"]');
    await page.waitForSelector('.voice-hw-page');
    const posts = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/voice/config') && r.method() === 'POST') posts.push(JSON.parse(r.postData())); });
    await page.focus('.voice-hw-input');
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/plain', 'Vesk，Fernhop、Doubao');
      document.querySelector('.voice-hw-input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForSelector('text=已添加 3 个热词');
    await until(() => posts.length === 1 && !page.isClosed(), 'one save');
    assert.deepEqual(posts[0].hotwords, ['Vesk', 'Fernhop', 'Doubao']);
    // "foo" against "Foo": nothing sent.
    await page.fill('.voice-hw-input', 'vesk');
    await page.press('.voice-hw-input', 'Enter');
    await page.waitForSelector('text=已存在该热词');
    // A 50-character word keeps 40.
    await page.fill('.voice-hw-input', 'x'.repeat(50));
    await page.press('.voice-hw-input', 'Enter');
    await until(() => posts.length === 2, 'the second save');
    assert.equal(await page.inputValue('.voice-hw-input'), '', 'the field is cleared');
    assert.equal(posts[1].hotwords.at(-1), 'x'.repeat(40));
    await page.waitForFunction(() => !document.querySelector('.voice-hw-chip:last-child')?.closest('.loading'));
    await shot(page, 'voice-hotwords-desktop');
    await until(async () => /Fernhop/.test(await stack.main.svc.cli(['voice', 'hotwords', 'list'])), 'the command line lists the words');
    const listed = await stack.main.svc.cli(['voice', 'hotwords', 'list']);
    for (const w of ['Vesk', 'Fernhop', 'Doubao', 'x'.repeat(40)]) assert.ok(listed.includes(w), `${w} in ${listed}`);
    // The test row against the fake.
    await page.click('.crumb-link');
    await page.click('[data-row="voice-test"]');
    await page.waitForFunction(() => /连接正常|无法连接/.test(document.querySelector('[data-row="voice-test"]')?.textContent || ''));
    await page.keyboard.press('Escape');
    await page.click('#settingsClose').catch(() => {});
    assert.deepEqual(errors, []);
  });

  test('desktop: a click dictates into the input live, the shortcut inserts, the recogniser got the PCM', async () => {
    const before = pcmFiles(stack.main.fake).length;
    await page.waitForSelector('#voice:not([hidden])');
    await page.fill('#input', '前面 ');
    await page.click('#voice');
    await page.waitForFunction(() => /正在连接语音…|正在聆听…/.test(document.querySelector('#input').placeholder));
    await page.waitForFunction(() => /正在聆听…（再次按 Alt \+ Shift \+ Space 结束，Esc 取消）/.test(document.querySelector('#input').placeholder));
    await shot(page, 'voice-inline-desktop');
    // A partial lands after what was there.
    await page.waitForFunction(() => /^前面 你好/.test(document.querySelector('#input').value), undefined, { timeout: 15000 });
    await page.keyboard.press('Alt+Shift+Space');
    await page.waitForFunction(() => document.querySelector('#input').value === '前面 你好世界语音输入', undefined, { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('#input').placeholder === '输入消息');
    await until(() => pcmFiles(stack.main.fake).length > before, 'the stream ended at the fake');
    const pcm = pcmFiles(stack.main.fake).at(-1);
    assert.ok(pcm.length >= 3200 * 5, `${pcm.length} bytes`);
    assert.equal(pcm.length % 2, 0);
    assert.ok(pcm.some((b) => b !== 0), 'the samples carry sound');
  });

  test('desktop: Escape puts the text and selection back; typing meanwhile keeps the typed characters', async () => {
    // The listening placeholder over an empty input.
    await page.fill('#input', '');
    await page.click('#voice');
    await page.waitForFunction(() => /^正在聆听…/.test(document.querySelector('#input').placeholder));
    await shot(page, 'voice-inline-placeholder-desktop');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelector('#input').placeholder === '输入消息');
    assert.equal(await page.inputValue('#input'), '');
    await page.fill('#input', 'abc');
    await page.evaluate(() => document.querySelector('#input').setSelectionRange(1, 2));
    await page.keyboard.press('Alt+Shift+Space');
    await page.waitForFunction(() => /你好/.test(document.querySelector('#input').value), undefined, { timeout: 15000 });
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#input'), 'abc');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#input').selectionStart, document.querySelector('#input').selectionEnd]), [1, 2]);
    await page.fill('#input', '');
    await page.click('#voice');
    await page.waitForFunction(() => /你好/.test(document.querySelector('#input').value), undefined, { timeout: 15000 });
    await page.focus('#input');
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    await page.keyboard.press('Alt+Shift+Space');
    await page.waitForFunction(() => /!/.test(document.querySelector('#input').value) && /输入/.test(document.querySelector('#input').value), undefined, { timeout: 15000 });
    const v = await page.inputValue('#input');
    assert.ok(v.startsWith('你好') && v.includes('!'), v);
    await page.fill('#input', '');
  });

  test('desktop: Enter while dictating finishes and sends the text', async () => {
    // On the new-session canvas without a folder the composer's send answers with its own tip.
    const sentTip = () => page.waitForSelector('text=请先选择文件夹', { timeout: 15000 });
    await page.fill('#input', '');
    await page.click('#voice');
    await page.waitForFunction(() => /你好/.test(document.querySelector('#input').value), undefined, { timeout: 15000 });
    await page.keyboard.press('Enter');
    await sentTip();
    assert.equal(await page.inputValue('#input'), '你好世界语音输入');
    await page.fill('#input', '');
  });

  test('desktop: audio recorded before the stream is ready is sent once it is; past 2.4 s, or with a stream never ready, it goes as the one-shot WAV', async () => {
    const { page: p, ctx, errors: errs } = await pairedPage(browser, stack.main.svc, { viewport: DESK });
    // The host's voice stream answers nothing until the test lets it.
    await ctx.addInitScript(() => {
      const Real = window.WebSocket;
      window.__held = [];
      window.__hold = true;
      window.WebSocket = class extends Real {
        set onmessage(fn) {
          super.onmessage = (e) => { if (window.__hold && this.url.includes('/api/voice/stream')) window.__held.push(() => fn.call(this, e)); else fn.call(this, e); };
        }
        get onmessage() { return super.onmessage; }
      };
      window.__release = () => { window.__hold = false; for (const f of window.__held.splice(0)) f(); };
    });
    await p.reload();
    await p.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await keyed(p);
    await p.waitForSelector('#voice:not([hidden])');
    const phase = () => p.evaluate(() => import('/voice/voice_state.js').then((m) => [m.vs.phase, m.vs.streamState]));
    const oneShots = () => fs.readdirSync(stack.main.fake.dir).filter((f) => f.startsWith('oneshot-')).length;
    // ready: let go once the recording ended; long: more than 2.4 s before it is
    // ready; never: it never is.
    for (const kind of ['ready', 'long', 'never']) {
      const pcmBefore = pcmFiles(stack.main.fake).length;
      const shotsBefore = oneShots();
      await p.fill('#input', '');
      await p.click('#voice');
      await until(async () => (await phase()).join() === 'recording,connecting', 'recording while the stream connects');
      assert.equal(await p.getAttribute('#input', 'placeholder'), '正在连接语音…');
      // Past what may wait for the stream: the recording is left to the one-shot request at once.
      if (kind === 'long') await until(async () => (await phase()).join() === 'recording,fallback', 'the stream given up', 8000);
      else await p.waitForTimeout(1000);
      await p.keyboard.press('Alt+Shift+Space');
      if (kind !== 'long') await until(async () => (await phase())[0] === 'transcribing', 'waiting for the stream');
      if (kind === 'ready') {
        await p.waitForTimeout(500);
        await shot(p, 'voice-inline-waiting-stream-desktop');
        await p.evaluate(() => window.__release());
        await p.waitForFunction(() => document.querySelector('#input').value === '你好世界语音输入', undefined, { timeout: 15000 });
        await until(() => pcmFiles(stack.main.fake).length > pcmBefore, 'the stream ended at the fake');
        const pcm = pcmFiles(stack.main.fake).at(-1);
        assert.ok(pcm.length >= 3200 * 5, `the queued audio went out: ${pcm.length} bytes`);
        assert.equal(oneShots(), shotsBefore, 'no one-shot request');
        await p.evaluate(() => { window.__hold = true; });
      } else {
        await p.waitForFunction(() => document.querySelector('#input').value === '一次识别的文字', undefined, { timeout: 20000 });
        assert.equal(oneShots(), shotsBefore + 1, 'the recording went as one WAV');
        const req = JSON.parse(fs.readFileSync(path.join(stack.main.fake.dir, `oneshot-${shotsBefore + 1}.json`), 'utf8'));
        const audio = Buffer.from(req.audio?.data || '', 'base64');
        // 16-bit samples at 16 kHz: at least the second recorded before the stop.
        assert.ok(audio.length > 44 + 32000 * (kind === 'long' ? 2.4 : 0.9), `${audio.length} bytes of WAV`);
      }
      await p.waitForFunction(() => document.querySelector('#input').placeholder === '输入消息');
    }
    assert.deepEqual(errs, []);
    await ctx.close();
  });

  // The page's copy is older than the host's: the boot's list names an older
  // version, the stream (held until the hold records) the current one.
  test('phone: a newer copy of the page found while holding to speak waits; it reloads once the recording ends', async () => {
    const { page: p, ctx } = await pairedPage(browser, stack.main.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await keyed(p);
    await p.route('**/api/sessions', async (r) => {
      const res = await r.fetch();
      r.fulfill({ response: res, json: { ...(await res.json()), version: '0.0.1' } });
    });
    let open;
    const gate = new Promise((r) => { open = r; });
    await p.route(/\/api\/events\?/, async (r) => { await gate; r.continue().catch(() => {}); });
    await p.reload();
    await p.waitForFunction(() => document.documentElement.dataset.booted === '1');
    await p.waitForSelector('#voice:not([hidden])');
    await p.evaluate(() => { window.samePage = true; });
    const box = await p.locator('#voice').boundingBox();
    const cdp = await ctx.newCDPSession(p);
    const touch = (type, x, y) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
    await touch('touchStart', box.x + box.width / 2, box.y + box.height / 2);
    await p.waitForSelector('#voiceOverlay[data-phase="recording"]', { timeout: 5000 });
    const early = p.waitForEvent('load', { timeout: 12000 }).then(() => 'reloaded', () => '');
    open();
    const offered = await Promise.race([early, p.waitForFunction(() => document.getElementById('toast')?.textContent.includes('发现新版界面'),
      undefined, { timeout: 10000 }).then(() => 'offered')]);
    assert.equal(offered, 'offered', 'the refresh waits while recording and offers itself');
    assert.match(await p.textContent('#toast'), /点击刷新/);
    await shot(p, 'voice-overlay-refresh-offer-phone');
    // Past the pending refresh's own retry: still the same page, still recording.
    await p.waitForTimeout(2600);
    assert.equal(await p.evaluate(() => window.samePage), true, 'no reload while recording');
    assert.equal(await p.getAttribute('#voiceOverlay', 'data-phase'), 'recording');
    const loaded = p.waitForEvent('load', { timeout: 10000 });
    await touch('touchMove', 40, 500);
    await p.waitForSelector('#voiceOverlay[data-zone="cancel"]');
    await touch('touchEnd');
    await loaded;
    assert.equal(await p.evaluate(() => window.samePage), undefined, 'reloaded once the recording ended');
    await ctx.close();
  });

  test('phone: a hold opens the overlay; each zone lights; release over edit opens the editor', async () => {
    const { page: p, ctx } = await pairedPage(browser, stack.main.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await p.waitForSelector('#voice:not([hidden])');
    const box = await p.locator('#voice').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    const cdp = await ctx.newCDPSession(p);
    const touch = (type, x, y) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
    await touch('touchStart', cx, cy);
    await p.waitForSelector('#voiceOverlay:not([hidden])', { timeout: 5000 });
    await p.waitForSelector('#voiceOverlay[data-phase="recording"]');
    for (const [zone, x, y] of [['send', 195, 800], ['cancel', 40, 500], ['edit', 350, 500]]) {
      await touch('touchMove', x, y);
      await p.waitForSelector(`#voiceOverlay[data-zone="${zone}"]`);
      await p.waitForTimeout(200);
      await p.screenshot({ path: path.join(shots, `voice-overlay-${zone}-phone.png`) });
    }
    await p.waitForFunction(() => document.querySelector('.voice-ov-live')?.textContent, undefined, { timeout: 15000 });
    await touch('touchEnd');
    await p.waitForSelector('.voice-ov-editor:not([hidden])');
    // Typed in the editor: later results leave it alone.
    // In one task of the page, as a keystroke is: a result arriving in the middle
    // of a multi-step fill would land between its steps.
    await p.evaluate(() => {
      const el = document.querySelector('.voice-ov-input');
      el.value = '我改过的';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await p.waitForTimeout(800);
    assert.equal(await p.inputValue('.voice-ov-input'), '我改过的');
    await p.screenshot({ path: path.join(shots, 'voice-overlay-editor-phone.png') });
    await p.click('.voice-ov-cancel');
    await p.waitForSelector('#voiceOverlay', { state: 'hidden' });
    // The settings pages at phone size: the entry row's status, then the three pages.
    await p.click('#menu');
    await p.click('#settingsBtn');
    await p.waitForSelector('text=语音输入');
    assert.match(await p.locator('.set-row', { hasText: '语音输入' }).first().textContent(), /已配置/);
    await p.locator('.set-row', { hasText: '语音输入' }).first().click();
    await p.waitForSelector('.voice-page:not(.loading)');
    await p.waitForTimeout(300);
    await p.screenshot({ path: path.join(shots, 'voice-settings-phone.png') });
    await p.click('[data-row="voice-custom"] .voice-config, [data-row="voice-custom"]');
    await p.waitForSelector('.voice-custom-page');
    await p.waitForTimeout(300);
    await p.screenshot({ path: path.join(shots, 'voice-custom-phone.png') });
    await p.click('#settingsBack');
    await p.click('[data-row="voice-hotwords"]');
    await p.waitForSelector('.voice-hw-page .voice-hw-chip');
    await p.waitForTimeout(300);
    await p.screenshot({ path: path.join(shots, 'voice-hotwords-phone.png') });
    await ctx.close();
  });

  test('server-sent events: without WebSocket the audio goes in posted chunks of at most 64 KiB', async () => {
    const before = pcmFiles(stack.main.fake).length;
    // A paired page first (pairing itself needs no socket), then the socket goes for the reload.
    const { page: p, ctx: c2, errors: errs } = await pairedPage(browser, stack.main.svc, { viewport: DESK });
    await c2.addInitScript(() => { delete window.WebSocket; });
    await p.reload();
    await p.waitForSelector('#voice:not([hidden])');
    const chunks = [];
    const events = [];
    p.on('request', (r) => {
      if (r.url().endsWith('/api/voice/stream/chunk')) chunks.push(JSON.parse(r.postData()));
      if (r.url().includes('/api/voice/stream/sse?')) events.push(r.url());
    });
    await p.click('#voice');
    await p.waitForFunction(() => /你好/.test(document.querySelector('#input').value), undefined, { timeout: 15000 });
    await p.keyboard.press('Alt+Shift+Space');
    await p.waitForFunction(() => document.querySelector('#input').value === '你好世界语音输入', undefined, { timeout: 15000 });
    assert.equal(events.length, 1, 'one event stream');
    assert.match(events[0], /[?&]id=[0-9a-f]{32}(&|$)/);
    const audio = chunks.filter((b) => b.audio);
    assert.ok(audio.length >= 2, `${audio.length} posts`);
    for (const b of audio) assert.ok(Buffer.from(b.audio, 'base64').length <= 64 * 1024);
    assert.ok(chunks.some((b) => b.finish), 'the stream is finished');
    await until(() => pcmFiles(stack.main.fake).length > before, 'the stream ended at the fake');
    const sent = audio.reduce((n, b) => n + Buffer.from(b.audio, 'base64').length, 0);
    assert.equal(pcmFiles(stack.main.fake).at(-1).length, sent, 'the fake got every posted byte');
    assert.deepEqual(errs, []);
    await c2.close();
  });

  test('stream addresses: each transport names its 32-hex stream in the address and in the ticket it asks for', async () => {
    const { page: p, ctx: c2, errors: errs } = await pairedPage(browser, stack.main.svc, { viewport: DESK });
    await keyed(p);
    await p.waitForSelector('#voice:not([hidden])');
    // The page's own dictation over its WebSocket.
    const sockets = [];
    p.on('websocket', (w) => sockets.push(w.url()));
    await p.click('#voice');
    await p.waitForFunction(() => /你好/.test(document.querySelector('#input').value), undefined, { timeout: 15000 });
    await p.keyboard.press('Escape');
    assert.equal(sockets.length, 1, 'one socket');
    assert.match(sockets[0], /\/api\/voice\/stream\?.*\bid=[0-9a-f]{32}(&|$)/);
    // A host that does not take signed stream addresses hands out tickets.
    const cases = [
      { mode: 'ws', signed: true, path: '/api/voice/stream' },
      { mode: 'ws', signed: false, path: '/api/voice/stream' },
      { mode: 'sse', signed: true, path: '/api/voice/stream/sse' },
      { mode: 'sse', signed: false, path: '/api/voice/stream/sse' },
    ];
    for (const c of cases) {
      const opens = [];
      const seen = (r) => { if (r.url().endsWith('/api/voice/stream/chunk')) opens.push(JSON.parse(r.postData())); };
      p.on('request', seen);
      const url = await p.evaluate(async ({ mode, signed }) => {
        const [net, hosts, stream] = await Promise.all([import('/core/net.js'), import('/hosts/hosts.js'), import('/voice/voice_stream.js')]);
        const e = hosts.all()[0];
        const was = e.overview.voice.signedStream;
        e.overview.voice.signedStream = signed;
        try { return await net.voiceStreamURL(e.slot, { id: stream.randomStreamId() }, mode); } finally { e.overview.voice.signedStream = was; }
      }, c);
      p.off('request', seen);
      const q = new URL(url, 'http://x').searchParams;
      assert.ok(new URL(url, 'http://x').pathname.endsWith(c.path), `${JSON.stringify(c)}: ${url}`);
      assert.match(q.get('id') || '', /^[0-9a-f]{32}$/, JSON.stringify(c));
      assert.ok(q.has(c.signed ? 'sign' : 'ticket'), `${JSON.stringify(c)}: ${url}`);
      assert.deepEqual(opens, c.signed ? [] : [{ open: true, mode: c.mode, id: q.get('id') }], JSON.stringify(c));
    }
    assert.deepEqual(errs, []);
    await c2.close();
  });

  test('native capture: the shell PCM reaches the recogniser unchanged; Enter with nothing recorded sends the input; an interruption cancels with its reason', async () => {
    const before = pcmFiles(stack.main.fake).length;
    const ctx = await browser.newContext({ viewport: DESK });
    const p = await ctx.newPage();
    const acts = [];
    await p.exposeFunction('__nativeAct', async (msg) => {
      acts.push(msg.act);
      if (msg.act === 'pairCode') return [true, await stack.main.svc.code()];
      if (msg.act === 'startVoice') return [true, { sampleRate: 16000 }];
      return [true, null];
    });
    await p.addInitScript(() => { window.__stubMode = 'normal'; window.__stubVoice = true; });
    await p.addInitScript({ path: path.join(path.dirname(new URL(import.meta.url).pathname), 'win_shell_stub.js') });
    await p.goto(`${stack.main.svc.base}/pair.html`);
    await p.waitForURL(`${stack.main.svc.base}/`);
    await p.waitForSelector('#voice:not([hidden])');
    await p.evaluate(() => document.querySelector('#voice').click()); // the first-run card covers the page
    await p.waitForFunction(() => /正在聆听/.test(document.querySelector('#input').placeholder));
    // 0.8 s of a ramp in 100 ms chunks, as a shell sends them.
    const sent = Buffer.alloc(3200 * 8);
    for (let i = 0; i < sent.length / 2; i++) sent.writeInt16LE((i * 37) % 20000 - 10000, i * 2);
    for (let k = 0; k < 8; k++) {
      const b64 = sent.subarray(k * 3200, (k + 1) * 3200).toString('base64');
      await p.evaluate((x) => window.__veskVoiceChunk(x, 0.4), b64);
    }
    await p.waitForFunction(() => /你好/.test(document.querySelector('#input').value), undefined, { timeout: 15000 });
    await p.keyboard.press('Alt+Shift+Space');
    await p.waitForFunction(() => document.querySelector('#input').value === '你好世界语音输入', undefined, { timeout: 15000 });
    assert.ok(acts.includes('startVoice') && acts.includes('stopVoice'), acts.join(' '));
    await until(() => pcmFiles(stack.main.fake).length > before, 'the stream ended at the fake');
    assert.ok(pcmFiles(stack.main.fake).at(-1).equals(sent), 'the PCM went out unchanged');
    // Nothing recorded: Enter sends what the input already holds.
    await p.evaluate(() => { document.querySelector('#input').value = '已经写好的话'; });
    await p.waitForFunction(() => {
      if (/正在聆听/.test(document.querySelector('#input').placeholder)) return true;
      document.querySelector('#voice').click();
      return false;
    }, undefined, { polling: 500 });
    await p.keyboard.press('Enter');
    await p.waitForSelector('text=请先选择文件夹', { timeout: 15000 });
    assert.equal(await p.inputValue('#input'), '已经写好的话');
    // An interruption.
    await p.evaluate(() => { document.querySelector('#input').value = ''; });
    // The last run may still be closing its stream, when a click is ignored:
    // clicked again until it listens (the first-run card covers the page).
    await p.waitForFunction(() => {
      if (/正在聆听/.test(document.querySelector('#input').placeholder)) return true;
      document.querySelector('#voice').click();
      return false;
    }, undefined, { polling: 500 });
    await p.evaluate(() => window.__veskVoiceError('麦克风被占用'));
    await p.waitForSelector('text=录音已中断');
    await p.waitForFunction(() => document.querySelector('#input').placeholder === '输入消息');
    await ctx.close();
  });

  test('phone: a release before the microphone is ready tips 长按说话; releases over send and cancel', async () => {
    const { page: p, ctx, errors: errs } = await pairedPage(browser, stack.main.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await keyed(p);
    await p.waitForSelector('#voice:not([hidden])');
    const box = await p.locator('#voice').boundingBox();
    const cdp = await ctx.newCDPSession(p);
    const touch = (type, x = box.x + box.width / 2, y = box.y + box.height / 2) =>
      cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });

    // The microphone answers only when the test lets it: the finger lifts while the page still waits.
    await p.evaluate(() => {
      const md = navigator.mediaDevices;
      const real = md.getUserMedia.bind(md);
      md.getUserMedia = (c) => new Promise((resolve, reject) => { window.__micGo = () => { md.getUserMedia = real; real(c).then(resolve, reject); }; });
    });
    await touch('touchStart');
    await p.waitForSelector('#voiceOverlay[data-phase="starting"]');
    assert.equal(await p.textContent('.voice-ov-status'), '正在准备…');
    await touch('touchEnd');
    await p.evaluate(() => window.__micGo());
    await p.waitForSelector('text=长按说话');
    await p.waitForSelector('#voiceOverlay', { state: 'hidden' });
    assert.equal(await p.evaluate(() => import('/voice/voice_state.js').then((m) => m.vs.phase)), 'idle');

    // Over the cancel wing: nothing goes into the composer.
    await touch('touchStart');
    await p.waitForSelector('#voiceOverlay[data-phase="recording"]');
    await touch('touchMove', 40, 500);
    await p.waitForSelector('#voiceOverlay[data-zone="cancel"]');
    assert.equal(await p.textContent('.voice-ov-hint'), '松开取消');
    await touch('touchEnd');
    await p.waitForSelector('text=已取消语音输入');
    await p.waitForSelector('#voiceOverlay', { state: 'hidden' });
    assert.equal(await p.inputValue('#input'), '');

    // A hold on the resting composer talks too, and the finger slides to the cancel wing from there.
    const field = await p.locator('#input').boundingBox();
    await touch('touchStart', field.x + field.width / 2, field.y + field.height / 2);
    await p.waitForSelector('#voiceOverlay[data-phase="recording"]');
    await touch('touchMove', field.x + field.width / 2, field.y - 60);
    await touch('touchMove', 40, 500);
    await p.waitForSelector('#voiceOverlay[data-zone="cancel"]');
    await touch('touchEnd', 40, 500);
    await p.waitForSelector('text=已取消语音输入');
    await p.waitForSelector('#voiceOverlay', { state: 'hidden' });
    assert.notEqual(await p.evaluate(() => document.activeElement?.id), 'input', 'the hold did not focus the input');

    // Over the send dome, after the first words showed: the recognised text is sent.
    await touch('touchStart');
    await p.waitForSelector('#voiceOverlay[data-phase="recording"]');
    await touch('touchMove', 195, 810);
    await p.waitForSelector('#voiceOverlay[data-zone="send"]');
    assert.equal(await p.textContent('.voice-ov-hint'), '松开发送');
    await p.waitForFunction(() => document.querySelector('.voice-ov-live')?.textContent, undefined, { timeout: 15000 });
    await touch('touchEnd');
    await p.waitForSelector('#voiceOverlay', { state: 'hidden', timeout: 15000 });
    // The text went in at the caret and the composer sent it: on the new-session canvas
    // without a folder the composer answers with its own tip.
    await p.waitForSelector('text=请先选择文件夹', { timeout: 15000 });
    assert.equal(await p.inputValue('#input'), '你好世界语音输入');
    assert.deepEqual(errs, []);
    await ctx.close();
  });

  test('limits on the page clock: 60 s inline ends with the text in, 120 s in the overlay opens the editor', async () => {
    const { page: p, ctx, errors: errs } = await pairedPage(browser, stack.main.svc, { viewport: DESK });
    await keyed(p);
    await p.clock.install();
    await p.waitForSelector('#voice:not([hidden])');
    await p.fill('#input', '');
    await p.click('#voice');
    await p.waitForFunction(() => /^正在聆听…/.test(document.querySelector('#input').placeholder));
    await p.waitForFunction(() => /你好/.test(document.querySelector('#input').value), undefined, { timeout: 15000 });
    await p.clock.fastForward(59000);
    await p.waitForTimeout(300);
    assert.match(await p.getAttribute('#input', 'placeholder'), /^正在聆听…/, 'still listening before the minute is up');
    await p.clock.fastForward(1500);
    await p.waitForFunction(() => document.querySelector('#input').value === '你好世界语音输入', undefined, { timeout: 15000 });
    await p.waitForFunction(() => document.querySelector('#input').placeholder === '输入消息');
    await ctx.close();

    const phone = await pairedPage(browser, stack.main.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    const q = phone.page;
    await q.clock.install();
    await q.waitForSelector('#voice:not([hidden])');
    const box = await q.locator('#voice').boundingBox();
    const cdp = await phone.ctx.newCDPSession(q);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: box.x + box.width / 2, y: box.y + box.height / 2 }] });
    await q.waitForSelector('#voiceOverlay[data-phase="recording"]');
    await q.clock.fastForward(119000);
    await q.waitForTimeout(300);
    assert.equal(await q.getAttribute('#voiceOverlay', 'data-phase'), 'recording');
    await q.clock.fastForward(1500);
    await q.waitForSelector('.voice-ov-editor:not([hidden])');
    assert.equal(await q.getAttribute('#voiceOverlay', 'data-phase'), 'editing');
    // The finger still down: lifting it over the editor's send button sends nothing.
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await q.waitForFunction(() => /你好世界语音输入/.test(document.querySelector('.voice-ov-input').value), undefined, { timeout: 15000 });
    assert.equal(await q.getAttribute('#voiceOverlay', 'data-phase'), 'editing');
    await q.click('.voice-ov-cancel');
    await q.waitForSelector('#voiceOverlay', { state: 'hidden' });
    assert.deepEqual([...errs, ...phone.errors], []);
    await phone.ctx.close();
  });

  test('settings: a load failure offers 重试, which reads again; clearing the key without an organisation stays on the page', async () => {
    const { page: p, ctx, errors: errs } = await pairedPage(browser, stack.main.svc, { viewport: DESK });
    await keyed(p);
    // The host answers the first read with a failure.
    let failed = 0;
    await p.route('**/api/voice/config', (r) => {
      if (r.request().method() !== 'GET' || failed++) return r.continue();
      return r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ ok: false, error: '语音配置文件已损坏' }) });
    });
    await p.click('#settingsBtn');
    await p.click('.set-tab[data-tab="voice"]');
    await p.waitForSelector('.voice-load-err');
    assert.equal(await p.textContent('.voice-load-title'), '无法读取该电脑的语音配置');
    assert.match(await p.textContent('.voice-load-why'), /语音配置文件已损坏/);
    assert.equal(await p.locator('[data-row="voice-custom"]').count(), 0, 'nothing but the failure');
    await shot(p, 'voice-load-failure-desktop');
    await p.click('.voice-load-err button:has-text("重试")');
    await p.waitForSelector('.voice-page:not(.loading) [data-row="voice-custom"]');
    assert.equal(failed, 2);
    assert.match(await p.textContent('[data-row="voice-custom"]'), /豆包 /);

    // Clearing: the request carries no mode, the page stays with its line.
    await p.click('[data-row="voice-custom"]');
    await p.waitForSelector('.voice-custom-page');
    const cleared = p.waitForRequest((r) => r.url().endsWith('/api/voice/config') && r.method() === 'POST');
    await p.click('.voice-clear');
    assert.deepEqual(JSON.parse((await cleared).postData()), { clearKey: true });
    await p.waitForSelector('.voice-custom-page .voice-feedback.ok:has-text("已清除密钥")');
    await p.waitForSelector('text=已清除密钥');
    assert.equal(await p.locator('.voice-clear').count(), 0, 'no key left to clear');
    assert.equal(await p.getAttribute('.voice-key', 'placeholder'), '粘贴火山引擎 X-Api-Key');
    assert.equal((await p.evaluate(() => import('/core/net.js').then((n) => n.api('/api/voice/config')))).configured, false);
    await keyed(p);
    assert.deepEqual(errs, []);
    await ctx.close();
  });

  test('settings: a hot-word save that fails names the reason in the page\'s own words and shows the saved list again', async () => {
    const { page: p, ctx, errors: errs } = await pairedPage(browser, stack.main.svc, { viewport: DESK });
    await openVoicePage(p);
    await p.click('[data-row="voice-hotwords"]');
    await p.waitForSelector('.voice-hw-page');
    const before = await p.locator('.voice-hw-chip').count();
    // The connection drops on the save; an English 500 body is no reason either.
    for (const [name, answer] of [
      ['a dropped connection', (r) => r.abort('connectionreset'), /无法连接到 Vesk/],
      ['an English failure', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'internal error' }) }), /服务暂时出错/],
    ].map(([n, f, want]) => [n, { f, want }])) {
      await p.route('**/api/voice/config', (r) => (r.request().method() === 'POST' ? answer.f(r) : r.continue()));
      await p.fill('.voice-hw-input', `Lost${before}`);
      await p.press('.voice-hw-input', 'Enter');
      await p.waitForFunction(() => /无法保存热词/.test(document.querySelector('#toast.show')?.textContent || ''));
      const text = await p.textContent('#toast');
      assert.match(text, answer.want, `${name}: ${text}`);
      assert.doesNotMatch(text, /fetch|internal error|ERR_/i, name);
      await p.waitForFunction((n) => document.querySelectorAll('.voice-hw-chip').length === n, before);
      await p.unroute('**/api/voice/config');
      await p.evaluate(() => import('/ui/ui.js').then((u) => u.hideToast()));
    }
    await shot(p, 'voice-hotwords-save-failed-desktop');
    assert.deepEqual(errs.filter((e) => !/Failed to load resource|ERR_CONNECTION_RESET/.test(e)), []);
    await ctx.close();
  });

  test('one-shot: a recogniser refusing streams gets the WAV, and the text lands in the input', async () => {
    stack.refuse = await voiceService('refuse', true);
    const { page: p, ctx, errors: errs } = await pairedPage(browser, stack.refuse.svc, { viewport: DESK });
    await p.evaluate(() => import('/core/net.js').then((n) => n.api('/api/voice/config', { mode: 'custom', provider: 'doubao', apiKey: 'sk-oneshot-1' })));
    await configured(p);
    await p.waitForSelector('#voice:not([hidden])');
    await p.click('#voice');
    await p.waitForFunction(() => /正在聆听/.test(document.querySelector('#input').placeholder));
    await p.waitForTimeout(1200);
    await p.keyboard.press('Alt+Shift+Space');
    await p.waitForFunction(() => document.querySelector('#input').value === '一次识别的文字', undefined, { timeout: 20000 });
    const shots1 = fs.readdirSync(stack.refuse.fake.dir).filter((f) => f.startsWith('oneshot-'));
    assert.ok(shots1.length >= 1);
    const req = JSON.parse(fs.readFileSync(path.join(stack.refuse.fake.dir, shots1.at(-1)), 'utf8'));
    const audio = Buffer.from(req.audio?.data || '', 'base64');
    assert.equal(audio.subarray(0, 4).toString(), 'RIFF');
    assert.equal(audio.readUInt32LE(24), 16000);
    assert.ok(audio.length > 44 + 3200, `${audio.length} bytes`);
    assert.deepEqual(errs, []);
    await ctx.close();
  });
});
