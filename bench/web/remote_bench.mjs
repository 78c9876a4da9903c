// The remote picture's readers, by hand (not in CI):
//   node bench/web/remote_bench.mjs
// V264 parsing of the H.264 fixture fed in 1,400-byte chunks (target: at
// least 300 MB/s) and VP reassembly of the same packets in 16 KiB fragments
// (target: at least 100 MB/s), median of five runs. Decode-to-paint in
// chromium is measured by tests/web/remote_stage.test.mjs (its last test
// prints the figure).
import fs from 'node:fs';
import '../../web/testing/vendor_stub.mjs';

const { V264StreamParser } = await import('../../web/remote/remote_v264.js');
const { fragmentV264, RemoteFrames } = await import('../../web/remote/remote_p2p.js');
const { v264Packet } = await import('../../web/testing/v264_packet.mjs');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const clip = new Uint8Array(fs.readFileSync(new URL('../../tests/remotep2p/fixtures/clip.h264', import.meta.url)));

// The clip cut at its access unit delimiters, as packets, ten times over.
const cuts = [];
for (let i = 0; i + 4 < clip.length; i++) if (clip[i] === 0 && clip[i + 1] === 0 && clip[i + 2] === 0 && clip[i + 3] === 1 && (clip[i + 4] & 0x1f) === 9) cuts.push(i);
const packets = [];
for (let r = 0; r < 10; r++) {
  cuts.forEach((s, k) => packets.push(v264Packet({ flags: k % 30 === 0 ? 1 : 0, pts: (r * cuts.length + k) * 33333, codec: 'avc1.42E01E', payload: clip.subarray(s, cuts[k + 1] ?? clip.length) })));
}
const stream = new Uint8Array(packets.reduce((n, p) => n + p.length, 0));
let at = 0;
for (const p of packets) { stream.set(p, at); at += p.length; }
const mb = stream.length / 1e6;

const parseTimes = [];
for (let run = 0; run < 5; run++) {
  let frames = 0;
  const parser = new V264StreamParser(() => { frames++; });
  const t0 = performance.now();
  for (let i = 0; i < stream.length; i += 1400) parser.feed(stream.subarray(i, i + 1400));
  parseTimes.push(performance.now() - t0);
  if (frames !== packets.length) throw new Error(`parsed ${frames} of ${packets.length}`);
}
console.log(`V264 parsing, 1,400-byte chunks: ${(mb / (median(parseTimes) / 1000)).toFixed(0)} MB/s (target ≥ 300) over ${mb.toFixed(1)} MB`);

const fragments = packets.map((p, i) => fragmentV264(p, i));
const vpTimes = [];
for (let run = 0; run < 5; run++) {
  let frames = 0;
  const rf = new RemoteFrames(() => { frames++; }, () => { throw new Error('key frame asked'); }, () => {});
  const t0 = performance.now();
  for (const frame of fragments) for (const m of frame) rf.receive(m);
  vpTimes.push(performance.now() - t0);
  rf.close();
  if (frames !== packets.length) throw new Error(`reassembled ${frames} of ${packets.length}`);
}
console.log(`VP reassembly: ${(mb / (median(vpTimes) / 1000)).toFixed(0)} MB/s (target ≥ 100)`);
