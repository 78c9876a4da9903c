// A session row's sheets on phones, where a pop-up menu's sub-menus would run
// off the screen: hanging the session under another one ("move") and renaming
// it (also from a tap on the pane's title). Both look the row up on every
// redraw, so a session that went away meanwhile says so.
import { emit, on, provideAll } from '../core/bus.js';
import { isWindowsShell } from '../core/shell.js';
import { folderName } from './group_sheets.js';
import { paneFromElement } from '../panes/pane_dom.js';
import { canRename, cleanTitle, kidsOf, moveSession, parentsFor, renameInPlace, saveTitle } from './rowops.js';
import { openNameSheet } from '../sheets/pop.js';
import { closeSheet, openSheet, registerSheet, renderSheet, sheetKind } from '../sheets/sheet.js';
import { hostOfRow, rowById, rowOn } from './side_local.js';
import { h, narrow } from '../ui/ui.js';

const SEARCH_FROM = 9; // candidates before the list gets a search field
const GONE = '会话已不在目录里';
const titleOf = (r) => r.title || '未命名会话';
const folderOf = (r) => r.project || folderName(r.folder);
const gone = () => h('p', { class: 'sheet-text sheet-gone' }, GONE);

// Candidates whose title or folder holds every word of `q`.
export function matchParents(list, q) {
  const words = String(q ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return list;
  return list.filter((x) => {
    const hay = `${x.title || ''}\n${x.folder || ''}\n${x.project || ''}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

// "移到": top level (for a sub-session) or one of the candidates.
export function openMoveSheet(r0) {
  const id = r0.session;
  const slot = hostOfRow(r0);
  const st = { q: '' };
  const pick = (r, parent) => { closeSheet(); if ((r.parent || '') !== parent) moveSession(r, parent); };
  const entry = (r, x) => {
    const n = kidsOf(x).length;
    const on = r.parent === x.session;
    return h('button', { class: `sheet-item move-item${on ? ' on' : ''}`, type: 'button', role: 'menuitem', dataset: { act: 'parent', sid: x.session },
      onclick: () => pick(r, x.session) },
    h('span', { class: 'pop-check' }, on ? '✓' : ''),
    h('span', { class: 'move-text' }, h('span', { class: 'pop-label' }, titleOf(x)),
      h('small', { class: 'move-meta' }, [folderOf(x), n ? `${n} 个子会话` : ''].filter(Boolean).join(' · ') || null)));
  };
  registerSheet('move', {
    body() {
      const r = rowOn(id, slot);
      if (!r) return gone();
      const cands = parentsFor(r);
      const shown = matchParents(cands, st.q);
      const top = r.parent ? h('button', { class: 'sheet-item', type: 'button', role: 'menuitem', dataset: { act: 'top' }, onclick: () => pick(r, '') },
        h('span', { class: 'pop-check' }), h('span', { class: 'move-text' }, h('span', { class: 'pop-label' }, '顶层'), h('small', { class: 'move-meta' }, '不挂在别的会话下面'))) : null;
      let list;
      if (!cands.length) list = top ? null : h('p', { class: 'sheet-text sheet-gone' }, '没有可以挂到的会话');
      else if (!shown.length) list = h('p', { class: 'sheet-text sheet-gone' }, '没有匹配的会话');
      else list = shown.map((x) => entry(r, x));
      return [
        h('p', { class: 'sheet-text' }, `把「${titleOf(r)}」挂到哪个会话下面`),
        cands.length >= SEARCH_FROM ? h('input', { class: 'move-search', type: 'search', placeholder: '搜索会话名或文件夹', 'aria-label': '搜索会话名或文件夹',
          value: st.q, oninput: (e) => { st.q = e.target.value; renderSheet(); } }) : null,
        h('div', { class: 'sheet-menu', role: 'menu' }, top, list),
      ];
    },
  });
  openSheet('move');
}

// "重命名会话": unchanged or empty is not sent.
export function openRenameSheet(r0) {
  if (!canRename(r0)) return;
  const id = r0.session;
  const slot = hostOfRow(r0);
  openNameSheet('rename', { label: '会话名称', value: r0.title || '', max: 60, placeholder: '输入会话名称', clean: cleanTitle,
    current: () => rowOn(id, slot)?.title, present: () => !!rowOn(id, slot), gone: GONE, save: (to) => saveTitle(rowOn(id, slot), to) });
}

// A pane's title renames its session: on phones a tap opens the sheet, on
// wide screens a double click edits it in place, as a row's does.
export function wireRowSheets() {
  const renamable = (el) => {
    const st = paneFromElement(el)?.state;
    if (!st?.current || st.agent) return null;
    const r = rowById(st.current);
    return r && !r.archived && canRename(r) ? r : null;
  };
  document.addEventListener('click', (e) => {
    if (!narrow.matches) return;
    const title = e.target.closest?.('.bar-title');
    const r = title && renamable(title);
    if (r) openRenameSheet(r);
  });
  // In the Windows shell's title bar a double press maximizes the window.
  document.addEventListener('dblclick', (e) => {
    if (narrow.matches || isWindowsShell()) return;
    const label = e.target.closest?.('.bar-title .title');
    const r = label && renamable(label);
    if (!r) return;
    e.preventDefault();
    renameInPlace(r, label, { className: 'title-rename', ended: () => emit('render:header') });
  });
}

const LIVE_KINDS = new Set(['row-menu', 'move', 'rename']);
on('render:side', () => { if (LIVE_KINDS.has(sheetKind())) renderSheet(); });

provideAll({
  'rowops.openMove': (r) => openMoveSheet(r),
  'rowops.openRenameSheet': (r) => openRenameSheet(r),
});
