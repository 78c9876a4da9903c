// The still frame: a full-quality picture over the compressed video while
// nothing moves. Substantive frames hide it at once; micro-dirty frames
// (a caret, a clock) never restart it, so a still screen costs one picture.
import { renew } from '../core/net.js';
import { directSharpFrame } from './remote_sharp_transport.js';

export const ASPECT_TOLERANCE = 0.06;

export async function fetchRemoteSharpFrame({ url, slot, kind, target, profile = '', scopeHeader = '', etag = '', signal,
  renewLogin = renew, fetchImpl = (...a) => fetch(...a) }) {
  const direct = kind ? await directSharpFrame(kind, slot, { target, etag, signal, profile }).catch(() => null) : null;
  if (signal?.aborted) return { status: 204 };
  if (direct) return direct;
  const get = (withEtag) => {
    const headers = { Accept: 'image/png,image/webp,image/jpeg,*/*' };
    if (withEtag && etag) headers['If-None-Match'] = etag;
    return fetchImpl(url, { headers, signal, credentials: 'same-origin', cache: 'no-store' });
  };
  let res;
  try {
    res = await get(true);
    if (res.status === 401) {
      if (!(await renewLogin(slot))) return { status: 401 };
      res = await get(false);
    }
  } catch {
    return { status: signal?.aborted ? 204 : 0 };
  }
  const scopeKey = scopeHeader ? res.headers.get(scopeHeader) ?? '' : '';
  if (res.status === 304) return { status: 304, etag: res.headers.get('ETag') || etag, scopeKey };
  if (res.status !== 200) return { status: res.status };
  try {
    return { status: 200, blob: await res.blob(), etag: res.headers.get('ETag') || '', scopeKey };
  } catch {
    return { status: signal?.aborted ? 204 : 0 };
  }
}

const aspectClose = (w1, h1, w2, h2, tol) => w1 > 0 && h1 > 0 && w2 > 0 && h2 > 0 && Math.abs(w1 / h1 / (w2 / h2) - 1) <= tol;

export class RemoteSharpOverlay {
  constructor({ element = null, getContext, fetchFrame, idleMs, relayIdleMs, minIntervalMs, relayMinIntervalMs,
    now = () => performance.now(), setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t), loadImage } = {}) {
    this.el = element;
    this.getContext = getContext;
    this.fetchFrame = fetchFrame;
    // A view may fix its own times; else relay streams wait longer.
    this.times = { idle: idleMs ?? 260, relayIdle: relayIdleMs ?? idleMs ?? 500, min: minIntervalMs ?? 800, relayMin: relayMinIntervalMs ?? minIntervalMs ?? 2000 };
    this.now = now;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.loadImage = loadImage || defaultLoadImage;
    this.running = false;
    this.visible = false;
    this.frames = 0;
    this.generation = 0;
    this.settled = '';
    this.timer = 0;
    this.lastFetch = -Infinity;
    this.inFlight = null;
    this.kept = null;
    this.fetches = 0;
  }

  setElement(el) { this.el = el; }
  start() { this.running = true; this.arm(); }
  stop() { this.running = false; this.hide(); this.abort(); this.stopTimer(); }

  ctx() { return this.getContext?.() || {}; }
  relay() { return this.ctx().profile === 'relay'; }

  signature(c = this.ctx()) {
    return [this.frames, this.generation, c.slot, c.scopeKey, `${c.frameWidth}x${c.frameHeight}`].join(':');
  }

  hide() {
    if (!this.el) { this.visible = false; return; }
    if (this.visible || this.el.getAttribute?.('src')) {
      this.el.removeAttribute?.('src');
      this.el.hidden = true;
    }
    this.visible = false;
    if (this.objectUrl) { URL.revokeObjectURL(this.objectUrl); this.objectUrl = ''; }
  }

  abort() { this.inFlight?.abort(); this.inFlight = null; }
  stopTimer() { if (this.timer) this.clearTimer(this.timer); this.timer = 0; }

  onFrameRendered(microDirty = false) {
    if (!microDirty || this.frames === 0) {
      this.frames++;
      this.kept = null;
      this.hide();
      this.abort();
      this.stopTimer();
      this.arm();
      return;
    }
    if (!this.visible && !this.inFlight && !this.timer && this.settled !== this.signature()) this.arm();
  }

  onInteractionStart() {
    this.hide();
    this.abort();
    this.stopTimer();
    this.generation++;
  }

  invalidate(release = false) {
    this.onInteractionStart();
    if (release) this.kept = null;
    this.arm();
  }

  arm() {
    if (!this.running) return;
    const c = this.ctx();
    if (!c.active || !c.slot || c.transitioning || c.interacting) return;
    const relay = c.profile === 'relay';
    const idle = relay ? this.times.relayIdle : this.times.idle;
    const min = relay ? this.times.relayMin : this.times.min;
    const wait = Math.max(idle, min - (this.now() - this.lastFetch));
    this.stopTimer();
    this.timer = this.setTimer(() => { this.timer = 0; this.fire(); }, Math.max(0, wait));
  }

  async fire() {
    if (!this.running || this.visible || this.inFlight) return;
    const c = this.ctx();
    if (!c.frameWidth || !c.frameHeight) return;
    const sig = this.signature(c);
    if (sig === this.settled) return;
    const min = c.profile === 'relay' ? this.times.relayMin : this.times.min;
    if (this.now() - this.lastFetch < min) { this.arm(); return; }
    const ac = new AbortController();
    this.inFlight = ac;
    this.lastFetch = this.now();
    this.fetches++;
    const kept = this.kept && this.kept.slot === c.slot && this.kept.scopeKey === c.scopeKey ? this.kept : null;
    let r;
    try {
      r = await this.fetchFrame({ slot: c.slot, displayId: c.displayId, target: c.scopeKey, profile: c.profile, etag: kept?.etag || '', signal: ac.signal });
    } catch {
      r = { status: 0 };
    }
    if (this.inFlight !== ac) return;
    this.inFlight = null;
    const now = this.ctx();
    const still = this.running && now.active && !now.transitioning && !now.interacting && this.signature(now) === sig && now.profile === c.profile;
    if (!still) return;
    if (r?.scopeKey && String(r.scopeKey) !== String(c.scopeKey ?? '')) return;
    let src = null;
    if (r?.status === 304 && kept && r.etag === kept.etag) src = kept.src;
    else if (r?.status === 200 && r.blob) src = r.blob;
    this.settled = sig;
    if (!src) return;
    let img;
    try { img = await this.loadImage(this.el, src); } catch { return; }
    // Owned from here on: a picture turned away is freed by the hide.
    if (img.objectUrl) this.objectUrl = img.objectUrl;
    if (this.signature(this.ctx()) !== sig || !this.running) { this.hide(); return; }
    if (!aspectClose(img.width, img.height, c.frameWidth, c.frameHeight, ASPECT_TOLERANCE)) { this.hide(); return; }
    if (r.etag && src === r.blob) this.kept = { slot: c.slot, scopeKey: c.scopeKey, etag: r.etag, src: r.blob };
    if (this.el) this.el.hidden = false;
    this.visible = true;
  }
}

// Loads a picture into the image element through an object URL and decodes it.
async function defaultLoadImage(el, blob) {
  const url = URL.createObjectURL(blob);
  el.src = url;
  try {
    await el.decode();
  } catch (e) {
    URL.revokeObjectURL(url);
    throw e;
  }
  return { width: el.naturalWidth, height: el.naturalHeight, objectUrl: url };
}
