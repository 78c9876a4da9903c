// The live picture's packet stream: the V264 reader, the byte-stream
// conversions the platform decoder wants, the decoder with its watchdog, the
// HTTP stream reader, the quality presets and the relay notice.
import { renew } from '../core/net.js';
import { markClientOffline } from '../core/shell.js';

export const V264_HEADER = 18;
export const V264_MAX_PAYLOAD = 8 * 1024 * 1024;
export const V264_MAX_CODEC = 64;
export const DEFAULT_CODEC = 'avc1.42E01F';
export const FLAG_KEY = 0x01;
export const FLAG_MICRO_DIRTY = 0x04;
export const FLAG_KEEPALIVE = 0x80;

const MAGIC = [0x56, 0x32, 0x36, 0x34];  // "V264"

function ascii(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return s;
}

// Reads one packet at `at` of `buf`: null when more bytes are needed, else
// the frame and the bytes it took. Throws on a malformed header.
export function readV264Packet(buf, at = 0) {
  const left = buf.length - at;
  if (left < V264_HEADER) return null;
  for (let i = 0; i < 4; i++) {
    if (buf[at + i] !== MAGIC[i]) throw new Error('视频流帧同步校验失败');
  }
  const codecLen = buf[at + 17];
  if (codecLen > V264_MAX_CODEC) throw new Error('视频编码标识长度越界');
  if (left < V264_HEADER + codecLen + 4) return null;
  const p = at + V264_HEADER + codecLen;
  const len = ((buf[p] << 24) >>> 0) + (buf[p + 1] << 16) + (buf[p + 2] << 8) + buf[p + 3];
  if (len > V264_MAX_PAYLOAD) throw new Error(`视频单帧大小超出上限 (${len})`);
  const total = V264_HEADER + codecLen + 4 + len;
  if (left < total) return null;
  const flags = buf[at + 4];
  const hi = ((buf[at + 9] << 24) >>> 0) + (buf[at + 10] << 16) + (buf[at + 11] << 8) + buf[at + 12];
  const lo = ((buf[at + 13] << 24) >>> 0) + (buf[at + 14] << 16) + (buf[at + 15] << 8) + buf[at + 16];
  const frame = {
    key: (flags & FLAG_KEY) !== 0,
    microDirty: (flags & FLAG_KEY) === 0 && (flags & FLAG_MICRO_DIRTY) !== 0,
    keepAlive: (flags & FLAG_KEEPALIVE) !== 0 || len === 0,
    flags,
    width: (buf[at + 5] << 8) | buf[at + 6],
    height: (buf[at + 7] << 8) | buf[at + 8],
    ptsUs: hi * 4294967296 + lo,
    codec: codecLen ? ascii(buf.subarray(at + V264_HEADER, at + V264_HEADER + codecLen)) : DEFAULT_CODEC,
    payload: buf.subarray(p + 4, p + 4 + len),
  };
  return { frame, size: total };
}

// Bytes needed before the packet at the start of `buf` can be read.
function bytesNeeded(buf) {
  if (buf.length < V264_HEADER) return V264_HEADER;
  const head = V264_HEADER + buf[17] + 4;
  if (buf.length < head) return head;
  const p = head - 4;
  return head + ((buf[p] << 24) >>> 0) + (buf[p + 1] << 16) + (buf[p + 2] << 8) + buf[p + 3];
}

// Packets may be split at any byte. Whole packets inside one chunk are handed
// on as views of that chunk; the pieces of a packet that spans chunks are
// kept as they came and joined once, when the packet is complete.
export class V264StreamParser {
  constructor(onFrame, onKeepAlive) {
    this.onFrame = onFrame;
    this.onKeepAlive = onKeepAlive;
    this.reset();
  }

  reset() { this.parts = []; this.partsLen = 0; this.need = 0; }

  feed(chunk) {
    let buf = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
    if (this.parts.length) {
      this.parts.push(buf);
      this.partsLen += buf.length;
      if (this.partsLen < this.need) return;
      buf = new Uint8Array(this.partsLen);
      let o = 0;
      for (const part of this.parts) { buf.set(part, o); o += part.length; }
      this.parts = [];
      this.partsLen = 0;
    }
    let at = 0;
    for (;;) {
      const got = readV264Packet(buf, at);
      if (!got) break;
      at += got.size;
      if (got.frame.keepAlive) this.onKeepAlive?.(got.frame);
      else this.onFrame?.(got.frame);
    }
    if (at < buf.length) {
      const rest = buf.slice(at);
      this.parts = [rest];
      this.partsLen = rest.length;
      this.need = bytesNeeded(rest);
    }
  }
}

