// The page's one model of the agents each host can run: the hosts' check
// documents, the card actions (install, sign in, refresh, sign out, switch
// off and on, upgrade), the sign-ins this page waits for, and the install
// button with its live progress (a 1 s ticker while an install works and the
// settings are open).
import { call, has, on, provide } from '../core/bus.js';
import { at as hostAt, authed, get as hostOf, hostName, pageSlot, rootSlot } from './hosts.js';
import { api } from '../core/net.js';
import { canOpenLocal, isClientOnline, isDesktopShell, isMacShell, isMobileShell, isWindowsShell } from '../core/shell.js';
import { getActivePaneState, state } from '../core/state.js';
import { $, h, narrow, storeGet, storeSet, tip, toast, touch, why, writeClipboard } from '../ui/ui.js';
import { icon } from '../ui/icons.js';
import { logoImage, providerIcon, quotasFrom } from './providers.js';
import { AGENT_META, agentOfProvider, connectedIn, offIn, setUpIn } from './agent_rows.js';
import {
  buildProviderStepView, completedSignIns, fernhopView, hostSignature, usesFernhop, stateOf as viewState, isMobileClient, isWindowsTargetHost, loginTracker, loginUrlOf, resolveAgentLoginOpenMode,
  sharedFetcher, stripCardLoginUrls, canLogoutCard as cardMayLogout,
} from './agent_login.js';
import { installingSlots, isInstallWorking, upgradeFinished } from './agent_install.js';
import { canDiscoverAgent } from '../side/import_list.js';

const NAMES = Object.fromEntries(Object.entries(AGENT_META).map(([k, m]) => [k, m.name]));

const checks = new Map();        // slot -> last check document
const lastFetch = new Map();     // slot -> ms of the last request
const busy = new Map();          // "<slot>:<kind>" -> action while its request runs
const localStart = new Map();    // "<slot>:<kind>" -> when this page pressed install
const upgradePending = new Set(); // "<slot>:<kind>" while its upgrade request runs
const lastUpgrade = new Map();   // "<slot>:<kind>" -> { upgrading, installed } as last seen
const opened = new Set();        // "<slot>:<kind>" whose sign-in page was opened
const loginUrls = new Map();     // "<slot>:<kind>" -> last valid https sign-in address
const backfills = new Map();     // "<slot>:<kind>" -> { timer, seq } of the quota back-fill
const signatures = new Map();    // slot -> signature of the host's agents and quotas
const toggleBusy = new Map();    // "<slot>:<kind>" -> "enable" | "disable"
const logoutBusy = new Set();    // "<slot>:<kind>" while its sign-out runs
const refreshBusy = new Set();   // "<kind>@<slot>" or "<kind>@all"
let ticker = 0;
let checkPoll = 0;
let fast = { timer: 0, target: undefined };
let backfillSeq = 0;
let rechecking = false;
let pluginBusy = false;

const key = (slot, kind) => `${slot}:${kind}`;
const several = () => authed().length > 1;
const hostPrefix = (slot) => (several() ? `${hostName(slot)} ` : '');
const nameOf = (kind, card) => card?.name && !NAMES[kind] ? card.name : (NAMES[kind] || kind);
const settingsOpen = () => { const s = $('settings'); return !!s && !s.hidden; };
// The wizard, the host's own window and the remote browser may be absent
// from a page: those capabilities are asked for by `has` first.
const wizardOpen = () => has('onboard.checkOpen') && !!call('onboard.checkOpen');
const viewsOpen = () => settingsOpen() || wizardOpen();
const offlineWhy = () => (isClientOnline() ? '电脑已离线，请确认电脑在线后重试' : '无网络连接，请联网后重试');
// The focused session's host (the pane's `slotIdx` is its place in the split grid).
const onCurrentHost = (slot) => !!state.current && hostAt(state.current) === slot;
const agentView = () => !!call('settings.onAgentView');
// What a host's agents changed (a sign-in, an upgrade): the new-session lists
// and the focused pane's command list are asked again when its session is on that host.
const resetCommandsOn = (slot) => {
  if (!onCurrentHost(slot)) return;
  call('composer.resetCommands');
  call('composer.resetCommands', getActivePaneState());
};

export const checkInfoOf = (slot = rootSlot()) => checks.get(slot) || null;
export const cardOf = (kind, slot = rootSlot()) => (checks.get(slot)?.cards || []).find((c) => c?.kind === kind) || null;

// The version record: the live overview first, then the check document, then the card.
export function cliInfoOf(slot, kind) {
  const raw = hostOf(slot)?.overview;
  return raw?.cliUpdates?.[kind] || checks.get(slot)?.cliUpdates?.[kind] || cardOf(kind, slot)?.cli || null;
}

const fetchCheck = sharedFetcher((slot, path) => api(path, undefined, slot), (slot, doc) => {
  if (doc) takeDoc(slot, doc);
  else if (!checks.has(slot)) checks.set(slot, {});
  syncInstallTicker();
  redrawAgents();
});

