// The administration shell: session, unlock view, side bar, navigation,
// loading the current page, export and host switching. The relay keeps the
// data and enforces every right; this only mirrors what it answers.
import { createApiClient } from './api.js';
import { avatar, button, clear, el, icon } from './dom.js';
import * as f from './format.js';
import { createModalManager } from './modals.js';
import { renderDevices } from './page_devices.js';
import { renderOverview } from './page_overview.js';
import { renderTraffic } from './page_traffic.js';
import { renderUsers } from './page_users.js';
import { renderVoice } from './page_voice.js';

const NAV = [['overview', '概览', 'grid'], ['users', '用户', 'users'], ['devices', '设备', 'laptop'], ['traffic', '远程流量', 'chart'], ['voice', '语音输入', 'mic']];
const LOCK_TEXT = '管理会话已锁定，请重新输入口令解锁';

export function freshState() {
  return {
    page: 'overview', usersTab: 'list', devicesTab: 'hosts', trafficTab: 'flow', period: 'thisWeek', trafficBy: 'member', scope: 'remote',
    hour: null, hostFilter: null, voiceMode: 'minutes', voiceRank: 'minutes', overviewVoice: 'minutes', healthMetric: 'net',
    userFilter: 'all', userSearch: '', inviteFilter: 'all', inviteSearch: '', deviceStatus: 'all', devicePlatform: 'all', deviceSearch: '',
    auditFilter: 'all', auditSearch: '', voiceFilter: 'all', voiceSearch: '', expanded: new Set(), createdInvite: null,
    loading: false, starting: false, exporting: false, unlocking: false, error: '', unlockError: '', toast: null, loadedAt: 0,
  };
}

// The page and sub-tab corrected to what the session may see.
export function correctPage(st, perms) {
  if (!NAV.some(([k]) => k === st.page)) st.page = 'overview';
  if (st.trafficTab === 'health' && !perms.canViewHealth) st.trafficTab = 'flow';
  return st;
}

// Requests of a page: [path, params, cache key, pick, optional].
export function pageRequests(st, tz, lookupEmpty) {
  const period = { period: st.period, tz };
  switch (st.page) {
    case 'users': return [['/api/members', period, 'members'], ['/api/invites', null, 'invites', 'items', true], ['/api/voice/orgs', null, 'orgs', 'items', true]];
    case 'devices': return [['/api/members', period, 'members']];
    case 'traffic':
      if (st.trafficTab === 'health') return [['/api/health', period, 'health']];
      if (st.trafficTab === 'audit') return [['/api/audit', null, 'audit', 'items']];
      return [['/api/traffic', { ...period, by: st.trafficBy, scope: st.scope, hour: Number.isInteger(st.hour) ? st.hour : undefined,
        groupId: st.hostFilter?.groupId, hostId: st.hostFilter?.hostId }, 'traffic'],
      ...(lookupEmpty ? [['/api/members', period, 'members', null, true]] : [])];
    case 'voice': return [['/api/voice/orgs', null, 'orgs', 'items'], ['/api/voice/usage', period, 'voice']];
    default: return [['/api/overview', period, 'overview'], ['/api/invites', null, 'invites', 'items', true]];
  }
}

// user id → display name of the first group; "group/host" → host title.
export function buildLookups(members, into = { users: new Map(), hosts: new Map() }) {
  for (const m of members || []) {
    const g0 = (m.groups || [])[0];
    if (g0) into.users.set(m.userId, f.displayName(g0));
    for (const g of m.groups || []) {
      for (const h of g.hosts || []) into.hosts.set(`${g.groupId}/${h.hostId}`, [f.displayName(g), h.name || f.platformLabel(h.platform), `#${h.slot ?? '?'}`].join(' '));
    }
  }
  return into;
}

