// The only module that touches a native shell's bridge object `veskShell`.
// A capability exists exactly when the member is a function; in a plain
// browser there is no bridge and every capability answers "not available".
export const currentShell = () => (typeof window !== 'undefined' && window.veskShell) || null;
const fn = (name) => typeof currentShell()?.[name] === 'function';
const invoke = (name, ...args) => currentShell()[name](...args);

export const shellKind = () => String(currentShell()?.kind ?? '').trim().toLowerCase();
export const shellVersion = () => String(currentShell()?.version ?? '');
export const shellDeviceName = () => String(currentShell()?.deviceName ?? '');
export const isAutoPair = () => currentShell()?.autoPair === true;
export const isMacShell = () => shellKind() === 'mac';
export const isWindowsShell = () => ['windows', 'win'].includes(shellKind());
export const isIosShell = () => shellKind() === 'ios';
export const isHarmonyShell = () => shellKind() === 'harmony';
export const isAndroidShell = () => shellKind() === 'android';
export const isMobileShell = () => isIosShell() || isHarmonyShell() || isAndroidShell();
export const isDesktopShell = () => ['mac', 'windows', 'win', 'linux', 'desktop'].includes(shellKind());

export const canPickFiles = () => fn('pickFiles');
export const canReadAttachFile = () => fn('readAttachFile');
export const canAttachPicture = () => fn('attachPicture');
export const canClipboardFiles = () => fn('clipboardFiles');
export const canNotify = () => fn('notify');
export const canPushToken = () => fn('pushToken');
export const canRemoteMode = () => fn('remoteMode');
export const canPickFolder = () => fn('pickFolder');
export const canPreview = () => fn('previewFile') || fn('preview');
// The previewer that reports its progress and says when it opened.
export const canPreviewProgress = () => fn('previewFile');
export const canSaveFile = () => fn('saveFile');
export const canShareFile = () => fn('shareFile');
export const canCopyText = () => fn('copyText');
export const canZoomControl = () => fn('setZoomable');
export const canSetZoom = () => fn('setZoom');
export const canOpenWindow = () => fn('openWindow');
export const canFocusPopout = () => fn('focusPopout');
export const canSyncPopoutSessions = () => fn('setPopoutSessions');
export const canOpenNetDiag = () => fn('openNetDiag');
export const canNetDiagReport = () => fn('netDiagReport');
export const canPairInfo = () => fn('pairInfo');
export const canTakePairInfo = () => fn('takePairInfo');
export const canScan = () => fn('scan');
export const canPasteInfo = () => fn('pasteInfo');
export const canSetTheme = () => fn('setTheme');
export const canNativeVoice = () => fn('startVoice') && fn('stopVoice');
export const canBiometricUnlock = () =>
  fn('biometricStatus') && fn('biometricSave') && fn('biometricUnlock') && fn('biometricClear');

// Roles of the page.
export const canPair = () => fn('pairCode');
export const canAutoPair = () => isAutoPair() && canPair();
export const isHostApp = () => canPair() && !isMobileShell();
export const canOpenLocal = isHostApp;
export const isLocalHost = (host) => isHostApp() && !!host?.up;
export const hasFernhopHere = (host) => isLocalHost(host) && !!host?.overview?.fernhopUpdate;

export const nativePickerLabel = () => (isMacShell() ? '访达' : isWindowsShell() ? '资源管理器' : '系统选择窗口');
export const revealFolderTitle = () =>
  (isMacShell() ? '在访达中打开' : isWindowsShell() ? '在资源管理器中打开' : '在文件管理器中打开');

