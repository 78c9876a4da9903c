// Pictures and media in a preview: the image stage of file windows with its
// zoom bar.
import { h } from '../ui/ui.js';
import { icon } from '../ui/icons.js';
import { computePopoutImageFit, ZOOM_MAX, ZOOM_STEP } from './files_core.js';

// The percentage button steps through these: the starting fit, the whole
// picture, its own size.
export function fitCycle(fit) {
  const out = [];
  for (const s of [fit.scale, fit.fitBoth, 1]) if (!out.some((x) => Math.abs(x - s) < 1e-3)) out.push(s);
  return out;
}

// src: the picture's address; name for its alternative text.
export function popoutImageStage(src, name = '') {
  const img = h('img', { class: 'pop-img', alt: name, draggable: 'false' });
  const canvas = h('div', { class: 'pop-canvas' }, img);
  const view = h('div', { class: 'pop-view' }, canvas);
  const pct = h('button', { class: 'pop-pct', type: 'button', title: '适应窗口', 'aria-label': '缩放比例' }, '');
  const btn = (cls, label, name2, fn) => h('button', { class: `icon-btn ${cls}`, type: 'button', title: label, 'aria-label': label, onclick: fn }, icon(name2));
  const st = { nw: 0, nh: 0, scale: 1, fit: null, fitted: true };
  const apply = () => {
    img.style.width = `${Math.round(st.nw * st.scale)}px`;
    img.style.height = `${Math.round(st.nh * st.scale)}px`;
    pct.textContent = `${Math.round(st.scale * 100)}%`;
    canvas.dataset.top = st.fitted && st.fit?.top ? '1' : '';
    minus.disabled = st.scale <= Math.min(st.fit?.fitBoth ?? 1, 1) / 2 + 1e-6;
    plus.disabled = st.scale >= ZOOM_MAX - 1e-6;
  };
  // The stage's paddings (the zoom bar sits in the bottom one) are the fit's.
  const measure = () => { st.fit = computePopoutImageFit(st.nw, st.nh, root.clientWidth || innerWidth, root.clientHeight || innerHeight); };
  // Zooming keeps the picture point at the middle of the view where it was.
  const zoom = (scale) => {
    const s = Math.max(Math.min(st.fit.fitBoth, 1) / 2, Math.min(ZOOM_MAX, scale));
    const cx = (view.scrollLeft + view.clientWidth / 2) / (st.nw * st.scale);
    const cy = (view.scrollTop + view.clientHeight / 2) / (st.nh * st.scale);
    st.scale = s;
    st.fitted = false;
    apply();
    view.scrollLeft = cx * st.nw * s - view.clientWidth / 2;
    view.scrollTop = cy * st.nh * s - view.clientHeight / 2;
  };
  const minus = btn('pop-minus', '缩小', 'minus', () => zoom(st.scale / ZOOM_STEP));
  const plus = btn('pop-plus', '放大', 'plus', () => zoom(st.scale * ZOOM_STEP));
  pct.onclick = () => {
    const list = fitCycle(st.fit);
    const i = list.findIndex((x) => Math.abs(x - st.scale) < 1e-3);
    st.scale = list[(i + 1) % list.length];
    st.fitted = Math.abs(st.scale - st.fit.scale) < 1e-3;
    apply();
    if (st.fitted) view.scrollTop = 0;
  };
  const bar = h('div', { class: 'pop-zoom' }, minus, pct, plus);
  const root = h('div', { class: 'pop-stage', dataset: { state: 'loading' } }, view, bar);
  img.onload = () => {
    st.nw = img.naturalWidth;
    st.nh = img.naturalHeight;
    requestAnimationFrame(() => {
      measure();
      st.scale = st.fit.scale;
      st.fitted = true;
      apply();
      root.dataset.state = 'done';
    });
  };
  img.onerror = () => { root.dataset.state = 'failed'; root.replaceChildren(h('div', { class: 'file-note' }, '无法查看图片')); };
  // A fitted picture follows the window's size.
  const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => {
    if (!root.isConnected) { ro.disconnect(); return; }
    if (!st.nw || !st.fitted) return;
    measure();
    st.scale = st.fit.scale;
    apply();
  });
  ro?.observe(root);
  img.src = src;
  root.stageState = () => ({ scale: st.scale, fit: st.fit, nw: st.nw, nh: st.nh, fitted: st.fitted });
  return root;
}
