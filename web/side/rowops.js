// What the user can do to a session from the side bar: pin, rename, open in
// another pane or window, file into a group, hang under another session,
// archive (with undo) and delete. Every change shows at once and is put back
// when the service refuses it.
import { call, emit, provideAll } from '../core/bus.js';
import { definedGroups, sessionGroupOf, setSessionGroup } from './groups.js';
import { api, sessionApi } from '../core/net.js';
import { openArchivedSession, shelveArchived } from './archive.js';
import { confirmCard, openMenuSheet, openPopMenu } from '../sheets/pop.js';
import { dropRows, editRows, hostOfRow, rowOn, rows, stamp } from './side_local.js';
import { dropThreadCache } from '../thread/thread_cache.js';
import { $, h, narrow, notice, setMenu, tip, toast, why } from '../ui/ui.js';

export const archiving = new Set();
export const deleting = new Set();
let renamingId = null;
export const renaming = () => renamingId;

export const kidsOf = (r) => rows().filter((k) => k.parent && k.parent === r.session && k.host === r.host);
const titleOf = (r) => r.title || '未命名会话';
export const isListed = (r) => !!r?.session && !String(r.key || '').startsWith('live:');
const leaving = (r) => archiving.has(r.session) || deleting.has(r.session);

// At most 60 UTF-16 units, as the host counts them; a pair is never cut in two.
export const cleanTitle = (s) => String(s ?? '').replace(/[\r\n\t]+/g, ' ').replace(/[\u0000-\u001f\u007f]/g, '').trim().slice(0, 60)
  .replace(/[\ud800-\udbff]$/, '');

// Why the session cannot be archived now, or ''.
export function archiveBlock(r, kids = kidsOf(r)) {
  for (const [x, subject] of [[r, '会话'], ...kids.map((k) => [k, `子会话「${titleOf(k)}」`])]) {
    if (x.live && x.status === 'waiting') return `${subject}待确认，请先处理确认项`;
    if (x.compacting) return `${subject}压缩中，请等待压缩完成后再归档`;
    if (x.live && x.status === 'busy') return `${subject}进行中，请等待回复完成后再归档`;
  }
  return '';
}
export function deleteBlock(r, kids = kidsOf(r)) {
  if (leaving(r)) return '会话正在处理中';
  if (r.live && r.status === 'busy') return '会话正在进行中，请先停止后再删除';
  if (r.live && r.status === 'waiting') return '会话待确认，请先处理确认项后再删除';
  for (const k of kids) {
    if (k.live && k.status === 'busy') return `子会话「${titleOf(k)}」正在进行中，请先停止后再删除`;
    if (k.live && k.status === 'waiting') return `子会话「${titleOf(k)}」待确认，请先处理确认项后再删除`;
  }
  return '';
}
export const canRename = (r) => isListed(r) && !leaving(r);

// ---- pin --------------------------------------------------------------------
export async function togglePin(r) {
  const to = !r.pinned;
  const slot = hostOfRow(r);
  const undo = editRows(slot, [r.session], (x) => ({ ...x, pinned: to }));
  try {
    const res = await api(sessionApi(r.session, 'pin'), { pinned: to }, slot);
    if (Array.isArray(res?.order)) call('side.applyLocalOrder', res.order, res.orderAt);
    tip(to ? '已置顶' : '已取消置顶', 'pin');
    return true;
  } catch (e) {
    undo();
    toast(to ? '无法置顶会话' : '无法取消置顶', why(e));
    return false;
  }
}

// ---- rename -----------------------------------------------------------------
export async function saveTitle(r, raw) {
  const title = cleanTitle(raw);
  if (!title || title === r.title) return false;
  const slot = hostOfRow(r);
  const undo = editRows(slot, [r.session], (x) => ({ ...x, title }));
  try {
    await api(sessionApi(r.session, 'rename'), { title }, slot);
    return true;
  } catch (e) {
    undo();
    toast('无法重命名会话', why(e));
    return false;
  }
}

// Puts an input for the session's title in the place of `label`; Enter or
// leaving saves, Escape cancels. `ended` runs once the label is back.
export function renameInPlace(r, label, { className = 'row-rename', ended = () => {} } = {}) {
  const input = document.createElement('input');
  Object.assign(input, { className, value: r.title || '', maxLength: 60 });
  input.setAttribute('aria-label', '重命名会话');
  let done = false;
  const end = (save) => {
    if (done) return;
    done = true;
    const v = input.value;
    input.replaceWith(label);
    ended();
    if (save) saveTitle(r, v);
    emit('render:side');
  };
  for (const t of ['pointerdown', 'click', 'dblclick']) input.addEventListener(t, (e) => e.stopPropagation());
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') { e.preventDefault(); end(true); } else if (e.key === 'Escape') { e.preventDefault(); end(false); }
  });
  input.addEventListener('blur', () => end(true));
  label.replaceWith(input);
  input.focus();
  input.select();
}

