// The header and the dock of every session pane: titles, whether the user can
// type and why not, and the card that answers a waiting agent (a plain
// confirmation, a dialog read from the agent's screen, or its questions).
import { call, emit, on, provideAll } from '../core/bus.js';
import { DEMO } from '../core/env.js';
import * as hosts from '../hosts/hosts.js';
import { api, sessionApi } from '../core/net.js';
import { confirmNote } from './dock_note.js';
import { paneEl } from './pane_el.js';
import { askStep, toolWhat } from '../thread/steps.js';
import { dropStale } from '../composer/thread_queue.js';
import { isClientOnline, onClientNetworkChange, revealFolderTitle } from '../core/shell.js';
import {
  CONTEXT_FULL, CONTEXT_WARN, clearPressed, getActivePaneState, isCreating, isNew, isPressed, isTrust, panes, setPressed, state,
} from '../core/state.js';
import { h, morph, tip, toast, why } from '../ui/ui.js';
import { agentIcon, icon, providerIcon } from '../ui/icons.js';
import { agentOfProvider } from '../hosts/agent_rows.js';
import { agentName } from '../side/side_row.js';
import { agentsOfSession } from './kids.js';

// An archived session opened from the archived view is on the shelf, not in the overview.
const rowOf = (sid) => hosts.row(sid);
const manyHosts = () => hosts.authed().length > 1;
const hostUp = (slot) => { const e = hosts.get(slot); return !!e && e.up !== false; };
const isHarmless = (e) => e?.status === 409 || (DEMO && e?.status === 400);

const WAIT_REASON = {
  'sandbox request': '命令需要访问网络', 'dialog open': '有对话框待处理', 'input needed': '需要输入', 'goal proposal': '目标待确认',
};
export const waitReason = (row) => WAIT_REASON[row?.waitingFor] || '会话在等待确认';

// ---- header -------------------------------------------------------------------

export function renderHeader(pane) {
  const p = pane || getActivePaneState();
  const title = paneEl(p, 'title');
  const sub = paneEl(p, 'subtitle');
  if (!title || !sub) return;
  const sid = p.current;
  let t = '新会话';
  let line = [];
  if (sid && isCreating(sid)) {
    const c = call('create.creating', sid);
    t = c?.title || '新会话';
    line = [manyHosts() ? hosts.hostName(c?.slot) : null, c?.folder].filter(Boolean).join(' / ');
  } else if (sid && isTrust(sid)) {
    const tr = call('create.trustOf', sid);
    t = tr?.folder || '新会话';
    line = `${manyHosts() ? `${hosts.hostName(tr?.host)} ` : ''}新会话 待确认`;
  } else if (sid && !isNew(sid)) {
    const row = rowOf(sid);
    if (p.agent) {
      // `p.agent` is the sub-agent's id; its description comes with the session's list.
      t = agentsOfSession(sid).find((a) => a.id === p.agent)?.description || '子代理';
      line = [h('span', { class: 'sub-icon' }, icon('bot')), `子代理 来自「${row?.title || ''}」`];
    } else {
      t = row?.title || '会话';
      const where = [manyHosts() ? hosts.hostName(row?.host) : null, row?.folder].filter(Boolean).join(' / ');
      // On the session's own computer the folder opens in its file manager.
      const local = where && row?.folder && hosts.opensHere(row.host);
      line = [local ? h('button', { class: 'sub-reveal', type: 'button', title: revealFolderTitle(),
        onclick: () => call('files.revealHere', '', row.host, 'folder', sid) }, where) : where,
      row?.branch ? `${where ? ' · ' : ''}${row.branch}` : null].filter(Boolean);
    }
  }
  // The files of a session, of the new-session page or of the hosts' recent
  // lists: a sub-agent's page and a folder waiting for trust have none.
  const files = paneEl(p, 'files');
  if (files) files.hidden = !!p.agent || isTrust(sid) || (!sid && !hosts.authed().length);
  // Every overview redraws the header: unchanged texts are left as they are.
  if (title.textContent !== t) title.textContent = t;
  if (typeof line === 'string') { if (sub.textContent !== line || sub.firstElementChild) sub.textContent = line; } else morph(sub, line);
  // A session's own window names its session too; file and tool windows name theirs.
  const popout = new URLSearchParams(location.search).get('popout');
  if (p === getActivePaneState() && (popout === null || popout === '1')) {
    const doc = sid ? `${t} — Vesk` : 'Vesk';
    if (document.title !== doc) document.title = doc;
  }
}

