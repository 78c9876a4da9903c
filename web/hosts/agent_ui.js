// The agents each host can run, as far as installing and upgrading their
// programs goes: the hosts' check documents, the install button with its
// live progress (a 1 s ticker while an install works and the settings are
// open), and the upgrade of an agent's program with its result tip.
import { call, on } from '../core/bus.js';
import { authed, get as hostOf, hostName, rootSlot } from './hosts.js';
import { api } from '../core/net.js';
import { isClientOnline } from '../core/shell.js';
import { $, h, morph, tip, toast, why, writeClipboard } from '../ui/ui.js';
import { SELF_INSTALL, installOf, installStep, installingSlots, isInstallWorking, upgradeFinished, versionLine } from './agent_install.js';

const NAMES = { agy: 'Antigravity', claude: 'Claude Code', codex: 'OpenAI Codex', codebuddy: 'WorkBuddy' };
const ORDER = { agy: 1, claude: 2, codex: 3, codebuddy: 4 };

const checks = new Map();        // slot -> last check document
const lastFetch = new Map();     // slot -> ms of the last request
const inflight = new Map();      // slot or "<slot>:<agent>" -> pending fetch
const busy = new Map();          // "<slot>:<kind>" -> action while its request runs
const localStart = new Map();    // "<slot>:<kind>" -> when this page pressed install
const upgradePending = new Set(); // "<slot>:<kind>" while its upgrade request runs
const lastUpgrade = new Map();   // "<slot>:<kind>" -> { upgrading, installed } as last seen
let ticker = 0;

const key = (slot, kind) => `${slot}:${kind}`;
const several = () => authed().length > 1;
const hostPrefix = (slot) => (several() ? `${hostName(slot)} ` : '');
const nameOf = (kind, card) => card?.name && !NAMES[kind] ? card.name : (NAMES[kind] || kind);
const settingsOpen = () => { const s = $('settings'); return !!s && !s.hidden; };
const viewsOpen = () => settingsOpen() || !!call('onboard.checkOpen');

export const checkInfoOf = (slot = rootSlot()) => checks.get(slot) || null;
export const cardOf = (kind, slot = rootSlot()) => (checks.get(slot)?.cards || []).find((c) => c?.kind === kind) || null;

// The version record: the live overview first, then the check document, then the card.
export function cliInfoOf(slot, kind) {
  const raw = hostOf(slot)?.overview;
  return raw?.cliUpdates?.[kind] || checks.get(slot)?.cliUpdates?.[kind] || cardOf(kind, slot)?.cli || null;
}

export function askCheck(slot = rootSlot(), { force = false, agent = '' } = {}) {
  const e = hostOf(slot);
  if (e?.denied) return Promise.resolve(null);
  const id = force ? key(slot, agent) : slot;
  if (inflight.has(id)) return inflight.get(id);
  lastFetch.set(slot, Date.now());
  const path = force ? `/api/check?force=1${agent ? `&agent=${encodeURIComponent(agent)}` : ''}` : '/api/check';
  const p = api(path, undefined, slot).then((doc) => { checks.set(slot, doc); return doc; }, () => {
    if (!checks.has(slot)) checks.set(slot, {});
    return null;
  }).finally(() => {
    inflight.delete(id);
    syncInstallTicker();
    redrawAgents();
  });
  inflight.set(id, p);
  return p;
}

function takeCard(slot, card) {
  if (!card?.kind) return;
  const doc = checks.get(slot) || {};
  const cards = [...(doc.cards || [])];
  const i = cards.findIndex((c) => c?.kind === card.kind);
  if (i >= 0) cards[i] = card; else cards.push(card);
  checks.set(slot, { ...doc, cards });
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
    const r = await api(`/api/check/${encodeURIComponent(kind)}`, { action }, slot);
    takeCard(slot, r?.card);
    if (action === 'refresh') {
      await askCheck(slot, { force: true, agent: kind });
      call('create.ensureNewModels', true, slot);
    }
  } catch (err) {
    toast(title, why(err));
  } finally {
    busy.delete(k);
    syncInstallTicker();
    redrawAgents();
  }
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
        call('create.ensureNewModels', true, e.slot);
        call('composer.resetCommands');
      }
      if (now) lastUpgrade.set(k, { upgrading: !!now.upgrading, installed: now.installed || '' });
      else lastUpgrade.delete(k);
    }
  }
}

async function copyCommand(text, done = '已复制安装命令') {
  if (await writeClipboard(text)) tip(done, 'check'); else toast('无法复制');
}