// A host that is known and down, or refused this device, is not asked.
export function askCheck(slot = rootSlot(), { force = false, agent = '' } = {}) {
  const e = hostOf(slot);
  if (e?.denied || (e && !e.up && slot !== pageSlot())) return Promise.resolve(null);
  lastFetch.set(slot, Date.now());
  return fetchCheck(slot, { force, agent });
}

const onlineSlots = () => authed().filter((e) => e.up).map((e) => e.slot);

export function askCheckAllOnline(opts = {}) {
  const slots = onlineSlots();
  if (!slots.length) return askCheck(rootSlot(), opts).then((d) => [d]);
  return Promise.all(slots.map((slot) => askCheck(slot, opts)));
}

// The page was waiting for this agent's sign-in.
const waitingFor = (slot, kind) => logins.has(slot, kind) || opened.has(key(slot, kind)) || loginUrls.has(key(slot, kind));

// A new check document: sign-ins it completes, and the addresses of the
// others.
function takeDoc(slot, doc) {
  const done = completedSignIns(checks.get(slot), doc, (kind) => waitingFor(slot, kind));
  const cards = (doc.cards || []).map((c) => {
    if (!c?.kind) return c;
    const k = key(slot, c.kind);
    if (done.includes(c.kind)) {
      logins.drop(slot, c.kind);
      opened.delete(k);
      loginUrls.delete(k);
      return stripCardLoginUrls(c);
    }
    if (!(c.installed && c.loggedIn)) {
      const url = loginUrlOf(c);
      if (url) loginUrls.set(k, url);
    }
    return c;
  });
  checks.set(slot, { ...doc, cards });
  for (const kind of done) signInDone(slot, kind);
}

// An agent may draw on several pools (Antigravity's "third-party" one, WorkBuddy's
// Tencent and DeepSeek ones): each counts as that agent's.
const hasQuota = (raw, kind) => quotasFrom(raw).some((q) => agentOfProvider(q.provider) === kind);

async function feedOverview(slot) {
  const ov = await api('/api/sessions', undefined, slot);
  call('live.onHost', hostOf(slot), ov);
  return ov;
}

async function signInDone(slot, kind) {
  tip(`${hostPrefix(slot)}${nameOf(kind, cardOf(kind, slot))} 登录成功`, 'check');
  if (hostOf(slot)?.up) {
    try {
      await feedOverview(slot);
      if (!hasQuota(hostOf(slot)?.overview, kind)) startBackfill(slot, kind); else cancelBackfill(slot, kind);
      call('create.ensureNewModels', slot, true);
      resetCommandsOn(slot);
      redrawAgents();
      return;
    } catch { /* the back-fill below tries again */ }
  }
  startBackfill(slot, kind);
  call('create.ensureNewModels', slot, true);
  redrawAgents();
}

// A quota often shows a moment after the sign-in: the overview is asked
// again a few times until it is there.
const BACKFILL_MS = [900, 1800, 3200];
function cancelBackfill(slot, kind) {
  const b = backfills.get(key(slot, kind));
  if (b) clearTimeout(b.timer);
  backfills.delete(key(slot, kind));
}
function startBackfill(slot, kind) {
  cancelBackfill(slot, kind);
  const seq = ++backfillSeq;
  const k = key(slot, kind);
  const attempt = (i) => {
    if (i >= BACKFILL_MS.length) { backfills.delete(k); return; }
    const timer = setTimeout(async () => {
      if (backfills.get(k)?.seq !== seq) return;
      const e = hostOf(slot);
      if (!e?.up || e.denied || isAgentDisabledOnHost(slot, kind) || hasQuota(e.overview, kind)) { backfills.delete(k); return; }
      try {
        await feedOverview(slot);
        if (backfills.get(k)?.seq !== seq) return;
        if (hasQuota(hostOf(slot)?.overview, kind)) {
          backfills.delete(k);
          call('create.ensureNewModels', slot, true);
          redrawAgents();
          return;
        }
      } catch { /* next attempt */ }
      if (backfills.get(k)?.seq === seq) attempt(i + 1);
    }, BACKFILL_MS[i]);
    backfills.set(k, { timer, seq });
  };
  attempt(0);
}

// Sign-ins waited for: forced checks of those agents until they finish.
const logins = loginTracker({ poll: (slot, kind) => { askCheck(slot, { force: true, agent: kind }); } });

function dropSignIn(slot, kind) {
  logins.drop(slot, kind);
  opened.delete(key(slot, kind));
  loginUrls.delete(key(slot, kind));
  syncAgentReturnRefresh();
}

export const loginUrlFor = (slot, kind) => loginUrls.get(key(slot, kind)) || '';
export const isLoginOpened = (slot, kind) => opened.has(key(slot, kind));
export const busyAction = (slot, kind) => busy.get(key(slot, kind)) || '';

function takeCard(slot, card) {
  if (!card?.kind) return;
  const doc = checks.get(slot) || {};
  const cards = [...(doc.cards || [])];
  const i = cards.findIndex((c) => c?.kind === card.kind);
  if (i >= 0) cards[i] = card; else cards.push(card);
  checks.set(slot, { ...doc, cards });
}

