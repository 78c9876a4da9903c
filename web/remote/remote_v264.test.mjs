// The picture stream reader: packets split anywhere, the header's limits,
// the records the platform decoder is configured with, and the decoder's
// key-frame, merge and watchdog rules against a stub decoder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';
import '../testing/vendor_stub.mjs';
import { fakeClock } from '../testing/fake_clock.mjs';
import * as v from './remote_v264.js';
import { v264Packet } from '../testing/v264_packet.mjs';

const fixture = (name) => new Uint8Array(fs.readFileSync(new URL(`../../tests/remotep2p/fixtures/${name}`, import.meta.url)));


test('V264: a packet split at every byte, inside the codec string too, yields the same frame', () => {
  const pkt = v264Packet({ flags: 4, pts: 2 ** 33 + 7, codec: 'avc1.640028', payload: Uint8Array.from({ length: 40 }, (_, i) => i) });
  for (let cut = 0; cut <= pkt.length; cut++) {
    const got = [];
    const p = new v.V264StreamParser((f) => got.push(f));
    p.feed(pkt.subarray(0, cut));
    p.feed(pkt.subarray(cut));
    assert.equal(got.length, 1, `cut ${cut}`);
    assert.deepEqual({ ...got[0], payload: [...got[0].payload] }, {
      key: false, microDirty: true, keepAlive: false, flags: 4, width: 320, height: 240, ptsUs: 2 ** 33 + 7, codec: 'avc1.640028',
      payload: Array.from({ length: 40 }, (_, i) => i) }, `cut ${cut}`);
  }
});

test('V264: header limits and keep-alives', () => {
  const frames = [];
  const alive = [];
  const p = new v.V264StreamParser((f) => frames.push(f), (f) => alive.push(f));
  p.feed(v264Packet({ codec: '' }));
  assert.equal(frames[0].codec, 'avc1.42E01F');
  p.feed(v264Packet({ flags: 0x80 }));
  p.feed(v264Packet({ flags: 0, payload: new Uint8Array(0) }));
  assert.equal(alive.length, 2);
  const long = v264Packet({ codec: 'x'.repeat(65) });
  assert.throws(() => new v.V264StreamParser(() => {}).feed(long), /^Error: 视频编码标识长度越界$/);
  const big = v264Packet({});
  new DataView(big.buffer).setUint32(18, 8 * 1024 * 1024 + 1);
  assert.throws(() => new v.V264StreamParser(() => {}).feed(big), /^Error: 视频单帧大小超出上限 \(8388609\)$/);
  const bad = v264Packet({});
  bad[0] = 0x41;
  assert.throws(() => new v.V264StreamParser(() => {}).feed(bad), /^Error: 视频流帧同步校验失败$/);
  // Exactly 8 MiB is allowed: the parser waits for the rest.
  const max = v264Packet({});
  new DataView(max.buffer).setUint32(18, 8 * 1024 * 1024);
  new v.V264StreamParser(() => {}).feed(max);
});

test('V264: whole packets inside one chunk are handed on without a copy', () => {
  const chunk = new Uint8Array([...v264Packet({ pts: 1 }), ...v264Packet({ pts: 2 })]);
  const got = [];
  new v.V264StreamParser((f) => got.push(f)).feed(chunk);
  assert.equal(got.length, 2);
  assert.equal(got[1].payload.buffer, chunk.buffer);
});

// HEVC only where the hardware plays it well, and never later than 300 ms.
test('codec probe: HEVC needs a kept hardware decoder and smooth, power-efficient playback', async () => {
  const asked = [];
  const env = (cfg, info) => ({
    decoder: { isConfigSupported: async (c) => { asked.push(c); return cfg(c); } },
    media: { decodingInfo: async (c) => { asked.push(c); return info; } },
  });
  const good = { supported: true, smooth: true, powerEfficient: true };
  const kept = (c) => ({ supported: true, config: c });
  for (const [i, [cfg, info, want]] of [
    [kept, good, 'hevc'],
    [(c) => ({ supported: true, config: { ...c, hardwareAcceleration: 'prefer-software' } }), good, 'h264'],
    [() => ({ supported: false }), good, 'h264'],
    [kept, { ...good, smooth: false }, 'h264'],
    [kept, { ...good, powerEfficient: false }, 'h264'],
    [() => { throw new Error('no'); }, good, 'h264'],
  ].entries()) assert.equal(await v.probeHevc(env(cfg, info)), want, `case ${i}`);
  assert.deepEqual(asked[0], { codec: 'hvc1.1.6.L120.B0', codedWidth: 1920, codedHeight: 1080, hardwareAcceleration: 'prefer-hardware', optimizeForLatency: true });
  assert.deepEqual(asked[1], { type: 'file', video: { contentType: 'video/mp4; codecs="hvc1.1.6.L120.B0"', width: 1920, height: 1080, bitrate: 4000000, framerate: 30 } });
  assert.equal(await v.probeHevc({ decoder: {}, media: {} }), 'h264', 'no decoder checks: H.264');
});

