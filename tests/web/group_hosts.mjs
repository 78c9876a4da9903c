// Real `vesk serve` processes as the hosts of one host group, for the
// browser tests that work across hosts: the group is seeded into every home
// before its service starts (vesk_group_seed_tool), and the router that
// plays the relay's routing of host names (sni_router.py) sends each host's
// relay name to its TLS entry.
//
//   const g = await startHostGroup([{ env: a }, { env: b }]);   // "desk", "studio"
//   g.hosts[1].svc ... g.stop()
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startFakeMessages } from './claude.mjs';
import { freePort, launchBrowser, startService, until } from './service.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const seedTool = process.env.VESK_GROUP_SEED;

const NAMES = ['desk', 'studio', 'lab'];
const canConnect = (port) => new Promise((resolve) => {
  const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
  c.on('error', () => resolve(false));
});

// The router: every TLS connection goes to the port its server name maps to.
export async function startRouter(dir) {
  const port = await freePort();
  const map = path.join(dir, 'routes.json');
  fs.writeFileSync(map, '{}');
  const child = spawn('/usr/bin/python3', [path.join(here, '../support/sni_router.py'), '--port', String(port), '--map', map],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  await until(() => canConnect(port), 'the router listening', 10000);
  return {
    dial: `127.0.0.1:${port}`,
    route(name, to) {
      const routes = JSON.parse(fs.readFileSync(map, 'utf8'));
      routes[name] = to;
      fs.writeFileSync(map, JSON.stringify(routes));
    },
    stop() { child.kill('SIGTERM'); },
  };
}

// `specs`: one {env} per host, in slot order. Host i gets id "aaaa0001",
// "bbbb0002", ..., relay address "aaaaaaaaa1", ... and the name "desk",
// "studio", "lab".
export async function startHostGroup(specs) {
  if (!seedTool) throw new Error('VESK_GROUP_SEED names the group seeding tool');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-group-'));
  const router = await startRouter(dir);
  const seeds = specs.map((_, i) => {
    const c = 'abcdefgh'[i];
    return { home: '', id: `${c.repeat(4)}000${i + 1}`, slot: i + 1, addr: `${c.repeat(9)}${i + 1}`, name: NAMES[i] || `host${i + 1}` };
  });
  // Every home is known before the first service starts: the group is one.
  let seeded;
  const ready = new Promise((resolve, reject) => { seeded = { resolve, reject }; });
  const prepare = (i) => async (home) => {
    seeds[i].home = home;
    if (seeds.every((s) => s.home)) {
      try {
        await run(seedTool, [JSON.stringify(seeds)]);
        seeded.resolve();
      } catch (e) { seeded.reject(e); }
    }
    await ready;
  };
  const env = { VESK_RELAY_DIAL: router.dial, VESK_TEST_TICK: '100' };
  const settled = await Promise.allSettled(specs.map((s, i) => startService({ ...s, env: { ...env, ...s.env }, prepare: prepare(i) })));
  const started = settled.filter((r) => r.status === 'fulfilled').map((r) => r.value);
  const failed = settled.find((r) => r.status === 'rejected');
  if (failed) {
    await Promise.all(started.map((svc) => svc.stop()));
    router.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    throw failed.reason;
  }
  const hosts = started.map((svc, i) => ({ ...seeds[i], svc }));
  // The relay names lead to the TLS entries, read again after a restart.
  const routeAll = () => {
    for (const h of hosts) router.route(`${h.addr}.relay.test`, JSON.parse(fs.readFileSync(path.join(h.svc.home, 'config.json'), 'utf8')).tlsPort);
  };
  routeAll();
  return {
    hosts,
    router,
    routeAll,
    async stop() {
      await Promise.all(hosts.map((h) => h.svc.stop()));
      router.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// `count` hosts of one group, each running Claude Code against a loopback
// Messages API of its own, and a browser: {apis, group, browser, stop()}, or
// null when Claude Code or the fake is missing (the caller skips then).
// `prepare(apis)` scripts the APIs before the services start.
export async function startAgentGroup(count, prepare = async () => {}) {
  const apis = [];
  const stopApis = () => Promise.all(apis.map((api) => api.stop()));
  try {
    for (let i = 0; i < count; i++) {
      const api = await startFakeMessages();
      if (!api) { await stopApis(); return null; }
      apis.push(api);
    }
    await prepare(apis);
    const group = await startHostGroup(apis.map((api) => ({ env: api.env })));
    const browser = await launchBrowser().catch(async (e) => { await group.stop(); throw e; });
    return { apis, group, browser, async stop() { await browser.close(); await group.stop(); await stopApis(); } };
  } catch (e) {
    await stopApis();
    throw e;
  }
}

// A page paired with the host that served it signs in to another host of
// the group with the same device: pairs it there too (a code of that host,
// through the serving host's forward), then loads again.
export async function pairPageWith(page, host) {
  const code = await host.svc.code();
  const status = await page.evaluate(async ({ slot, code }) => {
    const d = await (await import('/core/keys.js')).load();
    const r = await fetch(`/h/${slot}/pair`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, credentials: 'same-origin',
      body: JSON.stringify({ code, key: d.publicKey, name: '测试浏览器', id: d.id }) });
    return r.status;
  }, { slot: host.slot, code });
  if (status !== 200) throw new Error(`pairing with ${host.name} answered ${status}`);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
}
