// The profile pill of the browser view's head and its menu: the list with
// each profile's state, switching, and creating one (at most 24 characters).
import { icon } from '../ui/icons.js';
import { h } from '../ui/ui.js';
import {
  clampProfileName, computeProfileTriggerMeta, createProfileLoader, keepActiveProfile, normalizeProfilesPayload, PROFILE_NAME_MAX,
  profileRowState, shouldShowProfileTrigger,
} from './browser_profiles.js';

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
