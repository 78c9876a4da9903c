// "用户": members with their bindings and hosts, and the invite codes.
import { renderMultiSegBarSvg, renderProgressSvg } from './charts.js';
import { avatar, button, el, icon, platformIcon, search, tabs, tag } from './dom.js';
import * as f from './format.js';
import { buildInviteGuideText, copyText } from './modals.js';
import { loading, pageHead } from './view.js';

const wireTotal = (x) => (f.num(x?.wire?.in) ?? 0) + (f.num(x?.wire?.out) ?? 0);
const memberBytes = (m) => (m.groups || []).reduce((s, g) => s + wireTotal(g.traffic), 0);
const hostsOf = (m) => (m.groups || []).flatMap((g) => g.hosts || []);

export function planTags(g, tz) {
  const p = f.planOf(g.plan);
  const src = f.PLAN_SOURCES[g.planSource] || '';
  const paid = f.planKey(g.plan) !== 'free';
  const detail = g.planSource === 'org' ? '组织套餐' : paid && g.planExpires ? `${f.dateOnly(g.planExpires, tz)} 到期` : src;
  const tip = [`套餐：${p.label}`, `额度：每 30 天 ${p.quotaText}`, src ? `来源：${src}` : '', g.planExpires ? `到期：${f.dateOnly(g.planExpires, tz)}` : ''].filter(Boolean).join('\n');
  return el('span', { class: `ra-tag plan ${f.planKey(g.plan)}`, title: tip }, p.label, detail ? ` · ${detail}` : '');
}

export function inviteGift(inv) {
  const days = Number(inv?.giftDays) || 0;
  return days ? `${f.planOf(inv.giftPlan || 'pro').label} ${days} 天` : 'Free';
}

export function memberFields(m) {
  return [m.userId, (m.groups || []).map((g) => [g.groupId, g.account, g.name, g.remark, g.orgId, g.orgName, g.kind === 'org' ? '组织' : '个人',
    f.planOf(g.plan).label, f.PLAN_SOURCES[g.planSource], (g.hosts || []).map((h) => [h.hostId, h.name, h.addr, f.platformLabel(h.platform)])])];
}

function usersList(ctx, members) {
  const st = ctx.st;
  const list = members.members || [];
  const on = list.filter((m) => m.online).length;
  const counts = { all: list.length, online: on, offline: list.length - on };
  const shown = list.filter((m) => (st.userFilter === 'online' ? m.online : st.userFilter === 'offline' ? !m.online : true))
    .filter((m) => f.matches(st.userSearch, memberFields(m)));
  const top = Math.max(1, ...list.map(memberBytes));
  const p = ctx.perms;
  const per = f.PERIODS[st.period];
  return [
    el('div', { class: 'ra-toolbar' },
      tabs([['all', '全部', counts.all], ['online', '在线', counts.online], ['offline', '离线', counts.offline]], st.userFilter, (k) => ctx.set({ userFilter: k }), { name: 'user-filter' }),
      search('users', st.userSearch, '搜索用户、账号或组织', (v) => ctx.set({ userSearch: v }))),
    shown.length ? el('div', { class: 'ra-list' }, shown.map((m, i) => {
      const g0 = (m.groups || [])[0] || {};
      const hs = hostsOf(m);
      const bytes = memberBytes(m);
      return el('article', { class: 'ra-card ra-member', dataset: { user: m.userId } },
        el('div', { class: 'ra-member-head' }, avatar(f.displayName(g0) || m.userId, i),
          el('div', { class: 'ra-member-name' },
            el('b', null, f.displayName(g0) || m.userId),
            p.canEditRemark && (m.groups || []).length === 1 ? el('button', { class: 'ra-icon-btn', type: 'button', title: '修改备注名', 'aria-label': '修改备注名',
              onclick: () => ctx.modals.openEditRemark(g0) }, icon('edit')) : null,
            el('div', { class: 'ra-sub' }, g0.name && g0.name !== f.displayName(g0) ? `${g0.name} · ` : '', g0.account || m.userId)),
          el('div', { class: 'ra-member-side' }, el('span', null, `${hs.filter((h) => h.online).length}/${hs.length} 台在线`),
            el('span', null, `${per} ${f.bytes(bytes)}`), renderProgressSvg((bytes / top) * 100))),
        (m.groups || []).map((g) => groupBlock(ctx, m, g)));
    })) : el('div', { class: 'ra-empty' }, list.length ? '无匹配用户' : '暂无用户'),
  ];
}

