// "远程流量": the relay's own traffic and the hosts' direct links (kept apart,
// never added together), health, and the audit log.
import {
  drawDualAreaChart, drawHourlyChart, drawSmoothAreaChart, renderDonut, renderDualBarSvg, renderGauge, renderHeroRing, renderMiniRing,
  renderMultiSegBarSvg, renderProgressSvg, renderStackedCompareRow,
} from './charts.js';
import { button, el, search, tabs, tag } from './dom.js';
import * as f from './format.js';
import { currentOf, pickSamples } from './page_overview.js';
import { card, chartBox, fact, fig, link, loading, pageHead, pill, readout } from './view.js';

const n0 = (v) => f.num(v) ?? 0;
const wireSum = (w) => n0(w?.in) + n0(w?.out);
const sum3 = (x) => n0(x?.video) + n0(x?.sound) + n0(x?.files);

// Row value: features sum direct and relayed counts, the rest relay in + out.
export function rowValue(row, by) {
  return by === 'feature' ? sum3(row.direct) + sum3(row.forward) : wireSum(row.wire);
}

// The first five rows and one entry for the rest.
export function donutParts(rows, by, nameOf) {
  const vals = rows.map((r) => ({ name: nameOf(r), value: rowValue(r, by) })).sort((a, b) => b.value - a.value);
  const head = vals.slice(0, 5).map((p) => ({ ...p, text: f.bytes(p.value) }));
  if (vals.length > 5) {
    const rest = vals.slice(5).reduce((s, p) => s + p.value, 0);
    head.push({ name: `其他 ${vals.length - 5} 项`, value: rest, text: f.bytes(rest) });
  }
  return head;
}

const TITLE = { member: '成员流量', host: '主机流量', feature: '功能流量' };

