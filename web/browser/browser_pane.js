// Around the browser view's stage: the grip that sets the side pane's width,
// the thumbnails of tabs taken from the live canvas for the tab overview,
// and the hint that a Chrome Web Store install prompt opens on the host's own
// screen. Widths go through CSSOM custom properties: the page's CSP refuses
// style attributes.
import { icon } from '../ui/icons.js';
import { h, paneFits, narrow, storeGet, storeSet } from '../ui/ui.js';
import { clampDragWidth, createThumbStore, isWebStoreDetail, parseBrowserWidth, THUMB_WIDTH } from './browser_state.js';

export const WIDTH_KEY = 'vesk.browserWidth';

// The saved width when it is one the pane can take.
export const savedBrowserWidth = () => parseBrowserWidth(storeGet(WIDTH_KEY));

export function applyBrowserWidth(el, px) {
  if (el && px) el.style.setProperty('--browser-w', `${px}px`);
}

// hooks: pane() → the view's element, split() → whether a split view shows, onResizing(bool), onResized()
export function createWidthGrip(bv, hooks) {
  const grip = h('div', { class: 'bw-grip', role: 'separator', 'aria-orientation': 'vertical', 'aria-label': '调整浏览器面板宽度' });
  grip.addEventListener('pointerdown', (e) => {
    const el = hooks.pane();
    if (!el || e.button !== 0) return;
    e.preventDefault();
    grip.setPointerCapture?.(e.pointerId);
    const right = el.getBoundingClientRect().right;
    bv.paneResizing = true;
    hooks.onResizing?.(true);
    const move = (m) => applyBrowserWidth(el, clampDragWidth(right - m.clientX, { windowWidth: innerWidth, split: !!hooks.split?.() }));
    const up = () => {
      grip.removeEventListener('pointermove', move);
      grip.removeEventListener('pointerup', up);
      grip.removeEventListener('pointercancel', up);
      bv.paneResizing = false;
      storeSet(WIDTH_KEY, String(Math.round(el.getBoundingClientRect().width)));
      hooks.onResized?.();
    };
    grip.addEventListener('pointermove', move);
    grip.addEventListener('pointerup', up);
    grip.addEventListener('pointercancel', up);
  });
  return {
    // Only a side pane has an edge to drag.
    element: () => (bv.fullscreen || narrow.matches || !paneFits.matches ? null : grip),
    restore: (el) => applyBrowserWidth(el, savedBrowserWidth()),
  };
}

// A small JPEG of what the canvas shows, 320 pixels wide at most.
export function snapCanvas(canvas) {
  if (!canvas?.width || !canvas?.height) return '';
  const w = Math.min(THUMB_WIDTH, canvas.width);
  const hgt = Math.max(1, Math.round((canvas.height * w) / canvas.width));
  const c = document.createElement('canvas');
  c.width = w;
  c.height = hgt;
  try {
    c.getContext('2d').drawImage(canvas, 0, 0, w, hgt);
    return c.toDataURL('image/jpeg', 0.72);
  } catch { return ''; }
}

export const createBrowserThumbs = (canvas) => createThumbStore({ snap: () => snapCanvas(canvas()) });

// The Web Store hint: shown on the first click, tap or Enter on a detail
// page, once per tab and address; closing it dismisses it there.
export function createExtensionHint(bv, hooks) {
  const seen = new Set();
  let showing = '';
  const keyOf = () => {
    const st = bv.status;
    const tab = st.tabs.find((t) => t.id === st.activeTargetId);
    const url = tab?.url || st.activeUrl;
    return tab && isWebStoreDetail(url) ? `${tab.id}|${url}` : '';
  };
  function poke() {
    const key = keyOf();
    if (!key || seen.has(key)) return;
    seen.add(key);
    showing = key;
    hooks.rerender();
  }
  // Fingers come through the input queue instead (`poke`): a tap's end
  // counts there, a finger that scrolls does not.
  function watch(stage) {
    stage.addEventListener('pointerdown', (e) => { if (e.button === 0 && e.pointerType !== 'touch') poke(); }, true);
    stage.addEventListener('keydown', (e) => { if (e.key === 'Enter') poke(); }, true);
  }
  function card() {
    if (!showing || showing !== keyOf()) return null;
    return h('div', { class: 'bw-ext-hint', role: 'note' },
      h('span', null, 'Chrome 的扩展安装确认框会弹出在电脑原生窗口中，无法在远程画面内点击，请切回电脑桌面完成确认'),
      h('button', { class: 'icon-btn', type: 'button', 'aria-label': '关闭提示', title: '关闭提示', onclick: () => { showing = ''; hooks.rerender(); } }, icon('cross')));
  }
  return { watch, poke, card, reset: () => { showing = ''; } };
}
