// The floating picture on phones: a small live copy of the remote picture
// that stays over the conversation, snaps to a side, and expands back into
// the full view on a tap. One at most in the page.
import { h } from '../ui/ui.js';

export function canEnterRemotePip({ kind = 'computer', live = false, framesPainted = 0, locked = false, connected = true,
  startPage = false, drawerOpen = false } = {}) {
  if (!live || framesPainted < 1 || locked) return false;
  if (kind === 'browser' && (!connected || startPage || drawerOpen)) return false;
  return true;
}

export function computePipBoxSize(frameWidth, frameHeight) {
  if (!(frameWidth > 0 && frameHeight > 0)) return { width: 100, height: 172 };
  if (frameHeight >= frameWidth) return { width: 100, height: Math.round(Math.min(180, Math.max(128, (100 * frameHeight) / frameWidth))) };
  return { width: 164, height: Math.round(Math.min(126, Math.max(92, (164 * frameHeight) / frameWidth))) };
}

// The resting place: the side nearer the picture's centre, vertically between
// the top bar and the composer dock (or above an open keyboard). `dockTop` is
// where the measured dock begins: it may float above the screen's bottom.
export function computePipSnapPosition({ x, y, width, height, viewWidth, viewHeight, insets = {}, topBar = null, dock = null,
  dockTop = null, keyboardBottom = null }) {
  const left = 12 + (insets.left || 0);
  const right = viewWidth - 12 - (insets.right || 0) - width;
  const side = x + width / 2 < viewWidth / 2 ? 'left' : 'right';
  const top = (topBar ?? 52 + (insets.top || 0)) + 12;
  const bottomLimit = keyboardBottom !== null ? keyboardBottom - Math.min(68, dock ?? 64)
    : dockTop ?? viewHeight - (dock ?? 64) - (insets.bottom || 0);
  const maxY = Math.max(top, bottomLimit - 12 - height);
  return { side, x: side === 'left' ? left : right, y: Math.min(maxY, Math.max(top, y)) };
}

let current = null;
let restingY = null;

// The safe-area insets as the page's own tokens give them (a probe resolves
// the env() values the shell or the browser sets).
let probe = null;
function safeInsets() {
  if (!probe) {
    probe = h('div', { 'aria-hidden': 'true' });
    probe.style.cssText = 'position:fixed;left:0;top:0;width:0;height:0;visibility:hidden;pointer-events:none;'
      + 'padding:var(--vesk-safe-top) var(--vesk-safe-right) var(--vesk-safe-bottom) var(--vesk-safe-left)';
  }
  if (!probe.isConnected) document.body.append(probe);
  const cs = getComputedStyle(probe);
  const px = (v) => parseFloat(v) || 0;
  return { top: px(cs.paddingTop), right: px(cs.paddingRight), bottom: px(cs.paddingBottom), left: px(cs.paddingLeft) };
}

const layoutInfo = () => {
  const bar = document.querySelector('.pane-head, header');
  const dock = document.querySelector('.composer, #composer');
  const vv = window.visualViewport;
  const shrunk = vv && window.innerHeight - vv.height > 80;
  const d = dock?.getBoundingClientRect();
  const shown = d && d.height > 0;
  return {
    viewWidth: window.innerWidth,
    viewHeight: window.innerHeight,
    topBar: bar ? bar.getBoundingClientRect().bottom : null,
    dock: shown ? d.height : null,
    dockTop: shown ? d.top : null,
    keyboardBottom: shrunk ? vv.offsetTop + vv.height : null,
    insets: safeInsets(),
  };
};

function place(p, nx, ny) {
  const pos = computePipSnapPosition({ x: nx, y: ny, width: p.size.width, height: p.size.height, ...layoutInfo() });
  p.side = pos.side;
  p.x = pos.x;
  p.y = pos.y;
  p.el.style.left = `${pos.x}px`;
  p.el.style.top = `${pos.y}px`;
  p.el.classList.toggle('is-left', pos.side === 'left');
  return pos;
}

function resize(p, fw, fh) {
  p.size = computePipBoxSize(fw, fh);
  p.frame = { width: fw, height: fh };
  p.el.style.width = `${p.size.width}px`;
  p.el.style.height = `${p.size.height}px`;
}

export function isRemotePipActive(kind, slot) {
  return !!current && (kind === undefined || current.kind === kind) && (slot === undefined || current.slot === slot);
}

