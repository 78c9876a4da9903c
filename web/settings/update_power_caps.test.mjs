// The bus names the update and power modules reach and the names other
// modules reach them by: each has a provider somewhere in the page. `opt`
// and `has` answer nothing for a name nobody provides, so a typo here would
// only leave a row or a button silently missing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { pageScripts, web } from '../testing/tree.mjs';

const OWN = ['settings/settings_update.js', 'settings/power.js', 'settings/power_bio.js'];
const USE = /(?<![\w.])(?:opt|call|has)\(\s*(['"])([\w.]+)\1/g;
const PROVIDE = /(?<![\w.])provide\(\s*(['"])([\w.]+)\1/g;
const PROVIDE_ALL = /(?<![\w.])provideAll\(\s*\{([\s\S]*?)\n\}\s*\)/g;
const KEY = /^\s*(['"])([\w.]+)\1\s*:/gm;
const THEIRS = /^(update|power)\.|^settings\.(outdated|hostHere|fernhopHere|downloadFernhop)$/;

test('update and power: every name used is provided', () => {
  const provided = new Set();
  const used = new Map();
  for (const file of pageScripts()) {
    const name = path.relative(web, file);
    const text = fs.readFileSync(file, 'utf8');
    for (const m of text.matchAll(PROVIDE)) provided.add(m[2]);
    for (const m of text.matchAll(PROVIDE_ALL)) for (const k of m[1].matchAll(KEY)) provided.add(k[2]);
    for (const m of text.matchAll(USE)) {
      if (!OWN.includes(name) && !THEIRS.test(m[2])) continue;
      used.set(m[2], [...(used.get(m[2]) || []), name]);
    }
  }
  for (const n of ['update.aboutSection', 'update.hostSection', 'power.section', 'power.unlockRow', 'settings.outdated'])
    assert.ok(used.has(n), `${n} is read`);
  const missing = [...used].filter(([n]) => !provided.has(n)).map(([n, files]) => `${n} (${[...new Set(files)].join(', ')})`);
  assert.deepEqual(missing, []);
});