function groupBlock(ctx, m, g) {
  const p = ctx.perms;
  const many = (m.groups || []).length > 1;
  const hosts = g.hosts || [];
  return el('div', { class: 'ra-group', dataset: { group: g.groupId } },
    el('div', { class: 'ra-tags' }, tag(g.orgId ? g.orgName || g.orgId : '个人', g.orgId ? 'org' : ''), planTags(g, ctx.tz),
      g.enabled === false ? tag('已停用', 'off') : null, g.pendingVerification ? tag('待核验', 'warn') : null,
      many ? el('b', null, f.displayName(g)) : null, el('span', { class: 'ra-sub' }, g.account || g.groupId)),
    el('div', { class: 'ra-actions' },
      p.canEditRemark ? button('改备注', () => ctx.modals.openEditRemark(g), { cls: 'small' }) : null,
      p.canManageMemberPlan ? button('会员', () => ctx.modals.openMemberPlanModal(g), { cls: 'small' }) : null,
      p.canToggleMember ? button(g.enabled === false ? '恢复' : '停用', () => ctx.modals.openToggleMember(g), { cls: 'small' }) : null,
      p.canMoveMemberOrg ? button('调归属', () => ctx.modals.openMoveMemberOrg(g), { cls: 'small' }) : null,
      button(`设备（${hosts.length}）`, () => ctx.nav('devices', { deviceSearch: g.account || g.name || g.groupId }), { cls: 'small' })),
    hosts.length ? el('div', { class: 'ra-pills' }, hosts.map((h) => el('button', { class: 'ra-host-pill', type: 'button',
      onclick: () => ctx.nav('devices', { deviceSearch: h.addr || h.name || h.hostId }) },
    el('span', { class: `ra-dot-live${h.online ? ' on' : ''}` }), platformIcon(h.platform), `${h.name || f.platformLabel(h.platform)} #${h.slot ?? '?'}`,
    el('small', null, `${(h.devices || []).length} 终端`))))
      : el('div', { class: 'ra-sub' }, '暂无绑定主机'));
}

export function inviteStats(items) {
  const c = { pending: 0, used: 0, expired: 0, revoked: 0 };
  for (const i of items) if (c[i.status] !== undefined) c[i.status]++;
  return { ...c, all: items.length, useRate: f.ratio(c.used, items.length) };
}

// An invite row names its organisation by id only; the organisations answer
// of the same page gives the name.
export function inviteOrg(inv, orgs) {
  if (!inv?.orgId) return '个人';
  return inv.orgName || (orgs || []).find((o) => o.orgId === inv.orgId)?.name || inv.orgId;
}

async function copyGuide(ctx, inv) {
  const ok = await copyText(buildInviteGuideText(inv, ctx.tz));
  ctx.toast(ok ? '邀请指引已复制到剪贴板' : '复制受浏览器限制，请手动选中邀请码复制', ok ? 'ok' : 'warn');
}

