// The agent pages of the settings: the list of connected agents over all
// hosts, "接入更多 Agent", and one agent's page with its hosts, steps, usage
// and past sessions; and the sheet that confirms a sign-out. Everything is
// drawn from agent_ui's model; the only requests are its actions.
import { call, provideAll } from '../core/bus.js';
import { isClientOnline } from '../core/shell.js';
import * as hosts from '../hosts/hosts.js';
import * as agents from '../hosts/agent_ui.js';
import {
  AGENT_META, USAGE_COLUMNS, agentAggregateStatus, agentOfProvider, agentRowState, cardIn, collectAgentRows, hostAgentState, moreAgentGroups, recordIn, usageCell, usagePools,
} from '../hosts/agent_rows.js';
import { parseAgentSubPage, agentSubPageKey } from '../hosts/agent_login.js';
import { versionLine } from '../hosts/agent_install.js';
import { providerIcon, quotasFrom } from '../hosts/providers.js';
import { closeSheet, openSheet, registerSheet, renderSheet } from '../sheets/sheet.js';
import { icon, ring } from '../ui/icons.js';
import { h, narrow } from '../ui/ui.js';
import { detailHero, row, section } from './settings_ui.js';

// The host that served the page.
const localSlot = () => hosts.pageSlot();
const records = () => agents.hostRecords();
const fullName = (kind) => AGENT_META[kind]?.name || agents.cardOf(kind)?.name || kind;
const brand = (kind) => providerIcon(AGENT_META[kind]?.provider || kind, fullName(kind));
const setSub = (s) => call('settings.setSubPage', s);

// Hosts where the agent is in use: up, not switched off, signed in by its
// card, else listed or installed.
function onlineCount(list, kind) {
  return list.filter((hs) => hs.up && !hs.denied && hostAgentState(hs, kind, false).online && hostAgentState(hs, kind, false).loggedIn).length;
}

function rowsModel() {
  const list = records();
  const rows = collectAgentRows(list, { merged: null, localSlot: localSlot() });
  return { list, rows };
}

function candidates(o = {}) {
  const { list, rows } = rowsModel();
  return moreAgentGroups(list, { localSlot: localSlot(), connected: rows.map((r) => r.kind), ...o });
}

const anyHostUp = () => hosts.authed().some((e) => e.up && !e.denied);

// Whether sign-in is still unknown: no host has told of the agent's sign-in
// yet (no card) and an up host's check has not come in. Until then "已就绪"
// is not claimed, so the value does not turn into "未登录" a moment later.
function signInUnknown(list, kind) {
  if (list.some((hs) => cardIn(hs, kind))) return false;
  return list.some((hs) => hs.up && !hs.denied && !hs.check);
}

function listTexts(list, r) {
  const st = agentRowState(list, r.kind, r.hasLimits, { localSlot: localSlot() });
  const agg = agentAggregateStatus(list, r.kind);
  const n = onlineCount(list, r.kind);
  const sub = st.disabled ? '未登录' : n ? `${n} 台主机在线` : st.statusTag || '主机离线';
  const ready = agg.online || n || r.hasLimits ? (!r.hasLimits && signInUnknown(list, r.kind) ? '' : '已就绪') : '离线';
  const value = agg.upgrading ? '正在升级…' : agg.hasUpdate ? '有新版本' : st.statusTag || ready;
  return { st, agg, sub, value };
}