const needs = (name) => {
  if (!fn(name)) throw new Error('当前环境不支持此操作');
};
const caller = (name) => (...args) => { needs(name); return invoke(name, ...args); };
export const callShellPickFiles = caller('pickFiles');
export const callShellReadAttachFile = caller('readAttachFile');
// The picture's address, whether the shell answers it as text or as an
// object holding it in `src`.
export async function callShellAttachPicture(path) {
  const r = await caller('attachPicture')(path);
  return typeof r === 'string' ? r : typeof r?.src === 'string' ? r.src : '';
}
export const callShellClipboardFiles = caller('clipboardFiles');
export const callShellNotify = caller('notify');
export const callShellPushToken = caller('pushToken');
export const callShellRemoteMode = caller('remoteMode');
export const callShellPickFolder = caller('pickFolder');
// The folder the shell's dialog gave (its answer is the path, or an object
// holding it), or null when cancelled; throws when no dialog opened.
export async function pickShellFolder(current) {
  const r = await callShellPickFolder(current || undefined);
  const p = typeof r === 'string' ? r : r?.path;
  return typeof p === 'string' && p ? p : null;
}
export const callShellPreview = (...args) => (fn('previewFile') ? invoke('previewFile', ...args) : caller('preview')(...args));
export const callShellSaveFile = caller('saveFile');
export const callShellShareFile = caller('shareFile');
export const callShellCopyText = caller('copyText');
export function callShellZoom(action) {
  if (!['in', 'out', 'reset'].includes(action) || !fn('setZoom')) return false;
  invoke('setZoom', action);
  return true;
}
export const callShellOpenWindow = caller('openWindow');
export const callShellFocusPopout = caller('focusPopout');
export const callShellSyncPopoutSessions = (ids) =>
  caller('setPopoutSessions')((Array.isArray(ids) ? ids : []).map(String).filter(Boolean));
export const callShellOpenNetDiag = caller('openNetDiag');
export const callShellNetDiagReport = caller('netDiagReport');
export const callShellPairCode = caller('pairCode');
export const callShellPairInfo = caller('pairInfo');
export const callShellCopyPairInfo = caller('copyPairInfo');
export const callShellTakePairInfo = caller('takePairInfo');
export const callShellPairAction = (kind) => caller(kind === 'scan' ? 'scan' : 'pasteInfo')();
export const callShellStartVoice = caller('startVoice');
export const callShellStopVoice = async () => { if (fn('stopVoice')) return invoke('stopVoice'); };
const parsed = (v) => { if (typeof v !== 'string') return v; try { return JSON.parse(v); } catch { return v; } };
export async function callShellBiometricStatus(hostId) {
  if (!fn('biometricStatus')) return { available: false };
  return parsed(await invoke('biometricStatus', hostId));
}
const NO_BIO = '当前设备不支持生物识别快捷解锁';
const text = (v) => (v === undefined || v === null ? '' : String(v));
// Callers give the host's id, name and password (as `name`/`secret` or
// `hostName`/`password`); the shell takes `hostId`, `hostName`, `password`
// and answers `ok`. True when the shell kept the password.
export async function callShellBiometricSave(opts = {}) {
  if (!fn('biometricSave')) throw new Error(NO_BIO);
  const o = { hostId: text(opts.hostId), hostName: text(opts.hostName ?? opts.name), password: text(opts.password ?? opts.secret) };
  if (opts.skipPrompt !== undefined) o.skipPrompt = !!opts.skipPrompt;
  const r = parsed(await invoke('biometricSave', o));
  return r === true || r?.ok === true;
}
// The stored password, or '' when the shell holds none.
export async function callShellBiometricUnlock(opts = {}) {
  if (!fn('biometricUnlock')) throw new Error(NO_BIO);
  const raw = await invoke('biometricUnlock', { hostId: text(opts.hostId), hostName: text(opts.hostName ?? opts.name) });
  // An answer in JSON text holds the record; any other text is the password
  // itself (even one that reads as a JSON number).
  const r = parsed(raw);
  if (r && typeof r === 'object') return text(r.password);
  return typeof raw === 'string' ? raw : '';
}
export async function callShellBiometricClear(hostId) {
  if (!fn('biometricClear')) return { ok: false };
  return parsed(await invoke('biometricClear', hostId));
}
export function notifyShellPairFailed(reason) {
  try { if (fn('pairFailed')) invoke('pairFailed', String(reason)); } catch { /* the shell's screen is optional */ }
}
export function setShellZoomable(on) { if (fn('setZoomable')) invoke('setZoomable', on === true); }
export function shellSetStatusBarLight(light) {
  try { if (fn('setStatusBarStyle')) invoke('setStatusBarStyle', light ? 'light' : 'auto'); } catch { /* optional */ }
}
export function shellHaptic(strong = false) {
  try {
    if (fn('haptic')) return invoke('haptic', strong);
    const wk = window.webkit?.messageHandlers?.veskHaptic;
    if (wk) return wk.postMessage({ strong });
    if (typeof window.Android?.haptic === 'function') return window.Android.haptic(strong);
    navigator.vibrate?.(strong ? 24 : 12);
  } catch { /* no vibration here */ }
}

