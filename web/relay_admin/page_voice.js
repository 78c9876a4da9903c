// "语音输入": the organisations' voice settings and the period's usage.
import { renderMiniRing, renderProgressSvg } from './charts.js';
import { button, el, search, tabs, tag } from './dom.js';
import * as f from './format.js';
import { voiceDays } from './page_overview.js';
import { card, fact, fig, loading, pageHead } from './view.js';

const n0 = (v) => f.num(v) ?? 0;

export function orgState(o) {
  if (!o.configured) return ['未配置', 'off'];
  if (!o.enabled) return ['已停用', 'off'];
  return o.tested ? ['已连通', 'ok'] : ['已启用', 'ok'];
}

// The six groups with any use, by the chosen figure then the other.
export function voiceRanking(groups, by) {
  const key = (g) => (by === 'calls' ? [n0(g.traffic?.calls), n0(g.traffic?.seconds)] : [n0(g.traffic?.seconds), n0(g.traffic?.calls)]);
  return groups.filter((g) => n0(g.traffic?.seconds) > 0 || n0(g.traffic?.calls) > 0)
    .sort((a, b) => key(b)[0] - key(a)[0] || key(b)[1] - key(a)[1]).slice(0, 6);
}

function orgCard(ctx, orgs) {
  const p = ctx.perms;
  return card('组织配置', orgs.length ? el('div', { class: 'ra-orgs' }, orgs.map((o) => {
    const [state, cls] = orgState(o);
    const pl = f.planOf(o.plan);
    return el('article', { class: 'ra-org', dataset: { org: o.orgId } },
      el('span', { class: 'ra-emblem' }, Array.from(o.name || o.orgId || '?')[0]),
      el('div', { class: 'ra-org-main' }, el('b', null, o.name || o.orgId), el('span', { class: 'ra-sub ra-mono' }, o.orgId),
        el('div', { class: 'ra-tags' }, tag(`${pl.label} · ${pl.quotaText}`, `plan ${f.planKey(o.plan)}`), tag(state, cls)),
        el('div', { class: 'ra-sub' }, o.configured ? `资源 ${o.resourceId || '默认'}` : '待配置密钥', ` · ${f.int(o.members ?? 0)} 成员`)),
      el('div', { class: 'ra-actions' },
        p.canManageOrgPlan ? button('调整套餐', () => ctx.modals.openOrgPlanModal(o), { cls: 'small' }) : null,
        p.canManageOrgVoice ? button(o.configured ? '更新密钥' : '配置密钥', () => ctx.modals.openUpdateOrgKey(o), { cls: 'small' }) : null,
        p.canManageOrgVoice && o.configured ? button('测试', () => ctx.modals.openTestOrgVoice(o), { cls: 'small' }) : null,
        p.canManageOrgVoice && o.configured ? button(o.enabled ? '停用' : '启用', () => ctx.modals.openToggleOrgVoice(o), { cls: 'small' }) : null));
  })) : el('div', { class: 'ra-empty' }, '尚未创建组织'), { side: [fact('', `${orgs.length} 个组织`), el('span', { class: 'ra-sub' }, '密钥仅存远程服务器，不回显')] });
}

