// A session title as the page sends it to the host.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

const { cleanTitle } = await import('./rowops.js');

test('titles: one line, no control characters, at most 60 units with no pair cut in two', () => {
  const cases = [
    ['  改过的名字\n第二行\t尾  ', '改过的名字 第二行 尾'],
    ['a\r\nb', 'a b'],
    ['x\u0007y\u007f', 'xy'],
    ['长'.repeat(70), '长'.repeat(60)],
    [`${'a'.repeat(59)}😀b`, 'a'.repeat(59)],
    [`${'a'.repeat(58)}😀b`, `${'a'.repeat(58)}😀`],
    [null, ''],
  ];
  for (const [raw, want] of cases) assert.equal(cleanTitle(raw), want, JSON.stringify(raw));
});
