// Browser profiles ("独立环境"): the service's list as the view keeps it
// (the default profile always first), the pill's label and when it shows,
// and list loads sequenced so that an older answer or one for another host
// never replaces a newer one.
import { icon } from '../ui/icons.js';
import { h } from '../ui/ui.js';
import { DEFAULT_PROFILE } from './browser_state.js';

export const PROFILE_NAME_MAX = 24;
export const DEFAULT_MAX_RUNNING = 8;

export function normalizeProfilesPayload(raw) {
  const list = (Array.isArray(raw?.profiles) ? raw.profiles : Array.isArray(raw) ? raw : [])
    .filter((p) => p && typeof p === 'object' && String(p.id ?? '').trim())
    .map((p) => {
      const id = String(p.id).trim();
      const isDefault = id === DEFAULT_PROFILE || p.isDefault === true;
      return { id, name: String(p.name || '').trim() || (isDefault ? '默认' : id), isDefault, running: !!p.running,
        tabCount: Math.max(0, Number(p.tabCount) || 0), activeTitle: String(p.activeTitle || ''), activeUrl: String(p.activeUrl || ''),
        agentControlled: !!p.agentControlled, createdAt: Number(p.createdAt) || 0, lastUsedAt: Number(p.lastUsedAt) || 0 };
    });
  const seen = new Set();
  const unique = list.filter((p) => !seen.has(p.id) && seen.add(p.id));
  const def = unique.find((p) => p.id === DEFAULT_PROFILE) || { id: DEFAULT_PROFILE, name: '默认', isDefault: true, running: false,
    tabCount: 0, activeTitle: '', activeUrl: '', agentControlled: false, createdAt: 0, lastUsedAt: 0 };
  const profiles = [def, ...unique.filter((p) => p.id !== DEFAULT_PROFILE)];
  const max = Number(raw?.maxRunning);
  return { profiles, maxRunning: Number.isFinite(max) && max >= 1 ? Math.floor(max) : DEFAULT_MAX_RUNNING,
    runningCount: Number.isFinite(Number(raw?.runningCount)) ? Number(raw.runningCount) : profiles.filter((p) => p.running).length };
}

export function computeProfileTriggerMeta(state) {
  const profiles = state?.profiles?.length ? state.profiles : normalizeProfilesPayload({}).profiles;
  const current = profiles.find((p) => p.id === state?.activeProfile) || profiles[0];
  const runningCount = Number(state?.runningCount ?? profiles.filter((p) => p.running).length) || 0;
  const many = runningCount >= 2 ? `（${runningCount} 个运行中）` : '';
  return { current, runningCount, label: `切换环境（当前：${current.name}）${many}`, tip: `切换环境：${current.name}${many}` };
}

export const shouldShowProfileTrigger = (state) =>
  (state?.profiles?.length || 0) > 1 || (!!state?.activeProfile && state.activeProfile !== DEFAULT_PROFILE);

export function profileRowState(p) {
  if (!p.running) return '未启动';
  if (p.tabCount && p.agentControlled) return `${p.tabCount} 个标签，Agent 操作中`;
  if (p.agentControlled) return 'Agent 操作中';
  return p.tabCount ? `${p.tabCount} 个标签` : '运行中';
}

export const clampProfileName = (text) => [...String(text ?? '')].slice(0, PROFILE_NAME_MAX).join('');

// Loads answered in order per host: `load(slot)` resolves to the normalised
// list, or null when a newer load (or one for another host) was asked since.
export function createProfileLoader(fetchList) {
  let seq = 0;
  let lastSlot = null;
  return async function load(slot) {
    const mine = ++seq;
    lastSlot = slot;
    const raw = await fetchList(slot);
    if (mine !== seq || lastSlot !== slot) return null;
    return normalizeProfilesPayload(raw);
  };
}

