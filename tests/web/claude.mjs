// The real Claude Code program for the browser tests: the loopback Messages
// API (the vesk_fake_messages process, scripted over its standard input) and
// the environment under which `vesk serve` runs the program against it.
//
//   const api = await startFakeMessages();
//   const svc = await startService({ env: api.env });
//   await api.push({ blocks: [{ text: 'hello' }], chunks: 4, gap: 30 });
//   await api.push({ blocks: [{ tool: 'Bash', input: { command: 'echo hi' } }] });
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';

import { launchBrowser, startService } from './service.mjs';

export const fakeMessagesBinary = process.env.VESK_FAKE_MESSAGES;

// Null when the runner or the installed Claude Code program is missing (the
// caller skips then).
export async function startFakeMessages() {
  if (!fakeMessagesBinary) return null;
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-claude-'));
  const configDir = path.join(root, 'claude');
  const home = path.join(root, 'user');
  fs.mkdirSync(path.join(configDir, 'projects'), { recursive: true });
  fs.mkdirSync(home, { recursive: true });
  const child = spawn(fakeMessagesBinary, ['--claude-env', configDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  let ended = false;
  lines.on('line', (l) => {
    const v = JSON.parse(l);
    if (waiting.length) waiting.shift().resolve(v); else queued.push(v);
  });
  child.once('exit', () => {
    ended = true;
    for (const w of waiting.splice(0)) w.reject(new Error('vesk_fake_messages ended'));
  });
  const next = () => new Promise((resolve, reject) => {
    if (queued.length) resolve(queued.shift());
    else if (ended) reject(new Error('vesk_fake_messages ended'));
    else waiting.push({ resolve, reject });
  });
  // Commands are answered in order, one line each.
  let chain = Promise.resolve();
  const ask = (cmd) => {
    const p = chain.then(() => { child.stdin.write(`${JSON.stringify(cmd)}\n`); return next(); });
    chain = p.catch(() => {});
    return p;
  };
  const hello = await next();
  if (!hello.bin) {
    child.stdin.end();
    fs.rmSync(root, { recursive: true, force: true });
    return null;
  }
  return {
    baseUrl: hello.baseUrl,
    configDir,
    // New sessions must lie below the user's home: the service runs with
    // HOME here.
    home,
    env: { ...hello.env, HOME: home },
    // A fresh project folder below that home.
    workFolder(name = 'app') {
      const dir = path.join(home, 'code', 'demo', name);
      fs.mkdirSync(dir, { recursive: true });
      return dir;
    },
    push: (reply) => ask({ op: 'push', reply }),
    setDefault: (reply) => ask({ op: 'default', reply }),
    release: () => ask({ op: 'release' }),
    requests: async ({ conversation = true } = {}) => (await ask({ op: 'requests', conversation })).requests,
    waitConversation: async (n, ms = 20000) => (await ask({ op: 'wait', n, ms })).ok,
    left: async () => (await ask({ op: 'left' })).left,
    async stop() {
      child.stdin.end();
      await new Promise((r) => { if (child.exitCode !== null) r(); else child.once('exit', r); });
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// The loopback API, a service running the program against it (`env`, or
// `env(api)`, added to its environment; `options` for the service) and a
// browser: all null when the program is missing.
export async function startClaudeStack({ env = {}, ...options } = {}) {
  const api = await startFakeMessages();
  if (!api) return { api: null, svc: null, browser: null };
  const extra = typeof env === 'function' ? env(api) : env;
  let svc = null;
  try {
    svc = await startService({ ...options, env: { ...api.env, ...extra } });
    return { api, svc, browser: await launchBrowser() };
  } catch (e) {
    // What did start must not keep the test process alive.
    await svc?.stop();
    await api.stop();
    throw e;
  }
}

export async function stopClaudeStack({ api, svc, browser } = {}) {
  await browser?.close();
  await svc?.stop();
  await api?.stop();
}

// The same for the tests of a file: `env.api` is null when the program is
// missing.
// `test`, skipped when `ready()` is false (no Claude Code or fake Messages API here).
export const claudeTest = (ready) => (name, fn) => test(name, async (ctx) => {
  if (!ready()) { ctx.skip('Claude Code or vesk_fake_messages is missing'); return; }
  await fn();
});

export function useClaudeServiceAndBrowser() {
  const env = { api: null, svc: null, browser: null };
  before(async () => { Object.assign(env, await startClaudeStack()); });
  after(() => stopClaudeStack(env));
  return env;
}
