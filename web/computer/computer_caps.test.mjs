// Every computer capability the page calls, and the ones the settings window
// and the files pane look for, is provided by the computer view.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';

const read = (rel) => fs.readFileSync(new URL(rel, import.meta.url), 'utf8');
const CALL = /(?:call|has|opt)\(\s*(['"])((?:computer\.|settings\.page\.computer)[\w.]*)\1/g;

test('computer capabilities: every name called is provided', () => {
  const callers = ['./computer.js', './computer_stage.js', './computer_menu.js', './computer_settings.js', './computer_mobile_bar.js', './computer_ops_sheet.js',
    '../settings/settings.js', '../files/files.js'];
  const called = new Set();
  for (const f of callers) for (const m of read(f).matchAll(CALL)) called.add(m[2]);
  const src = read('./computer.js');
  const block = src.slice(src.indexOf('provideAll({'));
  const provided = new Set([...block.matchAll(/'([\w.]+)':/g)].map((m) => m[1]));
  for (const name of ['computer.statusText', 'computer.closePane']) assert.ok(called.has(name), `${name} is looked for`);
  // The settings window asks for `settings.page.<tab>` of each of its tabs.
  assert.match(read('../settings/settings.js'), /settings\.page\.\$\{/);
  assert.match(read('../settings/settings_route.js'), /TABS = \[[^\]]*'computer'/);
  called.add('settings.page.computer');
  assert.deepEqual([...called].filter((n) => !provided.has(n)), []);
});
