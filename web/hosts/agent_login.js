// Sign-in to an agent through a browser, without the page: where the sign-in
// page opens, which addresses may be shown, how often the page polls while a
// sign-in is open, the shared check fetches and the setup steps. `agent_ui`
// wires these to the hosts, the request client and the views.
import { installStep } from './agent_install.js';

export const LOGIN_FAST_POLL_MS = 800;
export const LOGIN_SLOW_POLL_MS = 1500;
export const LOGIN_FAST_WINDOW_MS = 30000;
// A sign-in nobody finished in this time is no longer waited for.
export const LOGIN_MAX_MS = 10 * 60 * 1000;

export const loginPollDelayMs = (ageMs) => (ageMs < LOGIN_FAST_WINDOW_MS ? LOGIN_FAST_POLL_MS : LOGIN_SLOW_POLL_MS);

const MOBILE_UA = /Android|iPhone|iPad|iPod|HarmonyOS|OpenHarmony|Mobile/i;

// `shell` is "phone", "desktop" or "" (no shell, or one that does not say).
export function isMobileClient({ shell = '', ua = '', coarse = false, width = Infinity } = {}) {
  if (shell === 'phone') return true;
  if (shell === 'desktop') return false;
  return MOBILE_UA.test(ua) || (coarse && width <= 767);
}

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '::1', '[::1]']);

// The page sits in front of the host itself: its own desktop window, or a
// browser on the host reaching it over loopback.
export function isLocalDesktopTarget({ ownWindow = false, protocol = '', hostname = '' } = {}) {
  if (ownWindow) return true;
  return (protocol === 'http:' || protocol === 'https:') && LOOPBACK.has(String(hostname).toLowerCase());
}

// "system": the host opens its own default browser, which the user sees;
// "remote": the host's managed browser, seen through the remote panel.
export function resolveAgentLoginOpenMode({ rootTarget = false, mobile = false, ownWindow = false, protocol = '', hostname = '' } = {}) {
  return rootTarget && !mobile && isLocalDesktopTarget({ ownWindow, protocol, hostname }) ? 'system' : 'remote';
}

// The first `os` found among the sources decides; none at all leaves it to
// the page's own shell.
export function isWindowsTargetHost(sources = [], shellIsWindows = false) {
  for (const s of sources) {
    const os = s?.os;
    if (typeof os === 'string' && os.trim()) return os.trim().toLowerCase() === 'windows';
  }
  return !!shellIsWindows;
}

// Only a plain https address with a host name is ever shown or copied: an
// agent's output is not trusted to name a safe link.
export function validHttpsLoginUrl(v) {
  if (typeof v !== 'string') return '';
  const s = v.trim();
  // eslint-disable-next-line no-control-regex
  if (!s || /[\s\x00-\x1f\x7f]/.test(s)) return '';
  let u;
  try { u = new URL(s); } catch { return ''; }
  return u.protocol === 'https:' && u.hostname ? s : '';
}

export const loginUrlOf = (card) => validHttpsLoginUrl(card?.extra?.loginUrl) || validHttpsLoginUrl(card?.extra?.authUrl);

export function stripCardLoginUrls(card) {
  if (!card?.extra || (!('loginUrl' in card.extra) && !('authUrl' in card.extra))) return card;
  const { loginUrl, authUrl, ...extra } = card.extra;
  return { ...card, extra };
}

// A card may be signed out only when the agent says it can be and it is in
// use there.
export function canLogoutCard(card, { up = true, disabled = false, installing = false } = {}) {
  return !!card && up && !disabled && !installing && !!card.installed && !!card.loggedIn && !card.disabled && card.extra?.canLogout === true;
}

const bit = (v) => (v ? 1 : 0);

