// The remote browser view's rules without the page: what an address bar
// entry opens, tab titles and site names, the site badge, the service's
// status as the view keeps it, tabs grouped by session, the dismissed
// sessions of the automatic opening, the viewport the managed browser is
// asked for and when a new one is worth sending, and the profile-aware
// addresses of the live-view endpoints.

// Text that is no address is searched here.
export const WEB_SEARCH_URL = 'https://www.bing.com/search?q=';
// Detail pages of the Chrome Web Store, whose install prompt opens in the
// host's own window.
export const WEB_STORE_HOSTS = ['chromewebstore.google.com', 'chrome.google.com'];
export const DEFAULT_PROFILE = 'default';
export const DISMISSED_MAX = 64;

const rnd36 = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join('');
export const newClientId = (now = Date.now()) => `bcli_${now.toString(36)}_${rnd36(8)}`;
let streamSeq = 0;
export const newStreamId = (now = Date.now()) => `bstr_${now.toString(36)}_${(++streamSeq).toString(36)}_${rnd36(6)}`;

// ---- the address bar ----

const IPV4 = /^(?:\d{1,3}\.){3}\d{1,3}$/;
const HOSTPORT = /^([^/:?#\s]+)(:\d{1,5})?([/?#].*)?$/;
const LABEL = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/i;

export function resolveStartInput(text, searchUrl = WEB_SEARCH_URL) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  if (/^https?:\/\//i.test(t)) return t;
  if (!/\s/.test(t)) {
    const m = HOSTPORT.exec(t);
    if (m) {
      const host = m[1];
      if (host.toLowerCase() === 'localhost' || (IPV4.test(host) && host.split('.').every((n) => Number(n) <= 255))) return `http://${t}`;
      const labels = host.split('.');
      if (labels.length >= 2 && labels.every((l) => LABEL.test(l)) && /^[a-z]{2,}$/i.test(labels[labels.length - 1])) return `https://${t}`;
    }
  }
  return `${searchUrl}${encodeURIComponent(t)}`;
}

export const isHttpUrl = (u) => /^https?:\/\//i.test(String(u ?? ''));
export const isBlankTabUrl = (u) => !u || u === 'about:blank';

export function hostOfUrl(u) {
  try { return new URL(u).hostname; } catch { return ''; }
}
export const cleanHost = (u) => hostOfUrl(u).replace(/^www\./i, '');

export function isWebStoreDetail(u) {
  try {
    const x = new URL(u);
    return WEB_STORE_HOSTS.includes(x.hostname) && /\/(detail|webstore\/detail)\//.test(x.pathname);
  } catch { return false; }
}

// ---- tab titles, site names and badges ----

// A blank tab is titled with its address by the browser: it has no title of its own.
export const isBlankTitle = (title) => isBlankTabUrl(String(title ?? '').replace(/^[\s🐴]+/u, '').trim());

export function cleanTabTitle(title) {
  const t = String(title ?? '').replace(/^[\s🐴]+/u, '').trim();
  return isBlankTitle(t) ? '新标签页' : t;
}

const looksLikeUrl = (t) => /^[a-z]+:\/\//i.test(t) || /^[\w-]+(\.[\w-]+)+(:\d+)?(\/|$)/.test(t);

export function shortSiteName(title, url) {
  const t = String(title ?? '').replace(/^[\s🐴]+/u, '').trim();
  if (t && !looksLikeUrl(t) && !isBlankTitle(t)) {
    const parts = t.split(/\s*(?:[-–—|·.:]|\/\/)\s*/).map((p) => p.trim()).filter(Boolean);
    let pick = parts[0] || t;
    if (parts.length > 1) {
      const last = parts[parts.length - 1];
      if ([...last].length >= 2 && [...last].length <= 12 && [...parts[0]].length > 14) pick = last;
    }
    return [...pick].slice(0, 16).join('');
  }
  const host = cleanHost(url);
  if (!host) return '网站';
  if (IPV4.test(host)) return host;
  const first = host.split('.')[0];
  return first ? first[0].toUpperCase() + first.slice(1) : '网站';
}

export const BADGE_COLOURS = 6;
export function siteBadge(url) {
  const host = cleanHost(url);
  const m = /[a-z0-9]/i.exec(host);
  const letter = m ? m[0].toUpperCase() : 'W';
  let hash = 0;
  for (const ch of host) hash = (hash * 31 + ch.codePointAt(0)) | 0;
  return { letter, colour: Math.abs(hash) % BADGE_COLOURS };
}

// ---- the status ----

const STATUS_DEFAULTS = {
  connected: false, profileId: DEFAULT_PROFILE, profileName: '默认', mode: 'managed', hostOs: 'macos', activeTargetId: '',
  activeUrl: '', activeTitle: '', canGoBack: false, canGoForward: false, tabs: [], lastTabs: [], lastTabCount: 0,
  frequentSites: [], sessions: [], agentSessions: [], agentControlled: false, agentControlCount: 0, viewportWidth: 0,
  viewportHeight: 0, streamSupported: true, streamUnsupportedReason: '', screenRecordingPermission: 'unknown',
  screenLocked: false, streamActive: false, streamSubscribers: 0, dialog: null, lastError: '', managedRunning: false,
};

export function normalizeStatus(raw) {
  const s = { ...STATUS_DEFAULTS, ...(raw && typeof raw === 'object' ? raw : {}) };
  s.tabs = Array.isArray(s.tabs) ? s.tabs.filter((t) => t && t.id) : [];
  s.lastTabs = (Array.isArray(s.lastTabs) ? s.lastTabs : []).filter((t) => isHttpUrl(t?.url));
  s.frequentSites = (Array.isArray(s.frequentSites) ? s.frequentSites : []).filter((t) => isHttpUrl(t?.url));
  const agents = raw?.agentSessions ?? raw?.agentSessionIds;
  s.agentSessions = Array.isArray(agents) ? agents.map(String).filter(Boolean) : [];
  s.sessions = Array.isArray(s.sessions) ? s.sessions : [];
  s.agentControlled = s.agentSessions.length > 0;
  s.profileId = String(s.profileId || DEFAULT_PROFILE);
  return s;
}

// The host's screen-recording permission is refused: no picture until it is given.
export const permissionDenied = (st) => st?.screenRecordingPermission === 'denied';
// The view's event stream and picture run while it shows and while it floats.
export const viewRunning = (v) => !!(v?.open || v?.pipActive);

// A status (or an event of one) for the profile the view shows.
export const statusForProfile = (raw, profile) => String(raw?.profileId || DEFAULT_PROFILE) === String(profile || DEFAULT_PROFILE);

export const MANUAL_GROUP = 'manual';

// Groups in order of first appearance, the tabs opened by hand last.
export function groupTabs(tabs, sessions = []) {
  const titles = new Map((sessions || []).map((s) => [String(s.id ?? s.sessionId ?? ''), s]));
  const groups = new Map();
  for (const t of tabs || []) {
    const key = t.sessionId ? `session:${t.sessionId}` : MANUAL_GROUP;
    let g = groups.get(key);
    if (!g) {
      const s = titles.get(String(t.sessionId || ''));
      g = { key, sessionId: t.sessionId || '', title: key === MANUAL_GROUP ? '手动打开' : t.sessionTitle || s?.title || '会话',
        provider: t.modelProvider || s?.modelProvider || '', tabs: [], agentActive: false };
      groups.set(key, g);
    }
    g.tabs.push(t);
    if (t.agentActive) g.agentActive = true;
  }
  const list = [...groups.values()];
  return [...list.filter((g) => g.key !== MANUAL_GROUP), ...list.filter((g) => g.key === MANUAL_GROUP)];
}

// The tab to show for a session the view opened for by itself.
export function sessionTab(tabs, sessionId) {
  const mine = (tabs || []).filter((t) => t.sessionId === sessionId);
  if (!mine.length) return null;
  return mine.find((t) => t.agentActive && t.active) || [...mine].reverse().find((t) => t.agentActive)
    || mine.find((t) => t.active) || mine[mine.length - 1];
}

// ---- dismissed sessions ----

export function addDismissed(list, id) {
  if (!id) return list;
  const next = (list || []).filter((x) => x !== id);
  next.push(id);
  return next.slice(-DISMISSED_MAX);
}
export const removeDismissed = (list, ids) => (list || []).filter((x) => !ids.includes(x));
export function parseDismissed(text) {
  try {
    const v = JSON.parse(text || '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string').slice(-DISMISSED_MAX) : [];
  } catch { return []; }
}

// ---- viewport ----

export const VIEWPORT_PRESETS = { desktop: { width: 1280, height: 800, mobile: false }, mobile: { width: 390, height: 844, mobile: true } };
const quarter = (x) => Math.round(x * 4) / 4;
const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));

