// Dragging side-bar rows: before or after another row to reorder, onto a group
// header to file it, onto the middle of a row to nest it there or (for an
// ungrouped row) to make a new group of both. A group's own header dragged
// before or after another's reorders the groups. A mouse drags after a few
// pixels; a finger first holds the row still, so that a moving finger still
// scrolls the list or swipes the row.
import { call, emit } from '../core/bus.js';
import { clickGuard } from '../ui/click_guard.js';
import { PINNED_GROUP, UNGROUPED, definedGroups, expandGroup, mergeIntoNewGroup, reorderGroups, sessionGroupOf, setSessionGroup } from './groups.js';
import { dropZone } from './drop_zone.js';
import { clampPinSlot, reorderIds } from './order.js';
import { cancelSwipePress, moveSession, openRowMenu } from './rowops.js';
import { state } from '../core/state.js';
import { h } from '../ui/ui.js';

let ctx = null;
let cur = null;
let kept = null;
let guard = null;

const MOUSE_SLOP = 4;
const HOLD_MS = 500;
const HOLD_SLOP = 8;
const EDGE = 40;
const LIFT = 36;

export const busy = () => !!cur?.live;
export const keptId = () => cur?.row?.session || kept;
export const unkeep = () => { kept = null; };
export const swallowClick = () => !!guard?.swallowing();

export function setup(c) {
  ctx = c;
  c.list.addEventListener('pointerdown', down);
  // A lifted finger owns the press: no page scroll, no browser menu.
  c.list.addEventListener('touchmove', (e) => { if (cur?.touch && cur.live && e.cancelable) e.preventDefault(); }, { passive: false });
  // The release's click may land on what the drop opened (a sheet's backdrop);
  // a moved finger gets no click, and a lifted one no browser menu.
  guard = clickGuard({ pressing: () => !!cur, menu: () => !!cur?.touch });
}

function down(e) {
  const touch = e.pointerType === 'touch';
  if (e.button !== 0 || cur || (touch && !e.isPrimary)) return;
  // A held finger on a group's header opens its menu instead.
  const head = !touch && e.target.closest('.sec-head.group[data-group]');
  if (head) {
    if (e.target.closest('button, input')) return;
    cur = { el: head, group: head.dataset.group, id: e.pointerId, touch, x: e.clientX, y: e.clientY, at: { x: e.clientX, y: e.clientY }, live: false, moved: false, target: null, zone: null, ghost: null, scrollFrame: 0 };
    addEventListener('pointermove', move);
    addEventListener('pointerup', up);
    addEventListener('pointercancel', cancel);
    addEventListener('keydown', key);
    return;
  }
  const el = e.target.closest('.row');
  if (!el || el.dataset.archived || e.target.closest('button, input')) return;
  const row = ctx.rowOf(el);
  if (!row?.session) return;
  cur = { el, row, id: e.pointerId, touch, x: e.clientX, y: e.clientY, at: { x: e.clientX, y: e.clientY }, live: false, moved: false, target: null, zone: null, ghost: null, openTimer: 0, holdTimer: 0, scrollFrame: 0, hoverGroup: null };
  if (touch) cur.holdTimer = setTimeout(() => { if (cur && !cur.live) { cancelSwipePress(); lift(); place(); } }, HOLD_MS);
  addEventListener('pointermove', move);
  addEventListener('pointerup', up);
  addEventListener('pointercancel', cancel);
  addEventListener('keydown', key);
}

function lift() {
  cur.live = true;
  cur.el.classList.add('dragging');
  document.documentElement.classList.add('row-dragging');
  cur.ghost = document.body.appendChild(h('div', { class: 'drag-ghost' }, cur.group != null ? `# ${cur.group}` : cur.row.title || '未命名会话'));
}

// The browser took the press over (a scroll began) or lost it.
function cancel(e) {
  if (!cur || e.pointerId !== cur.id) return;
  if (cur.live) call('split.dragClear');
  end();
}

function clear() {
  ctx.list.querySelectorAll('.drop-before, .drop-after, .drop-nest, .drop-merge, .drop-into').forEach((n) =>
    n.classList.remove('drop-before', 'drop-after', 'drop-nest', 'drop-merge', 'drop-into'));
}

