// Peer links with Chromium on loopback, by hand (not in CI), as root:
//   unshare -n sh -c 'ip link set lo up && \
//     VESK_P2P_ANSWERER=build/tests/support/vesk_p2p_answer_serve \
//     VESK_P2P_PAGE=tests/support/p2p_page.html node bench/remotep2p/p2p_bench.mjs'
// Each run is a new link: the time from posting the offer to holding the
// answer (no STUN), and the throughput of the 1 MiB file under pull credits.
// Prints min, median and max over RUNS runs and the machine's load average.
import os from 'node:os';

import { launchDevice, startAnswerer } from '../../tests/remotep2p/p2p_device.mjs';

const RUNS = Number(process.env.RUNS || 9);
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const stats = (xs) => { const s = sorted(xs); return { min: s[0], median: s[Math.floor(s.length / 2)], max: s.at(-1) }; };
const fmt = ({ min, median, max }, unit) => `min ${min.toFixed(1)} ${unit}, median ${median.toFixed(1)} ${unit}, max ${max.toFixed(1)} ${unit}`;
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

const loadAtStart = load();
const host = await startAnswerer();
const browser = await launchDevice();
const answers = [], rates = [];
try {
  for (let i = 0; i < RUNS; i++) {
    const page = await browser.newPage();
    await page.goto(host.base + '/');
    const out = await page.evaluate(() => window.run({ steps: ['file'] }));
    if (out.answerStatus !== 200) throw new Error(out.error);
    answers.push(out.answerMs);
    rates.push(out.file.length / out.file.ms / 1000);  // MB/s
    await page.close();
  }
} finally {
  await browser.close();
  await host.stop();
}
console.log(`time to answer (no STUN): ${fmt(stats(answers), 'ms')} (target: at most 1600 ms)`);
console.log(`file throughput: ${fmt(stats(rates), 'MB/s')} (target: at least 10 MB/s)`);
console.log(`load average: ${loadAtStart} at start, ${load()} at the end; ${os.cpus().length} cores`);
