// Input on a fake clock: the mouse's owed release, click counts, wheel
// steps, the long-press drag, the browser queue's pacing, and the stream
// input's channels with their 16 KiB and 600 ms rules.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';
import { fakeClock } from '../testing/fake_clock.mjs';
import * as bi from './browser_input.js';
import { ComputerInputPipeline } from './computer_input.js';
import { RemoteMouse, RemoteTouch, RemoteViewport, keyNameToCDPEvents, mapKeyEvent, MOD_CTRL } from './remote_input.js';
import { StreamInput } from './remote_input_order.js';
import { AckChannel, deliver } from './remote_input_transport.js';
import { imeTextEvents, keyboardVerdict } from './computer_kb_watch.js';

test('mouse: a 55 ms tap owes its release; a move in between flushes it first', () => {
  const clock = fakeClock();
  const sent = [];
  const m = new RemoteMouse((e) => sent.push([e.kind, clock.now()]), { clickHoldMs: 55, ...clock.options });
  m.click('left');
  clock.advance(55);
  assert.deepEqual(sent, [['mousePressed', 1000], ['mouseReleased', 1055]]);
  sent.length = 0;
  m.click('left');
  clock.advance(20);
  m.move(0.2, 0.2);
  clock.advance(100);
  assert.deepEqual(sent.map((s) => s[0]), ['mousePressed', 'mouseReleased', 'mouseMoved']);
  // Presses follow the mask: left, right, middle in that order.
  sent.length = 0;
  m.physicalButton(1, true);
  m.physicalButton(0, true);
  m.release();
  assert.deepEqual(sent.map((s) => s[0]), ['mousePressed', 'mousePressed', 'mouseReleased', 'mouseReleased']);
});

test('computer pipeline: click counts 1, 2, 3, 3; wheels of 0.4 and 0.4 send one step, reversed', async () => {
  const clock = fakeClock();
  const batches = [];
  const p = new ComputerInputPipeline({ send: async (b) => { batches.push(b); }, ...clock.options });
  for (let i = 0; i < 4; i++) {
    p.handleMouseEvent({ kind: 'mousePressed', button: 'left', x: 0.5, y: 0.5 }, null, true);
    await Promise.resolve();
    clock.advance(300);
  }
  const counts = batches.flat().filter((e) => e.kind === 'mouseDown').map((e) => e.clickCount);
  assert.deepEqual(counts, [1, 2, 3, 3]);
  batches.length = 0;
  p.enqueueWheel({ x: 0.5, y: 0.5, deltaY: 0.4 });
  clock.advance(20);
  await Promise.resolve();
  assert.equal(batches.length, 0);
  p.enqueueWheel({ x: 0.5, y: 0.5, deltaY: 0.4 });
  clock.advance(20);
  await Promise.resolve();
  assert.deepEqual(batches.flat().map((e) => [e.kind, e.deltaY]), [['wheel', -1]]);
  // A slow second press, or one elsewhere, starts again at 1.
  batches.length = 0;
  clock.advance(1000);
  p.handleMouseEvent({ kind: 'mousePressed', button: 'left', x: 0.5, y: 0.5 }, null, true);
  await Promise.resolve();
  p.handleMouseEvent({ kind: 'mousePressed', button: 'left', x: 0.6, y: 0.5 }, null, true);
  await Promise.resolve();
  assert.deepEqual(batches.flat().filter((e) => e.kind === 'mouseDown').map((e) => e.clickCount), [1, 1]);
});

test('computer pipeline: one request in flight, the newest move only, moves-only failures silent', async () => {
  const errors = [];
  const batches = [];
  let release;
  const p = new ComputerInputPipeline({
    send: (b, movesOnly) => { batches.push(b); return new Promise((r, j) => { release = () => (movesOnly ? j(new Error('x')) : r()); }); },
    onError: (e) => errors.push(e),
  });
  p.enqueueMove({ x: 0.1, y: 0.1 });
  p.enqueueMove({ x: 0.2, y: 0.2 });
  p.enqueueMove({ x: 0.3, y: 0.3 });
  p.enqueueDiscrete([{ kind: 'key', key: 'enter' }]);
  release();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(batches.map((b) => b.map((e) => e.kind + (e.x ?? ''))), [['mouseMove0.1'], ['mouseMove0.3', 'key']]);
  assert.equal(errors.length, 0);
});

