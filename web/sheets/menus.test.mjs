// The menu bus, the context menu's items and the swipe decisions.
import assert from 'node:assert/strict';
import test from 'node:test';

import { handleMenuKeydown, menuBus, moveIndex, placeMenu, placeMenuAtEnd } from './menu_bus.js';
import { buildContextMenuItems } from './context_menu.js';
import { decideAxis, flingVelocity, swipeDecision } from '../panes/edge.js';

const key = (k) => ({ key: k, prevented: false, preventDefault() { this.prevented = true; }, stopPropagation() {} });

test('menu bus: a second menu closes the first, which is told why', () => {
  const closed = [];
  menuBus.open('a', (why) => closed.push(['a', why]), { focusBack: null });
  menuBus.open('b', (why) => closed.push(['b', why]), { focusBack: null });
  assert.deepEqual(closed, [['a', 'replaced']]);
  assert.ok(menuBus.isOpen('b') && !menuBus.isOpen('a'));
  // An owner that closed its menu itself is not called back.
  menuBus.notifyClosed('b');
  assert.equal(menuBus.current(), null);
  assert.deepEqual(closed, [['a', 'replaced']]);
  assert.equal(menuBus.closeAll(), false, 'nothing open');
});

test('menu bus: Escape closes an open sub-menu first, then the menu', () => {
  const log = [];
  let subOpen = true;
  menuBus.open('m', (why) => log.push(`menu:${why}`), {
    focusBack: null, sub: { isOpen: () => subOpen, close: () => { subOpen = false; log.push('sub'); } },
  });
  const e1 = key('Escape');
  assert.equal(handleMenuKeydown(e1), true);
  assert.ok(e1.prevented, 'the key does not reach the layer below');
  assert.deepEqual(log, ['sub']);
  assert.ok(menuBus.isOpen('m'));
  handleMenuKeydown(key('Escape'));
  assert.deepEqual(log, ['sub', 'menu:escape']);
  assert.equal(handleMenuKeydown(key('Escape')), false, 'no menu: the key goes on');
});

test('menu keyboard: arrows wrap, Home and End jump, other keys do not move', () => {
  const cases = [
    ['ArrowDown', -1, 3, 0], ['ArrowDown', 2, 3, 0], ['ArrowDown', 0, 3, 1],
    ['ArrowUp', -1, 3, 2], ['ArrowUp', 0, 3, 2], ['Home', 2, 3, 0], ['End', 0, 3, 2],
    ['a', 0, 3, null], ['ArrowDown', -1, 0, null],
  ];
  for (const [k, at, n, want] of cases) assert.equal(moveIndex(k, at, n), want, `${k} from ${at} of ${n}`);
});

test('a menu at the pointer stays inside the window', () => {
  assert.deepEqual(placeMenu(100, 100, 200, 150, 1000, 800), { left: 100, top: 100 });
  // Near the right and bottom edges it opens to the other side of the pointer.
  assert.deepEqual(placeMenu(950, 780, 200, 150, 1000, 800), { left: 750, top: 630 });
  // Larger than the room on either side: pinned 8 px inside.
  assert.deepEqual(placeMenu(50, 50, 200, 150, 220, 170), { left: 8, top: 8 });
});

test('a file menu sits under its button by the button\'s right edge, above it without room below, 12 px inside the window', () => {
  const btn = (left, top) => ({ left, right: left + 32, top, bottom: top + 32 });
  const cases = [
    ['in a head', btn(1364, 10), 800, { left: 1196, top: 46 }],
    ['mid-window', btn(600, 300), 800, { left: 432, top: 336 }],
    ['near the bottom: above', btn(600, 700), 800, { left: 432, top: 546 }],
    ['at the left edge', btn(20, 10), 800, { left: 12, top: 46 }],
    ['no room above or below: as low as fits', btn(600, 60), 240, { left: 432, top: 78 }],
  ];
  for (const [name, a, vh, want] of cases) assert.deepEqual(placeMenuAtEnd(a, 200, 150, 1440, vh), want, name);
});

test('context menu items per target', () => {
  const labels = (hit, env) => buildContextMenuItems(hit, {}, env).map((i) => i.label);
  const cases = [
    [{ kind: 'file', path: '/a/b.txt' }, {}, ['在新窗口打开', '下载文件', '复制路径']],
    [{ kind: 'file', path: '/a/b.txt' }, { phone: true, localFiles: true, revealLabel: '在访达显示' }, ['在侧栏打开', '在访达显示', '下载文件', '复制路径']],
    [{ kind: 'file', path: '/a', dir: true, pill: true }, {}, ['在新窗口打开', '复制路径']],
    [{ kind: 'tool', tool: 'files' }, {}, ['在新窗口打开']],
    [{ kind: 'tool', tool: 'files' }, { phone: true }, []],
    [{ kind: 'tool', tool: 'files', disabled: true }, {}, []],
    [{ kind: 'tool', tool: 'files' }, { toolPopout: true }, []],
    [{ kind: 'picture' }, {}, ['查看大图', '复制图片', '保存图片']],
    [{ kind: 'link', href: 'https://x' }, {}, ['浏览器打开', '复制链接']],
    [{ kind: 'code', selected: '' }, {}, ['复制整段代码']],
    [{ kind: 'code', selected: 'x' }, {}, ['复制选中代码', '复制整段代码']],
    [{ kind: 'selection', selected: 'x' }, {}, ['复制', '全选本条回复']],
    [{ kind: 'blocked' }, {}, []],
  ];
  for (const [hit, env, want] of cases) assert.deepEqual(labels(hit, env), want, JSON.stringify([hit, env]));
  const ran = [];
  buildContextMenuItems({ kind: 'link', href: 'u' }, { copyLink: (h) => ran.push(h.href) })[1].run();
  assert.deepEqual(ran, ['u']);
});

test('swipes: direction is decided after 8 px, flings beat the position', () => {
  assert.equal(decideAxis(5, 1), null);
  assert.equal(decideAxis(10, 2), 'x');
  assert.equal(decideAxis(10, 9), 'y', 'not clearly horizontal');
  // A fast short swipe opens the side bar before half way; a slow one does not.
  const fast = flingVelocity([{ x: 0, t: 0 }, { x: 30, t: 40 }, { x: 60, t: 80 }]);
  assert.ok(fast >= 0.35);
  assert.equal(swipeDecision({ progress: 0.2, velocity: fast }), true);
  assert.equal(swipeDecision({ progress: 0.2, velocity: 0.1 }), false);
  assert.equal(swipeDecision({ progress: 0.6, velocity: 0.1 }), true);
  assert.equal(swipeDecision({ progress: 0.9, velocity: -0.5 }), false, 'a fling back closes');
  // Only the last 120 ms count.
  assert.equal(flingVelocity([{ x: 0, t: 0 }, { x: 200, t: 100 }, { x: 200, t: 400 }]), 0);
  assert.equal(swipeDecision({ progress: 0.3, velocity: 0, threshold: 0.22 }), true, 'stepping inside the file pane');
});
