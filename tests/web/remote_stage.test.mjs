// The remote stage in chromium: the shared remote modules on a test page,
// served through a small front of the test's own that passes everything to
// the real `vesk serve` except the picture and sound streams (the H.264
// fixture as V264 packets, a VAUD tone, scripted stalls) and the peer-link
// routes, which go to the real host stack of the test answerer.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { freePort, launchBrowser, pairedPage, shots, startService, until } from './service.mjs';
import { tonePackets } from '../../web/testing/vaud_encoder.mjs';
import { FRAMES, fixtures, passTo, passUpgrades, png, v264 } from './remote_front.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DESK = { width: 1440, height: 900 };
const PHONE = { width: 390, height: 844 };

// A 320x240 still frame: the fixture's two colours, sharp, with a white band
// so that a screenshot tells it from the video.
const STILL_PNG = png(320, 240, (x, y) => (y >= 200 && y < 212 ? [255, 255, 255] : x < 160 && y < 120 ? [224, 192, 32] : [32, 96, 192]));

// What the front does with the next picture stream; the test changes it.
const control = {
  video: 'play',       // 'play', 401, 'offline', 'stall' (headers, then nothing), 'deltaFirst'
  keyRequests: 0,
  streams: 0,
  bytesSent: 0,
  directHttp: false,
  jumpToKey: false,
  slow: 0,             // ms added to each JSON answer of the front (none)
  configDelay: 0,      // ms before the peer-link configuration is answered
  tracks: 0,           // video tracks the host offers on the peer link
  epoch: 0,            // Unix seconds both pictures count their times from (0: each its own)
  httpLead: 0,         // ms the HTTP picture runs ahead of the track's on that clock
  fileRequests: 0,     // file addresses asked over HTTP
};

let svc;
let browser;
let front;
let answerer;
let answererBase = '';
let csp = '';

async function startAnswerer() {
  const bin = process.env.VESK_P2P_ANSWER_SERVE;
  if (!bin) throw new Error('VESK_P2P_ANSWER_SERVE names the test answerer');
  answerer = spawn(bin, [path.join(here, '../support/p2p_page.html'), fixtures], { stdio: ['pipe', 'pipe', 'inherit'] });
  answererBase = await new Promise((resolve, reject) => {
    let out = '';
    answerer.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(out.split('\n')[0].trim()); });
    answerer.once('exit', () => reject(new Error('the answerer exited')));
  });
}
function stopAnswerer() {
  answerer?.stdin.end();
  answerer = null;
}

function readBody(req) {
  return new Promise((resolve) => { const c = []; req.on('data', (d) => c.push(d)); req.on('end', () => resolve(Buffer.concat(c))); });
}

async function serveVideo(req, res) {
  control.streams++;
  const mode = control.video;
  if (mode === 401) { res.writeHead(401, { 'Content-Type': 'application/json' }); res.end('{"error":"未登录"}'); return; }
  if (mode === 'offline') { res.writeHead(502, { 'X-Vesk-Offline': '1' }); res.end(); return; }
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'X-Vesk-Stream-Profile': 'direct', 'Cache-Control': 'no-store' });
  if (mode === 'stall') return;  // the headers, then nothing: the page's watchdog must act
  let i = mode === 'deltaFirst' ? 1 : 0;
  let pts = 0;
  let closed = false;
  req.on('close', () => { closed = true; });
  const t0 = Date.now();
  for (let n = 0; !closed; n++) {
    if (control.jumpToKey) {
      control.jumpToKey = false;
      while (!FRAMES[i % FRAMES.length].key) i++;
    }
    const f = FRAMES[i % FRAMES.length];
    // The answerer's track clock starts at its own zero: with a track on
    // offer the HTTP picture must not look newer than the track's.
    const shared = control.epoch ? (Date.now() - control.epoch * 1000 + control.httpLead) * 1000 : null;
    const chunk = v264(f, shared ?? (control.tracks ? 0 : pts));
    control.bytesSent += chunk.length;
    res.write(chunk);
    i++;
    pts += 33333;
    const wait = t0 + (n + 1) * 33.333 - Date.now();
    await new Promise((r) => setTimeout(r, Math.max(0, wait)));
    if (control.video === 'stop') { res.end(); return; }
  }
}

async function serveAudio(req, res) {
  res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
  let closed = false;
  req.on('close', () => { closed = true; });
  const packets = tonePackets(500, 480);  // 20 ms each
  for (const p of packets) {
    if (closed) return;
    res.write(p);
    await new Promise((r) => setTimeout(r, 20));
  }
  res.end();
}

const pass = (req, res, body) => passTo(svc.base, req, res, body);