test('touch: a long-press drag presses at the held point, not where the finger went', () => {
  const clock = fakeClock();
  const sent = [];
  const vp = new RemoteViewport().fit(1000, 500, 1000, 500);
  const m = new RemoteMouse((e) => sent.push(e), { ...clock.options });
  const t = new RemoteTouch(vp, m, { nativeTouch: false, ...clock.options });
  t.touch([{ x: 100, y: 100 }], 'down');
  clock.advance(520);
  t.touch([{ x: 300, y: 300 }], 'move');
  t.touch([{ x: 400, y: 300 }], 'move');
  t.touch([{ x: 400, y: 300 }], 'up');
  const press = sent.find((e) => e.kind === 'mousePressed');
  assert.deepEqual([press.x, press.y, press.button], [0.1, 0.2, 'left']);
  const release = sent.find((e) => e.kind === 'mouseReleased');
  assert.deepEqual([release.x, release.y], [0.4, 0.6]);
  // Lifting a held finger without moving right-clicks.
  sent.length = 0;
  t.touch([{ x: 500, y: 250 }], 'down');
  clock.advance(520);
  t.touch([{ x: 500, y: 250 }], 'up');
  clock.advance(100);
  assert.deepEqual(sent.filter((e) => e.kind !== 'mouseMoved').map((e) => `${e.kind}:${e.button}`), ['mousePressed:right', 'mouseReleased:right']);
});

test('viewport: zoom keeps the anchor, returning to 1 resets the pan, normalized points clamp', () => {
  const vp = new RemoteViewport().fit(800, 400, 1600, 800);
  assert.deepEqual([vp.x(400), vp.y(200)], [0.5, 0.5]);
  vp.zoom(2, 200, 100);
  assert.ok(Math.abs(vp.x(200) - 0.25) < 1e-9 && Math.abs(vp.y(100) - 0.25) < 1e-9);
  vp.pan(-5000, 0);
  assert.equal(vp.left, -800, 'the zoomed frame never leaves the stage uncovered');
  vp.zoom(0.1);
  assert.deepEqual([vp.scale, vp.offsetX, vp.offsetY], [1, 0, 0]);
  assert.equal(vp.x(-50), 0);
});

test('browser queue: coalescing, 8 ms pacing and 48 events a batch', () => {
  let list = [];
  for (const e of [
    { kind: 'mouseMoved', x: 0.1, buttons: 0 }, { kind: 'mouseMoved', x: 0.2, buttons: 0 },
    { kind: 'mouseWheel', deltaY: 3 }, { kind: 'mouseWheel', deltaY: 4, x: 0.9 },
    { kind: 'touchMove', touchId: 1, normalized: true, x: 0.1 }, { kind: 'touchMove', touchId: 1, normalized: true, x: 0.3 },
  ]) list = bi.coalesceBrowserEvent(list, e);
  assert.deepEqual(list.map((e) => [e.kind, e.deltaY ?? e.x]), [['mouseWheel', 7], ['touchMove', 0.3]]);
  assert.equal(bi.browserBatchDelay(list, 3), 5);
  assert.equal(bi.browserBatchDelay(list, 30), 0);
  assert.equal(bi.browserBatchDelay([...list, { kind: 'keyDown' }], 0), 0);
  const desk = bi.coalesceBrowserEvent([], { kind: 'mouseReleased', button: 'left' }, { desktop: true });
  assert.equal(desk[0].probeFocus, false);
  const many = Array.from({ length: 100 }, (_, i) => ({ kind: 'keyDown', i }));
  assert.equal(bi.takeBrowserBatch(many).length, 48);
  assert.equal(many.length, 52);
  assert.equal(bi.keyboardFromAnswer(true, { armedAt: 1000, now: 2700 }), 'open');
  assert.equal(bi.keyboardFromAnswer(true, { armedAt: 1000, now: 2900 }), '');
});