function end() {
  removeEventListener('pointermove', move);
  removeEventListener('pointerup', up);
  removeEventListener('pointercancel', cancel);
  removeEventListener('keydown', key);
  if (cur) {
    clearTimeout(cur.openTimer);
    clearTimeout(cur.holdTimer);
    clearTimeout(cur.nestTimer);
    cancelAnimationFrame(cur.scrollFrame);
    cur.ghost?.remove();
    cur.el.classList.remove('dragging');
  }
  clear();
  document.documentElement.classList.remove('row-dragging');
  const was = cur;
  cur = null;
  if (was?.live) emit('render:side');
}

function key(e) {
  if (e.key === 'Escape' && cur) { e.preventDefault(); call('split.dragClear'); end(); }
}


function move(e) {
  if (!cur || e.pointerId !== cur.id) return;
  const far = Math.hypot(e.clientX - cur.x, e.clientY - cur.y);
  if (!cur.live) {
    if (cur.touch) {
      // Moving before the hold is up: a scroll or a swipe, not a drag.
      if (far > HOLD_SLOP) end();
      return;
    }
    if (far < MOUSE_SLOP) return;
    lift();
  }
  if (far > HOLD_SLOP) cur.moved = true;
  cur.at = { x: e.clientX, y: e.clientY };
  place();
  autoScroll();
}

// Near the list's top or bottom edge the list scrolls while the pointer waits.
function autoScroll() {
  cancelAnimationFrame(cur.scrollFrame);
  const list = ctx.list;
  const r = list.getBoundingClientRect();
  const { x, y } = cur.at;
  if (x < r.left || x > r.right) return;
  const step = y < r.top + EDGE ? -(r.top + EDGE - y) : y > r.bottom - EDGE ? y - (r.bottom - EDGE) : 0;
  if (!step) return;
  const was = list.scrollTop;
  list.scrollTop += Math.max(-EDGE, Math.min(EDGE, step)) / 4;
  if (list.scrollTop === was) return;
  place();
  cur.scrollFrame = requestAnimationFrame(() => cur && autoScroll());
}

// The ghost at the pointer and the drop zone under it.
function place() {
  const e = { clientX: cur.at.x, clientY: cur.at.y };
  cur.ghost.style.transform = `translate(${e.clientX + 12}px, ${e.clientY - LIFT}px)`;
  clear();
  cur.target = null;
  cur.zone = null;
  if (cur.group != null) { placeGroup(e); return; }
  const over = cur.over;
  cur.over = null;
  // Out over the conversation area: the split layout's drop zones, for a
  // sub-session as for a top-level row.
  if (!ctx.list.closest('.side')?.contains(document.elementFromPoint(e.clientX, e.clientY))) {
    if (cur.hoverGroup != null) { clearTimeout(cur.openTimer); cur.hoverGroup = null; }
    const split = call('split.dragMove', e.clientX, e.clientY, cur.row.session, cur.row.title);
    cur.ghost.hidden = !!split;
    cur.zone = split ? 'split' : null;
    return;
  }
  call('split.dragClear');
  cur.ghost.hidden = false;
  const under = document.elementFromPoint(e.clientX, e.clientY);
  const head = under?.closest?.('.sec-head[data-sec], .group-empty');
  // A folded group opens only while the row rests over it.
  const hoverKey = head && ctx.list.contains(head) ? head.dataset.sec || head.dataset.group : null;
  if (cur.hoverGroup != null && cur.hoverGroup !== hoverKey) { clearTimeout(cur.openTimer); cur.hoverGroup = null; }
  if (head && ctx.list.contains(head)) {
    const key = head.dataset.sec || head.dataset.group;
    if (key === PINNED_GROUP) return;
    head.classList.add('drop-into');
    cur.target = head;
    cur.zone = 'into';
    if (head.classList.contains('closed') && cur.hoverGroup !== key) {
      cur.hoverGroup = key;
      cur.openTimer = setTimeout(() => {
        expandGroup(key);
        ctx.render();
        // The redraw took the lifted look and the drop mark off: put them back.
        if (cur?.live) { cur.el.classList.add('dragging'); place(); }
      }, 600);
    }
    return;
  }
  const el = under?.closest?.('.session-row');
  if (!el || el === cur.el || !ctx.list.contains(el)) return;
  const b = ctx.rowOf(el);
  if (!b) return;
  const grouped = !!sessionGroupOf(b) || b.pinned;
  const r = el.getBoundingClientRect();
  // What the last place over this same row decided: the nest's wait and border.
  const same = over?.el === el;
  const got = dropZone({ y: e.clientY, top: r.top, height: r.height, grouped, kid: !!cur.row.parent, canNest: b.host === cur.row.host,
    kidsOpen: !!ctx.list.querySelector(`.kid-row[data-parent="${CSS.escape(b.session || '')}"]`),
    was: same ? over.zone : null, nestSince: same ? over.nestSince : 0, now: performance.now() });
  let zone = got.zone;
  if (zone === 'merge' && cur.row.pinned) zone = 'nest';
  cur.over = { el, zone, nestSince: got.nestSince };
  clearTimeout(cur.nestTimer);
  if (got.wait) cur.nestTimer = setTimeout(() => { if (cur?.live && cur.over?.el === el) place(); }, got.wait);
  if (!zone) return;
  cur.target = el;
  cur.zone = zone;
  el.classList.add(`drop-${zone}`);
}