export function renderVoice(ctx) {
  const st = ctx.st;
  const orgs = ctx.cache.orgs;
  const usage = ctx.cache.voice;
  const head = pageHead(ctx, '语音输入', { facts: [f.windowText(usage?.traffic)],
    actions: ctx.perms.canCreateOrg ? [button('新建组织', () => ctx.modals.openCreateOrg(), { cls: 'primary', iconName: 'add', data: { act: 'create-org' } })] : [] });
  if (!orgs || !usage) return [head, loading(ctx, '正在加载语音输入配置与用量…')];
  const t = usage.traffic || {};
  const c = usage.counts || {};
  const per = f.PERIODS[st.period];
  const groups = (usage.members || []).flatMap((m) => (m.groups || []).map((g) => ({ ...g, userId: m.userId })));
  const rank = voiceRanking(groups, st.voiceRank);
  const firstVal = rank[0] ? (st.voiceRank === 'calls' ? n0(rank[0].traffic?.calls) : n0(rank[0].traffic?.seconds)) || 1 : 1;
  const orgOf = (id) => orgs.find((o) => o.orgId === id);
  const shown = groups.filter((g) => (st.voiceFilter === 'used' ? n0(g.traffic?.calls) > 0 : st.voiceFilter === 'unused' ? !n0(g.traffic?.calls) : true))
    .filter((g) => f.matches(st.voiceSearch, [f.displayName(g), g.account, g.groupId, g.orgId, g.orgName]))
    .sort((a, b) => n0(b.traffic?.seconds) - n0(a.traffic?.seconds) || n0(b.traffic?.calls) - n0(a.traffic?.calls));
  const used = groups.filter((g) => n0(g.traffic?.calls) > 0).length;
  const p = ctx.perms;
  return [head,
    orgCard(ctx, orgs),
    el('div', { class: 'ra-cells n3' },
      el('div', { class: 'ra-cell' }, el('div', { class: 'ra-cell-title' }, `${per}语音时长`), fig(f.minutes(t.seconds ?? 0), '分钟'),
        el('div', { class: 'ra-cell-facts' }, `${f.int(t.calls ?? 0)} 次 · 均 ${f.perCall(t.seconds, t.calls)}`)),
      el('div', { class: 'ra-cell' }, el('div', { class: 'ra-cell-title' }, '活跃人数'), fig(`${f.int(t.voiceUsers ?? 0)}/${f.int(c.voiceMembers ?? 0)}`, '人'),
        renderMiniRing(f.ratio(t.voiceUsers, c.voiceMembers)), el('div', { class: 'ra-cell-facts' }, `覆盖 ${f.percent(f.ratio(t.voiceUsers, c.voiceMembers))}`)),
      el('div', { class: 'ra-cell' }, el('div', { class: 'ra-cell-title' }, '识别成功率'), renderMiniRing(f.ratio(t.okCalls, t.calls)),
        el('div', { class: 'ra-cell-facts' }, n0(t.calls) ? `成功 ${f.int(t.okCalls ?? 0)} · 失败 ${f.int(n0(t.calls) - n0(t.okCalls))}` : f.NONE))),
    el('div', { class: 'ra-row2' },
      voiceDays(ctx, t, st.voiceMode, (m) => ctx.set({ voiceMode: m }), { title: '按日趋势', foot: [fact('成功', `${f.int(t.okCalls ?? 0)}/${f.int(t.calls ?? 0)} 次`)] }),
      card('成员排行', rank.length ? rank.map((g, i) => {
        const main = st.voiceRank === 'calls' ? n0(g.traffic?.calls) : n0(g.traffic?.seconds);
        return el('div', { class: `ra-rank${i === 0 ? ' first' : ''}` }, el('span', null, f.displayName(g)),
          el('b', null, st.voiceRank === 'calls' ? `${f.int(g.traffic?.calls)} 次` : `${f.minutes(g.traffic?.seconds)} 分钟`),
          renderProgressSvg(Math.max(4, (main / firstVal) * 100), i === 0 ? 'pal-0' : 'pal-2'),
          el('small', null, st.voiceRank === 'calls' ? `${f.minutes(g.traffic?.seconds)} 分钟` : `${f.int(g.traffic?.calls)} 次`));
      }) : el('div', { class: 'ra-empty' }, f.NONE), { side: tabs([['minutes', '时长'], ['calls', '次数']], st.voiceRank, (k) => ctx.set({ voiceRank: k }), { name: 'voice-rank' }) })),
    card('成员明细', [
      el('div', { class: 'ra-toolbar' },
        tabs([['all', '全部', groups.length], ['used', '已用', used], ['unused', '未用', groups.length - used]], st.voiceFilter, (k) => ctx.set({ voiceFilter: k }), { name: 'voice-filter' }),
        search('voice', st.voiceSearch, '搜索成员、账号或组织', (v) => ctx.set({ voiceSearch: v }))),
      shown.length ? el('div', { class: 'ra-table-wrap' }, el('table', { class: 'ra-table' },
        el('thead', null, el('tr', null, ['成员', '时长', '次数', '均次', '最近使用', '操作'].map((x) => el('th', null, x)))),
        el('tbody', null, shown.map((g) => {
          const o = orgOf(g.orgId);
          const ready = o && o.configured && o.enabled;
          return el('tr', { dataset: { group: g.groupId } },
            el('td', null, el('b', null, f.displayName(g)), ' ', tag(g.orgId ? g.orgName || o?.name || g.orgId : '个人'),
              g.voiceEnabled === false ? tag('已停用', 'off') : g.orgId && !ready ? tag('组织未就绪', 'warn') : null),
            el('td', null, `${f.minutes(g.traffic?.seconds ?? 0)} 分钟`), el('td', null, f.int(g.traffic?.calls ?? 0)),
            el('td', null, f.perCall(g.traffic?.seconds, g.traffic?.calls)), el('td', null, g.traffic?.last ? f.shortTime(g.traffic.last, ctx.tz) : '—'),
            el('td', null, p.canManageOrgVoice ? button(g.voiceEnabled === false ? '恢复' : '停用', () => ctx.modals.openToggleMemberVoice(g), { cls: 'small' }) : null,
              p.canMoveMemberOrg ? button('调归属', () => ctx.modals.openMoveMemberOrg(g), { cls: 'small' }) : null));
        }))))
        : el('div', { class: 'ra-empty' }, groups.length ? '无匹配成员' : '暂无组织成员'),
    ]),
  ];
}