// --- network state -----------------------------------------------------------
// The shell's last word on the network: its object's `networkOnline` until
// its first `vesknetwork` event, then the latest event.
let shellReport = null;
let requestOffline = false;
let lastOnline = null;
const netListeners = new Set();
export function isClientOnline() {
  if (!(shellReport ?? currentShell()?.networkOnline !== false)) return false;
  if (typeof navigator !== 'undefined' && navigator.onLine === false) return false;
  return !requestOffline;
}
function netChanged(force = false) {
  const now = isClientOnline();
  if (!force && now === lastOnline) return;
  lastOnline = now;
  for (const l of [...netListeners]) { try { l(now); } catch { /* isolated */ } }
}
export function markClientOffline(off = true) {
  requestOffline = !!off;
  netChanged();
}
export function onClientNetworkChange(l) { netListeners.add(l); return () => netListeners.delete(l); }
if (typeof window !== 'undefined' && window.addEventListener) {
  lastOnline = isClientOnline();
  window.addEventListener('vesknetwork', (e) => {
    shellReport = e.detail?.online !== false;
    if (e.detail?.online) { requestOffline = false; netChanged(true); } else netChanged();
  });
  window.addEventListener('online', () => { requestOffline = false; netChanged(true); });
  window.addEventListener('offline', () => netChanged());
}

// --- page callbacks --------------------------------------------------------
const setGlobal = (name, f) => { window[name] = f; };
export function registerShellDragHandlers({ drag, drop }) {
  setGlobal('__veskDrag', drag);
  setGlobal('__veskDrop', drop);
}
export const registerShellFrontHandler = (f) => setGlobal('__veskFront', f);
export const registerShellUpdateHandler = (f) => setGlobal('__veskUpdate', f);
export const registerShellPopoutSessionsHandler = (f) => setGlobal('__veskPopoutSessions', f);
export function registerShellShareHandler(f) { setGlobal('__veskReceiveShare', f); setGlobal('__veskIncomingShare', f); }
export function registerShellVoiceHandlers({ chunk, error }) {
  setGlobal('__veskVoiceChunk', chunk);
  setGlobal('__veskVoiceError', error);
}
export const registerShellPreviewFailedHandler = (f) => setGlobal('veskPreviewFailed', f);
export function registerShellBackHandler(back) {
  setGlobal('veskBack', () => !!back());
  setGlobal('veskEdgeBack', () => new Promise((resolve) => {
    setTimeout(() => {
      if (Date.now() - (window.veskEdgeAt || 0) <= 1000) resolve(true);
      else resolve(!!back());
    }, 120);
  }));
}
export function markShellEdgeHandled() { window.veskEdgeAt = Date.now(); }
let tipHandler = null;
let zoomHandler = null;
export const registerShellTipHandler = (f) => { tipHandler = f; };
export const registerShellZoomHandler = (f) => { zoomHandler = f; };
export async function takeIncomingShare() {
  try { return fn('takeIncomingShare') ? parsed(await invoke('takeIncomingShare')) : null; } catch { return null; }
}
export async function clearIncomingShare(id) {
  try { if (fn('clearIncomingShare')) await invoke('clearIncomingShare', id); } catch { /* ignored */ }
}
export function readShellConfig(name, fallback) {
  const v = typeof window !== 'undefined' ? window[name] : undefined;
  return v === undefined ? fallback : v;
}