// Where this page has the host open its sign-in page.
export function loginOpenMode(slot) {
  const shell = isMobileShell() ? 'phone' : isDesktopShell() ? 'desktop' : '';
  const mobile = isMobileClient({ shell, ua: globalThis.navigator?.userAgent || '', coarse: touch.matches, width: globalThis.innerWidth || Infinity });
  const loc = globalThis.location || {};
  return resolveAgentLoginOpenMode({ rootTarget: slot === rootSlot(), mobile, ownWindow: canOpenLocal(),
    protocol: loc.protocol, hostname: loc.hostname });
}

export const isWindowsHost = (slot) => {
  const e = hostOf(slot);
  const row = (e?.overview?.hosts || []).find((x) => x?.slot === slot) || null;
  return isWindowsTargetHost([e, e?.overview, row, checks.get(slot)], isWindowsShell());
};

// After "login": a card still not signed in means the page now waits for it.
function loginAnswered(slot, kind, r, mode) {
  const card = r?.card;
  if (card?.installed && card?.loggedIn) { dropSignIn(slot, kind); return; }
  const k = key(slot, kind);
  opened.add(k);
  const url = loginUrlOf(card);
  if (url) loginUrls.set(k, url);
  logins.start(slot, kind, mode);
  syncAgentReturnRefresh();
  if (mode !== 'remote') return;
  if (r?.remoteBrowser?.opened && has('browser.open')) call('browser.open', slot, { forceFull: true });
  else if (r?.remoteBrowser?.error) toast('无法打开远程浏览器', r.remoteBrowser.error);
  else toast('无法打开远程浏览器', loginUrls.has(k) ? '请复制登录链接手动打开' : '请重试或复制命令手动登录');
}

// A card button: one action at a time per host and agent.
export async function providerAct(slot, kind, action, title = '无法完成操作') {
  const k = key(slot, kind);
  if (busy.has(k)) return;
  busy.set(k, action);
  if (action === 'install') localStart.set(k, Date.now());
  syncInstallTicker();
  redrawAgents();
  try {
    const mode = action === 'login' ? loginOpenMode(slot) : '';
    const r = await api(`/api/check/${encodeURIComponent(kind)}`, mode ? { action, openMode: mode } : { action }, slot);
    takeCard(slot, r?.card);
    if (action === 'login') loginAnswered(slot, kind, r, r?.openMode || mode);
    if (action === 'refresh') {
      await Promise.all([askCheck(slot, { force: true, agent: kind }), feedOverview(slot).catch(() => null)]);
      call('create.ensureNewModels', slot, true);
    }
  } catch (err) {
    toast(title, why(err));
  } finally {
    busy.delete(k);
    syncInstallTicker();
    redrawAgents();
  }
}

// What the page knows of a host, as the agent rows read it.
export function hostRecord(slot) {
  const e = hostOf(slot);
  const installing = new Set([...busy].filter(([k, a]) => a === 'install' && k.startsWith(`${slot}:`)).map(([k]) => k.split(':')[1]));
  return { slot, name: hostName(slot), up: !!e?.up, denied: !!e?.denied, local: slot === pageSlot(), raw: e?.overview || null,
    check: checks.get(slot) || null, installing };
}
export const hostRecords = () => authed().map((e) => hostRecord(e.slot));

export const isAgentDisabledOnHost = (slot, kind) => offIn(hostRecord(slot), kind);
export const isLocalAgentDisabled = (kind) => isAgentDisabledOnHost(pageSlot(), kind);
export const isAgentInstalledOnHost = (slot, kind) => setUpIn(hostRecord(slot), kind);
export const isLocalAgentInstalled = (kind) => isAgentInstalledOnHost(pageSlot(), kind);
export const isAgentConnectedOnHost = (slot, kind) => connectedIn(hostRecord(slot), kind);
// Past sessions can be imported from a host only for an agent whose sessions
// the import finds, connected on a host that is up.
export const canShowImportHistory = (slot, kind) => canDiscoverAgent(kind) && !!hostOf(slot)?.up && !hostOf(slot)?.denied
  && isAgentConnectedOnHost(slot, kind);
export const isProviderInstallWorking = (slot, kind) => isInstallWorking(cardOf(kind, slot)) || busy.get(key(slot, kind)) === 'install';
export const canLogoutOnHost = (slot, kind) => cardMayLogout(cardOf(kind, slot), {
  up: !!hostOf(slot)?.up, disabled: isAgentDisabledOnHost(slot, kind), installing: isProviderInstallWorking(slot, kind),
});
export { cardMayLogout as canLogoutCard };

// An agent's traces on a host's overview copy: its quotas, and the agent
// itself (switched off) or its right to start sessions (signed out).
function removeAgentTraces(slot, kind, how) {
  const raw = hostOf(slot)?.overview;
  if (!raw) return;
  const before = hostSignature(raw);
  if (Array.isArray(raw.quotas)) raw.quotas = raw.quotas.filter((q) => agentOfProvider(q?.provider) !== kind);
  if (kind === 'claude' && raw.limits) delete raw.limits;
  if (Array.isArray(raw.agents)) {
    raw.agents = how === 'off' ? raw.agents.filter((a) => a?.kind !== kind)
      : raw.agents.map((a) => (a?.kind === kind ? { ...a, canCreate: false } : a));
  }
  if (hostSignature(raw) !== before) overviewChanged(slot);
}

