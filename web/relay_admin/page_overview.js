// "概览": key figures, traffic and voice by day, health, versions, reconnects.
import { drawBarChart, drawSmoothAreaChart, renderDualBarSvg, renderGauge, renderMiniRing, renderMultiSegBarSvg, renderProgressSvg } from './charts.js';
import { button, el, tabs } from './dom.js';
import * as f from './format.js';
import { card, chartBox, fact, fig, keyCell, link, loading, pageHead, pill, readout } from './view.js';

const wireOf = (t) => ({ in: f.num(t?.wire?.in) ?? 0, out: f.num(t?.wire?.out) ?? 0 });
const total = (t) => { const w = wireOf(t); return w.in + w.out; };

// The value axis of a daily bytes chart, in megabytes; its base line is a bare 0.
export const mbAxis = (v) => (v <= 0 ? '0' : v >= 1000 ? `${(v / 1000).toFixed(1)}G` : `${Math.round(v)}M`);

// Date labels on every ceil(days / 7)th day and the last.
export const dayLabels = (days) => {
  const every = Math.ceil(days.length / 7) || 1;
  return days.map((d, i) => (i % every === 0 || i === days.length - 1 ? d.short : ''));
};

// At most `n` evenly picked samples.
export function pickSamples(list, n) {
  if (!Array.isArray(list) || list.length <= n) return list || [];
  const out = [];
  for (let i = 0; i < n; i++) out.push(list[Math.round((i * (list.length - 1)) / (n - 1))]);
  return out;
}

export function currentOf(health, key) {
  const c = health?.current?.[key];
  if (f.num(c) !== null) return c;
  const h = health?.history || [];
  for (let i = h.length - 1; i >= 0; i--) if (f.num(h[i]?.[key]) !== null) return h[i][key];
  return null;
}

export function trafficCard(ctx, t, { title, onLink, foot = true } = {}) {
  const w = wireOf(t);
  const days = f.dailySeries(t);
  const vals = days.map((d) => { const x = d.data?.wire; return x ? (f.num(x.in) ?? 0) + (f.num(x.out) ?? 0) : 0; });
  const peak = vals.length ? Math.max(...vals) : 0;
  const mean = vals.length ? vals.reduce((a, b) => a + b, 0) / vals.length : 0;
  const base = `峰值 ${f.bytes(peak)}　日均 ${f.bytes(mean)}`;
  const ro = readout(base);
  const ch = f.change(total(t), total(t?.previous));
  const chart = chartBox(ctx, (box) => drawSmoothAreaChart(box, vals.map((v) => v / 1e6), {
    axis: mbAxis, labels: dayLabels(days), peakLabel: (v) => f.bytes(v * 1e6),
    onHover: (i) => {
      if (i < 0) return ro.show('');
      const x = days[i].data?.wire || {};
      ro.show(`${days[i].date} ${f.bytes(vals[i])}（下 ${f.bytes(x.out ?? 0)} · 上 ${f.bytes(x.in ?? 0)}）`);
    },
  }), 'area');
  return card(title, [
    el('div', { class: 'ra-big' }, fig(f.bytes(w.in + w.out)), el('span', { class: 'ra-sub' }, `下 ${f.bytes(w.out)} · 上 ${f.bytes(w.in)}`)),
    chart, ro.node,
  ], {
    side: ch ? pill(`较上期 ${ch}`) : null,
    foot: foot ? [fact('活跃', `${f.int(t?.activeUsers ?? 0)} 人`), fact('', `${f.int(t?.activeHosts ?? 0)} 台主机`), link('远程流量', onLink)] : null,
  });
}

export function voiceDays(ctx, t, mode, setMode, { foot, title } = {}) {
  const days = f.dailySeries(t);
  const value = (d) => (mode === 'calls' ? f.num(d.data?.calls) ?? 0 : mode === 'users' ? f.num(d.data?.voiceUsers) ?? 0
    : Number(((f.num(d.data?.seconds) ?? 0) / 60).toFixed(1)));
  const vals = days.map(value);
  const unit = mode === 'calls' ? '次' : mode === 'users' ? '人' : '分钟';
  // Minutes keep their one decimal on the bars and in the readout.
  const text = mode === 'calls' || mode === 'users' ? (v) => String(v) : (v) => v.toFixed(1);
  const ro = readout(`峰值 ${text(vals.length ? Math.max(...vals) : 0)} ${unit}`);
  const summary = mode === 'calls'
    ? [fig(f.int(t?.calls ?? 0), '次'), fact('成功', f.int(t?.okCalls ?? 0)), fact('', `${f.minutes(t?.seconds ?? 0)} 分钟`)]
    : mode === 'users' ? [fig(f.int(t?.voiceUsers ?? 0), '人'), fact('覆盖', f.percent(f.ratio(t?.voiceUsers, ctx.counts().voiceMembers)))]
      : [fig(f.minutes(t?.seconds ?? 0), '分钟'), fact('均', f.perCall(t?.seconds, t?.calls)), fact('成功率', f.percent(f.ratio(t?.okCalls, t?.calls)))];
  return card(title, [el('div', { class: 'ra-big' }, summary),
    chartBox(ctx, (box) => drawBarChart(box, vals, { labels: days.map((d) => d.short), value: text,
      onHover: (i) => ro.show(i < 0 ? '' : `${days[i].date} ${text(vals[i])} ${unit}`) }), 'bars'), ro.node], {
    side: tabs([['minutes', '时长'], ['calls', '次数'], ['users', '人数']], mode, setMode, { name: 'voice-mode' }), foot,
  });
}

