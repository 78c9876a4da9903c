// The user's session groups ("分类"): shared by every host of the group,
// folded per device, and every change shown at once and put back when the
// service refuses it.
import { call, emit } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { api, sessionApi } from '../core/net.js';
import { closePopMenu, openMenuSheet, openPopMenu, popMenuOpen } from '../sheets/pop.js';
import { editHosts, editRows, hostOfRow, onlineHosts, rows, stamp } from './side_local.js';
import { state } from '../core/state.js';
import { $, load, narrow, notice, storeJSON, tip, toast, why } from '../ui/ui.js';

export const UNGROUPED = '__ungrouped__';
export const PINNED_GROUP = '__pinned__';
const CLOSED = 'vesk.groupsClosed';

export const cleanName = (s) => String(s ?? '').replace(/[\r\n\t]+/g, ' ').replace(/[\u0000-\u001f\u007f]/g, '').trim();
// Kept per group list: the side bar asks for every row.
let seenGroups = null;
let seenDefined = [];
let seenNames = new Set();
export function definedGroups() {
  const list = state.overview?.groups || [];
  if (list !== seenGroups) {
    seenGroups = list;
    seenDefined = list.filter((g) => g?.name);
    seenNames = new Set(seenDefined.map((g) => g.name));
  }
  return seenDefined;
}
export const sortedGroups = definedGroups;
const defined = (name) => { definedGroups(); return seenNames.has(name); };

// A session's group is its row's group while that group exists.
export function sessionGroupOf(r) {
  let row = r;
  if (row?.parent) row = rows().find((x) => x.session === row.parent && x.host === row.host) || row;
  return row?.group && defined(row.group) ? row.group : null;
}

export function nextDefaultGroupName() {
  if (!defined('新分类')) return '新分类';
  for (let i = 2; ; i++) if (!defined(`新分类 ${i}`)) return `新分类 ${i}`;
}

// ---- folding ----------------------------------------------------------------
export const scopedGroupKey = (part, name) => (part ? `${part}::${name}` : name);
const closedSet = () => new Set(load(CLOSED, []));
export const isGroupClosed = (key) => closedSet().has(key);
export function toggleGroupClosed(key, closed = !isGroupClosed(key)) {
  const s = closedSet();
  if (closed) s.add(key); else s.delete(key);
  storeJSON(CLOSED, [...s]);
  emit('render:side');
  return closed;
}
export const expandGroup = (key) => { if (isGroupClosed(key)) toggleGroupClosed(key, false); };
// A group's fold keys: its name alone, under a partition's key, and the
// archived view's own "arch:" forms of both.
const keyOfGroup = (k, name) => k === name || k === `arch:${name}` || k.endsWith(`::${name}`);
function renameClosed(from, to) {
  storeJSON(CLOSED, [...closedSet()].map((k) => (keyOfGroup(k, from) ? k.slice(0, -from.length) + to : k)));
}

// ---- writes -------------------------------------------------------------------

const tooOld = (e, slot) => (e?.status === 404 && !e?.data?.error ? `「${hosts.hostName(slot)}」上的 Vesk 版本较旧，请更新至最新版` : why(e));

function setGroups(list, at) {
  return editHosts((ov) => ({ ...ov, groups: list.map((g) => ({ ...g })), groupsAt: at }));
}
function takeAnswer(res) {
  if (Array.isArray(res?.groups)) setGroups(res.groups, res.groupsAt || stamp(state.overview?.groupsAt));
}

