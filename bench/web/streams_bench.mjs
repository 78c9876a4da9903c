// JSON requests beside many hosts' long streams, by hand (not in CI), from a
// build folder's environment (VESK_BINARY, VESK_GROUP_SEED and
// VESK_FAKE_NATIVE_HELPER as the web tests get them):
//   node bench/web/streams_bench.mjs
// Three hosts' computer views, each in a tab with its picture, sound and
// event stream, beside the page's host streams; the front tab asks
// `/h/<slot>/api/computer/status` 200 times, in turn for the three hosts,
// and the 99th percentile of the answers' times is printed (target: at most
// 1,000 ms), with the long streams on the wire.
import { openThreeViews, startThreeHosts } from '../../tests/web/three_views.mjs';

const rig = await startThreeHosts();
try {
  const { ctx, tabs, wire } = await openThreeViews(rig);
  const times = await tabs[2].evaluate(async () => {
    const out = [];
    for (let i = 0; i < 200; i++) {
      const t0 = performance.now();
      const r = await fetch(`/h/${(i % 3) + 1}/api/computer/status`, { credentials: 'same-origin' });
      await r.json();
      out.push(performance.now() - t0);
    }
    return out;
  });
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(`JSON beside three hosts' streams: p50 ${at(0.5).toFixed(0)} ms, p99 ${at(0.99).toFixed(0)} ms (target ≤ 1000 ms), `
    + `${wire.open()} long streams on the wire`);
  await ctx.close();
} finally {
  await rig.stop();
}
