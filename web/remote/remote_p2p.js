// Video over the peer link: VP fragments reassembled into V264 packets, and
// the race between the HTTP stream and the link. HTTP always starts; the
// link takes over at its first frame and hands back when it fails, with the
// last picture kept.
import { api } from '../core/net.js';
import { hasWebRTC, peerFor, setHevcPreference } from './remote_peer.js';
import { detectPreferredVideoCodec, pumpV264HttpStream, readV264Packet, FLAG_KEEPALIVE, V264StreamParser } from './remote_v264.js';
import { playVideoTrack } from './remote_video_track.js';

// Tracks offer HEVC first where the page decodes it well.
setHevcPreference(() => detectPreferredVideoCodec().then((c) => c === 'hevc'));

export const VP_HEADER = 16;
export const VP_FRAGMENT = 16368;
export const VP_MIN_TOTAL = 22;
export const VP_MAX_TOTAL = 8 * 1024 * 1024 + 86;

export function parseVpFragment(buf) {
  const b = buf instanceof Uint8Array ? buf : new Uint8Array(buf);
  if (b.length <= VP_HEADER || b[0] !== 0x56 || b[1] !== 0x50 || b[2] !== 1) return null;
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  return { flags: b[3], frame: dv.getUint32(4), index: dv.getUint16(8), count: dv.getUint16(10), total: dv.getUint32(12),
    payload: b.subarray(VP_HEADER) };
}

// Writes the fragments of one V264 packet (the host's side; tests and the
// benchmark use it).
export function fragmentV264(packet, frame) {
  const count = Math.max(1, Math.ceil(packet.length / VP_FRAGMENT));
  const out = [];
  for (let i = 0; i < count; i++) {
    const part = packet.subarray(i * VP_FRAGMENT, Math.min(packet.length, (i + 1) * VP_FRAGMENT));
    const m = new Uint8Array(VP_HEADER + part.length);
    const dv = new DataView(m.buffer);
    m[0] = 0x56; m[1] = 0x50; m[2] = 1; m[3] = packet[4];
    dv.setUint32(4, frame); dv.setUint16(8, i); dv.setUint16(10, count); dv.setUint32(12, packet.length);
    m.set(part, VP_HEADER);
    out.push(m);
  }
  return out;
}

// Reassembles VP fragments with a 120 ms reorder window: at most 4 missing
// fragments are pulled again, anything worse waits for a key frame.
export class RemoteFrames {
  constructor(onFrame, requestKeyframe, requestParts, { now = () => performance.now(), setTimer = (f, ms) => setTimeout(f, ms),
    clearTimer = (t) => clearTimeout(t) } = {}) {
    this.onFrame = onFrame;
    this.requestKeyframe = requestKeyframe;
    this.requestParts = requestParts;
    this.now = now;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.pending = new Map();
    this.next = -1;  // next frame number to deliver; -1 before the first key frame
    this.waitingKey = true;
    this.lastPli = -Infinity;
    this.windowTimer = 0;
    this.pullTimer = 0;
    this.resendTimer = 0;
    this.known = -1;
    this.closed = false;
    this.parser = new V264StreamParser((f) => this.onFrame(f), null);
  }

  stopTimers() {
    for (const k of ['windowTimer', 'pullTimer', 'resendTimer']) { if (this[k]) this.clearTimer(this[k]); this[k] = 0; }
  }

  close() { this.closed = true; this.stopTimers(); this.pending.clear(); }

  recover() {
    this.stopTimers();
    this.pending.clear();
    this.waitingKey = true;
    this.known = -1;
    const t = this.now();
    if (t - this.lastPli >= 450) { this.lastPli = t; this.requestKeyframe?.(); }
  }

  // The watchdog repeats the key-frame request while one is awaited.
  retry() { if (this.waitingKey) { const t = this.now(); if (t - this.lastPli >= 450) { this.lastPli = t; this.requestKeyframe?.(); } } }

