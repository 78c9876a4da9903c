// The computer view's full-screen, self-opening and own-stream rules.
import assert from 'node:assert/strict';
import test from 'node:test';

import { COMPUTER_WIDTH_KEY, computerFullscreenFor, dragComputerWidth, ownStreamStarted, savedComputerWidth, shouldAutoOpenComputer } from './computer_rules.js';

test('computer rules: full screen in pop-outs, short landscape windows and when asked, never on phones', () => {
  const base = { narrow: false, forceFull: false, popout: false, shortLandscape: false, was: false };
  for (const [extra, want] of [[{}, false], [{ popout: true }, true], [{ shortLandscape: true }, true], [{ forceFull: true }, true],
    [{ was: true }, true], [{ narrow: true, forceFull: true, popout: true }, false]]) {
    assert.equal(computerFullscreenFor({ ...base, ...extra }), want, JSON.stringify(extra));
  }
});

test('computer rules: the view opens by itself only for the agent-controlled session, never while this screen is watched', () => {
  const base = { open: false, wide: true, sid: 's', dismissed: [], slot: 2, own: false, summary: { controlled: true, sessionId: 's' }, ownWatched: false };
  for (const [extra, want] of [
    [{}, true], [{ ownWatched: true }, false], [{ own: true }, false], [{ dismissed: ['s'] }, false], [{ wide: false }, false],
    [{ open: true }, false], [{ summary: { controlled: true, sessionId: 'other' } }, false], [{ summary: null }, false],
  ]) assert.equal(shouldAutoOpenComputer({ ...base, ...extra }), want, JSON.stringify(extra));
  assert.deepEqual([ownStreamStarted(false, true), ownStreamStarted(true, true), ownStreamStarted(true, false)], [true, false, false]);
});

test('computer pane width: saved 360..1400, dragged 384..1200', () => {
  for (const [text, want] of [['640', 640], ['360', 360], ['1400', 1400], ['359', 0], ['1401', 0], ['abc', 0], [null, 0], ['', 0]]) {
    assert.equal(savedComputerWidth(text), want, String(text));
  }
  for (const [px, want] of [[100, 384], [700.4, 700], [2000, 1200]]) assert.equal(dragComputerWidth(px), want, String(px));
  assert.equal(COMPUTER_WIDTH_KEY, 'vesk.computer.width');
});
