// Side bar with 1,000 sessions, by hand (not in CI):
//   VESK_BINARY=build/vesk node bench/web/side_list.mjs
// Times the first render of the list and one live patch through the whole
// live path (one row turns busy: merge, every listener, the side bar), each
// including the layout the browser does for it, and the side bar's own share
// of a patch.
import { launchBrowser, pairedPage, startService } from '../../tests/web/service.mjs';

const N = Number(process.env.ROWS || 1000);
const RUNS = Number(process.env.RUNS || 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const svc = await startService({ web: process.env.VESK_WEB });
const browser = await launchBrowser();
try {
  const first = [];
  const patch = [];
  const side = [];
  for (let run = 0; run < RUNS; run++) {
    // A paired page of the real service: the rows go in as its host's overview
    // (the demo page keeps its own packaged list).
    const { ctx, page } = await pairedPage(browser, svc);
    const t = await page.evaluate(async (n) => {
      const hosts = await import('/hosts.js');
      const { call } = await import('/bus.js');
      const now = Date.now();
      const groups = [{ name: '前端' }, { name: '后端' }, { name: '文档' }];
      const sessions = Array.from({ length: n }, (_, i) => ({
        key: `s${i}`, session: `s${i}`, title: `会话 ${i} 的标题，讲一件事情`, folder: `/home/u/p${i % 40}`,
        touched: now - i * 60000, made: now - i * 60000 - 1000, at: now - i * 60000, live: i % 7 === 0,
        status: i % 7 === 0 ? 'idle' : '', pinned: i < 5, group: i % 4 === 3 ? '' : groups[i % 3].name,
        parent: i % 10 === 9 ? `s${i - 1}` : '', unread: i % 11 === 0,
      }));
      const ov = { sessions, order: sessions.filter((_, i) => i % 3 === 0).map((r) => r.session), orderAt: now, groups, groupsAt: now };
      const host = hosts.get();
      const list = document.getElementById('list');
      const t0 = performance.now();
      call('live.onHost', host, ov);
      void list.offsetHeight;
      const t1 = performance.now();
      const next = { ...ov, sessions: ov.sessions.map((r, i) => (i === 42 ? { ...r, live: true, status: 'busy' } : r)) };
      const t2 = performance.now();
      call('live.onHost', host, next);
      void list.offsetHeight;
      const t3 = performance.now();
      // The side bar's own share of a patch: one row changed, redrawn and laid out.
      const { state } = await import('/state.js');
      const ov2 = state.overview;
      state.overview = { ...ov2, sessions: ov2.sessions.map((r) => (r.session === 's77' ? { ...r, title: `${r.title}！` } : r)) };
      const t4 = performance.now();
      call('side.render');
      void list.offsetHeight;
      const t5 = performance.now();
      return { first: t1 - t0, patch: t3 - t2, rows: list.querySelectorAll('.row').length, side: t5 - t4 };
    }, N);
    first.push(t.first);
    patch.push(t.patch);
    side.push(t.side);
    if (run === 0) console.log(`${t.rows} rows drawn of ${N} sessions`);
    if (process.env.DETAIL) console.log(t);
    await ctx.close();
  }
  console.log(`first render: median ${median(first).toFixed(1)} ms (runs ${first.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`one live patch: median ${median(patch).toFixed(1)} ms (runs ${patch.map((x) => x.toFixed(1)).join(', ')})`);
  console.log(`  of which the side bar's redraw: median ${median(side).toFixed(1)} ms (runs ${side.map((x) => x.toFixed(1)).join(', ')})`);
} finally {
  await browser.close();
  await svc.stop();
}