  receive(data) {
    if (this.closed) return;
    const b = data instanceof Uint8Array ? data : new Uint8Array(data);
    if (b.length === 4) {
      this.expect(new DataView(b.buffer, b.byteOffset, 4).getUint32(0));
      return;
    }
    const f = parseVpFragment(b);
    if (!f) return;
    if (this.next >= 0 && f.frame < this.next) return;  // delivered
    const expectCount = Math.ceil(f.total / VP_FRAGMENT);
    const wantLen = f.index === f.count - 1 ? f.total - f.index * VP_FRAGMENT : VP_FRAGMENT;
    if (f.total < VP_MIN_TOTAL || f.total > VP_MAX_TOTAL || f.count !== expectCount || f.index >= f.count || f.payload.length !== wantLen) {
      this.recover();
      return;
    }
    const key = (f.flags & 1) !== 0;
    let fr = this.pending.get(f.frame);
    if (!fr) {
      if (this.waitingKey && !key && !this.pending.size) { this.recover(); return; }
      if (key && (this.next < 0 || f.frame > this.next)) {
        // A key frame ahead skips forward; older pending frames go.
        this.stopTimers();
        for (const n of [...this.pending.keys()]) if (n < f.frame) this.pending.delete(n);
        this.next = f.frame;
        this.waitingKey = true;
      }
      if (this.pending.size >= 5) { this.recover(); if (!key) return; this.next = f.frame; this.waitingKey = true; }
      fr = { flags: f.flags, total: f.total, count: f.count, got: 0, have: new Uint8Array(f.count), buf: new Uint8Array(f.total), key };
      this.pending.set(f.frame, fr);
    }
    if (fr.flags !== f.flags || fr.total !== f.total) { this.recover(); return; }
    if (!fr.have[f.index]) {
      fr.have[f.index] = 1;
      fr.got++;
      fr.buf.set(f.payload, f.index * VP_FRAGMENT);
    }
    if (f.frame > this.known) this.known = f.frame;
    if (fr.got === fr.count && (f.frame === this.next || fr.key)) this.deliver();
    else if (this.known > this.next) this.expect(this.known);
  }

  deliver() {
    while (this.pending.has(this.next)) {
      const fr = this.pending.get(this.next);
      if (fr.got !== fr.count) break;
      this.pending.delete(this.next);
      if (this.waitingKey && !fr.key) { this.recover(); return; }
      let ok = false;
      try {
        const got = readV264Packet(fr.buf, 0);
        ok = !!got && got.size === fr.total && fr.buf[4] === fr.flags && !(fr.flags & FLAG_KEEPALIVE);
      } catch { ok = false; }
      if (!ok) { this.recover(); return; }
      this.waitingKey = false;
      this.next++;
      this.parser.feed(fr.buf);
    }
    this.stopTimers();
    if (this.known > this.next) this.expect(this.known);
  }

  // The missing fragments of the next frame; `tail` when only its end may
  // be missing (still on its way) rather than known lost.
  missingOfNext() {
    const fr = this.pending.get(this.next);
    if (!fr) return { list: null, tail: false };
    const list = [];
    let maxHad = -1;
    for (let i = 0; i < fr.count; i++) { if (fr.have[i]) maxHad = i; else list.push(i); }
    const later = this.known > this.next || [...this.pending.keys()].some((n) => n > this.next);
    return { list, tail: !later && !list.some((i) => i < maxHad) };
  }

  // A frame at or past the next expected one is known to exist.
  expect(frame) {
    if (frame > this.known) this.known = frame;
    if (this.next < 0 || frame < this.next || this.waitingKey && !this.pending.size) return;
    if (!this.windowTimer) this.windowTimer = this.setTimer(() => { this.windowTimer = 0; this.recover(); }, 120);
    const { list, tail } = this.missingOfNext();
    if (list && !tail && list.length > 4) { this.recover(); return; }
    if (!list || !list.length || this.pullTimer || this.resendTimer) return;
    this.pullTimer = this.setTimer(() => {
      this.pullTimer = 0;
      const m = this.missingOfNext().list;
      if (!m || !m.length) return;
      if (m.length > 4) { this.recover(); return; }
      this.requestParts?.(this.next, m);
      this.resendTimer = this.setTimer(() => { this.resendTimer = 0; if (this.missingOfNext().list?.length) this.recover(); }, 50);
    }, tail ? 70 : 5);
  }
}

const isAbort = (e) => e?.name === 'AbortError';

