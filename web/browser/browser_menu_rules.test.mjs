// The browser view's menu and key rules: the key set by host system, the
// strip's keys and sticky modifiers as key events, the input-method proxy's
// output, when each control shows, the desktop menu's rows and the texts.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as r from './browser_menu_rules.js';
import { MOD_ALT, MOD_CTRL, MOD_META, MOD_SHIFT } from '../remote/remote_input.js';

test('key sets: Windows and Linux hosts take Ctrl and Alt, Apple hosts the Command set', () => {
  const labels = (os) => r.stripModifiers(os).map((m) => m.label);
  for (const os of ['windows', 'linux', 'Linux']) {
    assert.deepEqual(labels(os), ['Ctrl', 'Alt', '⇧'], os);
    assert.deepEqual(r.stripModifiers(os).map((m) => m.title), ['Ctrl 修饰键', 'Alt 修饰键', 'Shift 修饰键']);
    assert.deepEqual(r.moreKeys(os).map((k) => k.label),
      ['Ctrl+A', 'Ctrl+C', 'Ctrl+V', 'Ctrl+Z', 'Ctrl+X', 'Ctrl+F', 'Ctrl+R', 'Ctrl+L', 'Ctrl+W', '退格', '回车', 'Esc']);
    assert.equal(r.moreKeys(os)[0].modifiers, MOD_CTRL);
  }
  for (const os of ['macos', '', undefined]) {
    assert.deepEqual(labels(os), ['⌘', '⌥', '⌃', '⇧'], String(os));
    assert.equal(r.moreKeys(os)[1].label, '⌘C');
    assert.equal(r.moreKeys(os)[1].modifiers, MOD_META);
  }
  assert.deepEqual(r.STRIP_KEYS.map((k) => k.label), ['Esc', 'Tab', '←', '↑', '↓', '→', '回车', '/']);
  // The shortcut bar on a Linux host copies with Ctrl, on a Mac with Command.
  const copy = (os) => r.shortcutButtons(os).find((s) => s.id === 'copy').events[0];
  assert.equal(copy('linux').modifiers, MOD_CTRL);
  assert.equal(copy('macos').modifiers, MOD_META);
  assert.deepEqual(copy('linux'), { kind: 'rawKeyDown', key: 'c', code: 'KeyC', keyCode: 67, modifiers: MOD_CTRL });
});

test('sticky modifiers: a key of the strip or one typed character becomes the combination', () => {
  const mask = r.stickyMask(new Set(['ctrl', 'shift']));
  assert.equal(mask, MOD_CTRL | MOD_SHIFT);
  assert.equal(r.stickyMask(new Set(['meta', 'alt'])), MOD_META | MOD_ALT);
  assert.equal(r.stickyMask(new Set()), 0);
  // "/" under Ctrl is a key pair; without a modifier it is typed text.
  assert.deepEqual(r.keyEvents('/', MOD_CTRL).map((e) => e.kind), ['rawKeyDown', 'keyUp']);
  assert.deepEqual(r.keyEvents('/', 0), [{ kind: 'insertText', text: '/', modifiers: 0 }]);
  assert.deepEqual(r.keyEvents('Enter', MOD_CTRL)[0], { kind: 'keyDown', key: 'Enter', code: 'Enter', keyCode: 13, text: '\r', modifiers: MOD_CTRL });
  // The proxy's neutral names and shortcut characters.
  assert.deepEqual(r.proxyKeyEvents('backspace', 0).map((e) => [e.kind, e.key, e.keyCode]), [['rawKeyDown', 'Backspace', 8], ['keyUp', 'Backspace', 8]]);
  assert.deepEqual(r.proxyKeyEvents('a', MOD_CTRL).map((e) => [e.kind, e.code, e.modifiers]), [['rawKeyDown', 'KeyA', MOD_CTRL], ['keyUp', 'KeyA', MOD_CTRL]]);
  // Typed lines: text as it stands, the line break as Enter with the modifiers.
  assert.deepEqual(r.proxyInputEvents([{ kind: 'text', text: '你好' }, { kind: 'key', key: 'enter' }, { kind: 'text', text: 'ok' }], MOD_SHIFT)
    .map((e) => [e.kind, e.kind === 'insertText' ? e.text : e.key, e.modifiers]),
  [['insertText', '你好', 0], ['keyDown', 'Enter', MOD_SHIFT], ['keyUp', 'Enter', MOD_SHIFT], ['insertText', 'ok', 0]]);
});

