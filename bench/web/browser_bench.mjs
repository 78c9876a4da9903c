// The agent cursor's motion rig, by hand (not in CI):
//   node bench/web/browser_bench.mjs
// One rig step (a flight with its tilt, a drag swing and a click), median of
// 50 runs of 2,000 steps each (target: at most 0.1 ms a step). The status of
// 24 tabs in 6 groups applied and drawn in chromium is measured by
// tests/web/browser_view.test.mjs (its last test prints the figure).
const { CollabCursorRig } = await import('../../web/remote/collab_cursor_rig.js');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const per = [];
for (let run = 0; run < 50; run++) {
  const rig = new CollabCursorRig();
  rig.moveTo(0, 0, 0);
  let t = 0;
  const t0 = performance.now();
  for (let i = 0; i < 2000; i++) {
    t += 16;
    if (i % 40 === 0) { rig.setDragging(i % 120 === 0); rig.moveTo((i * 37) % 1200, (i * 53) % 800, t); }
    if (i % 90 === 0) rig.triggerClick(t);
    rig.step(t);
  }
  per.push((performance.now() - t0) / 2000);
}
console.log(`cursor rig step: ${(median(per) * 1000).toFixed(2)} µs (target ≤ 100 µs)`);
