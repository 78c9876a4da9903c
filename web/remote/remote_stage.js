// Stage geometry for the live picture and the resize veil: the last good
// frame held over the stage while the remote side changes size, until a
// frame of the new shape arrives (or a time-out).

const ratio = (w, h) => (w > 0 && h > 0 ? w / h : 0);
const aspectDiff = (a, b) => (a > 0 && b > 0 ? Math.abs(a / b - 1) : Infinity);

// With a target: the aspect within the tolerance and, when a size change is
// required, a change of at least 4 px and 2 % from the captured frame.
export function isFrameMatchingTarget({ width, height, target, captured, requireSizeChange = false, acceptAnyFrame = false,
  tolerance = 0.06 }) {
  if (!(width > 0 && height > 0)) return false;
  const changed = () => {
    if (!captured) return true;
    const dw = Math.abs(width - captured.width);
    const dh = Math.abs(height - captured.height);
    return (dw >= 4 && dw >= captured.width * 0.02) || (dh >= 4 && dh >= captured.height * 0.02);
  };
  if (target && target.width > 0 && target.height > 0) {
    if (aspectDiff(ratio(width, height), ratio(target.width, target.height)) > tolerance) return false;
    return requireSizeChange ? changed() : true;
  }
  return acceptAnyFrame || changed();
}

// Whether a stage change deserves a veil, and whether it must wait for a new size.
export function shouldStartResizeTransition({ source, target, pixelRatio = 1, force = false }) {
  if (!source || !(source.width > 0 && source.height > 0)) return { start: false };
  if (force) return { start: true, requireSizeChange: false };
  if (!target || !(target.width > 0 && target.height > 0)) return { start: false };
  if (aspectDiff(ratio(source.width, source.height), ratio(target.width, target.height)) > 0.025) return { start: true, requireSizeChange: false };
  const far = (w, h) => Math.abs(source.width - w) > 24 || Math.abs(source.height - h) > 24;
  const big = Math.abs(source.width - target.width) >= source.width * 0.05 || Math.abs(source.height - target.height) >= source.height * 0.05;
  if (far(target.width, target.height) && far(target.width * pixelRatio, target.height * pixelRatio) && big) return { start: true, requireSizeChange: true };
  return { start: false };
}

// Lowers a logical size (at least 320) by up to 7 px to one whose device
// size is an exact even number, else one whose floored device size is even.
export function alignEvenLogicalSize(size, pixelRatio = 1) {
  const s = Math.max(320, Math.floor(size));
  const dpr = pixelRatio > 0 ? pixelRatio : 1;
  for (let d = 0; d <= 7; d++) {
    const dev = (s - d) * dpr;
    if (Math.abs(dev - Math.round(dev)) < 1e-6 && Math.round(dev) % 2 === 0) return s - d;
  }
  for (let d = 0; d <= 7; d++) if (Math.floor((s - d) * dpr) % 2 === 0) return s - d;
  return s;
}

export function resolveRenderFrameSize(source, fallback = { width: 1280, height: 800 }) {
  const w = source?.videoWidth || source?.displayWidth || source?.naturalWidth || source?.width || 0;
  const h = source?.videoHeight || source?.displayHeight || source?.naturalHeight || source?.height || 0;
  return w > 0 && h > 0 ? { width: w, height: h } : { ...fallback };
}

