// Changed files as rows: languages by name, highlighted pieces split back
// into lines, whole new files, hunks with their gaps and per-edit notes.
import assert from 'node:assert/strict';
import test from 'node:test';
import '../testing/vendor_stub.mjs';

const { hlLines, isWhole, langNamed, langOf, rowsOf } = await import('./diff.js');

test('diff: languages come from the name or the fence, never guessed', () => {
  const table = [
    ['src/app.mjs', 'javascript'], ['a/b.tsx', 'typescript'], ['x.ets', 'typescript'], ['Makefile', 'makefile'],
    ['/home/u/.zshrc', 'bash'], ['site.webmanifest', 'json'], ['conf/app.toml', 'ini'], ['lib.hpp', 'cpp'],
    ['README', ''], ['notes.txt', ''], ['', ''],
  ];
  for (const [path, want] of table) assert.equal(langOf(path), want, path);
  assert.equal(langNamed('arkts'), 'typescript');
  assert.equal(langNamed('py'), 'python', 'an unknown fence name is tried as an extension');
  assert.equal(langNamed(''), '');
});

test('diff: a span open across lines is closed and opened again on each line', () => {
  const html = 'a<span class="c">/* one\ntwo */</span>b\n<span class="k">if</span>';
  assert.deepEqual(hlLines(html), ['a<span class="c">/* one</span>', '<span class="c">two */</span>b', '<span class="k">if</span>']);
  assert.deepEqual(hlLines('<span class="s">x\n<span class="e">y\nz</span></span>'),
    ['<span class="s">x</span>', '<span class="s"><span class="e">y</span></span>', '<span class="s"><span class="e">z</span></span>']);
});

test('diff: a new file shows whole; other files show hunks with gaps and edit notes', () => {
  const made = { path: 'n.py', created: true, merged: true, edits: 2, hunks: [{ old: 0, new: 1, lines: ['+a', '+b<'] }] };
  assert.equal(isWhole(made), true);
  assert.deepEqual(rowsOf(made).map((r) => [r.op, r.n, r.html]), [[' ', 1, 'a'], [' ', 2, 'b&lt;']]);
  assert.equal(isWhole({ ...made, sealed: true }), false, 'a sealed file shows only its changed lines');
  assert.equal(isWhole({ ...made, merged: false }), false, 'a new file edited twice without a merge shows each edit');

  const merged = { path: 'o.md', merged: true, edits: 1, hunks: [
    { old: 2, new: 2, lines: [' ctx', '-old', '+new', '\\ No newline at end of file'] },
    { old: 20, new: 20, lines: [' far'] },
  ] };
  assert.deepEqual(rowsOf(merged).map((r) => (r.kind === 'line' ? `${r.op}${r.n ?? '_'}:${r.html}` : r.text)),
    [' 2:ctx', '-_:old', '+3:new', '未改动 16 行', ' 20:far']);

  const twice = { path: 'o.md', merged: false, edits: 2, hunks: [
    { old: 1, new: 1, lines: ['-a', '+b'], edit: 1 }, { old: 1, new: 1, lines: ['-b', '+c'], edit: 2 },
  ] };
  assert.deepEqual(rowsOf(twice).filter((r) => r.kind === 'note').map((r) => r.text), ['第 1 次修改', '第 2 次修改']);
});
