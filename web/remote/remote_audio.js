// The remote sound: the VAUD packet reader, the IMA ADPCM decoder and a
// low-latency player. Sound is off until the user starts it and costs no
// request before that.
import { renew } from '../core/net.js';
import { streamBudget } from '../core/stream_budget.js';
import { remoteAudioStream } from './remote_p2p_audio.js';

export const VAUD_HEADER = 26;
export const VAUD_MAX_PAYLOAD = 16384;
export const VAUD_RESUME = 0x01;
export const VAUD_LOCKED = 0x40;
export const VAUD_KEEPALIVE = 0x80;

const be16 = (b, i) => (b[i] << 8) | b[i + 1];
const be32 = (b, i) => ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3];

// Reads the header at `at`; throws the texts the player shows.
export function readVaudHeader(b, at = 0) {
  const magic = be32(b, at);
  if (magic !== 0x56415544) throw new Error(`VAUD 魔数不匹配: 0x${magic.toString(16)}`);
  const version = b[at + 4];
  if (version !== 1) throw new Error(`不支持的 VAUD 协议版本: ${version}`);
  const stepIndex = b[at + 10];
  if (stepIndex > 88) throw new Error(`VAUD 步长索引越界: ${stepIndex}`);
  const length = be16(b, at + 24);
  if (length > VAUD_MAX_PAYLOAD) throw new Error('音频数据异常，请重新开启声音');
  const pred = be16(b, at + 8);
  return {
    flags: b[at + 5],
    sampleRate: be16(b, at + 6) || 24000,
    predictor: pred & 0x8000 ? pred - 0x10000 : pred,
    stepIndex,
    seq: be32(b, at + 12),
    ptsMs: be32(b, at + 16) * 4294967296 + be32(b, at + 20),
    length,
  };
}

export class VAUDStreamParser {
  constructor({ onPacket, onKeepAlive, onLocked } = {}) {
    this.onPacket = onPacket;
    this.onKeepAlive = onKeepAlive;
    this.onLocked = onLocked;
    this.buf = new Uint8Array(64 * 1024);
    this.len = 0;
  }

  reset() { this.len = 0; }

  push(chunk) {
    const add = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
    if (this.len + add.length > this.buf.length) {
      let size = this.buf.length;
      while (size < this.len + add.length) size *= 2;
      const grown = new Uint8Array(size);
      grown.set(this.buf.subarray(0, this.len));
      this.buf = grown;
    }
    this.buf.set(add, this.len);
    this.len += add.length;
    let at = 0;
    while (this.len - at >= VAUD_HEADER) {
      const h = readVaudHeader(this.buf, at);
      if (this.len - at < VAUD_HEADER + h.length) break;
      const payload = this.buf.slice(at + VAUD_HEADER, at + VAUD_HEADER + h.length);
      at += VAUD_HEADER + h.length;
      if (h.flags & VAUD_LOCKED) this.onLocked?.(h);
      else if (h.flags & VAUD_KEEPALIVE || h.length === 0) this.onKeepAlive?.(h.seq, h.ptsMs);
      else this.onPacket?.(h, payload);
    }
    if (at) {
      this.buf.copyWithin(0, at, this.len);
      this.len -= at;
    }
  }
}

const STEPS = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88,
  97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
  876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871,
  5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623,
  27086, 29794, 32767];
const INDEX = [-1, -1, -1, -1, 2, 4, 6, 8];

function decodeInto(payload, predictor, stepIndex, put) {
  let pred = Math.max(-32768, Math.min(32767, predictor | 0));
  let index = Math.max(0, Math.min(88, stepIndex | 0));
  let o = 0;
  for (let i = 0; i < payload.length; i++) {
    const byte = payload[i];
    for (const nib of [byte & 0x0f, byte >> 4]) {
      const step = STEPS[index];
      let diff = step >> 3;
      if (nib & 4) diff += step;
      if (nib & 2) diff += step >> 1;
      if (nib & 1) diff += step >> 2;
      pred += nib & 8 ? -diff : diff;
      if (pred > 32767) pred = 32767;
      else if (pred < -32768) pred = -32768;
      index += INDEX[nib & 7];
      if (index < 0) index = 0;
      else if (index > 88) index = 88;
      put(o++, pred);
    }
  }
}

export function decodeImaAdpcmToInt16(payload, predictor, stepIndex) {
  const out = new Int16Array(payload.length * 2);
  decodeInto(payload, predictor, stepIndex, (i, v) => { out[i] = v; });
  return out;
}