// The layout box of the frame on the stage and its device-pixel snap.
export function computeStageBox({ stageWidth, stageHeight, frameWidth, frameHeight, pixelRatio = 1, viewport = null,
  shrunkFit = false, fitWidth = false, fitHeight = false }) {
  const dpr = Math.min(3, Math.max(1, pixelRatio || 1));
  const fw = frameWidth || stageWidth;
  const fh = frameHeight || stageHeight;
  let lx; let ly; let lw; let lh; let scale = 1; let offset = false;
  if (viewport) {
    lx = viewport.left; ly = viewport.top; lw = viewport.width; lh = viewport.height;
    scale = viewport.scale || 1;
    offset = !!(viewport.offsetX || viewport.offsetY);
  } else {
    const s = fitWidth ? stageWidth / fw : fitHeight ? stageHeight / fh : Math.min(stageWidth / fw, stageHeight / fh);
    lw = fw * s; lh = fh * s; lx = (stageWidth - lw) / 2; ly = (stageHeight - lh) / 2;
  }
  const sameAspect = aspectDiff(ratio(fw, fh), ratio(stageWidth, stageHeight)) <= 0.025 ||
    (Math.abs(lw - stageWidth) <= 4 && Math.abs(lh - stageHeight) <= 4);
  const notZoomed = scale <= 1.001;
  const fullBleed = shrunkFit || (notZoomed && (sameAspect || (Math.abs(lw - stageWidth) <= 6 && Math.abs(lh - stageHeight) <= 6)));
  const exactStageFit = fullBleed && !shrunkFit && notZoomed && !offset && sameAspect;
  const snap = (v) => Math.round(v * dpr) / dpr;
  let vx; let vy; let vw; let vh;
  if (exactStageFit) { vx = 0; vy = 0; vw = stageWidth; vh = stageHeight; } else {
    vx = snap(lx); vy = snap(ly); vw = snap(lx + lw) - vx; vh = snap(ly + lh) - vy;
  }
  return { lx, ly, lw, lh, vx, vy, vw, vh, fullBleed, exactStageFit };
}

// Writes only the style values that changed (through CSSOM: the page's
// policy refuses style attributes in markup, not style properties).
export function applyStageLayerGeometry(el, box, { cardClass = 'card' } = {}) {
  if (!el) return;
  const want = box.exactStageFit
    ? { left: '0px', top: '0px', width: '100%', height: '100%' }
    : { left: `${box.vx}px`, top: `${box.vy}px`, width: `${box.vw}px`, height: `${box.vh}px` };
  for (const [k, v] of Object.entries(want)) if (el.style[k] !== v) el.style[k] = v;
  el.classList.toggle(cardClass, !box.fullBleed);
}

// A picture the veil can copy: a video with data, a canvas with a size, or a loaded image.
export function probeDrawableSource(el) {
  if (!el) return null;
  if (typeof HTMLVideoElement !== 'undefined' && el instanceof HTMLVideoElement) return el.readyState >= 2 && el.videoWidth ? { el, width: el.videoWidth, height: el.videoHeight } : null;
  if (typeof HTMLCanvasElement !== 'undefined' && el instanceof HTMLCanvasElement) return el.width && el.height ? { el, width: el.width, height: el.height } : null;
  if (typeof HTMLImageElement !== 'undefined' && el instanceof HTMLImageElement) return el.complete && el.naturalWidth ? { el, width: el.naturalWidth, height: el.naturalHeight } : null;
  return null;
}

