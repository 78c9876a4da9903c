// The remote computer view's pure rules: the control state that colours its
// buttons and glow, the confirmation card's texts, the agent badge, status
// merging and phases, traffic figures, and the timing of display fits.

export const DEFAULT_STATUS = { supported: true, hostOs: 'macos', cursorShape: 'default', preventSleep: true };

// One source for button colours, the edge glow and the floating badge.
export function resolveComputerControlState({ status = null, overview = null, sseAuthoritative = false, shownHere = false, phase = '', now = Date.now() } = {}) {
  const ov = overview || {};
  if (!shownHere || !status) {
    return { pending: !!ov.pending, paused: !!ov.paused, controlled: !!(ov.controlled || ov.pending || ov.paused), streaming: !!ov.streamActive };
  }
  const pending = !!(status.pending || (!sseAuthoritative && ov.pending));
  const paused = !!(status.pause?.paused || (!sseAuthoritative && ov.paused));
  const controlled = pending || paused || leaseHeld(status.lease, now) || (!sseAuthoritative && !!ov.controlled);
  const streaming = !!status.streamActive || phase === 'live' || !!ov.streamActive;
  return { pending, paused, controlled, streaming };
}

// The lease the overview lent until the host's own status comes runs out
// after its 30 s; a host's real lease lasts as long as the host says.
const leaseHeld = (lease, now) => !!lease && !(lease.holder === 'overview' && Number(lease.expiresAt) <= now);

export const PROVISIONAL_LEASE_MS = 30000;

// What a freshly opened view shows before its host's first status: the
// overview's pending step and, while an agent works the host (with a pending
// step or without), a provisional lease in the agent session's name. Null
// when the overview tells of neither.
export function provisionalStatus(ov, now = Date.now()) {
  if (!ov || !(ov.pending || ov.controlled)) return null;
  return { ...ov, pending: ov.pending || null,
    lease: { holder: 'overview', sessionId: ov.sessionId || '', sessionTitle: ov.sessionTitle || '', acquiredAt: Number(ov.leaseAcquiredAt) || 0,
      expiresAt: now + PROVISIONAL_LEASE_MS } };
}

const REF = /@e\d+\b/g;
const LEAD_REF = /^\s*@e\d+\s*/;
const LEAD_TAG = /^\s*[[【(（][^\]】)）]*[\]】)）]\s*/;
const KEEP = /^(点击|输入|按键|执行|删除|发送|清空)/;

// The action line of a pending high-risk step.
export function confirmActionText(p = {}) {
  let raw = String(p.elementLabel || p.target || '');
  raw = raw.replace(LEAD_REF, '').replace(LEAD_TAG, '').trim();
  const action = String(p.action || '');
  if (!raw) return action === 'type' ? '输入并发送' : '执行操作';
  if (KEEP.test(raw) && raw.includes('「')) return raw;
  if (action === 'click') return `点击「${raw}」`;
  if (action === 'key') return `按下 ${raw}`;
  return raw;
}

export function confirmTitle(p = {}, { hostName = '', manyHosts = false } = {}) {
  const head = [manyHosts ? hostName : '', p.appName || '桌面应用'].filter(Boolean).join(' ');
  return `${head}：${confirmActionText(p)}`;
}

export function confirmHint(p = {}) {
  const reason = String(p.reason || '该操作执行后无法撤回').replace(/[。.]+$/, '');
  return `${reason}，请确认是否继续`;
}

// The agent's name on the cursor badge.
export function formatCleanAgentBadge(text) {
  let t = String(text ?? '').replace(REF, '').replace(/\(?\s*-?\d+(\.\d+)?\s*,\s*-?\d+(\.\d+)?\s*\)?/g, '').replace(/\s+/g, ' ').trim();
  if (!t) return 'Vesk';
  if (/\s/.test(t)) {
    if (t.length <= 22) return t;
    const words = t.split(' ');
    if (words.length === 1 || words[0].length > 24) return `${t.slice(0, 22)}…`;
    let out = '';
    for (const w of words) {
      const next = out ? `${out} ${w}` : w;
      if (next.length > 22) break;
      out = next;
    }
    // A first word too long for the cut keeps its first characters.
    return out ? `${out}…` : `${t.slice(0, 22)}…`;
  }
  if (t.length > 18) return `${t.slice(0, 17)}…`;
  return t;
}

export function computerStatusLabel(summary) {
  if (!summary) return '';
  if (summary.supported === false) return '暂不支持';
  if (summary.controlled) return '操作中';
  if (summary.streamActive) return '观看中';
  if (summary.helperRunning || summary.supported) return '已就绪';
  return '';
}

