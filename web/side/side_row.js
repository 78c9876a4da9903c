// One row of the side bar: title, badges, status pill and the second line.
import { agentIcon, icon } from '../ui/icons.js';
import { kidLevel, stoppedOn } from './order.js';
import { askStep, toolWhat } from '../thread/steps.js';
import { h, highlightText } from '../ui/ui.js';

// Rows draw the same few icons many times: one drawing each, cloned.
const drawn = new Map();
const glyph = (name) => {
  if (!drawn.has(name)) drawn.set(name, icon(name));
  return drawn.get(name).cloneNode(true);
};

const PILLS = { 4: ['stopped', '已中断'], 3: ['waiting', '待确认'], 2: ['busy', '进行中'], 1: ['done', '已完成'] };

// Level 2 (busy) and opening rows show moving bars, finished ones still dots.
export function statusPill(level, opening = false) {
  const [cls, text] = opening && level < 2 ? PILLS[2] : PILLS[level] || [];
  if (!cls) return null;
  return h('span', { class: `pill ${cls}`, title: text },
    cls === 'busy' ? h('span', { class: 'bars' }, h('i'), h('i'), h('i')) : h('span', { class: 'pill-dot' }),
    h('span', { class: 'pill-text' }, text));
}

// The side bar's own ranking of a top row: waiting, stopped, busy, unread.
export function urgency(r, inFront = false) {
  const l = kidLevel(r);
  if (l === 3) return 3;
  if (l === 4) return 4;
  if (l === 2) return 1;
  if (l === 1 && !inFront) return 2;
  return 0;
}
export const kidUrgency = kidLevel;
export const keepKid = (r, keep) => keep?.has(r.session);

// The step a waiting row asks about, named as the step list names it.
function askWhat(r) {
  // The row carries the dialog's text as the host read it from the agent's screen.
  if (typeof r.dialog === 'string' && r.dialog.trim()) return r.dialog.trim();
  if (r.dialog?.title) return r.dialog.title;
  if (r.ask?.title) return r.ask.title;
  if (r.ask?.kind) return r.ask.kind;
  if (r.ask?.tool) return toolWhat(askStep(r.ask)).trim() || r.ask.tool;
  return r.waitingFor === 'permission' ? '权限' : r.waitingFor === 'question' ? '问题' : '';
}

// The second line, only when there is something to say.
export function sessionNoteOf(r, kids = [], { trusts = 0, inFront = false } = {}) {
  const l = kidLevel(r);
  if (l === 3) { const w = askWhat(r); return w ? `待确认：${w}` : '待确认'; }
  if (l === 4) return typeof r.stopped === 'string' ? r.stopped : r.stopped?.error || r.stopped?.text || '已中断';
  if (r.compacting) return '正在压缩上下文…';
  const waitingKids = kids.filter((k) => kidLevel(k) === 3).length + trusts;
  if (waitingKids) return `${waitingKids} 个子会话待确认`;
  if (l === 2 || r.opening) return '';
  if (r.unread && !inFront && r.summary) return r.summary;
  return '';
}

export function paneBadge(badge) {
  if (!badge) return null;
  return h('span', { class: 'pane-badge', title: `分屏位置：${badge.position}` }, badge.label);
}

export const agentName = (kind) => ({ claude: 'Claude Code', codex: 'Codex', agy: 'Antigravity', gemini: 'Gemini', codebuddy: 'WorkBuddy' }[kind] || kind || '');
export const agentLabel = agentName;
export const brand = (agent) => agentIcon(agent);
export const kidIcon = (kind, level) => icon(level >= 2 ? 'clock' : kind === 'agent' ? 'bot' : 'sub');

// A top-level row. `o`: { current, inSplit, words, hostBadge, pinAction, kids }.
export function sessionRow(r, o = {}) {
  const level = kidLevel(r);
  const note = sessionNoteOf(r, o.kids || [], { trusts: o.trusts || 0, inFront: o.current });
  const cls = ['row', 'session-row', o.current && 'current', o.inSplit && 'in-split', !r.live && 'asleep',
    r.unread && !o.current && 'unread', r.pinned && 'pinned', note && 'has-note', o.leaving && 'leaving',
    stoppedOn(r) && 'stopped'].filter(Boolean).join(' ');
  return h('div', { class: cls, tabindex: '0', role: 'button', dataset: { sid: r.session || '', key: r.key || '', host: String(r.host || '') } },
    h('div', { class: 'row-line' },
      // Phones have no hover card: the row itself names its agent.
      // (A row without an agent is a Claude Code session.)
      h('span', { class: 'row-agent', title: agentName(r.agent || 'claude'), 'aria-label': agentName(r.agent || 'claude') }, brand(r.agent || 'claude')),
      h('span', { class: 'row-title' }, o.query ? highlightText(r.title || '未命名会话', o.query) : r.title || '未命名会话'),
      o.hostBadge ? h('span', { class: 'host-badge' }, o.hostIcon ? glyph(o.hostIcon) : null, o.hostBadge) : null,
      paneBadge(o.badge),
      statusPill(level === 1 && o.current ? 0 : level, r.opening),
      o.actions ? h('span', { class: 'row-acts' },
        h('button', { class: 'row-act pin', type: 'button', title: r.pinned ? '取消置顶' : '置顶', dataset: { act: 'pin' } }, glyph('pin')),
        h('button', { class: 'row-act kid', type: 'button', title: '新建子会话', dataset: { act: 'kid' } }, glyph('plus'))) : null),
    note ? h('div', { class: 'row-note' }, note) : null);
}

export function kidRow(r, o = {}) {
  const level = kidLevel(r);
  const cls = ['row', 'kid-row', o.current && 'current', o.inSplit && 'in-split', !r.live && 'asleep',
    r.unread && !o.current && 'unread', o.leaving && 'leaving'].filter(Boolean).join(' ');
  return h('div', { class: cls, tabindex: '0', role: 'button', dataset: { sid: r.session || '', key: r.key || '', host: String(r.host || ''), parent: r.parent || '' } },
    h('div', { class: 'row-line' },
      // Phones have no hover card: the row itself names its agent.
      // (A row without an agent is a Claude Code session.)
      h('span', { class: 'row-agent', title: agentName(r.agent || 'claude'), 'aria-label': agentName(r.agent || 'claude') }, brand(r.agent || 'claude')),
      h('span', { class: 'row-title' }, o.query ? highlightText(r.title || '子会话', o.query) : r.title || '子会话'),
      paneBadge(o.badge), statusPill(level === 1 && o.current ? 0 : level, r.opening)));
}

// A folded group's summary: counts of stopped, waiting, busy and done rows.
export function groupAggPill(families) {
  const n = { 4: 0, 3: 0, 2: 0, 1: 0 };
  for (const f of families) {
    for (const r of [f.top, ...(f.kids || [])]) { const l = kidLevel(r); if (l) n[l]++; }
    n[3] += f.trusts?.length || 0;
  }
  const parts = [[4, ' 个已中断'], [3, ' 个待确认'], [2, ' 个进行中'], [1, ' 个已完成']].filter(([l]) => n[l]).map(([l, w]) => `${n[l]}${w}`);
  if (!parts.length) return null;
  const worst = [4, 3, 2, 1].find((l) => n[l]);
  return h('span', { class: `agg ${PILLS[worst][0]}` }, parts.join('，'));
}
