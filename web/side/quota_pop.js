// The usage pop-over (`quotaPop`, wide screens) and its phone form, the
// "quota" sheet: the focused context's quota first, then the other
// providers and hosts, one gauge per limit.
import { call } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { ring } from '../ui/icons.js';
import { menuBus } from '../sheets/menu_bus.js';
import { buildQuotaBlocks, compactLeft, creditsTitle, formatCredits, isCreditsLimit, isMonthlyLabel, providerIcon, resetTitleZh } from '../hosts/providers.js';
import { getActivePaneState, state } from '../core/state.js';
import { $, clock, h, morph, narrow } from '../ui/ui.js';

let hostTab = null; // the host chosen in the tabs, kept while the page lives

export function columnTitle(label) {
  if (label === '5h') return '5 小时用量';
  if (label === '7d') return '周用量';
  if (label === 'credits') return '剩余积分';
  if (isMonthlyLabel(label)) return '月用量';
  return `${label} 用量`;
}

// "<m>月<d>日 HH:MM 重置", the day only when it is not today; nothing once past.
export function resetText(resets, now = Date.now()) {
  const r = Number(resets);
  if (!r || r <= now) return '';
  const d = new Date(r);
  const today = new Date(now);
  const day = d.toDateString() === today.toDateString() ? '' : `${d.getMonth() + 1}月${d.getDate()}日 `;
  return `${day}${clock(r)} 重置`;
}

function gauge(l, now) {
  const pct = Math.max(0, Math.min(100, Math.round(Number(l.used) || 0)));
  const cls = ['quota-gauge', pct >= 95 ? 'full' : pct >= 80 ? 'high' : ''].filter(Boolean).join(' ');
  const warn = pct >= 80 ? resetText(l.resets, now) : '';
  return h('span', { class: cls, title: `${l.label} 已用 ${pct}%`, dataset: { tip: resetTitleZh(l.resets, now) || `${l.label} 已用 ${pct}%` } },
    ring(pct), h('b', { class: 'quota-pct' }, `${pct}%`),
    h('span', { class: 'quota-left' }, compactLeft(l.resets, now)),
    warn ? h('span', { class: 'quota-warn' }, warn) : null);
}

function creditsCell(l, onlyCredits, now) {
  if (l.unlimited) return h('span', { class: 'quota-credits', title: creditsTitle(l, now) }, onlyCredits ? '∞' : '不限额');
  return h('span', { class: 'quota-credits', title: creditsTitle(l, now) }, formatCredits(l.remaining));
}

function cell(b, col, onlyCredits, now) {
  if (col === 'credits') {
    const l = Object.values(b.limits).find(isCreditsLimit);
    return h('td', { class: 'quota-cell' }, l ? creditsCell(l, onlyCredits, now) : '');
  }
  const l = b.limits[col];
  if (l && !isCreditsLimit(l)) return h('td', { class: 'quota-cell' }, gauge(l, now));
  const credits = Object.values(b.limits).find(isCreditsLimit);
  if (col === '5h' && !l) return h('td', { class: 'quota-cell none' }, credits ? creditsCell(credits, false, now) : '无 5 小时限额');
  return h('td', { class: 'quota-cell none' }, '');
}

function focusedContext() {
  const id = getActivePaneState()?.current;
  const row = id ? (state.overview?.sessions || []).find((r) => r.session === id || r.key === id) : null;
  return { host: row?.host ?? null, provider: row?.usage?.quotaProvider || row?.usage?.provider || '', plan: row?.usage?.quota?.plan || '' };
}

// The pop-over's content (also the body of the "quota" sheet).
export function quotaContent(now = Date.now()) {
  const ctx = focusedContext();
  const q = buildQuotaBlocks(hosts.hostQuotaEntries(), {
    currentHost: ctx.host, currentProvider: ctx.provider, currentPlan: ctx.plan, hostFilter: hostTab, now,
    preferredProvider: ctx.provider,
  });
  if (!q.blocks.length) return [h('div', { class: 'quota-empty' }, '暂无用量数据')];
  const out = [];
  if (q.hasDiff) {
    const tab = (slot, name) => h('button', {
      class: `quota-tab${(q.activeHost ?? null) === slot ? ' on' : ''}`, type: 'button',
      onclick: () => { hostTab = slot; renderQuota(); },
    }, name);
    out.push(h('div', { class: 'quota-tabs', role: 'tablist', 'aria-label': '按电脑筛选用量' },
      tab(null, '全部'), q.hosts.map((x) => tab(x.slot, x.name || '主机'))));
  }
  for (const b of q.blocks) {
    const onlyCredits = b.cols.length === 1 && b.cols[0] === 'credits';
    const rows = [];
    for (const g of b.groups) {
      if (g.hostName) rows.push(h('tr', { class: 'quota-host' }, h('th', { colspan: String(b.cols.length + 1) }, g.hostName)));
      for (const bk of g.buckets) {
        rows.push(h('tr', { class: `quota-row${bk.current ? ' current' : ''}`, dataset: { provider: bk.provider } },
          h('th', { class: 'quota-name' }, providerIcon(bk.provider, bk.name), h('span', null, bk.name)),
          b.cols.map((c) => cell(bk, c, onlyCredits, now))));
      }
    }
    out.push(h('section', { class: `quota-block ${b.kind}` },
      h('h3', { class: 'quota-title' }, b.title),
      h('table', { class: 'quota-table' },
        h('thead', null, h('tr', null, h('th', null, ''), b.cols.map((c) => h('th', null, columnTitle(c))))),
        h('tbody', null, rows))));
  }
  return out;
}

export const quotaOpen = () => !!$('quotaPop') && !$('quotaPop').hidden;

export function renderQuota() {
  const pop = $('quotaPop');
  if (pop && !pop.hidden) { morph(pop, quotaContent()); positionQuota(); }
  if (call('sheet.kind') === 'quota') call('sheet.render');
}

// Above the side bar's bottom bar.
export function positionQuota() {
  const pop = $('quotaPop');
  const bar = $('quota')?.closest('.side-bottom') || $('quota');
  if (!pop || pop.hidden || !bar) return;
  const r = bar.getBoundingClientRect();
  pop.style.left = `${Math.max(8, r.left)}px`;
  pop.style.bottom = `${Math.max(8, innerHeight - r.top + 6)}px`;
}

export function closeQuota() {
  const pop = $('quotaPop');
  if (!pop || pop.hidden) return false;
  pop.hidden = true;
  menuBus.notifyClosed('quota');
  return true;
}

export function openQuota() {
  if (narrow.matches) return call('sheet.open', 'quota');
  const pop = $('quotaPop');
  if (!pop) return false;
  menuBus.open('quota', () => closeQuota(), { el: pop, nav: false, focusBack: $('quota'), placed: true });
  pop.hidden = false;
  morph(pop, quotaContent());
  positionQuota();
  return true;
}

let wired = false;
export function wireQuota() {
  if (wired) return;
  wired = true;
  $('quota')?.addEventListener('click', () => { if (quotaOpen()) menuBus.close('quota'); else openQuota(); });
  document.addEventListener('pointerdown', (e) => {
    if (!quotaOpen()) return;
    if ($('quotaPop').contains(e.target) || $('quota')?.contains(e.target)) return;
    menuBus.close('quota', 'outside');
  }, true);
  addEventListener('resize', () => { if (quotaOpen()) { if (narrow.matches) menuBus.close('quota'); else positionQuota(); } });
}
