// Video over real WebRTC tracks: receive-only transceivers with the codecs
// the host may send, and a player that paints track frames in RTP-timestamp
// order through the picture decoder, matched with the host's metadata.

// A track processor helps only when its frames tell their RTP timestamp.
const processorReadsFrames = () => typeof globalThis.MediaStreamTrackProcessor === 'function' &&
  typeof globalThis.VideoFrame?.prototype?.metadata === 'function';
const elementReadsFrames = () => typeof HTMLVideoElement !== 'undefined' && 'requestVideoFrameCallback' in HTMLVideoElement.prototype;
export const canReadTrackFrames = () => processorReadsFrames() || elementReadsFrames();

// The codec list for the receivers: H.265 first when preferred, H.264 with
// packetization mode 1, retransmission, and FlexFEC when the host offers it.
export function videoCodecPreferences(codecs, { hevc = false, flexFEC = false } = {}) {
  const mime = (c) => String(c.mimeType || '').toLowerCase();
  const h265 = hevc ? codecs.filter((c) => mime(c) === 'video/h265' && c.clockRate === 90000) : [];
  const h264 = codecs.filter((c) => mime(c) === 'video/h264' && /packetization-mode=1/.test(c.sdpFmtpLine || ''));
  const rtx = codecs.filter((c) => mime(c) === 'video/rtx');
  const out = [...h265, ...h264, ...rtx];
  if (flexFEC) out.push({ mimeType: 'video/flexfec-03', clockRate: 90000, sdpFmtpLine: 'repair-window=10000000' });
  return out;
}

export function prepareVideoTracks(pc, { count = 1, hevc = false, flexFEC = false } = {}) {
  // Without codec preferences the host could be offered codecs it does not send.
  if (!canReadTrackFrames() || typeof globalThis.RTCRtpReceiver?.getCapabilities !== 'function' ||
      typeof globalThis.RTCRtpTransceiver?.prototype?.setCodecPreferences !== 'function') return [];
  const caps = RTCRtpReceiver.getCapabilities('video')?.codecs || [];
  const made = [];
  for (let i = 0; i < Math.min(2, count); i++) {
    const t = pc.addTransceiver('video', { direction: 'recvonly' });
    try {
      t.setCodecPreferences(videoCodecPreferences(caps, { hevc, flexFEC }));
    } catch {
      try { t.setCodecPreferences(videoCodecPreferences(caps, { hevc: false, flexFEC })); } catch { /* platform default */ }
    }
    made.push(t);
  }
  return made;
}

// Wrapping comparison of 32-bit RTP timestamps.
export const rtpNewer = (a, b) => ((a - b) | 0) > 0;

export function parseTrackMeta(b) {
  const dv = new DataView(b.buffer, b.byteOffset, 16);
  return { rtp: dv.getUint32(0), revision: dv.getUint32(4), ptsUs: dv.getUint32(8) * 4294967296 + dv.getUint32(12) };
}

