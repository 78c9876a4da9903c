// Handing a conversation to another agent (or host): the stage picked in the
// model menu, and the send that makes the service continue the session
// there. The switch happens only when the user sends the next message.
import { call, emit, on, provideAll } from '../core/bus.js';
import { attached, getRecentUploadedFile, restoreAttachedSnapshot } from './attach.js';
import * as hosts from '../hosts/hosts.js';
import { api } from '../core/net.js';
import { isClientOnline } from '../core/shell.js';
import { filterModelEfforts, matchModelOption, resolveCompatibleEffort } from './model_controls.js';
import { paneEl } from '../panes/pane_el.js';
import { saidText } from '../thread/said.js';
import { partsOf } from './refs.js';
import { fetchSourceAttachmentBlob } from './upload.js';
import { getActivePaneState, state } from '../core/state.js';
import { buildFolderPicker } from '../create/picker.js';
import { closeSheet, openSheet, registerSheet } from '../sheets/sheet.js';
import { h, tip, toast, why } from '../ui/ui.js';

const OPEN = '<vesk-handoff-context>';
const CLOSE = '</vesk-handoff-context>';
const NAMES = { claude: 'Claude Code', agy: 'Antigravity', codex: 'Codex', codebuddy: 'WorkBuddy' };
const SWITCH_TIMEOUT = 55000;

// ---- names ------------------------------------------------------------------------------

const hostOverviews = () => [state.overview, ...hosts.all().map((e) => e.overview)];

export const normAgentKind = (k) => String(k || '').trim().toLowerCase() || 'claude';

export function agentDisplayLabel(kind, overviews = hostOverviews()) {
  const k = normAgentKind(kind);
  for (const ov of overviews) {
    const a = (ov?.agents || []).find((x) => normAgentKind(x.kind) === k);
    if (a?.name) return a.name;
  }
  return NAMES[k] || String(kind || '').trim() || NAMES.claude;
}

// Relay tunnel names never show; local suffixes go; one dot keeps its first
// label, more dots drop the name.
export function sanitizeHostDisplayName(name) {
  let n = String(name || '').trim();
  if (!n) return '';
  if (/^[a-z0-9_-]+\.vesk\.[a-z0-9.-]+$/i.test(n)) return '';
  const low = n.toLowerCase();
  for (const end of ['.local', '.lan', '.home', '.internal']) {
    if (low.length > end.length && low.endsWith(end)) { n = n.slice(0, -end.length).trim(); break; }
  }
  const dots = (n.match(/\./g) || []).length;
  if (dots === 0) return n;
  return dots === 1 ? n.slice(0, n.indexOf('.')).trim() : '';
}

// ---- the context block ------------------------------------------------------------------

export function stripHandoffContextText(text) {
  let s = String(text ?? '');
  if (!s.includes(OPEN)) return s;
  for (;;) {
    const a = s.indexOf(OPEN);
    if (a < 0) break;
    const b = s.indexOf(CLOSE, a);
    if (b < 0) break;
    s = s.slice(0, a) + s.slice(b + CLOSE.length).replace(/^\s+/, '');
  }
  return s.replace(/^\s+/, '');
}

const isAck = (it) => it && ((it.kind === 'text' && String(it.text || '').length <= 48 && /已接手.*请继续/.test(it.text || ''))
  || it.kind === 'thinking');

// User items lose the block; an item left empty goes, with an old version's
// short acknowledgement right after it.
export function stripHandoffItems(items) {
  if (!Array.isArray(items) || !items.some((it) => it?.kind === 'user' && String(it.text || '').includes(OPEN))) return items;
  const out = [];
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    if (it?.kind !== 'user' || !String(it.text || '').includes(OPEN)) { out.push(it); continue; }
    const text = stripHandoffContextText(it.text);
    if (text || it.images > 0 || it.pics?.length || it.files?.length) { out.push({ ...it, text }); continue; }
    let j = i + 1;
    while (j < items.length && items[j]?.kind !== 'user') j++;
    const turn = items.slice(i + 1, j);
    if (turn.length && turn.every(isAck) && turn.some((x) => x.kind === 'text')) i = j - 1;
  }
  return out;
}

