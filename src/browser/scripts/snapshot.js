// The numbered snapshot: the page's title, address, viewport, a digest of
// its visible text and the interactive elements visible in the viewport,
// each with a label, its state and the point a click would hit. Lengths
// are UTF-16 units, but a cut never splits a surrogate pair.
(limit, scope) => {
  const SKIP = new Set(["html", "head", "body", "main", "script", "style", "meta", "link", "noscript", "br", "hr",
    "path", "circle", "rect", "line", "polygon", "polyline", "ellipse", "g", "defs", "use", "clippath", "mask",
    "lineargradient", "radialgradient", "stop", "symbol"]);
  const TIER1_TAGS = new Set(["button", "input", "textarea", "select", "summary"]);
  const TIER1_ROLES = new Set(["button", "link", "tab", "checkbox", "radio", "switch", "menuitem", "menuitemcheckbox",
    "menuitemradio", "textbox", "combobox", "option"]);
  const GENERIC = new Set(["icon", "icons", "btn", "button", "wrap", "wrapper", "box", "svg", "container", "hover",
    "sm", "md", "lg", "xs", "xl", "small", "medium", "large", "default", "primary", "secondary", "active", "disabled",
    "left", "right", "top", "bottom", "spin", "color", "size", "item", "inner", "outer", "area", "slot", "label",
    "text", "prefix", "suffix", "action", "actions", "trigger", "click", "clickable", "link", "gray", "grey", "blue",
    "red", "green", "dark", "light", "outline", "filled", "solid", "line", "regular", "bold", "base", "core", "ui"]);
  const LIB_PREFIX = /^(?:arco-icon|el-icon|ant-icon|anticon|lucide|icon)[-_]/i;
  const CLASS_ICON = /(?:^|\s)(?:arco-icon|el-icon|ant-icon|anticon|lucide|t-icon|semi-icon|v-icon|fa|ri|bi|mdi|icon)[-_]([a-z0-9][a-z0-9_-]*)/gi;

  const cut = (s, n) => {
    if (s.length <= n) return s;
    let end = n;
    const c = s.charCodeAt(end - 1);
    if (c >= 0xd800 && c <= 0xdbff) end--;
    return s.slice(0, end);
  };
  const clean = (s, n) => cut(String(s == null ? "" : s).replace(/\s+/g, " ").trim(), n);
  const round = (x) => Math.round(x * 10) / 10;

  const topWin = window;
  const topDoc = document;
  const vw = topWin.innerWidth || topDoc.documentElement.clientWidth || 1280;
  const vh = topWin.innerHeight || topDoc.documentElement.clientHeight || 840;
  const vArea = Math.max(1, vw * vh);

  const styleOf = (el, win) => {
    try { return win.getComputedStyle(el); } catch (e) { return null; }
  };
  const visibleStyle = (st) => !!st && st.display !== "none" && st.visibility !== "hidden" &&
    st.visibility !== "collapse" && parseFloat(st.opacity || "1") > 0.01;
  const intersect = (a, b) => ({
    left: Math.max(a.left, b.left), top: Math.max(a.top, b.top),
    right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom),
  });
  const big = (r) => r.right - r.left >= 2 && r.bottom - r.top >= 2;

  const cssEscape = (win, s) => {
    try { if (win.CSS && win.CSS.escape) return win.CSS.escape(s); } catch (e) { /* fall through */ }
    return String(s).replace(/[^\w-]/g, (ch) => "\\" + ch);
  };
  const uniqueID = (doc, win, el) => {
    if (!el.id) return "";
    try {
      const sel = "#" + cssEscape(win, el.id);
      return doc.querySelectorAll(sel).length === 1 ? sel : "";
    } catch (e) { return ""; }
  };
  const domPath = (el, doc, win) => {
    try {
      if (el.ownerDocument !== doc || !doc.documentElement.contains(el)) return "";
      const own = uniqueID(doc, win, el);
      if (own) return own;
      const parts = [];
      let cur = el;
      for (let i = 0; i < 8 && cur && cur !== doc.body && cur !== doc.documentElement; i++) {
        const id = uniqueID(doc, win, cur);
        if (id) { parts.unshift(id); break; }
        const tag = cur.tagName.toLowerCase();
        let n = 1;
        for (let s = cur.previousElementSibling; s; s = s.previousElementSibling) {
          if (s.tagName.toLowerCase() === tag) n++;
        }
        parts.unshift(tag + ":nth-of-type(" + n + ")");
        cur = cur.parentElement;
      }
      if (!parts.length) return "";
      if (!parts[0].startsWith("#")) parts.unshift("body");
      const path = parts.join(" > ");
      return doc.querySelector(path) === el ? path : "";
    } catch (e) { return ""; }
  };

  const textLines = (node) => {
    if (!node) return [];
    const raw = node.innerText != null ? node.innerText : (node.textContent || "");
    return String(raw).split(/\r?\n/).map((l) => l.replace(/\s+/g, " ").trim()).filter((l) => l);
  };

  const taken = new Set();
  const seenDocs = new Set([topDoc]);
  const candidates = [];
  const oversized = new Set();
  const textParts = [];

  const hasIcon = (el) => {
    const tag = el.tagName.toLowerCase();
    if (tag === "svg" || tag === "img") return true;
    try { return !!el.querySelector("svg, img, i, canvas, [class*='icon' i]"); } catch (e) { return false; }
  };
  const compactGraphic = (el, box) => {
    if (box.width > 140 || box.height > 140) return false;
    const tag = el.tagName.toLowerCase();
    if (tag === "svg" || tag === "img" || tag === "canvas") return true;
    try { return !!el.querySelector("svg, img, canvas"); } catch (e) { return false; }
  };
  const classToken = (cls) => {
    if (typeof cls !== "string" || !cls) return "";
    CLASS_ICON.lastIndex = 0;
    let m;
    while ((m = CLASS_ICON.exec(cls))) {
      const tok = m[1].toLowerCase().replace(/^[-_]+|[-_]+$/g, "");
      if (tok.length >= 2 && !GENERIC.has(tok)) return "icon:" + tok.slice(0, 40);
    }
    return "";
  };
  const classOf = (el) => (typeof el.className === "string" ? el.className : (el.getAttribute("class") || ""));
  const iconMeaning = (el) => {
    try {
      const title = el.querySelector("svg title");
      if (title) { const t = clean(title.textContent, 60); if (t) return t; }
      const use = el.querySelector("svg use");
      if (use) {
        let ref = (use.getAttribute("href") || use.getAttribute("xlink:href") || "");
        const hash = ref.lastIndexOf("#");
        ref = (hash >= 0 ? ref.slice(hash + 1) : ref).trim().replace(LIB_PREFIX, "").toLowerCase();
        if (ref && !GENERIC.has(ref)) return "icon:" + ref.slice(0, 40);
      }
      const own = clean(el.getAttribute("data-icon"), 40).toLowerCase();
      if (own) return "icon:" + own;
      const withIcon = el.querySelector("[data-icon]");
      if (withIcon) { const d = clean(withIcon.getAttribute("data-icon"), 40).toLowerCase(); if (d) return "icon:" + d; }
      const mine = classToken(classOf(el));
      if (mine) return mine;
      for (const d of el.querySelectorAll("svg, i, span, [class*='icon' i]")) {
        const t = classToken(classOf(d));
        if (t) return t;
      }
      for (const a of ["data-action", "data-testid", "name"]) {
        const v = clean(el.getAttribute(a), 48);
        if (v) return v;
      }
    } catch (e) { /* no meaning */ }
    return "";
  };
  const labelOf = (el, tag, type, aria) => {
    const rendered = clean(el.innerText != null ? el.innerText : el.textContent, 80);
    if (rendered) return rendered;
    if (aria) return aria;
    const tip = clean(el.getAttribute("data-tooltip") || el.getAttribute("data-title"), 80);
    if (tip) return tip;
    if (tag === "input" && (type === "submit" || type === "button" || type === "reset")) {
      const v = clean(el.value, 60);
      if (v) return v;
    }
    try {
      const d = el.querySelector("img[alt], svg[aria-label], [aria-label], [title]");
      if (d) {
        const v = clean(d.getAttribute("alt") || d.getAttribute("aria-label") || d.getAttribute("title"), 80);
        if (v) return v;
      }
    } catch (e) { /* none */ }
    return iconMeaning(el);
  };

  // The context of a frame's document, or null when it is not entered.
  const enterFrame = (el, ctx, st) => {
    const index = ctx.counter.n++;
    if (ctx.depth >= 8 || !visibleStyle(st)) return null;
    const r = el.getBoundingClientRect();
    if (r.width < 2 || r.height < 2) return null;
    const bl = parseFloat(st.borderLeftWidth) || 0, bt = parseFloat(st.borderTopWidth) || 0;
    const pl = parseFloat(st.paddingLeft) || 0, pt = parseFloat(st.paddingTop) || 0;
    const br = parseFloat(st.borderRightWidth) || 0, bb = parseFloat(st.borderBottomWidth) || 0;
    const pr = parseFloat(st.paddingRight) || 0, pb = parseFloat(st.paddingBottom) || 0;
    const left = ctx.ox + r.left + bl + pl, top = ctx.oy + r.top + bt + pt;
    const content = { left, top, right: ctx.ox + r.right - br - pr, bottom: ctx.oy + r.bottom - bb - pb };
    const clip = intersect(ctx.clip, content);
    if (!big(clip)) return null;
    let doc = null, win = null;
    try { doc = el.contentDocument; win = el.contentWindow; } catch (e) { doc = null; }
    if (!doc || !win || seenDocs.has(doc)) return null;
    seenDocs.add(doc);
    const step = domPath(el, ctx.doc, ctx.win) || "@idx:" + index;
    return { doc, win, ox: left, oy: top, clip, framePath: ctx.framePath.concat([step]), depth: ctx.depth + 1,
      counter: { n: 0 } };
  };

  const inspect = (el, ctx) => {
    if (taken.has(el)) return;
    const tag = el.tagName.toLowerCase();
    if (tag === "iframe" || tag === "frame") {
      taken.add(el);
      const sub = enterFrame(el, ctx, styleOf(el, ctx.win));
      if (sub) {
        if (sub.doc.body) for (const l of textLines(sub.doc.body)) textParts.push(l);
        walk(sub.doc, sub);
      }
      return;
    }
    if (SKIP.has(tag)) return;
    if (tag === "input" && String(el.type).toLowerCase() === "hidden") return;
    const st = styleOf(el, ctx.win);
    if (!visibleStyle(st)) return;
    const r = el.getBoundingClientRect();
    if (r.width < 2 || r.height < 2) return;
    const box = { left: r.left + ctx.ox, top: r.top + ctx.oy, right: r.right + ctx.ox, bottom: r.bottom + ctx.oy,
      width: r.width, height: r.height };
    const vis = intersect(box, ctx.clip);
    if (!big(vis)) return;

    const role = clean(el.getAttribute("role"), 32).toLowerCase();
    const type = tag === "input" ? clean(el.getAttribute("type") || "text", 24).toLowerCase() : "";
    const aria = clean(el.getAttribute("aria-label") || el.getAttribute("title"), 80);
    const ti = el.getAttribute("tabindex");
    const hasTab = ti != null && /^\s*[+-]?\d+\s*$/.test(ti) && parseInt(ti, 10) >= 0;
    const ce = el.getAttribute("contenteditable");
    const editable = ce === "" || ce === "true";
    const onclick = el.hasAttribute("onclick");
    const pointer = st.cursor === "pointer" && st.pointerEvents !== "none";
    const area = r.width * r.height;
    const small = area <= 0.65 * vArea;
    if (pointer && !small) oversized.add(el);

    let tier = 0;
    if ((tag === "a" && el.hasAttribute("href")) || TIER1_TAGS.has(tag) || (tag === "label" && el.hasAttribute("for")) ||
        TIER1_ROLES.has(role) || editable || hasTab) {
      tier = 1;
    } else if (role === "listitem") {
      tier = small ? 2 : 0;
    } else if (aria && st.pointerEvents !== "none" && small) {
      tier = (pointer || onclick || (r.width <= 160 && r.height <= 160 && hasIcon(el))) ? 2 : 0;
    } else if ((pointer || onclick) && small) {
      let inherited = false;
      const parent = el.parentElement;
      if (!onclick && parent && !oversized.has(parent)) {
        const ptag = parent.tagName.toLowerCase();
        const pst = styleOf(parent, ctx.win);
        inherited = ptag !== "body" && ptag !== "html" && ptag !== "main" && !!pst && pst.cursor === "pointer";
      }
      tier = inherited ? 0 : 3;
    }
    if (!tier) return;
    const label = labelOf(el, tag, type, aria);
    if (tier === 3 && !label && !compactGraphic(el, r)) return;
    const cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
    const inside = cx >= ctx.clip.left && cx <= ctx.clip.right && cy >= ctx.clip.top && cy <= ctx.clip.bottom;
    const px = inside ? cx : (vis.left + vis.right) / 2, py = inside ? cy : (vis.top + vis.bottom) / 2;
    taken.add(el);
    candidates.push({ el, doc: ctx.doc, win: ctx.win, framePath: ctx.framePath, tier, tag, role, type, aria, label,
      box, x: px, y: py, area });
  };

  const walk = (root, ctx) => {
    const all = root.querySelectorAll ? root.querySelectorAll("*") : [];
    for (const el of all) {
      if (el.shadowRoot) walk(el.shadowRoot, ctx);
      inspect(el, ctx);
    }
  };

  const topCtx = { doc: topDoc, win: topWin, ox: 0, oy: 0, clip: { left: 0, top: 0, right: vw, bottom: vh },
    framePath: [], depth: 0, counter: { n: 0 } };

  // The scope element and its context: in the top document first, else
  // through open shadow roots and same-origin frames.
  const findScope = (sel) => {
    const direct = topDoc.querySelector(sel);
    if (direct) return { el: direct, ctx: topCtx };
    const search = (root, ctx) => {
      for (const el of root.querySelectorAll("*")) {
        if (el.shadowRoot) {
          const hit = el.shadowRoot.querySelector(sel);
          if (hit) return { el: hit, ctx };
          const deeper = search(el.shadowRoot, ctx);
          if (deeper) return deeper;
        }
        const tag = el.tagName.toLowerCase();
        if (tag === "iframe" || tag === "frame") {
          const st = styleOf(el, ctx.win);
          const sub = enterFrame(el, ctx, st);
          if (!sub) continue;
          const hit = sub.doc.querySelector(sel);
          if (hit) return { el: hit, ctx: sub };
          const deeper = search(sub.doc, sub);
          if (deeper) return deeper;
        }
      }
      return null;
    };
    return search(topDoc, { ...topCtx, counter: { n: 0 } });
  };

  if (scope) {
    try { topDoc.querySelector(scope); } catch (e) {
      return { fatal: "CSS 选择器语法无效（--scope）：" + (e && e.message ? e.message : String(e)) };
    }
    const found = findScope(scope);
    if (!found) return { err: "未找到 --scope 匹配区域：" + scope };
    for (const l of textLines(found.el)) textParts.push(l);
    inspect(found.el, found.ctx);
    walk(found.el, found.ctx);
  } else {
    let main = null;
    for (const sel of ["dialog[open]", "[role=dialog]", "main", "[role=main]"]) {
      for (const node of topDoc.querySelectorAll(sel)) {
        const st = styleOf(node, topWin);
        const r = node.getBoundingClientRect();
        if (!visibleStyle(st) || r.width < 2 || r.height < 2) continue;
        if (clean(node.innerText, 40).length >= 12) { main = node; break; }
      }
      if (main) break;
    }
    for (const l of textLines(main || topDoc.body)) textParts.push(l);
    walk(topDoc, topCtx);
  }

  // Nesting: a candidate inside another decides which of the two keeps a number.
  const index = new Map(candidates.map((c, i) => [c.el, i]));
  const parentOf = (node) => {
    if (node.parentElement) return node.parentElement;
    const root = node.parentNode;
    return root && root.host ? root.host : null;
  };
  const nearest = candidates.map((c) => {
    for (let p = parentOf(c.el); p; p = parentOf(p)) {
      if (index.has(p)) return index.get(p);
    }
    return -1;
  });
  const children = new Array(candidates.length).fill(0);
  for (const a of nearest) if (a >= 0) children[a]++;
  const dropped = new Array(candidates.length).fill(false);
  candidates.forEach((c, i) => {
    const ai = nearest[i];
    if (ai < 0) return;
    const a = candidates[ai];
    if (c.tier === 1 && a.tier !== 1) {
      dropped[ai] = true;
    } else if (c.tier !== 1 && a.tier === 1) {
      dropped[i] = true;
    } else if (c.tier !== 1 && a.tier !== 1) {
      if (children[ai] >= 2 || a.role === "listitem" || c.tier < a.tier || (c.label && c.area < 0.75 * a.area)) {
        dropped[ai] = true;
      } else {
        dropped[i] = true;
      }
    } else {
      const near = Math.abs(c.box.left - a.box.left) <= 6 && Math.abs(c.box.top - a.box.top) <= 6 &&
        Math.abs(c.box.width - a.box.width) <= 12 && Math.abs(c.box.height - a.box.height) <= 12;
      if (near && (a.tag === "div" || a.tag === "span" || a.tag === "li")) dropped[ai] = true;
    }
  });

  // Position: two candidates on one spot share one number.
  const kept = [];
  candidates.forEach((c, i) => {
    if (dropped[i]) return;
    const j = kept.findIndex((k) => Math.abs(k.x - c.x) <= 4 && Math.abs(k.y - c.y) <= 4 &&
      Math.abs(k.box.width - c.box.width) <= 8 && Math.abs(k.box.height - c.box.height) <= 8);
    if (j < 0) { kept.push(c); return; }
    const k = kept[j];
    if (c.tier < k.tier || (c.tier === k.tier && c.label && !k.label)) kept[j] = c;
  });

  const tableContext = (el, label) => {
    try {
      const cell = el.closest("td, [role=cell], [role=gridcell]");
      if (!cell) return "";
      const row = cell.closest("tr, [role=row]");
      if (!row) return "";
      let cells = row.cells && row.cells.length ? Array.from(row.cells) :
        Array.from(row.querySelectorAll("td, th, [role=cell], [role=gridcell]"));
      const texts = [];
      for (const c of cells) {
        if (c === cell || texts.length >= 2) continue;
        const t = clean(c.innerText, 32);
        if (t && t !== label) texts.push(t);
      }
      let title = "";
      const table = row.closest("table, [role=table], [role=grid]");
      if (table) {
        let headers = [];
        const thead = table.querySelector("thead");
        if (thead && thead.rows && thead.rows.length) {
          headers = Array.from(thead.rows[thead.rows.length - 1].querySelectorAll("th, td"));
        } else {
          const first = table.rows && table.rows.length ? table.rows[0] : null;
          if (first && first !== row) headers = Array.from(first.querySelectorAll("th"));
          if (!headers.length) headers = Array.from(table.querySelectorAll("[role=columnheader]"));
        }
        const pos = cells.indexOf(cell);
        if (pos >= 0 && headers[pos]) title = clean(headers[pos].innerText, 24);
      }
      const parts = [];
      if (texts.length) parts.push("行: " + texts.join(" / "));
      if (title) parts.push("列: " + title);
      return parts.join(" | ");
    } catch (e) { return ""; }
  };

  const elements = kept.slice(0, limit).map((c, i) => {
    const el = c.el;
    const out = { index: i + 1, tag: c.tag };
    if (c.role) out.role = c.role;
    if (c.type) out.type = c.type;
    if (c.label) out.text = c.label;
    const context = tableContext(el, c.label);
    if (context) out.context = context;
    const ph = clean(el.placeholder != null && el.placeholder !== "" ? el.placeholder : el.getAttribute("placeholder"), 60);
    if (ph) out.placeholder = ph;
    if ((c.tag === "input" && !["password", "submit", "button", "reset"].includes(c.type)) || c.tag === "textarea" ||
        c.tag === "select") {
      const v = clean(el.value, 60);
      if (v) out.value = v;
    }
    if (c.tag === "a") {
      const h = clean(el.getAttribute("href"), 100);
      if (h) out.href = h;
    }
    if (el.disabled === true || el.getAttribute("aria-disabled") === "true") out.disabled = true;
    if (c.tag === "input" && (c.type === "checkbox" || c.type === "radio")) {
      out.checked = !!el.checked;
    } else if (el.hasAttribute("aria-checked")) {
      out.checked = el.getAttribute("aria-checked") === "true";
    }
    if (el.hasAttribute("aria-expanded")) {
      out.expanded = el.getAttribute("aria-expanded") === "true";
    } else if (c.tag === "summary" && el.parentElement && el.parentElement.tagName.toLowerCase() === "details") {
      out.expanded = !!el.parentElement.open;
    }
    if (el.hasAttribute("aria-selected")) out.selected = el.getAttribute("aria-selected") === "true";
    out.x = round(c.x);
    out.y = round(c.y);
    out.width = round(c.box.width);
    out.height = round(c.box.height);
    out.domPath = domPath(el, c.doc, c.win);
    if (c.framePath.length) out.framePath = c.framePath;
    return out;
  });

  let text = textParts.join("\n");
  if (text.length > 1500) text = cut(text, 1500) + "…";
  return { title: clean(topDoc.title, 160), url: String(location.href || ""), viewport: [vw, vh], text, elements };
}
