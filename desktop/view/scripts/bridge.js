// The page's side of the shell, added to every top document of the page's
// origin before the page's own scripts. Every frame sees the `vesk` message
// handler and messages name no sender, so each message starts with a token
// that only this closure knows.
(function () {
  'use strict';
  const remote = /*REMOTE*/false;
  const values = /*VALUES*/{};
  const allowedOrigin = /*ORIGIN*/'';
  const token = /*TOKEN*/'';
  if (window.top !== window) return;
  // A document under a CSP sandbox keeps its address's origin in
  // `location` but is of an opaque origin ("null" in `self.origin`); a
  // blob: document has the page's origin but is no page of the service's,
  // and the shell answers none of its messages.
  if (allowedOrigin && (window.location.origin !== allowedOrigin || self.origin !== allowedOrigin ||
      !window.location.href.startsWith(allowedOrigin + '/'))) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vesk;
  if (!handler) return;
  const stringify = JSON.stringify.bind(JSON);
  const parse = JSON.parse.bind(JSON);
  const post = (m) => handler.postMessage(token + ':' + stringify(m));

  const pending = new Map();
  let seq = 0;
  const ask = (act, more) => new Promise((resolve, reject) => {
    const id = ++seq;
    pending.set(id, { resolve, reject });
    post(Object.assign({}, more, { act, id }));
  });
  Object.defineProperty(window, '__veskReply', {
    writable: false,
    configurable: false,
    value(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(new Error(value ? String(value) : '操作失败'));
    },
  });

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const o = Object.assign({}, values);
  o.setTheme = (t) => post({ act: 'setTheme', theme: text(t) });
  o.setZoomable = (on) => post({ act: 'setZoomable', on: on === true });
  o.openWindow = (url) => ask('openWindow', { url: text(url) });
  o.focusPopout = (sid) => ask('focusPopout', { sid: text(sid) });
  o.setPopoutSessions = (sids) => post({ act: 'setPopoutSessions', sids: Array.isArray(sids) ? sids.map(String) : [] });
  if (!remote) {
    o.pairCode = () => ask('pairCode');
    o.pairInfo = () => ask('pairInfo');
    o.copyPairInfo = () => ask('copyPairInfo');
    o.pickFiles = () => ask('pickFiles').then((t) => parse(t));
    o.pickFolder = (dir) => ask('pickFolder', typeof dir === 'string' && dir ? { dir } : {});
    o.clipboardFiles = () => ask('clipboardFiles').then((t) => parse(t));
    o.readAttachFile = (path, offset, length, maxBytes) =>
      ask('readAttachFile', { path: text(path), offset: num(offset), length: num(length), maxBytes: num(maxBytes) });
    o.attachPicture = (path) => ask('attachPicture', { path: text(path) });
  }
  o.drag = () => post({ act: 'winDrag' });
  o.winDrag = () => post({ act: 'winDrag' });
  for (const act of ['winDblClick', 'winMinimize', 'winToggleMaximize', 'winClose']) o[act] = () => post({ act });
  Object.defineProperty(window, 'veskShell', { value: Object.freeze(o), writable: false, configurable: false });

  if (remote) return;

  // Files dragged over the window: the page hears where they hover, at most
  // once per 30 ms and only for moves of a pixel or more; the shell learns
  // of the drop and hands the files over itself.
  let depth = 0;
  let lastEmit = 0;
  let last = { x: NaN, y: NaN };
  let timer = null;
  let pendingPos = { x: NaN, y: NaN };
  // Set by the shell where GTK still believes the window elsewhere (one the
  // window manager placed and never moved): the page hears true places.
  let shift = { x: 0, y: 0 };
  const finite = (x, y) => Number.isFinite(x) && Number.isFinite(y);
  Object.defineProperty(window, '__veskDragShift', {
    value: (dx, dy) => { if (finite(dx, dy)) shift = { x: dx, y: dy }; }, writable: false, configurable: false });
  // WebKitGTK shows dragged files as their URI list until they are dropped.
  const hasFiles = (e) => {
    const dt = e.dataTransfer;
    if (!dt) return false;
    const types = Array.from(dt.types || []);
    return types.includes('Files') || types.includes('text/uri-list') || (dt.files && dt.files.length > 0);
  };
  const tell = (...args) => { if (typeof window.__veskDrag === 'function') window.__veskDrag(...args); };
  const cancelTimer = () => { if (timer !== null) { clearTimeout(timer); timer = null; } };
  const send = (x, y) => {
    lastEmit = Date.now();
    last = { x, y };
    if (finite(x, y)) tell(true, x - shift.x, y - shift.y); else tell(true);
  };
  const schedule = (x, y) => {
    if (!finite(x, y)) return;
    if (!finite(last.x, last.y)) { cancelTimer(); send(x, y); return; }
    if (Math.hypot(x - last.x, y - last.y) < 1) return;
    const elapsed = Date.now() - lastEmit;
    if (elapsed >= 30) { cancelTimer(); send(x, y); return; }
    pendingPos = { x, y };
    if (timer === null) {
      timer = setTimeout(() => {
        timer = null;
        if (depth > 0 && finite(pendingPos.x, pendingPos.y)) send(pendingPos.x, pendingPos.y);
      }, Math.max(5, 30 - elapsed));
    }
  };
  const resetTrack = () => {
    cancelTimer();
    lastEmit = 0;
    last = { x: NaN, y: NaN };
    pendingPos = { x: NaN, y: NaN };
  };
  const clearDrag = () => {
    resetTrack();
    if (depth > 0) { depth = 0; tell(false); }
  };
  window.addEventListener('dragenter', (e) => {
    if (!hasFiles(e) || e.defaultPrevented) return;
    e.preventDefault();
    depth += 1;
    if (depth === 1) { cancelTimer(); send(e.clientX, e.clientY); } else schedule(e.clientX, e.clientY);
  });
  window.addEventListener('dragover', (e) => {
    if (!hasFiles(e) || e.defaultPrevented) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    if (depth <= 0) depth = 1;
    schedule(e.clientX, e.clientY);
  });
  window.addEventListener('dragleave', (e) => {
    if (depth <= 0) return;
    const to = e.relatedTarget;
    if (to === null || !document.documentElement.contains(to)) { clearDrag(); return; }
    depth -= 1;
    if (depth <= 0) clearDrag();
  });
  window.addEventListener('dragend', clearDrag);
  window.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    if (e.defaultPrevented) { clearDrag(); return; }
    e.preventDefault();
    const x = e.clientX, y = e.clientY;
    resetTrack();
    depth = 0;
    tell(false);
    const m = { act: 'vesk-drop' };
    if (finite(x, y)) { m.x = x; m.y = y; }
    post(m);
  });
})();
