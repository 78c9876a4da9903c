// The page's own scripts, for the checks that read the tree as text.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// Every .js file the page may load (not the libraries, tests, tools).
export function pageScripts(dir = web, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) { if (!['node_modules', 'vendor', 'testing', 'tools'].includes(e.name)) pageScripts(p, out); }
    else if (e.name.endsWith('.js')) out.push(p);
  }
  return out;
}