test('controls: which shows where', () => {
  const live = { status: { connected: true, screenLocked: false, mode: 'managed' }, tabsDrawerOpen: false };
  const locked = { ...live, status: { ...live.status, screenLocked: true } };
  const off = { status: { connected: false } };
  const drawer = { ...live, tabsDrawerOpen: true };
  const cases = [
    // [what, view, context, expected]
    ['head menu on the desktop', r.showsHeadMenu, live, { phone: false }, true],
    ['head menu on a live phone (the drawer serves)', r.showsHeadMenu, live, { phone: true }, false],
    ['head menu on a phone, locked', r.showsHeadMenu, locked, { phone: true }, true],
    ['head menu on a phone, not connected', r.showsHeadMenu, off, { phone: true }, true],
    ['head menu on a phone, tab drawer', r.showsHeadMenu, drawer, { phone: true }, true],
    ['bottom bar on a connected phone', r.showsBottomBar, live, { phone: true }, true],
    ['bottom bar on a desktop', r.showsBottomBar, live, { phone: false }, false],
    ['bottom bar not connected', r.showsBottomBar, off, { phone: true }, false],
    ['drawer open', r.showsOpsDrawer, { ...live, opsOpen: true }, { phone: true }, true],
    ['drawer with the keyboard open', r.showsOpsDrawer, { ...live, opsOpen: true, imeOpen: true }, { phone: true }, false],
    ['drawer while locked', r.showsOpsDrawer, { ...locked, opsOpen: true }, { phone: true }, false],
    ['drawer over the tab drawer', r.showsOpsDrawer, { ...drawer, opsOpen: true }, { phone: true }, false],
    ['shortcut bar', r.showsShortcutBar, { ...live, shortcutsOpen: true }, { phone: false, startPage: false }, true],
    ['shortcut bar on the start page', r.showsShortcutBar, { ...live, shortcutsOpen: true }, { phone: false, startPage: true }, false],
    ['shortcut bar on a phone', r.showsShortcutBar, { ...live, shortcutsOpen: true }, { phone: true, startPage: false }, false],
    ['keyboard strip', r.showsKeyboardStrip, { ...live, imeOpen: true }, { phone: true }, true],
    ['keyboard strip while locked', r.showsKeyboardStrip, { ...locked, imeOpen: true }, { phone: true }, false],
  ];
  for (const [what, fn, v, c, want] of cases) assert.equal(fn(v, c), want, what);
});

test('landscape: only a phone held upright whose pane is not beside the conversation', () => {
  assert.equal(r.canSetLandscape({ phone: true, paneFits: false, physicalLandscape: false }), true);
  assert.equal(r.canSetLandscape({ phone: false, paneFits: true, physicalLandscape: true }), false);
  assert.equal(r.canSetLandscape({ phone: true, paneFits: true, physicalLandscape: false }), false);
  assert.equal(r.canSetLandscape({ phone: true, paneFits: false, physicalLandscape: true }), false);
});

test('desktop menu rows in order', () => {
  const st = { connected: true, screenLocked: false, mode: 'managed' };
  assert.deepEqual(r.desktopMenuRows({ status: st }, { manyHosts: false, startPage: false }),
    ['viewport', 'quality', 'profile', 'shortcuts', 'sound', 'refresh', 'close']);
  assert.deepEqual(r.desktopMenuRows({ status: st }, { manyHosts: true, startPage: true }),
    ['viewport', 'quality', 'host', 'profile', 'sound', 'refresh', 'close']);
  assert.deepEqual(r.desktopMenuRows({ status: { ...st, mode: 'attached' }, tabsDrawerOpen: true }, { manyHosts: false, startPage: false }),
    ['viewport', 'quality', 'profile', 'refresh', 'close']);
  assert.deepEqual(r.desktopMenuRows({ status: { ...st, screenLocked: true } }, { manyHosts: true }), ['profile']);
  assert.deepEqual(r.desktopMenuRows({ status: { connected: false } }, { manyHosts: true }), ['profile']);
});

test('texts: viewport modes, tips, sound', () => {
  assert.deepEqual(r.VIEWPORT_MODES.map((m) => [m.label, m.size]), [['自适应', ''], ['电脑版', '1280×800'], ['手机版', '390×844']]);
  assert.deepEqual(r.phoneViewportModes().map((m) => m.label), ['自适应', '电脑版']);
  assert.deepEqual(['desktop', 'mobile', 'auto', 'odd'].map(r.viewportModeTip), ['已切换为电脑版 1280×800', '已切换为手机版 390×844', '已恢复自适应', '已恢复自适应']);
  assert.deepEqual(['desktop', 'mobile', 'auto', null, 'x'].map(r.normalizeViewportMode), ['desktop', 'mobile', 'auto', 'auto', 'auto']);
  assert.deepEqual(['starting', 'on', 'off'].map((s) => r.soundText(s, { phone: false })), ['连接中', '实时播放中', '默认静音']);
  assert.deepEqual(['starting', 'on', 'off'].map((s) => r.soundText(s, { phone: true })), ['连接中', '开启', '静音']);
  assert.deepEqual(['locked', 'mute', 'close', 'error:x'].map(r.soundReasonTip), ['电脑已锁屏，声音已静音', '已静音浏览器声音', '', '']);
});
