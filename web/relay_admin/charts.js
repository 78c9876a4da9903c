// Vector charts of the administration pages. They are built from elements
// only and coloured by theme classes (palette pal-0..4, track, grid, guide,
// previous period, memory), so the page's policy against inline styles holds
// and the theme switch recolours them. Missing or non-finite values never draw.
import { clear, el, svg } from './dom.js';
import { wholePercent } from './format.js';

const fin = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, a, b) => Math.min(b, Math.max(a, v));
const r2 = (v) => Math.round(v * 100) / 100;

// ---- the monotone curve ----

// Tangents of a monotone cubic through the points (x increasing).
export function monotoneTangents(pts) {
  const n = pts.length;
  if (n < 2) return n ? [0] : [];
  const d = [];
  const m = [];
  for (let i = 0; i < n - 1; i++) {
    d.push(pts[i + 1].x - pts[i].x);
    m.push((pts[i + 1].y - pts[i].y) / (pts[i + 1].x - pts[i].x));
  }
  const t = [m[0]];
  for (let i = 1; i < n - 1; i++) {
    const a = m[i - 1];
    const b = m[i];
    if (a === 0 || b === 0 || Math.sign(a) !== Math.sign(b)) { t.push(0); continue; }
    const w1 = 2 * d[i] + d[i - 1];
    const w2 = d[i] + 2 * d[i - 1];
    t.push((w1 + w2) / (w1 / a + w2 / b));
  }
  t.push(m[n - 2]);
  return t;
}

// The path of a monotone curve; two points make a straight line.
export function monotonePath(pts) {
  if (!pts.length) return '';
  let out = `M${r2(pts[0].x)},${r2(pts[0].y)}`;
  if (pts.length === 2) return `${out}L${r2(pts[1].x)},${r2(pts[1].y)}`;
  const t = monotoneTangents(pts);
  for (let i = 0; i < pts.length - 1; i++) {
    const a = pts[i];
    const b = pts[i + 1];
    const h = (b.x - a.x) / 3;
    out += `C${r2(a.x + h)},${r2(a.y + h * t[i])} ${r2(b.x - h)},${r2(b.y - h * t[i + 1])} ${r2(b.x)},${r2(b.y)}`;
  }
  return out;
}

// Runs of consecutive present values: missing ones split the line.
function runs(points) {
  const out = [];
  let cur = [];
  for (const p of points) {
    if (p) cur.push(p); else if (cur.length) { out.push(cur); cur = []; }
  }
  if (cur.length) out.push(cur);
  return out;
}

// ---- rings, gauges and bars ----

function ring(r, size, width, value, cls) {
  const v = fin(value) ? clamp(value, 0, 1) : null;
  const c = 2 * Math.PI * r;
  const mid = size / 2;
  return svg('svg', { class: `ra-ring ${cls}`, viewBox: `0 0 ${size} ${size}`, width: size, height: size, role: 'img' },
    svg('circle', { class: 'ra-track', cx: mid, cy: mid, r, fill: 'none', 'stroke-width': width }),
    v ? svg('circle', { class: 'ra-fill pal-0', cx: mid, cy: mid, r, fill: 'none', 'stroke-width': width, 'stroke-linecap': 'round',
      'stroke-dasharray': `${r2(c * v)} ${r2(c)}`, transform: `rotate(-90 ${mid} ${mid})` }) : null,
    svg('text', { class: 'ra-ring-text', x: mid, y: mid, 'text-anchor': 'middle', 'dominant-baseline': 'central' },
      v === null ? '—' : wholePercent(v)));
}

export const renderMiniRing = (value) => ring(16, 40, 3.2, value, 'mini');
export const renderHeroRing = (value) => ring(52, 128, 11, value, 'hero');

