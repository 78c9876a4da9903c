// Run by hand (not by the tests): a session whose transcript is grown to
// about 100 MB opens in the real page, then pages back page by page.
// Prints the time to the last page and the tab's memory after each page.
//
//   VESK_BINARY=build/vesk VESK_FAKE_MESSAGES=build/tests/support/vesk_fake_messages \
//     node bench/web/thread_bench.mjs [megabytes] [pages]
// VESK_BENCH_WEB names a web folder to serve in place of the built-in one.
import fs from 'node:fs';
import path from 'node:path';

import { startFakeMessages } from '../../tests/web/claude.mjs';
import { launchBrowser, pairedPage, startService } from '../../tests/web/service.mjs';

const MB = Number(process.argv[2] || 100);
const PAGES = Number(process.argv[3] || 20);

function transcriptOf(root, id) {
  const stack = [root];
  while (stack.length) {
    const dir = stack.pop();
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) stack.push(p);
      else if (e.name === `${id}.jsonl`) return p;
    }
  }
  throw new Error(`no transcript for ${id}`);
}

// Turns of a user question, a tool call with its output and a reply, until
// the file holds `bytes` before what the real session wrote.
function grow(file, id, bytes) {
  const tail = fs.readFileSync(file);
  const fd = fs.openSync(file, 'w');
  const filler = '这一段文字用来把记录撑大，里面有中文也有 English words and `code` spans. '.repeat(20);
  let n = 0;
  let size = 0;
  const t0 = Date.UTC(2025, 0, 1);
  while (size < bytes) {
    const at = (k) => new Date(t0 + (n * 4 + k) * 1000).toISOString();
    const lines = [
      { type: 'user', sessionId: id, timestamp: at(0), message: { role: 'user', content: `问题 ${n}：请看看这个文件` } },
      { type: 'assistant', sessionId: id, timestamp: at(1), message: { id: `msg_${n}a`, role: 'assistant',
        content: [{ type: 'tool_use', id: `toolu_${n}`, name: 'Read', input: { file_path: `/home/u/code/app/src/file${n % 50}.js` } }] } },
      { type: 'user', sessionId: id, timestamp: at(2), message: { role: 'user',
        content: [{ type: 'tool_result', tool_use_id: `toolu_${n}`, content: `1\tconst x = ${n};\n${filler}` }] } },
      { type: 'assistant', sessionId: id, timestamp: at(3), message: { id: `msg_${n}b`, role: 'assistant',
        content: [{ type: 'text', text: `## 回答 ${n}\n\n${filler}\n\n\`\`\`js\nconst y = ${n};\n\`\`\`` }] } },
    ];
    const chunk = lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
    fs.writeSync(fd, chunk);
    size += Buffer.byteLength(chunk);
    n++;
  }
  fs.writeSync(fd, tail);
  fs.closeSync(fd);
  return { turns: n, size: size + tail.length };
}

const fake = await startFakeMessages();
const svc = await startService({ env: fake.env, web: process.env.VESK_BENCH_WEB || undefined });
const browser = await launchBrowser();
try {
  const work = fake.workFolder('bench');
  await fake.setDefault({ blocks: [{ text: '标题' }] });
  await fake.push({ blocks: [{ text: '最后的回答。' }] });
  const id = (await svc.cli(['new', work, '--model', 'sonnet', '--effort', 'high', '--title', '大记录', '最后的问题'])).trim();
  await svc.cli(['wait', id, '--timeout', '60']);
  const file = transcriptOf(fake.configDir, id);
  const grown = grow(file, id, MB * 1024 * 1024);
  console.log(`transcript: ${(grown.size / 1048576).toFixed(1)} MB, ${grown.turns} synthetic turns`);

  const { ctx, page } = await pairedPage(browser, svc);
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Performance.enable');
  // The tab's own memory: the largest renderer process (the page's).
  const bcdp = await browser.newBrowserCDPSession();
  const rss = async () => {
    const { processInfo } = await bcdp.send('SystemInfo.getProcessInfo');
    // Proportional sizes, so that memory shared with the other processes counts once.
    let kb = 0;
    for (const p of processInfo.filter((x) => x.type === 'renderer')) {
      let text = '';
      try { text = fs.readFileSync(`/proc/${p.id}/smaps_rollup`, 'utf8'); } catch { continue; }
      const m = /^Pss:\s+(\d+)/m.exec(text);
      if (m) kb = Math.max(kb, Number(m[1]));
    }
    return kb / 1024;
  };
  const memory = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    return { heap: m.JSHeapUsedSize / 1048576, total: m.JSHeapTotalSize / 1048576, nodes: m.Nodes, rss: await rss() };
  };
  // A cold open: the pane leaves the session (the boot may have opened it) and the cache is dropped.
  const opened = await page.evaluate(async (sid) => {
    const bus = await import('/core/bus.js');
    location.hash = '#';
    await new Promise((r) => setTimeout(r, 300));
    bus.emit('host:cache-cleared');
    const t0 = performance.now();
    location.hash = `#${sid}`;
    const { state } = await import('/core/state.js');
    while (!(state.loaded && state.current === sid && document.querySelector('#thread .turn'))) await new Promise((r) => requestAnimationFrame(r));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - t0;
  }, id);
  let m = await memory();
  console.log(`opened to the last page in ${opened.toFixed(0)} ms; renderer ${m.rss.toFixed(0)} MB, JS heap ${m.heap.toFixed(1)} MB, ${m.nodes} nodes`);
  for (let i = 1; i <= PAGES; i++) {
    const took = await page.evaluate(async () => {
      const { state } = await import('/core/state.js');
      const start = state.start;
      const sc = document.getElementById('scroll');
      const t0 = performance.now();
      sc.dispatchEvent(new WheelEvent('wheel'));
      sc.scrollTop = 0;
      while (state.start === start) await new Promise((r) => setTimeout(r, 10));
      return performance.now() - t0;
    });
    m = await memory();
    console.log(`page ${i}: ${took.toFixed(0)} ms; renderer ${m.rss.toFixed(0)} MB, JS heap ${m.heap.toFixed(1)} MB, ${m.nodes} nodes`);
  }
  await ctx.close();
} finally {
  await browser.close();
  await svc.stop();
  await fake.stop();
}