// ---- separators -------------------------------------------------------------------------

const sameHost = (a, b) => (a.hostId && b.hostId ? a.hostId === b.hostId
  : a.hostSlot && b.hostSlot ? Number(a.hostSlot) === Number(b.hostSlot)
    : sanitizeHostDisplayName(a.hostName) === sanitizeHostDisplayName(b.hostName));

const clock = (iso) => {
  const d = new Date(iso || '');
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false });
};

// The name the group's host list gives the host of a link (found by id,
// slot, then name), else the name the link recorded; cleaned either way.
export function hostDisplayNameFor(meta, list = hosts.hostList()) {
  const named = sanitizeHostDisplayName(meta?.hostName);
  const e = (meta?.hostId && list.find((x) => x.id === meta.hostId))
    || (meta?.hostSlot != null && meta.hostSlot !== '' && list.find((x) => Number(x.slot) === Number(meta.hostSlot)))
    || (named && list.find((x) => sanitizeHostDisplayName(x.name) === named));
  return sanitizeHostDisplayName(e?.name) || named;
}

// `link` is the earlier side, `next` the session that continued it.
export function formatSeparatorParts(link, next, list = hosts.hostList()) {
  const agent = agentDisplayLabel(next.agent);
  const host = hostDisplayNameFor(next, list);
  let text;
  if (sameHost(link, next)) text = `已切换至 ${agent}`;
  else if (normAgentKind(link.agent) === normAgentKind(next.agent)) text = host ? `已切换至 ${host}` : `已切换至 ${agent}`;
  else text = host ? `已切换至 ${host} ${agent}` : `已切换至 ${agent}`;
  const at = clock(link.switchedAt);
  return at ? `${text} ${at}` : text;
}

// ---- routing ----------------------------------------------------------------------------

// 'blocked' | 'inplace' | 'now' | 'preflight' | 'offline' | 'confirm'
export function decideHandoffFlow({ waiting, sameHost: here, sameAgent, preflight }) {
  if (waiting) return 'blocked';
  if (here) return sameAgent ? 'inplace' : 'now';
  if (!preflight) return 'preflight';
  if (preflight.waiting) return 'blocked';
  if (preflight.targetOnline === false) return 'offline';
  if (preflight.matchedDir && !preflight.hasPendingChanges) return 'now';
  return 'confirm';
}

// ---- stages -----------------------------------------------------------------------------

const stages = new Map();  // origin session → stage
let sending = false;
let pickSeq = 0;

const rowOf = (sid) => state.overview?.sessions?.find((r) => r.session === sid) || null;
const hostOf = (row) => row?.host ?? call('hosts.rootSlot') ?? 1;
const hostLabel = (slot) => hosts.get(slot)?.name || '主机';
const crossHost = (st) => Number(st.targetSlot) !== Number(st.sourceHost);

export const getStagedHandoff = (sid) => stages.get(sid) || null;
export const getReadyStagedHandoff = (sid) => (stages.get(sid)?.ready ? stages.get(sid) : null);
export const hasStagedHandoff = (sid) => stages.has(sid);
export const getPendingSessionHost = (sid) => stages.get(sid)?.targetSlot ?? null;
export const isHandoffSending = () => sending;
export const isHandoffBusy = (sid) => sending && stages.get(sid)?.sending;

// Why a host cannot take the conversation now: the client's own network
// first, then the host.
export const offlineText = (slot) => (isClientOnline() ? `${hostLabel(slot)} 已离线，请检查设备连接后重试` : '无网络连接，请检查网络后重试');
const targetDown = (slot) => !isClientOnline() || hosts.get(slot)?.up === false;

export function clearStagedHandoff(sid) {
  if (!stages.delete(sid)) return;
  emit('render:dock');
}

export function stagedHandoffHintText(st) {
  if (!st || st.sending) return '';
  const host = st.targetHostName || '主机';
  if (!st.ready) return `已切换至 ${host}，请先选择模型`;
  if (!crossHost(st)) return `已切换至 ${st.targetAgentName}，发送消息后继续`;
  if (normAgentKind(st.targetAgent) === normAgentKind(st.sourceAgent)) return `已切换至 ${host}，发送消息后继续`;
  return `已切换至 ${host} ${st.targetAgentName}，发送消息后继续`;
}