// A dragged group header goes before or after the header under the pointer,
// by which half of it the pointer is over.
function placeGroup(e) {
  const head = document.elementFromPoint(e.clientX, e.clientY)?.closest?.('.sec-head.group[data-group]');
  if (!head || !ctx.list.contains(head) || head.dataset.group === cur.group) return;
  const r = head.getBoundingClientRect();
  const zone = e.clientY < r.top + r.height / 2 ? 'before' : 'after';
  cur.target = head;
  cur.zone = zone;
  head.classList.add(`drop-${zone}`);
}

// The group names with `name` moved before or after `to`; null when nothing changes.
export function groupOrderWith(names, name, to, zone) {
  if (name === to || !names.includes(name) || !names.includes(to)) return null;
  const rest = names.filter((n) => n !== name);
  const at = rest.indexOf(to) + (zone === 'after' ? 1 : 0);
  const next = [...rest.slice(0, at), name, ...rest.slice(at)];
  return next.every((n, i) => n === names[i]) ? null : next;
}

// The top-level ids as shown, and the new order with `id` at `slot`.
function orderWith(id, slot) {
  const fams = ctx.families().filter((f) => f.top.session && !f.top.parent);
  const ids = fams.map((f) => f.top.session);
  const flags = fams.filter((f) => f.top.session !== id).map((f) => !!f.top.pinned);
  const moving = state.overview?.sessions?.find((r) => r.session === id);
  const from = ids.indexOf(id);
  let at = slot;
  // Pinned rows stay above unpinned ones (slots counted without the moved row).
  const plain = from >= 0 && at > from ? at - 1 : at;
  const clamped = clampPinSlot(flags, !!moving?.pinned, plain);
  at = from >= 0 && clamped >= from ? clamped + 1 : clamped;
  return reorderIds(ids, state.overview?.order || [], id, at);
}

async function up(e) {
  if (!cur || e.pointerId !== cur.id) return;
  const { live, target, zone, row, touch, moved, at, group } = cur;
  if (!live) { end(); return; }
  guard.swallow(450);
  if (group != null) {
    end();
    const next = zone && groupOrderWith(definedGroups().map((g) => g.name), group, target.dataset.group, zone);
    if (next) await reorderGroups(next);
    return;
  }
  // A finger lifted the row and let go in place: the row's sheet, as a held
  // row gave before it could be dragged.
  if (touch && !moved) { end(); openRowMenu(row, { x: at.x, y: at.y }); return; }
  const b = target?.dataset.sid ? ctx.rowOf(target) : null;
  const groupKey = zone === 'into' ? (target.dataset.sec || target.dataset.group) : null;
  kept = row.session;
  end();
  if (zone === 'split') { call('split.dragDrop'); return; }
  call('split.dragClear');
  if (!zone) return;
  if (zone === 'into') {
    const name = groupKey === UNGROUPED ? '' : groupKey;
    if ((sessionGroupOf(row) || '') !== name) await setSessionGroup(row, name);
    return;
  }
  if (!b) return;
  const ids = ctx.families().map((f) => f.top.session);
  if (zone === 'nest') { await moveSession(row, b.session); return; }
  if (zone === 'merge') {
    const order = orderWith(row.session, ids.indexOf(b.session) + 1);
    await mergeIntoNewGroup(b, row, order);
    return;
  }
  const slot = ids.indexOf(b.session) + (zone === 'after' ? 1 : 0);
  const order = orderWith(row.session, slot);
  const bGroup = sessionGroupOf(b) || '';
  if (row.parent) {
    await moveSession(row, '', { group: bGroup || undefined, order: order || undefined });
    return;
  }
  if (!b.pinned && (sessionGroupOf(row) || '') !== bGroup) await setSessionGroup(row, bGroup, { silent: true });
  if (order) await call('side.saveOrder', order);
}
