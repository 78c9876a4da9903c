// Secondary text stays readable: the text colours of both themes against
// every surface they are drawn on reach 4.5:1.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const tokens = fs.readFileSync(path.join(web, 'css/tokens.css'), 'utf8');

// The colour tokens of one rule's block.
function block(selector) {
  const at = tokens.indexOf(`${selector} {`);
  assert.ok(at >= 0, selector);
  const body = tokens.slice(at, tokens.indexOf('}', at));
  const long = (hex) => (hex.length === 4 ? `#${[...hex.slice(1)].map((c) => c + c).join('')}` : hex);
  return Object.fromEntries([...body.matchAll(/--([\w-]+):\s*(#[0-9a-f]{6}|#[0-9a-f]{3})\b/gi)].map((m) => [m[1], long(m[2])]));
}
const lum = (hex) => {
  const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((x) => (x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4));
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
};
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };

test('contrast: text colours of both themes reach 4.5:1 on every surface', () => {
  const light = block(':root');
  const themes = { light, dark: { ...light, ...block(':root[data-theme="dark"]') } };
  const low = [];
  for (const [name, t] of Object.entries(themes)) {
    for (const fg of ['fg', 'fg-2', 'fg-3']) for (const bg of ['bg', 'bg-2', 'bg-3', 'card']) {
      const r = ratio(t[fg], t[bg]);
      if (r < 4.5) low.push(`${name} --${fg} on --${bg}: ${r.toFixed(2)}`);
    }
  }
  assert.deepEqual(low, []);
});

// The status colours are text too (the permission card's "待确认", errors,
// links), on the surfaces that carry them, and the accent carries its own text.
test('contrast: status colours of both themes reach 4.5:1 as text', () => {
  const light = block(':root');
  const themes = { light, dark: { ...light, ...block(':root[data-theme="dark"]') } };
  const low = [];
  for (const [name, t] of Object.entries(themes)) {
    for (const fg of ['accent', 'danger', 'ok', 'warn']) for (const bg of ['bg', 'bg-2', 'card']) {
      const r = ratio(t[fg], t[bg]);
      if (r < 4.5) low.push(`${name} --${fg} on --${bg}: ${r.toFixed(2)}`);
    }
    const r = ratio(t['accent-fg'], t.accent);
    if (r < 4.5) low.push(`${name} --accent-fg on --accent: ${r.toFixed(2)}`);
  }
  assert.deepEqual(low, []);
});