export function mountAdminApp(root, dialog, transport, embed, onClose, onSessionChange) {
  let hosts = embed?.entries || [];
  let slot = embed?.slot;
  let session = null;
  let destroyed = false;
  let loadSeq = 0;
  let startSeq = 0;
  let toastTimer = 0;
  let st = freshState();
  let cache = {};
  const lookup = { users: new Map(), hosts: new Map() };
  const tz = f.browserZone();
  const doc = root.ownerDocument;
  const host = () => hosts.find((e) => e.slot === slot) || hosts[0] || {};

  const api = createApiClient(transport, () => session, () => onLocked(), (rev, stats) => {
    if (!session) return;
    session.revision = rev;
    if (stats !== undefined) session.statsEnabled = stats;
  });

  const modals = createModalManager(dialog, {
    api, tz, getSession: () => session, getOrgs: () => cache.orgs || [],
    onMutated: ({ invite, toast, kind } = {}) => {
      if (invite) { st.createdInvite = invite; st.page = 'users'; st.usersTab = 'invites'; }
      if (toast) showToast(toast, kind || 'ok');
      load();
    },
    onConflict: () => { showToast('数据已更新，请核对后重试', 'warn'); load(); },
    onToast: (t, k) => showToast(t, k),
    onNavigateTraffic: (groupId, hostId, label) => filterTraffic(groupId, hostId, label),
  });

  function showToast(text, kind = 'ok') {
    st.toast = text ? { text, kind } : null;
    clearTimeout(toastTimer);
    if (text) toastTimer = setTimeout(() => { st.toast = null; render(); }, 6000);
    render();
  }

  function tell(unlocked) {
    onSessionChange?.(slot, unlocked, session);
  }

  function onLocked() {
    if (destroyed) return;
    session = null;
    loadSeq++;
    modals.close();
    st.unlockError = LOCK_TEXT;
    tell(false);
    render();
  }

  async function bootstrap() {
    const mine = ++startSeq;
    session = null;
    st.starting = true;
    st.unlockError = '';
    render();
    try {
      const s = await api.get('/api/session', null, { skipAuthHook: true });
      if (destroyed || mine !== startSeq) return;
      session = { ...s };
      st.starting = false;
      tell(true);
      load();
    } catch (e) {
      if (destroyed || mine !== startSeq) return;
      st.starting = false;
      st.unlockError = e.status === 401 || e.status === 423 ? '' : e.message;
      if (e.status === 423) tell(false);
      render();
    }
  }

  async function unlock(password) {
    if (st.unlocking) return;
    if (!password) { st.unlockError = '请输入管理员口令'; render(); return; }
    st.unlocking = true;
    st.unlockError = '';
    render();
    const mine = startSeq;
    try {
      const s = await api.post('/api/login', { password }, { skipAuthHook: true });
      if (destroyed || mine !== startSeq) return;
      session = { ...s };
      st.unlocking = false;
      st.page = 'overview';
      tell(true);
      showToast(`欢迎回来，${s.name || host().name || ''}`, 'ok');
      load();
    } catch (e) {
      if (destroyed || mine !== startSeq) return;
      st.unlocking = false;
      st.unlockError = e.status === 403 ? '管理口令不正确，请重试' : e.status === 429 ? '尝试过于频繁，请稍后再试' : e.message || '解锁失败，请稍后重试';
      render();
    }
  }

  async function load() {
    if (!session || destroyed) return;
    const mine = ++loadSeq;
    correctPage(st, f.permissionsOf(session));
    st.loading = true;
    st.error = '';
    render();
    const reqs = pageRequests(st, tz, lookup.users.size === 0);
    const got = await Promise.all(reqs.map(([path, params, key, pick, optional]) => api.get(path, params || undefined)
      .then((v) => ({ key, v: pick ? v?.[pick] || [] : v }))
      .catch((e) => ({ key, e, optional }))));
    if (destroyed || mine !== loadSeq || !session) return;
    st.loading = false;
    const fatal = got.find((g) => g.e && !g.optional);
    for (const g of got) if (!g.e) cache[g.key] = g.v;
    if (fatal) {
      // A refused device is the host list's business and a lock the unlock
      // view's; the ended load still takes its loading card away.
      if (fatal.e.status === 401 || fatal.e.status === 423) { render(); return; }
      st.error = fatal.e.message || '加载数据失败';
    }
    const src = got.find((g) => !g.e && g.v?.members && Array.isArray(g.v.members));
    if (src) { lookup.users.clear(); lookup.hosts.clear(); buildLookups(src.v.members, lookup); }
    st.loadedAt = Date.now() / 1000;
    render();
  }

  function set(patch, reload = false) {
    Object.assign(st, patch);
    if (reload) load(); else render();
  }
  function nav(page, { tab, userSearch, deviceSearch } = {}) {
    st.toast = null;
    if (page !== 'traffic') st.hostFilter = null;
    st.page = page;
    if (tab) {
      if (page === 'users') st.usersTab = tab;
      else if (page === 'devices') st.devicesTab = tab;
      else if (page === 'traffic') st.trafficTab = tab;
    }
    if (userSearch !== undefined) { st.userSearch = userSearch; st.userFilter = 'all'; st.usersTab = 'list'; }
    if (deviceSearch !== undefined) { st.deviceSearch = deviceSearch; st.deviceStatus = 'all'; st.devicePlatform = 'all'; st.devicesTab = 'hosts'; }
    load();
  }
  function setPeriod(p) { st.period = p; st.hour = null; load(); }
  function setTraffic(patch) { Object.assign(st, patch); load(); }
  function filterTraffic(groupId, hostId, label) {
    st.page = 'traffic';
    st.trafficTab = 'flow';
    st.trafficBy = 'feature';
    st.hostFilter = { groupId, hostId, label: label || hostId };
    st.toast = null;
    load();
  }

  async function exportSnapshot() {
    if (st.exporting) return;
    st.exporting = true;
    render();
    try {
      const data = await api.get('/api/export', { period: st.period, tz });
      const blob = new Blob([JSON.stringify(data, null, 2)], { type: 'application/json' });
      const a = doc.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = `vesk-relay-snapshot-${st.period}.json`;
      a.className = 'ra-offscreen';
      root.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
      st.exporting = false;
      showToast('只读快照已导出', 'ok');
    } catch (e) {
      st.exporting = false;
      if (e.status === 401 || e.status === 423) { render(); return; }
      showToast(e.message || '导出快照失败', 'err');
    }
  }

  async function handleLogout() {
    loadSeq++;
    try { await api.post('/api/logout', {}, { skipAuthHook: true }); } catch { /* locked either way */ }
    if (destroyed) return;
    session = null;
    st.unlockError = '';
    modals.close();
    tell(false);
    render();
  }

  function switchHost(next) {
    if (next === slot || !hosts.some((e) => e.slot === next)) return;
    slot = next;
    embed?.onSwitchHost?.(next);
    session = null;
    cache = {};
    lookup.users.clear();
    lookup.hosts.clear();
    // The page, its tab, period and filters stay: the other host opens where
    // the administrator was.
    clearTimeout(toastTimer);
    Object.assign(st, { createdInvite: null, hostFilter: null, error: '', unlockError: '', toast: null, loadedAt: 0,
      loading: false, starting: false, exporting: false, unlocking: false });
    modals.close();
    bootstrap();
  }

  // ---- drawing ----

  const roleBadge = (s) => el('span', { class: `ra-role ${s.role || 'admin'}` }, f.roleLabel(s.role, s.orgName));
  function scopeLine(e) {
    if (e.orgId) return e.role === 'org' ? (e.orgName ? '组织管理员' : e.orgId) : e.orgName || e.orgId;
    return '';
  }
  function hostPicker(label) {
    if (hosts.length < 2) return null;
    return el('label', { class: 'ra-field ra-host-pick' }, el('span', { class: 'ra-field-label' }, label),
      el('select', { class: 'ra-input', dataset: { act: 'switch-host' }, onchange: (ev) => switchHost(Number(ev.target.value)) },
        hosts.map((e) => el('option', { value: String(e.slot), selected: e.slot === slot }, `${e.hostName}（${e.orgName || e.name}）`))));
  }

  function unlockView() {
    const e = host();
    const line = e.orgId ? (e.role === 'org' ? (e.orgName ? '组织管理员' : e.orgId) : e.orgName || e.orgId) : e.domain || '';
    const form = el('form', { class: 'ra-unlock-form', onsubmit: (ev) => { ev.preventDefault(); unlock(form.querySelector('input').value); } },
      el('label', { class: 'ra-field' }, el('span', { class: 'ra-field-label' }, '管理员口令'),
        el('input', { class: 'ra-input', type: 'password', name: 'password', placeholder: '请输入管理员口令', autocomplete: 'current-password' })),
      st.unlockError ? el('div', { class: 'ra-unlock-error', role: 'alert' }, st.unlockError) : null,
      el('button', { class: 'ra-btn primary wide', type: 'submit', disabled: st.unlocking }, st.unlocking ? '正在解锁…' : '解锁管理后台'),
      el('p', { class: 'ra-note' }, '管理会话闲置 30 分钟或手动锁定后需重新输入口令'));
    return el('div', { class: 'ra-unlock' }, el('div', { class: 'ra-card ra-unlock-card' },
      button('返回设置', () => onClose?.(), { cls: 'link', iconName: 'back', data: { act: 'close' } }),
      el('div', { class: 'ra-brand' }, icon('shield'), 'Vesk 管理后台'),
      el('h1', { class: 'ra-title' }, '解锁管理后台'), el('p', { class: 'ra-sub' }, '输入口令，继续管理远程服务'),
      el('div', { class: 'ra-account' }, avatar(e.name, 0), el('div', null, el('b', null, e.name || 'admin'), ' ', roleBadge(e),
        el('div', { class: 'ra-sub' }, [e.hostName, line].filter(Boolean).join(' · ')))),
      hostPicker('管理主机'),
      st.starting ? el('div', { class: 'ra-loading' }, el('span', { class: 'ra-spin' }), '正在核验管理后台会话…') : form));
  }

  function counts() {
    return cache.members?.counts || cache.overview?.counts || cache.health?.counts || cache.voice?.counts || {};
  }

  function shellView() {
    const e = host();
    const s = session;
    const c = counts();
    const orgName = e.orgName || '';
    const sub = s.orgId ? orgName || e.domain || s.orgId : e.domain || '';
    const hl = cache.overview?.health || cache.health?.health;
    const perms = f.permissionsOf(s);
    const ctx = {
      st, cache, session: s, perms, lookup, tz, modals, charts, counts,
      nav, set, setPeriod, setTraffic, filterTraffic, exportSnapshot, toast: showToast,
    };
    charts.length = 0;
    const pages = { overview: renderOverview, users: renderUsers, devices: renderDevices, traffic: renderTraffic, voice: renderVoice };
    const side = el('aside', { class: 'ra-side' },
      button('返回设置', () => onClose?.(), { cls: 'link', iconName: 'back', data: { act: 'close' } }),
      el('div', { class: 'ra-brand-row' }, el('div', { class: 'ra-brand' }, icon('shield'), el('div', null, 'Vesk 管理后台', el('div', { class: 'ra-sub' }, sub))),
        el('div', { class: 'ra-mini-actions' }, button('', () => load(), { cls: 'icon', iconName: 'refresh', title: '刷新', data: { act: 'refresh-mini' } }),
          button('', () => handleLogout(), { cls: 'icon', iconName: 'lock', title: '锁定后台', data: { act: 'lock-mini' } }))),
      roleBadge({ ...s, orgName }),
      hostPicker('切换管理主机'),
      el('nav', { class: 'ra-nav' }, NAV.map(([k, label, ic]) => el('button', { class: `ra-nav-item${st.page === k ? ' on' : ''}`, type: 'button', dataset: { nav: k },
        onclick: () => nav(k) }, icon(ic), el('span', null, label),
      k === 'users' && c.users != null ? el('span', { class: 'ra-badge' }, String(c.users)) : null,
      k === 'devices' && c.hosts != null ? el('span', { class: 'ra-badge' }, `${c.onlineHosts ?? 0}/${c.hosts}`) : null))),
      el('div', { class: 'ra-account' }, avatar(s.name, 0), el('div', null, el('b', null, s.name), ' ', roleBadge({ ...s, orgName }),
        scopeLine({ ...s, orgName }) ? el('div', { class: 'ra-sub' }, scopeLine({ ...s, orgName })) : null)),
      el('div', { class: 'ra-side-actions' }, button('锁定后台', () => handleLogout(), { iconName: 'lock', data: { act: 'lock' } }),
        button('刷新', () => load(), { iconName: 'refresh', data: { act: 'refresh' } })),
      el('div', { class: 'ra-status' }, hl ? `运行 ${f.uptime(hl.uptime)} · 证书 ${f.certificate(hl.certificateExpires)}` : '服务已连接'));
    const main = el('main', { class: 'ra-main' },
      st.error ? el('div', { class: 'ra-error', role: 'alert' }, st.error) : null,
      el('div', { class: 'ra-page', dataset: { page: st.page } }, pages[st.page](ctx)),
      el('footer', { class: `ra-foot${st.toast ? ' has-toast' : ''}` }, st.toast ? el('span', { class: `ra-toast ${st.toast.kind}`, role: 'status' }, st.toast.text)
        : [el('span', null, 'Vesk 管理后台'), el('span', null, `数据版本 r${s.revision ?? '—'}`)],
      st.loadedAt ? el('span', null, `更新于 ${f.fullTime(st.loadedAt, tz)}`) : null));
    observe(main);
    return el('div', { class: 'ra-shell' }, side, main);
  }

  const charts = [];
  let ro = null;
  let frame = 0;
  function drawCharts() {
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => { if (!destroyed) for (const d of charts) d(); });
  }
  function observe(main) {
    ro?.disconnect();
    if (typeof ResizeObserver === 'undefined') return;
    let w = 0;
    ro = new ResizeObserver(([entry]) => {
      const nw = Math.round(entry.contentRect.width);
      if (nw !== w) { w = nw; drawCharts(); }
    });
    ro.observe(main);
  }

  function render() {
    if (destroyed) return;
    const active = root.getRootNode()?.activeElement;
    const focus = active?.dataset?.search ? { id: active.dataset.search, start: active.selectionStart, end: active.selectionEnd } : null;
    const scroll = root.querySelector('.ra-main')?.scrollTop || 0;
    clear(root);
    root.append(session ? shellView() : unlockView());
    const m = root.querySelector('.ra-main');
    if (m) m.scrollTop = scroll;
    if (focus) {
      const inp = root.querySelector(`input[data-search="${focus.id}"]`);
      if (inp) { inp.focus(); try { inp.setSelectionRange(focus.start, focus.end); } catch { /* type=search */ } }
    } else if (!session && !st.starting) {
      root.querySelector('input[name=password]')?.focus();
    }
    if (session) drawCharts();
  }

  bootstrap();

  return {
    setTheme(t) { root.dataset.theme = t; if (session) drawCharts(); },
    setHosts(list, s) {
      hosts = list || [];
      if (s !== undefined && s !== slot && hosts.some((e) => e.slot === s)) { switchHost(s); return; }
      render();
    },
    isModalOpen: () => modals.isOpen(),
    closeModal: () => modals.close(),
    destroy() {
      destroyed = true;
      loadSeq++;
      startSeq++;
      clearTimeout(toastTimer);
      cancelAnimationFrame(frame);
      ro?.disconnect();
      modals.close();
      clear(root);
    },
  };
}
