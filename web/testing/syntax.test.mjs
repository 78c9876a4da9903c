// The page's modules parse in the oldest phone browsers it serves (Safari 15
// and the web views built on it): one construct they cannot parse leaves the
// whole page blank, since a module graph fails as a whole.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { pageScripts, web } from './tree.mjs';


// Constructs newer than the target, with the version that first parses them.
const LATE = [
  ['import attributes (Safari 17.2)', /\bimport\b[^;'"]*(['"])[^'"]+\1\s*(with|assert)\s*\{/],
  ['dynamic import with attributes (Safari 17.2)', /\bimport\(\s*[^)]*,\s*\{\s*(with|assert)\s*:/],
  ['class static blocks (Safari 16.4)', /\bstatic\s*\{/],
  ['ergonomic brand checks (Safari 16.4)', /#\w+\s+in\s+\w/],
  ['regular expressions with the v flag (Safari 17)', /\/[dgimsuy]*v[dgimsuy]*\.(test|exec)\(|new RegExp\([^)]*,\s*'[^']*v[^']*'\)/],
];

test('syntax: no module uses syntax the oldest served browsers cannot parse', () => {
  const found = [];
  const files = pageScripts();
  assert.ok(files.length > 60, `only ${files.length} modules found`);
  for (const file of files) {
    const text = fs.readFileSync(file, 'utf8');
    for (const [what, re] of LATE) if (re.test(text)) found.push(`${path.relative(web, file)}: ${what}`);
  }
  assert.deepEqual(found, []);
});

test('syntax: the patterns find what they name', () => {
  const samples = [
    "import limits from '../limits.json' with { type: 'json' };",
    "const m = await import('x.json', { with: { type: 'json' } });",
    'class A { static { init(); } }',
    'class B { #x; has(o) { return #x in o; } }',
  ];
  samples.forEach((s, i) => assert.ok(LATE[i][1].test(s), LATE[i][0]));
});