// Switching an agent off or on: one at a time per host and agent.
export async function toggleAgent(slot, kind, enabled, name = nameOf(kind, cardOf(kind, slot))) {
  const k = key(slot, kind);
  if (toggleBusy.has(k)) return false;
  const fail = enabled ? `无法恢复 ${name}` : `无法停用 ${name}`;
  if (!hostOf(slot)?.up) { toast(enabled ? `无法重新接入 ${name}` : `无法停用 ${name}`, offlineWhy()); return false; }
  toggleBusy.set(k, enabled ? 'enable' : 'disable');
  redrawAgents();
  try {
    const r = await api('/api/agents/toggle', { agent: kind, enabled: !!enabled }, slot);
    const raw = hostOf(slot)?.overview;
    const old = raw?.disabledAgents || checks.get(slot)?.disabledAgents || [];
    const list = Array.isArray(r?.disabledAgents) ? r.disabledAgents
      : enabled ? old.filter((x) => x !== kind) : [...new Set([...old, kind])];
    if (raw) {
      raw.disabledAgents = list;
      if (!enabled) {
        raw.agents = (raw.agents || []).filter((a) => a?.kind !== kind);
        if (raw.cliUpdates) { const { [kind]: _, ...rest } = raw.cliUpdates; raw.cliUpdates = rest; }
      }
    }
    const doc = checks.get(slot) || {};
    checks.set(slot, { ...doc, disabledAgents: list, cards: (doc.cards || []).map((c) => (c?.kind !== kind ? c : {
      ...c, disabled: !enabled, ...(enabled ? {} : { status: '未登录' }), extra: { ...(c.extra || {}), disabled: !enabled },
    })) });
    if (!enabled) {
      cancelBackfill(slot, kind);
      dropSignIn(slot, kind);
      removeAgentTraces(slot, kind, 'off');
    }
    await Promise.all([feedOverview(slot).catch(() => null), askCheck(slot)]);
    call('create.ensureNewModels', slot, true);
    resetCommandsOn(slot);
    tip(enabled ? `${hostPrefix(slot)}${name} 已恢复` : `${hostPrefix(slot)}已停用 ${name}`, 'check');
    return true;
  } catch (err) {
    toast(fail, why(err));
    return false;
  } finally {
    toggleBusy.delete(k);
    redrawAgents();
  }
}
export const isToggleBusy = (slot, kind) => toggleBusy.get(key(slot, kind)) || '';

// Signing an agent out of a host.
export async function logoutAgent(slot, kind, name = nameOf(kind, cardOf(kind, slot))) {
  const k = key(slot, kind);
  if (logoutBusy.has(k) || toggleBusy.has(k) || busy.has(k)) return false;
  if (!hostOf(slot)?.up) { toast(`无法退出 ${name} 登录`, offlineWhy()); return false; }
  logoutBusy.add(k);
  redrawAgents();
  try {
    const r = await api(`/api/check/${encodeURIComponent(kind)}`, { action: 'logout' }, slot);
    cancelBackfill(slot, kind);
    takeCard(slot, r?.card);
    dropSignIn(slot, kind);
    removeAgentTraces(slot, kind, 'out');
    await Promise.all([feedOverview(slot).catch(() => null), askCheck(slot, { force: true, agent: kind })]);
    call('create.ensureNewModels', slot, true);
    resetCommandsOn(slot);
    tip(`${hostName(slot)} 已退出登录`, 'check');
    return true;
  } catch (err) {
    toast(`无法退出 ${name} 登录`, why(err));
    return false;
  } finally {
    logoutBusy.delete(k);
    redrawAgents();
  }
}
export const isLogoutBusy = (slot, kind) => logoutBusy.has(key(slot, kind));

// The detail page's refresh of one agent on the given online hosts.
export async function refreshAgentStatus(kind, slots = []) {
  const live = slots.filter((s) => hostOf(s)?.up && !hostOf(s)?.denied);
  if (!live.length) return;
  const b = live.length === 1 ? `${kind}@${live[0]}` : `${kind}@all`;
  if (refreshBusy.has(b)) return;
  refreshBusy.add(b);
  redrawAgents();
  try {
    await Promise.all(live.map(async (slot) => {
      try { takeCard(slot, (await api(`/api/check/${encodeURIComponent(kind)}`, { action: 'refresh' }, slot))?.card); } catch { /* the check below tells */ }
      await askCheck(slot, { force: true, agent: kind });
      if (hostOf(slot)?.up) {
        await feedOverview(slot).catch(() => null);
        call('create.ensureNewModels', slot, true);
      }
    }));
  } finally {
    refreshBusy.delete(b);
    redrawAgents();
  }
}
export const isRefreshBusy = (kind, slots = []) => refreshBusy.has(slots.length === 1 ? `${kind}@${slots[0]}` : `${kind}@all`);