// The session shows the staged target's model, effort and fast mode.
export function applyStagedUsage(row, usage) {
  const st = row && getReadyStagedHandoff(row.session);
  if (!st || st.sending) return usage;
  return { ...(usage || {}), model: st.targetModel, pickLabel: st.targetModelLabel || st.targetModel, provider: st.targetProvider || '',
    effort: st.targetEffort, fast: !!st.targetFast };
}

// A new stage for `sid`; what the last one learned of the same target host
// (its folder, its preflight) carries over.
function putStage(sid, row, fields) {
  const source = hostOf(row);
  const target = fields.targetSlot ?? source;
  const prev = stages.get(sid);
  const same = prev && Number(prev.targetSlot) === Number(target);
  const st = {
    sourceSession: sid, sourceHost: source, sourceAgent: normAgentKind(row.agent), targetSlot: target,
    targetHostName: hosts.get(target)?.name || '', ready: false, targetAgent: '', targetAgentName: '', targetModel: '',
    targetModelLabel: '', targetProvider: '', targetEffort: '', targetFast: false, supportsFast: false,
    targetWorkspace: same ? prev.targetWorkspace : '', preflight: same ? prev.preflight : null,
    preflightReq: same ? prev.preflightReq : null, ...fields,
  };
  stages.set(sid, st);
  if (crossHost(st)) startSilentPreflight(sid);
  emit('render:dock');
  return st;
}

// Another agent on the session's host, or any model on another host.
export function stageHandoffTarget(sid, { agent, model = '', effort = '', fast = false, slot, label = '', provider = '' } = {}) {
  const row = rowOf(sid);
  if (!row) return false;
  if (row.live && row.status === 'waiting') { tip('请先处理待确认事项再切换', 'alert'); return false; }
  const source = hostOf(row);
  const target = slot ?? source;
  if (Number(target) === Number(source) && normAgentKind(agent) === normAgentKind(row.agent)) {
    clearStagedHandoff(sid);
    return false;
  }
  const prev = stages.get(sid);
  const g = (call('create.newModelGroups', target) || []).find((x) => x.kind === agent);
  const m = g?.models?.find((x) => x.value === model);
  // The same target picked again keeps the effort chosen for it while allowed.
  const keepEffort = prev?.ready && Number(prev.targetSlot) === Number(target) && prev.targetAgent === agent && prev.targetModel === model
    && (!effort || [...filterModelEfforts(m, g?.efforts).map((e) => e.value), ...(m?.efforts || [])].includes(prev.targetEffort));
  putStage(sid, row, {
    targetSlot: target, ready: true, targetAgent: agent, targetAgentName: agentDisplayLabel(agent), targetModel: model,
    targetModelLabel: label || m?.label || model, targetProvider: provider || m?.provider || '',
    targetEffort: keepEffort ? prev.targetEffort : effort, targetFast: !!fast, supportsFast: !!m?.fast, caps: g?.caps || {},
  });
  return true;
}
export const stageSessionModelPick = stageHandoffTarget;

// The session staged on another host, waiting for a model there.
export function setPendingSessionHost(sid, slot) {
  const row = rowOf(sid);
  return row ? putStage(sid, row, { targetSlot: slot, ready: false }) : null;
}

// The preflight of a cross-host stage, asked once per target host; its
// matched folder becomes the stage's folder when none was picked.
function runPreflight(sid) {
  const st = stages.get(sid);
  if (!st) return Promise.reject(new Error('会话不存在'));
  if (st.preflightReq) return st.preflightReq;
  const slot = st.targetSlot;
  const req = api('/api/handoff/preflight', { session: sid, targetHostSlot: slot, targetHostId: hosts.get(slot)?.id || '' }, st.sourceHost);
  st.preflightReq = req;
  req.then((r) => {
    const cur = stages.get(sid);
    if (!cur || Number(cur.targetSlot) !== Number(slot)) return;
    cur.preflight = r;
    if (!cur.targetWorkspace && r?.matchedDir && r.targetOnline !== false) cur.targetWorkspace = r.matchedDir;
  }, () => {
    const cur = stages.get(sid);
    if (cur?.preflightReq === req) cur.preflightReq = null;
  });
  return req;
}
function startSilentPreflight(sid) {
  const st = stages.get(sid);
  if (!st || !crossHost(st) || st.preflight || targetDown(st.targetSlot)) return;
  runPreflight(sid).catch(() => {});
}

