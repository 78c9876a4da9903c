// The stage layers' rules: the still frame's timing and re-use, the veil's
// frame matching and time-out, stage boxes, even sizes and the floating
// picture's geometry.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';
import { fakeClock } from '../testing/fake_clock.mjs';
import { RemoteSharpOverlay } from './remote_sharp.js';
import { alignEvenLogicalSize, computeStageBox, isFrameMatchingTarget, RemoteResizeTransition, shouldStartResizeTransition } from './remote_stage.js';
import { canEnterRemotePip, computePipBoxSize, computePipSnapPosition } from './remote_pip.js';

const flush = async () => { for (let i = 0; i < 6; i++) await Promise.resolve(); };

function overlay(clock, { reply = () => ({ status: 200, blob: { w: 1280, h: 800 }, etag: '"a"' }), ctx = {} } = {}) {
  const fetches = [];
  const el = { hidden: true, removeAttribute() {}, getAttribute() { return null; } };
  const context = { active: true, slot: 1, scopeKey: 1, displayId: 1, profile: 'direct', frameWidth: 1280, frameHeight: 800, ...ctx };
  const o = new RemoteSharpOverlay({
    element: el, getContext: () => context, ...clock.options,
    fetchFrame: async (req) => { fetches.push(req); return reply(req, fetches.length); },
    loadImage: async (_el, src) => ({ width: src.w, height: src.h }),
  });
  o.start();
  return { o, fetches, el, context };
}

test('still frame: a blinking caret on a still screen costs one picture, kept shown', async () => {
  const clock = fakeClock();
  const { o, fetches } = overlay(clock);
  o.onFrameRendered(false);
  clock.advance(300);
  await flush();
  assert.equal(fetches.length, 1);
  assert.equal(o.visible, true);
  for (let i = 0; i < 20; i++) { o.onFrameRendered(true); clock.advance(500); await flush(); }
  assert.equal(fetches.length, 1);
  assert.equal(o.visible, true);
  o.onFrameRendered(false);
  assert.equal(o.visible, false, 'a substantive frame hides it at once');
});

test('still frame: aspect 7 % off is not shown, 3 % is; no picture settles the signature', async () => {
  for (const [w, shown] of [[1280 * 1.07, false], [1280 * 1.03, true]]) {
    const clock = fakeClock();
    const { o, fetches } = overlay(clock, { reply: () => ({ status: 200, blob: { w, h: 800 } }) });
    o.onFrameRendered(false);
    clock.advance(300);
    await flush();
    assert.equal(o.visible, shown, `width ${w}`);
    clock.advance(5000);
    await flush();
    assert.equal(fetches.length, 1, 'the settled signature is not fetched again');
  }
});

test('still frame: a picture turned away (other shape, or the screen moved meanwhile) frees its object URL', async () => {
  const revoked = [];
  const revoke = URL.revokeObjectURL;
  URL.revokeObjectURL = (u) => revoked.push(u);
  try {
    const cases = [
      { name: 'aspect 7 % off', w: 1280 * 1.07, during: () => {} },
      { name: 'a frame while it loaded', w: 1280, during: (o) => o.onFrameRendered(false) },
    ];
    for (const [i, c] of cases.entries()) {
      const clock = fakeClock();
      const url = `blob:still-${i}`;
      let loaded;
      const { o } = overlay(clock, { reply: () => ({ status: 200, blob: { w: c.w, h: 800 } }) });
      o.loadImage = async (_el, src) => { loaded = url; c.during(o); return { width: src.w, height: src.h, objectUrl: url }; };
      o.onFrameRendered(false);
      clock.advance(300);
      await flush();
      assert.equal(loaded, url, c.name);
      assert.equal(o.visible, false, c.name);
      assert.ok(revoked.includes(url), `${c.name}: freed`);
    }
  } finally {
    URL.revokeObjectURL = revoke;
  }
});

test('still frame: a 304 for the kept relay frame re-shows it without a download', async () => {
  const clock = fakeClock();
  const pic = { w: 1280, h: 800 };
  const { o, fetches } = overlay(clock, { ctx: { profile: 'relay' }, reply: (req, n) => (n === 1 ? { status: 200, blob: pic, etag: '"k"' } : { status: 304, etag: req.etag }) });
  o.onFrameRendered(false);
  clock.advance(600);
  await flush();
  assert.equal(o.visible, true);
  o.invalidate();
  assert.equal(o.visible, false);
  clock.advance(2100);
  await flush();
  assert.equal(fetches.length, 2);
  assert.equal(fetches[1].etag, '"k"');
  assert.equal(o.visible, true);
  // Interacting holds it off; cool-down 2000 ms on relay.
  o.onInteractionStart();
  assert.equal(o.visible, false);
});

