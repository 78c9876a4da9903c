// The agent's cursor motion, shared by the browser and computer views: a
// move flies along a slight arc with an ease, the glyph tilts with its
// horizontal speed, swings like a pendulum while dragging and dips on a
// click. Pure numbers stepped by the caller's animation frames; with
// reduced motion every move is instant and nothing tilts, swings or dips.

export const COLLAB_PROVIDER_THEMES = {
  anthropic: { accent: '#D97757' },
  gemini: { accent: '#3186FF', gradient: [['0%', '#3186FF'], ['30%', '#4F7BFF'], ['60%', '#8E6CEF'], ['84%', '#C9649A'], ['100%', '#E66373']] },
  openai: { accent: '#18181B' },
  deepseek: { accent: '#4D6BFE' },
  hunyuan: { accent: '#0052D9' },
  minimax: { accent: '#F23F5D' },
  zhipu: { accent: '#3859FF' },
  moonshot: { accent: '#2563EB' },
  codebuddy: { accent: '#3B82F6' },
  default: { accent: '' },
};

// `providerOf(name)`: the page's provider rules (model name or label first,
// then the provider, then the agent's default provider).
export function resolveCollabAgentTheme({ model, modelLabel, label, provider, agent } = {}, providerOf = () => '') {
  for (const c of [model, modelLabel || label, provider, agent]) {
    const p = c ? String(providerOf(c) || c).toLowerCase() : '';
    if (p && COLLAB_PROVIDER_THEMES[p]) return { id: p, ...COLLAB_PROVIDER_THEMES[p] };
  }
  return { id: 'default', ...COLLAB_PROVIDER_THEMES.default };
}

// ---- curves ----

// cubic-bezier(x1, y1, x2, y2) at progress x.
export function evalCubicEase(x, x1 = 0.45, y1 = 0, x2 = 0.22, y2 = 1) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const bx = (t) => 3 * (1 - t) * (1 - t) * t * x1 + 3 * (1 - t) * t * t * x2 + t * t * t;
  const by = (t) => 3 * (1 - t) * (1 - t) * t * y1 + 3 * (1 - t) * t * t * y2 + t * t * t;
  let lo = 0;
  let hi = 1;
  let t = x;
  for (let i = 0; i < 24; i++) {
    const v = bx(t);
    if (Math.abs(v - x) < 1e-6) break;
    if (v < x) lo = t; else hi = t;
    t = (lo + hi) / 2;
  }
  return by(t);
}

const smoothstep = (x) => { const t = Math.min(1, Math.max(0, x)); return t * t * (3 - 2 * t); };
export const ARC_MIN_PX = 24;

export function computeMicroArcBias(distance, dragging = false) {
  if (distance < ARC_MIN_PX) return 0;
  const b = (dragging ? 0.08 : 0.145) * (0.35 + 0.65 * smoothstep((distance - ARC_MIN_PX) / 116));
  return Math.min(b, (2 * 34) / distance);
}

// The control point off the midpoint by distance × bias, on `side` (1 or -1).
export function makeArcControlPoint(from, to, bias, side = 1) {
  const mx = (from.x + to.x) / 2;
  const my = (from.y + to.y) / 2;
  const dx = to.x - from.x;
  const dy = to.y - from.y;
  const d = Math.hypot(dx, dy) || 1;
  const off = d * bias * side;
  return { x: mx - (dy / d) * off, y: my + (dx / d) * off };
}

export function evalQuadBezier(p0, c, p1, t) {
  const u = 1 - t;
  return { x: u * u * p0.x + 2 * u * t * c.x + t * t * p1.x, y: u * u * p0.y + 2 * u * t * c.y + t * t * p1.y };
}

export const flightDuration = (distance) => Math.min(560, Math.max(210, 175 + 0.44 * distance));

// Degrees towards the horizontal motion `vx` (pixels a second).
export function computeAdaptiveTiltDeg(vx, distance, durationMs) {
  const max = distance < ARC_MIN_PX ? 14 : 28;
  const ref = Math.max(240, (1.88 * distance) / Math.max(0.001, durationMs / 1000));
  const k = Math.min(1, Math.abs(vx) / ref) ** 0.85;
  return Math.sign(vx) * max * k;
}