// --- menu actions ----------------------------------------------------------
const byId = (id) => document.getElementById(id);
const clickShown = (id) => {
  const el = byId(id);
  if (!el || el.hidden || !el.offsetParent) return false;
  el.click();
  return true;
};
const closeSettings = () => { const s = byId('settings'); if (s && !s.hidden) byId('settingsClose')?.click(); };
const modKey = (key) => {
  const mac = /Mac/.test(navigator.platform || '');
  document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, metaKey: mac, ctrlKey: !mac }));
  return true;
};
export function dispatchShellMenuAction(action, payload) {
  switch (action) {
    case 'zoom': {
      const pct = Number(payload?.percent ?? payload);
      if (!Number.isFinite(pct) || pct <= 0) return false;
      if (zoomHandler) zoomHandler(pct); else tipHandler?.(`缩放 ${Math.round(pct)}%`);
      return true;
    }
    case 'openSettings': {
      const s = byId('settings');
      if (s && !s.hidden) return true;
      return clickShown('settingsBtn');
    }
    case 'newSession': closeSettings(); return clickShown('newSession');
    case 'searchSessions': {
      closeSettings();
      const app = byId('app');
      if (app?.classList.contains('side-shut')) app.classList.remove('side-shut');
      if (matchMedia('(max-width: 767px)').matches) app?.classList.add('menu');
      const s = byId('search');
      if (!s) return false;
      s.focus();
      s.select();
      return true;
    }
    case 'toggleFilesPane': closeSettings(); return clickShown('files');
    case 'toggleBrowser': closeSettings(); return clickShown('browserBtn');
    case 'findInSession': return modKey('f');
    case 'toggleSidebar': return clickShown('menu');
    case 'toggleSplit': return modKey('\\');
    default: return false;
  }
}
if (typeof window !== 'undefined' && !window.__veskMenuAction) window.__veskMenuAction = dispatchShellMenuAction;