// What of a host's overview the agent views draw: a change of this text is
// the cue to draw them again.
export function hostSignature(raw) {
  const agents = Array.isArray(raw?.agents)
    ? raw.agents.map((a) => [a?.kind, bit(a?.canCreate), a?.cantCreateWhy || ''].join(':')).join('|')
    : `${bit(raw?.canCreate)}:${bit(raw?.agy)}`;
  const quotas = (Array.isArray(raw?.quotas) ? raw.quotas : []).map((q) => [q?.provider || '', q?.account || '', q?.plan || '',
    (q?.limits || []).map((l) => `${l?.label ?? ''}=${l?.used ?? ''}/${l?.remaining ?? ''}@${l?.resets ?? ''}`).join(',')].join(':')).join('|');
  const off = (raw?.disabledAgents || []).join(',');
  const versions = Object.entries(raw?.cliUpdates || {}).map(([kind, r]) => [kind, r?.installed || '', r?.latest || '', bit(r?.upgrading)].join(':')).join('|');
  return [agents, quotas, off, versions].join('#');
}

// The sub-page of one agent: bound to a host ("agent:<kind>@<slot>") or over
// all of them ("agent:<kind>").
export const agentSubPageKey = (kind, slot) => (Number.isInteger(slot) && slot >= 0 ? `agent:${kind}@${slot}` : `agent:${kind}`);
export function parseAgentSubPage(name) {
  const s = String(name || '').replace(/^agent:/, '');
  const at = s.lastIndexOf('@');
  if (at < 0) return { kind: s, slot: null };
  const tail = s.slice(at + 1);
  return { kind: s.slice(0, at), slot: /^\d+$/.test(tail) ? Number(tail) : null };
}

// Check fetches shared while they run: one plain request per host, one
// forced request per host and agent. `request(slot, path)` answers the
// document or throws; `done(slot, doc|null)` takes every answer.
export function sharedFetcher(request, done = () => {}) {
  const inflight = new Map();
  return function ask(slot, { force = false, agent = '' } = {}) {
    const id = force ? `${slot}:${agent}` : String(slot);
    if (inflight.has(id)) return inflight.get(id);
    const path = force ? `/api/check?force=1${agent ? `&agent=${encodeURIComponent(agent)}` : ''}` : '/api/check';
    const p = Promise.resolve().then(() => request(slot, path)).then((doc) => doc, () => null).then((doc) => {
      inflight.delete(id);
      done(slot, doc);
      return doc;
    });
    inflight.set(id, p);
    return p;
  };
}

// The sign-ins this page waits for. While any is open a timer fires at the
// smallest delay among them; each firing drops the expired ones and asks a
// forced check for every other (`poll(slot, kind)`).
export function loginTracker({ poll, now = () => Date.now(), setTimer = setTimeout, clearTimer = clearTimeout }) {
  const active = new Map(); // "<slot>:<kind>" -> { slot, kind, mode, at }
  let timer = null;
  let due = Infinity;
  const delay = () => Math.min(...[...active.values()].map((s) => loginPollDelayMs(now() - s.at)));
  function schedule() {
    if (timer !== null) clearTimer(timer);
    timer = null;
    due = Infinity;
    if (!active.size) return;
    const d = delay();
    due = now() + d;
    timer = setTimer(fire, d);
  }
  function fire() {
    timer = null;
    const t = now();
    for (const [k, s] of active) if (t - s.at > LOGIN_MAX_MS) active.delete(k);
    for (const s of active.values()) poll(s.slot, s.kind);
    schedule();
  }
  return {
    start(slot, kind, mode = '') {
      active.set(`${slot}:${kind}`, { slot, kind, mode, at: now() });
      // Only a sooner firing replaces the pending one.
      if (now() + loginPollDelayMs(0) < due) schedule();
    },
    drop(slot, kind) {
      active.delete(`${slot}:${kind}`);
      if (!active.size) schedule();
    },
    dropAll() { active.clear(); schedule(); },
    has: (slot, kind) => active.has(`${slot}:${kind}`),
    list: (slot = null) => [...active.values()].filter((s) => slot === null || s.slot === slot),
    get size() { return active.size; },
  };
}

