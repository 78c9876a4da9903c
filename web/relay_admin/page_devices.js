// "设备": every host of every binding, its paired terminals, and reconnects.
import { renderProgressSvg } from './charts.js';
import { button, el, platformIcon, search, tabs, tag } from './dom.js';
import * as f from './format.js';
import { loading, pageHead } from './view.js';

const wireTotal = (x) => (f.num(x?.wire?.in) ?? 0) + (f.num(x?.wire?.out) ?? 0);

// One entry per host with its owner and binding.
export function collectHosts(members) {
  const out = [];
  for (const m of members?.members || []) {
    for (const g of m.groups || []) for (const h of g.hosts || []) out.push({ host: h, group: g, member: m, bytes: wireTotal(h.traffic) });
  }
  return out.sort((a, b) => (b.host.online ? 1 : 0) - (a.host.online ? 1 : 0) || b.bytes - a.bytes || (a.host.slot ?? 0) - (b.host.slot ?? 0));
}

export function hostFields(e) {
  const { host: h, group: g } = e;
  return [h.hostId, h.name, h.addr, h.platform, f.platformLabel(h.platform), f.displayName(g), g.name, g.account, g.orgId, g.orgName,
    g.kind === 'org' ? '组织' : '个人', (h.devices || []).map((d) => [d.name, d.deviceId, d.platform, d.fingerprint])];
}

export const hostTitle = (e) => `${f.displayName(e.group)} ${e.host.name || f.platformLabel(e.host.platform)} #${e.host.slot ?? '?'}`;

function hostsTab(ctx, members) {
  const st = ctx.st;
  const all = collectHosts(members);
  const on = all.filter((e) => e.host.online).length;
  const shown = all.filter((e) => (st.deviceStatus === 'online' ? e.host.online : st.deviceStatus === 'offline' ? !e.host.online : true))
    .filter((e) => st.devicePlatform === 'all' || f.platformKey(e.host.platform) === st.devicePlatform)
    .filter((e) => f.matches(st.deviceSearch, hostFields(e)));
  const wire = members?.traffic?.wire || {};
  const relayTotal = (f.num(wire.in) ?? 0) + (f.num(wire.out) ?? 0);
  const top = Math.max(1, ...all.map((e) => e.bytes));
  const p = ctx.perms;
  return [
    el('div', { class: 'ra-toolbar' },
      tabs([['all', '全部', all.length], ['online', '在线', on], ['offline', '离线', all.length - on]], st.deviceStatus, (k) => ctx.set({ deviceStatus: k }), { name: 'device-status' }),
      tabs([['all', '全部平台'], ['mac', 'Mac'], ['windows', 'Windows'], ['linux', 'Linux']], st.devicePlatform, (k) => ctx.set({ devicePlatform: k }), { name: 'device-platform' }),
      search('devices', st.deviceSearch, '搜索主机、地址、用户或终端', (v) => ctx.set({ deviceSearch: v }))),
    shown.length ? el('div', { class: 'ra-list' }, shown.map((e) => {
      const { host: h, group: g } = e;
      const key = `${g.groupId}/${h.hostId}`;
      const devs = h.devices || [];
      const open = st.expanded.has(key);
      const title = hostTitle(e);
      const ctxOf = { groupId: g.groupId, title, platform: f.platformLabel(h.platform), bytes: f.bytes(e.bytes) };
      return el('article', { class: 'ra-card ra-host', dataset: { host: h.hostId } },
        el('div', { class: 'ra-host-head' }, platformIcon(h.platform), el('b', null, `${h.name || f.platformLabel(h.platform)} #${h.slot ?? '?'}`),
          tag(f.platformLabel(h.platform)), h.online ? tag('在线', 'ok') : tag(h.lastOffline ? `${f.shortTime(h.lastOffline, ctx.tz)} 离线` : '离线', 'off')),
        el('div', { class: 'ra-sub' }, h.addr || h.hostId, ' · ', f.displayName(g), ' ', tag(g.orgId ? g.orgName || g.orgId : '个人'), g.enabled === false ? tag('已停用', 'off') : null),
        el('div', { class: 'ra-host-traffic' }, el('span', null, f.bytes(e.bytes)),
          el('span', null, relayTotal ? `占 ${f.wholePercent(e.bytes / relayTotal)}` : f.PERIODS[st.period]), renderProgressSvg((e.bytes / top) * 100)),
        el('div', { class: 'ra-actions' },
          button('看流量', () => ctx.filterTraffic(g.groupId, h.hostId, title), { cls: 'small' }),
          button('详情', () => ctx.modals.openHostDetail(h, ctxOf), { cls: 'small', data: { act: 'host-detail' } }),
          p.canManageHosts ? button('换钥', () => ctx.modals.openRotateHostKey(h, ctxOf), { cls: 'small danger' }) : null,
          p.canManageHosts ? button('永久退役', () => ctx.modals.openRevokeHost(h, ctxOf), { cls: 'small danger' }) : null),
        el('div', { class: 'ra-terms' }, devs.length ? [el('span', { class: 'ra-sub' }, `配对终端 ${devs.length}`),
          (open ? devs : devs.slice(0, 4)).map((d) => el('span', { class: 'ra-chip' }, d.name || d.deviceId, el('small', null, f.platformLabel(d.platform)),
            open ? el('small', { class: 'ra-mono' }, `指纹：${d.fingerprint || '—'}`) : null)),
          !open && devs.length > 4 ? el('span', { class: 'ra-chip' }, `+${devs.length - 4}`) : null,
          button(open ? '收起' : '展开明细', () => { const s = new Set(st.expanded); if (open) s.delete(key); else s.add(key); ctx.set({ expanded: s }); }, { cls: 'link small' })]
          : el('span', { class: 'ra-sub' }, '暂无配对终端')));
    })) : el('div', { class: 'ra-empty' }, all.length ? '无匹配电脑主机' : '暂无电脑主机'),
  ];
}