export function renderGauge(value) {
  const v = fin(value) ? clamp(value, 0, 1) : null;
  const r = 25;
  const c = 2 * Math.PI * r;
  const arc = c * (240 / 360);
  const attrs = { cx: 34, cy: 32, r, fill: 'none', 'stroke-width': 4.8, 'stroke-linecap': 'round', transform: 'rotate(150 34 32)' };
  return svg('svg', { class: 'ra-gauge', viewBox: '0 0 68 58', width: 68, height: 58, role: 'img' },
    svg('circle', { ...attrs, class: 'ra-track', 'stroke-dasharray': `${r2(arc)} ${r2(c)}` }),
    v ? svg('circle', { ...attrs, class: 'ra-fill pal-0', 'stroke-dasharray': `${r2(arc * v)} ${r2(c)}` }) : null,
    svg('text', { class: 'ra-ring-text', x: 34, y: 33, 'text-anchor': 'middle', 'dominant-baseline': 'central' },
      v === null ? '—' : `${Math.round(v * 100)}%`));
}

// A progress bar 100 × 6; `value` is 0..100.
export function renderProgressSvg(value, cls = 'pal-0') {
  const v = fin(value) ? clamp(value, 0, 100) : 0;
  return svg('svg', { class: 'ra-bar', viewBox: '0 0 100 6', preserveAspectRatio: 'none', height: 6 },
    svg('rect', { class: 'ra-track', x: 0, y: 0, width: 100, height: 6, rx: 3 }),
    v > 0 ? svg('rect', { class: cls, x: 0, y: 0, width: r2(v), height: 6, rx: 3 }) : null);
}

// Two parts across 1000 × 7 with a gap of 10 when both are present.
export function renderDualBarSvg(a, b) {
  const x = fin(a) && a > 0 ? a : 0;
  const y = fin(b) && b > 0 ? b : 0;
  const total = x + y;
  const kids = [svg('rect', { class: 'ra-track', x: 0, y: 0, width: 1000, height: 7, rx: 3.5 })];
  if (total > 0) {
    const gap = x && y ? 10 : 0;
    const wa = ((1000 - gap) * x) / total;
    const wb = 1000 - gap - wa;
    if (wa >= 0.5) kids.push(svg('rect', { class: 'pal-0', x: 0, y: 0, width: r2(wa), height: 7, rx: 3.5 }));
    if (wb >= 0.5) kids.push(svg('rect', { class: 'pal-1', x: r2(wa + gap), y: 0, width: r2(wb), height: 7, rx: 3.5 }));
  }
  return svg('svg', { class: 'ra-bar dual', viewBox: '0 0 1000 7', preserveAspectRatio: 'none', height: 7 }, kids);
}

// Widths of a multi-part bar: gaps of 8, every non-zero part at least 6.
export function segWidths(values, width = 1000, gap = 8, least = 6) {
  const vals = values.map((v) => (fin(v) && v > 0 ? v : 0));
  const shown = vals.filter((v) => v > 0).length;
  const total = vals.reduce((s, v) => s + v, 0);
  if (!total) return vals.map(() => 0);
  const usable = Math.max(100, width - gap * Math.max(0, shown - 1));
  let used = 0;
  return vals.map((v) => {
    if (!v) return 0;
    const w = Math.min(Math.max(least, (usable * v) / total), Math.max(0, width - used));
    used += w + gap;
    return w;
  });
}

export function renderMultiSegBarSvg(values, { classes } = {}) {
  const ws = segWidths(values);
  const kids = [svg('rect', { class: 'ra-track', x: 0, y: 0, width: 1000, height: 8, rx: 4 })];
  let x = 0;
  ws.forEach((w, i) => {
    if (!w) return;
    kids.push(svg('rect', { class: classes?.[i] || `pal-${i % 5}`, x: r2(x), y: 0, width: r2(w), height: 8, rx: 4 }));
    x += w + 8;
  });
  return svg('svg', { class: 'ra-bar seg', viewBox: '0 0 1000 8', preserveAspectRatio: 'none', height: 8 }, kids);
}

// One part of a whole (0..1) as a bar in the given class.
export function renderSegBarSvg(share, cls = 'pal-0') {
  return renderProgressSvg(fin(share) ? share * 100 : 0, cls);
}