export const normalizeScreenDpr = (dpr) => clamp(quarter(Number(dpr) || 1), 1, 3);

// The pixel ratio for a viewport shown shrunk into the stage: what the stage
// really draws, at most the screen's, in quarter steps; with `even`, the
// quarter step nearest to it at which both sides are even device pixels.
export function computeShrinkAlignedDpr({ width, height, stageW, stageH, zoom = 1, screenDpr = 1, even = false } = {}) {
  const screen = Math.max(1, Number(screenDpr) || 1);
  if (!(width > 0 && height > 0 && stageW > 0 && stageH > 0)) return Math.min(2, screen);
  const fit = Math.min(stageW / width, stageH / height);
  const raw = clamp(fit * Math.max(1, zoom) * screen, 1, screen);
  const q = clamp(quarter(raw), 1, screen);
  if (!even) return q;
  const ok = (r) => Number.isInteger(width * r) && Number.isInteger(height * r) && (width * r) % 2 === 0 && (height * r) % 2 === 0;
  let best = null;
  for (let r = 1; r <= screen + 1e-9; r += 0.25) {
    if (!ok(r)) continue;
    const d = Math.abs(r - raw);
    if (best === null || d < best.d - 1e-9 || (Math.abs(d - best.d) <= 1e-9 && r > best.r)) best = { r, d };
  }
  return best ? best.r : q;
}