// The list of connected agents: two sections on the desktop, one card on
// the phone.
export function renderAgentList({ mobile = narrow.matches, onOpenAgent = (k) => setSub(agentSubPageKey(k)), onOpenMore = () => setSub('agents-more') } = {}) {
  const { list, rows } = rowsModel();
  const more = candidates({ mobile, subPage: false }).length > 0;
  const importRow = anyHostUp() ? row({ lead: 'history', title: '导入历史会话', sub: mobile ? null : '将各主机上的旧对话迁移到 Vesk', chevron: true,
    attrs: { 'data-row': 'import' }, onclick: () => call('import.open') }) : null;
  if (mobile) {
    if (!rows.length) return [];
    return [section({ title: 'Agent', mobile: true, className: 'agent-list', body: [
      ...rows.map((r) => {
        const t = listTexts(list, r);
        return row({ lead: null, title: h('span', { class: 'agent-list-name' }, brand(r.kind), fullName(r.kind)), value: t.st.statusTag || t.value,
          end: t.agg.hasUpdate ? h('span', { class: 'warn-dot', title: '有新版本可升级' }) : null, chevron: true,
          attrs: { 'data-kind': r.kind }, onclick: () => onOpenAgent(r.kind) });
      }),
      more ? row({ lead: 'plus', title: '接入更多 Agent', chevron: true, attrs: { 'data-row': 'more' }, onclick: onOpenMore }) : null,
      importRow,
    ] })];
  }
  const body = rows.length ? rows.map((r) => {
    const t = listTexts(list, r);
    return row({ title: h('span', { class: 'agent-list-name' }, brand(r.kind), fullName(r.kind)), sub: t.sub, value: t.value, chevron: true,
      attrs: { 'data-kind': r.kind }, onclick: () => onOpenAgent(r.kind) });
  }) : [h('div', { class: 'set-empty' }, '尚未接入任何 Agent')];
  if (more) body.push(row({ lead: 'plus', title: '接入更多 Agent', chevron: true, attrs: { 'data-row': 'more' }, onclick: onOpenMore }));
  return [
    section({ title: '已接入', className: 'agent-list', body }),
    importRow ? section({ title: '历史会话', body: importRow }) : null,
  ];
}

// "接入更多 Agent": what each online host can still connect.
export function renderAgentsMoreSubPage({ mobile = narrow.matches } = {}) {
  const groups = candidates({ mobile, subPage: true });
  if (!groups.length) return [h('div', { class: 'set-empty agent-more-none' }, '已接入全部支持的 Agent')];
  const online = hosts.authed().filter((e) => e.up && !e.denied).length;
  const heads = online > 1 || groups.length > 1;
  return groups.map((g) => section({
    title: heads ? g.name : '可接入的 Agent', mobile, className: 'agent-more', dataset: { slot: String(g.slot) },
    headerRight: heads && g.local ? h('span', { class: 'set-tag' }, '本机') : null,
    body: g.items.map((it) => row({ title: h('span', { class: 'agent-list-name' }, brand(it.kind), it.name), value: it.disabled ? '未登录' : '未安装',
      chevron: true, attrs: { 'data-kind': it.kind },
      onclick: () => setSub(heads || !g.local ? agentSubPageKey(it.kind, g.slot) : agentSubPageKey(it.kind)) })),
  }));
}

// Hosts the page names for an agent: the bound one, else every host that
// has anything of it (local first).
function relatedHosts(kind, bound) {
  const list = records();
  if (bound !== null) return list.filter((hs) => hs.slot === bound);
  const quotaOf = (hs) => quotasFrom(hs.raw).some((q) => agentOfProvider(q.provider) === kind);
  const has = list.filter((hs) => {
    const rec = recordIn(hs, kind);
    const c = cardIn(hs, kind);
    return (hs.raw?.agents || []).some((a) => a?.kind === kind) || rec?.installed || rec?.upgrading || rec?.lastError
      || c?.installed || agents.isProviderInstallWorking(hs.slot, kind) || agents.isAgentDisabledOnHost(hs.slot, kind) || quotaOf(hs);
  });
  // Once the agent is somewhere in the group, an online host whose check says
  // it lacks the program is named too, so that it can be set up from here.
  const lacking = has.length && hosts.authed().length > 1
    ? list.filter((hs) => !has.includes(hs) && hs.up && !hs.denied && cardIn(hs, kind) && !cardIn(hs, kind).installed) : [];
  return [...has, ...lacking].sort((a, b) => (b.local - a.local));
}

function offlineText() { return isClientOnline() ? '电脑已离线' : '无网络连接'; }