// ---- dock -------------------------------------------------------------------------

const cards = new Map();  // paneId → {dlg, quiz}
const cardOf = (p) => { let c = cards.get(p.paneId); if (!c) cards.set(p.paneId, (c = { dlg: null, quiz: null })); return c; };
const answered = new Set();  // question tool ids answered from this page

// The agent's id of the call a card answers: a transcript item names it in
// `tool` (its `id` is its place in the transcript). The row's ask without an
// id of its own stands as "ask-<time>", which names nothing to the service.
const callOf = (tool) => (tool?.tool ? String(tool.tool) : null);
const sentCall = (tool) => { const c = callOf(tool) || ''; return /^ask-\d+$/.test(c) ? '' : c; };

const askTool = (a) => (a?.tool ? { ...askStep(a), tool: a.toolUseId || '', questions: a.questions, async: !!a.async } : null);
// The tool the agent waits on: the thread's view of it, else the row's ask.
function pendingTool(p, row) {
  const t = call('thread.pendingTool', p);
  return t !== undefined ? t : askTool(row?.ask);
}
const validQuestions = (qs, async) => Array.isArray(qs) && qs.length > 0 &&
  qs.every((q) => q && typeof q.question === 'string' && Array.isArray(q.options) && (async || (q.options.length >= 1 && q.options.length <= 8)));

export function renderDock(pane) {
  const p = pane || getActivePaneState();
  const dock = paneEl(p, 'dock');
  const input = paneEl(p, 'input');
  if (!dock || !input) return;
  const sid = p.current;
  const hint = paneEl(p, 'hint');
  const ask = paneEl(p, 'ask');
  const online = isClientOnline();
  const setHint = (text, action, glyph) => {
    if (!hint) return;
    hint.hidden = !text;
    morph(hint, text ? [glyph ? h('span', { class: 'hint-icon' }, icon(glyph)) : null, h('span', { class: 'hint-text' }, text), action || null] : []);
  };
  const show = (id, on) => { const el = paneEl(p, id); if (el) el.hidden = !on; };

  if (!sid || isNew(sid) || isCreating(sid)) {
    dock.hidden = !online || (hosts.authed().length > 0 && hosts.authed().every((e) => e.up === false));
    // An offline bar shown here before took the composer's place.
    paneEl(p, 'composer').hidden = false;
    const ready = isNew(sid) || !sid ? call('create.newReadyState', p) : null;
    input.disabled = isCreating(sid) || (ready ? !!ready.disabled : false);
    setHint(ready?.reason || '');
    if (ask) ask.hidden = true;
    show('stop', false);
    show('clip', true);
    call('create.renderNewCtx', p);
    renderModelButton(p, null);
    syncSend(p);
    return;
  }
  if (isTrust(sid)) { dock.hidden = true; return; }
  const row = rowOf(sid);
  const up = row && hostUp(row.host);
  if (!online || (row && !up)) {
    const e = row ? hosts.get(row.host) : null;
    // A sub-agent's run takes no input: nothing to retry from its dock.
    if (p.loaded && !p.agent) {
      dock.hidden = false;
      const restarting = e && hosts.isHostRestarting(e);
      const name = manyHosts() && e ? `「${e.name}」` : '';
      const text = !online ? '无网络连接' : restarting ? (name ? `${name}正在重启…` : '电脑正在重启…') : (name ? `${name}已离线` : '电脑已离线');
      paneEl(p, 'composer').hidden = true;
      if (ask) ask.hidden = true;
      setHint(text, restarting ? null : h('button', { class: 'hint-act', type: 'button', onclick: () => call('live.reconnect', e, true) }, '重试'),
        !online ? 'alert' : restarting ? 'refresh' : hosts.hostIcon(e));
    } else dock.hidden = true;
    return;
  }
  paneEl(p, 'composer').hidden = false;
  if (!row) { dock.hidden = true; return; }
  dock.hidden = false;
  call('kids.render', p);
  // Pending messages that can no longer be confirmed go; after this draw, as
  // dropping one draws the docks again.
  if (!p.agent) queueMicrotask(() => dropStale(sid, rowOf(sid), (s, m) => call('composer.watchLost', s, m)));

  let reason = '';
  let action = null;
  if (p.agent) reason = '';
  else if (row.caps?.disabledAgent) {
    // The host's own text names the agent; the button leads to where it is turned back on.
    reason = row.cantTypeWhy || '已停用该 Agent，可在设置中重新接入';
    action = h('button', { class: 'hint-act', type: 'button', onclick: () => call('settings.open', 'agent', row.agent || agentOfProvider(row.usage?.provider), row.host) }, '打开设置');
  } else if (row.cantTypeWhy) reason = row.cantTypeWhy;
  else if (!row.live && !row.canOpen) reason = '会话未打开，仅可查看';
  else if (row.live && !row.canType) reason = '当前会话暂不支持远程输入，仅可查看';
  input.disabled = !!reason || !!p.agent;
  paneEl(p, 'composer').classList.toggle('inert', !!p.agent);
  const text = reason || call('handoff.hint', sid) || '';
  const pill = !text && !p.agent && row.caps?.fernhop ? call('check.pill', row.host) : null;
  if (pill && hint) { hint.hidden = false; morph(hint, [pill]); } else setHint(text, action);

  show('clip', !!row.caps?.attach && !p.agent);
  show('stop', row.canType && row.status === 'busy' && !isPressed('stop', null, sid));
  renderModelButton(p, row);
  renderCard(p, row);
  syncSend(p);
}