function reconnectsTab(ctx, members) {
  const rows = members?.reconnects || [];
  const offline = members?.traffic?.offline;
  return el('section', { class: 'ra-card' },
    el('div', { class: 'ra-card-head' }, el('h2', { class: 'ra-card-title' }, '离线重连明细'),
      el('span', { class: 'ra-sub' }, `${f.PERIODS[ctx.st.period]} ${f.int(offline ?? 0)} 次`)),
    el('p', { class: 'ra-note' }, '已知主机暂无在线隧道时的连接尝试，无法据此区分关机或休眠'),
    rows.length ? el('div', { class: 'ra-table-wrap' }, el('table', { class: 'ra-table' },
      el('thead', null, el('tr', null, ['主机与用户', '状态', '次数', '占比', '原因', '操作'].map((t) => el('th', null, t)))),
      el('tbody', null, rows.map((r) => el('tr', null,
        el('td', null, el('b', null, ctx.lookup.hosts.get(`${r.groupId}/${r.hostId}`) || `${ctx.lookup.users.get(r.userId) || r.userId || ''} ${r.hostId || ''}`.trim()),
          el('div', { class: 'ra-sub' }, r.addr || '')),
        el('td', null, r.online ? '在线' : r.lastOffline ? `${f.shortTime(r.lastOffline, ctx.tz)} 离线` : '离线'),
        el('td', null, f.int(r.count)),
        el('td', { class: 'ra-share' }, renderProgressSvg((f.num(r.share) ?? 0) * 100, r.share > 0.2 ? 'warn' : 'pal-0'), f.percent(r.share)),
        el('td', null, r.reason === 'noTunnel' ? '主机离线' : r.reason || '—'),
        el('td', null, button('定位主机', () => ctx.nav('devices', { tab: 'hosts', deviceSearch: r.addr || r.hostId }), { cls: 'small link' })))))))
      : el('div', { class: 'ra-empty' }, '无离线重连记录'));
}

export function renderDevices(ctx) {
  const st = ctx.st;
  const members = ctx.cache.members;
  const all = members ? collectHosts(members) : [];
  const terms = all.reduce((s, e) => s + (e.host.devices || []).length, 0);
  const rows = members?.reconnects || [];
  const head = pageHead(ctx, '设备', { facts: members ? [`共 ${all.length} 台主机`, `${all.filter((e) => e.host.online).length} 台在线`, `${terms} 台配对终端`] : [] });
  // Without the member list the counts are unknown, not zero.
  const sub = tabs([['hosts', '电脑主机', members ? all.length : null], ['reconnects', '离线重连', members ? rows.length : null, rows.length > 0]], st.devicesTab, (k) => ctx.set({ devicesTab: k }), { cls: 'ra-subtabs', name: 'devices-tab' });
  if (!members) return [head, sub, loading(ctx, '正在加载设备列表…')];
  return [head, sub, st.devicesTab === 'reconnects' ? reconnectsTab(ctx, members) : hostsTab(ctx, members)];
}