// The NAL units of an Annex-B access unit (start codes 00 00 01 and
// 00 00 00 01), without their start codes.
export function extractAnnexBNalus(data) {
  const out = [];
  const n = data.length;
  let i = 0;
  let start = -1;
  while (i + 2 < n) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) {
      if (start >= 0) {
        let end = i;
        if (end > start && data[end - 1] === 0) end--;
        out.push(data.subarray(start, end));
      }
      i += 3;
      start = i;
    } else {
      i++;
    }
  }
  if (start >= 0 && start < n) out.push(data.subarray(start, n));
  return out.filter((u) => u.length > 0);
}

const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');

// The avcC record of an H.264 stream from the first SPS and up to 16 PPS of a
// key frame, and the codec string it implies; null without both.
const HIGH_PROFILES = new Set([100, 110, 122, 144]);
export function buildAvcCDescription(nalus) {
  const sps = nalus.find((u) => (u[0] & 0x1f) === 7 && u.length >= 4);
  const pps = nalus.filter((u) => (u[0] & 0x1f) === 8).slice(0, 16);
  if (!sps || !pps.length) return null;
  const high = HIGH_PROFILES.has(sps[1]);
  let size = 9 + sps.length + (high ? 4 : 0);
  for (const u of pps) size += 2 + u.length;
  const rec = new Uint8Array(size);
  rec.set([1, sps[1], sps[2], sps[3], 0xff, 0xe1, sps.length >> 8, sps.length & 0xff]);  // 4-byte lengths, one SPS
  rec.set(sps, 8);
  let p = 8 + sps.length;
  rec[p++] = pps.length;
  for (const u of pps) { rec[p++] = u.length >> 8; rec[p++] = u.length & 0xff; rec.set(u, p); p += u.length; }
  // The High profiles carry chroma 4:2:0, 8-bit depths and no SPS extensions.
  if (high) rec.set([0xfd, 0xf8, 0xf8, 0x00], p);
  return { description: rec, codec: `avc1.${hex2(sps[1])}${hex2(sps[2])}${hex2(sps[3])}` };
}

// The bytes of a NAL unit without its emulation-prevention bytes.
function unescapeRbsp(u) {
  const out = [];
  for (let i = 0; i < u.length; i++) {
    if (i >= 2 && u[i] === 3 && u[i - 1] === 0 && u[i - 2] === 0) continue;
    out.push(u[i]);
  }
  return Uint8Array.from(out);
}

const hevcType = (u) => (u[0] >> 1) & 0x3f;

// Bits of an RBSP, most significant first; reading past the end throws.
function bitReader(bytes, at) {
  let pos = at * 8;
  const bit = () => {
    if (pos >= bytes.length * 8) throw new RangeError('short');
    const b = (bytes[pos >> 3] >> (7 - (pos & 7))) & 1;
    pos++;
    return b;
  };
  const bits = (n) => { let v = 0; for (let i = 0; i < n; i++) v = v * 2 + bit(); return v; };
  const ue = () => { let zeros = 0; while (!bit()) if (++zeros > 31) throw new RangeError('long'); return 2 ** zeros - 1 + bits(zeros); };
  return { bits, ue };
}

