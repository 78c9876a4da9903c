// The conversation finder's matching, entries and outline tags.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  counterText, entriesOf, findRanges, noteOf, offOf, peerPointOf, picWords, sameEntry, shortPeer, startIndex, terms,
} from './seek_outline.js';

test('seek: a block matches only with every term; ASCII letters fold, others do not', () => {
  assert.deepEqual(findRanges('Deploy the deploy script', terms(' deploy  SCRIPT ')), [[0, 6], [11, 17], [18, 24]]);
  assert.deepEqual(findRanges('deploy only', ['deploy', 'script']), []);
  assert.deepEqual(findRanges('ÉCOLE école', ['école']), [[6, 11]]);
  assert.equal(offOf('1234.0'), 1234);
  assert.ok(Number.isNaN(offOf('x')));
});

test('seek: entries from index hits, rendered or not, and the mine scope', () => {
  const hits = [
    { off: 10, start: 10, turn: 1, n: 2, kind: 'user' },
    { off: 40, start: 10, turn: 1, n: 1, kind: 'reply' },
    { off: 900, start: 900, turn: 7, n: 3, kind: 'user' },  // not rendered: placeholders
  ];
  const blocks = [
    { off: 10, kind: 'user', turn: 1, text: 'fix it, fix it' },
    { off: 40, kind: 'reply', turn: 1, text: 'fixed' },
  ];
  const all = entriesOf({ hits, blocks, words: ['fix'], scope: 'all' });
  assert.equal(all.total, 6);
  assert.deepEqual(all.entries.map((e) => [e.off, e.k, !!e.range]),
    [[10, 0, true], [10, 1, true], [40, 0, true], [900, 0, false], [900, 1, false], [900, 2, false]]);
  const mine = entriesOf({ hits, blocks, words: ['fix'], scope: 'mine' });
  assert.equal(mine.total, 6, 'the total counts every kind');
  assert.deepEqual(mine.entries.map((e) => e.off), [10, 10, 900, 900, 900]);
  // Only replies match: nothing of mine, but a total to offer.
  const replies = entriesOf({ hits: [hits[1]], blocks, words: ['fix'], scope: 'mine' });
  assert.deepEqual([replies.entries.length, replies.total], [0, 1]);
  assert.equal(counterText(-1, 0, false), '0/0');
  assert.equal(counterText(1, 5, true), '2/5+');
  // Without an index the rendered blocks are searched.
  const local = entriesOf({ hits: null, blocks, words: ['fix'], scope: 'all' });
  assert.deepEqual(local.entries.map((e) => e.off), [10, 10, 40]);
});

test('seek: where a search starts and which match stays current', () => {
  const entries = [{ off: 1, k: 0, turn: 1 }, { off: 5, k: 0, turn: 3 }, { off: 9, k: 0, turn: 6 }];
  assert.equal(startIndex(entries, 3, 4), 1, 'the first visible one');
  assert.equal(startIndex(entries, 4, 5), 1, 'else the last above the top');
  assert.equal(startIndex(entries, 0, 0), 0, 'else the first');
  assert.equal(startIndex([], 0, 9), -1);
  assert.equal(sameEntry(entries, { off: 9, k: 0 }), 2);
  assert.equal(sameEntry(entries, { off: 9, k: 1 }), -1);
});

test('seek: outline tags, peer points and picture words', () => {
  assert.equal(picWords('看 [Image #2] 这里'), '看 图片2 这里');
  assert.equal(picWords('[Image #1] [Image #2]'), '图片');
  assert.equal(picWords('截图 [Image #'), '截图');
  assert.equal(shortPeer('主机甲 · 一个很长很长很长的会话名字啊'), '一个很长很长很长的会话名字啊');
  assert.equal(shortPeer('abcdefghijklmnopqrstuvwxyz'), 'abcdefghijklmno…');
  assert.deepEqual(peerPointOf({ kind: 'user', text: '[来自「构建机」]\n- **完成**：打包通过\n细节' }),
    { name: '构建机', label: '完成：打包通过' });
  assert.deepEqual(peerPointOf({ kind: 'user', text: '【来自 子会话】汇报：测试都过了' }), { name: '子会话', label: '测试都过了' });
  assert.equal(peerPointOf({ kind: 'user', text: '普通的话' }), null);
  assert.equal(peerPointOf({ kind: 'peer', text: '', agent: 'a1' }), null);
  assert.equal(peerPointOf({ kind: 'peer', from: 'x', text: '' }).label, '发来一条消息');
  assert.deepEqual(noteOf({ kind: 'compact', label: '上下文已压缩', full: '之前做了 A' }),
    { tag: '压缩', text: '上下文已压缩', more: '回顾：之前做了 A' });
  assert.deepEqual(noteOf({ kind: 'ask', label: '需求：加一个按钮' }), { tag: '', text: '加一个按钮' });
  assert.equal(noteOf({ peer: '构建机', label: 'x' }).tag, '来自 构建机');
});

test('seek: outline points, the reading point and growing turns', async () => {
  const { createOutlineStore, growTurns, outlinePoints, pointAt } = await import('./seek_outline.js');
  const outline = {
    keys: [{ kind: 'ask', off: 10, start: 10, ts: '2026-01-01T00:00:00Z', label: '第一问' },
      { kind: 'ask', off: 50, start: 50, label: '[来自 「甲」] 完成：好了' }],
    turns: [{ turn: 2, off: 50, kind: 'user', said: '[来自 「甲」] 完成：好了' }, { turn: 3, off: 90, kind: 'summary', said: 'x' }],
  };
  const items = [{ id: '70.0', kind: 'peer', from: '乙', text: '进展：一半', time: 5 }, { id: '80.0', kind: 'user', text: '普通' }];
  const pts = outlinePoints(outline, items);
  assert.deepEqual(pts.map((p) => [p.off, p.kind, p.label]), [[10, 'ask', '第一问'], [50, 'peer', '完成：好了'], [70, 'peer', '进展：一半']]);
  assert.equal(pts[0].at, Date.parse('2026-01-01T00:00:00Z'));
  assert.deepEqual([pointAt(pts, 5), pointAt(pts, 50), pointAt(pts, 99)], [-1, 1, 2]);
  const grown = growTurns([{ turn: 1, off: 10, kind: 'user' }], [{ id: '20.0', kind: 'user', text: 'q', time: 1 },
    { id: '21.0', kind: 'text', text: '答' }, { id: '10.0', kind: 'user', text: 'again' }]);
  assert.deepEqual(grown.map((t) => [t.turn, t.off, t.reply ?? '']), [[1, 10, ''], [2, 20, '答']]);

  // The store reads a session once, drops summaries and re-reads key points after new items.
  const asked = [];
  let fire = null;
  const store = createOutlineStore({
    get: async (path) => { asked.push(path); return path.endsWith('only=keys') ? { keys: [{ off: 1 }] } : outline; },
    path: (sid, action) => `/s/${sid}/${action}`, later: (fn) => { fire = fn; return 1; }, cancel: () => {},
  });
  await Promise.all([store.loadOutline('a'), store.loadOutline('a')]);
  assert.deepEqual(asked, ['/s/a/outline']);
  assert.deepEqual(store.getOutline('a').turns.map((t) => t.turn), [2]);
  store.growOutline('a', [{ id: '95.0', kind: 'user', text: 'new' }]);
  assert.deepEqual(store.getOutline('a').turns.map((t) => t.off), [50, 95]);
  await fire();
  assert.deepEqual(asked, ['/s/a/outline', '/s/a/outline?only=keys']);
  assert.deepEqual(store.getOutline('a').keys, [{ off: 1 }]);
});