export function decodeImaAdpcmToFloat32(payload, predictor, stepIndex) {
  const out = new Float32Array(payload.length * 2);
  decodeInto(payload, predictor, stepIndex, (i, v) => { out[i] = v / 32768; });
  return out;
}

export function buildComputerAudioStreamUrl(slot, { clientId = '', streamId = '', displayId = 0 } = {}) {
  const q = new URLSearchParams({ clientId, streamId });
  if (displayId > 0) q.set('displayId', String(displayId));
  return `/h/${slot}/api/computer/audio-stream?${q}`;
}

function buildBrowserAudioStreamUrl(slot, { profile = '', clientId = '', streamId = '' } = {}) {
  return `/h/${slot}/api/browser/audio-stream?${new URLSearchParams({ profile, clientId, streamId })}`;
}

const makeStreamId = () => `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 7).padEnd(5, '0')}`;

// Play-out anchoring: where the next buffer starts, given the context clock.
// Separate so that its three rules can be tested without an audio context.
export function nextAnchor(now, nextPlayTime, queuedSeconds, resume) {
  if (resume || nextPlayTime - now < 0.008 || queuedSeconds > 0.2) return { at: now + 0.055, flush: queuedSeconds > 0.2 };
  return { at: nextPlayTime, flush: false };
}

export class RemoteAudioPlayer {
  constructor(kind = 'computer', { openStream = remoteAudioStream, renewLogin = renew, wait = (ms) => new Promise((r) => setTimeout(r, ms)),
    makeContext, budget = streamBudget } = {}) {
    this.kind = kind;
    this.budget = budget;
    this.lease = null;
    this.openStream = openStream;
    this.renewLogin = renewLogin;
    this.wait = wait;
    this.makeContext = makeContext || (() => {
      const C = globalThis.AudioContext || globalThis.webkitAudioContext;
      return C ? new C({ latencyHint: 'interactive' }) : null;
    });
    this.listeners = new Set();
    this.enabled = false;
    this.target = null;
    this.run = 0;
    this.abort = null;
    this.ctx = null;
    this.gain = null;
    this.nextPlayTime = 0;
    this.sources = new Set();
    this.hooked = false;
    this.onBytes = null;
  }

  subscribe(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }

  // `message`: the host's own words for a refusal, when it gave any.
  report(reason, message = '') {
    const ev = { enabled: this.enabled, slot: this.target?.slot ?? null, reason, message };
    for (const fn of [...this.listeners]) { try { fn(ev); } catch { /* a listener's fault stays its own */ } }
  }

  isEnabledFor(slot) { return this.enabled && (slot === undefined || this.target?.slot === slot); }

  async toggle(target) {
    if (this.isEnabledFor(target?.slot)) { this.stop({ reason: 'mute' }); return { ok: true, enabled: false }; }
    return this.start(target);
  }

  async start(target = {}) {
    if (!target.slot) return { ok: false, enabled: false, error: '未选择目标电脑' };
    if (!this.ctx) {
      try { this.ctx = this.makeContext(); } catch { this.ctx = null; }
      if (!this.ctx) return { ok: false, enabled: false, error: '当前环境不支持 Web Audio 音频播放' };
      this.gain = this.ctx.createGain();
      this.gain.gain.value = 1;
      this.gain.connect(this.ctx.destination);
    }
    if (this.ctx.state === 'suspended') { try { await this.ctx.resume(); } catch { /* resumed by a later gesture */ } }
    if (!this.hooked && typeof window !== 'undefined') {
      this.hooked = true;
      window.addEventListener('pagehide', () => this.stop({ reason: 'pagehide' }));
      document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') this.stop({ reason: 'background' }); });
    }
    this.target = { slot: target.slot, displayId: target.displayId || 0, clientId: target.clientId || '', profile: target.profile || '' };
    this.enabled = true;
    this.report('start');
    this.pump(++this.run);
    return { ok: true, enabled: true };
  }

  retarget(target = {}) {
    if (!this.enabled || !this.target) return;
    if (target.slot !== this.target.slot) { this.stop({ reason: 'host-changed' }); return; }
    const same = (target.displayId || 0) === this.target.displayId && (target.profile || '') === this.target.profile;
    if (same) return;
    this.target = { ...this.target, displayId: target.displayId || 0, profile: target.profile || '', clientId: target.clientId || this.target.clientId };
    this.abort?.abort();
    if (this.kind === 'browser') { this.flush(); this.report('start'); }
    this.pump(++this.run);
  }