// The logical size lowered by up to 7 pixels to one that is an even whole
// number of device pixels.
export function alignEven(size, dpr) {
  const s = Math.max(320, Math.floor(size));
  for (let k = 0; k <= 7; k++) { const d = (s - k) * dpr; if (s - k >= 320 && Number.isInteger(d) && d % 2 === 0) return s - k; }
  for (let k = 0; k <= 7; k++) { if (s - k >= 320 && Math.floor((s - k) * dpr) % 2 === 0) return s - k; }
  return s;
}

const DIRECT_MODES = new Set(['局域网直连', '点对点直连', 'p2p']);
export function resolveBrowserQualityProfile(preset, streamMode, streamProfile) {
  if (preset === 'original') return 'direct';
  if (preset === 'hd') return 'relay';
  const m = String(streamMode || '');
  return DIRECT_MODES.has(m.toLowerCase() === 'p2p' ? 'p2p' : m) || streamProfile !== 'relay' ? 'direct' : 'relay';
}

// {width, height, dpr, mobile, preserveLock}
export function resolveBrowserViewportSpec({ mode = 'auto', lock = null, stageW, stageH, screenDpr = 1, phone = false, quality = 'direct', zoom = 1 } = {}) {
  if (mode === 'desktop' || mode === 'mobile') {
    const p = VIEWPORT_PRESETS[mode];
    return { width: p.width, height: p.height, mobile: p.mobile, preserveLock: false,
      dpr: computeShrinkAlignedDpr({ width: p.width, height: p.height, stageW, stageH, zoom, screenDpr, even: true }) };
  }
  if (lock && lock.width > 0 && lock.height > 0) {
    return { width: lock.width, height: lock.height, mobile: !!lock.mobile, preserveLock: true,
      dpr: computeShrinkAlignedDpr({ width: lock.width, height: lock.height, stageW, stageH, zoom, screenDpr, even: true }) };
  }
  let dpr = normalizeScreenDpr(screenDpr);
  if (phone && quality === 'relay') dpr = Math.min(dpr, 2);
  const w0 = Math.max(320, Math.floor(stageW || 0));
  const h0 = Math.max(320, Math.floor(stageH || 0));
  if (phone && quality !== 'relay') while (dpr > 1 && Math.max(w0, h0) * dpr > 2880) dpr -= 0.25;
  return { width: alignEven(w0, dpr), height: alignEven(h0, dpr), dpr, mobile: phone, preserveLock: false };
}

