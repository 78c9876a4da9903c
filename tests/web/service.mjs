// The real `vesk serve` in a temporary home for the browser tests, and the
// system's chromium driven by playwright-core (installed by scripts/setup.sh
// outside the repository).
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { promisify } from 'node:util';

// The programs run here get their standard input closed at once: `vesk new`
// or `send` without a message would wait ten seconds for one there.
const execWith = promisify(execFile);
const run = (file, args, options) => {
  const p = execWith(file, args, options);
  p.child.stdin.end();
  return p;
};

export const binary = process.env.VESK_BINARY;
export const shots = process.env.VESK_SHOTS || path.join(os.tmpdir(), 'vesk-web-shots');

function listenOn(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(0));
    s.listen(port, '127.0.0.1', () => {
      const got = s.address().port;
      s.close(() => resolve(got));
    });
  });
}

// A free port picked below the kernel's ephemeral range, which other tests'
// connections and listeners are handed meanwhile.
// Claims `port` for ten minutes in the folder the C++ tests' picker shares,
// so that two test processes never pick one port between check and bind.
function claimPort(port) {
  const dir = path.join(process.env.TMPDIR || '/tmp', 'vesk-test-ports');
  const mark = path.join(dir, String(port));
  fs.mkdirSync(dir, { recursive: true, mode: 0o777 });
  try {
    fs.closeSync(fs.openSync(mark, 'wx'));
    return true;
  } catch (e) {
    if (e.code !== 'EEXIST') return false;
  }
  try {
    if (Date.now() - fs.statSync(mark).mtimeMs < 600000) return false;
    const now = new Date();
    fs.utimesSync(mark, now, now);
    return true;
  } catch {
    return false;
  }
}

export async function freePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch {}
  for (let i = 0; i < 100 && low > 11000; i++) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    if (await listenOn(port) === port && claimPort(port)) return port;
  }
  return listenOn(0);
}