// Direct against relayed bytes; length relative to the largest row.
export function renderStackedCompareRow(direct, relayed, largest) {
  const d = fin(direct) && direct > 0 ? direct : 0;
  const f = fin(relayed) && relayed > 0 ? relayed : 0;
  const total = d + f;
  const kids = [svg('rect', { class: 'ra-track', x: 0, y: 0, width: 1000, height: 8, rx: 4 })];
  if (total > 0 && largest > 0) {
    const len = Math.max(24, (1000 * total) / largest);
    const gap = d && f ? 8 : 0;
    const wd = ((len - gap) * d) / total;
    if (d) kids.push(svg('rect', { class: 'pal-0', x: 0, y: 0, width: r2(wd), height: 8, rx: 4 }));
    if (f) kids.push(svg('rect', { class: 'pal-1', x: r2(wd + gap), y: 0, width: r2(len - gap - wd), height: 8, rx: 4 }));
  }
  return el('div', { class: 'ra-compare' },
    svg('svg', { class: 'ra-bar', viewBox: '0 0 1000 8', preserveAspectRatio: 'none', height: 8 }, kids),
    el('span', { class: 'ra-compare-share' }, total > 0 ? `${Math.round((d / total) * 100)}%` : '—'));
}

// parts: [{ name, value, text }]
export function renderDonut(partsIn, centre, sub) {
  const parts = partsIn.filter((p) => fin(p.value) && p.value > 0);
  const total = parts.reduce((s, p) => s + p.value, 0);
  const r = 56;
  const c = 2 * Math.PI * r;
  const kids = [svg('circle', { class: 'ra-track', cx: 76, cy: 76, r, fill: 'none', 'stroke-width': 18 })];
  let at = 0;
  parts.forEach((p, i) => {
    const len = Math.max(0, (c * p.value) / total - (parts.length > 1 ? 2.4 : 0));
    kids.push(svg('circle', { class: `ra-fill pal-${i % 5}`, cx: 76, cy: 76, r, fill: 'none', 'stroke-width': 18,
      'stroke-dasharray': `${r2(len)} ${r2(c)}`, 'stroke-dashoffset': r2(-at), transform: 'rotate(-90 76 76)' }));
    at += (c * p.value) / total;
  });
  kids.push(svg('text', { class: 'ra-donut-total', x: 76, y: 72, 'text-anchor': 'middle' }, centre ?? ''));
  kids.push(svg('text', { class: 'ra-donut-sub', x: 76, y: 92, 'text-anchor': 'middle' }, sub ?? ''));
  return el('div', { class: 'ra-donut' },
    svg('svg', { viewBox: '0 0 152 152', width: 152, height: 152, role: 'img' }, kids),
    el('div', { class: 'ra-legend' }, parts.map((p, i) => el('div', { class: 'ra-legend-row' },
      el('span', { class: `ra-swatch pal-${i % 5}` }), el('span', { class: 'ra-legend-name' }, p.name),
      el('span', { class: 'ra-legend-val' }, p.text ?? String(p.value)),
      el('span', { class: 'ra-legend-pct' }, total ? `${Math.round((p.value / total) * 100)}%` : '—')))));
}

// ---- charts drawn into a box at its size ----

function boxSize(box, w0 = 480, h0 = 180) {
  const r = box.getBoundingClientRect?.() || { width: 0, height: 0 };
  return { w: Math.round(r.width) || w0, h: Math.round(r.height) || h0 };
}

function frame(box, w, h, cls) {
  clear(box);
  const s = svg('svg', { class: `ra-chart ${cls}`, viewBox: `0 0 ${w} ${h}`, width: w, height: h, role: 'img' });
  box.append(s);
  return s;
}

let gradSeq = 0;

// Area chart of one series (`series` may hold nulls).
export function drawSmoothAreaChart(box, series, opts = {}) {
  return drawAreas(box, [series], { ...opts, classes: [opts.cls || 'pal-0'] });
}

// Two series (receive and send): three grid steps, left margin 44, top 18.
export function drawDualAreaChart(box, a, b, opts = {}) {
  return drawAreas(box, [a, b], { left: 44, top: 18, steps: 3, fade: 0.16, ...opts, classes: ['pal-0', 'pal-1'], peak: false });
}