function flowTab(ctx, t) {
  const st = ctx.st;
  const by = st.trafficBy;
  const w = t.wire || {};
  const tot = wireSum(w);
  const ch = f.change(tot, wireSum(t.previous?.wire));
  const conn = [n0(t.normal), n0(t.offline), n0(t.faults), n0(t.scans)];
  const relay = card('远程流量', [
    el('div', { class: 'ra-big' }, fig(f.bytes(tot)), fact('下载占', f.percent(f.ratio(w.out, tot)))),
    renderDualBarSvg(w.out, w.in),
    el('div', { class: 'ra-legend-inline' }, el('span', null, el('span', { class: 'ra-swatch pal-0' }), `下载 ${f.bytes(n0(w.out))}`),
      el('span', null, el('span', { class: 'ra-swatch pal-1' }), `上传 ${f.bytes(n0(w.in))}`)),
    el('div', { class: 'ra-chips' }, el('span', { class: 'ra-chip' }, `活跃人均 ${f.bytes(t.perUser)}`, el('small', null, `${f.int(t.activeUsers ?? 0)} 人`)),
      el('span', { class: 'ra-chip' }, `单机均值 ${f.bytes(t.perHost)}`, el('small', null, `中位 ${f.bytes(t.medianHost)} · ${f.int(t.activeHosts ?? 0)} 台`))),
    el('div', { class: 'ra-sub-head' }, '连接状态'), renderMultiSegBarSvg(conn, { classes: ['ok', 'pal-3', 'warn', 'pal-4'] }),
    el('div', { class: 'ra-legend-inline' }, ['正常', '离线', '故障', '拦截'].map((l, i) => el('span', null, `${l} ${f.int(conn[i])}`)),
      el('span', null, `${f.int(conn.reduce((a, b) => a + b, 0))} 次`)),
  ], { tip: '经远程服务器转发的上传与下载流量，与下方点对点直连分开统计', side: ch ? pill(`较上期 ${ch}`) : null });

  const directTotal = sum3(t.direct);
  const fail = Object.entries(t.failure || {}).map(([k, v]) => [k, n0(v)]);
  const failed = fail.filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1]);
  const zero = fail.length - failed.length;
  const failAll = failed.reduce((s, [, v]) => s + v, 0);
  const failTop = failed[0]?.[1] || 1;
  const kinds = [['video', '视频'], ['sound', '声音'], ['files', '文件']];
  const largest = Math.max(...kinds.map(([k]) => n0(t.direct?.[k]) + n0(t.forward?.[k])), 0);
  const direct = card('点对点直连', [
    el('div', { class: 'ra-direct' },
      el('div', { class: 'ra-hero' }, renderHeroRing(t.savingRate), el('b', null, '直连省流占比'), el('small', null, `省 ${f.savedGB(t.savedGB)}`)),
      el('div', { class: 'ra-direct-side' },
        el('div', null, renderMiniRing(t.successRate), el('b', null, '直连成功率'), el('small', null, `${f.int(t.success ?? 0)}/${f.int(t.attempts ?? 0)} 次`)),
        fact('直连', t.reportingHosts ? f.bytes(directTotal) : f.NONE), fact('取消', f.int(t.cancel ?? 0)), fact('掉线', f.int(t.dropped ?? 0)))),
    el('div', { class: 'ra-sub-head' }, '分类型直连对比', el('span', { class: 'ra-legend-inline' }, el('span', null, el('span', { class: 'ra-swatch pal-0' }), '直连'), el('span', null, el('span', { class: 'ra-swatch pal-1' }), '转发'))),
    kinds.map(([k, label]) => el('div', { class: 'ra-cmp-row' }, el('span', null, label), renderStackedCompareRow(t.direct?.[k], t.forward?.[k], largest),
      el('small', null, `${f.bytes(n0(t.direct?.[k]))} / ${f.bytes(n0(t.forward?.[k]))}`))),
    el('div', { class: 'ra-sub-head' }, '未直连原因'),
    !n0(t.attempts) ? el('div', { class: 'ra-empty' }, f.NONE) : !failed.length ? el('div', { class: 'ra-empty' }, '暂无未直连记录')
      : [failed.map(([k, v]) => el('div', { class: 'ra-reason' }, el('span', null, f.REASONS[k] || k), el('b', null, f.int(v)),
        el('small', null, f.wholePercent(v / failAll)), renderProgressSvg((v / failTop) * 100, 'warn'))),
      zero ? el('div', { class: 'ra-sub' }, `其余 ${zero} 项均为 0`) : null],
  ], { tip: '主机端统计的点对点直连省流与连通表现，与远程服务器流量分开统计',
    side: pill(`覆盖 ${f.percent(t.coverage)} · ${f.int(t.reportingHosts ?? 0)}/${f.int(t.activeHosts ?? 0)} 台`) });

  const rows = (t.rows || []).slice().sort((a, b) => rowValue(b, by) - rowValue(a, by));
  const nameOf = (r) => (by === 'feature' ? f.FEATURES[r.id] || r.id : by === 'host' ? ctx.lookup.hosts.get(r.id) || r.id : ctx.lookup.users.get(r.id) || r.id);
  const parts = donutParts(rows, by, nameOf);
  const rowsTotal = rows.reduce((s, r) => s + rowValue(r, by), 0);
  const first = rows[0] ? rowValue(rows[0], by) || 1 : 1;
  const grouping = card(null, [
    tabs([['member', '按成员'], ['host', '按主机'], ['feature', '按功能']], by, (k) => ctx.setTraffic({ trafficBy: k }), { name: 'traffic-by' }),
    el('p', { class: 'ra-note' }, by === 'feature' ? '按功能展示主机上报的直连与转发流量' : '按成员与主机展示远程服务器转发流量'),
    el('div', { class: 'ra-row2' },
      el('div', null, el('h3', { class: 'ra-card-title' }, `${TITLE[by]}占比`),
        renderDonut(parts, f.bytes(rowsTotal), by === 'feature' ? '功能合计' : `活跃 ${f.int(t.activeUsers ?? 0)} 人`)),
      el('div', null, el('h3', { class: 'ra-card-title' }, `${TITLE[by]}排行`),
        rows.slice(0, 5).map((r) => el('div', { class: 'ra-rank', dataset: { row: r.id } }, el('span', null, nameOf(r)), el('b', null, f.bytes(rowValue(r, by))),
          renderProgressSvg((rowValue(r, by) / first) * 100),
          el('small', null, by === 'feature' ? `直连 ${f.bytes(sum3(r.direct))}` : `下 ${f.bytes(n0(r.wire?.out))} · 上 ${f.bytes(n0(r.wire?.in))}`))),
        el('div', { class: 'ra-sub' }, `${rows.length} 项`))),
  ], { cls: 'ra-grouping' });

  const hourVal = (x) => (by === 'feature' ? sum3(x?.direct) + sum3(x?.forward) : wireSum(x?.wire));
  const cur = Array.from({ length: 24 }, (_, i) => hourVal(t.hours?.[i]));
  const prev = Array.from({ length: 24 }, (_, i) => hourVal(t.previous?.hours?.[i]));
  const peak = cur.reduce((b, v, i) => (v > cur[b] ? i : b), 0);
  const base = Number.isInteger(st.hour) ? `已选 ${f.hourRange(st.hour)} ${f.bytes(cur[st.hour])}` : `峰值 ${f.hourText(peak)} ${f.bytes(cur[peak])}`;
  const ro = readout(base);
  const hourly = card(by === 'feature' ? '24 小时功能分布' : '24 小时流量分布', [
    chartBox(ctx, (box) => drawHourlyChart(box, cur, prev, { selected: st.hour, peakLabel: (v) => f.bytes(v),
      onPick: (i) => ctx.setTraffic({ hour: st.hour === i ? null : i }),
      onHover: (i) => ro.show(i < 0 ? '' : `${f.hourRange(i)} 本期 ${f.bytes(cur[i])} · 上期 ${f.bytes(prev[i])}`) }), 'hourly'),
    ro.node, el('p', { class: 'ra-note' }, '点击柱体可按小时筛选上方明细，再次点击恢复全天'),
  ], { side: Number.isInteger(st.hour) ? button('恢复全天', () => ctx.setTraffic({ hour: null }), { cls: 'small' }) : null });

  return [el('div', { class: 'ra-row2' }, relay, direct), grouping, hourly];
}