// VESK_TEST_WEB names a staged web folder to serve instead of the built-in
// tree, so that page changes can be tried without rebuilding the program.
// `program` runs in place of `vesk serve` (a test build of the service).
// `word`: "_daemon" runs the background service, with its reverse tunnel.
// `prepare(home)` writes files into the data home before the first start.
export async function startService({ web = process.env.VESK_TEST_WEB, env: extra, program, word = 'serve', prepare } = {}) {
  if (!binary) throw new Error('VESK_BINARY names the vesk program under test');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-web-'));
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'run');
  fs.mkdirSync(home, { mode: 0o700 });
  fs.mkdirSync(runtime, { mode: 0o700 });
  let port;
  async function pickPorts() {
    port = await freePort();
    fs.writeFileSync(path.join(home, 'config.json'),
      JSON.stringify({ port, tlsPort: await freePort(), tlsHost: '127.0.0.1' }));
  }
  await pickPorts();
  await prepare?.(home);
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('VESK_')));
  Object.assign(env, { VESK_HOME: home, XDG_RUNTIME_DIR: runtime, VESK_NO_BROWSER: '1', VESK_TEST_TTL: '300' });
  if (web) env.VESK_WEB = web;
  if (extra) Object.assign(env, extra);
  let base = `http://127.0.0.1:${port}`;
  let child;
  let log = '';
  const adminUp = () => {
    const sock = fs.readdirSync(runtime).find((f) => /^vesk-.*\.sock$/.test(f));
    if (!sock) return false;
    return new Promise((resolve) => {
      const c = net.connect(path.join(runtime, sock), () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
  };
  async function launch() {
    child = spawn(program || binary, [word], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => { log += d; });
    child.stderr.on('data', (d) => { log += d; });
    const until = Date.now() + 15000;
    for (;;) {
      try {
        const r = await fetch(`${base}/pair.html`);
        // The command line's admin socket may come up just after the page.
        if (r.status === 200 && await adminUp()) break;
      } catch { /* not listening yet */ }
      if (child.exitCode !== null || Date.now() > until) {
        if (child.exitCode === null) child.kill('SIGKILL');
        throw new Error(`vesk serve did not come up:\n${log}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  async function halt() {
    await run(binary, ['stop'], { env }).catch(() => {});
    if (child.exitCode === null) {
      await new Promise((resolve) => {
        const t = setTimeout(() => { child.kill('SIGKILL'); resolve(); }, 5000);
        child.once('exit', () => { clearTimeout(t); resolve(); });
      });
    }
  }
  // A free port can be taken by a test running beside this one before the
  // service binds it: then take other ports.
  for (let tries = 1; ; tries++) {
    try {
      await launch();
      break;
    } catch (e) {
      if (tries >= 4 || !/Address already in use/.test(log)) {
        fs.rmSync(root, { recursive: true, force: true });
        throw e;
      }
      log = '';
      await pickPorts();
      base = `http://127.0.0.1:${port}`;
    }
  }
  return {
    get base() { return base; }, home, env,
    log: () => log,
    // Whether the process started here still runs (a self-update replaces it
    // with a program of its own starting).
    get alive() { return child.exitCode === null && child.signalCode === null; },
    // A one-time pairing code minted by the command line.
    async code() {
      const { stdout } = await run(binary, ['_code'], { env });
      return stdout.trim();
    },
    // A request over the admin socket, as the command line makes them.
    admin(method, target, body) {
      const sock = fs.readdirSync(runtime).find((f) => /^vesk-.*\.sock$/.test(f));
      return new Promise((resolve, reject) => {
        const req = http.request({ socketPath: path.join(runtime, sock), method, path: target,
          headers: { 'Content-Type': 'application/json' } }, (res) => {
          let text = '';
          res.on('data', (d) => { text += d; });
          res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text || 'null') }));
        });
        req.on('error', reject);
        req.end(body ? JSON.stringify(body) : undefined);
      });
    },
    // Standard output of a command-line word against this service.
    async cli(args) {
      const { stdout } = await run(binary, args, { env });
      return stdout;
    },
    // The same service stopped and started again on its home and port;
    // `between` runs while it is down (to change its files). `kill`: ended
    // by SIGKILL, as a crash ends it, with no word to its pages first.
    async restart({ downMs = 0, between, kill = false } = {}) {
      if (kill) await new Promise((resolve) => { child.once('exit', resolve); child.kill('SIGKILL'); });
      else await halt();
      if (downMs) await new Promise((r) => setTimeout(r, downMs));
      await between?.();
      await launch();
    },
    async stop() {
      await halt();
      // A service the update put in its place may still be writing its last files.
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

// `extraArgs`: more command-line switches (a fake microphone…). `scrollBars`:
// draw the native scroll bars a headless browser otherwise leaves out.
export async function launchBrowser({ extraArgs = [], scrollBars = false } = {}) {
  const cache = process.env.VESK_WEB_TEST_MODULES || path.join(os.homedir(), '.cache/vesk/web-tests/node_modules');
  let pw;
  try {
    pw = createRequire(path.join(cache, 'x.js'))('playwright-core');
  } catch {
    throw new Error(`playwright-core is not installed in ${cache}: run scripts/setup.sh`);
  }
  const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
    '--disable-gpu'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  args.push(...extraArgs);
  return pw.chromium.launch({ executablePath: process.env.VESK_CHROMIUM || '/usr/bin/chromium', headless: true, args,
    ignoreDefaultArgs: scrollBars ? ['--hide-scrollbars'] : undefined });
}

export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

// Saves the page at both sizes into the shots folder; `phone(page)` sets the
// phone view up first (the side bar is a closed drawer there).
async function snapAt(page, name, sizes, phone) {
  fs.mkdirSync(shots, { recursive: true });
  const size = page.viewportSize();
  for (const [label, vp] of sizes) {
    await page.setViewportSize(vp);
    await page.waitForTimeout(250);
    if (label === 'phone' && phone) { await phone(page); await page.waitForTimeout(250); }
    await page.screenshot({ path: path.join(shots, `${name}-${label}.png`) });
  }
  await page.setViewportSize(size);
}
export const snap = (page, name, { phone } = {}) => snapAt(page, name, [['desktop', DESKTOP], ['phone', PHONE]], phone);
// The same at a wide desktop window (1440 × 900) and a phone.
export const WIDE = { width: 1440, height: 900 };
export const snapWide = (page, name, { phone } = {}) => snapAt(page, name, [['wide', WIDE], ['phone', PHONE]], phone);

// A page of `svc` in a new browser context, paired with a fresh code and
// connected to the live stream. `errors` collects the page's uncaught errors
// and the CSP's refusals. `initScript` (a file, as a shell's stub) runs in
// every page of the context before its own scripts.
export async function pairedPage(browser, svc, { viewport = DESKTOP, initScript, ...options } = {}) {
  const ctx = await browser.newContext({ viewport, ...options });
  if (initScript) await ctx.addInitScript({ path: initScript });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // What the page's CSP refuses is a fault of the page as well.
  page.on('console', (m) => { if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) errors.push(m.text()); });
  await page.goto(`${svc.base}/pair.html`);
  await page.waitForSelector('#pair.ready');
  await page.fill('#code', await svc.code());
  await page.click('button[type=submit]');
  await page.waitForURL(`${svc.base}/`);
  await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
  return { ctx, page, errors };
}

// Where an element stands once it has stopped moving (a slide-in or a drawer
// opening): a touch aimed at it mid-way lands on whatever comes there next.
export async function settledBox(locator, what) {
  let box = null;
  await until(async () => {
    const now = await locator.boundingBox();
    const still = box && now && Math.abs(now.x - box.x) < 0.5 && Math.abs(now.y - box.y) < 0.5;
    box = now;
    return still;
  }, what);
  return box;
}

// A screenshot, at `size` if given (the window put back after).
export async function shot(page, name, size) {
  fs.mkdirSync(shots, { recursive: true });
  const was = page.viewportSize();
  if (size) { await page.setViewportSize(size); await page.waitForTimeout(250); }
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
  if (size) await page.setViewportSize(was);
}

// Headless Chromium keeps every tab visible: the page is hidden the way a
// browser hides a tab in the background.
export const showPage = (page, shown) => page.evaluate((on) => {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => !on });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (on ? 'visible' : 'hidden') });
  document.dispatchEvent(new Event('visibilitychange'));
}, shown);

