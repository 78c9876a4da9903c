// The group sheets: a new group with bound folders, binding folders to a
// group, the order/delete list, and on phones renaming a group and filing a
// session. Folder names are what new sessions are matched by, so a folder is
// bound to one group at most.
import { on, provideAll } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { isClientOnline, pickShellFolder } from '../core/shell.js';
import { buildFolderPicker, canNativeFolder, nativeOpeningText } from '../create/picker.js';
import { closeSheet, openSheet, registerSheet, renderSheet, sheetKind } from '../sheets/sheet.js';
import { addGroup, cleanName, definedGroups, deleteGroup, renameGroup, reorderGroups, sessionGroupOf, setSessionGroup, updateGroup } from './groups.js';
import { openMenuSheet, openNameSheet } from '../sheets/pop.js';
import { hostOfRow, onlineHosts, rowOn, rows } from './side_local.js';
import { getActivePaneState } from '../core/state.js';
import { h, toast, why as reasonOf } from '../ui/ui.js';

const zh = new Intl.Collator('zh-CN');

// The last segment of a folder path (POSIX or Windows), '' when there is none.
export function folderName(path) {
  const parts = String(path ?? '').replace(/[\\/]+$/, '').split(/[\\/]/);
  const last = parts[parts.length - 1] || '';
  if (!last || last === '.' || last === '..' || /^[A-Za-z]:$/.test(last)) return '';
  return last;
}

// Every folder name the user may bind: sessions, hosts' recent folders, groups.
export function knownFolders(extra = []) {
  const set = new Set();
  const add = (v) => { const s = cleanName(v); if (s) set.add(s); };
  for (const r of rows()) add(r.project || folderName(r.folder));
  for (const e of hosts.authed()) for (const f of e.overview?.folders || []) add(f.project || f.name || folderName(f.path));
  for (const g of definedGroups()) for (const p of g.projects || []) add(p);
  for (const x of extra) add(x);
  return [...set].sort(zh.compare);
}

// The group a folder is bound to, other than `self`.
const boundTo = (folder, self) => definedGroups().find((g) => g.name !== self && (g.projects || []).includes(folder))?.name || '';

// The host a folder is picked on: the given one, the focused session's, the main, else any up.
function pickHost(slot) {
  const up = (s) => s != null && hosts.get(s)?.up && !hosts.get(s)?.denied;
  const focused = getActivePaneState()?.current ? hosts.at(getActivePaneState().current) : null;
  for (const s of [slot, focused, hosts.mainSlot()]) if (up(s)) return s;
  return onlineHosts()[0]?.slot ?? null;
}

// Shared state of one folder-choosing sheet: the selection, added names,
// and whether it shows a host's folder browser.
function folderChooser(st, { self = '', onNamed } = {}) {
  // One folder browser per visit: it keeps its own place and draws itself.
  let shown = null;
  const rowsOf = () => knownFolders(st.added).map((f) => {
    const on = st.picked.has(f);
    const other = boundTo(f, self);
    return h('button', { class: `gs-folder${on ? ' on' : ''}`, type: 'button', role: 'checkbox', 'aria-checked': String(on),
      dataset: { folder: f }, title: other ? (on ? `将改绑自「${other}」` : `已绑「${other}」`) : null,
      onclick: () => {
        if (on) st.picked.delete(f); else { st.picked.add(f); onNamed?.(f); }
        renderSheet();
      } },
    h('span', { class: 'gs-check' }, on ? '✓' : ''), h('span', { class: 'gs-name' }, f), other ? h('small', { class: 'gs-bound' }, `# ${other}`) : null);
  });
  const take = (path) => {
    const name = cleanName(folderName(path));
    if (!name) { toast('无法识别文件夹名', '请选择具体的项目文件夹'); return; }
    if (!st.added.includes(name)) st.added.push(name);
    st.picked.add(name);
    onNamed?.(name);
    st.browse = null;
    shown = null;
    renderSheet();
    requestAnimationFrame(() => document.querySelector(`#sheetCard .gs-folder[data-folder="${CSS.escape(name)}"]`)?.scrollIntoView({ block: 'nearest' }));
  };
  const otherRow = () => {
    const slot = pickHost(st.slot);
    const off = slot == null;
    const why = !isClientOnline() ? '无网络连接' : '电脑已离线';
    const browse = () => { st.browse = slot; shown = null; renderSheet(); };
    return h('button', { class: 'gs-folder other', type: 'button', 'aria-disabled': off ? 'true' : null,
      title: off ? `${why}，暂无法选择文件夹` : null, dataset: { act: 'other-folder' }, disabled: !!st.opening,
      onclick: async () => {
        if (off) { toast(why, why === '无网络连接' ? '请等待网络恢复后再选择文件夹' : '请等待电脑恢复连接后再选择文件夹'); return; }
        if (!canNativeFolder(slot)) { browse(); return; }
        // The shell's dialog; a sheet closed meanwhile takes nothing from it.
        const mine = (st.opening = (st.opening || 0) + 1);
        renderSheet();
        let picked = null;
        try {
          picked = await pickShellFolder('');
        } catch (e) {
          if (st.opening !== mine) return;
          st.opening = 0;
          toast('无法打开系统选择窗口', reasonOf(e));
          browse();
          return;
        }
        if (st.opening !== mine) return;
        st.opening = 0;
        if (picked) take(picked); else renderSheet();
      } }, off ? why : st.opening ? nativeOpeningText() : '选择其他文件夹');
  };
  const browser = () => {
    if (shown?.slot !== st.browse) shown = { slot: st.browse, el: buildFolderPicker({ slot: st.browse, start: 'browse', onPick: take, onClose: () => { st.browse = null; renderSheet(); } }) };
    return shown.el;
  };
  return { rowsOf, otherRow, browser };
}