// The retry button: "正在检查" for at least 500 ms, then 1.5 s more.
export async function recheck(slot = rootSlot()) {
  if (rechecking) return;
  rechecking = true;
  redrawAgents();
  try {
    await Promise.all([askCheck(slot, { force: true }), new Promise((r) => setTimeout(r, 500))]);
    await new Promise((r) => setTimeout(r, 1500));
  } finally {
    rechecking = false;
    redrawAgents();
  }
}
export const isRechecking = () => rechecking;

const PLUGIN_FAIL = { enable: '无法启用状态插件', disable: '无法停用状态插件', install: '无法安装状态插件' };
// Claude Code's status plugin lives on the root host.
export async function fixPlugin(action) {
  if (pluginBusy || !PLUGIN_FAIL[action]) return;
  pluginBusy = true;
  redrawAgents();
  try {
    await api('/api/check/plugin', { action }, rootSlot());
  } catch (err) {
    toast(PLUGIN_FAIL[action], why(err));
  } finally {
    pluginBusy = false;
    await askCheck(rootSlot());
  }
}
export const isPluginBusy = () => pluginBusy;

// The root host's check once a minute, from the first time the page reaches it.
export function ensureCheckPoll() {
  if (checkPoll) return;
  askCheck(rootSlot());
  checkPoll = setInterval(() => askCheck(rootSlot()), 60000);
}

const fastTargets = (target) => (target === 'all' ? onlineSlots() : [Number.isInteger(target) ? target : rootSlot()]);

// While the wizard or an agent page shows: a check every 3 s of the target
// (none: the root host; "all": every online host; or one slot).
export function fastPoll(onOff, target) {
  if (fast.timer) clearInterval(fast.timer);
  fast = { timer: 0, target: undefined };
  if (onOff) {
    fast.target = target ?? null;
    const run = () => { for (const slot of fastTargets(fast.target)) askCheck(slot); };
    run();
    fast.timer = setInterval(run, 3000);
  } else if (!(has('browser.isOpen') && call('browser.isOpen'))) {
    // Nobody can finish a sign-in any more: stop waiting for them.
    logins.dropAll();
    opened.clear();
    clearTransientLoginUrls();
  }
  syncAgentReturnRefresh();
}
export const fastPollOn = () => !!fast.timer;
// The settings left their agent pages: the quick checks end unless the wizard still shows.
export function stopAgentViewPoll() { if (fast.timer && !wizardOpen()) fastPoll(false); }

// An agent page of the settings shows: its hosts are asked every 3 s.
export function agentViewPoll(target) {
  if (fast.timer && fast.target === (target ?? null)) return;
  fastPoll(true, target);
}

export function clearTransientLoginUrls(slot = null) {
  for (const k of [...loginUrls.keys()]) if (slot === null || k.startsWith(`${slot}:`)) loginUrls.delete(k);
  for (const [s, doc] of checks) {
    if (slot !== null && s !== slot) continue;
    if ((doc.cards || []).some((c) => c?.extra && ('loginUrl' in c.extra || 'authUrl' in c.extra))) {
      checks.set(s, { ...doc, cards: doc.cards.map(stripCardLoginUrls) });
    }
  }
}

// Coming back from a sign-in page (focus, a visible page, the remote browser
// closed): ask again what may have changed.
let lastReturn = 0;
export function triggerLoginReturnRefresh({ bypass = false, slot = null } = {}) {
  const now = Date.now();
  if (!bypass && now - lastReturn < 1500) return;
  lastReturn = now;
  const active = logins.list(slot);
  if (active.length) { for (const a of active) askCheck(a.slot, { force: true, agent: a.kind }); return; }
  const view = agentView();
  if (view && opened.size) {
    for (const k of opened) { const [s, kind] = k.split(':'); askCheck(Number(s), { force: true, agent: kind }); }
    return;
  }
  if (!view && !fast.timer) return;
  const sub = String(call('settings.currentSubPage') || '');
  const m = /^agent:([^@]+)(?:@(\d+))?$/.exec(sub);
  const focus = m ? m[1] : '';
  let slots;
  if (m?.[2]) slots = [Number(m[2])];
  else if (Number.isInteger(fast.target)) slots = [fast.target];
  else if (fast.target === 'all' || view) slots = onlineSlots().length ? onlineSlots() : [rootSlot()];
  else slots = [rootSlot()];
  for (const s of slots) {
    const pending = (checks.get(s)?.cards || []).filter((c) => c?.kind && c.installed && !c.loggedIn && !isAgentDisabledOnHost(s, c.kind)
      && (!focus || c.kind === focus));
    if (pending.length) askCheck(s, focus ? { force: true, agent: focus } : { force: true });
  }
}

const onFocus = () => triggerLoginReturnRefresh();
const onVisible = () => { if (document.visibilityState === 'visible') triggerLoginReturnRefresh(); };
let listening = false;
export function syncAgentReturnRefresh() {
  const want = logins.size > 0 || !!fast.timer || agentView();
  if (want === listening || typeof window === 'undefined') return;
  listening = want;
  if (want) {
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
  } else {
    window.removeEventListener('focus', onFocus);
    document.removeEventListener('visibilitychange', onVisible);
  }
}