test('keys: special keys, chords and text', () => {
  assert.deepEqual(keyNameToCDPEvents('Enter').map((e) => [e.kind, e.text]), [['keyDown', '\r'], ['keyUp', undefined]]);
  assert.deepEqual(keyNameToCDPEvents('Tab').map((e) => e.kind), ['rawKeyDown', 'keyUp']);
  assert.deepEqual(keyNameToCDPEvents('c', MOD_CTRL)[0], { kind: 'rawKeyDown', key: 'c', code: 'KeyC', keyCode: 67, modifiers: MOD_CTRL });
  assert.deepEqual(keyNameToCDPEvents('好'), [{ kind: 'insertText', text: '好', modifiers: 0 }]);
  assert.deepEqual(mapKeyEvent({ key: 'a' }), { kind: 'text', text: 'a' });
  assert.deepEqual(mapKeyEvent({ key: 'c', code: 'KeyC', metaKey: true }), { kind: 'key', key: 'c', modifiers: ['cmd'] });
  assert.deepEqual(mapKeyEvent({ key: 'ArrowLeft', shiftKey: true }), { kind: 'key', key: 'left', modifiers: ['shift'] });
  assert.equal(mapKeyEvent({ key: 'Shift' }), null);
  // The computer's own names for the named keys.
  for (const [key, name] of [['Escape', 'esc'], ['Delete', 'forwarddelete'], ['Backspace', 'backspace'], ['Enter', 'enter'], ['Tab', 'tab'],
    [' ', 'space'], ['ArrowUp', 'up'], ['PageDown', 'pagedown'], ['Home', 'home'], ['F12', 'f12']]) {
    assert.deepEqual(mapKeyEvent({ key }), { kind: 'key', key: name, modifiers: [] }, key);
  }
  assert.deepEqual(imeTextEvents('a\u200bb\nc'), { events: [{ kind: 'text', text: 'ab' }, { kind: 'key', key: 'enter' }, { kind: 'text', text: 'c' }], shortcut: '' });
  assert.deepEqual(imeTextEvents('C', true), { events: [], shortcut: 'c' });
});

test('keyboard watcher verdicts', () => {
  const base = { width: 390, effective: 844 };
  assert.equal(keyboardVerdict({ width: 390, overlay: 300, effective: 544, shell: 0 }, base), 'shown');
  assert.equal(keyboardVerdict({ width: 390, overlay: 0, effective: 700, shell: 0 }, base), 'shown');
  assert.equal(keyboardVerdict({ width: 390, overlay: 0, effective: 820, shell: 0 }, base), 'hidden');
  assert.equal(keyboardVerdict({ width: 390, overlay: 60, effective: 784, shell: 0 }, base), '');
});

// A channel whose peer acknowledges after `delay` ms (or never).
function channel(clock, delay) {
  const sent = [];
  const ch = new AckChannel({ send: (t) => { sent.push(JSON.parse(t)); if (delay !== null) clock.setTimer(() => ch.onMessage(JSON.stringify({ inputSeq: JSON.parse(t).inputSeq })), delay); },
    close: () => {}, setTimer: clock.setTimer, clearTimer: clock.clearTimer });
  ch.onMessage('{"ready":true}');
  return { ch, sent };
}

test('transport: JSON over 16 KiB goes by POST even with a ready socket', async () => {
  const clock = fakeClock();
  const { ch, sent } = channel(clock, 5);
  const posts = [];
  const big = { events: [{ kind: 'text', text: 'x'.repeat(17000) }], inputSeq: 1 };
  await deliver(big, { socket: ch, post: async (b) => { posts.push(b); return { ok: true }; } });
  assert.equal(sent.length, 0);
  assert.equal(posts.length, 1);
});

test('transport: no acknowledgement in 600 ms closes the channel and the batch arrives by POST', async () => {
  const clock = fakeClock();
  const { ch, sent } = channel(clock, null);
  const posts = [];
  const run = deliver({ events: [{ kind: 'key', key: 'a' }], inputSeq: 7 }, { socket: ch, post: async (b) => { posts.push(b.inputSeq); return { ok: true }; } });
  clock.advance(599);
  await Promise.resolve();
  assert.equal(posts.length, 0);
  clock.advance(2);
  assert.deepEqual(await run, { ok: true });
  assert.deepEqual(posts, [7]);
  assert.equal(sent.length, 1);
  assert.ok(ch.closed);
  // An acknowledged batch answers with the channel's reply; its error is thrown.
  const good = channel(clock, 5);
  const p = deliver({ events: [], inputSeq: 3 }, { socket: good.ch, post: async () => assert.fail('no POST') });
  clock.advance(10);
  assert.equal((await p).inputSeq, 3);
});

