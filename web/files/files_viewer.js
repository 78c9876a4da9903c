// The full-screen picture viewer: black stage, fit with breathing space,
// zoom by keys, wheel, double click and pinch, pan by dragging, step by
// swiping or the arrow keys.
import { EASE, h, narrow, play, still } from '../ui/ui.js';
import { icon } from '../ui/icons.js';
import { createViewerOriginalController } from '../thread/image_original.js';
import { clampZoom, computeViewerFit, doubleClickZoom, swipeOffset, swipeStep, ZOOM_STEP } from './files_core.js';

let v = null; // the open viewer
let lastClose = '';

export const viewerOpen = () => !!v;
export const ZOOM_MS = 220;

// The thumbnail a picture zooms out of and back into, when it is on screen.
function thumbOf(el) {
  const t = el?.isConnected ? (el.tagName === 'IMG' ? el : el.querySelector('img')) || el : null;
  if (!t) return null;
  const r = t.getBoundingClientRect();
  if (r.width < 4 || r.height < 4 || r.bottom <= 0 || r.right <= 0 || r.top >= innerHeight || r.left >= innerWidth) return null;
  return r;
}
// The transform that lays a picture of nw × nh over the rectangle r.
const coverTransform = (r, nw, nh) => {
  const k = Math.max(r.width / nw, r.height / nh);
  return `translate(${r.left + (r.width - nw * k) / 2}px, ${r.top + (r.height - nh * k) / 2}px) scale(${k})`;
};

// items: [{name, path, load() → Promise<src>, imageVariant, originalSize, sourceUrl, getOriginal}];
// opts: {tools(item) → nodes, onStep(i), onClose, from(i) → the thumbnail element of item i}.
export function viewImage(items, index = 0, opts = {}) {
  closeViewer(true);
  const img = h('img', { class: 'viewer-img', alt: '', draggable: 'false' });
  const stage = h('div', { class: 'viewer-stage' }, img);
  const count = h('span', { class: 'viewer-count' });
  const name = h('span', { class: 'viewer-name' });
  const err = h('div', { class: 'viewer-error', hidden: true }, '无法查看图片');
  const btn = (cls, label, name2, fn) => h('button', { class: `icon-btn ${cls}`, type: 'button', title: label, 'aria-label': label, onclick: (e) => { e.stopPropagation(); fn(); } }, icon(name2));
  const prev = btn('viewer-prev', '上一张（←）', 'left', () => step(-1));
  const next = btn('viewer-next', '下一张（→）', 'right', () => step(1));
  const tools = h('span', { class: 'viewer-tools' });
  const head = h('div', { class: 'viewer-head' }, count, name, h('span', { class: 'grow' }), tools, btn('viewer-close', '关闭', 'cross', () => closeViewer()));
  const root = h('div', { class: 'viewer', role: 'dialog', 'aria-label': '查看图片', tabindex: '-1' }, stage, head, prev, next, err);
  const me = { items, index, opts, root, img, stage, count, name, err, prev, next, tools, scale: 1, fit: 1, x: 0, y: 0, nw: 0, nh: 0, seq: 0, swipe: 0, opened: 'fade' };
  v = me;
  // Pictures of other hosts come as previews: the full-size control loads the picture itself.
  let swapTo = null;
  me.orig = createViewerOriginalController(img, {
    getEntry: () => me.items[me.index],
    getSeq: () => me.seq,
    isAlive: () => v === me,
    getTransform: () => ({ scale: me.scale, x: me.x, y: me.y, width: me.nw, height: me.nh, viewW: innerWidth, viewH: innerHeight, fitScale: me.fit }),
    fitScaleFor: (w, hh) => { swapTo = { w, h: hh }; return computeViewerFit(w, hh, innerWidth, innerHeight, { phone: narrow.matches }).scale; },
    applyTransform: (t) => {
      if (swapTo) { me.nw = swapTo.w; me.nh = swapTo.h; swapTo = null; }
      me.fit = computeViewerFit(me.nw, me.nh, innerWidth, innerHeight, { phone: narrow.matches }).scale;
      Object.assign(me, { scale: t.scale, x: t.x, y: t.y });
      layout();
    },
  });
  me.orig.btn.classList.add('viewer-original');
  tools.after(me.orig.btn);
  document.body.append(root);
  root.focus();
  addEventListener('keydown', onKey, true);
  addEventListener('resize', onResize);
  wireGestures(me);
  me.zoomFrom = still.matches ? null : thumbOf(opts.from?.(index));
  if (me.zoomFrom) root.dataset.zoom = 'in';
  else play(root, [{ opacity: 0, transform: 'scale(.96)' }, { opacity: 1, transform: 'none' }]);
  show(index);
  return me;
}

// A picture of the open viewer was rewritten: shown again when it is the
// current one (through the full-size control, which keeps a full-size copy).
export function reloadViewerItem(items, i) {
  if (v && v.items === items && v.index === i) show(i);
}

