// A warm reload over a slow link, by hand (not in CI):
//   VESK_BINARY=build/vesk VESK_FAKE_MESSAGES=build/tests/support/vesk_fake_messages \
//     VESK_WEB_TEST_MODULES=~/.cache/vesk/web-tests/node_modules node bench/web/reload_bench.mjs
// (VESK_WEB=<folder> serves a staged web tree, which is revalidated file by
// file: the figure before the tree was served below its hash.)
// A session with one turn is open; the browser's link gets RTT ms of latency
// (150 by default) and the page is reloaded with a warm cache. Times the
// reload until the newest turn's reply shows, and counts the requests that
// went to the service. Prints the median and the 95th percentile over the
// runs and the machine's load average.
import fs from 'node:fs';
import os from 'node:os';

import { startClaudeStack, stopClaudeStack } from '../../tests/web/claude.mjs';
import { pairedPage } from '../../tests/web/service.mjs';

const RTT = Number(process.env.RTT || 150);
const RUNS = Number(process.env.RUNS || 9);
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const p95 = (xs) => sorted(xs)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

const loadAtStart = load();
const stack = await startClaudeStack({ web: process.env.VESK_WEB });
if (!stack.api) throw new Error('the Claude Code stack is missing (VESK_FAKE_MESSAGES, an installed claude)');
const { api, svc, browser } = stack;
try {
  await api.setDefault({ blocks: [{ text: '最新的一轮回复。' }] });
  const folder = fs.realpathSync(api.workFolder('reload'));
  const sid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '慢网络'])).trim();
  const { ctx, page } = await pairedPage(browser, svc);
  await page.evaluate((s) => { location.hash = `#${encodeURIComponent(s)}`; }, sid);
  await page.waitForFunction(() => document.querySelector('#title')?.textContent === '慢网络');
  await page.fill('#input', '你好');
  await page.press('#input', 'Enter');
  await page.waitForSelector('.turn >> text=最新的一轮回复。');
  // One reload at full speed fills the cache.
  await page.reload();
  await page.waitForSelector('.turn >> text=最新的一轮回复。');
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: RTT, downloadThroughput: -1, uploadThroughput: -1 });
  let asked = 0;
  cdp.on('Network.requestWillBeSent', () => { asked++; });
  let cached = 0;
  cdp.on('Network.requestServedFromCache', () => { cached++; });
  const times = [];
  const requests = [];
  for (let run = 0; run < RUNS; run++) {
    asked = 0;
    cached = 0;
    const t0 = Date.now();
    await page.reload({ waitUntil: 'commit' });
    await page.waitForSelector('.turn >> text=最新的一轮回复。');
    times.push(Date.now() - t0);
    requests.push(asked - cached);
  }
  console.log(`warm reload at ${RTT} ms RTT to the newest turn: median ${median(times)} ms, p95 ${p95(times)} ms `
    + `over ${RUNS} runs; requests to the service: median ${median(requests)}`);
  console.log(`load average at start ${loadAtStart}, at end ${load()}`);
  await ctx.close();
} finally {
  await stopClaudeStack({ api, svc, browser });
}