// Files one session (and its sub-sessions) into a group; '' takes it out.
export async function setSessionGroup(r, name, { silent = false } = {}) {
  const slot = hostOfRow(r);
  const ids = [r.session, ...rows().filter((k) => k.parent === r.session && k.host === r.host).map((k) => k.session)];
  const undoGroups = name && !defined(name)
    ? setGroups([...definedGroups(), { name, pinned: false }], stamp(state.overview?.groupsAt)) : () => {};
  const undoRows = editRows(slot, ids, (x) => ({ ...x, group: name || '' }));
  try {
    takeAnswer(await api(sessionApi(r.session, 'group'), { group: name || '' }, slot));
    if (!silent) tip(name ? `已移入「${name}」` : '已移出分类');
    return true;
  } catch (e) {
    undoRows();
    undoGroups();
    toast('无法设置分类', tooOld(e, slot));
    return false;
  }
}

export async function addGroup(raw, { slot = null, session = null, projects = [] } = {}) {
  const name = cleanName(raw).slice(0, 30);
  if (!name) { toast('无法新建分类', '分类名称不能为空'); return null; }
  if (defined(name)) { toast('无法新建分类', '已存在同名分类'); return null; }
  const host = (slot != null && hosts.authed().find((e) => e.slot === slot && e.up)) || onlineHosts()[0];
  if (!host) { toast('无法新建分类', '电脑未连接'); return null; }
  try {
    const res = await api('/api/groups', { name, pinned: false, projects }, host.slot);
    if (Array.isArray(res?.groups)) takeAnswer(res);
    else setGroups([...definedGroups(), { name, pinned: false, projects }], stamp(state.overview?.groupsAt));
    if (session) await setSessionGroup(session, name, { silent: true });
    return name;
  } catch (e) {
    toast('无法新建分类', tooOld(e, host.slot));
    return null;
  }
}

export async function renameGroup(from, raw) {
  const to = cleanName(raw).slice(0, 30);
  if (!to || to === from) return false;
  if (creating.has(from) && !(await creating.get(from))) return false;
  if (defined(to)) { toast('无法重命名分类', '已存在同名分类'); return false; }
  const [main, ...others] = onlineHosts();
  if (!main) { toast('无法重命名分类', '电脑未连接'); return false; }
  const undoGroups = setGroups(definedGroups().map((g) => (g.name === from ? { ...g, name: to } : g)), stamp(state.overview?.groupsAt));
  const undoRows = editHosts((ov) => ({ ...ov, sessions: (ov.sessions || []).map((r) => (r.group === from ? { ...r, group: to } : r)) }));
  renameClosed(from, to);
  call('archive.onGroupRenamed', from, to);
  try {
    takeAnswer(await api('/api/groups/rename', { from, to }, main.slot));
  } catch (e) {
    undoRows();
    undoGroups();
    renameClosed(to, from);
    call('archive.onGroupRenamed', to, from);
    toast('无法重命名分类', tooOld(e, main.slot));
    return false;
  }
  await Promise.all(others.map((e) => api('/api/groups/rename', { from, to }, e.slot).catch(() => {})));
  if (hosts.authed().some((e) => !e.up)) notice('info', '已更新在线电脑', null, 3500, '离线电脑上线后需单独修改');
  return true;
}

// Pinned mark or bound folders; a folder bound here leaves every other group.
export async function updateGroup(name, changes) {
  const [main] = onlineHosts();
  if (!main) { toast('无法更新分类', '电脑未连接'); return false; }
  const moved = new Set(changes.projects || []);
  const next = definedGroups().map((g) => (g.name === name ? { ...g, ...changes }
    : changes.projects && (g.projects || []).some((p) => moved.has(p)) ? { ...g, projects: g.projects.filter((p) => !moved.has(p)) } : g));
  const undo = setGroups(next, stamp(state.overview?.groupsAt));
  try {
    takeAnswer(await api('/api/groups/update', { name, ...changes }, main.slot));
    return true;
  } catch (e) {
    undo();
    toast('无法更新分类', tooOld(e, main.slot));
    return false;
  }
}

