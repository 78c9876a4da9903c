// The earlier side of a continued session: a thin separator at the top of
// the conversation that says what the session was switched from, and a way
// back to the session it continues.
import { call, on, provideAll } from '../core/bus.js';
import { formatSeparatorParts, sanitizeHostDisplayName } from '../composer/handoff.js';
import { hostList } from '../hosts/hosts.js';
import { state } from '../core/state.js';
import { h } from '../ui/ui.js';

const links = new WeakMap();  // pane → continued-from link

// The slot of the link's host: by id, then slot, then name.
export function resolveHostSlotForLink(link, list = hostList()) {
  if (!link) return null;
  const byId = link.hostId && list.find((e) => e.id === link.hostId);
  if (byId) return byId.slot;
  if (link.hostSlot && list.some((e) => Number(e.slot) === Number(link.hostSlot))) return Number(link.hostSlot);
  const name = sanitizeHostDisplayName(link.hostName);
  const byName = name && list.find((e) => sanitizeHostDisplayName(e.name) === name);
  return byName ? byName.slot : (link.hostSlot ? Number(link.hostSlot) : null);
}

export function initHandoffForPane(p, link) { if (link?.sessionId) links.set(p, link); else links.delete(p); }
export function resetHandoffForPane(p) { links.delete(p); }
export const hasMoreHandoff = (p) => links.has(p);

function currentMeta(p) {
  const row = state.overview?.sessions?.find((r) => r.session === p.current) || {};
  const host = call('hosts.get', row.host);
  return { agent: row.agent, hostSlot: row.host, hostId: host?.id || '', hostName: host?.name || '' };
}

export function buildHandoffNodes(p) {
  const link = links.get(p);
  if (!link) return [];
  const slot = resolveHostSlotForLink(link);
  const up = slot == null ? false : call('hosts.get', slot)?.up !== false;
  const open = () => call('thread.openSession', link.sessionId, null, p);
  const host = sanitizeHostDisplayName(link.hostName) || '原电脑';
  return [h('div', { class: 'handoff-sep', dataset: { from: link.sessionId } },
    up ? h('button', { type: 'button', class: 'handoff-origin', onclick: open }, '前往原会话查看更早记录')
      : h('span', { class: 'handoff-offline' }, `上一段记录位于 ${host}，联网后自动加载`),
    h('span', { class: 'handoff-sep-text' }, formatSeparatorParts(link, currentMeta(p))))];
}

export function wireHandoffTimeline() {
  on('host:connected', () => call('thread.render'));
  provideAll({
    'handoff.init': initHandoffForPane,
    'handoff.reset': resetHandoffForPane,
    'handoff.nodes': buildHandoffNodes,
    'handoff.loadOlder': () => {},
  });
}
