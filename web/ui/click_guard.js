// After a gesture, the click of its release (it may land on what the gesture
// opened) and the browser's own long-press menu are swallowed; a new press is
// the user's next tap, never the gesture's click. `pressing()` tells whether
// the gesture still holds its press; `menu(swallowing)` whether a context menu
// is swallowed now.
export function clickGuard({ pressing, menu }) {
  let until = 0;
  const swallowing = () => Date.now() < until;
  document.addEventListener('click', (e) => {
    if (!swallowing()) return;
    until = 0;
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
  document.addEventListener('pointerdown', () => { if (!pressing()) until = 0; }, true);
  document.addEventListener('contextmenu', (e) => {
    if (menu(swallowing())) { e.preventDefault(); e.stopImmediatePropagation(); }
  }, true);
  return { swallow: (ms) => { until = Date.now() + ms; }, swallowing };
}