// Which cards of a new check document finish a sign-in: installed and signed
// in now, and either waited for by this page or not so in the previous card.
export function completedSignIns(prev, doc, waiting = () => false) {
  const before = new Map((prev?.cards || []).map((c) => [c?.kind, c]));
  const out = [];
  for (const c of doc?.cards || []) {
    if (!c?.kind || !c.installed || !c.loggedIn) continue;
    const was = before.get(c.kind);
    if (waiting(c.kind) || (was && was.installed && !was.loggedIn)) out.push(c.kind);
  }
  return out;
}

// Setup steps. The builders below see one agent on one host through `ctx`
// and answer plain data: each button names its action ("install", "login",
// "refresh", "copy", "retry", "plugin", "download", "launch"), which the
// drawing binds.
//   ctx: { card, host (name), several, remoteHost (not the page's own host),
//          ready (the host's check arrived), busy (the running card action),
//          opened, loginUrl, mode, localStart, now, windows, loggedIn }

const LOGIN = {
  claude: { title: '登录 Claude 账号', label: 'Anthropic 账号', command: 'claude auth login', fail: '无法打开 Claude 登录' },
  agy: { title: '登录 Antigravity', label: 'Google 账号', command: '', fail: '无法打开浏览器登录' },
  codex: { title: '登录 OpenAI / ChatGPT 账号', label: 'OpenAI 账号', command: 'codex login', fail: '无法打开 Codex 登录' },
  codebuddy: { title: '登录 WorkBuddy 账号', label: '腾讯 / 微信账号', command: 'codebuddy', fail: '无法打开 WorkBuddy 登录',
    extra: '与 WorkBuddy 桌面端共享同一腾讯账号和额度' },
};
const REFRESH_FAIL = { claude: '无法刷新 Claude Code 状态', agy: '无法刷新 Antigravity 状态', codex: '无法刷新 Codex 状态', codebuddy: '无法刷新 WorkBuddy 状态' };
const AUTO_INSTALL = {
  codex: { title: '安装 Codex CLI', text: '自动安装 OpenAI Codex CLI，安装完成后进入下一步登录', failTitle: '无法安装 Codex CLI' },
  codebuddy: { title: '安装 WorkBuddy CLI', text: '自动安装腾讯 WorkBuddy CLI，安装完成后进入下一步登录', failTitle: '无法安装 WorkBuddy CLI' },
};
export const AGY_PATH = { windows: '%LOCALAPPDATA%\\agy\\bin\\agy.exe', other: '~/.local/bin/agy' };

const refreshAct = (kind, ctx) => ({ label: ctx.busy ? '正在检查' : '刷新状态', action: 'refresh', busy: !!ctx.busy,
  title: REFRESH_FAIL[kind] || `无法刷新 ${ctx.card?.name || kind} 状态` });

// The progress block of a working install (see installStep).
const progressOf = (v, inst) => ({ value: Math.min(1, Math.max(0, Number(inst?.progress) || 0)), width: v.width, label: v.label, meta: v.meta });

