// The browser view opening by itself for the focused session while its
// agent works the managed browser: a real Claude Code session (against the
// loopback Messages API) and its agent's DevTools connection through the
// service's local proxy (`vesk browser ws` with the session's `sid`), so the
// service binds the tab, marks it agent-controlled and sends the pointer.
// Closed by hand, the view stays closed for that session across a reload;
// opened by hand again, it opens by itself again. A status of another
// profile leaves the view as it was.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { claudeTest, startClaudeStack, stopClaudeStack } from './claude.mjs';
import { DESKTOP, freePort, pairedPage, shots, until } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = { api: null, svc: null, browser: null };
let site;
let origin;
before(async () => {
  site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><meta charset=utf-8><title>Agent 的页面</title><body><h1>agent</h1></body>');
  });
  const port = await freePort();
  await new Promise((r) => site.listen(port, '127.0.0.1', r));
  origin = `http://127.0.0.1:${port}`;
  Object.assign(env, await startClaudeStack({ env: { VESK_CHROME_BIN: path.join(here, '../support/chromium-test.sh'), VESK_BROWSER_HEADLESS: '1' } }));
});
after(async () => { await stopClaudeStack(env); site?.close(); });

// A WebSocket client as small as the agent's DevTools use of it needs: text
// frames out (masked), text frames in.
function openWS(url) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const sock = net.connect(Number(u.port), u.hostname);
    const got = [];
    let buf = Buffer.alloc(0);
    let open = false;
    sock.once('error', reject);
    sock.on('connect', () => sock.write(`GET ${u.pathname}${u.search} HTTP/1.1\r\nHost: ${u.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
      + `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`));
    const send = (text) => {
      const body = Buffer.from(text);
      const mask = crypto.randomBytes(4);
      const len = body.length < 126 ? Buffer.from([0x80 | body.length])
        : Buffer.from([0x80 | 126, body.length >> 8, body.length & 255]);
      sock.write(Buffer.concat([Buffer.from([0x81]), len, mask, body.map((b, i) => b ^ mask[i % 4])]));
    };
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!open) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString();
        if (!head.startsWith('HTTP/1.1 101')) { sock.destroy(); reject(new Error(head)); return; }
        open = true;
        buf = buf.subarray(end + 4);
        resolve({ send, got, close: () => sock.destroy() });
      }
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 127;
        let at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + len) return;
        if ((buf[0] & 15) === 1) got.push(JSON.parse(buf.subarray(at, at + len).toString()));
        buf = buf.subarray(at + len);
      }
    });
  });
}

const claude = claudeTest(() => !!env.api);

claude('the view opens by itself for the focused agent session, stays dismissed across a reload, and a manual open undoes that', async () => {
  const { api, svc, browser } = env;
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '我来打开网页。' }] });
  const sid = (await svc.cli(['new', api.workFolder('web'), '--model', 'sonnet', '--effort', 'high', '--title', '浏览器任务', '打开网页'])).trim();
  assert.match(sid, /^[0-9a-f-]{36}$/);
  assert.equal(await svc.cli(['wait', sid, '--timeout', '60']), '空闲\n');

  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: DESKTOP });
  await page.evaluate((id) => { location.hash = `#${id}`; }, sid);
  await page.waitForFunction(() => document.getElementById('list')?.textContent.includes('浏览器任务'));
  const paneShown = () => page.evaluate(() => !document.getElementById('browserPane').hidden);
  assert.equal(await paneShown(), false);

  // A page open in the managed browser, then the agent's DevTools connection,
  // as the agent gets it, named for its session.
  await svc.cli(['browser', 'open', `${origin}/`]);
  const ws = new URL((await svc.cli(['browser', 'ws'])).trim());
  ws.searchParams.set('sid', sid);
  const agent = await openWS(ws.href);
  let n = 0;
  const cdp = (method, params) => agent.send(JSON.stringify({ id: ++n, method, params }));
  const point = (type, x, y) => cdp('Input.dispatchMouseEvent', { type, x, y, button: type === 'mouseMoved' ? 'none' : 'left', clickCount: 1 });
  // An agent at work moves now and then: its session stays the one in control.
  let x = 100;
  const working = setInterval(() => { x = x >= 600 ? 100 : x + 40; point('mouseMoved', x, 200); }, 700);
  try {
    point('mouseMoved', 80, 120);
    point('mousePressed', 90, 130);
    point('mouseReleased', 90, 130);
    await until(async () => (await svc.admin('GET', '/api/browser/status')).json?.agentSessions?.includes(sid), 'the tab bound to the session', 30000)
      .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify((await svc.admin('GET', '/api/browser/status')).json).slice(0, 1200)}`); });
    const st = (await svc.admin('GET', '/api/browser/status')).json;
    assert.ok(st.tabs.some((t) => t.sessionId === sid && t.agentActive), JSON.stringify(st.tabs));

    // Opened by itself, on the session's tab, with the agent shown in control.
    await until(paneShown, 'the view opened by itself');
    await page.waitForSelector('#browserPane .bw-live.is-agent');
    await page.waitForFunction((id) => import('/browser/browser.js').then((b) => b.bv.status.agentSessions.includes(id)
      && b.bv.status.tabs.find((t) => t.id === b.bv.status.activeTargetId)?.sessionId === id), sid);
    await page.waitForFunction(() => document.querySelector('#browserPane .bw-group, #browserPane .bw-strip')?.textContent.length > 0);
    await page.waitForSelector('#browserPane .bw-fx .collab-cursor');
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'browser-agent-auto-desktop.png') });

    // A status of another profile changes nothing.
    const kept = await page.evaluate(async () => {
      const b = await import('/browser/browser.js');
      const was = JSON.stringify(b.bv.status.tabs);
      const took = b.applyStatus({ profileId: 'elsewhere', connected: false, tabs: [] });
      return { took, same: was === JSON.stringify(b.bv.status.tabs), connected: b.bv.status.connected };
    });
    assert.deepEqual(kept, { took: false, same: true, connected: true });

    // Closed by hand: dismissed for this session, also after a reload.
    await page.click('#browserPane button[aria-label="关闭面板（浏览器保持后台运行）"]');
    assert.equal(await paneShown(), false);
    const dismissed = () => page.evaluate(() => JSON.parse(localStorage.getItem('vesk.browser.dismissed') || '[]'));
    assert.deepEqual(await dismissed(), [sid]);
    // The pane's globe button still tells that its session's agent works the browser.
    const globe = () => page.evaluate(() => { const b = document.getElementById('browserBtn'); return { cls: ['online', 'agent', 'active'].filter((c) => b.classList.contains(c)), title: b.title }; });
    assert.deepEqual(await globe(), { cls: ['online', 'agent'], title: '浏览器 Agent 操作中' });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await page.waitForFunction(() => document.getElementById('list')?.textContent.includes('浏览器任务'));
    await page.waitForTimeout(2500);
    assert.equal(await paneShown(), false);
    assert.deepEqual(await globe(), { cls: ['online', 'agent'], title: '浏览器 Agent 操作中' }, 'from the overview after a reload');
    assert.ok((await svc.admin('GET', '/api/browser/status')).json.agentSessions.includes(sid));

    // Opened by hand: no longer dismissed, so the next page opens it by itself.
    await page.click('#browserBtn');
    await until(paneShown, 'the view opened by hand');
    assert.deepEqual(await dismissed(), []);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await until(paneShown, 'the view opened by itself after the reload', 20000);

    // In a split view the view belongs to the pane it opened for: closed by
    // hand while the focus is in the other pane, that session is dismissed too.
    await page.setViewportSize({ width: 1920, height: 1000 });
    assert.equal(await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('2')), true);
    await page.waitForSelector('.split-panes > .session-pane[data-slot="1"]');
    await page.evaluate(async (id) => {
      const split = await import('/panes/split.js');
      const slots = (await import('/core/bus.js')).call('split.visibleSlots');
      split.focusSlot(slots.findIndex((x) => x !== id));
    }, sid);
    assert.notEqual(await page.evaluate(async () => (await import('/core/state.js')).getActivePaneState()?.current), sid, 'the focus left the session');
    assert.equal(await paneShown(), true);
    await page.click('#browserPane button[aria-label="关闭面板（浏览器保持后台运行）"]');
    assert.ok((await dismissed()).includes(sid), JSON.stringify(await dismissed()));
    await page.evaluate(async () => (await import('/panes/split.js')).setSplitPreset('1'));
  } finally {
    clearInterval(working);
    agent.close();
  }
  assert.deepEqual(errors, []);
  await ctx.close();
  await svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
});