export class RemoteResizeTransition {
  constructor({ container, veil = null, before = null, fadeMs = 160, timeoutMs = 1800, captureEdge = 1920,
    reducedMotion = () => globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false,
    onReady = null, onStateChange = null, setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t),
    raf = globalThis.requestAnimationFrame?.bind(globalThis) } = {}) {
    this.container = container;
    this.veil = veil;
    this.before = before;
    this.fadeMs = fadeMs;
    this.timeoutMs = Math.max(50, timeoutMs);
    this.captureEdge = captureEdge;
    this.reducedMotion = reducedMotion;
    this.onReady = onReady;
    this.onStateChange = onStateChange;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.raf = raf || ((f) => setTimer(f, 16));
    this.state = 'idle';
    this.generation = 0;
    this.captured = null;
    this.target = null;
    this.requireSizeChange = false;
    this.acceptAnyFrame = false;
    this.tolerance = 0.06;
    this.timer = 0;
    this.fadeTimer = 0;
    this.stageBox = null;
  }

  ensureVeil() {
    if (this.veil) return this.veil;
    const c = document.createElement('canvas');
    c.className = 'remote-resize-veil';
    c.setAttribute('aria-hidden', 'true');
    c.hidden = true;
    this.container?.insertBefore(c, this.before || null);
    this.veil = c;
    return c;
  }

  setState(s) { if (this.state !== s) { this.state = s; this.onStateChange?.(s); } }
  isPending() { return this.state === 'pending'; }
  isActive() { return this.state !== 'idle'; }

  // Captures the current picture and holds it until a frame of the target comes.
  begin({ source, fallback = null, target = null, requireSizeChange = false, acceptAnyFrame = false, tolerance = 0.06,
    timeoutMs = this.timeoutMs, geometry = null } = {}) {
    const src = probeDrawableSource(source) || probeDrawableSource(fallback);
    const veil = this.ensureVeil();
    if (!src && !(this.state === 'pending' && !veil.hidden)) return false;
    this.generation++;
    this.clearTimer(this.timer);
    this.clearTimer(this.fadeTimer);
    veil.classList.remove('is-fading');
    if (src) {
      const s = Math.min(1, this.captureEdge / Math.max(src.width, src.height));
      veil.width = Math.max(1, Math.round(src.width * s));
      veil.height = Math.max(1, Math.round(src.height * s));
      veil.getContext('2d').drawImage(src.el, 0, 0, veil.width, veil.height);
      this.captured = { width: src.width, height: src.height };
    }
    this.target = target;
    this.requireSizeChange = requireSizeChange;
    this.acceptAnyFrame = acceptAnyFrame;
    this.tolerance = tolerance;
    if (geometry) this.applyGeometry(geometry);
    veil.hidden = false;
    this.setState('pending');
    const gen = this.generation;
    this.timer = this.setTimer(() => { if (gen === this.generation && this.state === 'pending') this.complete(null, true); }, Math.max(50, timeoutMs));
    return true;
  }

  beginForStage({ source, fallback, target, pixelRatio = 1, force = false, stage, timeoutMs } = {}) {
    const src = probeDrawableSource(source) || probeDrawableSource(fallback);
    const d = shouldStartResizeTransition({ source: src, target, pixelRatio, force });
    if (!d.start) return false;
    const geometry = stage ? computeStageBox({ stageWidth: stage.width, stageHeight: stage.height, frameWidth: src.width,
      frameHeight: src.height, pixelRatio }) : null;
    this.stage = stage || null;
    return this.begin({ source, fallback, target, requireSizeChange: d.requireSizeChange, geometry, timeoutMs });
  }

  updateTarget(target) { this.target = target; }

  applyGeometry(box) {
    this.stageBox = box;
    applyStageLayerGeometry(this.ensureVeil(), box, { cardClass: 'is-card' });
  }

  // A rotation: re-place the held frame on the new stage with its aspect.
  refitHoldToStage(stage, pixelRatio = 1) {
    if (this.state !== 'pending' || !this.captured) return;
    this.applyGeometry(computeStageBox({ stageWidth: stage.width, stageHeight: stage.height, frameWidth: this.captured.width,
      frameHeight: this.captured.height, pixelRatio }));
  }

  onFrame(width, height, drawn = true) {
    if (this.state !== 'pending' || !drawn) return false;
    if (!isFrameMatchingTarget({ width, height, target: this.target, captured: this.captured, requireSizeChange: this.requireSizeChange,
      acceptAnyFrame: this.acceptAnyFrame, tolerance: this.tolerance })) return false;
    this.complete({ width, height }, false);
    return true;
  }

  complete(size, timedOut) {
    this.clearTimer(this.timer);
    this.timer = 0;
    this.onReady?.({ ...(size || {}), timedOut });
    this.fade();
  }

  completeNow() { if (this.state === 'pending') this.complete(null, false); }

  fade() {
    const veil = this.ensureVeil();
    if (this.reducedMotion() || this.fadeMs === 0) { this.finish(); return; }
    this.setState('fading');
    const gen = this.generation;
    this.raf(() => {
      if (gen !== this.generation || this.state !== 'fading') return;
      veil.classList.add('is-fading');
      const done = () => { veil.removeEventListener('transitionend', done); if (gen === this.generation && this.state === 'fading') this.finish(); };
      veil.addEventListener('transitionend', done);
      this.fadeTimer = this.setTimer(done, 200);
    });
  }

  finish() {
    this.clearTimer(this.timer);
    this.clearTimer(this.fadeTimer);
    const veil = this.veil;
    if (veil) {
      veil.hidden = true;
      veil.classList.remove('is-fading', 'is-card');
      veil.width = 0;
      veil.height = 0;
    }
    this.captured = null;
    this.setState('idle');
  }

  cancel() { this.generation++; this.finish(); }
  destroy() { this.cancel(); this.veil?.remove(); this.veil = null; }
}
