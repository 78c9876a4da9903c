// The icon set: inline SVG drawings in a 24-unit box with a thin stroke that
// does not scale. Most drawings come from Lucide (vendor/lucide.js, made by
// the build from the npm package); the agents' marks come from the providers table.
import { agentProvider, normalizeAgent, normalizeProvider, providerIcon as providerMark, providerMeta } from '../hosts/providers.js';
import lucide from '../vendor/lucide.js';

const NS = 'http://www.w3.org/2000/svg';

// Names of agents and model makers draw the providers table's marks.
const MARKS = ['claude', 'gemini', 'openai', 'codex', 'codebuddy', 'workbuddy', 'deepseek', 'hunyuan', 'minimax', 'zhipu',
  'moonshot', 'kimi', 'antigravity', 'agy', 'anthropic'];

function draw(nodes, name) {
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.25');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', `icon icon-${name}`);
  for (const [tag, attrs] of nodes) {
    const el = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs)) {
      if (k === 'key') continue;
      el.setAttribute(k, v);
    }
    el.setAttribute('vector-effect', 'non-scaling-stroke');
    svg.append(el);
  }
  return svg;
}

export const names = () => [...new Set([...Object.keys(lucide), ...MARKS])];
export const has = (name) => MARKS.includes(name) || name in lucide;

// A new drawing per use; an unknown name draws nothing.
export function icon(name) {
  if (MARKS.includes(name)) return providerIcon(name);
  return draw(lucide[name] || [], name);
}

// The usage ring: a full circle and an arc of `percent`.
export function ring(percent) {
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
  const r = 9;
  const c = 2 * Math.PI * r;
  return draw([
    ['circle', { cx: '12', cy: '12', r: String(r), class: 'ring-track' }],
    ['circle', { cx: '12', cy: '12', r: String(r), class: 'ring-fill', 'stroke-dasharray': `${(c * p) / 100} ${c}`, transform: 'rotate(-90 12 12)' }],
  ], 'ring');
}

// Agents and model makers draw the marks of the providers table; an agent
// kind without a provider there gets the generic bot.
export function providerIcon(provider) {
  const p = String(provider || '').toLowerCase();
  const id = providerMeta(p) ? normalizeProvider(p) : agentProvider(normalizeAgent(p), '');
  if (!id) return icon('bot');
  const svg = providerMark(id);
  svg.setAttribute('aria-hidden', 'true');
  svg.classList.add('icon', `icon-${id}`);
  return svg;
}
export const agentIcon = (kind) => providerIcon(kind);

// The product mark, drawn inline.
export function veskLogo(size = 24) {
  const svg = draw([
    ['rect', { x: '3', y: '3', width: '18', height: '18', rx: '5' }],
    ['path', { d: 'M7.5 8.5 12 16l4.5-7.5' }],
  ], 'logo');
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  return svg;
}

// The small badge of a split position: `slots` cells (or the layout "2v",
// two rows), `cell` lit.
export function splitSlotCell(slots, cell) {
  const rects = {
    1: [[3, 3, 18, 18]],
    2: [[3, 3, 8.5, 18], [12.5, 3, 8.5, 18]],
    '2v': [[3, 3, 18, 8.5], [3, 12.5, 18, 8.5]],
    3: [[3, 3, 8.5, 18], [12.5, 3, 8.5, 8.5], [12.5, 12.5, 8.5, 8.5]],
    4: [[3, 3, 8.5, 8.5], [12.5, 3, 8.5, 8.5], [3, 12.5, 8.5, 8.5], [12.5, 12.5, 8.5, 8.5]],
  }[slots] || [[3, 3, 18, 18]];
  return draw(rects.map(([x, y, w, hh], i) => ['rect', {
    x: String(x), y: String(y), width: String(w), height: String(hh), rx: '1.5',
    fill: i === cell ? 'currentColor' : 'none',
  }]), 'split-cell');
}
export const splitCellIcon = (slots) => icon({ 1: 'split1', 2: 'split2', 3: 'split3', 4: 'split4' }[slots] || 'splitPane');
