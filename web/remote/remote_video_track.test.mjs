// The track player against scripted frame sources: a track processor's
// frames, and a video element's per-frame callbacks where there is none.
import assert from 'node:assert/strict';
import test from 'node:test';
import { playVideoTrack, prepareVideoTracks } from './remote_video_track.js';

const meta = (rtp, revision = rtp, ptsUs = rtp) => {
  const b = new Uint8Array(16);
  const dv = new DataView(b.buffer);
  dv.setUint32(0, rtp >>> 0);
  dv.setUint32(4, revision);
  dv.setUint32(12, ptsUs);
  return b;
};

// A decoder that notes what it was given to paint.
function paintLog() {
  const painted = [];
  return {
    painted,
    holdPaint: false,
    flushFrame() {},
    renderTrack(source, micro) { painted.push([source.rtp ?? source.shown, micro]); return true; },
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

test('track processor: the first frame waits for its metadata; later ones without it, or older ones, are dropped', async (t) => {
  const queue = [];
  let wake = null;
  const closed = [];
  globalThis.MediaStreamTrackProcessor = class {
    constructor() {
      this.readable = { getReader: () => ({
        read: () => new Promise((r) => { if (queue.length) r({ value: queue.shift(), done: false }); else wake = r; }),
        cancel: async () => { wake?.({ done: true }); },
      }) };
    }
  };
  globalThis.VideoFrame = class { metadata() { return {}; } };
  t.after(() => { delete globalThis.MediaStreamTrackProcessor; delete globalThis.VideoFrame; });
  const frame = (rtp) => ({ rtp, metadata: () => ({ rtpTimestamp: rtp }), close() { closed.push(rtp); } });
  const push = async (f) => { if (wake) { const w = wake; wake = null; w({ value: f, done: false }); } else queue.push(f); await tick(); };
  const decoder = paintLog();
  const player = playVideoTrack({}, { decoder });
  // Timestamps close to the 32-bit wrap: 5 comes after 4294967290.
  const [first, lost, next, older, wrapped] = [4294967100, 4294967200, 4294967290, 4294967250, 5];
  await push(frame(first));
  assert.deepEqual(decoder.painted, [], 'no metadata yet');
  player.meta(meta(first, 1));
  assert.deepEqual(decoder.painted, [[first, false]]);
  await push(frame(lost));  // no metadata for it: gone
  player.meta(meta(next, 1));
  await push(frame(next));
  player.meta(meta(older, 2));
  await push(frame(older));  // older than the one painted
  player.meta(meta(wrapped, 3));
  await push(frame(wrapped));
  assert.deepEqual(decoder.painted, [[first, false], [next, true], [wrapped, false]]);
  assert.deepEqual(closed.sort((a, b) => a - b), [wrapped, first, lost, older, next], 'every frame released');
  player.stop();
});

test('video element: a callback for a frame already shown is skipped; stopping removes the element', async (t) => {
  const made = [];
  class FakeVideo {
    constructor() { this.callbacks = new Map(); this.next = 1; this.removed = false; this.shown = 0; }
    setAttribute() {}
    play() { return Promise.resolve(); }
    remove() { this.removed = true; }
    cancelVideoFrameCallback(h) { this.callbacks.delete(h); }
    fire(presentedFrames, rtpTimestamp) {
      this.shown = rtpTimestamp;
      const cbs = [...this.callbacks.values()];
      this.callbacks.clear();
      for (const cb of cbs) cb(0, { presentedFrames, rtpTimestamp });
    }
  }
  FakeVideo.prototype.requestVideoFrameCallback = function (cb) { const h = this.next++; this.callbacks.set(h, cb); return h; };
  const saved = { document: globalThis.document, HTMLVideoElement: globalThis.HTMLVideoElement, MediaStream: globalThis.MediaStream };
  globalThis.HTMLVideoElement = FakeVideo;
  globalThis.MediaStream = class { constructor(tracks) { this.tracks = tracks; } };
  globalThis.document = { createElement: () => { const v = new FakeVideo(); made.push(v); return v; }, body: { append() {} } };
  // A processor whose frames carry no metadata is of no use here.
  globalThis.MediaStreamTrackProcessor = class { constructor() { throw new Error('not this one'); } };
  t.after(() => { Object.assign(globalThis, saved); delete globalThis.MediaStreamTrackProcessor; });
  const decoder = paintLog();
  const listeners = {};
  const track = { addEventListener: (n, f) => { listeners[n] = f; }, removeEventListener: (n) => { delete listeners[n]; } };
  const player = playVideoTrack(track, { decoder });
  assert.equal(made.length, 1);
  const video = made[0];
  player.meta(meta(10));
  player.meta(meta(20));
  video.fire(1, 10);
  video.fire(1, 10);  // the same frame again
  video.fire(2, 20);
  assert.deepEqual(decoder.painted, [[10, false], [20, false]]);
  assert.equal(player.lastPaintedRtp, 20);
  // The track's end stops the player and frees the element.
  listeners.ended();
  assert.equal(video.removed, true);
  assert.equal(video.callbacks.size, 0);
  assert.equal(video.srcObject, null);
});

test('track transceivers only where frames can be read and codecs chosen', async (t) => {
  const saved = { HTMLVideoElement: globalThis.HTMLVideoElement, RTCRtpReceiver: globalThis.RTCRtpReceiver, RTCRtpTransceiver: globalThis.RTCRtpTransceiver };
  t.after(() => { Object.assign(globalThis, saved); delete globalThis.MediaStreamTrackProcessor; delete globalThis.VideoFrame; });
  const codecs = [{ mimeType: 'video/H264', clockRate: 90000, sdpFmtpLine: 'packetization-mode=1' }, { mimeType: 'video/VP8', clockRate: 90000 }];
  const set = (v) => { for (const [k, x] of Object.entries(v)) { if (x === undefined) delete globalThis[k]; else globalThis[k] = x; } };
  const Processor = class {};
  const Frame = class { metadata() { return {}; } };
  const Bare = class {};
  const Element = class {};
  Element.prototype.requestVideoFrameCallback = () => 0;
  const Prefs = class {};
  Prefs.prototype.setCodecPreferences = () => {};
  for (const [what, env, want] of [
    ['a processor with frame metadata', { MediaStreamTrackProcessor: Processor, VideoFrame: Frame, HTMLVideoElement: undefined, RTCRtpTransceiver: Prefs }, 2],
    ['a video element with per-frame callbacks', { MediaStreamTrackProcessor: undefined, VideoFrame: undefined, HTMLVideoElement: Element, RTCRtpTransceiver: Prefs }, 2],
    ['a processor whose frames say nothing', { MediaStreamTrackProcessor: Processor, VideoFrame: Bare, HTMLVideoElement: undefined, RTCRtpTransceiver: Prefs }, 0],
    ['no codec preferences', { MediaStreamTrackProcessor: Processor, VideoFrame: Frame, HTMLVideoElement: undefined, RTCRtpTransceiver: Bare }, 0],
  ]) {
    set({ ...env, RTCRtpReceiver: { getCapabilities: () => ({ codecs }) } });
    const asked = [];
    const pc = { addTransceiver: () => { const x = { setCodecPreferences: (l) => asked.push(l.map((c) => c.mimeType)) }; return x; } };
    const made = prepareVideoTracks(pc, { count: 3 });
    assert.equal(made.length, want, what);
    if (want) assert.deepEqual(asked[0], ['video/H264'], what);
  }
});