export async function reorderGroups(names) {
  const all = definedGroups();
  const seen = new Set();
  const next = [];
  for (const n of names) { const g = all.find((x) => x.name === n); if (g && !seen.has(n)) { seen.add(n); next.push(g); } }
  for (const g of all) if (!seen.has(g.name)) next.push(g);
  const [main] = onlineHosts();
  if (!main) { toast('无法调整分类顺序', '电脑未连接'); return false; }
  const undo = setGroups(next, stamp(state.overview?.groupsAt));
  try {
    takeAnswer(await api('/api/groups/reorder', { names: next.map((g) => g.name) }, main.slot));
    return true;
  } catch (e) {
    undo();
    toast('无法调整分类顺序', tooOld(e, main.slot));
    return false;
  }
}

export async function deleteGroup(name) {
  const list = onlineHosts();
  // No host asked is not a host without the group.
  if (!list.length) { toast('无法删除分类', '电脑未连接'); return false; }
  const members = rows().filter((r) => r.group === name && !r.parent);
  const answers = [];
  for (const [i, e] of list.entries()) {
    try {
      answers.push([e, await api('/api/groups/delete', { name }, e.slot)]);
    } catch (err) {
      if (i === 0 && err?.status !== 404) { toast('无法删除分类', tooOld(err, e.slot)); return false; }
    }
  }
  if (!answers.length) { toast('无法删除分类', '分类不存在'); return false; }
  const first = answers[0][1];
  if (Array.isArray(first?.groups)) takeAnswer(first);
  else setGroups(definedGroups().filter((g) => g.name !== name), stamp(state.overview?.groupsAt));
  editHosts((ov) => ({ ...ov, sessions: (ov.sessions || []).map((r) => (r.group === name ? { ...r, group: '' } : r)) }));
  storeJSON(CLOSED, [...closedSet()].filter((k) => !keyOfGroup(k, name)));
  call('archive.onGroupDeleted', name);
  const n = members.length;
  notice('trash', n ? `已删除分类「${name}」，${n} 个会话已移至未分类` : `已删除分类「${name}」`, {
    label: '撤销',
    run: async () => {
      try {
        // Each host answered which of its sessions it took out of the group,
        // archived ones too: those go back, not just the rows listed here.
        const filed = new Map();
        for (const [e, res] of answers) {
          const sessions = Array.isArray(res?.sessions) ? res.sessions
            : members.filter((r) => r.host === e.slot).map((r) => r.session);
          filed.set(e.slot, new Set(sessions));
          takeAnswer(await api('/api/groups', { name, pinned: !!res?.group?.pinned, projects: res?.group?.projects || [],
            index: res?.index, sessions }, e.slot));
        }
        editHosts((ov, slot) => ({ ...ov, sessions: (ov.sessions || []).map((r) =>
          (filed.get(slot)?.has(r.session) ? { ...r, group: name } : r)) }));
        call('archive.onArchived');
      } catch (err) {
        toast('无法撤销删除', why(err));
      }
    },
  }, 5000);
  return true;
}

// Merged groups whose creation is still on its way: a rename of one waits for it.
const creating = new Map();

// Merging: a row dropped on the middle of an ungrouped row makes a group of both.
export async function mergeIntoNewGroup(target, dragged, order) {
  const name = nextDefaultGroupName();
  const [main] = onlineHosts();
  if (!main) { toast('无法新建分类', '电脑未连接'); return null; }
  const undoGroups = setGroups([...definedGroups(), { name, pinned: false }], stamp(state.overview?.groupsAt));
  const undoRows = [target, dragged].map((r) => editRows(hostOfRow(r), [r.session], (x) => ({ ...x, group: name })));
  const undoOrder = order ? call('side.applyLocalOrder', order) : null;
  // The new section opens where the target is, its name ready to be typed
  // over while the hosts are still being told.
  const sec = call('side.groupSecOf', target, name) ?? name;
  expandGroup(sec);
  emit('render:side');
  let done;
  creating.set(name, new Promise((resolve) => { done = resolve; }));
  startInlineGroupRename(name, sec);
  try {
    const here = [target, dragged].filter((r) => hostOfRow(r) === main.slot).map((r) => r.session);
    takeAnswer(await api('/api/groups', { name, pinned: false, projects: [], sessions: here }, main.slot));
    for (const r of [target, dragged]) if (hostOfRow(r) !== main.slot) await api(sessionApi(r.session, 'group'), { group: name }, hostOfRow(r));
    if (order) await call('side.saveOrder', order);
    creating.delete(name);
    done(true);
    return name;
  } catch (e) {
    creating.delete(name);
    done(false);
    if (renamingGroup === name) endInline?.(false);
    // Each undo puts back only the copy its own change made: newest first.
    undoOrder?.();
    [...undoRows].reverse().forEach((u) => u());
    undoGroups();
    toast('无法新建分类', tooOld(e, main.slot));
    return null;
  }
}