export const viewportSyncKey = ({ slot, profile, width, height, dpr, mobile, preserveLock }) =>
  [slot, profile || DEFAULT_PROFILE, width, height, dpr, mobile ? 1 : 0, preserveLock ? 1 : 0].join('|');

// Whether a new desired viewport is worth a request, given the last one sent.
export function shouldSendViewport(next, last, { auto = true, locked = false } = {}) {
  if (!last) return true;
  if (viewportSyncKey(next) === last.key) return false;
  if (auto && !locked && Math.abs(next.width - last.width) < 16 && Math.abs(next.height - last.height) < 16
    && Math.abs(next.dpr - last.dpr) <= 0.05 && !!next.mobile === !!last.mobile) return false;
  return true;
}

// Whether the on-screen keyboard shrinks the stage (then the viewport keeps
// the full size and the picture is fitted instead).
export function keyboardShrinks({ full, now, focused = false, keyboard = false } = {}) {
  if (!full || !now || !(focused || keyboard)) return false;
  const limit = focused ? 40 : 72;
  if (Math.abs(full.w - now.w) <= 6 && full.h - now.h > limit) return true;
  const landscape = full.w > full.h;
  return landscape && Math.abs(full.h - now.h) <= 6 && full.w - now.w > limit;
}

// ---- the agent cursor's idle rule ----

export const CURSOR_IDLE_MS = 4600;
export const CURSOR_HOLD_MAX_MS = 8000;
export const CURSOR_RECHECK_MS = 800;
// 'show', 'hide' or 'hold' (busy session: test again later).
export function cursorIdleAction(sinceMove, sessionBusy) {
  if (sinceMove < CURSOR_IDLE_MS) return 'show';
  if (sessionBusy && sinceMove < CURSOR_HOLD_MAX_MS) return 'hold';
  return 'hide';
}

// ---- addresses and bodies for a profile ----

const withProfile = (params, profile) => {
  const q = new URLSearchParams(params);
  if (profile && profile !== DEFAULT_PROFILE) q.set('profile', profile);
  return q.toString();
};
export const profiledBody = (body, profile) => (profile && profile !== DEFAULT_PROFILE ? { ...body, profile } : { ...body });
export const profiledEventsUrl = (slot, clientId, profile) => `/h/${slot}/api/browser/events?${withProfile({ clientId }, profile)}`;
export const profiledStreamUrl = (slot, params, profile) => `/h/${slot}/api/browser/stream?${withProfile(params, profile)}`;
export const profiledSharpFrameUrl = (slot, params, profile) => `/h/${slot}/api/browser/sharp-frame?${withProfile(params, profile)}`;
export const isDirectBrowserStream = (profile) => profile !== 'relay';

// ---- site icons ----

// The service's cached icon of a page's site; none for other schemes.
export function faviconUrl(slot, pageUrl) {
  if (!isHttpUrl(pageUrl)) return '';
  try { return `/h/${slot}/api/browser/favicon?origin=${encodeURIComponent(new URL(pageUrl).origin)}`; } catch { return ''; }
}

