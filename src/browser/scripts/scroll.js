// Scrolls by (dx, dy) the first element under the viewport's centre that
// can scroll that way, else the window; answers the centre.
(dx, dy) => {
  const vw = window.innerWidth || document.documentElement.clientWidth || 1280;
  const vh = window.innerHeight || document.documentElement.clientHeight || 840;
  const x = Math.round(vw / 2), y = Math.round(vh / 2);
  let target = null;
  try {
    const scrolls = (v) => v === "auto" || v === "scroll" || v === "overlay";
    let el = document.elementFromPoint(x, y);
    for (let i = 0; el && i < 24 && el !== document.body && el !== document.documentElement; i++) {
      const st = getComputedStyle(el);
      if ((dy !== 0 && scrolls(st.overflowY) && el.scrollHeight - el.clientHeight > 1) ||
          (dx !== 0 && scrolls(st.overflowX) && el.scrollWidth - el.clientWidth > 1)) {
        target = el;
        break;
      }
      el = el.parentElement;
    }
  } catch (e) { target = null; }
  if (target) target.scrollBy(dx, dy);
  else window.scrollBy(dx, dy);
  return { x, y };
}
