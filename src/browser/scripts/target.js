// Finding and hitting a click target. Mode "check": is the target there,
// in view, visible and not covered (an overlay must not swallow the press);
// "locate": only where it is; "click": fire a click's DOM events at a
// point, for tabs that take no input events. Points are CSS pixels of the
// top-level viewport; the page's own failures are swallowed.
async (mode, sel, framePath, x, y, hasSel, ignoreOcc, button, dbl) => {
  const round = (v) => Math.round(v * 10) / 10;
  const clean = (s) => String(s == null ? "" : s).replace(/\s+/g, " ").trim().slice(0, 60);
  const winOf = (el) => (el && el.ownerDocument && el.ownerDocument.defaultView) || window;
  const winSize = (win) => ({ w: win.innerWidth || 1280, h: win.innerHeight || 840 });
  const styleOf = (el) => { try { return winOf(el).getComputedStyle(el); } catch (e) { return null; } };
  const isFrame = (el) => !!el && !!el.tagName && /^i?frame$/i.test(el.tagName);
  const docOf = (fr) => {
    try { const d = fr.contentDocument; return d && d.documentElement ? d : null; } catch (e) { return null; }
  };
  const inset = (el) => {
    const st = styleOf(el);
    if (!st) return { x: 0, y: 0 };
    return { x: (parseFloat(st.borderLeftWidth) || 0) + (parseFloat(st.paddingLeft) || 0),
      y: (parseFloat(st.borderTopWidth) || 0) + (parseFloat(st.paddingTop) || 0) };
  };
  const up = (el) => el.parentElement || (el.parentNode && el.parentNode.host) || null;
  const visible = (el) => {
    try {
      if (!el.isConnected) return false;
      const st = styleOf(el);
      if (!st || st.display === "none" || st.visibility === "hidden" || st.visibility === "collapse") return false;
      for (let cur = el, i = 0; cur && i < 20; cur = up(cur), i++) {
        const s = styleOf(cur);
        if (!s || s.display === "none" || s.visibility === "hidden" || parseFloat(s.opacity) <= 0.01) return false;
      }
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0;
    } catch (e) { return false; }
  };
  const labelOf = (el) => {
    let t = "";
    try { t = clean(el.innerText) || clean(el.getAttribute("aria-label")) || clean(el.getAttribute("placeholder")); }
    catch (e) { t = ""; }
    return t || clean(el.tagName);
  };

  // The element at a point, through open shadow roots and readable frames,
  // and the point in that element's document.
  const deepHit = (px, py) => {
    let doc = document, hit = null;
    for (let docs = 0; docs < 16; docs++) {
      let h = null;
      try { h = doc.elementFromPoint(px, py); } catch (e) { h = null; }
      if (!h) break;
      for (let i = 0; i < 12 && h.shadowRoot; i++) {
        let inner = null;
        try { inner = h.shadowRoot.elementFromPoint(px, py); } catch (e) { inner = null; }
        if (!inner || inner === h) break;
        h = inner;
      }
      hit = h;
      const sub = isFrame(h) ? docOf(h) : null;
      if (!sub) break;
      const r = h.getBoundingClientRect(), ins = inset(h);
      px -= r.left + ins.x;
      py -= r.top + ins.y;
      doc = sub;
    }
    return { hit, px, py };
  };

  if (mode === "click") {
    const { hit, px, py } = deepHit(x, y);
    if (!hit) return { ok: false, err: "目标坐标处未命中页面元素" };
    const win = winOf(hit);
    const btn = button === "right" ? 2 : 0;
    const fire = (type, detail, buttons) => {
      try {
        const init = { bubbles: true, cancelable: true, composed: true, view: win, clientX: px, clientY: py,
          button: btn, buttons, detail: detail || 0 };
        let ev;
        if (type.startsWith("pointer") && typeof win.PointerEvent === "function") {
          ev = new win.PointerEvent(type, Object.assign(init, { pointerId: 1, pointerType: "mouse", isPrimary: true }));
        } else {
          ev = new win.MouseEvent(type, init);
        }
        hit.dispatchEvent(ev);
      } catch (e) { /* one lost event does not stop the click */ }
    };
    fire("pointerover", 0, 0);
    fire("mouseover", 0, 0);
    fire("pointermove", 0, 0);
    fire("mousemove", 0, 0);
    if (button === "right") {
      fire("pointerdown", 1, 2);
      fire("mousedown", 1, 2);
      fire("pointerup", 1, 0);
      fire("mouseup", 1, 0);
      fire("contextmenu", 1, 0);
      return { ok: true };
    }
    const count = dbl ? 2 : 1;
    for (let i = 1; i <= count; i++) {
      fire("pointerdown", i, 1);
      fire("mousedown", i, 1);
      if (i === 1) { try { if (typeof hit.focus === "function") hit.focus({ preventScroll: true }); } catch (e) {} }
      fire("pointerup", i, 0);
      fire("mouseup", i, 0);
      if (typeof hit.click === "function") {
        try { hit.click(); } catch (e) {}
      } else {
        fire("click", i, 0);
      }
    }
    if (dbl) fire("dblclick", 2, 0);
    return { ok: true };
  }

  // Without a selector only the point is checked for an overlay on top.
  const overlayClasses = ["backdrop", "modal-mask", "dialog-mask", "loading-mask", "overlay-mask", "modal-overlay",
    "modal-wrap", "modal-wrapper", "scrim"];
  const isOverlay = (el, broad) => {
    if (!el || !el.ownerDocument) return false;
    const d = el.ownerDocument;
    if (el === d.body || el === d.documentElement) return false;
    for (let cur = el, i = 0; cur && i < 5 && cur !== d.body && cur !== d.documentElement; cur = cur.parentElement, i++) {
      try {
        const raw = cur.getAttribute("class") || "";
        const cls = raw.toLowerCase();
        if (overlayClasses.some((c) => cls.includes(c)) || /\b(?:mask|overlay)\b/.test(cls)) return true;
        if (/backdrop|overlay|mask/.test(String(cur.id || "").toLowerCase())) return true;
        const role = (cur.getAttribute("role") || "").toLowerCase();
        if (broad && (role === "dialog" || role === "alertdialog")) return true;
        const st = styleOf(cur);
        if (st && (st.position === "fixed" || st.position === "absolute")) {
          const r = cur.getBoundingClientRect(), ws = winSize(winOf(cur));
          const z = parseInt(st.zIndex, 10) || 0;
          if (r.width >= 0.6 * ws.w && r.height >= 0.6 * ws.h && z >= 10 &&
              (broad || role === "presentation" || role === "none" || !clean(cur.innerText))) return true;
        }
      } catch (e) { /* not an overlay as far as we can tell */ }
    }
    return false;
  };
  const describe = (el) => {
    if (!el || !el.tagName) return "未知元素";
    let s = "<" + el.tagName.toLowerCase();
    if (el.id) s += "#" + el.id;
    const classes = Array.from(el.classList || []).slice(0, 3);
    if (classes.length) s += "." + classes.join(".");
    const role = el.getAttribute && el.getAttribute("role");
    if (role) s += "[role=" + role + "]";
    return s + ">";
  };

  if (!hasSel) {
    if (ignoreOcc) return { ok: true, x, y };
    const { hit } = deepHit(x, y);
    if (hit && isOverlay(hit, false)) return { occluded: true, overlay: true, blocker: describe(hit), x, y };
    return { ok: true, x, y };
  }

  // The element: down the remembered frame path, else anywhere readable.
  const chain = [];
  let el = null;
  if (framePath && framePath.length) {
    let doc = document;
    for (const step of framePath) {
      let fr = null;
      try {
        const m = /^@idx:(\d+)$/.exec(step);
        if (m) {
          const frames = [];
          const walk = (root) => {
            for (const e of root.querySelectorAll("*")) {
              if (e.shadowRoot) walk(e.shadowRoot);
              if (isFrame(e)) frames.push(e);
            }
          };
          walk(doc);
          fr = frames[Number(m[1])] || null;
        } else {
          fr = doc.querySelector(step);
        }
      } catch (e) { fr = null; }
      const sub = isFrame(fr) ? docOf(fr) : null;
      if (!sub) return { missing: true, occluded: true, reason: "未找到目标所在同源 iframe：" + sel };
      chain.push(fr);
      doc = sub;
    }
    try { el = doc.querySelector(sel); } catch (e) { return { fatal: "CSS 选择器语法无效：" + e.message }; }
  } else {
    try { el = document.querySelector(sel); } catch (e) { return { fatal: "CSS 选择器语法无效：" + e.message }; }
    if (!el) {
      const seen = new Set([document]);
      const find = (root, frames, depth) => {
        let hit = null;
        try { hit = root.querySelector(sel); } catch (e) { hit = null; }
        if (hit) return { el: hit, frames };
        let all = [];
        try { all = root.querySelectorAll("*"); } catch (e) { all = []; }
        for (const e of all) {
          if (e.shadowRoot) {
            const r = find(e.shadowRoot, frames, depth);
            if (r) return r;
          }
          if (isFrame(e) && depth < 8) {
            const d = docOf(e);
            if (d && !seen.has(d)) {
              seen.add(d);
              const r = find(d, frames.concat([e]), depth + 1);
              if (r) return r;
            }
          }
        }
        return null;
      };
      const found = find(document, [], 0);
      if (found) {
        el = found.el;
        chain.push(...found.frames);
      }
    }
  }
  if (!el) {
    if (mode === "locate") return { err: "未找到匹配元素：" + sel };
    return { missing: true, occluded: true, reason: "未找到匹配元素：" + sel };
  }

  // Into view: frames lying wholly outside, then the element.
  let scrolled = false;
  const into = (e) => {
    try { e.scrollIntoView({ block: "center", inline: "center", behavior: "instant" }); scrolled = true; } catch (x) {}
  };
  for (const fr of chain) {
    try {
      const r = fr.getBoundingClientRect(), ws = winSize(winOf(fr));
      if (r.bottom <= 0 || r.top >= ws.h || r.right <= 0 || r.left >= ws.w) into(fr);
    } catch (e) {}
  }
  try {
    const r = el.getBoundingClientRect(), ws = winSize(winOf(el));
    if (r.top < 0 || r.bottom > ws.h || r.left < 0 || r.right > ws.w) into(el);
  } catch (e) {}
  if (scrolled) {
    await new Promise((done) => {
      const timer = setTimeout(done, 50);
      try {
        requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(timer); done(); }));
      } catch (e) {}
    });
  }

  for (const fr of chain) {
    if (!visible(fr)) {
      if (mode === "locate") return { err: "目标所在 iframe 不可见或尺寸为 0：" + sel };
      return { missing: true, occluded: true, reason: "目标元素不可见：" + sel };
    }
  }
  if (!visible(el)) {
    if (mode === "locate") return { err: "目标元素不可见或尺寸为 0：" + sel };
    return { missing: true, occluded: true, reason: "目标元素不可见：" + sel };
  }
  let ox = 0, oy = 0;
  for (const fr of chain) {
    const r = fr.getBoundingClientRect(), ins = inset(fr);
    ox += r.left + ins.x;
    oy += r.top + ins.y;
  }
  const box = el.getBoundingClientRect();
  const px = round(ox + box.left + box.width / 2), py = round(oy + box.top + box.height / 2);
  const label = labelOf(el);
  if (mode === "locate" || ignoreOcc) return { ok: true, x: px, y: py, label };

  const { hit } = deepHit(px, py);
  if (!hit) return { occluded: true, overlay: false, blocker: "视口外区域", x: px, y: py, label };
  const inside = (h) => {
    for (let cur = h, i = 0; cur && i < 200; cur = cur.parentNode || cur.host, i++) if (cur === el) return true;
    return false;
  };
  let labelled = false;
  try { labelled = Array.from(el.labels || []).some((l) => l === hit || l.contains(hit)); } catch (e) {}
  if (inside(hit) || labelled) return { ok: true, x: px, y: py, label };
  return { occluded: true, overlay: isOverlay(hit, true), blocker: describe(hit), x: px, y: py, label };
}