// A host's model lists; a fetch already under way is waited for.
export async function hostModels(slot) {
  const got = await call('create.ensureNewModels', slot);
  if (got || call('create.newModelsError', slot)) return got || null;
  await new Promise((done) => {
    const stop = on('handoff:models', (e) => { if (Number(e?.slot) === Number(slot)) { stop(); done(); } });
    setTimeout(() => { stop(); done(); }, 20000);
  });
  return call('create.newModelGroups', slot) ? await call('create.ensureNewModels', slot) : null;
}

// The host switcher of the model menu.
export async function pickSessionHost(sid, slot) {
  const row = rowOf(sid);
  if (!row) return false;
  if (Number(slot) === Number(hostOf(row))) { clearStagedHandoff(sid); return false; }
  if (sending) return false;
  if (row.live && row.status === 'waiting') { tip('请先处理待确认事项再切换', 'alert'); return false; }
  if (targetDown(slot)) { toast('无法切换', offlineText(slot)); return false; }
  call('model.close');
  const seq = ++pickSeq;
  const st = setPendingSessionHost(sid, slot);
  const agents = await hostModels(slot);
  if (seq !== pickSeq || stages.get(sid) !== st) return false;
  const host = hostLabel(slot);
  const kind = normAgentKind(row.agent);
  if (!agents) {
    tip(`无法加载 ${host} 的模型列表：${call('create.newModelsError', slot) || '请重试'}`, 'alert');
    return false;
  }
  const g = (call('create.newModelGroups', slot) || []).find((x) => normAgentKind(x.kind) === kind && x.canCreate !== false);
  const u = row.usage || {};
  if (!g) { tip(`${host} 未接入 ${agentDisplayLabel(kind)}，请先选择模型`, 'alert'); return false; }
  const m = matchModelOption(u.model, g.models, u.provider);
  if (!m) { tip(`${host} 无 ${call('model.badge', u, null, row) || u.model || '当前模型'}，请先选择模型`, 'alert'); return false; }
  stageHandoffTarget(sid, { slot, agent: g.kind, model: m.value, label: m.label, provider: m.provider,
    effort: resolveCompatibleEffort(m, g.efforts, u.effort, g.effort), fast: !!(m.fast && u.fast) });
  return true;
}

export function updateStagedHandoffEffort(sid, effort) { const st = stages.get(sid); if (st) st.targetEffort = effort; }
export function updateStagedHandoffFast(sid, fast) { const st = stages.get(sid); if (st) st.targetFast = !!fast; }

// The other agents of the session's host, for the model menu.
export function handoffMenuRows(pane) {
  const sid = pane.current;
  const row = rowOf(sid);
  if (!row) return [];
  const st = stages.get(sid);
  const raw = hosts.get(hostOf(row))?.overview || state.overview;
  const agents = hosts.agentsOn(raw).filter((a) => a.canCreate !== false && normAgentKind(a.kind) !== normAgentKind(row.agent));
  if (!agents.length) return [];
  return [h('div', { class: 'model-tab' }, '切换 Agent'), ...agents.map((a) => h('button', {
    class: `model-row handoff-row${st?.targetAgent === a.kind ? ' on' : ''}`, type: 'button', dataset: { agent: a.kind },
    onclick: () => { stageHandoffTarget(sid, { agent: a.kind }); call('model.close'); },
  }, h('span', { class: 'model-row-name' }, a.name || agentDisplayLabel(a.kind))))];
}

// ---- the target folder ------------------------------------------------------------------

