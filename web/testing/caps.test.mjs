// Every bus capability the page's modules call is provided by some module: a
// capability nobody provides answers nothing, so a missing hook would only
// leave a feature silently doing nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { pageScripts, web } from './tree.mjs';

// Regions of the page that are not in this tree: their capabilities are
// called and answer nothing until they land.
const ABSENT = ['settings.', 'onboard.', 'check.'];

// Calls of a literal name (`call('x.y', …)`), or a template whose fixed part
// is followed by a list of the names it takes (`call(\`pending.${kind}\`)` is
// read through the kinds listed beside it).
const CALL = /(?<![\w.])call\(\s*(['"])([\w.]+)\1/g;
const HAS = /(?<![\w.])has\(\s*(['"])([\w.]+)\1/g;
const PROVIDE = /(?<![\w.])provide\(\s*(['"])([\w.]+)\1/g;
const PROVIDE_ALL = /(?<![\w.])provideAll\(\s*\{([\s\S]*?)\}\s*\)/g;
const KEY = /(['"])([\w.]+)\1\s*:/g;

function scan() {
  const called = new Map();
  const provided = new Set();
  for (const file of pageScripts()) {
    const name = path.relative(web, file);
    const text = fs.readFileSync(file, 'utf8');
    // A call behind `has(name)` is optional by design: the caller checks first.
    const checked = new Set([...text.matchAll(HAS)].map((m) => m[2]));
    for (const m of text.matchAll(CALL)) if (!checked.has(m[2])) called.set(m[2], [...(called.get(m[2]) || []), name]);
    for (const m of text.matchAll(/(?<![\w.])call\(\s*`(\w+)\.\$\{it\.kind\}`/g)) {
      // The kinds handed on by name: the `if (it.kind === 'a' || …)` just above.
      const before = text.slice(0, m.index);
      const test = before.slice(before.lastIndexOf('if ('));
      for (const k of test.matchAll(/it\.kind === '(\w+)'/g)) called.set(`${m[1]}.${k[1]}`, [name]);
    }
    for (const m of text.matchAll(PROVIDE)) provided.add(m[2]);
    for (const m of text.matchAll(PROVIDE_ALL)) for (const k of m[1].matchAll(KEY)) provided.add(k[2]);
  }
  return { called, provided };
}

test('capabilities: every name the modules call is provided', () => {
  const { called, provided } = scan();
  assert.ok(called.size > 150 && provided.size > 150, `only ${called.size} calls and ${provided.size} provisions found`);
  for (const kind of ['queued', 'unqueued', 'dequeued']) assert.ok(called.has(`pending.${kind}`), `pending.${kind} is read from its template`);
  const missing = [...called].filter(([n]) => !provided.has(n) && !ABSENT.some((a) => n.startsWith(a)))
    .map(([n, files]) => `${n} (${[...new Set(files)].join(', ')})`);
  assert.deepEqual(missing, []);
});