function renderModelButton(p, row) {
  renderFastButton(p);
  const btn = paneEl(p, 'model');
  if (!btn) return;
  const u = row ? (call('model.shownUsage', row) || row.usage) : call('create.newUsage', p);
  const staged = row ? call('handoff.staged', row.session) : null;
  // A stale label must not outlive its session: every way out redraws the content.
  if (staged && !staged.ready && !staged.sending) {
    btn.hidden = false;
    morph(btn, [h('span', { class: 'model-name' }, '选择模型')]);
    btn.disabled = false;
    return;
  }
  if (!u?.model) {
    // A stage whose target has no model to name yet shows that agent, so the pick can still be changed.
    const target = staged && !staged.sending ? staged.targetAgent : '';
    const kind = target || row?.agent || row?.usage?.provider || '';
    if (target) {
      btn.hidden = false;
      morph(btn, [h('span', { class: 'model-agent' }, agentIcon(kind)), h('span', { class: 'model-name' }, staged.targetAgentName || agentName(kind))]);
      btn.disabled = false;
      return;
    }
    if (row?.archived && kind) {
      btn.hidden = false;
      morph(btn, [h('span', { class: 'model-agent' }, agentIcon(kind)), h('span', { class: 'model-name' }, agentName(kind))]);
      btn.disabled = true;
      return;
    }
    btn.hidden = !!row;
    morph(btn, row ? [] : [h('span', { class: 'model-name' }, '模型')]);
    return;
  }
  btn.hidden = false;
  const pct = u.context?.size ? Math.round((u.context.used / u.context.size) * 100) : null;
  const maker = u.provider || row?.agent || '';
  morph(btn, [
    maker ? h('span', { class: 'model-agent', dataset: { provider: maker } }, providerIcon(maker)) : null,
    h('span', { class: 'model-name' }, call('model.badge', u, row ? p : null, row) ?? u.model),
    u.effort ? h('span', { class: `model-effort lvl-${call('model.effortVisual', u, row ? p : null) ?? 2}` }, call('model.effortLabel', u.effort) || u.effort) : null,
    pct != null ? h('span', { class: `model-ctx${pct >= CONTEXT_FULL ? ' full' : pct >= CONTEXT_WARN ? ' high' : ''}` }, `${pct}%`) : null,
  ]);
  // No model switch under a hand-off on its way.
  btn.disabled = !!row && (!!paneEl(p, 'input')?.disabled || !!call('handoff.sending'));
}

