// The agents of the group as the lists show them, worked out from plain host
// records (no page): the known agents' table, what a host says of an agent,
// the merged rows of the agent list, the state of a row and of a host, and
// what can still be connected.
//
// A host record here: { slot, name, up, denied, local, raw (its overview),
// check (its check document), installing: Set of kinds this page installs }.
import {
  compactLeft, creditsTitle, formatCredits, isCreditsLimit, isMonthlyLabel, normalizeProvider, providerName, quotasFrom, resetTitleZh, shortLeft,
} from './providers.js';

export const AGENT_META = {
  agy: { name: 'Antigravity', short: 'Antigravity', provider: 'gemini', logo: 'logos/antigravity.svg', logoClass: 'provider-ic provider-antigravity', note: 'Google 编程 Agent，由 Vesk 托管运行', order: 1, mobileOrder: 2 },
  claude: { name: 'Claude Code', short: 'Claude', provider: 'anthropic', logo: 'logos/claude.svg', note: '通过 Fernhop 运行 Claude Code',
    directNote: 'Anthropic 编程 Agent，由 Vesk 托管运行', order: 2, mobileOrder: 1 },
  codex: { name: 'OpenAI Codex', short: 'Codex', provider: 'openai', logo: 'logos/openai.svg', note: 'OpenAI 编程 Agent，由 Vesk 托管运行', order: 3, mobileOrder: 3 },
  codebuddy: { name: 'WorkBuddy', short: 'WorkBuddy', provider: 'codebuddy', logo: 'logos/workbuddy.png', note: '腾讯编程 Agent，由 Vesk 托管运行', order: 4, mobileOrder: 4, appIcon: true },
};

const PROVIDER_AGENT = { anthropic: 'claude', gemini: 'agy', 'third-party': 'agy', openai: 'codex', codebuddy: 'codebuddy', tencent: 'codebuddy', hunyuan: 'codebuddy', deepseek: 'codebuddy' };
export const agentOfProvider = (p) => PROVIDER_AGENT[String(p || '').toLowerCase()] || PROVIDER_AGENT[normalizeProvider(p)] || String(p || '');

// The Chinese name of a quota row.
export function quotaRowLabelZh(l) {
  if (isCreditsLimit(l)) return '剩余积分';
  const label = String(l?.label ?? '');
  const fixed = { '5h': '5 小时用量', '7d': '周用量', '30d': '月用量', credits: '剩余积分' }[label];
  if (fixed) return fixed;
  return isMonthlyLabel(label) ? '月用量' : label;
}

export const cardIn = (hs, kind) => (hs?.check?.cards || []).find((c) => c?.kind === kind) || null;
export const recordIn = (hs, kind) => hs?.raw?.cliUpdates?.[kind] || hs?.check?.cliUpdates?.[kind] || cardIn(hs, kind)?.cli || null;
const listedIn = (hs, kind) => (hs?.raw?.agents || []).some((a) => a?.kind === kind);
export const installingIn = (hs, kind) => cardIn(hs, kind)?.extra?.install?.phase === 'working' || !!hs?.installing?.has?.(kind);

export function offIn(hs, kind) {
  const card = cardIn(hs, kind);
  return (hs?.raw?.disabledAgents || []).includes(kind) || !!card?.disabled || !!card?.extra?.disabled
    || (hs?.check?.disabledAgents || []).includes(kind);
}
export function installedIn(hs, kind) {
  if (offIn(hs, kind)) return false;
  const card = cardIn(hs, kind);
  if (card) return !!card.installed && !installingIn(hs, kind);
  const rec = recordIn(hs, kind);
  return listedIn(hs, kind) || !!(rec?.installed || rec?.upgrading || rec?.lastError);
}
// Installed or being installed there (its setup view is not "none"): the
// agent stands in the list, no longer among the candidates.
export function setUpIn(hs, kind) {
  return installedIn(hs, kind) || (!offIn(hs, kind) && !!cardIn(hs, kind) && installingIn(hs, kind));
}
export function connectedIn(hs, kind) {
  if (offIn(hs, kind)) return false;
  const card = cardIn(hs, kind);
  if (card) return !!card.installed && !!card.loggedIn;
  return listedIn(hs, kind) || !!recordIn(hs, kind)?.installed;
}

const quotaGroups = (raw) => (Array.isArray(raw?.quotas) ? raw.quotas : []);
const labelled = (g) => (g?.limits || []).some((l) => l?.label);
const nameOfKind = (kind, hs) => AGENT_META[kind]?.short || cardIn(hs, kind)?.name || (hs?.raw?.agents || []).find((a) => a?.kind === kind)?.name || kind;

