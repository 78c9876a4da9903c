// The full-screen picture viewer: black stage, fit with breathing space,
// zoom by keys, wheel, double click and pinch, pan by dragging, step by
// swiping or the arrow keys.
import { h, narrow, play } from '../ui/ui.js';
import { icon } from '../ui/icons.js';
import { clampZoom, computeViewerFit, doubleClickZoom, swipeOffset, swipeStep, ZOOM_STEP } from './files_core.js';

let v = null; // the open viewer

export const viewerOpen = () => !!v;

// items: [{name, path, load() → Promise<src>}]; opts: {menu(item) → node, here, onStep(i), from (a thumbnail)}.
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
  v = { items, index, opts, root, img, stage, count, name, err, prev, next, tools, scale: 1, fit: 1, x: 0, y: 0, nw: 0, nh: 0, seq: 0, swipe: 0 };
  document.body.append(root);
  root.focus();
  addEventListener('keydown', onKey, true);
  addEventListener('resize', onResize);
  wireGestures(v);
  play(root, [{ opacity: 0, transform: 'scale(.96)' }, { opacity: 1, transform: 'none' }]);
  show(index);
  return v;
}

export function closeViewer(instant = false) {
  if (!v) return;
  const was = v;
  v = null;
  removeEventListener('keydown', onKey, true);
  removeEventListener('resize', onResize);
  if (instant) { was.root.remove(); return; }
  was.root.dataset.closing = '1';
  was.root.style.pointerEvents = 'none';
  const a = play(was.root, [{ opacity: 1 }, { opacity: 0, transform: 'scale(.96)' }]);
  const gone = () => was.root.remove();
  if (a?.finished) { a.finished.then(gone, gone); setTimeout(gone, 400); } else gone();
  was.opts.onClose?.();
}

export const viewerState = () => (v ? { index: v.index, scale: v.scale, fit: v.fit, x: v.x, y: v.y, swipe: v.swipe, total: v.items.length } : null);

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
    const src = await it.load();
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
    me.root.dataset.state = 'done';
    for (const k of [me.index - 1, me.index + 1]) if (me.items[k]) me.items[k].load().catch(() => {});
  } catch {
    if (v !== me || seq !== me.seq) return;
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
