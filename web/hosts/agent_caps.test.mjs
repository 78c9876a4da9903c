// The agent modules call no capability that nobody provides: a missing one
// would only leave a button or a redraw silently doing nothing. A call behind
// `has(name)` is optional by design and must name that check.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { pageScripts, web } from '../testing/tree.mjs';

const AGENT_MODULES = ['hosts/agent_ui.js', 'hosts/agent_login.js', 'hosts/agent_install.js', 'hosts/agent_rows.js', 'hosts/check.js',
  'hosts/check_logic.js', 'settings/agent_detail.js', 'settings/onboard.js'];

test('every capability the agent modules call is provided', () => {
  const provided = new Set();
  for (const file of pageScripts()) {
    const text = fs.readFileSync(file, 'utf8');
    for (const m of text.matchAll(/(?<![\w.])provide\(\s*(['"])([\w.]+)\1/g)) provided.add(m[2]);
    for (const m of text.matchAll(/(?<![\w.])provideAll\(\s*\{([\s\S]*?)\}\s*\)/g)) {
      for (const k of m[1].matchAll(/(['"])([\w.]+)\1\s*:/g)) provided.add(k[2]);
    }
  }
  const missing = [];
  for (const rel of AGENT_MODULES.filter((r) => fs.existsSync(path.join(web, r)))) {
    const text = fs.readFileSync(path.join(web, rel), 'utf8');
    const checked = new Set([...text.matchAll(/(?<![\w.])has\(\s*(['"])([\w.]+)\1/g)].map((m) => m[2]));
    // Names reached some other way than a literal `call('x')` would escape this list.
    assert.doesNotMatch(text, /(?<![\w.])call\(\s*[^'"\s]/, `${rel} calls a capability by a computed name`);
    for (const m of text.matchAll(/(?<![\w.])call\(\s*(['"])([\w.]+)\1/g)) {
      if (!provided.has(m[2]) && !checked.has(m[2])) missing.push(`${m[2]} (${rel})`);
    }
  }
  assert.deepEqual([...new Set(missing)], []);
});