function flowHead(ctx) {
  const st = ctx.st;
  const tools = [];
  if (st.hostFilter) tools.push(el('span', { class: 'ra-pill filter' }, st.hostFilter.label, button('清除', () => ctx.setTraffic({ hostFilter: null, trafficBy: 'member' }), { cls: 'link small' })));
  if (Number.isInteger(st.hour)) tools.push(el('span', { class: 'ra-pill filter' }, f.hourRange(st.hour), button('全天', () => ctx.setTraffic({ hour: null }), { cls: 'link small' })));
  tools.push(el('select', { class: 'ra-input small', 'aria-label': '网络范围', dataset: { act: 'scope' }, onchange: (e) => ctx.setTraffic({ scope: e.target.value }) },
    Object.entries(f.SCOPES).map(([k, v]) => el('option', { value: k, selected: k === st.scope }, v))));
  return tools;
}

function healthTab(ctx, hd) {
  if (!hd?.health) return el('div', { class: 'ra-empty' }, '当前账号无权查看运行状态');
  const h = hd.health;
  const c = hd.counts || {};
  const hist = pickSamples(h.history || [], 96);
  const cpu = currentOf(h, 'cpu');
  const mem = f.ratio(currentOf(h, 'memory'), currentOf(h, 'memoryTotal'));
  const disk = f.ratio(currentOf(h, 'disk'), currentOf(h, 'diskTotal'));
  const rx = currentOf(h, 'rx');
  const tx = currentOf(h, 'tx');
  const big = (label, v) => el('div', { class: 'ra-gauge-cell big' }, renderGauge(v), el('b', null, label));
  const chip = (label, ok) => el('span', { class: `ra-chip ${ok ? 'ok' : 'off'}` }, label);
  const metric = ctx.st.healthMetric;
  const ro = readout(`${(h.history || []).length} 点采样`);
  const times = hist.map((s) => s?.time);
  const labels = hist.map((s, i) => (i === 0 || i === hist.length - 1 || i === Math.floor((hist.length - 1) / 2) ? f.shortTime(s?.time, ctx.tz).slice(6) : ''));
  const hover = (fmt) => (i, v) => ro.show(i < 0 ? '' : `${f.shortTime(times[i], ctx.tz)} ${fmt(v)}`);
  const kAxis = (v) => (v >= 1000 ? `${(v / 1000).toFixed(1)}M` : `${Math.round(v)}K`);
  const draw = (box) => {
    if (metric === 'net') {
      return drawDualAreaChart(box, hist.map((s) => (f.num(s?.rx) === null ? null : s.rx / 1000)), hist.map((s) => (f.num(s?.tx) === null ? null : s.tx / 1000)),
        { axis: kAxis, labels, onHover: hover((v) => `收 ${kAxis(v?.[0] ?? 0)}B/s · 发 ${kAxis(v?.[1] ?? 0)}B/s`) });
    }
    const pick = metric === 'mem' ? (s) => (f.ratio(s?.memory, s?.memoryTotal) === null ? null : f.ratio(s.memory, s.memoryTotal) * 100)
      : metric === 'cpu' ? (s) => (f.num(s?.cpu) === null ? null : s.cpu * 100) : (s) => f.num(s?.online);
    const pct = metric !== 'online';
    return drawSmoothAreaChart(box, hist.map(pick), { labels, min: 0, max: pct ? 100 : undefined, axis: pct ? (v) => `${Math.round(v)}%` : undefined,
      peakLabel: pct ? (v) => `${v.toFixed(1)}%` : (v) => String(v), onHover: hover((v) => (pct ? `${(v?.[0] ?? 0).toFixed(1)}%` : `${v?.[0] ?? 0} 台`)) });
  };
  const rows = hd.reconnects || [];
  return [
    card('实时资源', [
      el('div', { class: 'ra-kfs' }, pill(h.storage !== false ? '存储正常' : '存储异常', h.storage !== false ? 'ok' : 'warn'),
        fact('运行', f.uptime(h.uptime)), fact('证书', f.certificate(h.certificateExpires))),
      el('div', { class: 'ra-gauges' }, big('CPU', cpu), big('内存', mem), big('磁盘', disk)),
      el('div', { class: 'ra-sub-head' }, '网络速率', el('b', null, f.bytes((rx ?? 0) + (tx ?? 0), { rate: true }))),
      renderDualBarSvg(rx, tx),
      el('div', { class: 'ra-legend-inline' }, el('span', null, `收 ${f.bytes(rx, { rate: true })}`), el('span', null, `发 ${f.bytes(tx, { rate: true })}`)),
      el('div', { class: 'ra-chips' }, chip('STUN', h.stun), chip('推送', h.push), chip('语音', h.voice), chip('统计上报', ctx.session?.statsEnabled),
        el('span', { class: 'ra-chip' }, `在线 ${f.int(c.onlineHosts ?? 0)}/${f.int(c.hosts ?? 0)}`)),
    ]),
    card('24 小时趋势', [chartBox(ctx, draw, 'area'), ro.node], {
      side: tabs([['net', '网络'], ['mem', '内存'], ['cpu', 'CPU'], ['online', '在线主机']], metric, (k) => ctx.set({ healthMetric: k }), { name: 'health-metric' }),
      foot: [el('span', null, rows.length ? `本期 ${rows.length} 台主机产生离线重连` : '本期无高频离线重连主机'),
        link('离线重连明细', () => ctx.nav('devices', { tab: 'reconnects' }))],
    }),
    ctx.session?.instanceId ? el('div', { class: 'ra-foot-note' }, `服务标识：${ctx.session.instanceId}`) : null,
  ];
}