// What the hvcC head takes from the SPS beyond its profile bytes: the
// sub-layers, the temporal-id nesting, the chroma format and the bit depths.
function hevcSpsFormat(sps) {
  if (sps.length < 15) return null;
  const subLayersMinus1 = (sps[2] >> 1) & 7;
  if (subLayersMinus1 > 6) return null;
  try {
    const r = bitReader(sps, 15);
    const present = [];
    for (let i = 0; i < subLayersMinus1; i++) present.push([r.bits(1), r.bits(1)]);
    if (subLayersMinus1 > 0) for (let i = subLayersMinus1; i < 8; i++) r.bits(2);
    for (const [profile, level] of present) { if (profile) r.bits(88); if (level) r.bits(8); }
    r.ue();  // sps id
    const chroma = r.ue();
    if (chroma > 3) return null;
    if (chroma === 3) r.bits(1);
    r.ue(); r.ue();  // coded size
    if (r.bits(1)) { r.ue(); r.ue(); r.ue(); r.ue(); }  // conformance window
    const luma = r.ue();
    const chromaDepth = r.ue();
    if (luma > 7 || chromaDepth > 7) return null;
    return { subLayers: subLayersMinus1 + 1, nesting: sps[2] & 1, chroma, luma, chromaDepth };
  } catch {
    return null;
  }
}

// The hvcC record from the VPS, SPS and PPS of an HEVC key frame (its profile,
// tier, level and format read from the SPS) and its codec string; null
// without all three or with a unit the record cannot hold.
export function buildHvcCDescription(nalus) {
  const groups = [32, 33, 34].map((t) => nalus.filter((u) => hevcType(u) === t));
  const fits = (u) => u.length >= 3 && u.length <= 65535 && (u[1] & 7) !== 0;
  if (groups.some((g) => !g.length || g.length > 65535 || !g.every(fits))) return null;
  const sps = unescapeRbsp(groups[1][0]);
  const fmt = hevcSpsFormat(sps);
  if (!fmt) return null;
  // After the two-byte header: 4 bits vps id, 3 bits max sub layers, 1 bit nesting, then the profile.
  const ptl = sps.subarray(3, 15);
  const profileSpace = ptl[0] >> 6;
  const tier = (ptl[0] >> 5) & 1;
  const profile = ptl[0] & 0x1f;
  const compat = ((ptl[1] << 24) >>> 0) + (ptl[2] << 16) + (ptl[3] << 8) + ptl[4];
  const constraint = ptl.subarray(5, 11);
  const level = ptl[11];
  let size = 23;
  for (const g of groups) { size += 3; for (const u of g) size += 2 + u.length; }
  const rec = new Uint8Array(size);
  rec[0] = 1;
  rec.set(ptl, 1);
  rec[13] = 0xf0; rec[14] = 0x00;  // min spatial segmentation
  rec[15] = 0xfc;  // parallelism
  rec[16] = 0xfc | fmt.chroma;
  rec[17] = 0xf8 | fmt.luma;
  rec[18] = 0xf8 | fmt.chromaDepth;
  rec[19] = 0; rec[20] = 0;  // frame rate
  rec[21] = (fmt.subLayers << 3) | (fmt.nesting << 2) | 3;  // 4-byte lengths
  rec[22] = groups.length;
  let p = 23;
  [32, 33, 34].forEach((t, gi) => {
    const g = groups[gi];
    rec[p++] = 0x80 | t;
    rec[p++] = g.length >> 8; rec[p++] = g.length & 0xff;
    for (const u of g) { rec[p++] = u.length >> 8; rec[p++] = u.length & 0xff; rec.set(u, p); p += u.length; }
  });
  // The compatibility flags are written bit-reversed in the codec string.
  let rev = 0;
  for (let i = 0; i < 32; i++) if (compat & (1 << i)) rev |= 1 << (31 - i);
  let cons = [...constraint];
  while (cons.length && cons[cons.length - 1] === 0) cons.pop();
  const space = ['', 'A', 'B', 'C'][profileSpace];
  const codec = [`hvc1.${space}${profile}`, (rev >>> 0).toString(16).toUpperCase(), `${tier ? 'H' : 'L'}${level}`,
    ...cons.map((b) => b.toString(16).toUpperCase())].join('.');
  return { description: rec, codec };
}

// An Annex-B access unit as 4-byte length-prefixed units (the form a decoder
// configured with a record takes). For HEVC the parameter sets stay in.
export function annexBToAvccPayload(data, hevc = false) {
  const nalus = extractAnnexBNalus(data).filter((u) => (hevc ? hevcType(u) !== 35 : (u[0] & 0x1f) !== 9));
  let size = 0;
  for (const u of nalus) size += 4 + u.length;
  const out = new Uint8Array(size);
  let p = 0;
  for (const u of nalus) {
    const n = u.length;
    out[p++] = n >>> 24; out[p++] = (n >> 16) & 0xff; out[p++] = (n >> 8) & 0xff; out[p++] = n & 0xff;
    out.set(u, p);
    p += n;
  }
  return out;
}

