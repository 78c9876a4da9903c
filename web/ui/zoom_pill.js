// The page zoom pill of desktop shells: shows the percentage the shell
// reports and changes it through the shell.
import { callShellZoom, canSetZoom, isMacShell, registerShellZoomHandler } from '../core/shell.js';
import { h, morph } from './ui.js';

export const ZOOM_MIN = 70;
export const ZOOM_MAX = 200;
export const HIDE_AFTER_MS = 1800;
export const HIDE_AFTER_LEAVE_MS = 1000;

const key = (k) => `（${isMacShell() ? '⌘' : 'Ctrl+'}${k}）`;

export function createZoomPill({ parent = document.body } = {}) {
  const el = h('div', { class: 'zoom-pill', role: 'group', 'aria-label': '页面缩放', hidden: true });
  parent.append(el);
  let pct = 100;
  let timer = 0;
  const hideIn = (ms) => { clearTimeout(timer); timer = setTimeout(() => { el.hidden = true; }, ms); };
  const hot = () => el.matches(':hover') || el.contains(document.activeElement);
  function draw() {
    const btn = (cls, label, tipText, action, disabled, text) => h('button', {
      class: cls, type: 'button', 'aria-label': label, dataset: { tip: tipText }, disabled,
      onclick: () => callShellZoom(action),
    }, text);
    morph(el, [
      btn('zoom-out', '缩小', `缩小${key('-')}`, 'out', pct <= ZOOM_MIN, '−'),
      h('span', { class: 'zoom-pct' }, `${Math.round(pct)}%`),
      btn('zoom-in', '放大', `放大${key('+')}`, 'in', pct >= ZOOM_MAX, '+'),
      Math.round(pct) !== 100 ? h('span', { class: 'zoom-sep' }) : null,
      Math.round(pct) !== 100 ? btn('zoom-reset', '重置为 100%', `实际大小${key('0')}`, 'reset', false, '重置') : null,
    ]);
  }
  el.addEventListener('pointerleave', () => hideIn(HIDE_AFTER_LEAVE_MS));
  el.addEventListener('focusout', () => { if (!hot()) hideIn(HIDE_AFTER_LEAVE_MS); });
  el.addEventListener('pointerenter', () => clearTimeout(timer));
  el.addEventListener('keydown', (e) => { if (e.key === 'Escape') { el.hidden = true; e.stopPropagation(); } });
  // Also with the focus elsewhere (a shortcut zoomed, or the reset button left with it).
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !el.hidden) el.hidden = true; });
  return {
    el,
    show(p) {
      if (Number.isFinite(Number(p))) pct = Number(p);
      draw();
      el.hidden = false;
      // Under the pointer or the focus it stays; leaving starts the shorter wait.
      if (hot()) clearTimeout(timer); else hideIn(HIDE_AFTER_MS);
    },
    hide() { el.hidden = true; },
    percent: () => pct,
  };
}

let pill = null;
export function wireZoomPill() {
  if (pill || !canSetZoom()) return pill;
  pill = createZoomPill();
  registerShellZoomHandler((p) => pill.show(p));
  return pill;
}