test('records: the fixtures parameter sets as avcC and hvcC', () => {
  const avc = v.buildAvcCDescription(v.extractAnnexBNalus(fixture('clip.h264').subarray(0, 20000)));
  assert.equal(avc.codec, 'avc1.42C01E');
  assert.equal(Buffer.from(avc.description).toString('hex'),
    '0142c01effe100186742c01ed90141fb0110000003001000000303c0f162e48001000468cb8cb2');
  const hvc = v.buildHvcCDescription(v.extractAnnexBNalus(fixture('clip.h265').subarray(0, 20000)));
  assert.equal(hvc.codec, 'hvc1.1.6.L60.90');
  assert.equal(Buffer.from(hvc.description).toString('hex'),
    '0101600000009000000000003cf000fcfdf8f800000f03a00001001840010c01ffff01600000030090000003000003003c928090a10001002942010101600000030090000003000003003ca00a080f16592a4932bc05a020000003002000000303c1a2000100074401c172b46240');
  assert.equal(v.buildAvcCDescription([Uint8Array.of(0x65, 1)]), null);
});

// An HEVC SPS written bit by bit (then escaped as on the wire): the profile
// bytes of the fixture, and the sub-layers, chroma format and depths given.
function hevcSps({ subLayersMinus1 = 0, nesting = 1, chroma = 1, luma = 0, chromaDepth = 0 }) {
  const bits = [];
  const put = (v, n) => { for (let i = n - 1; i >= 0; i--) bits.push((v >> i) & 1); };
  const ue = (v) => { const n = Math.floor(Math.log2(v + 1)); put(0, n); put(v + 1, n + 1); };
  put(0, 4); put(subLayersMinus1, 3); put(nesting, 1);
  for (const b of [0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5d]) put(b, 8);
  for (let i = 0; i < subLayersMinus1; i++) put(0b01, 2);  // level only
  if (subLayersMinus1 > 0) for (let i = subLayersMinus1; i < 8; i++) put(0, 2);
  for (let i = 0; i < subLayersMinus1; i++) put(0x5a, 8);
  ue(0); ue(chroma); if (chroma === 3) put(0, 1);
  ue(1920); ue(1080); put(0, 1); ue(luma); ue(chromaDepth);
  put(1, 1);
  while (bits.length % 8) bits.push(0);
  const raw = [0x42, 0x01];
  for (let i = 0; i < bits.length; i += 8) raw.push(parseInt(bits.slice(i, i + 8).join(''), 2));
  const out = [];
  for (const b of raw) { if (out.length >= 2 && out.at(-1) === 0 && out.at(-2) === 0 && b <= 3) out.push(3); out.push(b); }
  return Uint8Array.from(out);
}