// Replaces the row's title by an input.
export function openRename(r) {
  if (!canRename(r)) return;
  const row = [...($('list')?.querySelectorAll('.row') || [])].find((el) => el.dataset.sid === r.session && el.dataset.host === String(r.host ?? ''));
  const label = row?.querySelector('.row-title');
  if (!label) return;
  renamingId = r.session;
  renameInPlace(r, label, { ended: () => { renamingId = null; } });
}

// ---- archive and delete ---------------------------------------------------------
export async function archiveSession(r) {
  const why0 = archiveBlock(r);
  if (why0) { toast('无法归档会话', why0); return false; }
  const slot = hostOfRow(r);
  const family = [r.session, ...kidsOf(r).map((k) => k.session)];
  family.forEach((id) => archiving.add(id));
  emit('render:side');
  try {
    const res = await api(sessionApi(r.session, 'archive'), { later: true }, slot);
    dropRows(slot, family);
    // An archived conversation is read afresh from its host, never from this device's copy.
    family.forEach((id) => dropThreadCache(slot, id));
    call('archive.onArchived', r);
    const n = Number(res?.kids) || 0;
    notice('archive', `已归档「${titleOf(r)}」${n ? `和 ${n} 个子会话` : ''}`, { label: '撤销', run: () => unarchiveSession(r) });
    return true;
  } catch (e) {
    toast('无法归档会话', why(e));
    return false;
  } finally {
    family.forEach((id) => archiving.delete(id));
    emit('render:side');
  }
}

export async function unarchiveSession(r) {
  try {
    await api(sessionApi(r.session, 'unarchive'), {}, hostOfRow(r));
    call('archive.onUnarchived', r);
    return true;
  } catch (e) {
    toast('无法恢复会话', why(e));
    return false;
  }
}

export async function confirmDelete(r, { archived = false } = {}) {
  const kids = archived ? [] : kidsOf(r);
  const block = archived ? '' : deleteBlock(r, kids);
  if (block) { toast('无法删除会话', block); return false; }
  const n = archived ? Number(call('archive.kidsCount', r) || 0) : kids.length;
  const slot = hostOfRow(r);
  let answer = null;
  const ok = await confirmCard({
    kind: 'delete-session', title: '删除会话', danger: true, ok: '删除', busy: '正在删除',
    text: `确定从 Vesk 中彻底删除会话「${titleOf(r)}」吗？${n ? `将连同其下 ${n} 个子会话一并删除。` : ''}`,
    note: '本机对话记录将移入系统废纸篓，不影响项目代码，可在废纸篓中找回。',
    run: async () => {
      deleting.add(r.session);
      try {
        answer = await api(sessionApi(r.session, 'delete'), {}, slot);
        return true;
      } catch (e) {
        toast('无法删除会话', why(e));
        return false;
      } finally {
        deleting.delete(r.session);
      }
    },
  });
  if (!ok) return false;
  const ids = [r.session, ...kids.map((k) => k.session)];
  dropRows(slot, ids);
  call('archive.onDeleted', r);
  call('split.onSessionsDeleted', ids);
  tip(answer?.trashed ? '已移入废纸篓' : '已从 Vesk 删除', 'trash');
  return true;
}

// ---- moving under another session -------------------------------------------
export async function moveSession(r, parent, { group, order } = {}) {
  const slot = hostOfRow(r);
  // Under a parent, the row's own sub-sessions follow it (one level only).
  const ids = parent ? [r.session, ...kidsOf(r).map((k) => k.session)] : [r.session];
  // The rows slide to their new places, and back when the host refuses.
  call('side.move');
  const undo = editRows(slot, ids, (x) => ({ ...x, parent: parent || '', pinned: parent ? false : x.pinned, group: group ?? x.group }));
  try {
    await api(sessionApi(r.session, 'move'), { parent: parent || '', ...(group != null ? { group } : {}) }, slot);
    if (order) await call('side.saveOrder', order);
    return true;
  } catch (e) {
    call('side.move');
    undo();
    toast('无法移动会话', why(e));
    return false;
  }
}
// Top-level sessions of the same host the row may hang under.
export const parentsFor = (r, list = rows()) => list.filter((x) => !x.parent && x.session && x.session !== r.session && x.host === r.host && isListed(x));