export const CLICK_MS = 210;
// The glyph's scale at `t` (0..1) of a click: down to 0.85 by 28 %, up to
// 1.04 by 65 %, back to 1.
export function evalClickReboundScale(t) {
  if (t <= 0 || t >= 1) return 1;
  const ease = (x) => 0.5 - Math.cos(Math.PI * x) / 2;
  if (t < 0.28) return 1 - 0.15 * ease(t / 0.28);
  if (t < 0.65) return 0.85 + 0.19 * ease((t - 0.28) / 0.37);
  return 1.04 - 0.04 * ease((t - 0.65) / 0.35);
}

export const PENDULUM = { decay: 6.35, freq: 6.8, sub: 1 / 120, arm: 82, handDeg: 22, card: 0.28, settle: 0.085 };
// One step of the drag swing: {angle, vel} moved on by `dt` seconds under the
// horizontal speed `vx`; answers the new state and the hand's tilt.
export function stepDragPendulum(st, vx, dt) {
  let { angle, vel } = st;
  const speed = Math.abs(vx) < 8 ? 0 : vx;
  // The hand hangs back against the motion, at most `settle` when steady.
  const target = Math.max(-PENDULUM.settle, Math.min(PENDULUM.settle, -speed / (PENDULUM.arm * PENDULUM.freq * 4)));
  let left = Math.max(0, dt);
  while (left > 1e-9) {
    const h = Math.min(PENDULUM.sub, left);
    const acc = -(PENDULUM.freq ** 2) * (angle - target) - PENDULUM.decay * vel - (speed / PENDULUM.arm) * 0.02;
    vel += acc * h;
    angle = Math.max(-PENDULUM.card, Math.min(PENDULUM.card, angle + vel * h));
    left -= h;
  }
  const handDeg = Math.max(-PENDULUM.handDeg, Math.min(PENDULUM.handDeg, (angle / PENDULUM.card) * PENDULUM.handDeg));
  return { angle, vel, handDeg };
}

// ---- the rig ----

export class CollabCursorRig {
  constructor({ reducedMotion = false } = {}) {
    this.reduced = reducedMotion;
    this.reset();
  }

  reset() {
    this.x = 0;
    this.y = 0;
    this.placed = false;
    this.flight = null;
    this.side = 1;
    this.tilt = 0;
    this.dragging = false;
    this.swing = { angle: 0, vel: 0, handDeg: 0 };
    this.clickAt = -Infinity;
    this.last = 0;
    this.lastX = 0;
    this.theme = resolveCollabAgentTheme();
  }

  setReducedMotion(on) { this.reduced = !!on; if (on) { this.tilt = 0; this.swing = { angle: 0, vel: 0, handDeg: 0 }; } }
  setDragging(on) { this.dragging = !!on; }
  setAgent(info, providerOf) { this.theme = resolveCollabAgentTheme(info, providerOf); }
  triggerClick(now) { if (!this.reduced) this.clickAt = now; }

  moveTo(x, y, now) {
    const d = Math.hypot(x - this.x, y - this.y);
    if (!this.placed || this.reduced || d < 0.35) {
      this.x = x; this.y = y; this.placed = true; this.flight = null;
      return;
    }
    const from = { x: this.x, y: this.y };
    const to = { x, y };
    const bias = computeMicroArcBias(d, this.dragging);
    if (bias) this.side = -this.side;
    this.flight = { from, to, ctrl: makeArcControlPoint(from, to, bias, this.side), start: now, duration: flightDuration(d), distance: d };
  }