test('veil: frame matching within the tolerance, size change when required', () => {
  const target = { width: 1000, height: 500 };
  const captured = { width: 1200, height: 600 };
  const cases = [
    [{ width: 1030, height: 500 }, {}, true],
    [{ width: 1070, height: 500 }, {}, false],
    [{ width: 1200, height: 600 }, { requireSizeChange: true }, false],
    [{ width: 1000, height: 500 }, { requireSizeChange: true }, true],
    [{ width: 1200, height: 600 }, { target: null, acceptAnyFrame: true }, true],
    [{ width: 1201, height: 600 }, { target: null }, false],
  ];
  for (const [size, opts, want] of cases) {
    assert.equal(isFrameMatchingTarget({ ...size, target, captured, ...opts }), want, JSON.stringify([size, opts]));
  }
  assert.deepEqual(shouldStartResizeTransition({ source: captured, target: { width: 800, height: 600 } }), { start: true, requireSizeChange: false });
  assert.deepEqual(shouldStartResizeTransition({ source: captured, target: { width: 1000, height: 500 } }), { start: true, requireSizeChange: true });
  assert.deepEqual(shouldStartResizeTransition({ source: captured, target: { width: 1190, height: 595 } }), { start: false });
  assert.deepEqual(shouldStartResizeTransition({ source: null, target, force: true }), { start: false });
});

test('veil: a size change that never comes ends by the time-out', () => {
  const clock = fakeClock();
  const ready = [];
  const veil = { hidden: true, width: 0, height: 0, classList: { add() {}, remove() {}, toggle() {} }, style: {}, getContext: () => ({ drawImage() {} }) };
  const t = new RemoteResizeTransition({ veil, timeoutMs: 1800, reducedMotion: () => true, onReady: (r) => ready.push(r), ...clock.options });
  // Under node the only drawable is a stand-in canvas class.
  globalThis.HTMLCanvasElement = class { constructor(w, h) { this.width = w; this.height = h; } };
  const source = new HTMLCanvasElement(1200, 600);
  assert.equal(t.beginForStage({ source, target: { width: 1000, height: 500 }, stage: { width: 1200, height: 600 } }), true);
  assert.equal(t.requireSizeChange, true);
  t.updateTarget({ width: 1200, height: 600 });
  for (let i = 0; i < 10; i++) { t.onFrame(1200, 600, true); clock.advance(100); }
  assert.equal(ready.length, 0);
  clock.advance(900);
  assert.deepEqual(ready, [{ timedOut: true }]);
  assert.equal(t.state, 'idle');
  assert.equal(veil.hidden, true);
});

test('stage box: exact fit locks to the stage; a card otherwise; even sizes', () => {
  const exact = computeStageBox({ stageWidth: 1280, stageHeight: 800, frameWidth: 1920, frameHeight: 1200, pixelRatio: 2 });
  assert.deepEqual([exact.fullBleed, exact.exactStageFit, exact.vx, exact.vw], [true, true, 0, 1280]);
  const card = computeStageBox({ stageWidth: 1280, stageHeight: 800, frameWidth: 800, frameHeight: 800, pixelRatio: 1.5 });
  assert.deepEqual([card.fullBleed, card.lx, card.lw], [false, 240, 800]);
  assert.equal(computeStageBox({ stageWidth: 1280, stageHeight: 800, frameWidth: 800, frameHeight: 800, shrunkFit: true }).fullBleed, true);
  assert.equal(alignEvenLogicalSize(391, 1), 390);
  assert.equal(alignEvenLogicalSize(391, 1.5), 388);
  assert.equal(alignEvenLogicalSize(100, 1), 320);
});

test('floating picture: sizes, snapping to the nearer side, and when it may open', () => {
  assert.deepEqual(computePipBoxSize(0, 0), { width: 100, height: 172 });
  assert.deepEqual(computePipBoxSize(390, 844), { width: 100, height: 180 });
  assert.deepEqual(computePipBoxSize(900, 1000), { width: 100, height: 128 });
  assert.deepEqual(computePipBoxSize(1000, 900), { width: 164, height: 126 });
  assert.deepEqual(computePipBoxSize(1920, 1080), { width: 164, height: 92 });
  const base = { width: 164, height: 92, viewWidth: 390, viewHeight: 844, topBar: 60, dock: 64 };
  assert.deepEqual(computePipSnapPosition({ ...base, x: 250, y: 300 }), { side: 'right', x: 214, y: 300 });
  assert.deepEqual(computePipSnapPosition({ ...base, x: 100, y: 10 }), { side: 'left', x: 12, y: 72 });
  assert.deepEqual(computePipSnapPosition({ ...base, x: 100, y: 900 }), { side: 'left', x: 12, y: 676 });
  assert.equal(computePipSnapPosition({ ...base, x: 300, y: 900, keyboardBottom: 500 }).y, 500 - 64 - 12 - 92);
  assert.equal(canEnterRemotePip({ live: true, framesPainted: 1 }), true);
  assert.equal(canEnterRemotePip({ live: true, framesPainted: 0 }), false);
  assert.equal(canEnterRemotePip({ kind: 'browser', live: true, framesPainted: 3, startPage: true }), false);
});