function hostRowNode(hs, kind, { many, mobile }) {
  const st = hostAgentState(hs, kind, false);
  const rec = recordIn(hs, kind);
  const version = rec?.installed ? `v${rec.installed}` : '';
  const tags = [];
  let actions = null;
  const card = cardIn(hs, kind);
  const name = fullName(kind);
  if (st.disabled) {
    tags.push(version, '未登录');
    if (!hs.up) tags.push(offlineText());
    else {
      const busy = agents.isToggleBusy(hs.slot, kind) === 'enable';
      actions = h('button', { class: 'btn agent-host-login', type: 'button', disabled: busy, onclick: async () => {
        if (!(await agents.toggleAgent(hs.slot, kind, true, name))) return;
        const c = agents.cardOf(kind, hs.slot);
        if (c?.installed && !c.loggedIn) agents.providerAct(hs.slot, kind, 'login');
      } }, busy ? '登录中…' : '登录');
    }
  } else if (!hs.up) tags.push(version, offlineText());
  else if (agents.isProviderInstallWorking(hs.slot, kind)) tags.push('正在安装…');
  else if (card && !card.installed) tags.push('未安装');
  else if (card && !card.loggedIn) tags.push(version, '未登录');
  else {
    const line = versionLine(agents.cliInfoOf(hs.slot, kind), { pending: agents.isUpgradePending(hs.slot, kind) });
    tags.push(version);
    if (line.busy) tags.push('升级中…');
    else if (line.act) {
      tags.push(h('button', { class: 'btn-link cli-upgrade', type: 'button', onclick: () => (line.act === 'upgrade'
        ? agents.upgradeCLI(hs.slot, kind, name) : agents.copyCommand(line.command, '已复制升级命令')) }, line.text));
    } else tags.push(line.offer ? line.text : version ? '最新' : '已就绪');
  }
  if (!actions && hs.up && (many || mobile || !st.loggedIn)) {
    if (card && !card.loggedIn && card.installed && !st.disabled) {
      const busy = agents.busyAction(hs.slot, kind) === 'login';
      actions = h('button', { class: 'btn agent-host-login', type: 'button', disabled: busy, onclick: () => agents.providerAct(hs.slot, kind, 'login') }, busy ? '正在打开…' : '登录');
    } else if (agents.canLogoutOnHost(hs.slot, kind)) {
      actions = h('button', { class: 'btn agent-host-logout', type: 'button', disabled: agents.isLogoutBusy(hs.slot, kind),
        onclick: () => openLogoutSheet(hs.slot, kind) }, agents.isLogoutBusy(hs.slot, kind) ? '正在退出…' : '退出登录');
    }
  }
  // A failed upgrade keeps its way out: the command to run by hand.
  const err = rec?.lastError ? h('div', { class: 'cli-error bad' }, h('span', { class: 'cli-error-text' }, rec.lastError),
    rec.command ? [h('code', { class: 'cli-error-cmd' }, rec.command),
      h('button', { class: 'btn-link cli-error-copy', type: 'button', onclick: () => agents.copyCommand(rec.command, '已复制升级命令') }, '复制命令')] : null) : null;
  return [h('div', { class: 'set-row two agent-host-row', dataset: { slot: String(hs.slot), kind } },
    h('span', { class: 'set-lead' }, icon(hosts.hostIcon(hs))),
    h('span', { class: 'set-main' },
      h('span', { class: 'set-title' }, hs.name, hs.local ? h('span', { class: 'set-tag' }, '本机') : null),
      h('span', { class: 'set-sub agent-host-meta' }, tags.filter(Boolean).map((t, i) => [i ? ' ' : null, t]))),
    actions), err];
}

// Steps are shown for a host that is up and still needs something.
function needsSteps(hs, kind) {
  if (!hs.up) return false;
  const card = cardIn(hs, kind);
  if (agents.isProviderInstallWorking(hs.slot, kind) || (card && !card.installed)) return true;
  if (card && card.installed && !card.loggedIn) {
    return !!agents.loginUrlFor(hs.slot, kind) || agents.isLoginOpened(hs.slot, kind) || card.extra?.install?.phase === 'failed' || !(card.actions || []).length;
  }
  return !!card && !agents.viewOf(kind, hs.slot).blocking;
}