// ---- automatic opening ----

// Whether the view opens by itself for the focused session `sid` on its host
// `slot`: an agent of that session controls a browser there (`agents`: the
// sessions that do), it was not shown yet in this activity period nor
// dismissed, the screen has room for a side pane, and the view is not busy
// closing or showing another host full screen. 'open', 'mark' (already open
// on that host: only remembered as shown) or ''.
export function autoOpenDecision({ sid, slot, agents, dismissed = [], shown, wide = true, popout = false, closing = false,
  open = false, openSlot = 0, fullscreen = false } = {}) {
  if (!sid || !slot || !agents?.has?.(sid) || shown?.has?.(sid) || dismissed.includes(sid)) return '';
  if (!wide || popout || closing) return '';
  if (open && openSlot === slot) return 'mark';
  if (open && fullscreen) return '';
  return 'open';
}

// A pane's globe button: "online" when a tab of the pane's session is open
// in the browser of its host (or the floating picture shows that host),
// "agent" when an agent of that session controls it, "active" when the view
// shows that host. `summary` is the view's live status for the host it
// shows, else the host's overview summary.
export function browserButtonState({ sid = '', slot = 0, summary = null, viewSlot = 0, open = false, pip = false } = {}) {
  const ids = (v) => (Array.isArray(v) ? v.map((x) => (x && typeof x === 'object' ? String(x.id ?? x.sessionId ?? '') : String(x))) : []);
  const here = !!slot && slot === viewSlot;
  const live = !!summary && summary.connected !== false;
  const agent = !!sid && live && ids(summary.agentSessions).includes(sid);
  const online = agent || (!!sid && live && ids(summary.sessions).includes(sid)) || (pip && here);
  return { online, agent, active: open && here, title: agent ? '浏览器 Agent 操作中' : online ? '浏览器 已连接' : '浏览器' };
}

// A session leaves the shown set once no agent of it controls a browser, so
// its next activity opens the view again.
export function pruneShown(shown, active) {
  for (const id of [...shown]) if (!active.has(id)) shown.delete(id);
  return shown;
}

// ---- tab thumbnails ----

export const THUMB_EVERY_MS = 1500;
export const THUMB_MAX = 24;
export const THUMB_WIDTH = 320;

// Pictures of tabs taken from the live canvas: at most one a tab every
// 1500 ms unless forced, the 24 newest kept, closed tabs forgotten. `snap()`
// makes the picture (a data address), `now()` the clock.
export function createThumbStore({ snap, now = () => Date.now(), every = THUMB_EVERY_MS, max = THUMB_MAX } = {}) {
  const pics = new Map();
  let last = -Infinity;
  return {
    capture(tabId, { force = false } = {}) {
      if (!tabId) return false;
      const t = now();
      if (!force && t - last < every) return false;
      const pic = snap();
      if (!pic) return false;
      last = t;
      pics.delete(tabId);
      pics.set(tabId, pic);
      while (pics.size > max) pics.delete(pics.keys().next().value);
      return true;
    },
    get: (tabId) => pics.get(tabId) || '',
    keep(ids) { const live = new Set(ids); for (const id of [...pics.keys()]) if (!live.has(id)) pics.delete(id); },
    clear() { pics.clear(); last = -Infinity; },
    get size() { return pics.size; },
  };
}

// ---- the side pane's width ----

// A saved width counts when it is 360..1400 pixels.
export function parseBrowserWidth(text) {
  const w = Number(text);
  return text != null && text !== '' && Number.isFinite(w) && w >= 360 && w <= 1400 ? Math.round(w) : 0;
}

// Dragged widths: 360 pixels at least (320 in a split view), the window less
// 360 at most (but never below 400).
export function clampDragWidth(px, { windowWidth, split = false } = {}) {
  const min = split ? 320 : 360;
  const max = Math.max(400, windowWidth - 360);
  return Math.round(Math.min(max, Math.max(min, px)));
}
