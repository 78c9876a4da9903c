// A finger held still on an element: a touch has no right click, so phones
// open a menu this way. The click that follows the release (it may land on
// the sheet that just opened) and the browser's own long-press menu are
// swallowed.
import { narrow } from './ui.js';

export const HOLD_MS = 420;
export const HOLD_SLOP = 8;
const SWALLOW_MS = 600;

let hold = null; // { id, x, y, timer, fired }
let swallowUntil = 0;
export const holdSwallowing = () => Date.now() < swallowUntil;

function cancel() {
  if (hold) clearTimeout(hold.timer);
  hold = null;
}

let wiredDoc = false;
function wireDocument() {
  if (wiredDoc) return;
  wiredDoc = true;
  document.addEventListener('click', (e) => {
    if (!holdSwallowing()) return;
    swallowUntil = 0;
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
  // A new press is the user's next tap, never the held one's click.
  document.addEventListener('pointerdown', () => { if (!hold) swallowUntil = 0; }, true);
  document.addEventListener('contextmenu', (e) => {
    if (hold || holdSwallowing()) { e.preventDefault(); e.stopImmediatePropagation(); }
  }, true);
}

// `fire(el)` runs once a touch (or pen) on an element of `selector` inside
// `root` stayed within HOLD_SLOP px for HOLD_MS; only at the phone size.
export function wireLongPress(root, selector, fire) {
  wireDocument();
  root.addEventListener('pointerdown', (e) => {
    cancel();
    if (e.pointerType === 'mouse' || !e.isPrimary || !narrow.matches) return;
    const el = e.target.closest?.(selector);
    if (!el || !root.contains(el)) return;
    const h = { id: e.pointerId, x: e.clientX, y: e.clientY, fired: false };
    h.timer = setTimeout(() => {
      h.fired = true;
      swallowUntil = Date.now() + SWALLOW_MS;
      fire(el);
    }, HOLD_MS);
    hold = h;
  });
  root.addEventListener('pointermove', (e) => {
    if (hold && !hold.fired && e.pointerId === hold.id && Math.hypot(e.clientX - hold.x, e.clientY - hold.y) > HOLD_SLOP) cancel();
  });
  const end = (e) => {
    if (!hold || e.pointerId !== hold.id) return;
    // The click of this release comes after it.
    if (hold.fired) swallowUntil = Date.now() + SWALLOW_MS;
    cancel();
  };
  // On the document: the finger may be released over the sheet.
  document.addEventListener('pointerup', end, true);
  document.addEventListener('pointercancel', end, true);
}