function healthCard(ctx, health, members) {
  const hist = pickSamples(health.history || [], 48);
  const hasMem = hist.some((s) => f.num(s?.memory) !== null && f.num(s?.memoryTotal));
  const cpu = currentOf(health, 'cpu');
  const cores = currentOf(health, 'cores');
  const disk = currentOf(health, 'disk');
  const diskTotal = currentOf(health, 'diskTotal');
  const mem = currentOf(health, 'memory');
  const memTotal = currentOf(health, 'memoryTotal');
  const gauge = (label, v, sub) => el('div', { class: 'ra-gauge-cell' }, renderGauge(v), el('b', null, label), el('small', null, sub));
  const body = hasMem ? [
    gauge('CPU', cpu, `${f.int(cores)} 核`), gauge('磁盘', f.ratio(disk, diskTotal), `${f.bytes(disk)} / ${f.bytes(diskTotal)}`),
    el('div', { class: 'ra-mem' }, el('div', null, el('b', null, '内存 24h'), ' ', f.percent(f.ratio(mem, memTotal)), ' ', el('small', null, `${f.bytes(mem)} / ${f.bytes(memTotal)}`)),
      chartBox(ctx, (box) => drawSmoothAreaChart(box, hist.map((s) => (f.ratio(s?.memory, s?.memoryTotal) ?? null) === null ? null : f.ratio(s.memory, s.memoryTotal) * 100),
        { minimal: true, min: 0, max: 100, cls: 'mem' }), 'mini'),
      el('div', { class: 'ra-axis-row' }, el('span', null, '24h 前'), el('span', null, '现在'))),
  ] : [gauge('CPU', cpu, `${f.int(cores)} 核`), gauge('内存', f.ratio(mem, memTotal), f.bytes(mem)), gauge('磁盘', f.ratio(disk, diskTotal), f.bytes(disk))];
  const faults = f.num(members?.traffic?.faults ?? ctx.cache.overview?.traffic?.faults) ?? 0;
  const ok = health.storage !== false && !faults;
  const rx = currentOf(health, 'rx');
  const tx = currentOf(health, 'tx');
  return card('运行状态', el('div', { class: 'ra-gauges' }, body), {
    cls: 'ra-health',
    foot: [pill(ok ? '正常' : '需关注', ok ? 'ok' : 'warn'), rx !== null || tx !== null ? fact('', f.bytes((rx ?? 0) + (tx ?? 0), { rate: true })) : null,
      fact('运行', f.uptime(health.uptime)), fact('证书', f.certificate(health.certificateExpires)),
      link('运行状态', () => ctx.nav('traffic', { tab: 'health' }))],
  });
}

function versionsCard(ctx, c) {
  const entries = Object.entries(c.versions || {}).sort((a, b) => b[1] - a[1]);
  const top = entries.slice(0, 3);
  const rest = entries.slice(3).reduce((s, [, n]) => s + n, 0);
  const parts = rest ? [...top, ['其他', rest]] : top;
  const all = parts.reduce((s, [, n]) => s + n, 0);
  const plats = Object.entries(c.platforms || {}).sort((a, b) => b[1] - a[1]);
  return card('版本与平台', [renderMultiSegBarSvg(parts.map(([, n]) => n)),
    el('div', { class: 'ra-grid2' }, parts.map(([name, n], i) => el('div', { class: 'ra-vrow' }, el('span', { class: `ra-swatch pal-${i % 5}` }),
      el('span', { class: name.startsWith('0.') ? 'ra-mono' : '' }, name), el('b', null, `${f.int(n)} 台`), el('small', null, f.wholePercent(f.ratio(n, all))))))], {
    side: plats.map(([p, n]) => el('span', { class: 'ra-plat-count' }, `${f.platformLabel(p)} ${n}`)),
    foot: [fact('新增', `${f.int(c.new)}`), fact('留存', f.percent(c.retention)), fact('活跃', `${f.int(c.active)} 台`)],
  });
}