function drawAreas(box, list, opts) {
  const { w, h } = boxSize(box);
  const minimal = !!opts.minimal;
  const m = minimal ? { l: 2, r: 2, t: 6, b: 18 } : { l: opts.left ?? 42, r: 14, t: opts.top ?? 20, b: 26 };
  const s = frame(box, w, h, minimal ? 'area minimal' : 'area');
  const vals = list.flat().filter(fin);
  const min = opts.min ?? 0;
  const max = (opts.max ?? (vals.length ? Math.max(...vals) * 1.18 : 1)) || 1;
  const n = Math.max(...list.map((l) => l.length), 1);
  const iw = Math.max(1, w - m.l - m.r);
  const ih = Math.max(1, h - m.t - m.b);
  const X = (i) => m.l + (n === 1 ? iw / 2 : (iw * i) / (n - 1));
  const Y = (v) => m.t + ih - (ih * (clamp(v, min, max) - min)) / (max - min || 1);
  if (minimal) {
    s.append(svg('line', { class: 'ra-grid', x1: m.l, x2: w - m.r, y1: m.t + ih, y2: m.t + ih }));
  } else {
    const steps = opts.steps ?? 3;
    for (let k = 0; k <= steps; k++) {
      const v = min + ((max - min) * k) / steps;
      const y = Y(v);
      s.append(svg('line', { class: 'ra-grid', x1: m.l, x2: w - m.r, y1: r2(y), y2: r2(y) }));
      s.append(svg('text', { class: 'ra-axis', x: m.l - 6, y: r2(y), 'text-anchor': 'end', 'dominant-baseline': 'central' },
        opts.axis ? opts.axis(v, k) : String(Math.round(v))));
    }
  }
  const labels = opts.labels || [];
  labels.forEach((lab, i) => {
    if (!lab) return;
    const anchor = i === 0 ? 'start' : i === n - 1 ? 'end' : 'middle';
    s.append(svg('text', { class: 'ra-axis', x: r2(X(i)), y: h - 4, 'text-anchor': anchor }, lab));
  });
  list.forEach((series, si) => {
    const cls = opts.classes[si];
    const id = `ra-grad-${++gradSeq}`;
    s.append(svg('defs', null, svg('linearGradient', { id, x1: 0, x2: 0, y1: 0, y2: 1 },
      svg('stop', { offset: '0%', class: `ra-stop ${cls}`, 'stop-opacity': opts.fade ?? 0.18 }),
      svg('stop', { offset: '100%', class: `ra-stop ${cls}`, 'stop-opacity': 0 }))));
    const pts = series.map((v, i) => (fin(v) ? { x: X(i), y: Y(v), i, v } : null));
    for (const run of runs(pts)) {
      if (run.length === 1) { s.append(svg('circle', { class: `ra-dot ${cls}`, cx: r2(run[0].x), cy: r2(run[0].y), r: 2.5 })); continue; }
      const line = monotonePath(run);
      const base = r2(m.t + ih);
      s.append(svg('path', { class: 'ra-area', fill: `url(#${id})`, d: `${line}L${r2(run.at(-1).x)},${base}L${r2(run[0].x)},${base}Z` }));
      s.append(svg('path', { class: `ra-line ${cls}`, d: line, fill: 'none' }));
    }
    if (!minimal && opts.peak !== false && si === 0) {
      const present = pts.filter(Boolean);
      if (present.length) {
        const top = present.reduce((a, b) => (b.v > a.v ? b : a));
        const anchor = top.x - m.l < 44 ? 'start' : w - m.r - top.x < 44 ? 'end' : 'middle';
        s.append(svg('circle', { class: `ra-peak ${cls}`, cx: r2(top.x), cy: r2(top.y), r: 3 }));
        s.append(svg('text', { class: 'ra-peak-label', x: r2(top.x), y: r2(Math.max(10, top.y - 7)), 'text-anchor': anchor },
          opts.peakLabel ? opts.peakLabel(top.v) : String(top.v)));
      }
    }
  });
  // Hover: one band per point with a dashed guide and dots.
  const guide = svg('line', { class: 'ra-guide', x1: 0, x2: 0, y1: m.t, y2: m.t + ih, visibility: 'hidden' });
  const dots = list.map((_, si) => svg('circle', { class: `ra-dot ${opts.classes[si]}`, r: 3.5, cx: 0, cy: 0, visibility: 'hidden' }));
  s.append(guide, ...dots);
  const band = iw / Math.max(1, n - 1 || 1);
  for (let i = 0; i < n; i++) {
    s.append(svg('rect', { class: 'ra-hover', x: r2(X(i) - band / 2), y: m.t, width: r2(band), height: ih, fill: 'transparent',
      onpointerenter: () => {
        guide.setAttribute('x1', r2(X(i))); guide.setAttribute('x2', r2(X(i))); guide.setAttribute('visibility', 'visible');
        list.forEach((series, si) => {
          const v = series[i];
          if (fin(v)) { dots[si].setAttribute('cx', r2(X(i))); dots[si].setAttribute('cy', r2(Y(v))); dots[si].setAttribute('visibility', 'visible'); } else dots[si].setAttribute('visibility', 'hidden');
        });
        opts.onHover?.(i, list.map((l) => l[i]));
      } }));
  }
  s.addEventListener('pointerleave', () => {
    guide.setAttribute('visibility', 'hidden');
    dots.forEach((d) => d.setAttribute('visibility', 'hidden'));
    opts.onHover?.(-1);
  });
  return s;
}