function progressNode(view) {
  return h('div', { class: 'install-progress' },
    h('div', { class: 'install-progress-text' },
      h('span', { class: 'install-label' }, view.label),
      h('span', { class: 'install-meta' }, view.meta)),
    h('div', { class: `install-bar${view.width === null ? ' moving' : ''}` },
      h('span', { class: 'install-fill', style: view.width === null ? '' : `width: ${view.width}%` })));
}

function installNode(slot, kind, card) {
  const view = installStep(kind, card, { ready: checks.has(slot) && !!checks.get(slot)?.cards, localStart: localStart.get(key(slot, kind)) });
  if (view.kind === 'progress') return progressNode(view);
  const title = `无法安装 ${kind === 'codex' ? 'Codex' : 'WorkBuddy'} CLI`;
  return h('div', { class: 'install-step' },
    h('div', { class: 'install-buttons' },
      h('button', { class: 'btn primary install-btn', type: 'button', disabled: view.disabled || busy.has(key(slot, kind)),
        onclick: () => providerAct(slot, kind, 'install', title) }, view.button),
      h('button', { class: 'btn install-copy', type: 'button', disabled: view.disabled, onclick: () => copyCommand(view.command) }, '复制命令'),
      h('button', { class: 'btn install-refresh', type: 'button', disabled: view.disabled,
        onclick: () => providerAct(slot, kind, 'refresh', `无法刷新 ${nameOf(kind, card)} 状态`) },
      busy.get(key(slot, kind)) === 'refresh' ? '正在检查' : '刷新状态')),
    h('div', { class: `install-note${view.kind === 'failed' ? ' bad' : ''}` }, view.note));
}

function versionNode(slot, kind, card) {
  const line = versionLine(cliInfoOf(slot, kind), { pending: upgradePending.has(key(slot, kind)) });
  let tail;
  if (line.act === 'upgrade') {
    tail = h('button', { class: 'btn cli-upgrade', type: 'button', onclick: () => upgradeCLI(slot, kind, nameOf(kind, card)) }, line.text);
  } else if (line.act === 'copy') {
    tail = h('button', { class: 'btn cli-upgrade copy', type: 'button', onclick: () => copyCommand(line.command, '已复制升级命令') }, line.text);
  } else {
    tail = h('span', { class: `cli-state${line.busy ? ' busy' : ''}` }, line.text);
  }
  return h('div', { class: 'cli-line' },
    line.version ? h('span', { class: 'cli-version' }, line.version) : null, tail,
    line.error ? h('div', { class: 'cli-error bad' }, line.error) : null);
}

function agentRow(slot, card) {
  const kind = card.kind;
  const installed = !!card.installed && !isInstallWorking(card);
  const selfInstall = SELF_INSTALL.includes(kind) && kind !== 'agy' && installOf(card);
  return h('div', { class: 'agent-row', dataset: { kind, slot: String(slot) } },
    h('div', { class: 'agent-head' },
      h('span', { class: 'agent-name' }, nameOf(kind, card)),
      h('span', { class: 'agent-status' }, card.status || '')),
    !installed && selfInstall ? installNode(slot, kind, card) : null,
    installed ? versionNode(slot, kind, card) : null);
}

// The agents of every host the user is signed in to, in the settings page.
export function redrawAgents() {
  const page = $('settingsPage');
  if (!page || !settingsOpen()) return;
  // The settings window draws the box on the page that shows the agents.
  const box = $('agentSetup');
  if (!box) return;
  const rows = [];
  for (const e of authed()) {
    const cards = [...(checks.get(e.slot)?.cards || [])].sort((a, b) => (ORDER[a.kind] || 99) - (ORDER[b.kind] || 99));
    if (!cards.length) continue;
    if (several()) rows.push(h('div', { class: 'agent-host' }, hostName(e.slot)));
    for (const c of cards) if (c?.kind) rows.push(agentRow(e.slot, c));
  }
  morph(box, [h('h3', { class: 'agent-title' }, 'Agent'), ...rows]);
}

export function wireAgentUi() {
  on('render:settings', () => {
    redrawAgents();
    for (const e of authed()) if (e.up || e.slot === rootSlot()) askCheck(e.slot);
  });
  on('host:overview', () => {
    observeCLIUpgrades();
    redrawAgents();
  });
  // Closing the settings stops the ticker at its next beat.
  $('settingsClose')?.addEventListener('click', () => syncInstallTicker());
}
