// The icon set: inline SVG drawings in a 24-unit box with a thin stroke that
// does not scale. Most drawings come from Lucide (vendor/lucide.js, made by
// the build from the npm package); the agents' marks are the page's own.
import lucide from './vendor/lucide.js';

const NS = 'http://www.w3.org/2000/svg';

// Marks of the agents and model makers, simplified.
const own = {
  claude: [['path', { d: 'M12 3v18M3 12h18M5.6 5.6l12.8 12.8M18.4 5.6 5.6 18.4' }]],
  gemini: [['path', { d: 'M12 2c.6 5.4 4.6 9.4 10 10-5.4.6-9.4 4.6-10 10-.6-5.4-4.6-9.4-10-10 5.4-.6 9.4-4.6 10-10Z', fill: 'url(#g)' }]],
  openai: [['path', { d: 'M12 3.5 19.4 7.8v8.4L12 20.5l-7.4-4.3V7.8Z' }], ['circle', { cx: '12', cy: '12', r: '3' }]],
  codebuddy: [['rect', { x: '4', y: '5', width: '16', height: '13', rx: '4' }], ['path', { d: 'M9 11v1M15 11v1M9.5 15h5' }]],
  deepseek: [['path', { d: 'M3 13c3-6 10-8 18-4-3 1-4 3-4 5 0 3-3 6-7 6s-7-3-7-7Z' }], ['circle', { cx: '15', cy: '11', r: '.8' }]],
  hunyuan: [['circle', { cx: '12', cy: '12', r: '9' }], ['path', { d: 'M12 3a4.5 4.5 0 0 1 0 9 4.5 4.5 0 0 0 0 9' }]],
  minimax: [['path', { d: 'M4 18V7l4 8 4-8 4 8 4-8v11' }]],
  zhipu: [['path', { d: 'M6 6h12L6 18h12' }]],
  moonshot: [['path', { d: 'M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5Z' }]],
  antigravity: [['path', { d: 'M12 3 4 20h4l4-8 4 8h4Z' }]],
};
const PROVIDER_MARKS = new Set(Object.keys(own));

let gradientSeq = 0;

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
  let gid = '';
  if (name === 'gemini') {
    // Each drawing gets its own gradient id, so that two on a page never clash.
    gid = `vesk-gemini-${++gradientSeq}`;
    const defs = document.createElementNS(NS, 'defs');
    const lg = document.createElementNS(NS, 'linearGradient');
    lg.setAttribute('id', gid);
    lg.setAttribute('x1', '0');
    lg.setAttribute('y1', '0');
    lg.setAttribute('x2', '1');
    lg.setAttribute('y2', '1');
    for (const [off, color] of [['0', '#4285f4'], ['1', '#9b72cb']]) {
      const st = document.createElementNS(NS, 'stop');
      st.setAttribute('offset', off);
      st.setAttribute('stop-color', color);
      lg.append(st);
    }
    defs.append(lg);
    svg.append(defs);
  }
  for (const [tag, attrs] of nodes) {
    const el = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs)) {
      if (k === 'key') continue;
      el.setAttribute(k, v === 'url(#g)' ? `url(#${gid})` : v);
    }
    el.setAttribute('vector-effect', 'non-scaling-stroke');
    svg.append(el);
  }
  return svg;
}

export const names = () => [...new Set([...Object.keys(lucide), ...Object.keys(own)])];
export const has = (name) => name in own || name in lucide;

// A new drawing per use; an unknown name draws nothing.
export function icon(name) {
  return draw(own[name] || lucide[name] || [], name);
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

const PROVIDER_OF = { claude: 'claude', codex: 'openai', openai: 'openai', agy: 'antigravity', antigravity: 'antigravity',
  codebuddy: 'codebuddy', workbuddy: 'codebuddy', gemini: 'gemini', acp: 'bot' };
export function providerIcon(provider) {
  const p = String(provider || '').toLowerCase();
  return icon(PROVIDER_MARKS.has(p) ? p : PROVIDER_OF[p] || 'bot');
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

// The small badge of a split position: `slots` cells, `cell` lit.
export function splitSlotCell(slots, cell) {
  const rects = {
    1: [[3, 3, 18, 18]],
    2: [[3, 3, 8.5, 18], [12.5, 3, 8.5, 18]],
    3: [[3, 3, 8.5, 18], [12.5, 3, 8.5, 8.5], [12.5, 12.5, 8.5, 8.5]],
    4: [[3, 3, 8.5, 8.5], [12.5, 3, 8.5, 8.5], [3, 12.5, 8.5, 8.5], [12.5, 12.5, 8.5, 8.5]],
  }[slots] || [[3, 3, 18, 18]];
  return draw(rects.map(([x, y, w, hh], i) => ['rect', {
    x: String(x), y: String(y), width: String(w), height: String(hh), rx: '1.5',
    fill: i === cell ? 'currentColor' : 'none',
  }]), 'split-cell');
}
export const splitCellIcon = (slots) => icon({ 1: 'split1', 2: 'split2', 3: 'split3', 4: 'split4' }[slots] || 'splitPane');