  // One animation step: {x, y, tiltDeg, scale, handDeg, flying}.
  step(now) {
    const dt = this.last ? Math.min(0.1, Math.max(0, (now - this.last) / 1000)) : 0;
    this.last = now;
    const f = this.flight;
    if (f) {
      const t = Math.min(1, (now - f.start) / f.duration);
      const p = evalQuadBezier(f.from, f.ctrl, f.to, evalCubicEase(t));
      this.x = p.x;
      this.y = p.y;
      if (t >= 1) this.flight = null;
    }
    const vx = dt > 0 ? (this.x - this.lastX) / dt : 0;
    this.lastX = this.x;
    let target = 0;
    if (!this.reduced && f && !this.dragging) target = computeAdaptiveTiltDeg(vx, f.distance, f.duration);
    // The tilt follows with a 26 ms time constant.
    const a = dt > 0 ? 1 - Math.exp(-dt / 0.026) : 0;
    this.tilt = this.reduced ? 0 : this.tilt + (target - this.tilt) * a;
    this.swing = this.reduced || !this.dragging ? { angle: 0, vel: 0, handDeg: 0 } : stepDragPendulum(this.swing, vx, dt);
    const scale = this.reduced ? 1 : evalClickReboundScale((now - this.clickAt) / CLICK_MS);
    return { x: this.x, y: this.y, tiltDeg: this.tilt, scale, handDeg: this.swing.handDeg, flying: !!this.flight };
  }
}

// ---- the glyph ----

const SVG_NS = 'http://www.w3.org/2000/svg';
// Two forms in a 512-unit box: the arrow (26 px, hot spot 122,70) and the
// grab hand (18 px, hot spot 256,300).
export const COLLAB_GLYPHS = {
  arrow: { size: 26, hot: [122, 70], d: 'M122 70 L122 430 L212 344 L270 470 L330 442 L274 318 L398 318 Z' },
  grab: { size: 18, hot: [256, 300],
    d: 'M150 210 C150 170 200 170 200 210 L200 180 C200 140 250 140 250 180 L250 170 C250 130 300 130 300 170 L300 190 C300 150 350 150 350 190 L350 330 C350 420 300 470 230 470 C170 470 130 430 110 380 L80 300 C70 270 110 250 130 280 L150 310 Z' },
};

let gradSeq = 0;
// The cursor's elements: {root, glyph, path, label, setForm(form), setTheme(theme)}.
export function createCollabCursorParts(doc = globalThis.document) {
  const root = doc.createElement('div');
  root.className = 'collab-cursor';
  root.setAttribute('aria-hidden', 'true');
  const glyph = doc.createElement('div');
  glyph.className = 'collab-cursor-glyph';
  const svg = doc.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 512 512');
  const defs = doc.createElementNS(SVG_NS, 'defs');
  const gid = `collabGrad${++gradSeq}`;
  const grad = doc.createElementNS(SVG_NS, 'linearGradient');
  grad.setAttribute('id', gid);
  grad.setAttribute('x1', '0');
  grad.setAttribute('y1', '0');
  grad.setAttribute('x2', '1');
  grad.setAttribute('y2', '1');
  defs.append(grad);
  const path = doc.createElementNS(SVG_NS, 'path');
  path.setAttribute('stroke', '#fff');
  path.setAttribute('stroke-width', '28');
  path.setAttribute('stroke-linejoin', 'round');
  svg.append(defs, path);
  glyph.append(svg);
  const label = doc.createElement('span');
  label.className = 'collab-cursor-label';
  root.append(glyph, label);
  let form = '';
  const parts = {
    root, glyph, path, label, form: () => form,
    setForm(next) {
      if (next === form || !COLLAB_GLYPHS[next]) return;
      form = next;
      const g = COLLAB_GLYPHS[next];
      path.setAttribute('d', g.d);
      svg.setAttribute('width', String(g.size));
      svg.setAttribute('height', String(g.size));
      // The hot spot sits on the pointer's position.
      glyph.style.setProperty('--hot-x', `${(-g.hot[0] / 512) * g.size}px`);
      glyph.style.setProperty('--hot-y', `${(-g.hot[1] / 512) * g.size}px`);
      root.classList.toggle('is-grab', next === 'grab');
    },
    setTheme(theme) {
      root.dataset.theme = theme?.id || 'default';
      grad.replaceChildren(...(theme?.gradient || []).map(([at, colour]) => {
        const s = doc.createElementNS(SVG_NS, 'stop');
        s.setAttribute('offset', at);
        s.setAttribute('stop-color', colour);
        return s;
      }));
      path.setAttribute('fill', theme?.gradient ? `url(#${gid})` : theme?.accent || '#3b3b3f');
      root.style.setProperty('--collab-accent', theme?.accent || '#3b3b3f');
    },
  };
  parts.setForm('arrow');
  parts.setTheme(null);
  return parts;
}