export const supportsWebCodecsVideo = () =>
  typeof globalThis.VideoDecoder === 'function' && typeof globalThis.EncodedVideoChunk === 'function';

// HEVC is asked only where the platform decodes it; the answer and a failure
// are kept for the page's life.
let hevcDisabled = false;
let codecProbe = null;
export const isHevcDisabled = () => hevcDisabled;
export function disableHevc() { hevcDisabled = true; codecProbe = Promise.resolve('h264'); }
export const HEVC_PROBE_CODEC = 'hvc1.1.6.L120.B0';
export const HEVC_PROBE_MS = 300;

// HEVC only where the hardware decodes it well: the decoder keeps
// "prefer-hardware" for the probe codec, and the media capabilities call its
// playback supported, smooth and power-efficient. `env` stands in for the
// browser's interfaces in tests.
export async function probeHevc({ decoder = globalThis.VideoDecoder, media = globalThis.navigator?.mediaCapabilities } = {}) {
  if (typeof decoder?.isConfigSupported !== 'function' || typeof media?.decodingInfo !== 'function') return 'h264';
  try {
    const [cfg, info] = await Promise.all([
      decoder.isConfigSupported({ codec: HEVC_PROBE_CODEC, codedWidth: 1920, codedHeight: 1080, hardwareAcceleration: 'prefer-hardware', optimizeForLatency: true }),
      media.decodingInfo({ type: 'file', video: { contentType: `video/mp4; codecs="${HEVC_PROBE_CODEC}"`, width: 1920, height: 1080, bitrate: 4000000, framerate: 30 } }),
    ]);
    const hard = cfg?.supported && (cfg.config?.hardwareAcceleration ?? 'prefer-hardware') === 'prefer-hardware';
    return hard && info?.supported && info.smooth && info.powerEfficient ? 'hevc' : 'h264';
  } catch {
    return 'h264';
  }
}

export function detectPreferredVideoCodec({ probe = probeHevc, ms = HEVC_PROBE_MS } = {}) {
  if (hevcDisabled) return Promise.resolve('h264');
  if (codecProbe) return codecProbe;
  if (!supportsWebCodecsVideo()) return (codecProbe = Promise.resolve('h264'));
  // A slow answer is taken as no: the stream starts in H.264.
  codecProbe = Promise.race([probe(), new Promise((r) => { setTimeout(() => r('h264'), ms); })]).then((c) => (hevcDisabled ? 'h264' : c));
  return codecProbe;
}

const isIrap = (nalus) => nalus.some((u) => { const t = hevcType(u); return t >= 19 && t <= 21; });

