// An open gallery while the agent works, by hand (not in CI):
//   VESK_BINARY=build/vesk VESK_FAKE_MESSAGES=build/tests/support/vesk_fake_messages \
//     VESK_WEB_TEST_MODULES=~/.cache/vesk/web-tests/node_modules node bench/web/gallery_bench.mjs
// A reply shows 20 pictures, the gallery of all 20 is open beside the thread
// (as the files list opens it; FROM=thread opens it from the reply's
// pictures), and the agent runs for about 30 s: a shell step every 2 s, three
// of which rewrite a picture. Counts the pictures the page fetched again
// (target: only the rewritten ones), the file tickets and the size-and-date
// checks it asked, and the bytes of pictures it read, as the browser saw them.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startClaudeStack, stopClaudeStack } from '../../tests/web/claude.mjs';
import { gradientPng } from '../../tests/web/pictures.mjs';
import { WIDE, pairedPage } from '../../tests/web/service.mjs';

const PICTURES = 20;
const FROM = process.env.FROM || 'list';
const STEPS = Number(process.env.STEPS || 15);
const REWRITES = new Set([4, 9, 13]);  // the steps that rewrite a picture
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

const stack = await startClaudeStack();
if (!stack.api) throw new Error('the Claude Code stack is missing (VESK_FAKE_MESSAGES, an installed claude)');
const { api, svc, browser } = stack;
try {
  const folder = fs.realpathSync(api.workFolder('gallery'));
  const pics = Array.from({ length: PICTURES }, (_, i) => path.join(folder, `p${String(i).padStart(2, '0')}.png`));
  pics.forEach((p, i) => fs.writeFileSync(p, gradientPng(320 + i, 200)));
  const spare = path.join(folder, 'new.png');
  fs.writeFileSync(spare, gradientPng(640, 480));
  await api.setDefault({ blocks: [{ text: '好的。' }] });
  await api.push({ blocks: [{ text: `画好了：\n\n${pics.map((p) => `\`${p}\``).join(' ')}` }] });
  const sid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '图库', '--skip-permissions', '画二十张图'])).trim();
  await svc.cli(['wait', sid, '--timeout', '60']);

  const { ctx, page } = await pairedPage(browser, svc, { viewport: WIDE });
  await page.evaluate((s) => { location.hash = `#${encodeURIComponent(s)}`; }, sid);
  await page.waitForSelector('#thread .reply .pic-card[data-state="done"]', { timeout: 30000 });
  if (FROM === 'thread') await page.locator('#thread .reply .pic-card').first().click();
  else await page.evaluate(([list, s]) => import('/files/files.js').then((f) => f.openImages(list, 0, { fromList: true, session: s, slot: 1 })), [pics, sid]);
  await page.waitForFunction((n) => document.querySelectorAll('#filePane .gallery-card').length === n
    && [...document.querySelectorAll('#filePane .gallery-card img')].every((i) => i.complete && i.naturalWidth), PICTURES, { timeout: 60000 });

  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  let fetched = 0;
  let checks = 0;
  let tickets = 0;
  let bytes = 0;
  const pictureIds = new Set();
  cdp.on('Network.requestWillBeSent', (e) => {
    const u = new URL(e.request.url);
    if (/\/file\//.test(u.pathname)) { fetched++; pictureIds.add(e.requestId); }
    if (e.request.method === 'POST' && /\/api\/sessions\/[^/]+\/files$/.test(u.pathname)) checks++;
    if (e.request.method === 'POST' && /\/api\/sessions\/[^/]+\/file$/.test(u.pathname)) tickets++;
  });
  cdp.on('Network.loadingFinished', (e) => { if (pictureIds.has(e.requestId)) bytes += e.encodedDataLength; });

  // The agent's steps: each sleeps 2 s; three of them rewrite a picture.
  for (let i = 0; i < STEPS; i++) {
    const cmd = REWRITES.has(i) ? `sleep 2 && cp ${spare} ${pics[i]}` : 'sleep 2 && echo step';
    await api.push({ blocks: [{ tool: 'Bash', input: { command: cmd, description: `第 ${i + 1} 步` } }] });
  }
  await api.push({ blocks: [{ text: '都改好了。' }] });
  const t0 = Date.now();
  await svc.cli(['send', sid, '继续改']);
  await svc.cli(['wait', sid, '--timeout', '120']);
  await page.waitForSelector('#thread .reply >> text=都改好了。', { timeout: 30000 });
  await page.waitForTimeout(3000);
  const secs = ((Date.now() - t0) / 1000).toFixed(1);
  console.log(`gallery of ${PICTURES} pictures from the ${FROM}, agent working ${secs} s (${STEPS} steps, ${REWRITES.size} pictures rewritten): `
    + `pictures fetched again ${fetched} (${(bytes / 1024).toFixed(0)} KiB), tickets ${tickets}, size-and-date checks ${checks}`);
  console.log(`load average at end ${load()}`);
  await ctx.close();
} finally {
  await stopClaudeStack({ api, svc, browser });
}