export function buildAgentLoginStep(kind, ctx) {
  const meta = LOGIN[kind] || { title: `登录 ${ctx.card?.name || kind}`, label: '账号', command: '', fail: '无法打开浏览器登录' };
  const signedIn = !!ctx.card?.loggedIn;
  const command = kind === 'codebuddy' ? (ctx.card?.extra?.loginCmd || meta.command) : meta.command;
  const url = signedIn ? '' : (ctx.loginUrl || loginUrlOf(ctx.card));
  const remote = ctx.mode === 'remote';
  const label = ctx.busy === 'login' ? '正在打开' : ctx.opened ? (remote ? '重新打开远程浏览器' : '重新打开浏览器') : '登录';
  const more = signedIn ? [] : [
    url ? { label: '复制登录链接', action: 'copy', text: url, tip: '已复制登录链接，可粘贴到浏览器打开' } : null,
    refreshAct(kind, ctx),
    command ? { label: '复制命令', action: 'copy', text: command, tip: '已复制登录命令' } : null,
  ].filter(Boolean);
  const where = ctx.several && ctx.remoteHost ? `${ctx.host} 的` : '';
  const text = remote ? `将在${where}远程浏览器中打开 ${meta.label} 授权页，完成登录即可自动生效`
    : command ? `将在默认浏览器中打开 ${meta.label} 授权页，也可在终端运行 ${command}`
      : `将在默认浏览器中打开 ${meta.label} 授权页，完成登录即可使用`;
  const fine = url ? (remote ? '若远程浏览器未自动展示，可复制登录链接手动打开，登录完成后自动刷新' : '若浏览器未自动打开，可复制登录链接手动粘贴到浏览器，切回本页将自动刷新')
    : (remote ? '通过远程浏览器完成授权后将自动刷新状态' : '登录完成后自动继续');
  return { title: meta.title, name: meta.title, done: signedIn, status: signedIn ? '已登录' : '未登录', text,
    act: { label, action: 'login', busy: ctx.busy === 'login', title: meta.fail }, more,
    fine: meta.extra ? `${meta.extra}；${fine}` : fine, loginUrl: url };
}

function autoInstallStep(kind, ctx, installed) {
  const t = AUTO_INSTALL[kind];
  const inst = ctx.card?.extra?.install || null;
  const v = installStep(kind, ctx.card, { ready: !!ctx.ready, localStart: ctx.localStart, now: ctx.now ?? Date.now() });
  const step = { title: t.title, name: t.title, done: installed, status: installed ? '已安装' : '未安装', text: t.text };
  if (v.kind === 'progress') return { ...step, progress: progressOf(v, inst) };
  // Only installing waits for the host's check: the command can be copied
  // and the state asked again before it comes (or when it never does).
  const more = [{ label: '复制命令', action: 'copy', text: v.command }, refreshAct(kind, ctx)];
  return { ...step, act: { label: v.button, action: 'install', disabled: v.disabled, busy: ctx.busy === 'install', title: t.failTitle },
    more, fine: v.note, bad: v.kind === 'failed' };
}

function agyInstallStep(ctx, installed) {
  const card = ctx.card;
  const inst = card?.extra?.install || null;
  const where = ctx.windows ? AGY_PATH.windows : AGY_PATH.other;
  const step = { title: '安装 Antigravity CLI', name: '安装 Antigravity CLI', done: installed, status: installed ? '已安装' : '未安装',
    text: `从 Google 官方源下载，校验后安装至 ${where}` };
  if (inst?.phase === 'working') {
    const v = installStep('agy', ctx.card, { localStart: ctx.localStart, now: ctx.now ?? Date.now() });
    return { ...step, progress: progressOf({ ...v, label: inst.step || '正在准备…' }, inst) };
  }
  const command = card?.extra?.command || card?.installCmd || '';
  if (inst?.phase === 'failed') {
    return { ...step, act: { label: '重试', action: 'install', busy: ctx.busy === 'install', title: '无法安装 Antigravity CLI' },
      more: command ? [{ label: '复制命令', action: 'copy', text: command }] : [], fine: `无法安装：${inst.error || '请重试'}`, bad: true };
  }
  const version = inst?.version || card?.cli?.latest || '';
  return { ...step, act: { label: '安装', action: 'install', disabled: !ctx.ready, busy: ctx.busy === 'install', title: '无法安装 Antigravity CLI' },
    fine: [version ? `版本 ${version}` : '', '校验 SHA-512 和 Google 签名', '不修改终端配置', '自动更新'].filter(Boolean).join('，') };
}