// The pane button's look for one host.
export function computerButtonState(ctl, { open = false, floating = false, sessionTitle = '', mode = '' } = {}) {
  const classes = [];
  if (ctl.pending || ctl.paused) classes.push('pending');
  if (ctl.controlled) classes.push('agent');
  if (ctl.streaming || floating) classes.push('online');
  if (open) classes.push('active');
  let title = '远程电脑';
  if (ctl.pending) title = '远程电脑：有高危操作等待确认';
  else if (ctl.paused) title = '远程电脑：检测到你的操作，已暂停';
  else if (ctl.controlled) title = sessionTitle ? `远程电脑：「${sessionTitle}」正在操作` : '远程电脑：正在操作';
  else if (ctl.streaming) title = '远程电脑：正在看屏';
  if (mode && ctl.streaming) title += `（${mode}）`;
  return { classes, title };
}

// One pane's computer button. `slot`: the host that pane's button stands
// for (its session's, else the one the view shows or would open on);
// `view`: the view's `open`, `pipActive`, `targetSlot` and `mode`;
// `owner`: the view is open for this pane; `control`: the control state of
// that host; `hidden`: the host is the page's own screen on a desktop, or
// the pane is an empty slot of a split.
export function computerPaneButton({ slot = 0, view = {}, owner = false, control = {}, sessionTitle = '', hidden = false } = {}) {
  const here = !!slot && slot === view.targetSlot;
  const st = computerButtonState(control, { open: !!view.open && owner, floating: !!view.pipActive && here, sessionTitle, mode: here ? view.mode || '' : '' });
  return { ...st, hidden };
}

// The phone's own pointer over the picture: the arrow always in pointer
// (trackpad) mode; in either mode an open hand while a long press is armed
// and a closed hand while dragging or holding the float left button; in
// direct mode nothing otherwise (the finger is the pointer).
export function resolveMobilePointerShape({ mode = 'direct', armed = false, dragging = false, floatLeftHeld = false } = {}) {
  if (dragging || floatLeftHeld) return 'grabbing';
  if (armed) return 'grab';
  return mode === 'trackpad' ? 'arrow' : '';
}

// Whether the status permits the live picture, and what the stage shows otherwise.
export function computerPhase(status, { probed = false } = {}) {
  if (!status) return { phase: 'connecting', message: '' };
  if (status.supported === false) return { phase: 'unsupported', message: status.unsupportedReason || '该电脑当前系统暂不支持电脑控制' };
  if (status.screenLocked) return { phase: 'locked', message: '目标电脑当前已锁屏或息屏，请解锁后再试' };
  if (!probed) return status.lastError ? { phase: 'error', message: status.lastError } : { phase: 'connecting', message: '' };
  const perms = status.permissions || {};
  if (perms.screenRecording === false || perms.accessibility === false) return { phase: 'permission', message: '请在目标电脑上开启系统权限后查看实时画面' };
  return { phase: 'live', message: '' };
}

export function isProbed(status, fromProbe = false) {
  if (!status) return false;
  if (typeof status.permissionsProbed === 'boolean') return status.permissionsProbed;
  return !!(status.helperMode || status.displays?.length || status.permissions?.screenRecording !== undefined || fromProbe);
}

// A probe reply that lands after newer live events keeps their live fields.
export function mergeIncomingStatus(prev, next, { fromProbe = false, liveEventsSinceRequest = 0 } = {}) {
  const merged = { ...DEFAULT_STATUS, ...next };
  if (fromProbe && prev && liveEventsSinceRequest > 0) {
    for (const k of ['lease', 'pending', 'pause', 'cursor']) merged[k] = prev[k];
  }
  return merged;
}

// The display shown: the virtual one in auto mode, else the chosen one while it exists.
export function chooseDisplay(status, chosen, mode = 'auto') {
  const vd = status?.virtualDisplay;
  if (mode === 'auto' && vd?.active && vd.displayId) return vd.displayId;
  const ids = (status?.displays || []).map((d) => d.id);
  if (chosen && ids.includes(chosen)) return chosen;
  return status?.activeDisplayId || ids[0] || 0;
}

// The display to show once the host answered a display request. A virtual
// display the host let go (after "native") is no choice any more, even while
// the reply or a late status still lists it: the physical one follows.
export function displayAfterReply(status, chosen, mode, before) {
  const vd = status?.virtualDisplay;
  const dropped = before?.active && before.displayId && !(vd?.active && vd.displayId === before.displayId) ? before.displayId : '';
  if (!dropped) return chooseDisplay(status, chosen, mode);
  const displays = (status?.displays || []).filter((d) => d.id !== dropped);
  const active = status?.activeDisplayId === dropped ? 0 : status?.activeDisplayId;
  return chooseDisplay({ ...status, displays, activeDisplayId: active }, chosen === dropped ? 0 : chosen, mode);
}