const buttons = (...list) => h('div', { class: 'sheet-buttons' }, ...list);
const cancel = () => h('button', { class: 'sheet-btn', type: 'button', dataset: { act: 'cancel' }, onclick: () => closeSheet() }, '取消');

// "新建分类": a name and optional folders; `then(name, slot)` runs once created.
export function openGroupNewSheet({ slot = null, session = null, then = null } = {}) {
  const st = { name: '', typed: false, picked: new Set(), added: [], slot: slot ?? session?.host ?? null, browse: null, busy: false };
  const chooser = folderChooser(st, { onNamed: (f) => { if (!st.typed) st.name = f.slice(0, 30); } });
  const create = async () => {
    if (st.busy || !cleanName(st.name)) return;
    st.busy = true;
    renderSheet();
    const projects = [...st.picked];
    const name = await addGroup(st.name, { slot: st.slot, session, projects });
    st.busy = false;
    if (!name) { renderSheet(); return; }
    // A folder moves from the group that held it.
    for (const g of definedGroups()) if (g.name !== name && (g.projects || []).some((p) => st.picked.has(p))) {
      await updateGroup(g.name, { projects: g.projects.filter((p) => !st.picked.has(p)) });
    }
    if (sheetKind() === 'group-new') closeSheet();
    then?.(name, st.slot);
  };
  registerSheet('group-new', {
    back() { return st.browse != null ? () => { st.browse = null; renderSheet(); } : null; },
    backTitle: '返回新建分类',
    body() {
      if (st.browse != null) return chooser.browser();
      const ok = !!cleanName(st.name);
      return [
        h('label', { class: 'sheet-field' }, h('span', null, '分类名称'),
          h('input', { class: 'gs-input', type: 'text', maxLength: 30, placeholder: '输入分类名称', value: st.name,
            oninput: (e) => { st.name = e.target.value; st.typed = !!e.target.value; renderSheet(); },
            // Enter in the name creates the group, as the button does.
            onkeydown: (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); create(); } } })),
        h('div', { class: 'gs-section' }, h('b', null, '绑定文件夹'), h('small', null, '可选')),
        h('div', { class: 'gs-folders' }, chooser.rowsOf(), chooser.otherRow()),
        buttons(cancel(), h('button', { class: 'sheet-btn primary', type: 'button', dataset: { act: 'create' }, disabled: !ok || st.busy,
          onclick: create }, st.busy ? '正在创建' : '创建')),
      ];
    },
    onClose() { st.browse = null; st.opening = -1; },
  });
  openSheet('group-new');
  document.querySelector('#sheetCard .gs-input')?.focus();
}