function auditTab(ctx, items) {
  const st = ctx.st;
  const ok = items.filter((r) => r.result === 'ok').length;
  const shown = items.filter((r) => (st.auditFilter === 'ok' ? r.result === 'ok' : st.auditFilter === 'fail' ? r.result !== 'ok' : true))
    .filter((r) => f.matches(st.auditSearch, [r.actor, r.action, f.auditLabel(r.action), r.orgId, r.target, r.result, r.revision]));
  return [
    el('div', { class: 'ra-toolbar' },
      tabs([['all', '全部', items.length], ['ok', '成功', ok], ['fail', '失败', items.length - ok]], st.auditFilter, (k) => ctx.set({ auditFilter: k }), { name: 'audit-filter' }),
      search('audit', st.auditSearch, '搜索操作人、动作、组织或目标', (v) => ctx.set({ auditSearch: v }))),
    shown.length ? el('div', { class: 'ra-table-wrap' }, el('table', { class: 'ra-table ra-audit' },
      el('thead', null, el('tr', null, ['时间', '操作人', '动作', '组织', '目标', '结果', '版本'].map((x) => el('th', null, x)))),
      el('tbody', null, shown.map((r) => el('tr', { dataset: { action: r.action } },
        el('td', null, f.fullTime(r.time, ctx.tz)), el('td', null, r.actor || '—'),
        el('td', null, el('b', null, f.auditLabel(r.action)), el('div', { class: 'ra-sub ra-mono' }, r.action)),
        el('td', null, r.orgId || '全局'), el('td', null, r.target || '—'),
        el('td', null, r.result === 'ok' ? tag('成功', 'ok') : tag(r.result || '失败', 'off')), el('td', null, `r${r.revision ?? ''}`))))))
      : el('div', { class: 'ra-empty' }, items.length ? '无匹配记录' : '暂无日志'),
  ];
}