// The fast-mode switch beside the model button, where the model supports it.
function renderFastButton(p) {
  const btn = paneEl(p, 'fastBtn');
  if (!btn) return;
  const f = call('model.fastState', p.current, p) || {};
  btn.hidden = !f.supported;
  if (!f.supported) return;
  const tipText = f.on ? '快速模式已开启（2× 额度）' : '快速模式（2× 额度）';
  btn.classList.toggle('on', !!f.on);
  btn.classList.toggle('busy', !!f.busy);
  btn.setAttribute('aria-pressed', String(!!f.on));
  btn.setAttribute('aria-label', tipText);
  btn.title = tipText;
  btn.disabled = !!f.disabled;
  if (!btn.firstChild) btn.append(icon('zap'));
}

// ---- cards --------------------------------------------------------------------------

function renderCard(p, row) {
  const ask = paneEl(p, 'ask');
  if (!ask) return;
  const c = cardOf(p);
  const sid = row.session;
  const waiting = row.canType && row.status === 'waiting';
  const asyncQ = row.ask?.tool === 'AskUserQuestion' && row.ask.async && row.ask.toolUseId && row.status !== 'waiting';
  // A question posted while the turn goes on is the row's own: the step the
  // thread shows running waits for nobody.
  const tool = asyncQ ? askTool(row.ask) : pendingTool(p, row);
  if (!waiting && !asyncQ) {
    c.dlg = null;
    c.quiz = null;
    ask.hidden = true;
    morph(ask, []);
    return;
  }
  if (isPressed('ask', callOf(tool), sid)) { ask.hidden = true; return; }
  ask.hidden = false;
  if (tool?.name === 'AskUserQuestion' && validQuestions(tool.questions ?? tool.input?.questions, tool.async || asyncQ) && !answered.has(callOf(tool))) {
    return renderQuiz(p, row, tool, !!(tool.async || asyncQ));
  }
  c.quiz = null;
  if (!tool && row.caps?.dialog) {
    const key = `${sid}:${row.at}`;
    if (c.dlg?.key !== key) {
      c.dlg = { key, session: sid, view: null, reading: true, chosen: null, sent: false };
      const dlg = c.dlg;
      api(sessionApi(sid, 'dialog'), undefined, row.host).then((v) => { dlg.view = v; }).catch(() => { dlg.view = null; })
        .finally(() => { dlg.reading = false; if (cardOf(p).dlg === dlg) renderDock(p); });
    }
    if (c.dlg.view?.dialog) return renderDialog(p, row, c.dlg);
  }
  renderConfirm(p, row, tool, c.dlg);
}

// The id of the row's ask when the card shows that very ask (the agent gives
// one), else nothing: the service then answers the oldest, as before.
function askRequest(row, tool) {
  const a = row?.ask;
  if (!a?.request) return undefined;
  const call = callOf(tool);
  return !call || !a.toolUseId || a.toolUseId === call ? a.request : undefined;
}

// `request` names the ask the card showed, so that a late press never
// answers the next one.
function pressAsk(p, sid, tool, key, failText, request) {
  const entry = setPressed({ what: 'ask', tool: callOf(tool), session: sid });
  setTimeout(() => { if (clearPressed(sid, entry)) renderDock(p); }, 6000);
  renderDock(p);
  api(sessionApi(sid, 'key'), { key, request }, rowOf(sid)?.host).catch((e) => {
    clearPressed(sid, entry);
    renderDock(p);
    if (isHarmless(e) && !/Fernhop/i.test(why(e))) tip(why(e), 'alert'); else toast(failText, why(e));
  });
}

function renderConfirm(p, row, tool, dlg) {
  const ask = paneEl(p, 'ask');
  const sid = row.session;
  const name = tool?.name || '';
  const plan = name === 'ExitPlanMode';
  const question = name === 'AskUserQuestion';
  const what = name === 'Bash' ? tool?.input?.command : (tool?.input?.description || tool?.input?.file_path || tool?.input?.url || '');
  const note = confirmNote({ tool, row, dlg, answered: answered.has(callOf(tool)) });
  const sub = tool?.agent || row.ask?.agent;
  morph(ask, [h('div', { class: 'ask-card confirm', dataset: { tool: name } },
    h('div', { class: 'ask-label' }, sub ? `待确认：子代理「${sub}」` : '待确认'),
    // The step as the step list names it ("写入 hello.py"), not the tool's own name.
    h('div', { class: 'ask-title' }, (tool && toolWhat(tool)) || row.dialog || waitReason(row)),
    what ? h('pre', { class: 'ask-what' }, String(what)) : null,
    note ? h('div', { class: 'ask-note' }, note) : null,
    h('div', { class: 'ask-acts' },
      question ? null : h('button', { class: 'ask-allow primary', type: 'button', onclick: () => pressAsk(p, sid, tool, 'enter', '无法确认', askRequest(row, tool)) },
        plan ? '批准' : tool ? '允许本次' : '确认（回车）'),
      h('button', { class: 'ask-deny', type: 'button', onclick: () => pressAsk(p, sid, tool, 'esc', '无法取消', askRequest(row, tool)) },
        plan ? '继续规划' : tool ? '拒绝' : '取消（Esc）')))]);
}