function claudeInstallStep(ctx, installed) {
  const command = ctx.card?.installCmd || 'npm install -g @anthropic-ai/claude-code';
  return { title: '安装 Claude Code CLI', name: '安装 Claude Code CLI', done: installed, status: installed ? '已安装' : '未安装',
    text: ctx.remoteHost ? `在 ${ctx.host} 终端中安装 Claude Code 命令行，安装完成后点击刷新状态` : '在终端中安装 Claude Code 命令行，安装完成后点击刷新状态',
    act: { label: '复制命令', action: 'copy', text: command }, more: [refreshAct('claude', ctx)], fine: command };
}

// An agent this page does not know: the card's own steps.
function cardSteps(ctx) {
  const card = ctx.card || {};
  const steps = Array.isArray(card.steps) && card.steps.length ? card.steps
    : [{ title: card.name || card.kind || 'Agent', note: card.summary || '', status: card.status || '', level: card.installed && card.loggedIn ? 'ok' : '' }];
  let first = true;
  return steps.map((s) => {
    const done = s.level === 'ok';
    const step = { title: s.title, name: s.title, done, status: s.status || '', text: s.note || '' };
    if (done || !first) return step;
    first = false;
    if (!card.installed && card.installCmd) return { ...step, act: { label: '复制命令', action: 'copy', text: card.installCmd }, fine: card.installCmd };
    const a = (card.actions || [])[0];
    return a ? { ...step, act: { label: ctx.busy ? '处理中' : a.label, action: a.action, busy: !!ctx.busy, card: true } } : step;
  });
}

// The setup view of one agent on one host (Fernhop aside: see fernhopView).
export function buildProviderStepView(kind, ctx) {
  const card = ctx.card;
  const installing = card?.extra?.install?.phase === 'working' || ctx.busy === 'install';
  const installed = !!card?.installed && !installing;
  const signedIn = installed && !!card?.loggedIn;
  let steps;
  if (kind === 'claude') steps = [claudeInstallStep(ctx, installed), buildAgentLoginStep(kind, ctx)];
  else if (kind === 'agy') steps = [agyInstallStep(ctx, installed), buildAgentLoginStep(kind, ctx)];
  else if (AUTO_INSTALL[kind]) steps = [autoInstallStep(kind, ctx, installed), buildAgentLoginStep(kind, ctx)];
  else steps = cardSteps(ctx);
  if (AUTO_INSTALL[kind] || kind === 'claude' || kind === 'agy') steps[1].done = signedIn;
  return { kind, none: !installed && !installing, blocking: signedIn, disabled: !!ctx.disabled, steps };
}

// [level, text, count] of a view; outside the settings a skipped step counts
// as done.
export function stateOf(view, inSettings = false) {
  if (!view) return ['wait', '未接入', 0];
  if (view.disabled) return ['wait', '未登录', 0];
  if (view.none) return ['wait', '未接入', 0];
  const left = view.steps.filter((s) => !s.done && !(s.skipped && !inSettings)).length;
  if (!view.blocking || (!inSettings && left)) return ['bad', `剩余 ${left} 步`, left];
  const issues = inSettings ? view.steps.filter((s) => s.issue).length : 0;
  if (issues) return ['bad', `${issues} 项需要处理`, issues];
  return ['ok', '已接入', 0];
}

// Whether Claude Code's view goes through Fernhop: a Fernhop record is known
// for the host and the card does not ask for the direct program; with no card
// yet, the macOS shell's own host, where Fernhop is the way in.
export function usesFernhop({ kind, record, card, local = false, mac = false }) {
  if (kind !== 'claude') return false;
  if (!card) return !!record || (local && mac);
  return !!record && card.extra?.mode !== 'direct';
}