  stop({ reason = 'stop', message = '', suspendContext = true } = {}) {
    this.run++;
    this.abort?.abort();
    this.abort = null;
    this.lease?.done();
    this.flush();
    if (suspendContext && this.ctx?.state === 'running') this.ctx.suspend().catch(() => {});
    const was = this.enabled;
    this.enabled = false;
    if (was) this.report(reason, message);
  }

  flush() {
    for (const s of this.sources) { try { s.stop(); } catch { /* ended */ } }
    this.sources.clear();
    this.nextPlayTime = 0;
  }

  schedule(h, payload) {
    const ctx = this.ctx;
    if (!ctx) return;
    const samples = decodeImaAdpcmToFloat32(payload, h.predictor, h.stepIndex);
    if (!samples.length) return;
    const rate = h.sampleRate >= 8000 && h.sampleRate <= 96000 ? h.sampleRate : 24000;
    const now = ctx.currentTime;
    const queued = Math.max(0, this.nextPlayTime - now);
    const a = nextAnchor(now, this.nextPlayTime, queued, (h.flags & VAUD_RESUME) !== 0);
    if (a.flush) this.flush();
    const buf = ctx.createBuffer(1, samples.length, rate);
    buf.copyToChannel(samples, 0);
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.connect(this.gain);
    src.onended = () => this.sources.delete(src);
    this.sources.add(src);
    src.start(a.at);
    this.nextPlayTime = a.at + buf.duration;
  }

  url(streamId) {
    const t = this.target;
    return this.kind === 'browser'
      ? buildBrowserAudioStreamUrl(t.slot, { profile: t.profile, clientId: t.clientId, streamId })
      : buildComputerAudioStreamUrl(t.slot, { clientId: t.clientId, streamId, displayId: t.displayId });
  }

  async pump(run) {
    const live = () => run === this.run && this.enabled;
    let renewed = false;
    let httpOnly = false;
    while (live()) {
      if (this.kind === 'browser' && !this.target.profile) return;  // waits for a profile without a request
      const ac = new AbortController();
      this.abort = ac;
      const slot = this.target.slot;
      let again = false;
      // Over the page's budget of long streams the sound waits for a connection.
      this.lease ||= this.budget().claim({ kind: 'sound', onRevoke: () => this.abort?.abort() });
      try {
        if (!this.lease.hold()) await this.lease.acquire(ac.signal);
        if (!live()) { this.lease.done(); return; }
        const tr = await this.openStream(slot, this.url(makeStreamId()), ac.signal, httpOnly || this.kind === 'browser');
        if (!live()) { ac.abort(); return; }
        const res = tr.response;
        if (res.status === 401 && !renewed) {
          renewed = true;
          if (await this.renewLogin(slot)) continue;
          this.stop({ reason: 'unauthorized' });
          return;
        }
        if (res.status === 423) { this.stop({ reason: 'locked' }); return; }
        if (!res.ok) {
          let err = '';
          try { err = (await res.json())?.error || ''; } catch { /* no text */ }
          if (this.kind === 'browser') this.stop({ reason: `error:${err || '请稍后重试'}` });
          else this.stop({ reason: `http-${res.status}`, message: err });
          return;
        }
        let locked = false;
        const parser = new VAUDStreamParser({
          onPacket: (h, p) => { if (live() && !locked) this.schedule(h, p); },
          onLocked: () => { locked = true; },
        });
        if (tr.direct) this.lease.done();  // on the peer link: no connection held
        const reader = res.body.getReader();
        tr.upgrade?.(reader);
        if (this.kind === 'browser') this.report('ready');
        for (;;) {
          const step = await reader.read();
          if (step.done || !live()) break;
          this.onBytes?.(step.value.length, !!tr.direct);
          parser.push(step.value);
          if (locked) { this.stop({ reason: 'locked' }); return; }
        }
        if (tr.switched?.() || tr.direct) {
          // Onto the link, or off it: open again at once (on HTTP when the link ended).
          httpOnly = !!tr.direct;
          again = true;
        }
      } catch (e) {
        if (!live()) return;
        if (e?.name === 'AbortError' && !live()) return;
      }
      if (!live()) return;
      this.lease.done();
      if (again) continue;
      httpOnly = false;
      if (this.kind === 'browser') this.report('retry');
      await this.wait(800);
    }
  }
}

export const computerAudioPlayer = new RemoteAudioPlayer('computer');
export const browserAudioPlayer = new RemoteAudioPlayer('browser');
