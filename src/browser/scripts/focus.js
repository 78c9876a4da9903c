// The centre of the focused element, through open shadow roots and
// readable frames; null when nothing but the page is focused or the element
// lies outside the viewport.
() => {
  try {
    const round = (v) => Math.round(v * 10) / 10;
    let doc = document, el = doc.activeElement, ox = 0, oy = 0;
    for (let i = 0; i < 16 && el; i++) {
      if (el.shadowRoot && el.shadowRoot.activeElement) {
        el = el.shadowRoot.activeElement;
        continue;
      }
      let sub = null;
      if (/^i?frame$/i.test(el.tagName || "")) {
        try { sub = el.contentDocument; } catch (e) { sub = null; }
      }
      if (!sub || !sub.activeElement) break;
      const r = el.getBoundingClientRect(), st = getComputedStyle(el);
      ox += r.left + (parseFloat(st.borderLeftWidth) || 0) + (parseFloat(st.paddingLeft) || 0);
      oy += r.top + (parseFloat(st.borderTopWidth) || 0) + (parseFloat(st.paddingTop) || 0);
      doc = sub;
      el = sub.activeElement;
    }
    if (!el || el === doc.body || el === doc.documentElement) return null;
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return null;
    const x = ox + r.left + r.width / 2, y = oy + r.top + r.height / 2;
    const vw = window.innerWidth || document.documentElement.clientWidth || 1280;
    const vh = window.innerHeight || document.documentElement.clientHeight || 840;
    if (x < 0 || y < 0 || x > vw || y > vh) return null;
    return { x: round(x), y: round(y) };
  } catch (e) {
    return null;
  }
}