export function renderAgentDetailSubPage(target, { mobile = narrow.matches } = {}) {
  const { kind, slot: bound } = parseAgentSubPage(target);
  const list = records();
  const related = relatedHosts(kind, bound);
  const many = related.length > 1 || hosts.authed().length > 1;
  const single = bound !== null ? related[0] : null;
  const st = single ? hostAgentState(single, kind, false) : agentRowState(list, kind, false, { localSlot: localSlot() });
  const agg = agentAggregateStatus(bound !== null ? related : list, kind);
  const n = bound !== null ? (single && hostAgentState(single, kind, false).online && st.loggedIn ? 1 : 0) : onlineCount(list, kind);
  const limits = related.some((hs) => quotasFrom(hs.raw).some((q) => agentOfProvider(q.provider) === kind));
  const online = (n > 0 || agg.online || limits) && !st.disabled;
  const unknown = !limits && signInUnknown(bound !== null ? related : list, kind);
  const status = st.disabled ? '未登录' : agg.upgrading ? '正在升级…' : st.statusTag || (online ? (unknown ? '' : '已就绪') : '主机离线');
  // The green dot stands for ready: not beside "未登录", "未安装" or an unknown sign-in.
  const ready = online && !st.statusTag && !unknown;
  const one = related.length === 1 && hosts.authed().length === 1 ? related[0] : null;
  const heroLogout = !mobile && one && agents.canLogoutOnHost(one.slot, kind)
    ? h('button', { class: 'btn agent-hero-logout', type: 'button', disabled: agents.isLogoutBusy(one.slot, kind), onclick: () => openLogoutSheet(one.slot, kind) },
      agents.isLogoutBusy(one.slot, kind) ? '正在退出…' : '退出登录') : null;
  const hero = detailHero({ iconNode: brand(kind), title: fullName(kind), mobile, className: 'agent-hero', dataset: { kind },
    subNodes: [ready ? h('span', { class: 'set-dot on' }) : null, h('span', { class: 'agent-hero-status' }, status),
      n > 0 ? h('span', { class: 'agent-hero-count' }, ` · ${n} 台主机在线`) : null],
    actions: heroLogout });

  const rowsNodes = related.map((hs) => hostRowNode(hs, kind, { many, mobile }));
  const slots = related.filter((hs) => hs.up && !hs.denied).map((hs) => hs.slot);
  const refreshing = agents.isRefreshBusy(kind, slots);
  const refresh = slots.length ? h('button', { class: 'btn-link agent-refresh', type: 'button', disabled: refreshing,
    onclick: () => agents.refreshAgentStatus(kind, slots) }, refreshing ? '正在刷新…' : '刷新') : null;
  const out = [hero];
  if (rowsNodes.length) out.push(section({ title: many ? '主机' : '主机版本', mobile, headerRight: refresh, className: 'agent-hosts', body: rowsNodes }));
  const stepHosts = related.filter((hs) => needsSteps(hs, kind));
  if (stepHosts.length) {
    for (const hs of stepHosts) {
      out.push(section({ title: many ? `${hs.name} 接入步骤` : rowsNodes.length ? '接入与配置' : '接入步骤', mobile, className: 'agent-steps-sec',
        headerRight: many && hs.local ? h('span', { class: 'set-tag' }, '本机') : null, dataset: { slot: String(hs.slot) },
        wrapList: false, body: agents.renderStepsNode(kind, true, hs.slot) }));
    }
  } else if (!rowsNodes.length) {
    const fallback = bound ?? (list.find((hs) => hs.up && hs.check)?.slot) ?? (list.find((hs) => hs.up)?.slot) ?? hosts.rootSlot();
    out.push(section({ title: '接入步骤', mobile, wrapList: false, className: 'agent-steps-sec', dataset: { slot: String(fallback) },
      body: agents.renderStepsNode(kind, true, fallback) }));
  }
  if (!st.disabled) {
    const usage = usageSection(kind, related, bound, mobile);
    if (usage) out.push(usage);
    const importable = related.filter((hs) => agents.canShowImportHistory(hs.slot, kind));
    if (importable.length) {
      const to = bound ?? (importable.find((hs) => hs.local) || importable[0]).slot;
      out.push(section({ title: '历史会话', mobile, body: row({ lead: 'history', title: '导入历史会话', chevron: true, attrs: { 'data-row': 'import' },
        onclick: () => call('import.open', kind, fullName(kind), to) }) }));
    }
  }
  return out;
}

// Usage: the agent's pools per host, a five-hour and a weekly column for
// percentage pools, one row per other limit.
function usageHosts(kind, related, bound) {
  const list = records();
  if (bound !== null) return related;
  if (hosts.authed().length > 1) return list.filter((hs) => !agents.isAgentDisabledOnHost(hs.slot, kind)).sort((a, b) => b.local - a.local);
  const one = list.find((hs) => hs.local) || list[0] || (Number.isInteger(hosts.rootSlot()) ? agents.hostRecord(hosts.rootSlot()) : null);
  return one ? [one] : [];
}

