// Touch effects on the browser's stage: a press mark under the finger and a
// ripple where a tap landed.
import { still } from '../ui/ui.js';

let layer = null;
let press = null;
export function bindTouchLayer(el) { layer = el; }

function place(el, x, y) { el.style.setProperty('--x', `${x}px`); el.style.setProperty('--y', `${y}px`); }

export function showTouchPress(x, y) {
  if (!layer) return;
  if (!press) { press = document.createElement('div'); press.className = 'bw-touch-press'; layer.append(press); }
  press.classList.remove('is-out');
  place(press, x, y);
}

export function hideTouchPress() {
  const el = press;
  press = null;
  if (!el) return;
  el.classList.add('is-out');
  setTimeout(() => el.remove(), 110);
}

export function spawnTouchRipple(x, y) {
  if (!layer) return;
  const el = document.createElement('div');
  el.className = 'bw-touch-ripple';
  place(el, x, y);
  layer.append(el);
  setTimeout(() => el.remove(), still.matches ? 160 : 380);
}

export function clearTouchFx() {
  press = null;
  layer?.querySelectorAll('.bw-touch-press, .bw-touch-ripple').forEach((e) => e.remove());
}