// The profile to keep active once a list arrives: the default when the
// active one is gone.
export const keepActiveProfile = (active, list) => (list.profiles.some((p) => p.id === active) ? active : DEFAULT_PROFILE);

// ---- the pill and the menu ----

// hooks: slot(), request(path, body) → Promise, switchTo(id, {connect}), toast(title, why), tip(text), rerender()
export function createProfileMenu(bv, hk) {
  const load = createProfileLoader((slot) => hk.request('/api/browser/profiles', undefined, slot));
  const m = { open: false, draft: null, busy: false };
  async function loadProfiles(slot = hk.slot(), { silent = false } = {}) {
    try {
      const list = await load(slot);
      if (!list) return;
      bv.profiles = list.profiles;
      bv.profilesMaxRunning = list.maxRunning;
      bv.runningCount = list.runningCount;
      const keep = keepActiveProfile(bv.activeProfile, list);
      if (keep !== bv.activeProfile) hk.switchTo(keep, { connect: false });
      hk.rerender();
    } catch (err) { if (!silent) hk.toast('无法获取独立环境列表', err); }
  }
  async function create(name) {
    const n = clampProfileName(name).trim();
    if (!n || m.busy) return;
    m.busy = true;
    hk.rerender();
    try {
      const r = await hk.request('/api/browser/profiles', { name: n }, hk.slot());
      const list = normalizeProfilesPayload(r);
      bv.profiles = list.profiles;
      m.draft = null;
      m.open = false;
      hk.tip(`已创建独立环境「${n}」`);
      if (r?.profile?.id) hk.switchTo(String(r.profile.id), { connect: true });
    } catch (err) { hk.toast('无法新建独立环境', err); }
    m.busy = false;
    hk.rerender();
  }
  function pill() {
    if (!shouldShowProfileTrigger(bv)) return null;
    const meta = computeProfileTriggerMeta(bv);
    return h('button', { class: 'bw-profile-pill', type: 'button', 'aria-label': meta.label, title: meta.tip,
      onclick: () => { m.open = !m.open; if (m.open) loadProfiles(hk.slot(), { silent: true }); hk.rerender(); } },
    icon('user'), h('span', null, meta.current.name), meta.runningCount >= 2 ? h('span', { class: 'bw-profile-count', 'aria-label': `${meta.runningCount} 个运行中` }, String(meta.runningCount)) : null,
    icon('down'));
  }
  function menu() {
    if (!m.open) return null;
    const rows = (bv.profiles || normalizeProfilesPayload({}).profiles).map((p) => h('button', {
      class: `bw-profile-row${p.id === bv.activeProfile ? ' on' : ''}`, type: 'button', dataset: { id: p.id },
      onclick: () => { m.open = false; if (p.id !== bv.activeProfile) hk.switchTo(p.id, { connect: true }); hk.rerender(); } },
    h('b', null, p.name), h('span', null, profileRowState(p))));
    const form = m.draft != null ? h('div', { class: 'bw-profile-form' },
      h('input', { class: 'bw-profile-name', type: 'text', maxlength: String(PROFILE_NAME_MAX), placeholder: '环境名称，如 工作', value: m.draft,
        oninput: (e) => { m.draft = clampProfileName(e.target.value); if (e.target.value !== m.draft) e.target.value = m.draft; },
        onkeydown: (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); create(m.draft); } else if (e.key === 'Escape') { m.draft = null; hk.rerender(); } } }),
      h('button', { class: 'set-btn small', type: 'button', disabled: m.busy, onclick: () => create(m.draft) }, m.busy ? '创建中…' : '创建'))
      : h('button', { class: 'bw-link', type: 'button', onclick: () => { m.draft = ''; hk.rerender(); } }, '新建环境');
    return h('div', { class: 'bw-profile-menu menu', role: 'menu', 'aria-label': '独立环境列表' }, rows, form);
  }
  return { loadProfiles, pill, menu, state: m, close: () => { m.open = false; m.draft = null; } };
}
