// The colour theme, applied before the first paint (a classic script in the
// head of both pages), and the pop-out marks of the window.
(function () {
  'use strict';
  var KEY = 'vesk.theme';
  var root = document.documentElement;
  var sys = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : { matches: false };
  var read = function () {
    try {
      var v = localStorage.getItem(KEY);
      return v === 'light' || v === 'dark' ? v : 'system';
    } catch (e) { return 'system'; }
  };
  var shown = null;
  var toldShell = null;
  var tellShell = function (choice) {
    var s = window.veskShell;
    if (!s || typeof s.setTheme !== 'function' || toldShell === choice) return false;
    toldShell = choice;
    try { s.setTheme(choice); } catch (e) { /* the shell's frame keeps its colour */ }
    return true;
  };
  var apply = function () {
    var choice = read();
    var dark = choice === 'dark' || (choice === 'system' && !!sys.matches);
    root.setAttribute('data-theme', dark ? 'dark' : 'light');
    var meta = document.querySelector('meta[name="theme-color"]');
    if (meta) meta.setAttribute('content', dark ? '#222226' : '#fcfcfc');
    tellShell(choice);
    if (shown !== null && shown !== dark) {
      try { window.dispatchEvent(new CustomEvent('vesktheme', { detail: { dark: dark, choice: choice } })); } catch (e) { /* old engine */ }
    }
    shown = dark;
  };
  apply();
  if (sys.addEventListener) sys.addEventListener('change', apply);
  window.addEventListener('storage', function (e) { if (e.key === KEY || e.key === null) apply(); });
  // The shell's object may appear only after the document loaded.
  document.addEventListener('DOMContentLoaded', function () { tellShell(read()); apply(); });
  Object.defineProperty(window, 'veskTheme', {
    value: Object.freeze({
      get: read,
      dark: function () { return shown === true; },
      set: function (choice) {
        try {
          if (choice === 'light' || choice === 'dark') localStorage.setItem(KEY, choice);
          else localStorage.removeItem(KEY);
        } catch (e) { /* storage refused: still shown for this page */ }
        apply();
      },
    }),
    writable: false,
  });

  var q;
  try { q = new URLSearchParams(location.search); } catch (e) { q = null; }
  var pop = q ? q.get('popout') : null;
  if (pop === '1') root.classList.add('popout');
  else if (pop === 'file') root.classList.add('file-popout');
  else if (pop === 'browser' || pop === 'computer' || pop === 'files') {
    root.classList.add('tool-popout');
    root.dataset.toolPopout = pop;
  }
  var s = window.veskShell;
  var mobile = s && /^(ios|android|harmony)$/.test(String(s.kind || '').trim().toLowerCase());
  var checked = false;
  try { checked = localStorage.getItem('vesk.checked') != null; } catch (e) { checked = true; }
  if (s && typeof s.pairCode === 'function' && !mobile && !checked && pop !== 'file' &&
      !root.classList.contains('tool-popout')) {
    root.classList.add('ob-pending');
  }
})();
