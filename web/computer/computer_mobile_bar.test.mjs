// The phone's float controls: where they sit, how positions are kept, and
// how fast the pulled wheel thumb scrolls; the operations sheet's rows.
import assert from 'node:assert/strict';
import test from 'node:test';
import { computeFloatLayout, computeWheelThumbInterval, FLOAT, moreShortcutKeys, pixelToFloatRatio } from './computer_mobile_bar.js';
import { opsPills, shouldShowMobileScaleRow } from './computer_ops_sheet.js';

test('float layout: defaults, saved ratios, and clamped inside the stage', () => {
  const w = 390;
  const hh = 700;
  const d = computeFloatLayout(w, hh);
  // The pair at the lower left, the wheel at the right edge above the pair.
  assert.deepEqual([d.pair.x, d.pair.y], [FLOAT.margin, hh - FLOAT.margin - FLOAT.button]);
  assert.equal(d.wheel.x, w - FLOAT.margin - FLOAT.wheelW);
  assert.equal(d.wheel.y + FLOAT.wheelH / 2, hh * 0.58, 'centred at 58 % of the height');
  assert.ok(d.wheel.y + FLOAT.wheelH <= d.pair.y - FLOAT.gap || d.wheel.x > d.pair.x + d.pair.w);
  // On a short stage the wheel moves up to stay above the pair.
  const short = computeFloatLayout(390, 200);
  assert.ok(short.wheel.y + FLOAT.wheelH <= short.pair.y - FLOAT.gap);
  // A saved place is a ratio of the free span, so it survives another size.
  const saved = { pair: { rx: 0.5, ry: 0.25 }, wheel: { rx: 0, ry: 0 } };
  const s = computeFloatLayout(390, 700, saved);
  assert.equal(s.pair.x, FLOAT.margin + 0.5 * (390 - 2 * FLOAT.margin - s.pair.w));
  assert.equal(s.wheel.x, FLOAT.margin);
  const out = computeFloatLayout(390, 700, { pair: { rx: 3, ry: -1 } });
  assert.deepEqual([out.pair.x, out.pair.y], [390 - FLOAT.margin - out.pair.w, FLOAT.margin], 'clamped inside');
  assert.equal(pixelToFloatRatio(50, 100), 0.5);
  assert.equal(pixelToFloatRatio(150, 100), 1);
  assert.equal(pixelToFloatRatio(10, 0), 0, 'no free span');
});

test('wheel thumb interval by distance from its centre', () => {
  for (const [d, ms] of [[0, 60], [10, 60], [-10, 60], [11, 132.5], [20, 110], [-20, 110], [40, 60], [54, 25], [200, 25]]) {
    assert.equal(computeWheelThumbInterval(d), ms, `distance ${d}`);
  }
});

test('operations sheet: the text-size row and the pills per mode', () => {
  const two = [{ id: '1' }, { id: '2' }];
  const cases = [
    [{ displayMode: 'auto', status: { virtualDisplay: { supported: true }, displays: two } }, true, false],
    [{ displayMode: 'auto', status: { virtualDisplay: { supported: false, active: true }, displays: two } }, true, false],
    [{ displayMode: 'auto', status: { virtualDisplay: { supported: false }, displays: two } }, false, false],
    [{ displayMode: 'native', status: { virtualDisplay: { supported: true }, displays: two } }, false, true],
    [{ displayMode: 'native', status: { displays: [{ id: '1' }] } }, false, false],
  ];
  for (const [view, scale, displayPill] of cases) {
    assert.equal(shouldShowMobileScaleRow(view), scale, JSON.stringify(view));
    assert.equal(opsPills(view, []).display, displayPill, JSON.stringify(view));
  }
  assert.equal(opsPills({ status: {} }, [{ slot: 1 }]).host, false, 'one host: plain text');
  assert.equal(opsPills({ status: {} }, [{ slot: 1 }, { slot: 2 }]).host, true);
});

test('the keyboard dock\'s further shortcuts follow the host\'s system', () => {
  const cases = [
    ['macos', ['⌘A:cmd+a', '⌘W:cmd+w', '⌘Q:cmd+q', '⌘S:cmd+s', '⌘Tab:cmd+tab', '回车:enter', '退格:backspace', '←:left', '↑:up', '↓:down', '→:right', '⌘X:cmd+x']],
    ['windows', ['Ctrl+A:ctrl+a', 'Ctrl+W:ctrl+w', 'Alt+F4:alt+f4', 'Ctrl+S:ctrl+s', 'Alt+Tab:alt+tab', '回车:enter', '退格:backspace', '←:left', '↑:up', '↓:down', '→:right', 'Ctrl+X:ctrl+x']],
    ['linux', ['Ctrl+A:ctrl+a', 'Ctrl+W:ctrl+w', 'Alt+F4:alt+f4', 'Ctrl+S:ctrl+s', 'Alt+Tab:alt+tab', '回车:enter', '退格:backspace', '←:left', '↑:up', '↓:down', '→:right', 'Ctrl+X:ctrl+x']],
  ];
  for (const [os, want] of cases) assert.deepEqual(moreShortcutKeys(os).map((k) => `${k.label}:${k.key}`), want, os);
  // Plain keys take the sticky modifiers; the combinations carry their own.
  assert.deepEqual(moreShortcutKeys('macos').filter((k) => k.sticky).map((k) => k.key), ['enter', 'backspace', 'left', 'up', 'down', 'right']);
});
