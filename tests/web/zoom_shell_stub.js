// A desktop shell that zooms the page: `setZoom` steps the percentage by 10
// within 70..200 (reset: 100) and reports it back through the menu action
// "zoom", as the native side does. `__zoomAsked` records each request.
(function () {
  if (window.top !== window) return;
  let pct = 100;
  const asked = (window.__zoomAsked = []);
  const report = () => setTimeout(() => window.__veskMenuAction?.('zoom', { percent: pct }));
  const o = {
    kind: 'linux',
    version: '1.0.0-test',
    setZoom(action) {
      asked.push(action);
      if (action === 'in') pct = Math.min(200, pct + 10);
      else if (action === 'out') pct = Math.max(70, pct - 10);
      else pct = 100;
      report();
    },
  };
  // The test sets the zoom as if the shell's own shortcut changed it.
  window.__shellZoomTo = (p) => { pct = p; report(); };
  Object.defineProperty(window, 'veskShell', { value: Object.freeze(o), writable: false });
})();
