// The profile pill of the browser view's head and its menu (a light menu
// anchored to the pill, the dock or the pane's right edge on the desktop, a
// sheet on phones): the list with each profile's state, switching, creating,
// renaming, closing and deleting a profile, and on phones the host switch.
import { menuBus } from '../sheets/menu_bus.js';
import { icon } from '../ui/icons.js';
import { h } from '../ui/ui.js';
import {
  clampProfileName, computeProfileTriggerMeta, createProfileLoader, keepActiveProfile, normalizeProfilesPayload, PROFILE_NAME_MAX,
  profileAfterDelete, profileRowOps, profileRowState, shouldShowProfileTrigger, syncActiveProfileFromStatus,
} from './browser_profiles.js';

const MENU_ID = 'browser-profiles';

// hooks: slot(), request(path, body, slot) → Promise, switchTo(id, {connect}), resync(), toast(title, err), tip(text),
// rerender(), phone(), hosts() → [{slot, name, up}], openHost(slot), pane() → the view's element
export function createProfileMenu(bv, hk) {
  const load = createProfileLoader((slot) => hk.request('/api/browser/profiles', undefined, slot));
  // draft: the new profile's name (null: no form); rename {id, text}; remove: the id asked about; busy: what runs.
  const m = { open: false, anchor: 'pill', draft: null, rename: null, remove: '', busy: '', hostsOpen: false };

  function takeList(raw) {
    const list = normalizeProfilesPayload(raw);
    bv.profiles = list.profiles;
    bv.profilesMaxRunning = list.maxRunning;
    bv.runningCount = list.runningCount;
    return list;
  }

  async function loadProfiles(slot = hk.slot(), { silent = false } = {}) {
    try {
      const raw = await load(slot);
      if (!raw || slot !== hk.slot()) return;
      const list = takeList(raw);
      const keep = keepActiveProfile(bv.activeProfile, list);
      if (keep !== bv.activeProfile) hk.switchTo(keep, { connect: false });
      else if (bv.status) bv.profiles = syncActiveProfileFromStatus(bv.profiles, bv.activeProfile, bv.status);
      hk.rerender();
    } catch (err) { if (!silent) hk.toast('无法获取独立环境列表', err); }
  }

  // One change at a time; the reply is the new list.
  async function change(kind, path, body, failure, done) {
    if (m.busy) return;
    m.busy = kind;
    hk.rerender();
    try {
      const r = await hk.request(path, body, hk.slot());
      takeList(r);
      done(r);
    } catch (err) { hk.toast(failure, err); }
    m.busy = '';
    hk.rerender();
  }

  function create(name) {
    const n = clampProfileName(name).trim();
    if (!n) return;
    change('create', '/api/browser/profiles', { name: n }, '无法新建独立环境', (r) => {
      m.draft = null;
      closeProfileMenu();
      hk.tip(`已创建独立环境「${n}」`);
      if (r?.profile?.id) hk.switchTo(String(r.profile.id), { connect: true });
    });
  }

  function rename(p, name) {
    const n = clampProfileName(name).trim();
    if (!n) return;
    if (n === p.name) { m.rename = null; hk.rerender(); return; }
    change('rename', '/api/browser/profiles/rename', { id: p.id, name: n }, '无法重命名独立环境', () => {
      m.rename = null;
      hk.tip(`已重命名为「${n}」`);
      // The status names the profile too: ask it again so it does not put the old name back.
      if (p.id === bv.activeProfile) hk.resync();
    });
  }

  function closeProfile(p) {
    change(`close:${p.id}`, '/api/browser/profiles/close', { id: p.id }, '无法关闭独立环境', () => {
      hk.tip(`已退出「${p.name}」`);
      if (p.id === bv.activeProfile) hk.resync();
    });
  }

  function removeProfile(p) {
    change('remove', '/api/browser/profiles/delete', { id: p.id }, '无法删除独立环境', () => {
      m.remove = '';
      hk.tip(`已删除独立环境「${p.name}」`);
      const next = profileAfterDelete(bv.activeProfile, p.id);
      if (next !== bv.activeProfile) hk.switchTo(next, { connect: false });
    });
  }

  function openProfileMenu(anchor = 'pill') {
    m.open = true;
    m.anchor = anchor;
    enlist();
    loadProfiles(hk.slot(), { silent: true });
    hk.rerender();
  }
  function reset() { m.open = false; m.draft = null; m.rename = null; m.remove = ''; m.hostsOpen = false; }
  // On the page's menu bus, so that another menu opening closes this one. No
  // focus is handed back: the menu holds fields that Tab moves between.
  const enlist = () => menuBus.open(MENU_ID, onBusClose, { nav: false, focusBack: false });
  // The bus also closes menus on Tab, a resize (a phone's keyboard showing)
  // and a blur, which must not lose what is typed; Escape first leaves an editor.
  function onBusClose(reason) {
    if (!m.open) return;
    if (reason === 'tab' || reason === 'resize' || reason === 'blur') { enlist(); return; }
    if (reason === 'escape' && (m.draft != null || m.rename || m.remove)) {
      m.draft = null; m.rename = null; m.remove = '';
      enlist();
      hk.rerender();
      return;
    }
    reset();
    hk.rerender();
  }
  function closeProfileMenu() {
    if (!m.open) return;
    reset();
    menuBus.notifyClosed(MENU_ID, onBusClose);
    hk.rerender();
  }

  function pill() {
    if (!shouldShowProfileTrigger(bv)) return null;
    const meta = computeProfileTriggerMeta(bv);
    return h('button', { class: 'bw-profile-pill', type: 'button', 'aria-label': meta.label, title: meta.tip,
      onclick: () => (m.open ? closeProfileMenu() : openProfileMenu('pill')) },
    icon('user'), h('span', null, meta.current.name), meta.runningCount >= 2 ? h('span', { class: 'bw-profile-count', 'aria-label': `${meta.runningCount} 个运行中` }, String(meta.runningCount)) : null,
    icon('down'));
  }

  // Enter submits, Escape leaves the editor (not the menu).
  const editorKeys = (submit, cancel) => (e) => {
    if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); submit(); } else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); cancel(); }
  };
  const nameField = (cls, value, placeholder, set, submit, cancel) => h('input', { class: `bw-profile-name ${cls}`, type: 'text',
    maxlength: String(PROFILE_NAME_MAX), placeholder, value, 'aria-label': placeholder,
    oninput: (e) => { const v = clampProfileName(e.target.value); set(v); if (e.target.value !== v) e.target.value = v; },
    onkeydown: editorKeys(submit, cancel) });
  // Each operation is a kind of its own (its first class), so that an operation
  // appearing beside the others (closing, once the profile runs) never turns
  // the button under the pointer into its neighbour.
  const op = (name, label, onclick, extra = {}) => h('button', { class: `bw-op-${name} icon-btn bw-profile-op`, type: 'button', 'aria-label': label, title: label,
    onclick: (e) => { e.stopPropagation(); onclick(); }, ...extra }, icon(name));

  function row(p) {
    const ops = profileRowOps(p);
    if (m.rename?.id === p.id) {
      return h('div', { class: 'bw-profile-row is-editing', dataset: { id: p.id } },
        nameField('bw-profile-rename', m.rename.text, '输入新名称', (v) => { m.rename.text = v; }, () => rename(p, m.rename.text),
          () => { m.rename = null; hk.rerender(); }),
        h('button', { class: 'set-btn small', type: 'button', disabled: !!m.busy, onclick: () => rename(p, m.rename.text) }, m.busy === 'rename' ? '保存中…' : '保存'));
    }
    if (m.remove === p.id) {
      return h('div', { class: 'bw-profile-row is-confirm', dataset: { id: p.id }, role: 'alertdialog', 'aria-label': '删除独立环境' },
        h('span', { class: 'bw-profile-ask' }, `删除「${p.name}」及全部登录态？`),
        h('button', { class: 'set-btn small', type: 'button', disabled: m.busy === 'remove', onclick: () => { m.remove = ''; hk.rerender(); } }, '取消'),
        h('button', { class: 'set-btn small danger', type: 'button', disabled: !!m.busy, onclick: () => removeProfile(p) }, m.busy === 'remove' ? '删除中…' : '确认删除'));
    }
    const on = p.id === bv.activeProfile;
    return h('div', { class: `bw-profile-row${on ? ' on' : ''}`, dataset: { id: p.id } },
      h('button', { class: 'bw-profile-pick', type: 'button', 'aria-current': on ? 'true' : null,
        onclick: () => { closeProfileMenu(); if (!on) hk.switchTo(p.id, { connect: true }); } },
      h('b', null, p.name), h('span', null, profileRowState(p))),
      ops.close ? op('power', '关闭环境（保留登录态）', () => closeProfile(p), { disabled: m.busy === `close:${p.id}` }) : null,
      ops.rename ? op('pencil', '重命名', () => { m.rename = { id: p.id, text: p.name }; m.remove = ''; hk.rerender(); }) : null,
      ops.remove ? op('trash', '删除独立环境', () => { m.remove = p.id; m.rename = null; hk.rerender(); }) : null);
  }

  function hostSwitch() {
    const list = hk.hosts?.() || [];
    if (list.length < 2) return null;
    const cur = list.find((x) => x.slot === hk.slot());
    return h('div', { class: 'bw-profile-hosts' },
      h('button', { class: 'bw-profile-host-btn', type: 'button', 'aria-expanded': m.hostsOpen ? 'true' : 'false',
        onclick: () => { m.hostsOpen = !m.hostsOpen; hk.rerender(); } },
      icon('monitor'), h('span', null, '切换主机'), h('span', { class: 'grow' }), h('span', { class: 'bw-profile-host-cur' }, cur?.name || ''), icon('down')),
      m.hostsOpen ? list.map((x) => h('button', { class: `bw-profile-host${x.slot === hk.slot() ? ' on' : ''}`, type: 'button',
        disabled: !x.up && x.slot !== hk.slot(),
        onclick: () => { m.hostsOpen = false; if (x.slot !== hk.slot()) { closeProfileMenu(); hk.openHost(x.slot); } else hk.rerender(); } },
      h('span', { class: `set-dot ${x.up ? 'on' : 'off'}` }), `${x.name}${x.up ? '' : '（离线）'}`)) : null);
  }

  function menu() {
    if (!m.open) return null;
    const phone = !!hk.phone?.();
    const rows = (bv.profiles || normalizeProfilesPayload({}).profiles).map(row);
    const form = m.draft != null ? h('div', { class: 'bw-profile-form' },
      nameField('bw-profile-new', m.draft, '环境名称，如 工作', (v) => { m.draft = v; }, () => create(m.draft), () => { m.draft = null; hk.rerender(); }),
      h('button', { class: 'set-btn small', type: 'button', disabled: !!m.busy, onclick: () => create(m.draft) }, m.busy === 'create' ? '创建中…' : '创建'))
      : h('button', { class: 'bw-link bw-profile-add', type: 'button', onclick: () => { m.draft = ''; m.rename = null; m.remove = ''; hk.rerender(); } }, icon('plus'), '新建环境');
    const list = h('div', { class: 'bw-profile-list', role: 'list', 'aria-label': '独立环境列表' }, rows);
    if (!phone) {
      placeAtPill();
      return h('div', { class: `bw-profile-menu menu at-${m.anchor}`, role: 'menu', 'aria-label': '独立环境列表' }, list, form);
    }
    return h('div', { class: 'bw-sheet-wrap', onclick: (e) => { if (e.target === e.currentTarget) closeProfileMenu(); } },
      h('div', { class: 'bw-profile-menu bw-profile-sheet', role: 'dialog', 'aria-label': '独立环境' },
        h('div', { class: 'bw-sheet-head' }, h('b', null, '独立环境'), h('span', { class: 'grow' }),
          h('button', { class: 'icon-btn', type: 'button', 'aria-label': '关闭', title: '关闭', onclick: () => closeProfileMenu() }, icon('cross'))),
        hostSwitch(), list, form));
  }

  // The desktop menu hangs under the pill: its right edge, through the pane's custom property.
  function placeAtPill() {
    if (m.anchor !== 'pill') return;
    requestAnimationFrame(() => {
      const pane = hk.pane?.();
      const p = pane?.querySelector('.bw-profile-pill');
      if (!pane || !p) return;
      pane.style.setProperty('--bw-pm-right', `${Math.max(8, Math.round(pane.getBoundingClientRect().right - p.getBoundingClientRect().right))}px`);
    });
  }

  // The live status keeps the active row current.
  function syncFromStatus() {
    if (bv.profiles) bv.profiles = syncActiveProfileFromStatus(bv.profiles, bv.activeProfile, bv.status);
  }

  function resetProfilesState() { reset(); menuBus.notifyClosed(MENU_ID, onBusClose); bv.profiles = null; bv.runningCount = 0; bv.profilesMaxRunning = 8; }

  return { loadProfiles, pill, menu, state: m, openProfileMenu, closeProfileMenu, isOpen: () => m.open, syncFromStatus, resetProfilesState,
    close: () => closeProfileMenu() };
}
