// A finger held still on an element: a touch has no right click, so phones
// open a menu this way. The click that follows the release (it may land on
// the sheet that just opened) and the browser's own long-press menu are
// swallowed.
import { clickGuard } from './click_guard.js';
import { narrow } from './ui.js';

export const HOLD_MS = 420;
export const HOLD_SLOP = 8;
const SWALLOW_MS = 600;

let hold = null; // { id, x, y, timer, fired }
let guard = null;
export const holdSwallowing = () => !!guard?.swallowing();

function cancel() {
  if (hold) clearTimeout(hold.timer);
  hold = null;
}

function wireDocument() {
  guard ??= clickGuard({ pressing: () => !!hold, menu: (swallowing) => !!hold || swallowing });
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
      guard.swallow(SWALLOW_MS);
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
    if (hold.fired) guard.swallow(SWALLOW_MS);
    cancel();
  };
  // On the document: the finger may be released over the sheet.
  document.addEventListener('pointerup', end, true);
  document.addEventListener('pointercancel', end, true);
}
