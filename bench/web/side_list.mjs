// Side bar with 1,000 sessions, by hand (not in CI):
//   VESK_BINARY=build/vesk node bench/web/side_list.mjs
// (VESK_WEB=<folder> serves a staged web tree instead of the built-in one.)
// Times the first render of the list and one live patch through the whole
// live path (an overview patch turns one row busy: applying it, the merge,
// every listener, the side bar), each including the layout the browser does
// for it, and the side bar's own share of a patch. Prints the median and the
// 95th percentile over the runs and the machine's load average.
import os from 'node:os';
import { launchBrowser, pairedPage, startService } from '../../tests/web/service.mjs';

const N = Number(process.env.ROWS || 1000);
const RUNS = Number(process.env.RUNS || 15);
const PATCHES = Number(process.env.PATCHES || 5);
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const p95 = (xs) => sorted(xs)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

const loadAtStart = load();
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
    const t = await page.evaluate(async ({ n, patches }) => {
      const hosts = await import('/hosts/hosts.js');
      const { call } = await import('/core/bus.js');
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
      // Several patches, one frame apart, each turning another idle row busy
      // as the host's stream would send it.
      // The first render's rows are painted first (two frames): each patch
      // meets a list at rest, as a patch later in the day does.
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      await frame();
      await frame();
      const { applyOverviewPatch } = await import('/live/live_delta.js');
      const patch = [];
      let base = ov;
      for (let k = 0; k < patches; k++) {
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const row = base.sessions[42 + 7 * k];
        const t2 = performance.now();
        base = applyOverviewPatch(base, { upsert: [{ ...row, live: true, status: 'busy', at: Date.now() }] });
        call('live.onHost', host, base);
        void list.offsetHeight;
        patch.push(performance.now() - t2);
      }
      // The side bar's own share of a patch: one row changed, redrawn and laid out.
      const { state } = await import('/core/state.js');
      const ov2 = state.overview;
      state.overview = { ...ov2, sessions: ov2.sessions.map((r) => (r.session === 's77' ? { ...r, title: `${r.title}！` } : r)) };
      const t4 = performance.now();
      call('side.render');
      void list.offsetHeight;
      const t5 = performance.now();
      return { first: t1 - t0, patch, rows: list.querySelectorAll('.row').length, side: t5 - t4 };
    }, { n: N, patches: PATCHES });
    first.push(t.first);
    patch.push(...t.patch);
    side.push(t.side);
    if (run === 0) console.log(`${t.rows} rows drawn of ${N} sessions`);
    if (process.env.DETAIL) console.log(t);
    await ctx.close();
  }
  const line = (name, xs, digits) => console.log(`${name}: median ${median(xs).toFixed(1)} ms, p95 ${p95(xs).toFixed(1)} ms `
    + `(${xs.length} samples: ${xs.map((x) => x.toFixed(digits)).join(', ')})`);
  line('first render', first, 0);
  line('one live patch', patch, 1);
  line('  the side bar\'s own redraw', side, 1);
  console.log(`load average (1, 5, 15 min): ${loadAtStart} at the start, ${load()} at the end`);
} finally {
  await browser.close();
  await svc.stop();
}