// Claude Code through Fernhop: step 1 installs or updates Fernhop, step 2
// switches on the status plugin. `ctx` adds { fu (the host's fernhopUpdate),
// running, ownWindow, plugin, pluginSkipped, checked (the check arrived),
// rechecking, pluginBusy }.
export function fernhopView(ctx) {
  const fu = ctx.fu || {};
  const installed = fu.installed || '';
  const done = !!installed && !fu.latest;
  const retry = { label: ctx.rechecking ? '正在检查' : '重试', action: 'retry', busy: !!ctx.rechecking };
  const s1 = { title: installed ? '更新 Fernhop' : '安装 Fernhop', name: 'Fernhop', done,
    status: done ? (ctx.running ? `${installed} 已是最新` : '未运行') : (installed ? '需要更新' : '未安装'),
    fix: done && !ctx.running ? { label: '启动', action: 'launch' } : null };
  const dlText = '下载并校验安装包，拖入「应用程序」后打开并登录';
  // A download in progress: "working" is what the page's own download and
  // the host's record say.
  const downloading = fu.phase === 'working' || fu.phase === 'downloading';
  if (!done) {
    if (downloading) {
      Object.assign(s1, { text: dlText, act: { label: '正在下载', action: 'download', busy: true },
        fine: `${fu.step || '正在下载'} ${Math.round((Number(fu.progress) || 0) * 100)}%` });
    } else if (ctx.remoteHost) {
      Object.assign(s1, { text: installed ? `请在 ${ctx.host} 上更新 Fernhop 后刷新状态` : `请在 ${ctx.host} 上安装并登录 Fernhop`, act: retry });
    } else if (fu.saved) {
      Object.assign(s1, { text: installed ? '已打开安装包，替换旧版后重新打开 Fernhop' : '已打开安装包，将 Fernhop 拖入「应用程序」后打开并登录',
        act: { label: '重新下载', action: 'download' }, fine: '安装完成后自动继续' });
    } else if (fu.phase === 'failed') {
      Object.assign(s1, { text: dlText, act: { label: '重试', action: 'download' }, fine: `无法下载：${fu.error || '请重试'}`, bad: true });
    } else if (!fu.newest && fu.offline) {
      Object.assign(s1, { text: '无网络连接，联网后自动继续', act: retry });
    } else if (!fu.newest && fu.unable) {
      Object.assign(s1, { text: dlText, act: retry, fine: `无法检查新版本：${fu.unable}`, bad: true });
    } else if (!fu.newest) {
      Object.assign(s1, { text: dlText, act: { label: '下载', action: 'download', busy: true }, fine: '正在检查新版本' });
    } else {
      Object.assign(s1, { text: installed ? `当前版本 ${installed}，需更新至 ${fu.latest}` : dlText,
        act: { label: '下载', action: 'download' }, fine: '安装完成后自动继续' });
    }
  }
  const on = ctx.plugin === 'ok';
  const s2 = { title: '启用状态插件', name: '状态插件', done: on, status: on ? '已启用' : '未启用',
    issue: !!ctx.checked && !on, skipped: !ctx.remoteHost && !!ctx.pluginSkipped && !on };
  if (ctx.remoteHost) Object.assign(s2, { text: `状态插件需在 ${ctx.host} 本机启停，启用后可及时更新会话状态`, act: retry });
  else {
    Object.assign(s2, { text: '及时更新会话状态和待确认提示，也可稍后在设置中启用',
      act: { label: ctx.pluginBusy ? '正在启用' : '启用', action: 'plugin', arg: ctx.plugin === 'missing' ? 'install' : 'enable', busy: !!ctx.pluginBusy },
      skip: !on ? { action: 'pluginSkip' } : null,
      fix: on ? { label: '停用', action: 'plugin', arg: 'disable' } : { label: '启用', action: 'plugin', arg: ctx.plugin === 'missing' ? 'install' : 'enable' } });
  }
  const none = !installed && !downloading && !fu.saved;
  return { kind: 'claude', fernhop: true, none, blocking: done, disabled: !!ctx.disabled, steps: [s1, s2] };
}