// ---- menus ----------------------------------------------------------------------
// `ready` runs before the session opens (an archived one goes on the shelf first).
function openGroupItems(r, ready = () => {}) {
  const items = [];
  const canSplit = call('split.canSplit') && !(call('split.visibleSlots') || []).includes(r.session);
  if (canSplit) {
    const dir = (d, label) => ({ label, act: `open-${d}`, disabled: call('split.canDir', d) === false, run: () => { ready(); call('split.openDirection', r.session, d); } });
    // A session the window hid in a pane that no longer fits can leave the layout from here.
    const kept = call('split.hiddenSlotOf', r.session) ?? -1;
    const close = kept >= 0 ? [{ label: '关闭此分栏', act: 'close-pane', run: () => call('split.closeSlot', kept) }] : [];
    items.push({ label: '在分栏打开', act: 'split', sub: [dir('left', '在左侧打开'), dir('right', '在右侧打开'), dir('top', '在上方打开'), dir('bottom', '在下方打开'), ...close] });
  }
  items.push({ label: '在新窗口打开', act: 'window', run: () => call('split.openWindow', r.session) });
  return items;
}

export function rowActions(r) {
  // Phones rename and pick a parent in sheets.
  const rename = () => (narrow.matches ? call('rowops.openRenameSheet', r) : openRename(r));
  const groups = definedGroups();
  const current = sessionGroupOf(r);
  const block = archiveBlock(r);
  if (r.parent) {
    return [...openGroupItems(r), 'sep',
      { label: '重命名', act: 'rename', disabled: !canRename(r), run: rename },
      // Every candidate, with a search past 8: the "移到" sheet on every screen.
      { label: '移到', act: 'move', run: () => call('rowops.openMove', r) },
      'sep',
      { label: '归档', act: 'archive', disabled: !!block, title: block || null, run: () => archiveSession(r) },
      { label: '删除', act: 'delete', danger: true, run: () => confirmDelete(r) }];
  }
  const parents = parentsFor(r);
  return [...openGroupItems(r), 'sep',
    { label: r.pinned ? '取消置顶' : '置顶', act: 'pin', run: () => togglePin(r) },
    { label: '重命名', act: 'rename', disabled: !canRename(r), run: rename },
    { label: '新建子会话', act: 'kid', run: () => call('create.openNewSubsession', r) },
    'sep',
    // A sub-menu would leave a phone's screen: the phone picks in a sheet.
    narrow.matches ? { label: '移到分类', act: 'group', run: () => call('groups.openPick', r) } : { label: '移到分类', act: 'group', sub: [
      ...groups.map((g) => ({ label: `# ${g.name}`, check: g.name === current, run: () => g.name !== current && setSessionGroup(r, g.name) })),
      current ? { label: '移出分类', act: 'ungroup', run: () => setSessionGroup(r, '') } : null,
      { label: '新建分类', act: 'new-group', run: () => call('groups.openNew', { slot: hostOfRow(r), session: r }) },
    ].filter(Boolean) },
    { label: '成为子会话', act: 'nest', disabled: !parents.length, run: () => call('rowops.openMove', r) },
    'sep',
    { label: '归档', act: 'archive', disabled: !!block, title: block || null, run: () => archiveSession(r) },
    { label: '删除', act: 'delete', danger: true, run: () => confirmDelete(r) }];
}

export function archivedRowActions(entry) {
  return [...openGroupItems(entry, () => shelveArchived(entry)), 'sep',
    { label: '恢复', act: 'restore', run: () => call('archive.restore', entry, true) },
    { label: '删除', act: 'delete', danger: true, run: () => confirmDelete(entry, { archived: true }) }];
}

// On phones a sheet titled with the session, looked up on every redraw.
export function openRowMenu(r, at) {
  if (narrow.matches) {
    const slot = hostOfRow(r);
    openMenuSheet('row-menu', { title: titleOf(r), items: () => {
      const x = rowOn(r.session, slot);
      return x ? rowActions(x) : '会话已不在目录里';
    } });
    return;
  }
  openPopMenu({ id: 'row', x: at.x, y: at.y, label: '会话操作', items: rowActions(r) });
}
// On phones a sheet: view, restore or delete.
export function openArchivedMenu(entry, at) {
  if (narrow.matches) {
    openMenuSheet('archived-menu', { items: () => [
      { label: '查看对话', act: 'view', run: () => { setMenu(false); openArchivedSession(entry); } },
      { label: '恢复', act: 'restore', run: () => call('archive.restore', entry, true) },
      { label: '删除', act: 'delete', danger: true, run: () => confirmDelete(entry, { archived: true }) }] });
    return;
  }
  openPopMenu({ id: 'archived', x: at.x, y: at.y, label: '已归档会话', items: archivedRowActions(entry) });
}


