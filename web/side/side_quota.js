// The usage capsule in the side bar's bottom bar: the quota of whatever the
// focused pane is about, never another host's figures.
import { trustList } from '../create/trust.js';
import { call, provideAll } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { formatCreditsNumber, isCreditsLimit, normalizeProvider, quotasFrom, sessionQuota, shortLeft } from '../hosts/providers.js';
import { getActivePaneState, isCreating, isNew, isTrust, state } from '../core/state.js';
import { $, h, morph } from '../ui/ui.js';

export const left = (ms, now = Date.now()) => shortLeft(now + ms, now);

// One limit's figure: the ring's share, its marks and its texts.
export function quotaLine(l, now = Date.now()) {
  if (isCreditsLimit(l)) {
    const text = l.unlimited ? '∞' : formatCreditsNumber(l.remaining);
    return { credits: true, text, title: l.unlimited ? '不限额' : `剩余 ${text} 积分` };
  }
  const pct = Math.max(0, Math.min(100, Math.round(Number(l.used) || 0)));
  const cls = pct >= 95 ? 'full' : pct >= 80 ? 'high' : '';
  return { credits: false, pct, cls, text: pct >= 80 ? `${pct}%` : '', left: shortLeft(l.resets, now), title: `${l.label} 已用 ${pct}%` };
}

const overviewOf = (slot) => hosts.get(slot)?.overview || null;
const pick = (slot, provider) => {
  const groups = quotasFrom(overviewOf(slot));
  const want = normalizeProvider(provider);
  return (want ? groups.find((g) => g.provider === want) : groups[0]) || null;
};

// The quota group of the focused context, or null.
export function resolveCurrentQuota() {
  const p = getActivePaneState();
  const id = p?.current;
  if (isNew(id) || isCreating(id)) {
    const slot = (isNew(id) ? call('create.newHost', p) : call('create.creatingHost', id)) ?? hosts.mainSlot();
    return pick(slot, call('create.newUsage', p)?.provider);
  }
  if (isTrust(id)) {
    const t = trustList().find((x) => x.key === id);
    return t ? pick(t.host, t.agent === 'claude' ? 'anthropic' : t.agent) : null;
  }
  if (id) {
    const row = hosts.row(id);
    return row ? sessionQuota(row, overviewOf(row.host ?? hosts.rootSlot())) : null;
  }
  return pick(hosts.mainSlot());
}

export function renderSideQuota(now = Date.now()) {
  const btn = $('quota');
  if (!btn) return;
  const q = resolveCurrentQuota();
  const limits = (q?.limits || []).filter((l) => isCreditsLimit(l) || Number.isFinite(Number(l.used)));
  btn.hidden = !limits.length;
  if (!limits.length) { morph(btn, []); return; }
  btn.title = q.name || '用量';
  morph(btn, limits.map((l) => {
    const x = quotaLine(l, now);
    if (x.credits) return h('span', { class: 'sq-item credits', title: x.title }, h('span', { class: 'sq-text' }, x.text));
    return h('span', { class: `sq-item${x.cls ? ` ${x.cls}` : ''}`, title: x.title },
      h('span', { class: 'sq-ring', style: `--p:${x.pct}` }),
      x.text ? h('span', { class: 'sq-text' }, x.text) : null,
      x.left ? h('span', { class: 'sq-left' }, x.left) : null);
  }));
}

provideAll({ 'side.renderQuota': () => renderSideQuota() });
