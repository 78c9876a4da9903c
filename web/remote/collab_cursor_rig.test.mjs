// The agent cursor's motion: flight times, the arc, the ease, the tilt,
// the click's dip and rebound, the drag swing and reduced motion.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as rig from './collab_cursor_rig.js';

test('flights: 210..560 ms, an arc only from 24 px, the ease ends where it should', () => {
  assert.equal(rig.flightDuration(0), 210);
  assert.equal(rig.flightDuration(200), 175 + 88);
  assert.equal(rig.flightDuration(5000), 560);
  assert.equal(rig.computeMicroArcBias(23.9), 0);
  assert.ok(rig.computeMicroArcBias(24) > 0);
  assert.ok(rig.computeMicroArcBias(300, true) < rig.computeMicroArcBias(300));
  for (const d of [30, 100, 400, 2000]) assert.ok(rig.computeMicroArcBias(d) * d <= 68 + 1e-9, `arc height at ${d}`);
  assert.equal(rig.evalCubicEase(0), 0);
  assert.equal(rig.evalCubicEase(1), 1);
  assert.ok(rig.evalCubicEase(0.1) < 0.05, 'slow start');
  assert.ok(rig.evalCubicEase(0.7) > 0.85, 'fast finish');
  const c = rig.makeArcControlPoint({ x: 0, y: 0 }, { x: 100, y: 0 }, 0.1, 1);
  assert.deepEqual(c, { x: 50, y: 10 });
  assert.deepEqual(rig.evalQuadBezier({ x: 0, y: 0 }, c, { x: 100, y: 0 }, 0.5), { x: 50, y: 5 });
});

test('tilt limits and the click scale', () => {
  assert.equal(rig.computeAdaptiveTiltDeg(1e6, 300, 300), 28);
  assert.equal(rig.computeAdaptiveTiltDeg(-1e6, 10, 210), -14);
  assert.equal(rig.computeAdaptiveTiltDeg(0, 300, 300), 0);
  const scales = Array.from({ length: 211 }, (_, i) => rig.evalClickReboundScale(i / 210));
  assert.ok(Math.abs(Math.min(...scales) - 0.85) < 1e-3);
  assert.ok(Math.abs(Math.max(...scales) - 1.04) < 1e-3);
  assert.ok(Math.abs(rig.evalClickReboundScale(0.28) - 0.85) < 1e-9);
  assert.ok(Math.abs(rig.evalClickReboundScale(0.65) - 1.04) < 1e-9);
  assert.equal(rig.evalClickReboundScale(1.2), 1);
});

test('the rig flies, alternates its arc, tilts, swings while dragging and dips on a click', () => {
  const r = new rig.CollabCursorRig();
  r.moveTo(10, 10, 0);
  assert.deepEqual([r.step(0).x, r.step(0).y], [10, 10], 'the first move places it');
  r.moveTo(410, 10, 0);
  let s;
  let maxTilt = 0;
  let off = 0;
  // 400 px: 175 + 0.44 × 400 = 351 ms.
  for (let t = 16; t <= 336; t += 16) { s = r.step(t); maxTilt = Math.max(maxTilt, Math.abs(s.tiltDeg)); off = Math.max(off, Math.abs(s.y - 10)); }
  assert.ok(s.x > 300 && s.flying, 'near the end of its 351 ms flight');
  s = r.step(800);
  assert.deepEqual([s.x, s.y, s.flying], [410, 10, false]);
  assert.ok(maxTilt > 5 && maxTilt <= 28, `tilt ${maxTilt}`);
  assert.ok(off > 1, 'an arc off the straight line');
  const side = r.side;
  r.moveTo(10, 10, 1000);
  assert.equal(r.side, -side, 'the next arc bends the other way');
  r.step(2000);
  r.setDragging(true);
  r.moveTo(300, 10, 2000);
  let swing = 0;
  for (let t = 2016; t < 2300; t += 16) swing = Math.max(swing, Math.abs(r.step(t).handDeg));
  assert.ok(swing > 0 && swing <= 22, `swing ${swing}`);
  r.setDragging(false);
  r.triggerClick(3000);
  assert.ok(r.step(3000 + 0.28 * 210).scale < 0.86);
  assert.equal(r.step(3300).scale, 1);
});

test('reduced motion: instant moves, no tilt, swing or dip', () => {
  const r = new rig.CollabCursorRig({ reducedMotion: true });
  r.moveTo(0, 0, 0);
  r.moveTo(500, 200, 10);
  const s = r.step(20);
  assert.deepEqual([s.x, s.y, s.tiltDeg, s.flying], [500, 200, 0, false]);
  r.setDragging(true);
  r.moveTo(100, 200, 30);
  assert.equal(r.step(40).handDeg, 0);
  r.triggerClick(50);
  assert.equal(r.step(100).scale, 1);
});

test('themes by provider, with a default', () => {
  assert.equal(rig.resolveCollabAgentTheme({ provider: 'anthropic' }).accent, '#D97757');
  assert.equal(rig.resolveCollabAgentTheme({ model: 'x' }, (m) => (m === 'x' ? 'gemini' : '')).gradient.length, 5);
  assert.equal(rig.resolveCollabAgentTheme({}).id, 'default');
});