// The merged list of connected agents, one row per kind.
export function collectAgentRows(hosts, { merged = null, localSlot = null } = {}) {
  const rows = new Map();
  const add = (kind, label, limits = false) => {
    if (!kind) return;
    const r = rows.get(kind);
    if (r) { r.hasLimits ||= limits; return; }
    rows.set(kind, { kind, provider: AGENT_META[kind]?.provider || kind, label: AGENT_META[kind]?.short || label || kind, hasLimits: limits });
  };
  const live = hosts.filter((hs) => !hs.denied);
  const root = live[0];
  for (const g of merged || quotaGroups(root?.raw)) add(agentOfProvider(g?.provider), g?.name, labelled(g));
  for (const hs of live) {
    for (const a of hs.raw?.agents || []) if (!offIn(hs, a?.kind)) add(a.kind, a.name);
    for (const [kind, rec] of Object.entries(hs.raw?.cliUpdates || {})) {
      if ((rec?.installed || rec?.upgrading || rec?.lastError) && !offIn(hs, kind)) add(kind);
    }
    for (const g of quotaGroups(hs.raw)) { const kind = agentOfProvider(g?.provider); if (!offIn(hs, kind)) add(kind, g?.name, labelled(g)); }
  }
  const local = live.find((hs) => hs.slot === localSlot);
  if (local) for (const c of local.check?.cards || []) if (c?.kind && setUpIn(local, c.kind)) add(c.kind, c.name);
  return [...rows.values()].sort((a, b) => (AGENT_META[a.kind]?.mobileOrder ?? 99) - (AGENT_META[b.kind]?.mobileOrder ?? 99));
}

export function agentAggregateStatus(hosts, kind) {
  const out = { installed: false, upgrading: false, hasUpdate: false, online: false };
  for (const hs of hosts) {
    if (hs.denied || offIn(hs, kind)) continue;
    const rec = recordIn(hs, kind);
    const inst = !!rec?.installed || listedIn(hs, kind);
    out.installed ||= inst;
    out.upgrading ||= !!rec?.upgrading;
    out.hasUpdate ||= !!rec?.hasUpdate;
    out.online ||= inst && !!hs.up;
  }
  return out;
}

// The state of a list row.
export function agentRowState(hosts, kind, hasLimits, { localSlot = null } = {}) {
  const local = hosts.find((hs) => hs.slot === localSlot && !hs.denied) || null;
  const agg = agentAggregateStatus(hosts, kind);
  const online = hosts.filter((hs) => hs.up && !hs.denied);
  if (local && offIn(local, kind) && !agg.installed && !hasLimits) {
    const c = cardIn(local, kind);
    return { disabled: true, installed: !!c?.installed, loggedIn: !!c?.loggedIn, statusTag: '未登录', card: c };
  }
  if (!local && online.some((hs) => offIn(hs, kind)) && !agg.installed && !hasLimits) {
    return { disabled: true, installed: false, loggedIn: false, statusTag: '未登录', card: null };
  }
  if (local && hosts.filter((hs) => !hs.denied).length === 1) {
    const c = cardIn(local, kind);
    const installing = installingIn(local, kind);
    const installed = installedIn(local, kind);
    const loggedIn = installed && (c ? !!c.loggedIn : true);
    const tag = installing ? '正在安装…' : !installed ? (c || !hasLimits ? '未安装' : '') : !loggedIn ? '未登录' : '';
    return { disabled: false, installed, loggedIn, statusTag: tag, card: c };
  }
  let installed = false;
  let loggedIn = false;
  let installing = false;
  let anyCard = false;
  for (const hs of online) {
    if (offIn(hs, kind)) continue;
    const c = cardIn(hs, kind);
    anyCard ||= !!c;
    installing ||= installingIn(hs, kind);
    const inst = c ? installedIn(hs, kind) : listedIn(hs, kind) || !!recordIn(hs, kind)?.installed;
    installed ||= inst;
    loggedIn ||= c ? inst && !!c.loggedIn : inst;
  }
  let tag = '';
  if (installing && !loggedIn) tag = '正在安装…';
  else if (!installed && !hasLimits) tag = '未安装';
  else if (anyCard && !loggedIn && !hasLimits) tag = '未登录';
  return { disabled: false, installed, loggedIn, statusTag: tag, card: local ? cardIn(local, kind) : null };
}

// The state of one agent on one host.
export function hostAgentState(hs, kind, hasLimits) {
  if (!hs) return { disabled: false, installed: false, loggedIn: false, online: false, statusTag: '主机离线' };
  const c = cardIn(hs, kind);
  if (offIn(hs, kind)) return { disabled: true, installed: !!c?.installed, loggedIn: !!c?.loggedIn, online: false, statusTag: '未登录' };
  const installing = installingIn(hs, kind);
  const rec = recordIn(hs, kind);
  const installed = c ? !!c.installed && !installing : listedIn(hs, kind) || !!rec?.installed;
  const loggedIn = c ? installed && !!c.loggedIn : (!!hs.up && installed) || !!hasLimits;
  let tag = '';
  if (!hs.up) tag = '主机离线';
  else if (installing) tag = '正在安装…';
  else if (c) tag = !installed ? '未安装' : !loggedIn ? '未登录' : '';
  else if (!installed && !hasLimits) tag = '未安装';
  return { disabled: false, installed, loggedIn, online: !!hs.up && (installed || listedIn(hs, kind)), statusTag: tag };
}