test('stream input: plain before the stream is live, then sequenced with the last move in front', async () => {
  const bodies = [];
  const plain = [];
  const s = new StreamInput({ streamId: 'st', plain: async (b) => { plain.push(b); }, transport: async (b) => { bodies.push(b); return {}; } });
  await s.submit({ events: [{ kind: 'mouseMove', x: 0.1 }] }, 1);
  assert.equal(plain.length, 1);
  s.start();
  await s.submit({ events: [{ kind: 'mouseMove', x: 0.2 }] }, 1);
  await s.submit({ events: [{ kind: 'mouseDown' }] }, 1);
  assert.deepEqual(bodies.map((b) => [b.inputSeq, b.inputStream, b.inputTarget, b.events.length, !!b.previousMove]),
    [[1, 'st', 1, 1, false], [2, 'st', 1, 2, true]]);
  // Parallel moves: at most three in flight, only the newest waiting one survives.
  const slow = [];
  const p = new StreamInput({ streamId: 'p', plain: async () => {}, transport: (b) => new Promise((r) => slow.push(() => r(b)))  });
  p.enable();
  const results = [1, 2, 3, 4, 5].map((x) => p.submit({ events: [{ kind: 'mouseMove', x }] }, 9));
  await Promise.resolve();
  assert.equal(slow.length, 3);
  assert.deepEqual(await results[3], { superseded: true });
  slow.shift()();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(slow.length, 3);
  slow.forEach((f) => f());
  assert.equal((await results[4]).events[0].x, 5);
});