// A host's overview changed: sign-ins it shows done get a forced check, and
// the views redraw when what they draw changed.
function overviewChanged(slot) {
  const raw = hostOf(slot)?.overview;
  for (const a of logins.list(slot)) {
    const ag = (raw?.agents || []).find((x) => x?.kind === a.kind);
    if (ag?.canCreate || hasQuota(raw, a.kind)) askCheck(slot, { force: true, agent: a.kind });
  }
  for (const k of [...backfills.keys()]) {
    const [s, kind] = k.split(':');
    if (Number(s) === slot && hasQuota(raw, kind)) { cancelBackfill(slot, kind); call('create.ensureNewModels', slot, true); }
  }
  const sig = hostSignature(raw);
  if (signatures.get(slot) === sig) return;
  signatures.set(slot, sig);
  call('sheet.renderQuota');
  if (call('sheet.kind') === 'quota') call('sheet.render');
  redrawAgents();
}

// While an install works and the views are open: redraw every second (the
// elapsed time moves) and ask the installing hosts again every 1.5 s.
export function syncInstallTicker() {
  const working = installingSlots(checks, busy);
  for (const k of [...localStart.keys()]) {
    if (!working.has(Number(k.split(':')[0]))) localStart.delete(k);
  }
  if (!working.size || !viewsOpen()) {
    if (ticker) clearInterval(ticker);
    ticker = 0;
    return;
  }
  if (ticker) return;
  ticker = setInterval(() => {
    const now = installingSlots(checks, busy);
    if (!now.size || !viewsOpen()) { syncInstallTicker(); return; }
    for (const slot of now) {
      if (Date.now() - (lastFetch.get(slot) || 0) >= 1500) askCheck(slot);
    }
    redrawAgents();
  }, 1000);
}

function patchRecord(slot, kind, rec) {
  const e = hostOf(slot);
  if (!e?.overview) return;
  e.overview.cliUpdates = { ...(e.overview.cliUpdates || {}), [kind]: rec };
}

// Upgrading an agent's program: marked at once, then the service's record.
export async function upgradeCLI(slot, kind, name = nameOf(kind)) {
  const k = key(slot, kind);
  if (upgradePending.has(k)) return;
  const e = hostOf(slot);
  if (!e?.up) {
    toast(`无法更新 ${name}`, isClientOnline() ? '电脑已离线，请确认电脑在线后重试' : '无网络连接，请联网后重试');
    return;
  }
  const before = cliInfoOf(slot, kind);
  upgradePending.add(k);
  patchRecord(slot, kind, { ...(before || { agent: kind }), upgrading: true, lastError: '' });
  // An upgrade may end before any overview shows it running: its end is
  // still told.
  lastUpgrade.set(k, { upgrading: true, installed: before?.installed || '' });
  redrawAgents();
  try {
    const r = await api('/api/cli/upgrade', { agent: kind }, slot);
    // The reply holds the record of the upgrade's start: an overview that
    // already told its end is newer.
    if (r?.info && lastUpgrade.get(k)?.upgrading !== false) patchRecord(slot, kind, r.info);
  } catch (err) {
    patchRecord(slot, kind, err?.data?.info || { ...(before || { agent: kind }), upgrading: false });
    lastUpgrade.delete(k);
    toast(several() ? `无法更新 ${hostName(slot)} 上的 ${name}` : `无法更新 ${name}`, why(err));
  } finally {
    upgradePending.delete(k);
    redrawAgents();
  }
}

export const isUpgradePending = (slot, kind) => upgradePending.has(key(slot, kind));

// On each overview: an upgrade that ended well gets its tip.
export function observeCLIUpgrades() {
  for (const e of authed()) {
    const recs = e.overview?.cliUpdates || {};
    for (const kind of new Set([...Object.keys(recs), ...[...lastUpgrade.keys()].filter((k) => k.startsWith(`${e.slot}:`)).map((k) => k.split(':')[1])])) {
      const k = key(e.slot, kind);
      const now = recs[kind] || null;
      const was = lastUpgrade.get(k);
      if (upgradeFinished(was, now)) {
        tip(`${hostPrefix(e.slot)}已将 ${nameOf(kind, cardOf(kind, e.slot))} 更新至 v${now.installed}`, 'check');
        call('create.ensureNewModels', e.slot, true);
        resetCommandsOn(e.slot);
      }
      if (now) lastUpgrade.set(k, { upgrading: !!now.upgrading, installed: now.installed || '' });
      else lastUpgrade.delete(k);
    }
  }
}

export async function copyCommand(text, done = '已复制安装命令') {
  if (await writeClipboard(text)) tip(done, 'check'); else toast('无法复制');
}

// Setup views: what the user still has to do for an agent on a host.
const PLUGIN_SKIP = 'vesk.pluginSkip';
const fernhopRecord = (slot) => (slot === pageSlot() && has('settings.fernhopHere') ? call('settings.fernhopHere') : hostOf(slot)?.overview?.fernhopUpdate) || null;