export function reconnectCard(ctx, data) {
  const rows = data?.reconnects || [];
  const t = data?.traffic || {};
  if (!rows.length && !f.num(t.offline) && !f.num(t.faults)) return null;
  const open = () => ctx.nav('devices', { tab: 'reconnects' });
  return card('离线重连', rows.length ? el('div', { class: 'ra-rc-list' }, rows.slice(0, 3).map((r) => el('button', { class: 'ra-rc', type: 'button', onclick: open },
    el('b', null, r.addr || r.hostId), el('span', null, r.online ? '在线' : '离线'), el('span', null, `${f.int(r.count)} 次`),
    el('span', null, f.percent(r.share)), renderProgressSvg((f.num(r.share) ?? 0) * 100, r.share > 0.25 ? 'warn' : 'pal-0'))))
    : el('div', { class: 'ra-empty' }, '无高频离线主机'), {
    side: [fact('离线', f.int(t.offline ?? 0)), fact('故障', f.int(t.faults ?? 0)), fact('拦截', f.int(t.scans ?? 0))],
    foot: link('离线重连', open),
  });
}

export function renderOverview(ctx) {
  const o = ctx.cache.overview;
  const head = pageHead(ctx, '概览', { actions: [button(ctx.st.exporting ? '正在导出…' : '导出快照', () => ctx.exportSnapshot(), { iconName: 'download', disabled: ctx.st.exporting, data: { act: 'export' } })] });
  if (!o) return [head, loading(ctx, '正在加载概览数据…')];
  const t = o.traffic || {};
  const c = o.counts || {};
  const per = f.PERIODS[ctx.st.period];
  const w = wireOf(t);
  const cells = [];
  if (o.computers) {
    const cp = o.computers;
    cells.push(keyCell('活跃电脑', [fig(f.int(cp.active), '台'), el('span', { class: 'ra-ring-cell', title: '次日留存' }, renderMiniRing(cp.retention)),
      el('div', { class: 'ra-cell-facts' }, fact('新增', `${f.int(cp.new)} 台`), fact('留存', f.percent(cp.retention)))], () => ctx.nav('devices')));
  }
  cells.push(keyCell('在线主机', [el('span', { class: 'ra-fig-line' }, el('span', { class: `ra-dot-live${c.onlineHosts > 0 ? ' on' : ''}` }), fig(`${f.int(c.onlineHosts ?? 0)}/${f.int(c.hosts ?? 0)}`, '台')),
    el('span', { class: 'ra-ring-cell', title: '在线率' }, renderMiniRing(f.ratio(c.onlineHosts, c.hosts))),
    el('div', { class: 'ra-cell-facts' }, `${f.int(c.onlineUsers ?? 0)}/${f.int(c.users ?? 0)} 用户在线`)], () => ctx.nav('devices')));
  cells.push(keyCell(`${per}远程流量`, [fig(f.bytes(w.in + w.out)), renderDualBarSvg(w.out, w.in),
    el('div', { class: 'ra-cell-facts' }, fact('下', f.bytes(w.out)), fact('上', f.bytes(w.in)))], () => ctx.nav('traffic')));
  cells.push(keyCell(`${per}语音输入`, [fig(f.minutes(t.seconds ?? 0), '分钟'), el('span', { class: 'ra-ring-cell', title: '成功率' }, renderMiniRing(f.ratio(t.okCalls, t.calls))),
    el('div', { class: 'ra-cell-facts' }, `${f.int(t.voiceUsers ?? 0)} 人 · ${f.int(t.calls ?? 0)} 次`)], () => ctx.nav('voice')));
  const bottom = [o.health ? healthCard(ctx, o.health, o) : null, o.computers ? versionsCard(ctx, o.computers) : null].filter(Boolean);
  return [head,
    el('div', { class: `ra-cells n${cells.length}` }, cells),
    el('div', { class: 'ra-row2' },
      trafficCard(ctx, t, { title: `${per}远程流量`, onLink: () => ctx.nav('traffic') }),
      voiceDays(ctx, t, ctx.st.overviewVoice || 'minutes', (m) => ctx.set({ overviewVoice: m }), { title: `${per}语音输入`,
        foot: [fact('已开通', `${f.int(c.voiceMembers ?? 0)} 人`), link('语音输入', () => ctx.nav('voice'))] })),
    bottom.length ? el('div', { class: `ra-row2${bottom.length === 1 ? ' one' : ''}` }, bottom) : null,
    reconnectCard(ctx, o)];
}
