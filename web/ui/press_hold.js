// Small buttons whose press shows: the pressed look lasts at least 120 ms, so
// that a quick tap is seen too, and at most 1 s.
export const PRESS_MIN_MS = 120;
export const PRESS_MAX_MS = 1000;
export const PRESS_BUTTONS = '.slash, .fast-btn, .model, .side-quota, .command, .ctx-btn';

// How long after the release the look stays, for a press of `held` ms.
export const pressReleaseDelay = (held) => Math.max(0, Math.min(PRESS_MAX_MS, PRESS_MIN_MS - Math.max(0, held)));

export function wirePressHold(root = document, { now = () => performance.now(), selector = PRESS_BUTTONS } = {}) {
  let cur = null;
  const release = (capped = false) => {
    if (!cur) return;
    const { el, at, cap } = cur;
    cur = null;
    clearTimeout(cap);
    if (capped === true) { el.classList.remove('is-pressing'); return; }
    setTimeout(() => el.classList.remove('is-pressing'), pressReleaseDelay(now() - at));
  };
  root.addEventListener('pointerdown', (e) => {
    const el = e.target?.closest?.(selector);
    if (!el || el.disabled) return;
    release();
    el.classList.add('is-pressing');
    cur = { el, at: now(), cap: setTimeout(() => release(true), PRESS_MAX_MS) };
  }, true);
  for (const type of ['pointerup', 'pointercancel']) root.addEventListener(type, () => release(), true);
}
