// A wait's page conditions: `sel` has a visible match (and where its
// centre lies, when in the viewport), `gone` has none, `text` is in the
// rendered text. Searches open shadow roots and readable frames; changes
// nothing.
(sel, gone, text) => {
  const round = (v) => Math.round(v * 10) / 10;
  const isFrame = (el) => !!el && !!el.tagName && /^i?frame$/i.test(el.tagName);
  const docOf = (fr) => {
    try { const d = fr.contentDocument; return d && d.documentElement ? d : null; } catch (e) { return null; }
  };
  const styleOf = (el) => {
    try { return ((el.ownerDocument && el.ownerDocument.defaultView) || window).getComputedStyle(el); }
    catch (e) { return null; }
  };
  const hidden = (st) => !st || st.display === "none" || st.visibility === "hidden" || st.visibility === "collapse";
  const up = (el) => el.parentElement || (el.parentNode && el.parentNode.host) || null;
  const shown = (el) => {
    try {
      if (!el.isConnected || hidden(styleOf(el))) return false;
      for (let cur = el, i = 0; cur && i <= 20; cur = up(cur), i++) {
        const st = styleOf(cur);
        if (hidden(st) || parseFloat(st.opacity) <= 0.01) return false;
      }
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0;
    } catch (e) { return false; }
  };
  const inset = (el) => {
    const st = styleOf(el);
    if (!st) return { x: 0, y: 0 };
    return { x: (parseFloat(st.borderLeftWidth) || 0) + (parseFloat(st.paddingLeft) || 0),
      y: (parseFloat(st.borderTopWidth) || 0) + (parseFloat(st.paddingTop) || 0) };
  };

  // Every readable document below the top one (8 frame levels at most),
  // with its frame chain and offset.
  const docs = [{ doc: document, chain: [], ox: 0, oy: 0 }];
  const seen = new Set([document]);
  const collect = (root, ctx, depth) => {
    let all = [];
    try { all = root.querySelectorAll("*"); } catch (e) { all = []; }
    for (const e of all) {
      if (e.shadowRoot) collect(e.shadowRoot, ctx, depth);
      if (!isFrame(e) || depth >= 8) continue;
      const d = docOf(e);
      if (!d || seen.has(d)) continue;
      seen.add(d);
      const r = e.getBoundingClientRect(), ins = inset(e);
      const sub = { doc: d, chain: ctx.chain.concat([e]), ox: ctx.ox + r.left + ins.x, oy: ctx.oy + r.top + ins.y };
      docs.push(sub);
      collect(d, sub, depth + 1);
    }
  };
  collect(document, docs[0], 0);

  // Matches in document order of each document, its shadow roots included.
  const matches = (s) => {
    const out = [];
    for (const ctx of docs) {
      const visit = (root) => {
        let list = [];
        try { list = root.querySelectorAll(s); } catch (e) { list = []; }
        for (const el of list) out.push({ el, ctx });
        let all = [];
        try { all = root.querySelectorAll("*"); } catch (e) { all = []; }
        for (const e of all) if (e.shadowRoot) visit(e.shadowRoot);
      };
      visit(ctx.doc);
    }
    return out;
  };
  const firstVisible = (s) => {
    for (const m of matches(s)) if (m.ctx.chain.every(shown) && shown(m.el)) return m;
    return null;
  };
  const syntax = (s) => {
    try { document.querySelector(s); return ""; } catch (e) { return String(e && e.message || e); }
  };

  let pos = null;
  if (sel) {
    const bad = syntax(sel);
    if (bad) return { fatal: "CSS 选择器语法无效（--selector）：" + bad };
    const m = firstVisible(sel);
    if (!m) return { ok: false, pending: "未出现可见元素：" + sel };
    const r = m.el.getBoundingClientRect();
    const cx = m.ctx.ox + r.left + r.width / 2, cy = m.ctx.oy + r.top + r.height / 2;
    const vw = window.innerWidth || document.documentElement.clientWidth || 1280;
    const vh = window.innerHeight || document.documentElement.clientHeight || 840;
    if (cx >= 0 && cy >= 0 && cx <= vw && cy <= vh) pos = { x: round(cx), y: round(cy) };
  }
  if (gone) {
    const bad = syntax(gone);
    if (bad) return { fatal: "CSS 选择器语法无效（--gone）：" + bad };
    if (firstVisible(gone)) return { ok: false, pending: "元素仍可见，尚未消失：" + gone };
  }
  if (text) {
    const textOf = (d) => {
      try { const root = d.body || d.documentElement; return root ? String(root.innerText || "") : ""; }
      catch (e) { return ""; }
    };
    const found = docs.some((ctx) => ctx.chain.every(shown) && textOf(ctx.doc).includes(text));
    if (!found) return { ok: false, pending: "页面尚未出现文本：" + text };
  }
  return pos ? { ok: true, hasPos: true, x: pos.x, y: pos.y } : { ok: true };
}