function usageCellNode(l, column) {
  const c = usageCell(l, column);
  if (c.kind === 'none') return h('span', { class: 'quota-cell none' }, c.text);
  const fig = c.kind === 'credits'
    ? h('span', { class: 'quota-fig' }, c.unlimited ? h('span', { class: 'quota-inf', role: 'img', 'aria-label': c.text }, '∞') : c.text)
    : h('span', { class: 'quota-fig' }, ring(c.pct), c.text);
  return h('span', { class: `quota-cell ${c.kind === 'pct' ? c.tone : 'credits'}`, title: c.title }, fig,
    c.reset ? h('span', { class: 'quota-reset' }, c.reset) : null);
}

function usageSection(kind, related, bound, mobile) {
  const blocks = usageHosts(kind, related, bound).filter((hs) => !agents.isAgentDisabledOnHost(hs.slot, kind))
    .map((hs) => ({ hs, pools: usagePools(hs.raw, kind) })).filter((b) => b.pools.length);
  if (!blocks.length) return null;
  const heads = blocks.length > 1 || hosts.authed().length > 1;
  const twoCols = blocks.some((b) => b.pools.some((p) => p.two));
  const [fiveCol, weekCol] = USAGE_COLUMNS;
  const body = [twoCols ? h('div', { class: 'set-row agent-usage-cols' }, h('span', { class: 'set-main' }),
    h('span', { class: 'agent-usage-cells' }, USAGE_COLUMNS.map((c) => h('span', { class: 'agent-usage-col' }, c)))) : null];
  for (const b of blocks) {
    if (heads) {
      body.push(h('div', { class: 'agent-usage-host', dataset: { slot: String(b.hs.slot) } }, icon(hosts.hostIcon(b.hs)), b.hs.name,
        b.hs.local ? h('span', { class: 'set-tag' }, '本机') : null));
    }
    for (const p of b.pools) {
      if (p.two) {
        body.push(row({ title: p.name, className: 'agent-usage-row', attrs: { 'data-pool': p.provider },
          valueNode: h('span', { class: 'agent-usage-cells' }, usageCellNode(p.five, fiveCol), usageCellNode(p.week, weekCol)) }));
      }
      for (const r of p.rows) {
        body.push(row({ title: r.label, sub: p.name, className: 'agent-usage-row one', attrs: { 'data-pool': p.provider },
          valueNode: h('span', { class: 'agent-usage-cells' }, usageCellNode(r.limit, r.label)) }));
      }
    }
  }
  return section({ title: '用量明细', mobile, className: 'agent-usage', body });
}

// The confirmation of a sign-out.
const confirm = { slot: null, kind: '' };
function openLogoutSheet(slot, kind) {
  confirm.slot = slot;
  confirm.kind = kind;
  openSheet('agent-action-confirm');
}
registerSheet('agent-action-confirm', {
  title: () => `退出 ${fullName(confirm.kind)} 登录？`,
  cardClass: 'agent-confirm',
  body: () => {
    const busy = confirm.kind && agents.isLogoutBusy(confirm.slot, confirm.kind);
    return h('div', { class: 'agent-confirm-body' },
      h('p', null, `退出后，${hosts.hostName(confirm.slot)} 上的 ${fullName(confirm.kind)} 需要重新登录才能继续使用。`),
      h('div', { class: 'sheet-buttons' },
        h('button', { class: 'btn', type: 'button', disabled: busy, onclick: () => closeSheet() }, '取消'),
        h('button', { class: 'btn danger agent-confirm-go', type: 'button', disabled: busy, onclick: async () => {
          const p = agents.logoutAgent(confirm.slot, confirm.kind, fullName(confirm.kind));
          renderSheet();
          await p;
          closeSheet();
        } }, busy ? '正在退出…' : '确认退出登录')));
  },
  onClose: () => { confirm.slot = null; confirm.kind = ''; },
});

provideAll({
  'settings.page.agents': () => { agents.agentViewPoll('all'); return renderAgentList({ mobile: false }); },
  'settings.page.agentsCard': () => renderAgentList({ mobile: true }),
  'settings.page.agents-more': () => { agents.agentViewPoll('all'); return renderAgentsMoreSubPage(); },
  'settings.page.agent': (target) => {
    const { slot } = parseAgentSubPage(target);
    agents.agentViewPoll(slot ?? 'all');
    return renderAgentDetailSubPage(target);
  },
});
