// Video over real WebRTC tracks: receive-only transceivers with the codecs
// the host may send, and a player that paints track frames in RTP-timestamp
// order through the picture decoder, matched with the host's metadata.

export const canReadTrackFrames = () =>
  typeof globalThis.MediaStreamTrackProcessor === 'function' ||
  (typeof HTMLVideoElement !== 'undefined' && 'requestVideoFrameCallback' in HTMLVideoElement.prototype);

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
  if (!canReadTrackFrames() || typeof RTCRtpReceiver?.getCapabilities !== 'function') return [];
  const caps = RTCRtpReceiver.getCapabilities('video')?.codecs || [];
  const made = [];
  for (let i = 0; i < Math.min(2, count); i++) {
    const t = pc.addTransceiver('video', { direction: 'recvonly' });
    if (typeof t.setCodecPreferences === 'function') {
      try {
        t.setCodecPreferences(videoCodecPreferences(caps, { hevc, flexFEC }));
      } catch {
        try { t.setCodecPreferences(videoCodecPreferences(caps, { hevc: false, flexFEC })); } catch { /* platform default */ }
      }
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

export function playVideoTrack(track, { decoder, onPainted, requestKeyframe, lastHttpPts = () => -1 } = {}) {
  const metas = [];
  let lastRtp = null;
  let lastRevision = null;
  let stopped = false;
  let failed = false;
  let newestMetaAt = 0;
  let askedKey = false;
  let heldSince = 0;
  const player = {
    lastPaintedRtp: null,
    meta(b) {
      if (b.length !== 16) { failed = true; return; }
      metas.push(parseTrackMeta(b));
      if (metas.length > 64) metas.shift();
      newestMetaAt = performance.now();
      askedKey = false;
    },
    stalled() {
      if (failed) return true;
      const t = performance.now();
      if (heldSince && t - heldSince > 350) return true;
      if (newestMetaAt && t - newestMetaAt > 1200 && metas.length) return true;
      if (newestMetaAt && t - newestMetaAt > 350 && metas.length && !askedKey) { askedKey = true; requestKeyframe?.(); }
      return false;
    },
    stop() { stopped = true; reader?.cancel().catch(() => {}); decoder.holdPaint = false; decoder.flushFrame(true); },
  };
  const paint = (frame, rtp) => {
    const i = metas.findIndex((m) => m.rtp === rtp);
    if (i < 0) { frame.close(); return; }
    const m = metas[i];
    metas.splice(0, i + 1);
    if (lastRtp !== null && !rtpNewer(rtp, lastRtp)) { frame.close(); return; }
    if (lastRtp === null && m.ptsUs < lastHttpPts()) {
      if (!heldSince) heldSince = performance.now();
      frame.close();
      return;
    }
    heldSince = 0;
    const micro = lastRevision !== null && m.revision === lastRevision;
    if (decoder.renderTrack(frame, micro)) {
      lastRtp = rtp;
      lastRevision = m.revision;
      player.lastPaintedRtp = rtp;
      newestMetaAt = metas.length ? newestMetaAt : 0;
      onPainted?.();
    }
    frame.close();
  };
  let reader = null;
  if (typeof MediaStreamTrackProcessor === 'function') {
    reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    (async () => {
      while (!stopped) {
        const { value, done } = await reader.read().catch(() => ({ done: true }));
        if (done) break;
        // WebCodecs frames carry the RTP timestamp in their metadata where available.
        const rtp = value.metadata?.()?.rtpTimestamp;
        if (rtp === undefined) { value.close(); continue; }
        paint(value, rtp);
      }
      player.stop();
    })();
  }
  return player;
}