// The sheet "handoff-confirm": a folder on the target host for the
// continuation, picked from its recent folders or browsed; picking sends.
let confirm = null;  // {sid, slot, pane}
function openFolderSheet(sid, pane) {
  const st = stages.get(sid);
  if (!st) return;
  const slot = st.targetSlot;
  confirm = { sid, slot, pane, picker: null };
  confirm.picker = buildFolderPicker({
    slot, folders: hosts.get(slot)?.overview?.folders || [], current: st.preflight?.matchedDir || '',
    onPick: (path) => {
      const cur = stages.get(sid);
      if (cur && Number(cur.targetSlot) === Number(slot)) cur.targetWorkspace = path;
      confirm = null;
      closeSheet();
      if (cur) executeStagedHandoffSend(pane);
    },
    onClose: () => { confirm = null; closeSheet(); },
  });
  openSheet('handoff-confirm');
}

// The folder the continuation starts in: the session's own one on its host,
// else the staged or matched folder on the target. Null when the send must
// stop here (a toast said why, or the folder sheet opened).
async function targetFolder(sid, pane) {
  const st = stages.get(sid);
  if (!crossHost(st)) return '';
  if (st.targetWorkspace) return st.targetWorkspace;
  let pre;
  try {
    pre = await runPreflight(sid);
  } catch (e) {
    toast('无法切换电脑', why(e));
    return null;
  }
  const flow = decideHandoffFlow({ waiting: false, sameHost: false, preflight: pre });
  if (flow === 'blocked') { tip('当前有待确认事项，请先处理后再切换', 'alert'); return null; }
  if (flow === 'offline') { toast('无法切换', offlineText(st.targetSlot)); return null; }
  if (st.targetWorkspace) return st.targetWorkspace;
  openFolderSheet(sid, pane);
  return null;
}

// ---- the send ---------------------------------------------------------------------------

// The message as it will read, its pictures from their local copies.
function showPendingBubble(pane, text, pics) {
  const thread = paneEl(pane, 'thread');
  if (!thread || !(text || pics.length)) return null;
  const el = h('div', { class: 'handoff-pending' }, h('div', { class: 'bubble' }, saidText(text, { local: pics })));
  thread.append(el);
  return el;
}

// The attachments' files, as upload tasks for the target host: the copy
// uploaded a moment ago, else the origin host's file.
async function readForTarget(sid, st, snapshot) {
  const out = [];
  for (const [token, a] of Object.entries(snapshot)) {
    if (!a?.path || a.dir) continue;
    const file = getRecentUploadedFile(sid, a.path)
      || await fetchSourceAttachmentBlob({ session: sid, slot: st.sourceHost, path: a.path, name: a.name });
    out.push({ session: sid, slot: st.targetSlot, token, file, compress: false, state: 'staged', pct: 0, error: '', ctl: null });
  }
  return out;
}