// One live picture: decodes packets, paints the newest frame onto the view's
// canvas, and watches for stalls. The last painted frame stays on the canvas
// through every recovery.
export class V264CanvasDecoder {
  constructor(hooks = {}, { now = () => performance.now(), setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t),
    setTick = (f, ms) => setInterval(f, ms), clearTick = (t) => clearInterval(t), raf = globalThis.requestAnimationFrame?.bind(globalThis),
    createDecoder } = {}) {
    this.hooks = hooks;
    this.now = now;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.setTick = setTick;
    this.clearTick = clearTick;
    this.raf = raf;
    this.createDecoder = createDecoder || ((init) => new VideoDecoder(init));
    this.decoder = null;
    this.configKey = '';
    this.lengthPrefixed = false;
    this.hevc = false;
    this.awaitingKey = true;
    this.hevcTimer = 0;
    this.watchdog = 0;
    this.connectedAt = 0;
    this.queuedAt = 0;
    this.stallStart = 0;
    this.lastKeyRequest = -Infinity;
    this.lastRecovery = -Infinity;
    this.framesPainted = 0;
    this.microDirtySet = [];
    this.waiting = null;
    this.waitingMicro = false;
    this.rafPending = false;
    this.lastPaint = -Infinity;
    this.holdPaint = false;
    this.trackActive = false;
    this.lastPaintPTS = -1;
    this.expectingHEVC = false;
    this.onHEVCFailure = null;
    this.hevcDecoded = false;
  }

  active() { return this.hooks.isActive ? !!this.hooks.isActive() : true; }

  makeDecoder() {
    this.decoder = this.createDecoder({
      output: (frame) => this.onOutput(frame),
      error: (e) => this.onDecoderError(e),
    });
    this.configKey = '';
  }

  onOutput(frame) {
    this.queuedAt = this.decoder && this.decoder.decodeQueueSize > 0 ? this.now() : 0;
    if (this.trackActive) { frame.close(); return; }
    if (this.hevc) { this.hevcDecoded = true; this.clearHevcTimer(); }
    const i = this.microDirtySet.indexOf(frame.timestamp);
    const micro = i >= 0;
    if (micro) this.microDirtySet.splice(i, 1);
    this.present(frame, micro);
  }

  // Paints now, or keeps the frame for the next animation frame; the
  // survivor of a merge counts as micro-dirty only if both were.
  present(frame, micro) {
    const t = this.now();
    const immediate = !this.holdPaint && (this.framesPainted === 0 || !this.raf || (!this.waiting && t - this.lastPaint >= 16));
    if (immediate) { this.paint(frame, micro); return; }
    if (this.waiting) {
      this.waiting.close();
      this.waitingMicro = this.waitingMicro && micro;
    } else {
      this.waitingMicro = micro;
    }
    this.waiting = frame;
    if (!this.rafPending && this.raf && !this.holdPaint) {
      this.rafPending = true;
      this.raf(() => { this.rafPending = false; this.flushFrame(true); });
    }
  }

  flushFrame(display = true) {
    const f = this.waiting;
    if (!f) return;
    this.waiting = null;
    if (display && !this.holdPaint) this.paint(f, this.waitingMicro);
    else f.close();
  }

  paint(frame, micro) {
    const canvas = this.hooks.getCanvas?.();
    const w = frame.displayWidth || 1280;
    const h = frame.displayHeight || 800;
    try {
      if (!canvas || (this.hooks.shouldPaint && this.hooks.shouldPaint(w, h) === false)) return false;
      if (canvas.width !== w) canvas.width = w;
      if (canvas.height !== h) canvas.height = h;
      const ctx = this.hooks.getCtx2d?.() || canvas.getContext('2d');
      ctx.drawImage(frame, 0, 0, w, h);
      this.framesPainted++;
      this.lastPaint = this.now();
      this.stallStart = 0;
      if (typeof frame.timestamp === 'number') this.lastPaintPTS = frame.timestamp;
      this.hooks.onFrameDrawn?.(w, h, this.framesPainted > 1 && micro, this.framesPainted);
      return true;
    } finally {
      frame.close?.();
    }
  }

  onDecoderError() {
    if (this.hevc) { this.failHevc(); return; }
    this.decoder = null;
    this.recoverAndRequestIDR('decoder-error');
  }

  clearHevcTimer() { if (this.hevcTimer) { this.clearTimer(this.hevcTimer); this.hevcTimer = 0; } }

  failHevc() {
    this.clearHevcTimer();
    disableHevc();
    this.expectingHEVC = false;
    this.destroyDecoder();
    this.awaitingKey = true;
    this.onHEVCFailure?.();
  }

  expectHEVC() {
    this.expectingHEVC = true;
    this.hevcDecoded = false;
    this.clearHevcTimer();
    this.hevcTimer = this.setTimer(() => { this.hevcTimer = 0; if (!this.hevcDecoded) this.failHevc(); }, 800);
  }

  destroyDecoder() {
    const d = this.decoder;
    this.decoder = null;
    this.configKey = '';
    if (d && d.state !== 'closed') { try { d.close(); } catch { /* already closed */ } }
  }

  feedPacket(frame) {
    if (this.trackActive || frame.keepAlive) return;
    const hevcPacket = /^(hvc1|hev1)\./.test(frame.codec || '');
    // HEVC already failed in this page: its packets cannot be decoded here.
    if (hevcPacket && hevcDisabled) { this.failHevc(); return; }
    if (!hevcPacket) this.clearHevcTimer();
    if (!this.decoder || this.decoder.state === 'closed') this.makeDecoder();
    // More than 6 chunks waiting is a stall: a fresh decoder, from the next key frame.
    if (this.decoder.decodeQueueSize > 6) {
      if (this.hevcTimer) { this.failHevc(); return; }
      this.recreate();
    }
    if (!frame.key && (this.awaitingKey || this.decoder.state !== 'configured')) {
      this.requestKeyframeThrottled();
      return;
    }
    try {
      if (frame.key && !this.configure(frame)) return;
      let data = frame.payload;
      if (this.lengthPrefixed) data = annexBToAvccPayload(data, this.hevc);
      if (!frame.key && frame.microDirty) {
        this.microDirtySet.push(frame.ptsUs);
        if (this.microDirtySet.length > 32) this.microDirtySet.shift();
      }
      if (this.decoder.decodeQueueSize === 0) this.queuedAt = this.now();
      this.decoder.decode(new EncodedVideoChunk({ type: frame.key ? 'key' : 'delta', timestamp: frame.ptsUs, data }));
      this.awaitingKey = false;
    } catch {
      if (this.hevc) this.failHevc();
      else this.recoverAndRequestIDR('submit-failed');
    }
  }

  configure(frame) {
    const nalus = extractAnnexBNalus(frame.payload);
    const hevc = frame.codec.startsWith('hvc1') || frame.codec.startsWith('hev1');
    let rec = null;
    if (hevc) {
      rec = buildHvcCDescription(nalus);
      if (!rec || !isIrap(nalus)) { this.failHevc(); return false; }
    } else {
      rec = buildAvcCDescription(nalus);
    }
    const codec = rec?.codec || frame.codec || DEFAULT_CODEC;
    const key = [codec, frame.width, frame.height, rec ? (hevc ? 'hvcC' : 'avcC') : 'none'].join('|');
    if (key === this.configKey && this.decoder.state === 'configured') return true;
    // Some platform decoders misbehave when configured twice: a new setting gets a new instance.
    if (this.configKey && this.configKey !== key) { this.destroyDecoder(); this.makeDecoder(); }
    const cfg = { codec, optimizeForLatency: true };
    if (frame.width && frame.height) { cfg.codedWidth = frame.width; cfg.codedHeight = frame.height; }
    if (rec) cfg.description = rec.description;
    if (hevc) cfg.hardwareAcceleration = 'prefer-hardware';
    this.decoder.configure(cfg);
    this.configKey = key;
    this.lengthPrefixed = !!rec;
    this.hevc = hevc;
    if (hevc && !this.hevcTimer && !this.hevcDecoded) this.expectHEVC();
    return true;
  }

  markConnected() {
    this.connectedAt = this.now();
    this.stallStart = 0;
    this.lastPaintPTS = -1;
  }

  resetFrameCounter() { this.framesPainted = 0; }

  requestKeyframeThrottled(force = false) {
    const t = this.now();
    if (!force && t - this.lastKeyRequest < 650) return false;
    this.lastKeyRequest = t;
    this.hooks.onRequestKeyframe?.();
    return true;
  }

  recoverAndRequestIDR(reason) {
    if (!this.active() || !supportsWebCodecsVideo()) return;
    const t = this.now();
    if (reason !== 'manual' && reason !== 'resume') {
      if (t - this.lastRecovery < 650) return;
    }
    this.lastRecovery = t;
    if (this.trackActive) { this.requestKeyframeThrottled(true); return; }
    this.awaitingKey = true;
    this.recreate();
    this.requestKeyframeThrottled(true);
  }

  recreate() {
    this.destroyDecoder();
    this.awaitingKey = true;
    this.microDirtySet = [];
    this.queuedAt = 0;
    this.makeDecoder();
  }

  stall(reason) {
    const t = this.now();
    if (!this.stallStart) this.stallStart = t;
    if (t - this.stallStart >= 3200) {
      this.stallStart = t;
      this.hooks.onStreamStall?.(reason);
      return true;
    }
    return false;
  }

  tick() {
    const hidden = typeof document !== 'undefined' && document.visibilityState === 'hidden';
    if (this.trackActive || !this.active() || hidden || this.hevcTimer) return;
    // Frames arrive and decode, and the view holds them back on purpose
    // (`holdsFrames`): no stall to recover from.
    if (this.hooks.holdsFrames?.()) return;
    const t = this.now();
    const d = this.decoder;
    if (!d || d.state === 'closed') { this.recoverAndRequestIDR('decoder-closed'); return; }
    const queued = d.decodeQueueSize > 0 && this.queuedAt;
    if (queued && t - this.queuedAt < 800) return;
    if (this.connectedAt && t - this.connectedAt >= 800 && this.framesPainted === 0) {
      if (this.stall('first-frame-stall-reconnect')) return;
      if (d.state !== 'configured' || this.awaitingKey) this.requestKeyframeThrottled();
      else this.recoverAndRequestIDR('first-frame-watchdog');
      return;
    }
    if (this.awaitingKey && t - Math.max(this.connectedAt, this.lastKeyRequest) >= 800) {
      if (!this.stall('keyframe-stall-reconnect')) this.requestKeyframeThrottled();
      return;
    }
    if ((queued && t - this.queuedAt >= 1200) || d.decodeQueueSize > 6) {
      if (!this.stall('decode-stall-reconnect')) this.recoverAndRequestIDR('decode-stall-watchdog');
    }
  }

  startWatchdog() {
    if (this.watchdog) return;
    this.watchdog = this.setTick(() => this.tick(), 400);
  }

  stop() {
    if (this.watchdog) { this.clearTick(this.watchdog); this.watchdog = 0; }
    this.clearHevcTimer();
    this.stallStart = 0;
    this.connectedAt = 0;
    this.destroyDecoder();
    this.awaitingKey = true;
    this.microDirtySet = [];
    this.flushFrame(false);
  }

  destroy() {
    this.stop();
    this.trackActive = false;
  }

  // Paints a frame of a WebRTC track; the first success retires the packet decoder.
  renderTrack(source, microDirty = false) {
    const w = source.displayWidth || source.videoWidth || 0;
    const h = source.displayHeight || source.videoHeight || 0;
    const canvas = this.hooks.getCanvas?.();
    if (!canvas || !w || !h) return false;
    if (this.hooks.shouldPaint && this.hooks.shouldPaint(w, h) === false) return false;
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    (this.hooks.getCtx2d?.() || canvas.getContext('2d')).drawImage(source, 0, 0, w, h);
    if (!this.trackActive) { this.destroyDecoder(); this.trackActive = true; }
    this.framesPainted++;
    this.lastPaint = this.now();
    this.stallStart = 0;
    this.hooks.onFrameDrawn?.(w, h, this.framesPainted > 1 && microDirty, this.framesPainted);
    return true;
  }
}