export function closeViewer(instant = false) {
  if (!v) return;
  const was = v;
  v = null;
  removeEventListener('keydown', onKey, true);
  removeEventListener('resize', onResize);
  was.orig.dispose();
  if (instant) { was.root.remove(); return; }
  was.root.dataset.closing = '1';
  was.root.style.pointerEvents = 'none';
  const gone = () => was.root.remove();
  // Back into the current picture's thumbnail when it is on screen (a tall
  // picture's thumbnail is only its top); else the stage fades.
  const to = !still.matches && was.nw && !was.tall ? thumbOf(was.opts.from?.(was.index)) : null;
  let a;
  if (to) {
    lastClose = 'thumb';
    was.img.animate?.([{ transform: was.img.style.transform }, { transform: coverTransform(to, was.nw, was.nh) }], { duration: ZOOM_MS, easing: EASE, fill: 'forwards' });
    a = was.root.animate?.([{ backgroundColor: 'rgba(0,0,0,1)' }, { backgroundColor: 'rgba(0,0,0,0)' }], { duration: ZOOM_MS, easing: EASE, fill: 'forwards' });
    for (const el of was.root.querySelectorAll('.viewer-head, .viewer-prev, .viewer-next')) el.style.visibility = 'hidden';
  } else {
    lastClose = 'fade';
    a = play(was.root, [{ opacity: 1 }, { opacity: 0, transform: 'scale(.96)' }]);
  }
  if (a?.finished) { a.finished.then(gone, gone); setTimeout(gone, 400); } else gone();
  was.opts.onClose?.();
}

export const viewerState = () => (v ? { index: v.index, scale: v.scale, fit: v.fit, x: v.x, y: v.y, swipe: v.swipe, total: v.items.length,
  opened: v.opened, original: v.orig.getState(), nw: v.nw, nh: v.nh } : { lastClose });

function layout() {
  const { img } = v;
  img.style.width = `${v.nw}px`;
  img.style.height = `${v.nh}px`;
  img.style.transform = `translate(${v.x + v.swipe}px, ${v.y}px) scale(${v.scale})`;
}

function fitNow() {
  const f = computeViewerFit(v.nw, v.nh, innerWidth, innerHeight, { phone: narrow.matches });
  v.fit = f.scale;
  v.scale = f.scale;
  v.tall = f.tall;
  v.x = (innerWidth - v.nw * f.scale) / 2;
  const top = narrow.matches ? 56 : 76;
  v.y = f.top ? top : (innerHeight - v.nh * f.scale) / 2;
  layout();
}

async function show(i) {
  if (!v) return;
  const me = v;
  const n = me.items.length;
  me.index = Math.max(0, Math.min(n - 1, i));
  const it = me.items[me.index];
  me.count.textContent = n > 1 ? `${me.index + 1} / ${n}` : '';
  me.name.textContent = it.name || (n > 1 ? `图片 ${me.index + 1}` : '图片');
  me.name.title = it.path || '';
  me.prev.hidden = me.next.hidden = n < 2;
  me.prev.disabled = me.index === 0;
  me.next.disabled = me.index === n - 1;
  me.tools.replaceChildren(...[].concat(me.opts.tools?.(it) || []));
  me.err.hidden = true;
  const seq = ++me.seq;
  me.root.dataset.state = 'loading';
  try {
    const shown = await it.load();
    if (v !== me || seq !== me.seq) return;
    // The control learns the variant on screen; an unknown one is probed by fetching it.
    let src = shown;
    const sync = me.orig.syncForCurrent(it, shown, seq);
    if (sync.cached) src = me.img.src;
    else if (sync.fetchDisplay) src = (await sync.fetchDisplay()).src;
    if (v !== me || seq !== me.seq) return;
    const probe = new Image();
    probe.src = src;
    await probe.decode().catch(() => {});
    if (v !== me || seq !== me.seq) return;
    if (!probe.naturalWidth) throw new Error('bad');
    me.nw = probe.naturalWidth;
    me.nh = probe.naturalHeight;
    me.img.src = src;
    me.swipe = 0;
    fitNow();
    if (me.zoomFrom) {
      const from = me.zoomFrom;
      me.zoomFrom = null;
      if (!me.tall) {
        me.opened = 'thumb';
        me.img.animate?.([{ transform: coverTransform(from, me.nw, me.nh) }, { transform: me.img.style.transform }], { duration: ZOOM_MS, easing: EASE });
        me.root.animate?.([{ backgroundColor: 'rgba(0,0,0,0)' }, { backgroundColor: 'rgba(0,0,0,1)' }], { duration: ZOOM_MS, easing: EASE });
      } else play(me.root, [{ opacity: 0, transform: 'scale(.96)' }, { opacity: 1, transform: 'none' }]);
      delete me.root.dataset.zoom;
    }
    me.root.dataset.state = 'done';
    for (const k of [me.index - 1, me.index + 1]) if (me.items[k]) me.items[k].load().catch(() => {});
  } catch {
    if (v !== me || seq !== me.seq) return;
    if (me.zoomFrom) { me.zoomFrom = null; delete me.root.dataset.zoom; }
    me.img.removeAttribute('src');
    me.err.hidden = false;
    me.root.dataset.state = 'failed';
  }
  me.opts.onStep?.(me.index);
}