// Bars of one daily value.
export function drawBarChart(box, values, opts = {}) {
  const { w, h } = boxSize(box);
  const m = { l: opts.left ?? 34, r: 6, t: 22, b: 26 };
  const s = frame(box, w, h, 'bars');
  const n = values.length;
  if (!n) return s;
  const vals = values.filter(fin);
  const top = vals.length ? Math.max(...vals) : 0;
  const max = top > 0 ? top * 1.22 : 1;
  const iw = Math.max(1, w - m.l - m.r);
  const ih = Math.max(1, h - m.t - m.b);
  const slot = iw / n;
  const bw = clamp(slot * 0.44, 4, 26);
  const every = n > 12 ? Math.ceil(n / 7) : 1;
  const label = opts.value || ((v) => String(v));
  s.append(svg('line', { class: 'ra-grid', x1: m.l, x2: w - m.r, y1: m.t + ih, y2: m.t + ih }));
  values.forEach((v, i) => {
    const cx = m.l + slot * i + slot / 2;
    const g = svg('g', { class: 'ra-bar-slot', onpointerenter: () => { g.classList.add('hot'); opts.onHover?.(i, v); },
      onpointerleave: () => { g.classList.remove('hot'); opts.onHover?.(-1); } });
    g.append(svg('rect', { class: 'ra-hover', x: r2(m.l + slot * i), y: m.t, width: r2(slot), height: ih, fill: 'transparent' }));
    if (fin(v)) {
      const bh = v > 0 ? Math.max(2, (ih * v) / max) : 2;
      const y = m.t + ih - bh;
      g.append(svg('path', { class: `ra-barfill ${opts.cls || 'pal-0'}`, d: topRounded(cx - bw / 2, y, bw, bh, v > 0 ? 4 : 0) }));
      if (n <= 10 || v === top) g.append(svg('text', { class: 'ra-val', x: r2(cx), y: r2(y - 5), 'text-anchor': 'middle' }, label(v)));
    }
    if (opts.labels && (i % every === 0 || i === n - 1)) {
      g.append(svg('text', { class: 'ra-axis', x: r2(cx), y: h - 6, 'text-anchor': 'middle' }, opts.labels[i] || ''));
    }
    s.append(g);
  });
  return s;
}

function topRounded(x, y, w, hgt, r) {
  const rr = Math.min(r, w / 2, hgt);
  if (!rr) return `M${r2(x)},${r2(y)}h${r2(w)}v${r2(hgt)}h${r2(-w)}Z`;
  return `M${r2(x)},${r2(y + hgt)}V${r2(y + rr)}Q${r2(x)},${r2(y)} ${r2(x + rr)},${r2(y)}H${r2(x + w - rr)}Q${r2(x + w)},${r2(y)} ${r2(x + w)},${r2(y + rr)}V${r2(y + hgt)}Z`;
}