// Reads one HTTP video stream into a decoder, trying HEVC first where the page
// decodes it and falling back to H.264 for good when HEVC fails.
export async function pumpV264HttpStream(opts) {
  const codec = opts.decoder ? await detectPreferredVideoCodec() : 'h264';
  if (codec !== 'hevc') return readOne(opts, 'h264');
  const hevcAbort = new AbortController();
  const outer = opts.signal;
  const onOuter = () => hevcAbort.abort();
  outer?.addEventListener('abort', onOuter, { once: true });
  let failed = false;
  const prev = opts.decoder.onHEVCFailure;
  opts.decoder.onHEVCFailure = () => { failed = true; hevcAbort.abort(); };
  let result;
  try {
    // The HEVC run aborted for its failure reads as cancelled: the fallback is decided below.
    result = await readOne({ ...opts, signal: hevcAbort.signal }, 'hevc');
  } catch (e) {
    if (!failed || outer?.aborted) throw e;
  } finally {
    opts.decoder.onHEVCFailure = prev;
    outer?.removeEventListener('abort', onOuter);
  }
  if (outer?.aborted) return {};
  if (failed) return readOne(opts, 'h264');
  return result;
}

function withQuery(url, key, value) {
  return `${url}${url.includes('?') ? '&' : '?'}${key}=${encodeURIComponent(value)}`;
}

