// Handing a conversation to another agent (or host): the stage picked in the
// model menu, and the send that makes the service continue the session
// there. The switch happens only when the user sends the next message.
import { call, emit, on, provideAll } from '../core/bus.js';
import { attached } from './attach.js';
import * as hosts from '../hosts/hosts.js';
import { api } from '../core/net.js';
import { paneEl } from '../panes/pane_el.js';
import { partsOf } from './refs.js';
import { getActivePaneState, panes, state } from '../core/state.js';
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

// `link` is the earlier side, `next` the session that continued it.
export function formatSeparatorParts(link, next) {
  const agent = agentDisplayLabel(next.agent);
  const host = sanitizeHostDisplayName(next.hostName);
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

const rowOf = (sid) => state.overview?.sessions?.find((r) => r.session === sid) || null;
const hostOf = (row) => row?.host ?? call('hosts.rootSlot') ?? 1;

export const getStagedHandoff = (sid) => stages.get(sid) || null;
export const getReadyStagedHandoff = (sid) => (stages.get(sid)?.ready ? stages.get(sid) : null);
export const hasStagedHandoff = (sid) => stages.has(sid);
export const isHandoffSending = () => sending;
export const isHandoffBusy = (sid) => sending && stages.get(sid)?.sending;

export function clearStagedHandoff(sid) {
  if (!stages.delete(sid)) return;
  emit('render:dock');
}

export function stagedHandoffHintText(st) {
  if (!st || st.sending) return '';
  const here = Number(st.targetSlot) === Number(st.sourceHost);
  if (!st.ready) return `已切换至 ${st.targetHostName || '主机'}，请先选择模型`;
  if (here) return `已切换至 ${st.targetAgentName}，发送消息后继续`;
  return `已切换至 ${st.targetHostName} ${st.targetAgentName}，发送消息后继续`;
}

// Another agent on the same host, picked in the model menu.
export function stageHandoffTarget(sid, { agent, model = '', effort = '', fast = false, slot } = {}) {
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
  const keepEffort = prev && prev.targetAgent === agent && prev.targetModel === model && !effort;
  stages.set(sid, {
    sourceSession: sid, sourceHost: source, targetSlot: target, ready: true,
    targetAgent: agent, targetAgentName: agentDisplayLabel(agent), targetModel: model,
    targetEffort: keepEffort ? prev.targetEffort : effort, targetFast: !!fast,
    targetHostName: call('hosts.get', target)?.name || '', targetWorkspace: '',
  });
  emit('render:dock');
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

// ---- the send ---------------------------------------------------------------------------

function showPendingBubble(pane, text) {
  const thread = paneEl(pane, 'thread');
  if (!thread || !text) return null;
  const el = h('div', { class: 'handoff-pending' }, h('div', { class: 'bubble' }, text));
  thread.append(el);
  return el;
}

// Called by the composer when the session has a ready stage.
export async function executeStagedHandoffSend(pane = getActivePaneState()) {
  const sid = pane.current;
  const st = getReadyStagedHandoff(sid);
  if (!st) return false;
  if (sending) return false;
  const row = rowOf(sid);
  if (row?.live && row.status === 'waiting') { tip('请先处理待确认事项再切换', 'alert'); return false; }
  const input = paneEl(pane, 'input');
  const raw = input?.value || '';
  const map = attached(sid);
  const built = partsOf(raw, map);
  const withFiles = built.attached.length > 0;
  const text = withFiles ? built.text : raw.trim();
  const here = Number(st.targetSlot) === Number(st.sourceHost);
  const body = {
    session: sid, targetHostSlot: st.targetSlot, targetAgent: st.targetAgent, targetModel: st.targetModel,
    targetEffort: st.targetEffort, targetFast: !!st.targetFast, archiveOrigin: true,
  };
  if (!here && st.targetWorkspace) body.targetWorkspace = st.targetWorkspace;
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
  const bubble = showPendingBubble(pane, text);
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), SWITCH_TIMEOUT);
  let res;
  try {
    res = await api('/api/handoff/switch', body, st.sourceHost, true, ctl.signal);
    if (!res?.session) throw new Error('未能创建接力会话');
  } catch (e) {
    clearTimeout(timer);
    bubble?.remove();
    sending = false;
    st.sending = false;
    if (input && !input.value) { input.value = raw; input.dispatchEvent(new Event('input', { bubbles: true })); }
    emit('render:dock');
    toast('切换失败', why(e));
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
  const sendAfter = !!body.deferPrompt && !!raw.trim();
  await call('create.handoffNewSession', res.session, here ? st.sourceHost : slot, sendAfter ? raw : text, moved, [],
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
  provideAll({
    'handoff.stage': stageHandoffTarget,
    'handoff.staged': getStagedHandoff,
    'handoff.ready': getReadyStagedHandoff,
    'handoff.clear': clearStagedHandoff,
    'handoff.hint': (sid) => stagedHandoffHintText(stages.get(sid)),
    'handoff.send': executeStagedHandoffSend,
    'handoff.sending': isHandoffSending,
    'handoff.menuRows': handoffMenuRows,
    'handoff.strip': stripHandoffItems,
  });
  void panes;
}