export function enterRemotePip({ kind = 'computer', slot, title = '', source, frameWidth = 0, frameHeight = 0, aiActive = false,
  onExpand = null, onClose = null } = {}) {
  if (current) {
    const same = current.source === source;
    closeRemotePip({ invokeClose: !same });
  }
  const label = title || (kind === 'browser' ? '远程浏览器实时浮窗' : '电脑控制实时浮窗');
  const canvas = h('canvas', { className: 'remote-pip-canvas' });
  const close = h('button', { className: 'remote-pip-close', type: 'button', title: '关闭浮窗并断开画面', 'aria-label': '关闭浮窗并断开画面' }, '×');
  const badge = h('span', { className: 'remote-pip-badge' }, '操作中');
  badge.hidden = true;
  const el = h('div', { className: 'remote-pip', role: 'region', 'aria-label': label }, canvas, badge, close);
  const p = { kind, slot, title: label, source, el, canvas, badge, onExpand, onClose, aiActive: false, side: 'right', x: 0, y: 0, size: null, frame: null, paintPending: false };
  current = p;
  resize(p, frameWidth, frameHeight);
  document.body.append(el);
  place(p, window.innerWidth, restingY ?? 0);
  syncRemotePipStatus({ aiActive });
  close.addEventListener('click', (e) => { e.stopPropagation(); closeRemotePip({ invokeClose: true }); });
  wireDrag(p);
  // From the resting height, so a keyboard that pushed the picture up lets
  // it back down once it closes.
  p.onViewport = () => place(p, p.x, restingY ?? p.y);
  window.addEventListener('resize', p.onViewport);
  window.visualViewport?.addEventListener('resize', p.onViewport);
  notifyRemotePipFrame(source);
  return p;
}

function wireDrag(p) {
  let start = null;
  let dragging = false;
  p.el.addEventListener('pointerdown', (e) => {
    if (e.target.closest('.remote-pip-close') || (start && e.pointerId !== start.id)) return;
    start = { id: e.pointerId, x: e.clientX, y: e.clientY, left: p.x, top: p.y };
    dragging = false;
    p.el.setPointerCapture?.(e.pointerId);
  });
  p.el.addEventListener('pointermove', (e) => {
    if (!start || e.pointerId !== start.id) return;
    const dx = e.clientX - start.x;
    const dy = e.clientY - start.y;
    if (!dragging && Math.hypot(dx, dy) > 8) { dragging = true; p.el.classList.add('is-dragging'); }
    if (!dragging) return;
    const maxX = window.innerWidth - p.size.width - 4;
    const maxY = window.innerHeight - p.size.height - 8;
    p.x = Math.min(maxX, Math.max(4, start.left + dx));
    p.y = Math.min(maxY, Math.max(4, start.top + dy));
    p.el.style.left = `${p.x}px`;
    p.el.style.top = `${p.y}px`;
  });
  const end = (e) => {
    if (!start || e.pointerId !== start.id) return;
    start = null;
    if (dragging) {
      dragging = false;
      p.el.classList.remove('is-dragging');
      restingY = place(p, p.x, p.y).y;
    } else if (e.type === 'pointerup') {
      expandRemotePip();
    }
  };
  p.el.addEventListener('pointerup', end);
  p.el.addEventListener('pointercancel', end);
}

export function notifyRemotePipFrame(source) {
  const p = current;
  if (!p || (source && source !== p.source) || p.paintPending) return;
  p.paintPending = true;
  requestAnimationFrame(() => {
    p.paintPending = false;
    if (current !== p) return;
    const src = p.source;
    const fw = src?.width || 0;
    const fh = src?.height || 0;
    if (!fw || !fh) return;
    if (!p.frame || Math.abs(fw / fh - p.frame.width / (p.frame.height || 1)) > 0.01) { resize(p, fw, fh); place(p, p.x, p.y); }
    const dpr = Math.min(2.5, Math.max(1, window.devicePixelRatio || 1));
    const w = Math.round(p.size.width * dpr);
    const hgt = Math.round(p.size.height * dpr);
    if (p.canvas.width !== w) p.canvas.width = w;
    if (p.canvas.height !== hgt) p.canvas.height = hgt;
    p.canvas.getContext('2d').drawImage(src, 0, 0, w, hgt);
  });
}

export function syncRemotePipStatus({ aiActive, valid } = {}) {
  const p = current;
  if (!p) return;
  if (valid === false) { closeRemotePip({ invokeClose: true }); return; }
  if (aiActive !== undefined) {
    p.aiActive = !!aiActive;
    p.badge.hidden = !p.aiActive;
    p.el.classList.toggle('is-ai', p.aiActive);
  }
}

function remove(p) {
  window.removeEventListener('resize', p.onViewport);
  window.visualViewport?.removeEventListener('resize', p.onViewport);
  p.el.remove();
  if (current === p) current = null;
}

// Back into the full view: the stream keeps running.
export function expandRemotePip() {
  const p = current;
  if (!p) return;
  remove(p);
  p.onExpand?.(p);
}

// A full view opens: the same kind and host re-uses the running stream.
export function consumeRemotePipOnOpen(kind, slot) {
  const p = current;
  if (!p) return false;
  if (p.kind === kind && p.slot === slot) { remove(p); return true; }
  closeRemotePip({ invokeClose: true });
  return false;
}

export function closeRemotePip({ kind, slot, invokeClose = true } = {}) {
  const p = current;
  if (!p || (kind !== undefined && p.kind !== kind) || (slot !== undefined && p.slot !== slot)) return;
  remove(p);
  if (invokeClose) p.onClose?.(p);
}