async function readOne(opts, codec) {
  const { signal, isValid = () => true, decoder } = opts;
  let res;
  try {
    const get = opts.fetch || ((...a) => fetch(...a));
    res = await get(withQuery(opts.url, 'codec', codec), {
      headers: { Accept: 'application/octet-stream' }, signal, credentials: 'same-origin', cache: 'no-store' });
  } catch (e) {
    if (signal?.aborted) return {};
    throw e;
  }
  if (res.status === 401) {
    try { await res.body?.cancel(); } catch { /* gone */ }
    if (!(await renew(opts.slot))) {
      opts.onUnauthorized?.();
      return { unauthorizedTerminal: true };
    }
    throw new Error('登录状态已刷新，正在重连画面…');
  }
  if (res.headers.get('X-Vesk-Offline') === '1') {
    markClientOffline(true);
    throw new Error('无网络连接');
  }
  markClientOffline(false);
  if (!res.ok || !res.body) throw new Error(`画面连接返回 ${res.status}`);
  const profile = res.headers.get('X-Vesk-Stream-Profile') === 'relay' ? 'relay' : 'direct';
  if (codec === 'hevc') decoder?.expectHEVC();
  decoder?.markConnected();
  opts.onConnected?.(profile);
  const parser = new V264StreamParser((f) => {
    if (!isValid()) return;
    opts.onFrame?.(f);
    decoder?.feedPacket(f);
  }, (f) => { if (isValid()) opts.onKeepAlive?.(f); });
  const reader = res.body.getReader();
  try {
    for (;;) {
      let step;
      try {
        step = await reader.read();
      } catch (e) {
        if (signal?.aborted) return {};
        throw e;
      }
      if (step.done) return { unauthorizedTerminal: false, cleanEof: true };
      if (!isValid()) { reader.cancel().catch(() => {}); return {}; }
      opts.onBytes?.(step.value.length);
      parser.feed(step.value);
    }
  } finally {
    reader.releaseLock?.();
  }
}