// 24 hourly bars with the previous period as a dashed line.
export function drawHourlyChart(box, cur, prev, opts = {}) {
  const { w, h } = boxSize(box, 480, 200);
  const m = { l: 48, r: 10, t: 24, b: 26 };
  const s = frame(box, w, h, 'hourly');
  const all = [...cur, ...(prev || [])].filter(fin);
  const top = all.length ? Math.max(...all) : 0;
  const gb = top >= 1e9;
  const unit = gb ? 1e9 : 1e6;
  // An empty period still gets a scale of one unit, not five zeros.
  const max = top > 0 ? (top * 1.2) / unit : 1;
  const iw = Math.max(1, w - m.l - m.r);
  const ih = Math.max(1, h - m.t - m.b);
  const slot = iw / 24;
  const bw = clamp(slot * 0.56, 5, 18);
  const Y = (v) => m.t + ih - (ih * clamp(v / unit, 0, max)) / max;
  s.append(svg('text', { class: 'ra-axis', x: 4, y: 12 }, gb ? 'GB' : 'MB'));
  for (let k = 0; k <= 4; k++) {
    const y = m.t + ih - (ih * k) / 4;
    s.append(svg('line', { class: 'ra-grid', x1: m.l, x2: w - m.r, y1: r2(y), y2: r2(y) }));
    s.append(svg('text', { class: 'ra-axis', x: m.l - 6, y: r2(y), 'text-anchor': 'end', 'dominant-baseline': 'central' }, ((max * k) / 4).toFixed(max < 10 ? 1 : 0)));
  }
  const every = w < 460 ? 6 : 3;
  const sel = Number.isInteger(opts.selected) ? opts.selected : null;
  const peakAt = cur.reduce((b, v, i) => (fin(v) && v > (fin(cur[b]) ? cur[b] : -1) ? i : b), 0);
  for (let i = 0; i < 24; i++) {
    const x0 = m.l + slot * i;
    const cx = x0 + slot / 2;
    const dim = sel !== null && sel !== i;
    const g = svg('g', { class: `ra-hour${dim ? ' dim' : ''}${sel === i ? ' sel' : ''}`, 'data-hour': i,
      onclick: () => opts.onPick?.(i), onpointerenter: () => opts.onHover?.(i), onpointerleave: () => opts.onHover?.(-1) });
    if (sel === i) g.append(svg('rect', { class: 'ra-band', x: r2(x0), y: m.t, width: r2(slot), height: ih }));
    g.append(svg('rect', { class: 'ra-hover', x: r2(x0), y: m.t, width: r2(slot), height: ih, fill: 'transparent' }));
    const v = cur[i];
    if (fin(v)) {
      const y = Y(v);
      const bh = Math.max(v > 0 ? 2 : 1, m.t + ih - y);
      g.append(svg('path', { class: 'ra-barfill pal-0', d: topRounded(cx - bw / 2, m.t + ih - bh, bw, bh, v > 0 ? 3 : 0) }));
      if (i === peakAt && v > 0) g.append(svg('text', { class: 'ra-val', x: r2(cx), y: r2(m.t + ih - bh - 5), 'text-anchor': 'middle' }, opts.peakLabel ? opts.peakLabel(v) : String(v)));
    }
    if (i % every === 0 || i === 23) {
      g.append(svg('text', { class: 'ra-axis', x: r2(cx), y: h - 6, 'text-anchor': 'middle' },
        w < 430 ? `${String(i).padStart(2, '0')}时` : `${String(i).padStart(2, '0')}:00`));
    }
    s.append(g);
  }
  if (prev && prev.some((v) => fin(v) && v > 0)) {
    const pts = prev.map((v, i) => (fin(v) ? { x: m.l + slot * i + slot / 2, y: Y(v) } : null));
    for (const run of runs(pts)) if (run.length > 1) s.append(svg('path', { class: 'ra-prev', d: monotonePath(run), fill: 'none', 'stroke-dasharray': '4 3' }));
  }
  return s;
}