// One gesture per row on a 1000 x 500 frame at scale 1 without native touch
// events (the computer on a phone): `steps` are [points, kind, ms to wait
// after], and the row's check reads what the mouse sent and the viewport.
test('touch machine: the gestures of the picture and of trackpad mode', () => {
  const cases = [
    { name: 'a tap clicks at the finger', steps: [[[[200, 100]], 'down', 40], [[[200, 100]], 'up', 100]],
      want: (s) => s.filter((e) => e.kind !== 'mouseMoved').map((e) => `${e.kind}:${e.button}@${e.x},${e.y}`),
      is: ['mousePressed:left@0.2,0.2', 'mouseReleased:left@0.2,0.2'] },
    { name: 'a long press without moving right-clicks', steps: [[[[500, 250]], 'down', 520], [[[500, 250]], 'up', 100]],
      want: (s) => s.filter((e) => e.kind !== 'mouseMoved').map((e) => `${e.kind}:${e.button}`), is: ['mousePressed:right', 'mouseReleased:right'] },
    { name: 'a sideways slide drags with the left button from the start point',
      steps: [[[[100, 250]], 'down', 16], [[[130, 252]], 'move', 16], [[[200, 254]], 'move', 16], [[[200, 254]], 'up', 16]],
      want: (s) => s.map((e) => `${e.kind}:${e.buttons}@${e.x}`), is: ['mouseMoved:0@0.1', 'mouseMoved:0@0.1', 'mousePressed:1@0.1', 'mouseMoved:1@0.2', 'mouseMoved:1@0.2', 'mouseReleased:0@0.2'] },
    { name: 'a vertical slide scrolls by minus 1.6 times the finger, the first step the whole way',
      steps: [[[[500, 300]], 'down', 16], [[[500, 280]], 'move', 16], [[[500, 270]], 'move', 200], [[[500, 270]], 'up', 16]],
      want: (s) => s.filter((e) => e.kind === 'mouseWheel').map((e) => e.deltaY), is: [32, 16] },
    { name: 'a pinch zooms around the first centre and sends nothing',
      steps: [[[[400, 250], [600, 250]], 'down', 16], [[[350, 250], [650, 250]], 'move', 16], [[[300, 250], [700, 250]], 'move', 16]],
      want: (s, vp) => [s.filter((e) => e.kind !== 'mouseMoved').length, Math.round(vp.scale * 100) / 100, Math.round(vp.x(500) * 100) / 100], is: [0, 2, 0.5] },
    { name: 'on a zoomed picture the finger going down moves the mouse there; its pan sends nothing more', zoom: 2,
      steps: [[[[200, 100]], 'down', 16], [[[240, 100]], 'move', 16], [[[260, 110]], 'move', 16]],
      want: (s) => s.map((e) => `${e.kind}@${e.x},${e.y}`), is: ['mouseMoved@0.35,0.35'] },
    { name: 'two fingers moving together scroll by minus 1.4 times the movement',
      steps: [[[[400, 200], [600, 200]], 'down', 16], [[[400, 220], [600, 220]], 'move', 16]],
      want: (s) => s.filter((e) => e.kind === 'mouseWheel').map((e) => [e.deltaX, e.deltaY]), is: [[-0, -28]] },
    { name: 'trackpad: a slow slide moves the cursor with gain 0.92, a fast one with 1.55', trackpad: true,
      steps: [[[[500, 250]], 'down', 16], [[[505, 250]], 'move', 16], [[[525, 250]], 'move', 16], [[[525, 250]], 'up', 16]],
      want: (s) => s.filter((e) => e.kind === 'mouseMoved').map((e) => Math.round(e.x * 100000) / 100000), is: [0.5046, 0.5356] },
    { name: 'trackpad: a tap left-clicks where the cursor is', trackpad: true,
      steps: [[[[100, 100]], 'down', 40], [[[100, 100]], 'up', 100]],
      want: (s) => s.filter((e) => e.kind !== 'mouseMoved').map((e) => `${e.kind}:${e.button}@${e.x}`), is: ['mousePressed:left@0.5', 'mouseReleased:left@0.5'] },
    { name: 'trackpad: tap, then touch again, hold and move drags with the left button', trackpad: true,
      steps: [[[[500, 250]], 'down', 40], [[[500, 250]], 'up', 100], [[[505, 252]], 'down', 200], [[[530, 252]], 'move', 16], [[[540, 252]], 'move', 16], [[[540, 252]], 'up', 16]],
      want: (s) => s.filter((e) => e.kind !== 'mouseMoved' || e.buttons).map((e) => `${e.kind}:${e.button}:${e.buttons}`),
      is: ['mousePressed:left:1', 'mouseReleased:left:0', 'mousePressed:left:1', 'mouseMoved:none:1', 'mouseMoved:none:1', 'mouseReleased:left:0'] },
    { name: 'trackpad: a long press without moving right-clicks', trackpad: true,
      steps: [[[[500, 250]], 'down', 520], [[[500, 250]], 'up', 100]],
      want: (s) => s.map((e) => `${e.kind}:${e.button}`), is: ['mousePressed:right', 'mouseReleased:right'] },
    { name: 'trackpad: two fingers moving together scroll by minus 1.4 times the whole movement, the first 10 px too', trackpad: true,
      steps: [[[[400, 200], [600, 200]], 'down', 16], [[[400, 206], [600, 206]], 'move', 16], [[[400, 220], [600, 220]], 'move', 16], [[[400, 230], [600, 230]], 'move', 16]],
      want: (s) => s.filter((e) => e.kind === 'mouseWheel').map((e) => e.deltaY), is: [-28, -14] },
    { name: 'trackpad: a short two-finger tap right-clicks', trackpad: true,
      steps: [[[[400, 250], [600, 250]], 'down', 100], [[[400, 250]], 'up', 100]],
      want: (s) => s.map((e) => `${e.kind}:${e.button}`), is: ['mousePressed:right', 'mouseReleased:right'] },    { name: 'native touch: a tap shows the press mark, its end and the tap ripple', native: true,
      steps: [[[[200, 100]], 'down', 40], [[[200, 100]], 'up', 100]],
      want: (s, vp, seen) => seen, is: ['press', 'release', 'tap'] },
    { name: 'native touch: a slide shows the press mark and its end, no ripple', native: true,
      steps: [[[[200, 100]], 'down', 16], [[[200, 140]], 'move', 16], [[[200, 140]], 'up', 16]],
      want: (s, vp, seen) => seen, is: ['press', 'release'] },
  ];
  for (const c of cases) {
    const clock = fakeClock();
    const sent = [];
    const vp = new RemoteViewport().fit(1000, 500, 1000, 500);
    if (c.zoom) vp.zoom(c.zoom);
    const m = new RemoteMouse((e) => sent.push(e), { clickHoldMs: 55, ...clock.options });
    const t = new RemoteTouch(vp, m, { nativeTouch: !!c.native, touchSender: (e) => sent.push(e), ...clock.options, raf: null });
    const seen = [];
    t.onVisual = (what) => seen.push(what);
    for (const [pts, kind, wait] of c.steps) {
      (c.trackpad ? t.touchTrackpad : t.touch).call(t, pts.map(([x, y]) => ({ x, y })), kind);
      clock.advance(wait);
    }
    assert.deepEqual(c.want(sent, vp, seen), c.is, c.name);
  }
});
