// Peer links with Chromium on loopback, by hand (not in CI), as root:
//   unshare -n sh -c 'ip link set lo up && \
//     VESK_P2P_ANSWERER=build/tests/support/vesk_p2p_answer_serve \
//     VESK_P2P_PAGE=tests/support/p2p_page.html node bench/remotep2p/p2p_bench.mjs'
// (VIDEO=0 leaves out the video part, which needs ffmpeg)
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

// Video: a 1280×720 fixture of about 20 Mbit/s (made here with ffmpeg in a
// temporary folder, removed after), looped on one RTP track for 10 s; the
// share of frames Chromium dropped or never decoded.
if (process.env.VIDEO !== '0') {
  const { execFileSync } = await import('node:child_process');
  const fs = await import('node:fs');
  const path = await import('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-p2p-bench-'));
  try {
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
      'color=c=0x2060c0:size=1280x720:rate=30,noise=alls=24:allf=t', '-t', '3', '-c:v', 'libx264',
      '-profile:v', 'baseline', '-g', '30', '-sc_threshold', '0', '-bf', '0', '-b:v', '23M', '-maxrate', '23M',
      '-bufsize', '2M', '-pix_fmt', 'yuv420p', '-bsf:v', 'h264_metadata=aud=insert', path.join(dir, 'clip.h264')]);
    const mbit = fs.statSync(path.join(dir, 'clip.h264')).size * 8 / 3 / 1e6;
    process.env.VESK_P2P_FIXTURES = dir;
    const loadVideo = load();
    const vhost = await startAnswerer();
    const vbrowser = await launchDevice();
    try {
      const page = await vbrowser.newPage();
      await page.goto(vhost.base + '/');
      const out = await page.evaluate(() => window.tracks({ query: '?loop=1', count: 1, frames: 1e9, waitMs: 10000 }));
      if (out.answerStatus !== 200) throw new Error(out.error);
      const stats = await (await fetch(vhost.base + '/stats')).json();
      const t = out.tracks[0];
      const lost = stats.framesSent - t.framesDecoded;
      console.log(`video ${mbit.toFixed(1)} Mbit/s for 10 s: host sent ${stats.framesSent} frames, Chromium decoded ` +
        `${t.framesDecoded} and dropped ${t.framesDropped} (${(100 * Math.max(lost, t.framesDropped) / stats.framesSent).toFixed(2)} % ` +
        `not shown; target: at most 1 %), packets lost ${t.packetsLost}, NACKs ${t.nackCount}`);
      console.log(`load average: ${loadVideo} at start, ${load()} at the end`);
    } finally {
      await vbrowser.close();
      await vhost.stop();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