// ---- swipe (phones) ---------------------------------------------------------------
// A row dragged left by a finger slides over pin, more and archive buttons.
export const SWIPE_W = 192;
// A sub-session cannot be pinned: two buttons, as wide each as the three are.
export const swipeWidth = (r) => (r?.parent ? (SWIPE_W * 2) / 3 : SWIPE_W);
export let swipe = null; // { id, el, dx, open, pressed }
let swipedAt = 0;
export const swipeSwallow = () => Date.now() - swipedAt < 600;

function swipeActs(r) {
  const block = archiveBlock(r);
  const run = (fn) => (e) => { e.stopPropagation(); closeSwipe(); fn(); };
  return h('div', { class: 'swipe-acts', style: `width: ${swipeWidth(r)}px` },
    r.parent ? null : h('button', { class: 'swipe-act pin', type: 'button', onclick: run(() => togglePin(r)) }, r.pinned ? '取消置顶' : '置顶'),
    h('button', { class: 'swipe-act more', type: 'button', onclick: (e) => { const b = e.currentTarget.getBoundingClientRect(); run(() => openRowMenu(r, { x: b.left, y: b.bottom }))(e); } }, '更多'),
    h('button', { class: `swipe-act archive${block ? ' blocked' : ''}`, type: 'button', title: block || '归档',
      onclick: (e) => { e.stopPropagation(); if (block) { tip(block); return; } closeSwipe(); archiveSession(r); } }, '归档'));
}

function place(el, dx, animate) {
  el.classList.toggle('swipe-anim', !!animate);
  el.style.transform = dx ? `translateX(${dx}px)` : '';
}

export function closeSwipe() {
  if (!swipe) return;
  const { el } = swipe;
  swipe = null;
  place(el, 0, true);
  el.classList.remove('swiped');
  el.querySelector(':scope > .swipe-acts')?.remove();
  emit('render:side');
}

export function showSwipe(el, r, dx = -swipeWidth(r), pressed = false) {
  if (swipe && swipe.el !== el) closeSwipe();
  if (!el.querySelector(':scope > .swipe-acts')) el.append(swipeActs(r));
  el.classList.add('swiped');
  swipe = { id: r.session, el, dx, open: !pressed && dx <= -swipeWidth(r), pressed };
  place(el, dx, !pressed);
}

// `rowOf(el)` finds the row record of a list element; sub-session rows swipe too.
// A row lifted for dragging is no longer a swipe.
let stopPress = () => {};
export const cancelSwipePress = () => stopPress();

export function wireSwipe(list, rowOf) {
  let start = null;
  stopPress = () => { start = null; };
  list.addEventListener('pointerdown', (e) => {
    if (e.pointerType !== 'touch') return;
    const el = e.target.closest('.session-row, .kid-row');
    if (swipe && swipe.el !== el) closeSwipe();
    if (!el || e.target.closest('.swipe-acts')) return;
    start = { el, x: e.clientX, y: e.clientY, base: swipe?.el === el ? swipe.dx : 0, id: e.pointerId, moving: false };
  });
  list.addEventListener('pointermove', (e) => {
    if (!start || e.pointerId !== start.id) return;
    const dx = e.clientX - start.x;
    const dy = e.clientY - start.y;
    if (!start.moving) {
      if (Math.abs(dy) > 8 && Math.abs(dy) > Math.abs(dx)) { start = null; return; } // a scroll
      if (Math.abs(dx) < 8) return;
      start.moving = true;
      start.el.setPointerCapture?.(e.pointerId);
    }
    const r = rowOf(start.el);
    if (!r) return;
    let to = Math.min(0, start.base + dx);
    // Beyond the buttons the pull gets harder.
    const w = swipeWidth(r);
    if (to < -w) to = -w - (-w - to) / 3;
    showSwipe(start.el, r, to, true);
  });
  const end = (e) => {
    if (!start || e.pointerId !== start.id) return;
    const s = start;
    start = null;
    if (!s.moving || !swipe || swipe.el !== s.el) return;
    swipedAt = Date.now();
    const r = rowOf(s.el);
    if (r && swipe.dx < -swipeWidth(r) / 3) showSwipe(s.el, r); else closeSwipe();
  };
  list.addEventListener('pointerup', end);
  list.addEventListener('pointercancel', end);
  // The browser must not take a row's sideways pull as a scroll of its own:
  // its fling would swallow the next tap (on the revealed buttons).
  list.addEventListener('touchmove', (e) => { if (start?.moving && e.cancelable) e.preventDefault(); }, { passive: false });
  document.addEventListener('pointerdown', (e) => { if (swipe && !list.contains(e.target)) closeSwipe(); }, true);
}

provideAll({
  'rowops.confirmDelete': confirmDelete,
  'rowops.openArchivedMenu': openArchivedMenu,
});