function renderDialog(p, row, dlg) {
  const ask = paneEl(p, 'ask');
  const sid = row.session;
  const d = dlg.view.dialog;
  const choose = async (o) => {
    dlg.chosen = o.n;
    renderDialog(p, row, dlg);
    try {
      await api(sessionApi(sid, 'choose'), { n: o.n, sign: dlg.view.sign }, row.host);
      dlg.sent = true;
    } catch (e) {
      dlg.chosen = null;
      if (isHarmless(e)) tip(why(e), 'alert'); else toast('无法提交回答', why(e));
    }
    renderDialog(p, row, dlg);
  };
  morph(ask, [h('div', { class: 'ask-card dialog' },
    h('div', { class: 'ask-label' }, '待确认'),
    h('div', { class: 'ask-title' }, d.title || row.dialog || '会话在等待确认'),
    d.detail ? h('div', { class: 'ask-what' }, d.detail) : null,
    dlg.sent ? h('div', { class: 'ask-note' }, '已选择，请在电脑上查看')
      : d.options?.length ? h('div', { class: 'ask-options' }, d.options.map((o) => h('button', {
        class: `ask-option${dlg.chosen === o.n ? ' chosen' : ''}`, type: 'button', disabled: dlg.chosen != null && dlg.chosen !== o.n,
        onclick: () => choose(o) }, h('span', { class: 'ask-n' }, String(o.n)), h('span', null, o.label), o.desc ? h('small', null, o.desc) : null)))
        : h('div', { class: 'ask-note' }, '此对话框需在电脑上调整选项，或直接取消关闭'),
    h('div', { class: 'ask-acts' }, h('button', { class: 'ask-deny', type: 'button', onclick: () => pressAsk(p, sid, null, 'esc', '无法取消', askRequest(row, null)) }, '取消（Esc）')))]);
}