// "Peer link dropped to the relay": shown once per opening of a view.
export class RelayFallbackNoticeTracker {
  constructor(show) {
    this.show = show;
    this.reset();
  }

  reset() { this.wasPeer = false; this.shown = false; }

  onStreamMode(mode, profile) {
    const m = String(mode || '');
    if (m === '点对点直连' || m === 'p2p') { this.wasPeer = true; return; }
    if (!m || m === '局域网直连' || !this.wasPeer || this.shown || profile !== 'relay') return;
    this.shown = true;
    this.show?.('直连已断开，已切换至远程服务，将消耗远程流量', 3500);
  }
}

export const REMOTE_QUALITY_PRESETS = [
  { value: 'auto', label: '自动', sub: '直连 4K 60 帧，远程 1080p 30 帧', tag: '直连 4K' },
  { value: 'original', label: '原画 60 帧', sub: '最高 4K 60 帧' },
  { value: 'hd', label: '高清 30 帧', sub: '1080p 30 帧，更省流' },
];
const QUALITY_KEY = 'vesk_remote_quality';
export const normalizeRemoteQualityPreset = (v) =>
  (REMOTE_QUALITY_PRESETS.some((p) => p.value === v) ? v : 'auto');
export function getRemoteQualityPreset() {
  try { return normalizeRemoteQualityPreset(localStorage.getItem(QUALITY_KEY)); } catch { return 'auto'; }
}
export function setRemoteQualityPreset(v) {
  const p = normalizeRemoteQualityPreset(v);
  try { localStorage.setItem(QUALITY_KEY, p); } catch { /* storage refused: the choice lasts this page */ }
  return p;
}

export const MOBILE_DIRECT_STREAM_MAX_EDGE = 2880;

export function computeDesiredStreamMaxEdge(width, height, pixelRatio, { mobile = false, preset = 'auto' } = {}) {
  if (!(width >= 120) || !(height >= 120)) return 0;
  const ratio = Number.isFinite(pixelRatio) && pixelRatio > 0 ? Math.min(3, Math.max(1, pixelRatio)) : 2;
  let edge = Math.max(width, height) * ratio;
  if (mobile) edge = Math.max(edge, 1600);
  edge = Math.max(edge, 960);
  const cap = preset === 'hd' ? 1920 : mobile ? MOBILE_DIRECT_STREAM_MAX_EDGE : 3840;
  edge = Math.min(edge, cap);
  edge = Math.floor(edge);
  return edge - (edge % 2);
}

export const remotePageHidden = (e) =>
  e?.type === 'pagehide' || (typeof document !== 'undefined' && document.visibilityState === 'hidden');