function invitesTab(ctx, items) {
  const st = ctx.st;
  const s = inviteStats(items);
  const created = st.createdInvite;
  const org = (i) => inviteOrg(i, ctx.cache.orgs);
  const fields = (i) => [i.id, i.note, i.displayName, i.account, i.groupId, org(i), inviteGift(i)];
  const shown = items.filter((i) => st.inviteFilter === 'all' || i.status === st.inviteFilter).filter((i) => f.matches(st.inviteSearch, fields(i)));
  const p = ctx.perms;
  return [
    el('div', { class: 'ra-card ra-states' }, renderMultiSegBarSvg(['pending', 'used', 'expired', 'revoked'].map((k) => s[k])),
      el('div', { class: 'ra-state-row' }, ['pending', 'used', 'expired', 'revoked'].map((k, i) => el('span', null, el('span', { class: `ra-swatch pal-${i}` }),
        f.INVITE_STATES[k], ' ', el('b', null, String(s[k])), ' ', f.wholePercent(f.ratio(s[k], s.all)))))),
    created ? el('div', { class: 'ra-banner', dataset: { banner: 'invite' } }, el('b', null, '新邀请码'), el('span', { class: 'ra-code' }, created.code),
      tag(org(created)), created.giftDays ? tag(`赠 ${f.planOf(created.giftPlan || 'pro').label} ${created.giftDays} 天`, 'gift') : null,
      el('span', null, created.note || '无备注'), el('span', null, `${f.fullTime(created.expiresAt, ctx.tz)} 到期`),
      button('复制指引', () => copyGuide(ctx, created), { cls: 'small', data: { act: 'copy-guide' } }), button('收起', () => ctx.set({ createdInvite: null }), { cls: 'small' })) : null,
    el('div', { class: 'ra-toolbar' },
      tabs([['all', '全部', s.all], ...['pending', 'used', 'expired', 'revoked'].map((k) => [k, f.INVITE_STATES[k], s[k]])], st.inviteFilter, (k) => ctx.set({ inviteFilter: k }), { name: 'invite-filter' }),
      search('invites', st.inviteSearch, '搜索编号、备注、使用人或组织', (v) => ctx.set({ inviteSearch: v }))),
    shown.length ? el('div', { class: 'ra-invites' }, shown.map((i) => {
      const mine = created && created.id === i.id;
      const when = i.status === 'used' ? [f.shortTime(i.usedAt, ctx.tz), '使用'] : i.status === 'revoked' ? [f.shortTime(i.revokedAt, ctx.tz), '撤销'] : [f.shortTime(i.exp, ctx.tz), '到期'];
      return el('article', { class: `ra-card ra-invite ${i.status}`, dataset: { invite: i.id } },
        el('div', { class: 'ra-invite-head' }, el('b', { class: 'ra-mono' }, mine ? created.code : `#${String(i.id).slice(0, 8)}`), tag(f.INVITE_STATES[i.status] || i.status, i.status)),
        el('div', null, i.displayName || i.note || '无备注', i.status === 'pending' && i.note ? tag('备注') : null),
        el('div', { class: 'ra-tags' }, tag(org(i)), i.giftDays ? tag(inviteGift(i), 'gift') : null),
        el('div', { class: 'ra-sub' }, `${f.shortTime(i.created, ctx.tz)} 发放 · ${when.join(' ')}`),
        el('div', { class: 'ra-invite-foot' }, el('span', null, i.account || (i.status === 'pending' ? '7 天有效' : '已核销')),
          i.status === 'pending' && mine ? button('复制', () => copyGuide(ctx, created), { cls: 'small', data: { act: 'copy-code' } }) : null,
          i.status === 'pending' && p.canManageInvites ? button('撤销', () => ctx.modals.openRevokeInvite(i), { cls: 'small danger' }) : null,
          i.status === 'used' && i.account ? button('查看用户', () => ctx.nav('users', { userSearch: i.account }), { cls: 'small' }) : null));
    })) : el('div', { class: 'ra-empty' }, items.length ? '无匹配邀请码' : '暂无邀请码'),
    el('div', { class: 'ra-foot-note' }, `原码仅生成时展示一次 · ${shown.length}/${items.length}`),
  ];
}

export function renderUsers(ctx) {
  const st = ctx.st;
  const members = ctx.cache.members;
  const invites = ctx.cache.invites;
  const s = invites ? inviteStats(invites) : null;
  const c = members?.counts || {};
  const facts = st.usersTab === 'invites'
    ? (s ? [`共 ${s.all} 个邀请码`, `待使用 ${s.pending}`, `使用率 ${f.wholePercent(s.useRate)}`] : [])
    : [members ? `${f.int(c.users ?? 0)} 位用户` : '', members ? `${f.int(c.onlineHosts ?? 0)}/${f.int(c.hosts ?? 0)} 台主机在线` : '', s ? `${s.pending} 个待用邀请码` : ''];
  const head = pageHead(ctx, '用户', { facts, period: st.usersTab !== 'invites',
    actions: ctx.perms.canManageInvites ? [button('生成邀请码', () => ctx.modals.openCreateInvite(), { cls: 'primary', iconName: 'add', data: { act: 'create-invite' } })] : [] });
  const sub = tabs([['list', '用户列表', members ? (members.members || []).length : null], ['invites', '邀请码', s ? (s.pending || s.all) : null, !!s?.pending]],
    st.usersTab, (k) => ctx.set({ usersTab: k }), { cls: 'ra-subtabs', name: 'users-tab' });
  if (st.usersTab === 'invites') return [head, sub, invites ? invitesTab(ctx, invites) : loading(ctx, '正在加载邀请码…')];
  return [head, sub, members ? usersList(ctx, members) : loading(ctx, '正在加载用户列表…')];
}