export function pauseRemainText(pause, now = Date.now()) {
  if (!pause?.autoStopAt) return '未继续将自动交还控制权';
  return `${Math.max(0, Math.ceil((pause.autoStopAt - now) / 1000))} 秒后自动停止`;
}

const CURSORS = new Set(['default', 'pointer', 'text', 'grab', 'grabbing', 'ew-resize', 'ns-resize', 'nwse-resize', 'nesw-resize', 'crosshair']);
export const normalizeCursorShape = (s) => (CURSORS.has(s) ? s : 'default');

// The bottom bar's system keys for the host's system.
export function resolveSystemShortcut(kind, hostOs = '') {
  const os = String(hostOs).toLowerCase();
  const table = { windows: { windows: 'meta+tab', desktop: 'meta+d' }, linux: { windows: 'meta', desktop: 'ctrl+alt+d' } };
  const other = { windows: 'ctrl+up', desktop: 'f11' };
  return (table[os] || other)[kind] || '';
}

export const makeClientId = () => `ccli_${Date.now().toString(36)}${Math.random().toString(36).slice(2, 10).padEnd(8, '0')}`;
let streamCounter = 0;
export const makeStreamId = () => `cstr_${Date.now().toString(36)}${(++streamCounter).toString(36)}${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;

// ---- traffic ----------------------------------------------------------------

const WINDOW_MS = 1200;
export function createTraffic() { return { samples: [], total: 0, rate: 0 }; }
const traffic = createTraffic();
export const computerTraffic = () => traffic;

export function recordComputerTrafficBytes(bytes, { now = Date.now(), t = traffic } = {}) {
  const n = Math.round(bytes);
  if (!(n > 0)) return;
  t.total += n;
  t.samples.push([now, n]);
  while (t.samples.length && now - t.samples[0][0] > WINDOW_MS) t.samples.shift();
  t.rate = rateOf(t, now);
}

function rateOf(t, now) {
  if (!t.samples.length) return 0;
  const sum = t.samples.reduce((s, x) => s + x[1], 0);
  return sum / Math.max(1, (now - t.samples[0][0]) / 1000);
}

export function sampleComputerRateBps({ now = Date.now(), t = traffic } = {}) {
  const last = t.samples[t.samples.length - 1];
  if (!last || now - last[0] > WINDOW_MS) { t.samples = []; t.rate = 0; return 0; }
  while (t.samples.length && now - t.samples[0][0] > WINDOW_MS) t.samples.shift();
  t.rate = rateOf(t, now);
  return t.rate;
}

export function resetComputerSessionTraffic(t = traffic) { t.samples = []; t.total = 0; t.rate = 0; }

function unit(v, suffix) {
  const r = v < 100 ? Math.round(v * 10) / 10 : Math.round(v);
  return `${String(r).replace(/\.0$/, '')} ${suffix}`;
}
export function formatComputerBytes(n) {
  if (!(n > 0)) return '0 KB';
  if (n < 1000) return '1 KB';
  if (n < 1e6) return `${Math.round(n / 1000)} KB`;
  if (n < 1e9) return unit(n / 1e6, 'MB');
  return unit(n / 1e9, 'GB');
}
export const formatComputerRate = (bps) => `${formatComputerBytes(bps)}/s`;

// Phases in which no stream is tried: nothing is connecting then.
const STOPPED = new Set(['unsupported', 'no-webcodecs', 'locked', 'permission']);
export function resolveComputerConnectionLabel({ mode = '', decoded = false, live = false, profile = '', phase = '' } = {}) {
  if (STOPPED.has(phase)) return { label: '未连接', full: '未连接', connected: false };
  const m = String(mode);
  if (m === '局域网直连') return { label: '局域网', full: '局域网直连', connected: true };
  if (m === '点对点直连' || /^p2p$/i.test(m)) return { label: 'P2P', full: '点对点直连', connected: true };
  if (m === '加密长连接' || m === '远程服务') return { label: '远程服务', full: '远程服务', connected: true };
  if (decoded || live) return profile === 'relay' ? { label: '远程服务', full: '远程服务', connected: true } : { label: '局域网', full: '局域网直连', connected: true };
  return { label: '连接中', full: '连接中', connected: false };
}

export function buildComputerTrafficItems(conn, t = traffic, now = Date.now()) {
  const rate = sampleComputerRateBps({ now, t });
  if (!conn.connected && !t.total) return { text: conn.label, items: [{ text: conn.label, title: conn.full }] };
  const items = [{ text: conn.label, title: conn.full }, { text: formatComputerRate(rate), title: '实时速率' }, { text: formatComputerBytes(t.total), title: '本次流量' }];
  return { text: items.map((i) => i.text).join(' '), items };
}
export const buildComputerTrafficSummary = (conn, t, now) => buildComputerTrafficItems(conn, t, now).text;

// ---- display fitting ----------------------------------------------------------

// The stage as a display request gives it: its size in CSS pixels. Turned
// to landscape the picture lies across the upright screen, so the longer
// side is its width, whether or not the turned layout has settled yet.
export function stageFitSize(el, landscape = false) {
  const w = Math.round(el?.clientWidth || 0);
  const hh = Math.round(el?.clientHeight || 0);
  return landscape ? { width: Math.max(w, hh), height: Math.min(w, hh), landscape: true } : { width: w, height: hh, landscape: false };
}

// The virtual display already fits the stage: active in auto mode, the same
// text size, and an aspect within 8 %.
export function displayFitsStage(vd, size, scaleStep = 0) {
  if (!vd?.active || vd.mode !== 'auto' || (vd.scaleStep ?? 0) !== scaleStep) return false;
  const w = vd.width || vd.logicalWidth;
  const hh = vd.height || vd.logicalHeight;
  if (!(w > 0 && hh > 0 && size?.width > 0 && size?.height > 0)) return false;
  const want = size.width / size.height;
  return Math.abs(w / hh - want) / want <= 0.08;
}

// The host let go of the virtual display fitted to the stage: it was active
// in auto mode at the view's text size, and now it is not.
export function virtualDisplayLost(prev, next, scaleStep = 0) {
  const fits = (vd) => !!vd?.active && vd.mode === 'auto' && (vd.scaleStep ?? 0) === scaleStep;
  return fits(prev) && !fits(next);
}

// Debounced fits of the virtual display: 260 ms (40 forced), frozen while
// the keyboard is open or a user request runs, sizes within 16 px skipped.
export class DisplayFitScheduler {
  constructor({ send, measure, frozen = () => false, setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t) }) {
    this.send = send;
    this.measure = measure;
    this.frozen = frozen;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.timer = 0;
    this.last = null;
    this.stepTimer = 0;
  }

  schedule(force = false) {
    this.clearTimer(this.timer);
    this.timer = this.setTimer(() => { this.timer = 0; this.fit(force); }, force ? 40 : 260);
  }

  fit(force = false) {
    if (this.frozen()) return false;
    const m = this.measure();
    if (!m || m.width < 120 || m.height < 120) return false;
    const l = this.last;
    if (!force && l && l.scaleStep === m.scaleStep && l.landscape === m.landscape && Math.abs(l.width - m.width) <= 16 && Math.abs(l.height - m.height) <= 16) return false;
    this.last = { ...m };
    this.send({ action: 'auto', ...m });
    return true;
  }

  // Text size steps wait 140 ms, so two quick steps send one request.
  // The request carries the step the run of steps started from (`from`).
  stepScale(from, delta, apply) {
    if (this.pendingStep === undefined) this.stepFrom = from;
    const to = Math.max(-4, Math.min(4, (this.pendingStep ?? from) + delta));
    this.pendingStep = to;
    apply?.(to);
    this.clearTimer(this.stepTimer);
    this.stepTimer = this.setTimer(() => {
      this.stepTimer = 0;
      const step = this.pendingStep;
      const start = this.stepFrom;
      this.pendingStep = undefined;
      if (step === start) return;
      this.send({ action: step > start ? 'zoom_in' : 'zoom_out', scaleStep: step, from: start });
    }, 140);
    return to;
  }
}

// Holds back frames of the old shape for 2.5 s after a fit, asking one key frame.
export class FirstFrameGate {
  constructor({ now = () => performance.now(), requestKeyframe } = {}) { this.now = now; this.requestKeyframe = requestKeyframe; this.target = 0; this.until = 0; this.asked = false; }
  arm(width, height, ms = 2500) { this.target = width / height; this.until = this.now() + ms; this.asked = false; }
  release() { this.until = 0; }
  // Frames of the old shape came and are being held back.
  holding() { return !!this.until && this.asked && this.now() < this.until; }
  allows(width, height) {
    if (!this.until) return true;
    if (this.now() >= this.until) { this.until = 0; return true; }
    if (Math.abs(width / height / this.target - 1) <= 0.12) { this.until = 0; return true; }
    if (!this.asked) { this.asked = true; this.requestKeyframe?.(); }
    return false;
  }
}

// At most one stall reconnect in 3 s.
export function createStallLimiter(now = () => performance.now(), gap = 3000) {
  let last = -Infinity;
  return (bypass = false) => {
    const t = now();
    if (!bypass && t - last < gap) return false;
    last = t;
    return true;
  };
}

// The user's display choice, restored when the request fails.
export function captureDisplayRollback(view) { return { displayMode: view.displayMode, scaleStep: view.scaleStep }; }
export function restoreDisplayRollback(view, rb) { if (rb) { view.displayMode = rb.displayMode; view.scaleStep = rb.scaleStep; } return view; }

// ---- settings ------------------------------------------------------------------

export const PERMISSION_ITEMS = [
  { key: 'accessibility', kind: 'accessibility', title: '辅助功能', sub: '读取界面并执行操作' },
  { key: 'screenRecording', kind: 'screen', title: '屏幕录制', sub: '实时查看电脑画面' },
  { key: 'automation', kind: 'automation', title: '自动化控制', sub: '唤醒与切换桌面窗口' },
];

// The quick presets of the blocked-application form (their identifiers are a setting).
export const BLOCK_PRESETS = [
  { name: '微信', bundleId: 'com.tencent.xinWeChat' },
  { name: '企业微信', bundleId: 'com.tencent.WeWorkMac' },
  { name: '飞书', bundleId: 'com.bytedance.lark' },
  { name: '钉钉', bundleId: 'com.alibaba.DingTalkMac' },
  { name: '邮件', bundleId: 'com.apple.mail' },
  { name: '同花顺', bundleId: 'com.hexin.ths' },
  { name: '富途牛牛', bundleId: 'cn.futu.Niuniu' },
];

export function presetsNotListed(listed = []) {
  const seen = new Set(listed.flatMap((e) => [e.name, e.bundleId]).filter(Boolean).map((s) => String(s).toLowerCase()));
  return BLOCK_PRESETS.filter((p) => !seen.has(p.name.toLowerCase()) && !seen.has(p.bundleId.toLowerCase()));
}

export function blockRequestFor(text) {
  const t = String(text || '').trim();
  if (!t) return null;
  if (t.includes('.') && !/\s/.test(t)) return { addBundleId: t, addName: t };
  return { addName: t };
}

export function appBadge({ name = '', bundleId = '', icon = '' } = {}) {
  if (icon) return { icon };
  const id = String(bundleId).toLowerCase();
  if ((name.includes('微信') && !name.includes('企业')) || id.includes('xinwechat')) return { mark: '微' };
  if (name.includes('飞书') || id.includes('lark') || id.includes('feishu')) return { mark: '飞' };
  if (name.includes('企业微信') || id.includes('wework')) return { mark: '企' };
  if (name.includes('钉钉') || id.includes('dingtalk')) return { mark: '钉' };
  let hsh = 0;
  for (const ch of name) hsh = (hsh * 31 + ch.codePointAt(0)) | 0;
  return { mark: (name.trim()[0] || 'A').toUpperCase(), tone: Math.abs(hsh) % 6 };
}

// ---- the agent's cursor ----------------------------------------------------

export const CURSOR_FRESH_MS = 10000;
const MOVES = new Set(['move', 'mousemove', 'mouseup', 'release', 'drop', 'drag_end']);

// What an action of the agent's cursor is: a drag (grab hand), a click, or a move.
export function cursorActionKind(action) {
  const a = String(action || '').toLowerCase();
  if (!a || MOVES.has(a)) return 'move';
  if (a.includes('drag') && !a.includes('end') && !a.includes('drop')) return 'drag';
  return 'click';
}

// The cursor's place in percent of the shown display, or null when it is
// not on it (beyond −2..102 %) or the display is unknown.
export function cursorPercent(cursor, display) {
  if (!cursor || !display?.width || !display?.height) return null;
  const px = ((Number(cursor.x) - (display.x || 0)) / display.width) * 100;
  const py = ((Number(cursor.y) - (display.y || 0)) / display.height) * 100;
  if (!Number.isFinite(px) || !Number.isFinite(py) || px < -2 || px > 102 || py < -2 || py > 102) return null;
  return { px, py };
}

// Shown while a lease exists, else until 10 s after the cursor's update.
export const cursorFresh = (cursor, lease, now = Date.now()) => !!cursor && (!!lease || now - (Number(cursor.updatedAt) || 0) < CURSOR_FRESH_MS);