test('records: one SPS, at most 16 PPS and the High-profile tail; the HEVC head read from the SPS', () => {
  const high = Uint8Array.of(0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9);
  const other = Uint8Array.of(0x67, 0x64, 0x00, 0x28, 0xac, 0xd9);
  const ppss = Array.from({ length: 17 }, (_, i) => Uint8Array.of(0x68, i + 1));
  const avc = v.buildAvcCDescription([Uint8Array.of(0x67, 1), high, other, ...ppss]);
  assert.equal(avc.codec, 'avc1.64001F');
  const rec = Buffer.from(avc.description).toString('hex');
  assert.equal(rec.slice(0, 28), '0164001fffe10006676400 1facd9'.replace(/ /g, ''), 'the first whole SPS alone');
  assert.equal(avc.description[14], 16, 'sixteen PPS');
  assert.equal(avc.description.length, 15 + 16 * 4 + 4);
  assert.equal(rec.slice(-8), 'fdf8f800', 'the High-profile tail');

  const vps = Uint8Array.of(0x40, 0x01, 0x0c);
  const pps = Uint8Array.of(0x44, 0x01, 0xc1);
  const head = (sps, units = [vps, sps, pps]) => {
    const r = v.buildHvcCDescription(units);
    return r && Buffer.from(r.description.subarray(16, 22)).toString('hex');
  };
  const cases = [
    { name: '8-bit 4:2:0, one layer', sps: {}, want: 'fdf8f800000f' },
    { name: '10-bit 4:2:2, two layers, not nested', sps: { subLayersMinus1: 1, nesting: 0, chroma: 2, luma: 2, chromaDepth: 2 }, want: 'fefafa000013' },
    { name: '4:4:4 with 12-bit chroma, seven layers', sps: { subLayersMinus1: 6, chroma: 3, luma: 0, chromaDepth: 4 }, want: 'fff8fc00003f' },
    { name: 'chroma format 4', sps: { chroma: 4 }, want: null },
    { name: 'a luma depth of 16', sps: { luma: 8 }, want: null },
    { name: 'eight layers', sps: { subLayersMinus1: 7 }, want: null },
  ];
  for (const c of cases) assert.equal(head(hevcSps(c.sps)), c.want, c.name);
  const sps = hevcSps({});
  assert.equal(head(sps, [vps, sps, Uint8Array.of(0x44, 0x00, 0xc1)]), null, 'a unit with temporal id 0');
  assert.equal(head(sps, [Uint8Array.of(0x40, 0x01), sps, pps]), null, 'a unit under 3 bytes');
  assert.equal(head(sps, [vps, sps.subarray(0, 16), pps]), null, 'an SPS cut short');
});

test('Annex-B to length-prefixed: both start-code lengths, delimiters dropped', () => {
  const au = Uint8Array.of(0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x65, 9, 9, 9);
  assert.deepEqual([...v.extractAnnexBNalus(au)].map((u) => [...u]), [[0x09, 0xf0], [0x67, 1, 2], [0x65, 9, 9, 9]]);
  assert.deepEqual([...v.annexBToAvccPayload(au)], [0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 4, 0x65, 9, 9, 9]);
  // HEVC drops its delimiter (type 35) only.
  const h = Uint8Array.of(0, 0, 1, 0x46, 1, 0x50, 0, 0, 1, 0x28, 1, 7);
  assert.deepEqual([...v.annexBToAvccPayload(h, true)], [0, 0, 0, 3, 0x28, 1, 7]);
});

test('quality presets and the desired stream size', () => {
  assert.equal(v.normalizeRemoteQualityPreset('hd'), 'hd');
  assert.equal(v.normalizeRemoteQualityPreset('4k'), 'auto');
  assert.equal(v.getRemoteQualityPreset(), 'auto');  // no storage under node
  const cases = [
    [[100, 800, 2], {}, 0],
    [[1440, 900, 2], {}, 2880],
    [[1440, 900, 4], {}, 3840],
    [[1440, 900, 2], { preset: 'hd' }, 1920],
    [[390, 844, 3], { mobile: true }, 2532],
    [[390, 300, 1], { mobile: true }, 1600],
    [[500, 400, 1], {}, 960],
    [[2000, 1000, undefined], {}, 3840],
    [[1001, 500, 1.5], {}, 1500],
    [[1001, 500, 1], {}, 1000],
  ];
  for (const [[w, h, r], opts, want] of cases) assert.equal(v.computeDesiredStreamMaxEdge(w, h, r, opts), want, `${w}x${h}@${r}`);
});

test('relay notice: once after a peer link dropped to the relay', () => {
  const shown = [];
  const t = new v.RelayFallbackNoticeTracker((m, ms) => shown.push([m, ms]));
  t.onStreamMode('加密长连接', 'relay');
  assert.equal(shown.length, 0, 'never on a peer link: no notice');
  t.onStreamMode('点对点直连', 'direct');
  t.onStreamMode('局域网直连', 'relay');
  t.onStreamMode('加密长连接', 'direct');
  assert.equal(shown.length, 0, 'a local link or a direct profile');
  t.onStreamMode('加密长连接', 'relay');
  t.onStreamMode('点对点直连', 'direct');
  t.onStreamMode('加密长连接', 'relay');
  assert.deepEqual(shown, [['直连已断开，已切换至远程服务，将消耗远程流量', 3500]]);
  t.reset();
  t.onStreamMode('加密长连接', 'relay');
  assert.equal(shown.length, 1);
});