const PAGE = () => `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>remote stage</title><link rel="stylesheet" href="/css/tokens.css"><link rel="stylesheet" href="/css/base.css">
<link rel="stylesheet" href="/css/remote.css"><link rel="stylesheet" href="/remote-stage-test.css"></head>
<body><div id="stage" class="remote-stage"><canvas id="video" class="remote-video"></canvas><img id="sharp" class="remote-sharp" alt="" hidden></div>
<div id="cardBox" class="card-box"></div><button id="sound" type="button">声音</button>
<script type="module" src="/remote-stage-test.js"></script></body></html>`;
const PAGE_CSS = `.remote-stage { position: absolute; inset: 0; } .card-box { position: absolute; inset: 0; display: grid; place-items: center; pointer-events: none; }
.card-box > * { pointer-events: auto; } #sound { position: absolute; right: 8px; bottom: 8px; z-index: 5; }
.remote-sharp { left: 0; top: 0; width: 100%; height: 100%; }`;

async function startFront() {
  const port = await freePort();
  front = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    if (p === '/remote-stage.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': csp });
      res.end(PAGE());
      return;
    }
    if (p === '/remote-stage-test.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(fs.readFileSync(path.join(here, 'remote_stage_page.js')));
      return;
    }
    if (p === '/remote-stage-test.css') { res.writeHead(200, { 'Content-Type': 'text/css' }); res.end(PAGE_CSS); return; }
    if (/^\/h\/[23]\/api\/events$/.test(p)) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': hello\n\n');
      const t = setInterval(() => res.write(': beat\n\n'), 1000);
      req.on('close', () => clearInterval(t));
      return;
    }
    if (/^\/h\/\d+\/api\/computer\/stream$/.test(p)) return serveVideo(req, res);
    if (/^\/h\/\d+\/api\/computer\/audio-stream$/.test(p)) return serveAudio(req, res);
    if (/^\/h\/\d+\/api\/computer\/stream\/keyframe$/.test(p)) {
      await readBody(req);
      control.keyRequests++;
      control.jumpToKey = true;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":true}');
      return;
    }
    if (/^\/h\/\d+\/api\/computer\/sharp-frame$/.test(p)) {
      control.sharpFetches = (control.sharpFetches || 0) + 1;
      if (req.headers['if-none-match'] === '"still-1"') { res.writeHead(304, { ETag: '"still-1"', 'X-Vesk-Display': '1' }); res.end(); return; }
      res.writeHead(200, { 'Content-Type': 'image/png', ETag: '"still-1"', 'X-Vesk-Display': '1' });
      res.end(STILL_PNG);
      return;
    }
    if (/^\/h\/\d+\/file\//.test(p)) control.fileRequests++;
    if (/^\/h\/\d+\/api\/remote\/p2p\/config$/.test(p)) {
      if (control.configDelay) await new Promise((r) => setTimeout(r, control.configDelay));
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ urls: [], h264Tracks: control.tracks, flexFEC: false, directHttp: control.directHttp }));
      return;
    }
    if (/^\/h\/\d+\/api\/remote\/p2p\/offer$/.test(p)) {
      const body = JSON.parse((await readBody(req)).toString() || '{}');
      if (!answererBase) { res.writeHead(503); res.end('{}'); return; }
      const r = await fetch(`${answererBase}/offer?v264=1&loop=1${control.epoch ? `&epoch=${control.epoch}` : ''}`, { method: 'POST', body: body.sdp }).catch(() => null);
      if (!r || !r.ok) { res.writeHead(502, { 'Content-Type': 'application/json' }); res.end('{"error":"answerer"}'); return; }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ sdp: await r.text(), orderedMoves: true, directControl: true }));
      return;
    }
    pass(req, res);
  });
  passUpgrades(front, svc.base);
  await new Promise((r) => front.listen(port, '127.0.0.1', r));
  return `http://127.0.0.1:${port}`;
}

let base = '';
before(async () => {
  svc = await startService();
  const root = await fetch(`${svc.base}/`);
  csp = root.headers.get('content-security-policy') || '';
  browser = await launchBrowser({ extraArgs: ['--autoplay-policy=no-user-gesture-required'] });
  await startAnswerer();
  base = await startFront();
});
after(async () => {
  await browser?.close();
  stopAnswerer();
  front?.close();
  await svc?.stop();
});

async function stagePage(viewport = DESK, { before } = {}) {
  const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() }, { viewport });
  if (before) await ctx.addInitScript(before);
  await page.goto(`${base}/remote-stage.html`);
  await page.waitForFunction(() => window.stageReady === true);
  return { ctx, page, errors };
}

const near = (got, want, tol = 60) => got.every((v, i) => Math.abs(v - want[i]) <= tol);
const YELLOW = [224, 192, 32];
const BLUE = [32, 96, 192];

test('the policy allows blob pictures and media only from the page itself', () => {
  assert.match(csp, /img-src 'self' data: blob:/);
  assert.match(csp, /media-src 'self' blob:/);
});