// ---- header interactions ----------------------------------------------------

let renamingGroup = null;
let endInline = null;
export const groupRenaming = () => renamingGroup;

// `sec`: the section whose header takes the field; a group has one header
// per partition of the side bar.
export function startInlineGroupRename(name, sec = null) {
  if (name === UNGROUPED || name === PINNED_GROUP) return;
  const heads = [...($('list')?.querySelectorAll('.sec-head[data-group]') || [])].filter((el) => el.dataset.group === name);
  const head = heads.find((el) => el.dataset.sec === sec) || heads[0];
  const label = head?.querySelector('.sec-name');
  if (!label) return;
  renamingGroup = name;
  const input = document.createElement('input');
  Object.assign(input, { className: 'sec-rename', value: name, maxLength: 30 });
  input.setAttribute('aria-label', '重命名分类');
  let done = false;
  const end = (save) => {
    if (done) return;
    done = true;
    renamingGroup = null;
    endInline = null;
    const v = input.value;
    input.replaceWith(label);
    if (save) renameGroup(name, v);
    emit('render:side');
  };
  for (const t of ['pointerdown', 'click', 'dblclick']) input.addEventListener(t, (e) => e.stopPropagation());
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); end(true); } else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); end(false); }
  });
  input.addEventListener('blur', () => end(true));
  endInline = end;
  label.replaceWith(input);
  input.focus();
  input.select();
}

// The host a header stands under when the side bar is parted by host.
const hostOfSec = (sec) => {
  const m = /^part:host:(\d+)::/.exec(sec || '');
  return m ? Number(m[1]) : null;
};

// The group menu's entries, or null once the group is gone.
export function groupMenuItems(name, sec = null) {
  const g = definedGroups().find((x) => x.name === name);
  if (!g) return null;
  return [
    { label: '新建会话', act: 'new', run: () => call('create.openNewInGroup', name, hostOfSec(sec)) },
    // No inline field on phones: the keyboard would cover the list.
    { label: '重命名', act: 'rename', run: () => (narrow.matches ? call('groups.openRename', name) : startInlineGroupRename(name, sec)) },
    { label: '绑定文件夹', act: 'projects', hint: `${(g.projects || []).length} 个`, run: () => call('groups.openProjects', name) },
    { label: '排序管理', act: 'manage', run: () => call('groups.openManage') },
    'sep',
    { label: '删除分类', act: 'delete', danger: true, run: () => deleteGroup(name) },
  ];
}

// The menu does not stay behind when its header scrolls away.
export function closeGroupMenu() { if (popMenuOpen('group')) closePopMenu('group'); }

// A pop-up menu at a point; on phones the same entries in a sheet.
export function openGroupMenu(name, at, sec = null) {
  if (!defined(name)) return;
  if (narrow.matches) {
    openMenuSheet('group-menu', { title: name, items: () => groupMenuItems(name, sec) || '分类已不存在' });
    return;
  }
  openPopMenu({ id: 'group', x: at.x, y: at.y, label: '分类操作', items: groupMenuItems(name, sec) });
}