// A stand-in for the platform decoder that outputs what it is given.
function stubDecoders() {
  const made = [];
  globalThis.VideoDecoder = globalThis.VideoDecoder || function () {};
  globalThis.EncodedVideoChunk = class { constructor(o) { Object.assign(this, o); } };
  const create = (init) => {
    const d = {
      state: 'unconfigured', decodeQueueSize: 0, configs: [], chunks: [], init,
      configure(c) { this.configs.push(c); this.state = 'configured'; },
      decode(c) { this.chunks.push(c); },
      close() { this.state = 'closed'; },
      out(ts, w = 320, h = 240) { init.output({ timestamp: ts, displayWidth: w, displayHeight: h, close() { this.closed = true; } }); },
    };
    made.push(d);
    return d;
  };
  return { made, create };
}

const keyPayload = () => Uint8Array.of(0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xd9, 0, 0, 0, 1, 0x68, 0xcb, 0, 0, 0, 1, 0x65, 1);
const frame = (o) => ({ key: false, microDirty: false, keepAlive: false, width: 320, height: 240, ptsUs: 0, codec: 'avc1.42E01F',
  payload: Uint8Array.of(0, 0, 1, 0x41, 1), ...o });

function decoderUnderTest(clock, extra = {}) {
  const { made, create } = stubDecoders();
  const keyRequests = [];
  const stalls = [];
  const drawn = [];
  const canvas = { width: 0, height: 0, getContext: () => ({ drawImage() {} }) };
  const d = new v.V264CanvasDecoder({ getCanvas: () => canvas, onRequestKeyframe: () => keyRequests.push(clock.now()),
    onStreamStall: (r) => stalls.push(r), onFrameDrawn: (w, h, micro, n) => drawn.push({ w, h, micro, n }), ...extra },
  { ...clock.options, raf: null, createDecoder: create });
  return { d, made, keyRequests, stalls, drawn, canvas };
}

test('decoder: a delta before any key is dropped with one key request, none again within 650 ms', () => {
  const clock = fakeClock();
  const { d, made, keyRequests } = decoderUnderTest(clock);
  d.feedPacket(frame({ ptsUs: 1 }));
  clock.advance(300);
  d.feedPacket(frame({ ptsUs: 2 }));
  assert.equal(keyRequests.length, 1);
  assert.equal(made[0].chunks.length, 0);
  clock.advance(400);
  d.feedPacket(frame({ ptsUs: 3 }));
  assert.equal(keyRequests.length, 2);
  d.feedPacket(frame({ key: true, payload: keyPayload(), ptsUs: 4 }));
  assert.equal(made[0].configs[0].codec, 'avc1.42C01E');
  assert.ok(made[0].configs[0].description, 'configured with the avcC record');
  assert.equal(made[0].chunks[0].type, 'key');
  d.feedPacket(frame({ ptsUs: 5 }));
  assert.equal(made[0].chunks[1].type, 'delta');
});

test('decoder: a key frame of another size gets a fresh decoder before configuring', () => {
  const clock = fakeClock();
  const { d, made } = decoderUnderTest(clock);
  d.feedPacket(frame({ key: true, payload: keyPayload() }));
  d.feedPacket(frame({ key: true, payload: keyPayload(), ptsUs: 9 }));
  assert.equal(made.length, 1, 'same configuration: same decoder');
  d.feedPacket(frame({ key: true, payload: keyPayload(), width: 640, height: 480, ptsUs: 10 }));
  assert.equal(made.length, 2);
  assert.equal(made[0].state, 'closed');
  assert.equal(made[1].configs[0].codedWidth, 640);
});