function step(d) {
  if (!v) return;
  const to = v.index + d;
  if (to < 0 || to >= v.items.length) return;
  show(to);
}

// Zoom to `scale` keeping the point (cx, cy) of the window still.
function zoomTo(scale, cx = innerWidth / 2, cy = innerHeight / 2) {
  if (!v || !v.nw) return;
  const s = clampZoom(scale, v.fit);
  const k = s / v.scale;
  v.x = cx - (cx - v.x) * k;
  v.y = cy - (cy - v.y) * k;
  v.scale = s;
  if (Math.abs(s - v.fit) < 1e-3) { fitNow(); return; }
  layout();
  v.orig.onZoomChange(v.scale, v.fit);
}

function onKey(e) {
  if (!v) return;
  const k = e.key;
  let done = true;
  if (k === 'Escape') closeViewer();
  else if (k === 'ArrowLeft') step(-1);
  else if (k === 'ArrowRight') step(1);
  else if (k === '+' || k === '=') zoomTo(v.scale * ZOOM_STEP);
  else if (k === '-' || k === '_') zoomTo(v.scale / ZOOM_STEP);
  else if (k === '0') fitNow();
  else done = false;
  if (done) { e.preventDefault(); e.stopPropagation(); }
}

function onResize() { if (v?.nw) fitNow(); }

function wireGestures(me) {
  const { stage, root } = me;
  root.addEventListener('wheel', (e) => {
    e.preventDefault();
    const f = Math.exp(-e.deltaY * (e.ctrlKey ? 0.01 : 0.0015));
    zoomTo(me.scale * f, e.clientX, e.clientY);
  }, { passive: false });
  root.addEventListener('dblclick', (e) => {
    if (e.target.closest('.viewer-head, button')) return;
    zoomTo(doubleClickZoom(me.scale, me.fit), e.clientX, e.clientY);
  });
  const pts = new Map();
  let start = null;
  let moved = 0;
  let pinch = null;
  const bigger = () => me.nw * me.scale > innerWidth + 1 || me.nh * me.scale > innerHeight + 1;
  stage.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 && e.pointerType === 'mouse') return;
    pts.set(e.pointerId, { x: e.clientX, y: e.clientY });
    try { stage.setPointerCapture(e.pointerId); } catch { /* */ }
    if (pts.size === 1) { start = { x: e.clientX, y: e.clientY, ox: me.x, oy: me.y, pan: bigger() }; moved = 0; }
    else if (pts.size === 2) {
      const [a, b] = [...pts.values()];
      pinch = { d: Math.hypot(a.x - b.x, a.y - b.y) || 1, s: me.scale, cx: (a.x + b.x) / 2, cy: (a.y + b.y) / 2 };
      me.swipe = 0;
    }
  });
  stage.addEventListener('pointermove', (e) => {
    if (!pts.has(e.pointerId)) return;
    pts.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (pinch && pts.size >= 2) {
      const [a, b] = [...pts.values()];
      const d = Math.hypot(a.x - b.x, a.y - b.y) || 1;
      zoomTo(pinch.s * (d / pinch.d), (a.x + b.x) / 2, (a.y + b.y) / 2);
      moved = 99;
      return;
    }
    if (!start) return;
    const dx = e.clientX - start.x;
    const dy = e.clientY - start.y;
    moved = Math.max(moved, Math.hypot(dx, dy));
    if (start.pan) { me.x = start.ox + dx; me.y = start.oy + dy; layout(); return; }
    const narrowImage = me.nw * me.scale <= innerWidth + 1;
    if (me.items.length > 1 && narrowImage && Math.abs(dx) > 10 && Math.abs(dx) > 1.2 * Math.abs(dy)) {
      me.swipe = swipeOffset(dx, me.index, me.items.length);
      layout();
    }
  });
  const end = (e) => {
    if (!pts.has(e.pointerId)) return;
    pts.delete(e.pointerId);
    if (pts.size < 2) pinch = null;
    if (pts.size || !start) return;
    const dx = e.clientX - start.x;
    const wasSwipe = me.swipe !== 0;
    start = null;
    if (wasSwipe) {
      const s = swipeStep(dx, me.index, me.items.length);
      me.swipe = 0;
      if (s) show(me.index + s); else layout();
      return;
    }
  };
  // A click on the black background closes, unless the press moved or began elsewhere.
  let downHere = false;
  stage.addEventListener('pointerdown', (e) => { downHere = e.target === stage; }, true);
  // Closing waits out a second click, which zooms instead.
  let closing = 0;
  stage.addEventListener('click', (e) => {
    const bg = downHere && moved <= 5 && e.target === stage;
    downHere = false;
    clearTimeout(closing);
    if (bg && e.detail < 2) closing = setTimeout(() => { if (v === me) closeViewer(); }, 260);
  });
  root.addEventListener('dblclick', () => clearTimeout(closing), true);
  stage.addEventListener('pointerup', end);
  stage.addEventListener('pointercancel', end);
}