// Plays one video stream over HTTP and, beside it, the peer link.
export async function pumpRemoteStream(opts) {
  if (!hasWebRTC() || opts.noPeer) return pumpV264HttpStream(opts);
  const { kind, slot, decoder, input } = opts;
  const request = opts.request || api;
  const outer = opts.signal;
  const http = new AbortController();
  const onOuter = () => http.abort();
  outer?.addEventListener('abort', onOuter, { once: true });
  let resolveAvailable;
  const available = new Promise((r) => { resolveAvailable = r; });
  let switched = false;
  let peerDone = false;
  let lastMsg = 0;
  let lastFrameAt = 0;
  let trackPlayer = null;
  const peer = peerFor(slot, request);
  let handle = null;
  let watchdog = 0;
  let firstTimer = 0;
  const valid = () => !outer?.aborted && (opts.isValid ? opts.isValid() : true);

  let resolvePeerEnd;
  const peerEnd = new Promise((r) => { resolvePeerEnd = r; });
  const endPeer = (why) => {
    if (peerDone) return;
    peerDone = true;
    clearInterval(watchdog);
    clearTimeout(firstTimer);
    frames?.close();
    handle?.release();
    resolvePeerEnd(why);
  };
  const takeOver = () => {
    if (switched || peerDone) return;
    switched = true;
    http.abort();
    if (handle?.orderedMoves) input?.enable?.();
    const direct = handle?.directPeer?.();
    if (direct) input?.attachPeer?.(direct, { kind, slot }, outer);
    opts.onMode?.('点对点直连');
  };
  const frames = peer ? new RemoteFrames((f) => {
    if (!valid()) return;
    lastFrameAt = performance.now();
    takeOver();
    opts.onFrame?.(f);
    decoder?.feedPacket(f);
  }, () => handle?.control('pli'), (frame, nack) => handle?.control('pull', { frame, nack })) : null;

  if (peer) {
    const onTrack = decoder ? (track, ch) => {
      trackPlayer = playVideoTrack(track, { decoder, onPainted: () => { lastFrameAt = performance.now(); takeOver(); },
        requestKeyframe: () => handle?.control('pli'), lastHttpPts: () => decoder.lastPaintPTS });
      return trackPlayer;
    } : null;
    handle = peer.subscribe(`video:${kind}`, { streamId: opts.streamId, profile: opts.profile }, (data) => {
      lastMsg = performance.now();
      const b = new Uint8Array(data);
      // On a track every message but a 4-byte hint is metadata; a wrong size fails the player.
      if (trackPlayer && b.length !== 4) { trackPlayer.meta(b); return; }
      frames.receive(b);
    }, () => endPeer('closed'), available, onTrack);
    firstTimer = setTimeout(() => { if (!switched) endPeer('no-frame'); }, 6000);
    watchdog = setInterval(() => {
      const t = performance.now();
      if (!valid()) endPeer('invalid');
      else if (trackPlayer?.stalled?.()) endPeer('track-stall');
      else if (switched && lastMsg && t - lastMsg > 1200) endPeer('silent');
      else if (switched && lastFrameAt && t - lastFrameAt > 1200) endPeer('frame-lost');
      // A track asks its own key frames; its channel never carries fragments.
      else if (!trackPlayer) frames.retry();
    }, 300);
  }

  const connected = (profile) => {
    resolveAvailable(true);
    input?.connected?.();
    opts.onConnected?.(profile);
    // The label waits for the host's word on the link: a direct local link
    // must not read as the relay's for a moment.
    const report = (cfg) => { if (valid() && (!switched || peerDone)) opts.onMode?.(cfg?.directHttp ? '局域网直连' : '加密长连接'); };
    if (!peer || peer.cfg) report(peer?.cfg); else peer.configured.then(report);
  };
  const httpRun = pumpV264HttpStream({ ...opts, signal: http.signal, onConnected: connected,
    isValid: () => valid() && !switched });
  try {
    const r = await httpRun.catch((e) => { if (switched && isAbort(e)) return {}; throw e; });
    if (!switched) { endPeer('http-ended'); return r; }
  } catch (e) {
    if (!switched) { endPeer('http-failed'); throw e; }
  } finally {
    resolveAvailable(false);
  }
  // The link carries the stream now; when it fails, back onto HTTP.
  await peerEnd;
  outer?.removeEventListener('abort', onOuter);
  if (outer?.aborted || !valid()) return {};
  if (decoder) {
    decoder.trackActive = false;
    decoder.recreate();
    decoder.requestKeyframeThrottled(true);
  }
  opts.onMode?.('');
  return pumpV264HttpStream({ ...opts, onConnected: connected });
}