export function viewOf(kind, slot = rootSlot()) {
  const card = cardOf(kind, slot);
  const k = key(slot, kind);
  const ctx = {
    card, host: hostName(slot), several: several(), remoteHost: slot !== pageSlot(), ready: !!checks.get(slot)?.cards,
    busy: busy.get(k) || '', opened: opened.has(k), loginUrl: loginUrls.get(k) || '', mode: loginOpenMode(slot),
    localStart: localStart.get(k), now: Date.now(), windows: isWindowsHost(slot), disabled: isAgentDisabledOnHost(slot, kind),
  };
  const fu = kind === 'claude' ? fernhopRecord(slot) : null;
  if (usesFernhop({ kind, record: fu, card, local: slot === pageSlot(), mac: isMacShell() })) {
    return fernhopView({ ...ctx, fu: fu || {}, running: !!hostOf(slot)?.overview?.running, plugin: checks.get(slot)?.plugin || '',
      pluginSkipped: storeGet(PLUGIN_SKIP) === '1', checked: checks.has(slot), rechecking, pluginBusy });
  }
  return buildProviderStepView(kind, ctx);
}
export const stateOf = viewState;

// The button of a step, bound to its action.
function runOf(slot, kind, a) {
  switch (a.action) {
    case 'install': case 'login': case 'refresh': return () => providerAct(slot, kind, a.action, a.title);
    case 'copy': return () => copyCommand(a.text, a.tip);
    case 'retry': return () => recheck(slot);
    case 'plugin': return () => fixPlugin(a.arg);
    case 'pluginSkip': return () => { storeSet(PLUGIN_SKIP, '1'); redrawAgents(); };
    case 'download': return () => (has('settings.downloadFernhop') ? call('settings.downloadFernhop') : undefined);
    case 'launch': return () => (has('check.launchFernhop') ? call('check.launchFernhop', slot) : undefined);
    default: return a.card ? () => providerAct(slot, kind, a.action) : null;
  }
}

function stepButton(slot, kind, a, cls) {
  if (!a) return null;
  return h('button', { class: `btn ${cls}`, type: 'button', disabled: !!a.disabled || !!a.busy, dataset: { action: a.action },
    onclick: runOf(slot, kind, a) }, a.label);
}

// Widths go through CSSOM: the page's policy refuses style attributes.
function fillNode(width) {
  const el = h('span', { class: 'install-fill' });
  if (width !== null) el.style.width = `${width}%`;
  return el;
}

function progressBlock(p) {
  return h('div', { class: 'install-progress' },
    h('div', { class: 'install-progress-text' }, h('span', { class: 'install-label' }, p.label), h('span', { class: 'install-meta' }, p.meta)),
    h('div', { class: `install-bar${p.width === null ? ' moving' : ''}` }, fillNode(p.width)));
}

// A switched-off agent: one button switches it on (and starts the sign-in
// when it is then installed but not signed in).
export function renderReconnectBox(kind, slot, name, note, disabled, ready) {
  const k = key(slot, kind);
  const lead = several() ? `${hostName(slot)} ` : '';
  const text = note || (ready ? `${lead}尚未启用登录态，点击即可登录` : `${lead}尚未登录 ${name}，点击登录以继续使用`);
  return h('div', { class: 'agent-reconnect', dataset: { kind, slot: String(slot) } },
    h('div', { class: 'agent-reconnect-note' }, text),
    h('button', { class: 'btn primary agent-reconnect-btn', type: 'button', disabled: disabled || toggleBusy.has(k),
      onclick: async () => {
        if (!(await toggleAgent(slot, kind, true, name))) return;
        const c = cardOf(kind, slot);
        if (c?.installed && !c.loggedIn) {
          const first = viewOf(kind, slot).steps.find((st) => !st.done);
          if (first?.act) runOf(slot, kind, first.act)?.();
        }
      } }, toggleBusy.get(k) === 'enable' ? '登录中…' : '登录'));
}

