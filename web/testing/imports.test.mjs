// Every path the page's modules and pages name leads to a file that is served:
// a wrong relative import breaks the page only in the browser, and only when
// that module loads.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const repo = path.resolve(web, '..');
const rel = (p) => path.relative(web, p).split(path.sep).join('/');

// vendor/ is written by the build (tools/vendor.mjs), so it is not in the tree.
const vendorTool = fs.readFileSync(path.join(web, 'tools/vendor.mjs'), 'utf8');
const built = (name) => name.startsWith('vendor/') && !name.slice(7).includes('/') && vendorTool.includes(`'${name.slice(7)}'`);
// Names the build leaves out of the served tree (cmake/web.cmake).
const unserved = (name) => /^(node_modules|tools|testing)\//.test(name) || name.endsWith('.test.mjs') ||
  /^package(-lock)?\.json$/.test(name) || name === 'README.md';
const served = (name) => built(name) || (!unserved(name) && fs.statSync(path.join(web, name), { throwIfNoEntry: false })?.isFile());

function walk(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) { if (e.name !== 'node_modules' && e.name !== 'vendor') walk(p, out); }
    else if (/\.m?js$/.test(e.name)) out.push(p);
  }
  return out;
}

// Static imports, re-exports, side-effect imports and dynamic imports of a literal.
const SPEC = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)(['"])([^'"]+)\1/g;
const specifiers = (text) => [...text.matchAll(SPEC)].map((m) => m[2]);

test('imports: every relative import in web/ names an existing file, and page modules only served ones', () => {
  const bad = [];
  let seen = 0;
  for (const file of walk(web)) {
    const name = rel(file);
    const page = !unserved(name);
    for (const spec of specifiers(fs.readFileSync(file, 'utf8'))) {
      if (!spec.startsWith('./') && !spec.startsWith('../')) continue;
      seen++;
      const target = rel(path.resolve(path.dirname(file), spec));
      const ok = page ? !target.startsWith('../') && served(target)
        : built(target) || fs.existsSync(path.join(web, target));
      if (!ok) bad.push(`${name}: ${spec}`);
    }
  }
  assert.ok(seen > 300, `only ${seen} relative imports found: the pattern no longer reads the modules`);
  assert.deepEqual(bad, []);
});

test('imports: the pages link only served files', () => {
  for (const page of ['index.html', 'pair.html']) {
    const html = fs.readFileSync(path.join(web, page), 'utf8');
    const links = [...html.matchAll(/\b(?:src|href)="\/([^"]+)"/g)].map((m) => m[1]);
    assert.ok(links.some((l) => l.endsWith('.js')), `${page} links no script`);
    assert.deepEqual(links.filter((l) => !served(l)), [], page);
  }
});

test('imports: the module URLs the browser tests and benchmarks import are served', () => {
  const bad = [];
  for (const dir of ['tests/web', 'bench/web']) {
    for (const f of fs.readdirSync(path.join(repo, dir)).filter((f) => /\.m?js$/.test(f))) {
      const text = fs.readFileSync(path.join(repo, dir, f), 'utf8');
      for (const m of text.matchAll(/\bimport\(\s*(['"])\/([^'"]+)\1/g)) if (!served(m[2])) bad.push(`${dir}/${f}: /${m[2]}`);
    }
  }
  assert.deepEqual(bad, []);
});