test('picture over HTTP, then over the peer link, then back on HTTP with the last picture kept', async () => {
  control.video = 'play';
  const { ctx, page, errors } = await stagePage();
  await page.evaluate(() => { window.stage.play(); });
  await until(() => page.evaluate(() => window.stage.log.drawn > 10), 'frames painted');
  const modes = await page.evaluate(() => window.stage.log.modes);
  assert.equal(modes[0], '加密长连接');
  const yellow = await page.evaluate(() => window.stage.pixel(40, 40));
  const blue = await page.evaluate(() => window.stage.pixel(220, 160));
  assert.ok(near(yellow, YELLOW), `the yellow quarter: ${yellow}`);
  assert.ok(near(blue, BLUE), `the blue rest: ${blue}`);
  await until(() => page.evaluate(() => window.stage.log.modes.includes('点对点直连')), 'the switch to the peer link', 15000);
  const drawnOnLink = await page.evaluate(() => window.stage.log.drawn);
  await until(async () => (await page.evaluate(() => window.stage.log.drawn)) > drawnOnLink + 30, 'frames over the link');
  const streamsBefore = control.streams;
  // Input batches reach the host's echo in order over the link's input channel.
  const acks = await page.evaluate(async () => {
    const out = [];
    for (let i = 0; i < 5; i++) out.push(await window.stage.submit([{ kind: 'key', key: `k${i}` }]));
    return out.map((a) => [a.inputSeq, a.events.at(-1).key, a.inputStream]);
  });
  assert.deepEqual(acks.map((a) => a[1]), ['k0', 'k1', 'k2', 'k3', 'k4']);
  assert.deepEqual(acks.map((a) => a[0]), [...acks.map((a) => a[0])].sort((x, y) => x - y));
  stopAnswerer();
  answererBase = '';
  await until(() => page.evaluate(() => window.stage.log.modes.at(-1) === '加密长连接'), 'back on HTTP', 15000);
  assert.ok(control.streams > streamsBefore, 'a new HTTP stream');
  assert.ok(near(await page.evaluate(() => window.stage.pixel(40, 40)), YELLOW), 'the last picture stays');
  const after = await page.evaluate(() => window.stage.log.drawn);
  await until(async () => (await page.evaluate(() => window.stage.log.drawn)) > after + 10, 'frames over HTTP again');
  await page.evaluate(() => window.stage.stop());
  assert.deepEqual(errors, []);
  await ctx.close();
  await startAnswerer();
});

test('the peer link carries a picture fetch; a host gone offline takes the link away and the stream stays on HTTP', async () => {
  control.video = 'play';
  control.fileRequests = 0;
  const { ctx, page, errors } = await stagePage();
  await page.evaluate(() => { window.stage.play(); });
  await until(() => page.evaluate(() => window.stage.log.modes.includes('点对点直连')), 'the switch to the peer link', 15000);
  // The host's file channel answers 1 MiB for any ticket.
  const size = await page.evaluate(async () => {
    const { fetchImageWithMeta } = await import('/thread/image_original.js');
    const r = await fetchImageWithMeta('/h/1/file/AAAAAAAAAAAAAAAAAAAAAAAA?preview=1', { slot: 1 });
    const b64 = r.src.slice(r.src.indexOf(',') + 1);
    return (b64.length * 3) / 4 - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0);
  });
  assert.equal(size, 1024 * 1024);
  assert.equal(control.fileRequests, 0, 'nothing asked over HTTP');
  // A caller that gives up frees the file channel at once: an aborted fetch
  // rejects (and asks nothing over HTTP), a released element holds no channel.
  const given = await page.evaluate(async () => {
    const { fetchRemoteFile, bindRemoteAsset, releaseRemoteAsset } = await import('/remote/remote_p2p_file.js');
    const { currentPeer } = await import('/remote/remote_peer.js');
    const files = () => [...currentPeer(1).channels].filter((c) => c.label === 'file').length;
    const url = '/h/1/file/BBBBBBBBBBBBBBBBBBBBBBBB';
    const ac = new AbortController();
    const fetched = fetchRemoteFile(url, { signal: ac.signal }).then(() => 'answered', (e) => e.name);
    const during = files();
    ac.abort();
    const aborted = files();
    const img = new Image();
    bindRemoteAsset(img, `${url}?preview=1`);
    const bound = files();
    releaseRemoteAsset(img);
    return { during, aborted, fetched: await fetched, bound, released: files() };
  });
  assert.deepEqual(given, { during: 1, aborted: 0, fetched: 'AbortError', bound: 1, released: 0 });
  assert.equal(control.fileRequests, 0, 'an abort is no reason for HTTP');
  // The host drops before the file's head came: the download goes over HTTP.
  const dropped = await page.evaluate(async () => {
    const { fetchRemoteFile } = await import('/remote/remote_p2p_file.js');
    const bus = await import('/core/bus.js');
    const r = fetchRemoteFile('/h/1/file/CCCCCCCCCCCCCCCCCCCCCCCC?download=1', { credentials: 'same-origin' });
    bus.emit('host:offline', { slot: 1 });
    return Promise.race([r.then((res) => res.status), new Promise((res) => setTimeout(() => res('no answer'), 5000))]);
  });
  assert.equal(typeof dropped, 'number', `the download: ${dropped}`);
  assert.equal(control.fileRequests, 1, 'asked over HTTP once');
  await until(() => page.evaluate(() => window.stage.log.modes.at(-1) === '加密长连接'), 'back on HTTP', 15000);
  const drawn = await page.evaluate(() => window.stage.log.drawn);
  await until(async () => (await page.evaluate(() => window.stage.log.drawn)) > drawn + 10, 'frames over HTTP again');
  await page.evaluate(() => window.stage.stop());
  assert.deepEqual(errors, []);
  await ctx.close();
});