test('decoder: micro-dirty merges into one paint stay micro-dirty only if both were', () => {
  const clock = fakeClock();
  let rafs = [];
  const { made, create } = stubDecoders();
  const drawn = [];
  const canvas = { width: 0, height: 0, getContext: () => ({ drawImage() {} }) };
  const d = new v.V264CanvasDecoder({ getCanvas: () => canvas, onFrameDrawn: (w, h, micro, n) => drawn.push({ micro, n }) },
    { ...clock.options, raf: (f) => rafs.push(f), createDecoder: create });
  const run = () => { const r = rafs; rafs = []; r.forEach((f) => f()); };
  d.feedPacket(frame({ key: true, payload: keyPayload(), ptsUs: 1 }));
  made[0].out(1);
  for (const [a, b, want] of [[true, true, true], [true, false, false], [false, true, false]]) {
    const base = 100 + drawn.length * 10;
    d.feedPacket(frame({ microDirty: a, ptsUs: base }));
    d.feedPacket(frame({ microDirty: b, ptsUs: base + 1 }));
    made[0].out(base);
    made[0].out(base + 1);
    run();
    assert.equal(drawn.at(-1).micro, want, `${a} + ${b}`);
  }
  assert.equal(drawn[0].micro, false, 'the first frame is never micro-dirty');
});

test('decoder watchdog: key-frame stall requests, then one reconnect at 3200 ms', () => {
  const clock = fakeClock();
  const { d, stalls, keyRequests } = decoderUnderTest(clock);
  d.makeDecoder();
  d.markConnected();
  d.startWatchdog();
  // The stall starts at the check 800 ms after connecting.
  clock.advance(800 + 3199);
  assert.equal(stalls.length, 0);
  assert.ok(keyRequests.length >= 2, 'key frames asked while none came');
  clock.advance(400);
  assert.deepEqual(stalls, ['first-frame-stall-reconnect']);
  d.stop();
  assert.equal(clock.pending(), 0, 'stop clears the watchdog');
});

test('decoder watchdog: frames the view holds back on purpose ask no key frame and are no stall', () => {
  const clock = fakeClock();
  let holding = true;
  const { d, made, stalls, keyRequests, drawn } = decoderUnderTest(clock, { shouldPaint: () => !holding, holdsFrames: () => holding });
  d.markConnected();
  d.startWatchdog();
  d.feedPacket(frame({ key: true, payload: keyPayload(), ptsUs: 1 }));
  made[0].out(1);
  const asked = keyRequests.length;
  clock.advance(2400);
  assert.equal(drawn.length, 0, 'held back');
  assert.deepEqual([keyRequests.length - asked, stalls.length], [0, 0], 'nothing asked while held');
  // Let go, and still nothing painted: the watchdog asks again.
  holding = false;
  clock.advance(1200);
  assert.ok(keyRequests.length > asked, 'key frames asked once the view holds nothing');
  d.stop();
});

test('decoder watchdog: chunks stuck in the decoder recover, then reconnect', () => {
  const clock = fakeClock();
  const { d, made, stalls, drawn } = decoderUnderTest(clock);
  d.markConnected();
  d.feedPacket(frame({ key: true, payload: keyPayload(), ptsUs: 1 }));
  made[0].out(1);
  assert.equal(drawn.length, 1);
  d.startWatchdog();
  made[0].decodeQueueSize = 3;
  d.feedPacket(frame({ ptsUs: 2 }));
  d.queuedAt = clock.now();
  clock.advance(1300);
  assert.equal(made[0].state, 'closed', 'recovered with a fresh decoder');
  assert.equal(stalls.length, 0);
  const cur = made.at(-1);
  cur.decodeQueueSize = 3;
  d.queuedAt = clock.now();
  clock.advance(4000);
  assert.ok(stalls.includes('decode-stall-reconnect') || stalls.includes('keyframe-stall-reconnect'), stalls.join());
});

test('HEVC: nothing decoded within 800 ms disables HEVC for the page', () => {
  const clock = fakeClock();
  const { d } = decoderUnderTest(clock);
  let failed = 0;
  d.onHEVCFailure = () => failed++;
  d.makeDecoder();
  d.expectHEVC();
  clock.advance(799);
  assert.equal(failed, 0);
  clock.advance(2);
  assert.equal(failed, 1);
  assert.ok(v.isHevcDisabled());
});