function renderQuiz(p, row, tool, async) {
  const ask = paneEl(p, 'ask');
  const c = cardOf(p);
  const sid = row.session;
  const qs = tool.questions ?? tool.input?.questions;
  if (!c.quiz || c.quiz.session !== sid || c.quiz.tool !== callOf(tool) || c.quiz.host !== row.host)
    c.quiz = { session: sid, host: row.host, async, tool: callOf(tool), i: 0, answers: [], picks: new Set(), free: false, chosen: null, text: '', sending: false };
  const z = c.quiz;
  const q = qs[z.i];
  if (!q) return;
  const last = z.i === qs.length - 1;
  const submit = async () => {
    z.sending = true;
    renderQuiz(p, row, tool, async);
    try {
      await api(sessionApi(sid, 'answer'), { tool: sentCall(tool), answers: z.answers, request: askRequest(row, tool) }, row.host);
      if (!async) {
        answered.add(callOf(tool));
        const entry = setPressed({ what: 'ask', tool: callOf(tool), session: sid });
        setTimeout(() => { if (clearPressed(sid, entry)) renderDock(p); }, 6000);
      }
      c.quiz = null;
      renderDock(p);
    } catch (e) {
      z.sending = false;
      z.answers = z.answers.slice(0, z.i);
      if (isHarmless(e)) tip(why(e), 'alert'); else toast('无法提交回答', why(e));
      renderQuiz(p, row, tool, async);
    }
  };
  const answer = (a) => {
    z.answers[z.i] = a;
    if (last) return submit();
    Object.assign(z, { i: z.i + 1, picks: new Set(), free: false, chosen: null, text: '' });
    renderQuiz(p, row, tool, async);
  };
  const dismiss = () => {
    if (async) { z.answers = []; submit(); } else pressAsk(p, sid, tool, 'esc', '无法取消', askRequest(row, tool));
  };
  const opts = q.options || [];
  const withPreview = opts.some((o) => o.preview);
  const field = z.free || !opts.length ? h('div', { class: 'quiz-free' },
    h('input', { class: 'quiz-text', type: 'text', placeholder: '输入回答', value: z.text,
      oninput: (e) => { z.text = e.target.value; },
      onkeydown: (e) => { if (e.key === 'Enter' && z.text.trim()) { e.preventDefault(); answer({ text: z.text.trim() }); } } }),
    h('button', { class: 'quiz-go', type: 'button', onclick: () => { if (z.text.trim()) answer({ text: z.text.trim() }); } }, last ? '提交' : '下一题')) : null;
  morph(ask, [h('div', { class: 'ask-card quiz' },
    h('div', { class: 'quiz-head' }, h('span', { class: 'ask-label' }, q.header || '提问'),
      qs.length > 1 ? h('span', { class: 'quiz-n' }, `${z.i + 1}/${qs.length}`) : null,
      h('button', { class: 'quiz-close', type: 'button', onclick: dismiss }, '不回答')),
    h('div', { class: 'ask-title' }, q.question),
    h('div', { class: 'ask-options' }, opts.map((o, k) => h('button', {
      class: `ask-option${(q.multiSelect ? z.picks.has(k) : z.chosen === k) ? ' chosen' : ''}`, type: 'button', disabled: z.sending,
      onclick: () => {
        if (q.multiSelect) { if (z.picks.has(k)) z.picks.delete(k); else z.picks.add(k); renderQuiz(p, row, tool, async); return; }
        z.chosen = k;
        renderQuiz(p, row, tool, async);
        if (!withPreview) setTimeout(() => { if (c.quiz === z && z.chosen === k) answer({ pick: k }); }, 200);
      } }, h('span', { class: 'ask-n' }, String(k + 1)), h('span', null, o.label), o.description ? h('small', null, o.description) : null)),
    opts.length ? h('button', { class: 'ask-option other', type: 'button', onclick: () => { z.free = true; renderQuiz(p, row, tool, async); } },
      h('span', { class: 'ask-n' }, String(opts.length + 1)), h('span', null, '其他')) : null),
    withPreview && z.chosen != null ? h('pre', { class: 'quiz-preview' }, opts[z.chosen].preview || '此项没有预览') : null,
    field,
    q.multiSelect || (withPreview && z.chosen != null) ? h('button', { class: 'quiz-go primary', type: 'button', disabled: z.sending,
      onclick: () => answer(q.multiSelect ? { picks: [...z.picks].sort((a, b) => a - b) } : { pick: z.chosen }) }, last ? '提交' : '下一题') : null)]);
}

// ---- sizes and the send button --------------------------------------------------------

export function syncSend(pane) { call('composer.syncSend', pane); }
export function syncDockHeight(pane) {
  const p = pane || getActivePaneState();
  const dock = paneEl(p, 'dock');
  const root = paneEl(p, 'main');
  if (!dock || !root) return false;
  const v = dock.hidden || (isNew(p.current) || !p.current) ? '0px' : `${dock.offsetHeight}px`;
  if (root.style.getPropertyValue('--dock-h') === v) return false;
  root.style.setProperty('--dock-h', v);
  return true;
}
export function syncRest(pane) { syncDockHeight(pane); }

const all = () => [...panes.values()];
on('render:header', () => all().forEach(renderHeader));
// A host's overview that the merged redraw already drew is not drawn twice.
let dockedFor = null;
on('render:dock', () => { dockedFor = state.overview; all().forEach((p) => { renderDock(p); renderHeader(p); }); });
on('host:overview', () => { if (dockedFor !== state.overview) emit('render:dock'); });
// The device going off the network shows at once, not when its hosts time out.
onClientNetworkChange(() => emit('render:dock'));
provideAll({
  'dock.renderHeader': renderHeader,
  'dock.renderDock': renderDock,
  'dock.syncHeight': syncDockHeight,
  'dock.syncRest': syncRest,
  'dock.syncSend': syncSend,
});