// The host's picture on a real video track: read by the track processor
// where the page has one, else through a video element's per-frame callbacks.
for (const { name, before, viewport } of [
  { name: 'track-processor', viewport: DESK },
  { name: 'video-element', viewport: PHONE, before: () => { delete globalThis.MediaStreamTrackProcessor; } },
]) {
  test(`a track of the peer link paints the picture (${name})`, async () => {
    control.video = 'play';
    control.tracks = 1;
    try {
      const { ctx, page, errors } = await stagePage(viewport, { before });
      assert.equal(await page.evaluate(() => typeof window.MediaStreamTrackProcessor), name === 'video-element' ? 'undefined' : 'function');
      const asked = (await (await fetch(`${answererBase}/stats`)).json()).keyRequests;
      await page.evaluate(() => { window.stage.play(); });
      await until(() => page.evaluate(() => window.stage.log.modes.includes('点对点直连')), 'the switch to the track', 15000);
      assert.equal(await page.evaluate(() => window.stage.decoder.trackActive), true, 'painted from the track');
      const drawn = await page.evaluate(() => window.stage.log.drawn);
      await until(async () => (await page.evaluate(() => window.stage.log.drawn)) > drawn + 30, 'frames over the track');
      assert.ok(near(await page.evaluate(() => window.stage.pixel(40, 40)), YELLOW), 'the yellow quarter');
      assert.ok(near(await page.evaluate(() => window.stage.pixel(220, 160)), BLUE), 'the blue rest');
      await page.waitForTimeout(3000);
      assert.equal(await page.evaluate(() => window.stage.log.modes.at(-1)), '点对点直连', 'the track keeps the picture');
      // A track that paints asks no key frames: the host is not made to send one every few frames.
      const keys = (await (await fetch(`${answererBase}/stats`)).json()).keyRequests - asked;
      assert.ok(keys <= 2, `key frames asked of the track: ${keys}`);
      await shot(page, `remote-track-${name}`);
      // A metadata message of the wrong size fails the track: back on HTTP, the picture kept.
      const streams = control.streams;
      await page.evaluate(async () => {
        const { currentPeer } = await import('/remote/remote_peer.js');
        const ch = [...currentPeer(1).channels].find((c) => c.label === 'video:computer');
        ch.dc.onmessage({ data: new Uint8Array(20).buffer });
      });
      await until(() => page.evaluate(() => window.stage.log.modes.at(-1) === '加密长连接'), 'back on HTTP', 5000);
      assert.ok(control.streams > streams, 'a new HTTP stream');
      assert.ok(near(await page.evaluate(() => window.stage.pixel(40, 40)), YELLOW), 'the last picture stays');
      // The track's end lets the element that read it go.
      await until(() => page.evaluate(() => !document.querySelector('video')), 'the reading element gone');
      const again = await page.evaluate(() => window.stage.log.drawn);
      await until(async () => (await page.evaluate(() => window.stage.log.drawn)) > again + 10, 'frames over HTTP again');
      assert.equal(await page.evaluate(() => window.stage.decoder.trackActive), false);
      await page.evaluate(() => window.stage.stop());
      assert.deepEqual(errors, []);
      await ctx.close();
    } finally {
      control.tracks = 0;
    }
  });
}

test('a picture bound to the link whose head answered in time is not cut off by a slow body', async () => {
  control.video = 'play';
  const { ctx, page, errors } = await stagePage();
  await page.evaluate(() => { window.stage.play(); });
  await until(() => page.evaluate(() => window.stage.log.modes.includes('点对点直连')), 'the switch to the peer link', 15000);
  const got = await page.evaluate(async () => {
    const { currentPeer } = await import('/remote/remote_peer.js');
    const { bindRemoteAsset, directFileReady } = await import('/remote/remote_p2p_file.js');
    const peer = currentPeer(1);
    // The body comes slowly: 40 ms a message, some 2.5 s for the host's 1 MiB.
    const subscribe = peer.subscribe.bind(peer);
    let headAt = 0;
    const t0 = performance.now();
    peer.subscribe = (label, params, onData, ...rest) => {
      if (label !== 'file') return subscribe(label, params, onData, ...rest);
      let chain = Promise.resolve();
      return subscribe(label, params, (data, ch) => {
        if (!headAt) { headAt = performance.now() - t0; onData(data, ch); return; }
        chain = chain.then(() => new Promise((r) => setTimeout(r, 40))).then(() => onData(data, ch));
      }, ...rest);
    };
    const url = '/h/1/file/DDDDDDDDDDDDDDDDDDDDDDDD?preview=1';
    const img = new Image();
    bindRemoteAsset(img, url);
    await new Promise((r) => setTimeout(r, 1800));
    const early = { src: img.getAttribute('src') || '', ready: directFileReady(url) };
    return { headAt, early };
  });
  assert.ok(got.headAt < 1000, `the head came at ${got.headAt} ms`);
  assert.deepEqual(got.early, { src: '', ready: true }, 'still on the link, which is not cooled down');
  await page.evaluate(() => window.stage.stop());
  assert.deepEqual(errors, []);
  await ctx.close();
});