test('decoder: more than 6 chunks waiting gets a fresh decoder that waits for the next key frame', () => {
  const clock = fakeClock();
  const { d, made, keyRequests } = decoderUnderTest(clock);
  d.feedPacket(frame({ key: true, payload: keyPayload(), ptsUs: 1 }));
  d.feedPacket(frame({ ptsUs: 2 }));
  assert.equal(made[0].chunks.length, 2);
  made[0].decodeQueueSize = 6;
  d.feedPacket(frame({ ptsUs: 3 }));
  assert.equal(made.length, 1, 'six waiting is no stall yet');
  made[0].decodeQueueSize = 7;
  const asked = keyRequests.length;
  d.feedPacket(frame({ ptsUs: 4 }));
  assert.equal(made[0].state, 'closed');
  assert.equal(made.length, 2);
  assert.equal(made[1].chunks.length, 0, 'the delta waits for a key frame');
  assert.equal(keyRequests.length, asked + 1);
  d.feedPacket(frame({ key: true, payload: keyPayload(), ptsUs: 5 }));
  assert.equal(made[1].chunks[0].type, 'key');
});

test('HEVC: once failed in the page, an HEVC packet fails again at once and is not decoded', () => {
  const clock = fakeClock();
  const { d, made } = decoderUnderTest(clock);
  v.disableHevc();
  let failed = 0;
  d.onHEVCFailure = () => failed++;
  d.feedPacket(frame({ codec: 'hvc1.1.6.L120.B0' }));
  assert.equal(failed, 1);
  assert.ok(made.every((m) => m.chunks.length === 0 && m.configs.length === 0));
});

// A fresh copy of the module: the HEVC mark and the codec probe are per page.
test('HTTP stream: an HEVC stream that paints nothing is read again as H.264, and the next stream asks for H.264', async () => {
  const m = await import(`${new URL('./remote_v264.js', import.meta.url).href}?hevc-fallback`);
  const was = { VideoDecoder: globalThis.VideoDecoder, EncodedVideoChunk: globalThis.EncodedVideoChunk, navigator: globalThis.navigator };
  const decoderClass = function () {};
  decoderClass.isConfigSupported = async (c) => ({ supported: true, config: c });
  globalThis.VideoDecoder = decoderClass;
  globalThis.EncodedVideoChunk = class { constructor(o) { Object.assign(this, o); } };
  Object.defineProperty(globalThis, 'navigator', { configurable: true, value: { mediaCapabilities: {
    decodingInfo: async () => ({ supported: true, smooth: true, powerEfficient: true }) } } });
  try {
    const timers = [];
    const { create } = stubDecoders();
    const d = new m.V264CanvasDecoder({ getCanvas: () => null }, {
      setTimer: (f, ms) => { timers.push({ f, ms }); return timers.length; }, clearTimer: () => {}, raf: null, createDecoder: create });
    const asked = [];
    // The HEVC answer stays open until the page lets go; the H.264 one ends after a packet.
    const fetchStub = async (url, init) => {
      asked.push(new URL(url, 'http://x').searchParams.get('codec'));
      const hevc = url.includes('codec=hevc');
      const body = new ReadableStream({
        start(c) {
          if (hevc) init.signal.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')));
          else { c.enqueue(v264Packet({ flags: 1, payload: keyPayload() })); c.close(); }
        },
      });
      return new Response(body, { status: 200 });
    };
    const run = m.pumpV264HttpStream({ url: '/h/1/api/browser/stream?streamId=s', slot: 1, decoder: d, fetch: fetchStub });
    for (let i = 0; i < 200 && !timers.some((t) => t.ms === 800); i++) await new Promise((r) => setTimeout(r, 5));
    timers.find((t) => t.ms === 800).f();
    assert.deepEqual(await run, { unauthorizedTerminal: false, cleanEof: true });
    assert.deepEqual(asked, ['hevc', 'h264']);
    assert.equal(await m.detectPreferredVideoCodec(), 'h264');
    await m.pumpV264HttpStream({ url: '/h/1/api/browser/stream?streamId=t', slot: 1, decoder: d, fetch: fetchStub });
    assert.deepEqual(asked, ['hevc', 'h264', 'h264']);
  } finally {
    Object.assign(globalThis, { VideoDecoder: was.VideoDecoder, EncodedVideoChunk: was.EncodedVideoChunk });
    Object.defineProperty(globalThis, 'navigator', { configurable: true, value: was.navigator });
  }
});