// "绑定文件夹" of one group.
export function openGroupProjectsSheet(name) {
  const g0 = definedGroups().find((g) => g.name === name);
  const st = { picked: new Set(g0?.projects || []), added: [], slot: null, browse: null, busy: false, typed: '' };
  const chooser = folderChooser(st, { self: name });
  registerSheet('group-projects', {
    back() { return st.browse != null ? () => { st.browse = null; renderSheet(); } : null; },
    backTitle: '返回绑定文件夹',
    body() {
      if (!definedGroups().some((g) => g.name === name)) return h('p', { class: 'sheet-text' }, '分类已不存在');
      if (st.browse != null) return chooser.browser();
      return [
        h('p', { class: 'sheet-note' }, `所选文件夹下的新会话将自动归入「${name}」`),
        h('div', { class: 'gs-folders' }, chooser.rowsOf(), chooser.otherRow()),
        h('input', { class: 'gs-input', type: 'text', placeholder: '手动输入文件夹名', value: st.typed,
          oninput: (e) => { st.typed = e.target.value; } }),
        buttons(cancel(), h('button', { class: 'sheet-btn primary', type: 'button', dataset: { act: 'save' }, disabled: st.busy,
          onclick: async () => {
            const typed = cleanName(st.typed);
            if (typed) st.picked.add(typed);
            st.busy = true;
            renderSheet();
            const good = await updateGroup(name, { projects: [...st.picked] });
            st.busy = false;
            if (good && sheetKind() === 'group-projects') closeSheet(); else renderSheet();
          } }, st.busy ? '正在保存' : '保存')),
      ];
    },
    onClose() { st.browse = null; st.opening = -1; },
  });
  openSheet('group-projects');
}

// "排序管理": move groups up and down, delete them.
export function openGroupManageSheet() {
  registerSheet('group-manage', {
    title: '排序管理',
    body() {
      const list = definedGroups();
      const names = list.map((g) => g.name);
      const swap = (i, j) => { [names[i], names[j]] = [names[j], names[i]]; reorderGroups(names).then(() => renderSheet()); renderSheet(); };
      return [
        list.length ? h('div', { class: 'gs-manage' }, list.map((g, i) => h('div', { class: 'gs-manage-row', dataset: { group: g.name } },
          h('span', { class: 'gs-lead' }, '#'), h('span', { class: 'gs-name' }, g.name),
          h('button', { class: 'sheet-btn small', type: 'button', dataset: { act: 'up' }, disabled: i === 0, onclick: () => swap(i, i - 1) }, '上移'),
          h('button', { class: 'sheet-btn small', type: 'button', dataset: { act: 'down' }, disabled: i === list.length - 1, onclick: () => swap(i, i + 1) }, '下移'),
          h('button', { class: 'sheet-btn small danger', type: 'button', dataset: { act: 'delete' },
            onclick: () => deleteGroup(g.name).then(() => renderSheet()) }, '删除分类'))))
          : h('div', { class: 'gs-empty' }, h('b', null, '暂无分类'), h('span', null, '新建分类后可在这里调整顺序')),
        buttons(h('button', { class: 'sheet-btn', type: 'button', dataset: { act: 'new' }, onclick: () => openGroupNewSheet({ then: () => openGroupManageSheet() }) }, '新建分类'),
          h('button', { class: 'sheet-btn primary', type: 'button', dataset: { act: 'done' }, onclick: () => closeSheet() }, '完成')),
      ];
    },
  });
  openSheet('group-manage');
}

// "重命名分类" on phones.
export function openGroupRenameSheet(name) {
  openNameSheet('group-rename', { label: '分类名称', value: name, max: 30, clean: cleanName, current: () => name,
    present: () => definedGroups().some((g) => g.name === name), gone: '分类已不存在', save: (to) => renameGroup(name, to) });
}

// "移到分类" of one session on phones: its row is looked up on every redraw.
export function openGroupPickSheet(r) {
  const id = r.session;
  const slot = hostOfRow(r);
  openMenuSheet('group-pick', {
    items() {
      const row = rowOn(id, slot);
      if (!row) return '会话已不在目录里';
      const current = sessionGroupOf(row);
      const groups = definedGroups().map((g) => ({ label: `# ${g.name}`, act: 'pick', check: g.name === current,
        run: g.name === current ? null : () => setSessionGroup(row, g.name) }));
      return [...groups, groups.length ? 'sep' : null,
        current ? { label: '移出分类', act: 'ungroup', run: () => setSessionGroup(row, '') } : null,
        { label: '新建分类', act: 'new-group', run: () => openGroupNewSheet({ slot, session: row }) }];
    },
  });
}

// A sheet about a group or a session shows when its subject goes away. (Not
// the folder sheets: a redraw would move their folder browser and its focus.)
const LIVE_KINDS = new Set(['group-menu', 'group-pick', 'group-rename']);
on('render:side', () => { if (LIVE_KINDS.has(sheetKind())) renderSheet(); });

provideAll({
  'groups.openRename': (name) => openGroupRenameSheet(name),
  'groups.openPick': (r) => openGroupPickSheet(r),
  'groups.openNew': (opts) => openGroupNewSheet(opts),
  'groups.openProjects': (name) => openGroupProjectsSheet(name),
  'groups.openManage': () => openGroupManageSheet(),
});