// The host's file reply carries no ETag, so the page reads it whole; a link
// that breaks mid-body must still yield the file, over HTTP.
test('a download read whole that breaks mid-body goes over HTTP and cools the link down', async () => {
  control.video = 'play';
  control.fileRequests = 0;
  const { ctx, page, errors } = await stagePage(PHONE);
  await page.evaluate(() => { window.stage.play(); });
  await until(() => page.evaluate(() => window.stage.log.modes.includes('点对点直连')), 'the switch to the peer link', 15000);
  const got = await page.evaluate(async () => {
    const { currentPeer } = await import('/remote/remote_peer.js');
    const { fetchRemoteFile, directFileReady } = await import('/remote/remote_p2p_file.js');
    const peer = currentPeer(1);
    const subscribe = peer.subscribe.bind(peer);
    // The head and three parts come, then the channel closes.
    peer.subscribe = (label, params, onData, ...rest) => {
      if (label !== 'file') return subscribe(label, params, onData, ...rest);
      let n = 0;
      return subscribe(label, params, (data, ch) => { if (n++ < 4) onData(data, ch); else ch.end(); }, ...rest);
    };
    const out = [];
    for (const [url, headers] of [
      ['/h/1/file/EEEEEEEEEEEEEEEEEEEEEEEE?download=1', {}],
      ['/h/1/file/FFFFFFFFFFFFFFFFFFFFFFFF?download=1', { Range: 'bytes=0-99' }],
    ]) {
      peer.coolUntil = 0;
      const before = directFileReady(url);
      const r = await fetchRemoteFile(url, { credentials: 'same-origin', headers })
        .then(async (res) => ({ status: res.status, read: (await res.arrayBuffer()).byteLength >= 0 }), (e) => ({ error: e.message }));
      out.push({ before, ...r, cooled: !directFileReady(url) });
    }
    return out;
  });
  for (const r of got) {
    assert.equal(r.error, undefined, `the download failed: ${r.error}`);
    assert.equal(typeof r.status, 'number');
    assert.deepEqual([r.before, r.read, r.cooled], [true, true, true]);
  }
  assert.equal(control.fileRequests, 2, 'each asked over HTTP once');
  await page.evaluate(() => window.stage.stop());
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a shell that reports the network lost takes the link away; the picture goes on over HTTP', async () => {
  control.video = 'play';
  const { ctx, page, errors } = await stagePage();
  await page.evaluate(() => { window.stage.play(); });
  await until(() => page.evaluate(() => window.stage.log.modes.includes('点对点直连')), 'the switch to the peer link', 15000);
  await shot(page, 'remote-link-desktop');
  // A phone shell's word that the network went away (no browser event).
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('vesknetwork', { detail: { online: false } })));
  await until(() => page.evaluate(() => window.stage.log.modes.at(-1) === '加密长连接'), 'back on HTTP', 5000);
  assert.equal(await page.evaluate(() => import('/remote/remote_peer.js').then((m) => m.currentPeer(1))), null);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('vesknetwork', { detail: { online: true } })));
  const drawn = await page.evaluate(() => window.stage.log.drawn);
  await until(async () => (await page.evaluate(() => window.stage.log.drawn)) > drawn + 10, 'frames over HTTP again');
  await page.setViewportSize(PHONE);
  await shot(page, 'remote-link-network-lost-phone');
  await page.evaluate(() => window.stage.stop());
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a direct local link reads as such from the first moment, even when the host answers late', async () => {
  control.video = 'play';
  control.directHttp = true;
  control.configDelay = 600;
  try {
    const { ctx, page, errors } = await stagePage();
    await page.evaluate(() => { window.stage.play(); });
    await until(() => page.evaluate(() => window.stage.log.drawn > 5 && window.stage.log.modes.length > 0), 'frames and a mode');
    await page.waitForTimeout(300);
    assert.deepEqual(await page.evaluate(() => window.stage.log.modes), ['局域网直连']);
    await page.evaluate(() => window.stage.stop());
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    control.directHttp = false;
    control.configDelay = 0;
  }
});

test('decoder in chromium: a delta first asks one key frame; a stalled stream reconnects after 3200 ms', async () => {
  control.video = 'deltaFirst';
  const { ctx, page } = await stagePage();
  await page.evaluate(() => { window.stage.play({ peer: false }); });
  await until(() => page.evaluate(() => window.stage.log.drawn > 5), 'frames after the key frame');
  const asked = await page.evaluate(() => window.stage.log.keyRequests);
  assert.equal(asked, 1, 'deltas before the key: one request within 650 ms');
  await page.evaluate(() => window.stage.stop());
  control.video = 'stall';
  const streams = control.streams;
  const t0 = Date.now();
  await page.evaluate(() => { window.stage.log.stalls.length = 0; window.stage.decoder.resetFrameCounter(); window.stage.play({ peer: false }); });
  await until(() => page.evaluate(() => window.stage.log.stalls.length > 0), 'a stall reconnect', 10000);
  const ms = Date.now() - t0;
  assert.ok(ms >= 3200 && ms < 6000, `reconnected after ${ms} ms`);
  assert.equal(await page.evaluate(() => window.stage.log.stalls[0]), 'first-frame-stall-reconnect');
  assert.ok(control.streams > streams + 1);
  control.video = 'play';
  await page.evaluate(() => window.stage.stop());
  await ctx.close();
});

