// The hover card of a side-bar row: the full title, where the session
// lives, the agent with its model and how long ago it was touched.
import { call } from '../core/bus.js';
import * as drag from './drag.js';
import * as hosts from '../hosts/hosts.js';
import { archivedItems } from './archive.js';
import { touchOf } from './order.js';
import { agentDisplayName, providerIcon, agentProvider } from '../hosts/providers.js';
import { icon } from '../ui/icons.js';
import { renaming } from './rowops.js';
import { state } from '../core/state.js';
import { ago, h } from '../ui/ui.js';

export const TIP_DELAY_MS = 500;
let timer = 0;
let card = null;
let over = null;

const lastName = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop();

const modelOf = (row) => {
  const u = row.usage?.model ? row.usage : row.model ? { model: row.model } : null;
  return u ? call('model.badge', u, null, row) ?? u.model : '';
};

export function sessionTipData(row, { archived = false, manyHosts = call('side.severalHosts') ?? hosts.authed().length > 1, now = Date.now() } = {}) {
  // A row without its agent's kind (Claude Code's own) is its host's agent, as the filter reads it.
  const agent = row.agent || call('sideFilter.sessionAgentOf', row) || '';
  const when = touchOf(row);
  return {
    title: String(row.title || '').trim() || '未命名会话',
    place: [lastName(row.folder || row.workspace), manyHosts ? hosts.hostName(row.host) : ''].filter(Boolean).join(' · '),
    folder: lastName(row.folder || row.workspace),
    host: manyHosts ? { name: hosts.hostName(row.host), icon: hosts.hostIcon(hosts.get(row.host)) } : null,
    provider: agentProvider(agent, row.provider || row.usage?.provider || ''),
    // The model by its one label, as the model chip names it.
    agent: modelOf(row) || agentDisplayName(agent),
    when: when ? ago(when, now) : '',
    archived,
  };
}

export function buildSideTipNodes(d) {
  return [
    h('div', { class: 'tip-title' }, d.title, d.archived ? h('span', { class: 'tip-badge' }, '已归档') : null),
    d.place ? h('div', { class: 'tip-place' }, ...(d.host
      ? [d.folder ? `${d.folder} · ` : '', icon(d.host.icon), d.host.name]
      : [d.place])) : null,
    h('div', { class: 'tip-agent' }, d.provider ? providerIcon(d.provider) : null, h('span', null, d.agent), d.when ? h('span', { class: 'tip-when' }, d.when) : null),
  ];
}

export function hideSideTip() {
  clearTimeout(timer);
  timer = 0;
  over = null;
  card?.remove();
  card = null;
}

function rowFor(el) {
  const id = el.dataset.sid || el.dataset.key;
  const host = el.dataset.host;
  const hit = (r) => (r.session === id || r.key === id) && String(r.host ?? '') === host;
  const live = (state.overview?.sessions || []).find(hit);
  if (live) return { row: live, archived: false };
  const old = archivedItems().find(hit);
  return old ? { row: old, archived: true } : null;
}

function show(el) {
  if (!el.isConnected || renaming() || drag.busy()) return;
  const found = rowFor(el);
  if (!found) return;
  card?.remove();
  card = h('div', { class: 'side-tip', role: 'tooltip' }, ...buildSideTipNodes(sessionTipData(found.row, { archived: found.archived })));
  document.body.append(card);
  const r = el.getBoundingClientRect();
  const w = card.offsetWidth;
  const ht = card.offsetHeight;
  card.style.left = `${Math.min(r.right + 8, innerWidth - w - 8)}px`;
  card.style.top = `${Math.max(8, Math.min(r.top, innerHeight - ht - 8))}px`;
}

export function wireSideTip(list = document.getElementById('list')) {
  if (!list) return;
  const fine = typeof matchMedia === 'function' && matchMedia('(hover: hover) and (pointer: fine)').matches;
  if (!fine) return;
  list.addEventListener('mouseover', (e) => {
    const el = e.target.closest?.('.session-row, .kid-row, .arch-row');
    if (el === over) return;
    hideSideTip();
    if (!el || !list.contains(el)) return;
    over = el;
    timer = setTimeout(() => show(el), TIP_DELAY_MS);
  });
  list.addEventListener('mouseleave', hideSideTip);
  list.addEventListener('scroll', hideSideTip, { passive: true });
  list.addEventListener('pointerdown', hideSideTip);
  addEventListener('blur', hideSideTip);
}