// Polls `fn` until it answers something true (a state read from the service
// or the page), failing with `what` after `ms`.
export async function until(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A finger sliding without a pause, its touches sent all at once: a finger
// that stays put for half a second lifts a side-bar row for dragging, and a
// loaded machine can take that long between one sent touch and the next.
export async function slideFinger(cdp, from, to, steps = 6) {
  const send = (type, touchPoints) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints });
  const at = (i) => ({ x: from.x + ((to.x - from.x) * i) / steps, y: from.y + ((to.y - from.y) * i) / steps });
  await Promise.all([send('touchStart', [from]), ...[...Array(steps).keys()].map((i) => send('touchMove', [at(i + 1)])), send('touchEnd', [])]);
}

// A phone's side bar is a drawer: opened by the menu button unless it shows.
export async function openDrawer(page) {
  const list = page.locator('#list');
  if ((await list.boundingBox())?.x >= 0) return;
  await page.locator('#menu:visible').first().tap();
  await until(async () => (await list.boundingBox()).x >= 0, 'the open drawer');
}

// A screenshot into the shots folder once no animation runs (a sheet slid in).
export async function stillShot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

// The new-session canvas once its agents' models have loaded: sending
// before that only shows a "try again" toast, as it would to a user.
export async function newCanvasReady(page) {
  await page.waitForSelector('.greeting');
  await page.waitForFunction(() => {
    const m = document.querySelector('#model .model-name');
    return m && m.textContent !== '模型';
  }, undefined, { timeout: 30000 });
}

// One service and one browser for the tests of a file: `env.svc` and
// `env.browser` once the file's tests run; `options` go to startService.
export function useServiceAndBrowser(options) {
  const env = { svc: null, browser: null };
  before(async () => {
    env.svc = await startService(options);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.svc?.stop();
  });
  return env;
}