test('sound: the VAUD tone plays after the click', async () => {
  const { ctx, page, errors } = await stagePage();
  await page.click('#sound');
  await until(() => page.evaluate(() => window.stage.audioBytes() > 20000), 'sound bytes');
  const st = await page.evaluate(() => ({ r: window.soundResult, ctx: window.stage.audio.ctx.state, queued: window.stage.audio.sources.size,
    ahead: window.stage.audio.nextPlayTime - window.stage.audio.ctx.currentTime }));
  assert.deepEqual(st.r, { ok: true, enabled: true });
  assert.equal(st.ctx, 'running');
  assert.ok(st.queued >= 1 && st.ahead > 0 && st.ahead <= 0.26, JSON.stringify(st));
  await page.evaluate(() => window.stage.audio.stop({ reason: 'mute' }));
  assert.deepEqual(await page.evaluate(() => window.stage.audioEvents), ['start', 'mute']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

// Both pictures on one clock, the HTTP one ahead: a track a little behind
// holds the HTTP picture until it catches up; one far behind gives up and
// the HTTP picture goes on.
for (const { lead, takesOver } of [{ lead: 150, takesOver: true }, { lead: 3000, takesOver: false }]) {
  test(`a track ${lead} ms behind the HTTP picture ${takesOver ? 'catches up and takes over' : 'gives up; the HTTP picture goes on'}`, async () => {
    control.video = 'play';
    control.tracks = 1;
    control.epoch = Math.floor(Date.now() / 1000) - 10;
    control.httpLead = lead;
    try {
      const { ctx, page, errors } = await stagePage(PHONE);
      await page.evaluate(() => { window.stage.play(); });
      if (takesOver) {
        await until(() => page.evaluate(() => window.stage.log.modes.includes('点对点直连')), 'the switch to the track', 15000);
        assert.equal(await page.evaluate(() => window.stage.decoder.trackActive), true);
      } else {
        // The track's channel ends once it gave up: the link carries no picture.
        await until(() => page.evaluate(async () => {
          const { currentPeer } = await import('/remote/remote_peer.js');
          return window.stage.log.drawn > 5 && ![...(currentPeer(1)?.channels || [])].some((c) => c.label === 'video:computer');
        }), 'the track given up', 15000);
        assert.ok(!(await page.evaluate(() => window.stage.log.modes.includes('点对点直连'))));
      }
      assert.equal(await page.evaluate(() => window.stage.decoder.holdPaint), false, 'the HTTP picture is let go');
      const drawn = await page.evaluate(() => window.stage.log.drawn);
      await until(async () => (await page.evaluate(() => window.stage.log.drawn)) > drawn + 20, 'frames go on');
      await page.evaluate(() => window.stage.stop());
      assert.deepEqual(errors, []);
      await ctx.close();
    } finally {
      control.tracks = 0;
      control.epoch = 0;
      control.httpLead = 0;
    }
  });
}

test('a page that decodes HEVC well offers it first on its tracks', async () => {
  control.video = 'play';
  control.tracks = 1;
  try {
    const { ctx, page, errors } = await stagePage(DESK, { before: () => {
      // Hardware HEVC in the probe and in the receiver's codecs.
      const hevc = (c) => /hvc1|hevc|h265/i.test(String(c));
      const check = VideoDecoder.isConfigSupported.bind(VideoDecoder);
      VideoDecoder.isConfigSupported = (cfg) => (hevc(cfg.codec) ? Promise.resolve({ supported: true, config: cfg }) : check(cfg));
      const info = navigator.mediaCapabilities.decodingInfo.bind(navigator.mediaCapabilities);
      navigator.mediaCapabilities.decodingInfo = (q) => (hevc(q.video?.contentType)
        ? Promise.resolve({ supported: true, smooth: true, powerEfficient: true }) : info(q));
      const caps = RTCRtpReceiver.getCapabilities.bind(RTCRtpReceiver);
      RTCRtpReceiver.getCapabilities = (kind) => {
        const c = caps(kind);
        if (kind === 'video') c.codecs.unshift({ mimeType: 'video/H265', clockRate: 90000, sdpFmtpLine: 'level-id=93' });
        return c;
      };
      window.preferred = [];
      const add = RTCPeerConnection.prototype.addTransceiver;
      RTCPeerConnection.prototype.addTransceiver = function (...a) {
        const t = add.apply(this, a);
        const set = t.setCodecPreferences.bind(t);
        t.setCodecPreferences = (list) => { window.preferred.push(list.map((x) => x.mimeType.toLowerCase())); return set(list); };
        return t;
      };
    } });
    await page.evaluate(() => { window.stage.play(); });
    await until(() => page.evaluate(() => window.preferred.length > 0), 'codec preferences set', 10000);
    const first = await page.evaluate(() => window.preferred[0]);
    assert.equal(first[0], 'video/h265', first.join());
    assert.ok(first.includes('video/h264'), 'H.264 after it');
    // The platform refuses the made-up codec: the list without HEVC is used, and the track still paints.
    await until(() => page.evaluate(() => window.stage.log.modes.includes('点对点直连')), 'the switch to the track', 15000);
    assert.ok(!(await page.evaluate(() => window.preferred[1])).includes('video/h265'));
    await page.evaluate(() => window.stage.stop());
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    control.tracks = 0;
  }
});

test('sound turned on while the link carries the picture asks for it on the link and leaves the link up', async () => {
  control.video = 'play';
  const { ctx, page, errors } = await stagePage();
  await page.evaluate(async () => {
    window.stage.play();
    // What the page tells the host on the control channel.
    const { currentPeer } = await import('/remote/remote_peer.js');
    window.told = [];
    const wrap = () => {
      const p = currentPeer(1);
      if (!p || p.sendCtrl.wrapped) return;
      const send = p.sendCtrl.bind(p);
      p.sendCtrl = (m) => { if (m.op === 'subscribe') window.told.push(m); return send(m); };
      p.sendCtrl.wrapped = true;
    };
    setInterval(wrap, 10);
  });
  await until(() => page.evaluate(() => window.stage.log.modes.includes('点对点直连')), 'the switch to the peer link', 15000);
  await page.click('#sound');
  await until(() => page.evaluate(() => window.told.some((m) => m.label === 'audio:computer')), 'the sound asked on the link');
  const drawn = await page.evaluate(() => window.stage.log.drawn);
  await page.waitForTimeout(1500);
  assert.deepEqual(await page.evaluate(() => window.stage.log.modes.slice(-1)), ['点对点直连'], 'the link still carries the picture');
  assert.ok(await page.evaluate(() => window.stage.log.drawn) > drawn + 20, 'frames go on');
  const asked = await page.evaluate(() => window.told.find((m) => m.label === 'audio:computer'));
  assert.equal(asked.displayId, '1', 'the display as the host reads it');
  await page.evaluate(() => { window.stage.audio.stop({ reason: 'mute' }); window.stage.stop(); });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the hidden input-method proxy sends one backspace for before-input and input', async () => {
  const { ctx, page } = await stagePage();
  await page.evaluate(() => { const p = window.stage.imeProxy(); window.ime = p.sent; p.ta.focus(); });
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Enter');
  await page.keyboard.insertText('好的');
  assert.deepEqual(await page.evaluate(() => window.ime), ['key:backspace', 'key:enter', 'text:好的']);
  await ctx.close();
});

test('the still frame covers a still picture once; the aspect check passes for the same shape', async () => {
  control.video = 'play';
  const { ctx, page, errors } = await stagePage();
  await page.evaluate(() => { window.stage.sharp.start(); window.stage.play({ peer: false }); });
  await until(() => page.evaluate(() => window.stage.log.drawn > 5), 'frames');
  // The fixture moves all the time: no still frame while it plays.
  await page.waitForTimeout(600);
  assert.equal(await page.evaluate(() => window.stage.sharp.visible), false);
  control.video = 'stop';
  await until(() => page.evaluate(() => window.stage.sharp.visible), 'the still frame', 5000);
  const fetched = control.sharpFetches;
  await page.waitForTimeout(1500);
  assert.equal(control.sharpFetches, fetched, 'a still screen costs one picture');
  await shot(page, 'remote-still-frame-desktop');
  await page.setViewportSize(PHONE);
  await shot(page, 'remote-still-frame-phone');
  await page.evaluate(() => { window.stage.sharp.stop(); window.stage.stop(); });
  control.video = 'play';
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('decode to paint at 30 frames a second (a figure for the notes, not a check)', async () => {
  control.video = 'play';
  const { ctx, page } = await stagePage();
  await page.evaluate(() => { window.stage.log.paintTimes.length = 0; window.stage.play({ peer: false }); });
  await page.waitForTimeout(10000);
  const times = await page.evaluate(() => { window.stage.stop(); return window.stage.log.paintTimes.slice(10); });
  const sorted = [...times].sort((a, b) => a - b);
  const q = (f) => sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * f) - 1)];
  console.log(`decode to paint over ${sorted.length} frames: median ${q(0.5).toFixed(1)} ms, p95 ${q(0.95).toFixed(1)} ms (target p95 ≤ 40 ms)`);
  assert.ok(sorted.length > 200, `${sorted.length} frames painted in 10 s`);
  await ctx.close();
});

// `media` names the hosts whose picture and sound are open too.
async function jsonBeside(page, media) {
  return page.evaluate(async (media) => {
    const open = [];
    for (const slot of [1, 2, 3]) {
      open.push(new EventSource(`/h/${slot}/api/events?proto=2`));
      if (!media.includes(slot)) continue;
      const ac = new AbortController();
      open.push(ac);
      fetch(`/h/${slot}/api/computer/stream?displayId=1&codec=h264`, { signal: ac.signal }).then((res) => res.body.getReader().read()).catch(() => {});
      fetch(`/h/${slot}/api/computer/audio-stream?clientId=c&streamId=${slot}`, { signal: ac.signal }).then((res) => res.body.getReader().read()).catch(() => {});
    }
    await new Promise((res) => setTimeout(res, 1500));
    const t0 = performance.now();
    const ac = new AbortController();
    const timer = setTimeout(() => ac.abort(), 3000);
    let ok = false;
    try { ok = (await fetch('/h/1/api/remote/p2p/config', { signal: ac.signal })).ok; } catch { ok = false; }
    clearTimeout(timer);
    const ms = performance.now() - t0;
    for (const o of open) (o.close || o.abort).call(o);
    await new Promise((res) => setTimeout(res, 500));
    return { ok, ms };
  }, media);
}

test('three hosts: their event streams with one picture and its sound leave room for a JSON request', async () => {
  control.video = 'play';
  const { ctx, page } = await stagePage();
  const one = await jsonBeside(page, [1]);
  console.log(`three event streams, one picture and one sound: a JSON request answered in ${one.ms.toFixed(0)} ms`);
  assert.ok(one.ok && one.ms < 1000, JSON.stringify(one));
  // Pictures and sound of all three over HTTP/1.1 take nine of chromium's
  // six connections for the origin: the request waits.
  const all = await jsonBeside(page, [1, 2, 3]);
  console.log(`three event streams, three pictures and three sounds: ${all.ok ? `answered in ${all.ms.toFixed(0)} ms` : 'no answer within 3 s'}`);
  await ctx.close();
});

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.waitForTimeout(200);
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

test('screenshots: the card in each mode, the still frame, the veil as a card, the floating picture', async () => {
  for (const [label, vp] of [['desktop', DESK], ['phone', PHONE]]) {
    const { ctx, page, errors } = await stagePage(vp);
    await page.evaluate(() => { window.stage.play({ peer: false }); });
    await until(() => page.evaluate(() => window.stage.log.drawn > 20), 'frames');
    const modes = [
      ['password', { locked: true, helperReady: true, helperSupported: true }, null],
      ['helper', { locked: true, helperReady: false, helperSupported: true }, null],
      ['biometric', { locked: true, helperReady: true, helperSupported: true }, 'biometric'],
      ['unsupported', { locked: true, helperSupported: false }, null],
      ['cooldown', { locked: true, helperReady: true, helperSupported: true, unlockLockedUntil: Date.now() + 90000 }, null],
    ];
    for (const [mode, p, method] of modes) {
      await page.evaluate(([p, method]) => {
        const s = window.stage;
        s.card.reset();
        s.power.states.set(1, p);
        s.power.method = method;
        s.power.bio = method ? { available: true, hasCredential: true, types: ['fingerprint'] } : null;
        s.power.unlockHostWithBiometric = async () => ({ ok: false, cancelled: true });
        s.renderCard();
      }, [p, method]);
      const shown = await page.evaluate(() => document.querySelector('.lock-card').dataset.mode);
      assert.equal(shown, mode === 'cooldown' ? 'password' : mode);
      await shot(page, `remote-card-${mode}-${label}`);
    }
    // A wrong password marks the field.
    await page.evaluate(() => { const s = window.stage; s.card.reset(); s.power.states.set(1, { locked: true, helperReady: true, helperSupported: true }); s.power.method = null; s.power.bio = null; s.renderCard(); });
    await page.fill('.lock-card input', 'wrong');
    await page.click('.lock-card .lock-main');
    await page.waitForSelector('.lock-card .lock-error');
    assert.equal(await page.textContent('.lock-card .lock-error'), '密码不正确');
    await shot(page, `remote-card-error-${label}`);
    await page.evaluate(() => window.stage.card.refresh(1));
    await shot(page, `remote-card-recovery-${label}`);
    await page.evaluate(() => document.getElementById('cardBox').replaceChildren());
    // The veil holding the last frame as a card while a square frame is awaited.
    await page.evaluate(() => {
      const s = window.stage;
      const stage = document.getElementById('stage').getBoundingClientRect();
      s.veil.begin({ source: document.getElementById('video'), target: { width: 800, height: 800 }, requireSizeChange: true, timeoutMs: 60000,
        geometry: { vx: stage.width * 0.2, vy: stage.height * 0.2, vw: stage.width * 0.6, vh: stage.height * 0.6, fullBleed: false, exactStageFit: false } });
    });
    assert.equal(await page.evaluate(() => document.querySelector('.remote-resize-veil.is-card') !== null), true);
    await shot(page, `remote-veil-card-${label}`);
    await page.evaluate(() => window.stage.veil.cancel());
    if (label === 'phone') {
      await page.evaluate(() => window.stage.enterPip());
      await page.waitForTimeout(300);
      await shot(page, 'remote-pip-phone');
      assert.equal(await page.evaluate(() => window.stage.consumePip()), true, 'opening the same view re-uses the stream');
      assert.equal(await page.evaluate(() => window.stage.pipActive()), false);
    }
    await page.evaluate(() => window.stage.stop());
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});