// --- the Windows window frame ----------------------------------------------
export const WIN_DRAG_SKIP = 'a, button, input, textarea, select, label, summary, [role="button"], [contenteditable=""], [contenteditable="true"], [data-no-drag]';
const winAct = (member, act) => () => {
  if (fn(member)) return invoke(member);
  window.chrome?.webview?.postMessage?.({ act });
};
export const winDrag = winAct('winDrag', 'winDrag');
export const winDblClick = winAct('winDblClick', 'winDblClick');
export const winMinimize = winAct('winMinimize', 'winMinimize');
export const winToggleMaximize = winAct('winToggleMaximize', 'winToggleMaximize');
export const winClose = winAct('winClose', 'winClose');
export function shouldTriggerWinDrag(e) {
  if (e.button !== 0 || !(e.target instanceof Element)) return false;
  if (!e.target.closest('[data-app-drag]')) return false;
  return !e.target.closest(WIN_DRAG_SKIP);
}
// Drawn in 10 px boxes, the way the system draws its own caption buttons.
const WIN_DRAWINGS = {
  min: '<path d="M0 5.5h10"/>',
  max: '<rect x=".5" y=".5" width="9" height="9"/>',
  restore: '<path d="M2.5 2.5V.5h7v7h-2"/><rect x=".5" y="2.5" width="7" height="7"/>',
  close: '<path d="M.5.5l9 9M9.5.5l-9 9"/>',
};
const winDrawing = (name) => {
  const t = document.createElement('template');
  t.innerHTML = `<svg class="win-glyph win-glyph-${name}" viewBox="0 0 10 10" width="10" height="10" fill="none" stroke="currentColor" stroke-width="1" aria-hidden="true">${WIN_DRAWINGS[name]}</svg>`;
  return t.content.firstChild;
};
// Two presses within this time and distance are a double press; a press
// starts the move only once the pointer moves this far with the button held
// (a move begun at the press itself makes the window manager keep the
// pointer, and the second press of a double press never reaches the page).
const DOUBLE_MS = 500;
const DOUBLE_PX = 4;
const MOVE_PX = 3;
let chromeMounted = false;
export function mountWindowsChrome() {
  if (chromeMounted || !isWindowsShell() || !document.body) return;
  chromeMounted = true;
  let lastPress = null;
  let armed = null;
  document.addEventListener('pointerdown', (e) => {
    armed = null;
    if (!shouldTriggerWinDrag(e)) { lastPress = null; return; }
    const now = Date.now();
    const twice = e.detail === 2 || (lastPress && now - lastPress.t <= DOUBLE_MS
      && Math.abs(e.screenX - lastPress.x) <= DOUBLE_PX && Math.abs(e.screenY - lastPress.y) <= DOUBLE_PX);
    if (twice) { lastPress = null; winDblClick(); return; }
    lastPress = { t: now, x: e.screenX, y: e.screenY };
    armed = { x: e.screenX, y: e.screenY };
  });
  document.addEventListener('pointermove', (e) => {
    if (!armed) return;
    if (!(e.buttons & 1)) { armed = null; return; }
    if (Math.abs(e.screenX - armed.x) < MOVE_PX && Math.abs(e.screenY - armed.y) < MOVE_PX) return;
    armed = null;
    lastPress = null;
    winDrag();
  });
  document.addEventListener('pointerup', () => { armed = null; });
  const btn = (cls, label, act, ...drawings) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `win-btn ${cls}`;
    b.setAttribute('aria-label', label);
    b.dataset.tip = label;
    b.append(...drawings);
    b.addEventListener('click', act);
    return b;
  };
  const box = document.createElement('div');
  box.id = 'winControls';
  box.className = 'win-controls';
  box.setAttribute('role', 'group');
  box.setAttribute('aria-label', '窗口控制');
  box.dataset.noDrag = '';
  const max = btn('win-max-btn', '最大化', winToggleMaximize, winDrawing('max'), winDrawing('restore'));
  box.append(btn('win-min', '最小化', winMinimize, winDrawing('min')), max,
    btn('win-close', '关闭', winClose, winDrawing('close')));
  document.body.append(box);
  // Bars and pane heads that run under the controls (whichever panes reach
  // the top right corner: side panels, tool windows, the settings as a
  // page) make room for them.
  let fitQueued = false;
  const fitBars = () => {
    fitQueued = false;
    const edge = window.innerWidth - box.offsetWidth - 8;
    for (const bar of document.querySelectorAll('.bar, .pane-head, .bw-head, .settings-head')) {
      const r = bar.getBoundingClientRect();
      bar.classList.toggle('win-room', r.width > 0 && r.top < box.offsetHeight && r.right > edge);
    }
  };
  const queueFit = () => { if (!fitQueued) { fitQueued = true; requestAnimationFrame(fitBars); } };
  new MutationObserver(queueFit).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'style', 'hidden'] });
  window.addEventListener('resize', queueFit);
  queueFit();
  const label = (maxed) => { const t = maxed ? '还原' : '最大化'; max.setAttribute('aria-label', t); max.dataset.tip = t; };
  label(document.documentElement.classList.contains('win-max'));
  window.__veskWinMax = (maxed) => {
    document.documentElement.classList.toggle('win-max', !!maxed);
    label(!!maxed);
  };
}

// --- offline diagnosis -----------------------------------------------------
export function createRapidTapTrigger(onTrigger, { taps = 5, windowMs = 3000, now = () => Date.now() } = {}) {
  let times = [];
  return () => {
    const t = now();
    if (times.length && t < times[times.length - 1]) times = [];
    times = times.filter((x) => t - x <= windowMs);
    times.push(t);
    if (times.length >= taps) {
      times = [];
      onTrigger();
      return true;
    }
    return false;
  };
}
const diagTap = createRapidTapTrigger(() => { if (canOpenNetDiag()) callShellOpenNetDiag(); });
export const tapOfflineRetryForNetDiag = () => diagTap();
export function wireOfflineDiagTap(button) {
  // Taps on a disabled ("connecting") button still count.
  button.parentElement?.addEventListener('pointerup', (e) => {
    if (e.target === button || button.contains(e.target)) diagTap();
  }, true);
}