// What can still be connected, per online host (the local one first).
export function moreAgentGroups(hosts, { localSlot = null, mobile = false, subPage = false, connected = [] } = {}) {
  const online = hosts.filter((hs) => hs.up && !hs.denied).sort((a, b) => (b.slot === localSlot) - (a.slot === localSlot));
  const groups = [];
  for (const hs of online) {
    const cards = hs.check?.cards;
    let kinds;
    if (Array.isArray(cards) && cards.length) kinds = cards.map((c) => c?.kind).filter(Boolean);
    else if (!hs.check && subPage) kinds = Object.keys(AGENT_META);
    else kinds = [...new Set([...(hs.raw?.disabledAgents || []), ...(hs.check?.disabledAgents || [])])];
    const items = [...new Set(kinds)].filter((kind) => !setUpIn(hs, kind))
      .map((kind) => ({ kind, name: AGENT_META[kind]?.name || cardIn(hs, kind)?.name || kind, disabled: offIn(hs, kind) }))
      .sort((a, b) => (AGENT_META[a.kind]?.order ?? 99) - (AGENT_META[b.kind]?.order ?? 99));
    const shown = mobile && !subPage && localSlot === null ? items.filter((it) => it.disabled && !connected.includes(it.kind)) : items;
    if (shown.length) groups.push({ slot: hs.slot, name: hs.name, local: hs.slot === localSlot, items: shown });
  }
  return groups;
}

// Usage of an agent on a host, as its page draws it. Antigravity's quota
// comes in two pools, Gemini first; other agents have one pool per provider.
const POOLS = { agy: { order: { gemini: 1, 'third-party': 2 }, names: { gemini: 'Gemini', 'third-party': 'Claude 和 GPT' } } };
const FIVE_HOURS = /(?:^|\D)5\s*h|5\s*小时|session|current/i;
const WEEKLY = /(?:^|\D)7\s*d|week|周/i;
const isOf = (l, re) => re.test(String(l?.label ?? '')) || re.test(String(l?.key ?? ''));
export const USAGE_COLUMNS = ['5 小时用量', '周用量'];

// The agent's pools on a host, in pool order: { provider, name, two, five,
// week, rows }. A pool of percentages with a five-hour or a weekly limit
// fills the two columns; every other limit is a row of its own, labelled.
export function usagePools(raw, kind) {
  const own = Array.isArray(raw?.quotas) && raw.quotas.length ? raw.quotas : null;
  // The group's own name comes first: the normalised group fills a
  // missing one from the providers' table.
  const groups = own ? own.map((g) => ({ name: String(g?.name ?? '').trim(), g: quotasFrom({ quotas: [g] })[0] })).filter((x) => x.g)
    : quotasFrom(raw).map((g) => ({ name: g.name, g }));
  const pools = POOLS[kind];
  const rank = (p) => pools?.order[p] ?? 9;
  return groups.filter((x) => agentOfProvider(x.g.provider) === kind)
    .map((x, i) => ({ ...x, i })).sort((a, b) => rank(a.g.provider) - rank(b.g.provider) || a.i - b.i)
    .map(({ name, g }) => {
      const label = name || (pools ? pools.names[g.provider] || providerName(g.provider) : AGENT_META[kind]?.short || kind);
      const limits = (g.limits || []).filter(Boolean);
      const credits = limits.some(isCreditsLimit);
      const five = credits ? null : limits.find((l) => isOf(l, FIVE_HOURS)) || null;
      const week = credits ? null : limits.find((l) => l !== five && isOf(l, WEEKLY)) || null;
      const two = !!(five || week);
      const rest = limits.filter((l) => l !== five && l !== week);
      return { provider: g.provider, name: label, two, five, week, rows: rest.map((l) => ({ label: quotaRowLabelZh(l), limit: l })) };
    });
}

// One figure of the usage: "—" for none; a credit pool's balance (or "不限额")
// with the time to its reset in one unit; a percentage with a ring tone and
// the time to its reset. `column` names the figure in its title.
export function usageCell(l, column, now = Date.now()) {
  if (!l) return { kind: 'none', text: '—' };
  if (isCreditsLimit(l)) {
    return { kind: 'credits', unlimited: !!l.unlimited, text: l.unlimited ? '不限额' : formatCredits(l.remaining), title: creditsTitle(l, now),
      reset: compactLeft(l.resets, now) };
  }
  const resets = Number(l.resets) || 0;
  const pct = resets && resets <= now ? 0 : Math.max(0, Math.min(100, Math.round(Number(l.used) || 0)));
  const when = resetTitleZh(resets, now);
  return { kind: 'pct', pct, tone: pct >= 95 ? 'full' : pct >= 80 ? 'warn' : 'ok', text: `${pct}%`,
    title: `${column}已用 ${pct}%${when ? `，${when}` : ''}`, reset: shortLeft(resets, now) };
}

export { nameOfKind };