export function renderTraffic(ctx) {
  const st = ctx.st;
  const sub = tabs([['flow', '流量与直连'], ...(ctx.perms.canViewHealth ? [['health', '运行状态']] : []), ['audit', '操作日志']],
    st.trafficTab, (k) => ctx.set({ trafficTab: k }, true), { cls: 'ra-subtabs', name: 'traffic-tab' });
  if (st.trafficTab === 'health') {
    const hd = ctx.cache.health;
    const t = hd?.traffic || {};
    const stats = ctx.perms.canToggleStats && hd ? button(ctx.session?.statsEnabled ? '停用统计上报' : '开启统计上报', () => ctx.modals.openToggleStats(!!ctx.session?.statsEnabled), { cls: 'small', data: { act: 'stats' } }) : null;
    const head = pageHead(ctx, '远程流量', { facts: hd ? [`正常 ${f.int(t.normal ?? 0)}`, `故障 ${f.int(t.faults ?? 0)}`, `拦截 ${f.int(t.scans ?? 0)}`] : [], actions: [stats] });
    return [head, sub, hd ? healthTab(ctx, hd) : loading(ctx, '正在加载运行状态…')];
  }
  if (st.trafficTab === 'audit') {
    const items = ctx.cache.audit;
    const ok = items ? items.filter((r) => r.result === 'ok').length : 0;
    const facts = items ? [`共 ${items.length} 条`, `成功 ${ok}`, `失败 ${items.length - ok}`] : [];
    const head = pageHead(ctx, '远程流量', { facts, period: false,
      actions: items ? [el('span', { class: 'ra-success' }, renderProgressSvg((f.ratio(ok, items.length) ?? 0) * 100, 'ok'), `${f.wholePercent(f.ratio(ok, items.length))} 成功`)] : [] });
    return [head, sub, items ? auditTab(ctx, items) : loading(ctx, '正在加载操作日志…')];
  }
  const t = ctx.cache.traffic;
  const head = pageHead(ctx, '远程流量', { actions: flowHead(ctx) });
  return [head, sub, t ? flowTab(ctx, t) : loading(ctx, '正在加载远程流量与直连统计…')];
}

