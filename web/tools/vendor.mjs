// Copies the page's browser libraries out of an installed node_modules folder
// into the served vendor/ folder, with their licence texts and a table of
// their versions, and turns the Lucide drawings the page uses into one small
// module. Run by the build: node vendor.mjs <node_modules> <vendor folder>
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [mods, out] = process.argv.slice(2);
if (!mods || !out) {
  console.error('usage: node vendor.mjs <node_modules> <vendor folder>');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const version = (pkg) => JSON.parse(fs.readFileSync(path.join(mods, pkg, 'package.json'), 'utf8')).version;

// Written only when different, so that the build does not re-embed unchanged files.
function put(name, bytes) {
  const file = path.join(out, name);
  if (fs.existsSync(file) && Buffer.compare(fs.readFileSync(file), Buffer.from(bytes)) === 0) return;
  fs.writeFileSync(file, bytes);
}

const libs = [
  { name: 'marked', pkg: 'marked', file: 'marked.min.js', from: 'marked.min.js', licence: 'LICENSE.md', short: 'marked' },
  { name: 'DOMPurify', pkg: 'dompurify', file: 'purify.min.js', from: 'dist/purify.min.js', licence: 'LICENSE', short: 'dompurify' },
  { name: 'highlight.js (common)', pkg: '@highlightjs/cdn-assets', file: 'highlight.min.js',
    from: 'highlight.min.js', licence: 'LICENSE', short: 'highlight.js' },
  { name: 'Lucide', pkg: 'lucide-static', file: 'lucide.js', licence: 'LICENSE', short: 'lucide' },
];

fs.mkdirSync(out, { recursive: true });
const rows = [];
for (const lib of libs) {
  const dir = path.join(mods, lib.pkg);
  if (lib.from) put(lib.file, fs.readFileSync(path.join(dir, lib.from)));
  put(`LICENSE.${lib.short}.txt`, fs.readFileSync(path.join(dir, lib.licence)));
  rows.push(`| ${lib.name} | \`${lib.pkg}\` | ${version(lib.pkg)} | \`${lib.file}\` |`);
}

// The drawings by the page's own names.
const nodes = JSON.parse(fs.readFileSync(path.join(mods, 'lucide-static', 'icon-nodes.json'), 'utf8'));
const names = JSON.parse(fs.readFileSync(path.join(here, 'icon_map.json'), 'utf8'));
const table = {};
for (const [ours, theirs] of Object.entries(names)) {
  if (!nodes[theirs]) {
    console.error(`vendor.mjs: Lucide ${version('lucide-static')} has no drawing "${theirs}" (for "${ours}")`);
    process.exit(1);
  }
  table[ours] = nodes[theirs];
}
put('lucide.js', `// Generated from lucide-static ${version('lucide-static')} (ISC licence, LICENSE.lucide.txt).\n` +
  `export default ${JSON.stringify(table)};\n`);

put('README.md', '# Browser libraries\n\nCopied by the build from npm (web/package.json and its lockfile); ' +
  'do not edit.\n\n| library | npm package | version | file |\n|---|---|---|---|\n' + rows.join('\n') + '\n');