// Called by the composer when the session has a stage.
export async function executeStagedHandoffSend(pane = getActivePaneState()) {
  const sid = pane.current;
  const st = stages.get(sid);
  if (!st || sending) return false;
  if (!st.ready) {
    tip('请先选择模型', 'alert');
    call('model.open', false, pane);
    return false;
  }
  const row = rowOf(sid);
  if (row?.live && row.status === 'waiting') { tip('请先处理待确认事项再切换', 'alert'); return false; }
  const here = !crossHost(st);
  if (!here && targetDown(st.targetSlot)) { toast('无法切换', offlineText(st.targetSlot)); return false; }
  const input = paneEl(pane, 'input');
  if (!here && !st.targetWorkspace) {
    // The draft stays in the input while the folder is settled.
    sending = true;
    let folder;
    try { folder = await targetFolder(sid, pane); } finally { sending = false; }
    if (!folder || stages.get(sid) !== st) return false;
  }
  const raw = input?.value || '';
  const map = attached(sid);
  const built = partsOf(raw, map);
  const withFiles = built.attached.length > 0;
  const text = withFiles ? built.text : raw.trim();
  const body = {
    session: sid, targetHostSlot: st.targetSlot, targetHostId: hosts.get(st.targetSlot)?.id || '', targetAgent: st.targetAgent,
    targetModel: st.targetModel, targetEffort: st.targetEffort, targetFast: !!st.targetFast, archiveOrigin: true,
  };
  if (!here) body.targetWorkspace = st.targetWorkspace;
  const snapshot = {};
  for (const t of built.attached) if (map[t]) snapshot[t] = map[t];
  if (withFiles) {
    body.deferPrompt = true;
    if (here) body.carryPaths = Object.values(snapshot).map((a) => a.path).filter(Boolean);
  } else if (text) body.firstText = text;
  else body.deferPrompt = true;

  sending = true;
  st.sending = true;
  if (input) { input.value = ''; input.dispatchEvent(new Event('input', { bubbles: true })); }
  emit('render:dock');
  const bubble = showPendingBubble(pane, text, built.pics);
  const ctl = new AbortController();
  let timer = 0;
  let res;
  let carry = [];
  try {
    // Another host cannot read this one's uploads: their bytes are read
    // now, while the origin still exists, and go up to the new session.
    if (withFiles && !here) carry = await readForTarget(sid, st, snapshot);
    timer = setTimeout(() => ctl.abort(), SWITCH_TIMEOUT);
    res = await api('/api/handoff/switch', body, st.sourceHost, true, ctl.signal);
    if (!res?.session) throw new Error('未能创建接力会话');
  } catch (e) {
    clearTimeout(timer);
    bubble?.remove();
    sending = false;
    st.sending = false;
    // Back where it was typed, also when the pane moved on meanwhile.
    restoreAttachedSnapshot(sid, snapshot);
    call('composer.putDraft', sid, raw, { append: true });
    emit('render:dock');
    toast('切换失败', e?.name === 'AbortError' ? '目标电脑响应超时，请检查网络或 Vesk 服务状态后重试' : why(e));
    return false;
  }
  clearTimeout(timer);
  bubble?.remove();
  stages.delete(sid);
  sending = false;
  const slot = res.hostSlot || st.targetSlot;
  // Carried files keep their tokens; their paths are the new session's.
  const carried = res.carriedPaths || {};
  const moved = {};
  for (const [t, a] of Object.entries(snapshot)) moved[t] = carried[a.path] ? { ...a, path: carried[a.path] } : a;
  for (const task of carry) moved[task.token] = { ...snapshot[task.token], path: '', staged: true };
  const sendAfter = !!body.deferPrompt && !!raw.trim();
  await call('create.handoffNewSession', res.session, here ? st.sourceHost : slot, sendAfter ? raw : text, moved, carry,
    sendAfter, res.problem && !body.deferPrompt ? res.problem : '', false, pane);
  emit('render:side');
  return true;
}

// ---- wiring -----------------------------------------------------------------------------

export function wireHandoff() {
  on('render:side', () => {
    for (const sid of [...stages.keys()]) {
      const row = rowOf(sid);
      if (!row && !stages.get(sid).sending) stages.delete(sid);
    }
  });
  registerSheet('handoff-confirm', {
    title: () => (confirm ? `选择 ${hostLabel(confirm.slot)} 文件夹` : null),
    body: () => (confirm ? h('div', { class: 'handoff-confirm' }, confirm.picker) : null),
    onClose: () => { confirm = null; },
  });
  provideAll({
    'handoff.pickSessionHost': pickSessionHost,
    'handoff.pendingHost': getPendingSessionHost,
    'handoff.applyUsage': applyStagedUsage,
    'handoff.stage': stageHandoffTarget,
    'handoff.staged': getStagedHandoff,
    'handoff.ready': getReadyStagedHandoff,
    'handoff.clear': clearStagedHandoff,
    'handoff.setFast': updateStagedHandoffFast,
    'handoff.setEffort': updateStagedHandoffEffort,
    'handoff.hint': (sid) => stagedHandoffHintText(stages.get(sid)),
    'handoff.send': executeStagedHandoffSend,
    'handoff.sending': isHandoffSending,
    'handoff.busy': (sid) => !!isHandoffBusy(sid),
    'handoff.menuRows': handoffMenuRows,
    'handoff.strip': stripHandoffItems,
  });
}