// Frames come from a track processor where the page has one, else from a
// muted inline video element's per-frame callbacks (Safari, Firefox).
export function playVideoTrack(track, { decoder, onPainted, requestKeyframe, lastHttpPts = () => -1 } = {}) {
  const metas = [];
  let lastRtp = null;
  let lastRevision = null;
  let stopped = false;
  let failed = false;
  let newestMetaAt = 0;
  let askedKey = false;
  let heldSince = 0;
  // The first frame, come before its metadata.
  let early = null;
  const release = (frame) => frame?.close?.();
  const player = {
    lastPaintedRtp: null,
    meta(b) {
      if (b.length !== 16) { failed = true; return; }
      metas.push(parseTrackMeta(b));
      if (metas.length > 64) metas.shift();
      newestMetaAt = performance.now();
      askedKey = false;
      if (early && metas.some((m) => m.rtp === early.rtp)) {
        const { frame, rtp } = early;
        early = null;
        paint(frame, rtp);
      }
    },
    stalled() {
      if (failed) return true;
      const t = performance.now();
      if (heldSince && t - heldSince > 350) return true;
      if (newestMetaAt && t - newestMetaAt > 1200 && metas.length) return true;
      if (newestMetaAt && t - newestMetaAt > 350 && metas.length && !askedKey) { askedKey = true; requestKeyframe?.(); }
      return false;
    },
    stop() {
      if (stopped) return;
      stopped = true;
      release(early?.frame);
      early = null;
      source.stop();
      decoder.holdPaint = false;
      decoder.flushFrame(true);
    },
  };
  const paint = (frame, rtp) => {
    if (stopped) { release(frame); return; }
    const i = metas.findIndex((m) => m.rtp === rtp);
    if (i < 0) {
      if (lastRtp === null) { release(early?.frame); early = { frame, rtp }; } else release(frame);
      return;
    }
    const m = metas[i];
    metas.splice(0, i + 1);
    if (lastRtp !== null && !rtpNewer(rtp, lastRtp)) { release(frame); return; }
    if (lastRtp === null && m.ptsUs < lastHttpPts()) {
      // The HTTP picture is ahead: it waits so that the track can catch up.
      if (!heldSince) { heldSince = performance.now(); decoder.holdPaint = true; }
      release(frame);
      return;
    }
    heldSince = 0;
    const micro = lastRevision !== null && m.revision === lastRevision;
    if (decoder.renderTrack(frame, micro)) {
      // The track has the picture now: the HTTP frame held back is older.
      if (decoder.holdPaint) { decoder.holdPaint = false; decoder.flushFrame(false); }
      lastRtp = rtp;
      lastRevision = m.revision;
      player.lastPaintedRtp = rtp;
      newestMetaAt = metas.length ? newestMetaAt : 0;
      onPainted?.();
    }
    release(frame);
  };
  const source = processorReadsFrames()
    ? readWithProcessor(track, paint, () => player.stop())
    : readWithVideoElement(track, paint, () => player.stop());
  return player;
}

function readWithProcessor(track, paint, ended) {
  const reader = new globalThis.MediaStreamTrackProcessor({ track }).readable.getReader();
  let stopped = false;
  (async () => {
    while (!stopped) {
      const { value, done } = await reader.read().catch(() => ({ done: true }));
      if (done) break;
      // WebCodecs frames carry the RTP timestamp in their metadata where available.
      const rtp = value.metadata?.()?.rtpTimestamp;
      if (rtp === undefined) { value.close(); continue; }
      paint(value, rtp);
    }
    ended();
  })();
  return { stop() { stopped = true; reader.cancel().catch(() => {}); } };
}

// The element shows each frame until the next; a callback for a frame
// already painted (same presented count) is skipped. The element itself is
// the source the decoder draws from.
function readWithVideoElement(track, paint, ended) {
  if (typeof document === 'undefined' || typeof HTMLVideoElement === 'undefined' ||
      !('requestVideoFrameCallback' in HTMLVideoElement.prototype)) {
    return { stop() {} };
  }
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.autoplay = true;
  video.setAttribute('aria-hidden', 'true');
  video.className = 'remote-track-reader';
  video.srcObject = new MediaStream([track]);
  document.body.append(video);
  let stopped = false;
  let handle = 0;
  let lastPresented = -1;
  const onFrame = (_now, meta) => {
    if (stopped) return;
    handle = video.requestVideoFrameCallback(onFrame);
    if (meta.presentedFrames === lastPresented) return;
    lastPresented = meta.presentedFrames;
    if (meta.rtpTimestamp === undefined) return;
    paint(video, meta.rtpTimestamp >>> 0);
  };
  handle = video.requestVideoFrameCallback(onFrame);
  video.play?.()?.catch?.(() => {});
  const onEnded = () => ended();
  track.addEventListener?.('ended', onEnded);
  return {
    stop() {
      if (stopped) return;
      stopped = true;
      track.removeEventListener?.('ended', onEnded);
      video.cancelVideoFrameCallback?.(handle);
      video.srcObject = null;
      video.remove();
    },
  };
}