// The steps of an agent on a host: a numbered flow while it is not settled,
// else a short list of what is done with its fix buttons.
export function renderStepsNode(kind, inSettings = false, slot = rootSlot()) {
  const view = viewOf(kind, slot);
  const name = nameOf(kind, cardOf(kind, slot));
  if (view.disabled) {
    const c = cardOf(kind, slot);
    return renderReconnectBox(kind, slot, name, '', !hostOf(slot)?.up, !!c?.installed && !!c?.loggedIn);
  }
  const settled = inSettings ? view.blocking : viewState(view, false)[0] === 'ok';
  if (settled) {
    return h('div', { class: 'agent-steps settled', dataset: { kind, slot: String(slot) } }, view.steps.map((st) =>
      h('div', { class: `agent-step-done${st.done ? ' ok' : ''}` },
        h('span', { class: 'agent-step-mark' }, st.done ? icon('check') : '!'),
        h('span', { class: 'agent-step-name' }, st.name || st.title),
        st.issue ? h('span', { class: 'warn-dot', title: st.status }) : h('span', { class: 'agent-step-status' }, st.status),
        stepButton(slot, kind, st.fix, 'agent-step-fix'))));
  }
  const current = view.steps.findIndex((st) => !st.done && !(st.skipped && !inSettings));
  return h('ol', { class: 'agent-steps flow', dataset: { kind, slot: String(slot) } }, view.steps.map((st, i) =>
    h('li', { class: `agent-step${st.done ? ' done' : ''}${i === current ? ' current' : ''}` },
      h('div', { class: 'agent-step-head' }, h('span', { class: 'agent-step-no' }, st.done ? icon('check') : String(i + 1)),
        h('span', { class: 'agent-step-title' }, st.title)),
      i !== current ? null : h('div', { class: 'agent-step-body' },
        st.text ? h('div', { class: 'agent-step-text' }, st.text) : null,
        st.progress ? progressBlock(st.progress) : null,
        st.act || st.more?.length || st.skip ? h('div', { class: 'agent-step-buttons' },
          stepButton(slot, kind, st.act, 'primary agent-step-main'),
          (st.more || []).map((m) => stepButton(slot, kind, m, 'agent-step-more')),
          st.skip ? stepButton(slot, kind, { ...st.skip, label: '跳过' }, 'agent-step-skip') : null) : null,
        st.fine ? h('div', { class: `agent-step-fine${st.bad ? ' bad' : ''}` }, st.fine) : null))));
}

// The wizard's card of one agent: a head that opens its steps.
export function renderOnboardAgentCard(entry, open, onToggle) {
  const slot = entry.slot ?? rootSlot();
  const [level, text] = viewState(viewOf(entry.kind, slot), false);
  return h('div', { class: `ob-agent${open ? ' open' : ''}`, dataset: { kind: entry.kind } },
    h('button', { class: 'ob-agent-head', type: 'button', 'aria-expanded': open ? 'true' : 'false', onclick: () => onToggle(entry.kind) },
      h('span', { class: `ob-agent-logo${entry.appIcon ? ' tile' : ''}` },
        logoImage(entry.logo, () => providerIcon(AGENT_META[entry.kind]?.provider || entry.kind, entry.name),
          { alt: '', className: AGENT_META[entry.kind]?.logoClass || 'provider-ic', dataset: { provider: AGENT_META[entry.kind]?.provider || entry.kind } })),
      h('span', { class: 'ob-agent-text' },
        h('span', { class: 'ob-agent-name' }, entry.name, h('span', { class: `state ${level}` }, h('i', { class: 'dot' }), text)),
        entry.note ? h('span', { class: 'ob-agent-note' }, entry.note) : null),
      open ? icon('up') : level === 'ok' ? icon('chevron') : h('span', { class: 'ob-agent-go' }, '接入', icon('chevron'))),
    open ? renderStepsNode(entry.kind, false, slot) : null);
}

// Every view that draws the agents: the wizard, the settings badge and the
// settings page.
export function redrawAgents() {
  if (wizardOpen() && has('onboard.renderCheck')) call('onboard.renderCheck');
  call('hosts.renderBadge');
  if (settingsOpen() && has('settings.render')) call('settings.render');
}

// The hosts whose check the open settings window has asked for: once each
// per opening (a redraw asks nothing), again when a host's agents change.
const askedOpen = new Set();
// A phone of another host leaves them to its agent pages (their quick checks).
const asksForSettings = () => !narrow.matches || (has('settings.hostHere') && !!call('settings.hostHere'));
function askForSettings() {
  if (!asksForSettings()) return;
  for (const e of authed()) {
    if ((!e.up && e.slot !== rootSlot()) || askedOpen.has(e.slot)) continue;
    askedOpen.add(e.slot);
    askCheck(e.slot);
  }
}

export function wireAgentUi() {
  on('render:settings', () => {
    syncAgentReturnRefresh();
    redrawAgents();
  });
  on('settings:opened', () => {
    askedOpen.clear();
    askForSettings();
  });
  on('host:overview', (d) => {
    observeCLIUpgrades();
    if (d?.host?.slot === pageSlot() && d.host.up) ensureCheckPoll();
    const slot = d?.host?.slot;
    if (Number.isInteger(slot)) {
      const was = signatures.get(slot);
      overviewChanged(slot);
      if (was !== undefined && was !== signatures.get(slot)) askedOpen.delete(slot);
    } else redrawAgents();
    // A host that came up, or whose agents changed, while the window shows.
    if (settingsOpen()) askForSettings();
  });
  on('browser:closed', (d) => triggerLoginReturnRefresh({ bypass: true, slot: Number.isInteger(d?.slot) ? d.slot : null }));
  provide('agents.stopFastPoll', stopAgentViewPoll);
  // Closing the settings stops the ticker at its next beat, and the fast
  // poll unless the wizard still shows.
  $('settingsClose')?.addEventListener('click', () => syncInstallTicker());
  on('settings:closed', () => {
    askedOpen.clear();
    if (fastPollOn() && !wizardOpen()) fastPoll(false);
    syncInstallTicker();
  });
}
