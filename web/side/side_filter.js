// The side bar's filter menu: host and agent chips in the user's own order
// (dragged, or moved with Alt and the arrow keys; stored at once, and the
// partitions follow it), the partition toggles, the archived view and the
// import page. The ordering rules are pure and exported for the tests.
import { menuBus } from '../sheets/menu_bus.js';
import { h, load, storeJSON } from '../ui/ui.js';

export const HOST_ORDER = 'vesk.sideHostOrder';
export const AGENT_ORDER = 'vesk.sideAgentOrder';
const MOUSE_SLOP = 6;
const TOUCH_HOLD = 220;
const TOUCH_SLOP = 8;

// A host's key in the stored order: its id, else its slot.
export const hostKey = (e) => (e.id ? String(e.id) : `slot:${e.slot}`);

// `items` with the stored keys first, in the stored order, and the rest
// after them in their own order.
export function applyCustomOrder(items, keyOf, stored) {
  const rank = new Map((Array.isArray(stored) ? stored : []).map((k, i) => [String(k), i]));
  return items.map((it, i) => [it, rank.has(keyOf(it)) ? rank.get(keyOf(it)) : Infinity, i])
    .sort((a, b) => a[1] - b[1] || a[2] - b[2]).map(([it]) => it);
}

// `keys` with `key` moved to the insertion slot `slot` (0..n, counted in the
// list before the move); the same list when that is where it already is.
export function moveOrderItem(keys, key, slot) {
  const from = keys.indexOf(key);
  if (from < 0 || slot === from || slot === from + 1) return keys;
  const out = keys.filter((k) => k !== key);
  out.splice(Math.max(0, Math.min(out.length, slot > from ? slot - 1 : slot)), 0, key);
  return out;
}

// The insertion slot for a point among chips laid out in wrapped rows
// (`rects` in list order): the row under the point (the first or the last
// when it lies above or below them all), then before the first chip of
// that row whose middle is right of the point, else after the row's last.
export function resolveFlowDropSlot(rects, x, y) {
  if (!rects.length) return 0;
  const rows = [];
  rects.forEach((r, i) => {
    const row = rows.find((w) => r.top < w.bottom && r.top + r.height > w.top);
    if (row) { row.items.push(i); row.bottom = Math.max(row.bottom, r.top + r.height); } else rows.push({ top: r.top, bottom: r.top + r.height, items: [i] });
  });
  rows.sort((a, b) => a.top - b.top);
  const row = rows.find((w) => y < w.bottom) || rows[rows.length - 1];
  for (const i of row.items) if (x < rects[i].left + rects[i].width / 2) return i;
  return row.items[row.items.length - 1] + 1;
}

// Hosts by default: up ones first, then by slot; then the user's order.
export function orderedHosts(list, stored = load(HOST_ORDER, [])) {
  const base = [...list].sort((a, b) => (!!b.up - !!a.up) || a.slot - b.slot);
  return applyCustomOrder(base, hostKey, stored);
}
export const orderedAgents = (kinds, stored = load(AGENT_ORDER, [])) => applyCustomOrder(kinds, String, stored);

// ---- the menu ----------------------------------------------------------------------
// o: { hosts (entries), hostFilter (slot or null), agents (kinds), agentFilter,
//   agentName(kind), partition ('host', 'agent' or ''), archived (flag),
//   anchor, pick(kind, value), part(kind), toggleArchived(), importPage(), reordered() }
export function openSideFilterMenu(o) {
  const id = 'side-filter';
  const menu = h('div', { id: 'sideFilterMenu', class: 'pop-menu side-filter-menu', role: 'menu', 'aria-label': '筛选会话' });
  const done = (fn) => () => { menuBus.close(id, 'pick'); fn(); };
  let swallow = false;

  function chips(kind) {
    const isHost = kind === 'host';
    const list = isHost ? orderedHosts(o.hosts) : orderedAgents(o.agents);
    const keyOf = isHost ? hostKey : String;
    const on = isHost ? o.hostFilter : o.agentFilter;
    const all = h('button', { type: 'button', class: `filter-chip all${on == null || on === '' ? ' on' : ''}`, role: 'menuitemradio',
      onclick: done(() => o.pick(kind, isHost ? null : '')) }, isHost ? '全部主机' : '全部 Agent');
    const nodes = list.map((it) => h('button', {
      type: 'button', class: `filter-chip movable${(isHost ? it.slot === on : it === on) ? ' on' : ''}`, role: 'menuitemradio',
      title: 'Alt+方向键调整顺序', dataset: { key: keyOf(it), kind },
      onclick: () => { if (swallow) { swallow = false; return; } done(() => o.pick(kind, isHost ? it.slot : it))(); },
    }, isHost ? it.name : o.agentName(it)));
    return h('div', { class: 'filter-chips', dataset: { kind } }, all, ...nodes);
  }

  function draw(focusKey) {
    const parts = [];
    // A section of chips with its partition toggle, when there are two to tell apart.
    const section = (kind, title, word) => {
      const on = o.partition === kind;
      parts.push(h('div', { class: 'filter-title' }, title), chips(kind),
        h('button', { type: 'button', class: 'pop-item', role: 'menuitem', dataset: { act: `part-${kind}` }, onclick: done(() => o.part(on ? '' : kind)) },
          h('span', { class: 'pop-check' }), h('span', { class: 'pop-label' }, `${on ? '取消' : ''}按${word}分区`)),
        h('div', { class: 'pop-sep', role: 'separator' }));
    };
    if (o.hosts.length > 1) section('host', '主机', '主机');
    if (o.agents.length > 1) section('agent', 'Agent', ' Agent ');
    parts.push(
      h('button', { type: 'button', class: `pop-item${o.archived ? ' on' : ''}`, role: 'menuitem', dataset: { act: 'archived' }, onclick: done(o.toggleArchived) },
        h('span', { class: 'pop-check' }, o.archived ? '✓' : ''), h('span', { class: 'pop-label' }, o.archived ? '已归档（点击返回活跃）' : '查看已归档会话')),
      h('div', { class: 'pop-sep', role: 'separator' }),
      h('button', { type: 'button', class: 'pop-item', role: 'menuitem', dataset: { act: 'import' }, onclick: done(o.importPage) },
        h('span', { class: 'pop-check' }), h('span', { class: 'pop-label' }, '导入历史会话')));
    menu.replaceChildren(...parts);
    if (focusKey) menu.querySelector(`.filter-chip[data-key="${CSS.escape(focusKey)}"]`)?.focus({ preventScroll: true });
  }

  function store(kind, keys, focusKey) {
    storeJSON(kind === 'host' ? HOST_ORDER : AGENT_ORDER, keys);
    draw(focusKey);
    o.reordered();
  }
  const keysOf = (kind) => [...menu.querySelectorAll(`.filter-chips[data-kind="${kind}"] .filter-chip.movable`)].map((n) => n.dataset.key);

  // Dragging a chip: a mouse after a few pixels, a finger after holding still.
  let drag = null;
  const clearMarks = () => menu.querySelectorAll('.drop-before, .drop-after, .dragging').forEach((n) => n.classList.remove('drop-before', 'drop-after', 'dragging'));
  const slotAt = (d, x, y) => {
    const nodes = [...menu.querySelectorAll(`.filter-chips[data-kind="${d.kind}"] .filter-chip.movable`)];
    return { nodes, slot: resolveFlowDropSlot(nodes.map((n) => n.getBoundingClientRect()), x, y) };
  };
  const begin = (d) => { d.live = true; d.chip.classList.add('dragging'); };
  menu.addEventListener('pointerdown', (e) => {
    const chip = e.target.closest('.filter-chip.movable');
    if (!chip || (e.pointerType === 'mouse' && e.button !== 0)) return;
    drag = { chip, kind: chip.dataset.kind, key: chip.dataset.key, x: e.clientX, y: e.clientY, touch: e.pointerType === 'touch', live: false, timer: 0 };
    chip.setPointerCapture?.(e.pointerId);
    if (drag.touch) { const d = drag; d.timer = setTimeout(() => { if (drag === d) begin(d); }, TOUCH_HOLD); }
  });
  menu.addEventListener('pointermove', (e) => {
    const d = drag;
    if (!d) return;
    const far = Math.hypot(e.clientX - d.x, e.clientY - d.y);
    if (!d.live) {
      if (d.touch) { if (far > TOUCH_SLOP) { clearTimeout(d.timer); drag = null; } return; }
      if (far <= MOUSE_SLOP) return;
      begin(d);
    }
    e.preventDefault();
    const { nodes, slot } = slotAt(d, e.clientX, e.clientY);
    menu.querySelectorAll('.drop-before, .drop-after').forEach((n) => n.classList.remove('drop-before', 'drop-after'));
    if (slot < nodes.length) nodes[slot].classList.add('drop-before'); else nodes[nodes.length - 1]?.classList.add('drop-after');
  });
  const end = (e, cancelled) => {
    const d = drag;
    drag = null;
    if (!d) return;
    clearTimeout(d.timer);
    clearMarks();
    if (!d.live || cancelled) return;
    swallow = true;
    setTimeout(() => { swallow = false; }, 0);
    const keys = keysOf(d.kind);
    const next = moveOrderItem(keys, d.key, slotAt(d, e.clientX, e.clientY).slot);
    if (next !== keys) store(d.kind, next, d.key);
  };
  menu.addEventListener('pointerup', (e) => end(e, false));
  menu.addEventListener('pointercancel', (e) => end(e, true));
  menu.addEventListener('contextmenu', (e) => { if (drag?.touch) e.preventDefault(); });

  // Arrows walk the menu; with Alt they move the focused chip.
  menu.addEventListener('keydown', (e) => {
    const arrows = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };
    const by = arrows[e.key];
    if (!by) return;
    e.preventDefault();
    const chip = document.activeElement?.closest?.('.filter-chip.movable');
    if (e.altKey) {
      if (!chip) return;
      const keys = keysOf(chip.dataset.kind);
      const at = keys.indexOf(chip.dataset.key);
      const to = at + by;
      if (to < 0 || to >= keys.length) return;
      store(chip.dataset.kind, moveOrderItem(keys, chip.dataset.key, by > 0 ? to + 1 : to), chip.dataset.key);
      return;
    }
    const items = [...menu.querySelectorAll('.filter-chip, .pop-item')];
    const at = items.indexOf(document.activeElement);
    items[(at + by + items.length) % items.length]?.focus({ preventScroll: true });
  });

  draw();
  // The filter button toggles the menu itself.
  const outside = (e) => { if (!menu.contains(e.target) && !o.button?.contains(e.target)) menuBus.close(id, 'outside'); };
  const close = () => { menu.remove(); document.removeEventListener('pointerdown', outside, true); };
  menuBus.open(id, close, { el: menu, nav: false, focusBack: o.button || document.activeElement });
  document.body.append(menu);
  // Under the search box, as wide as it (at least 220 px), 8 px inside the window.
  const a = o.anchor.getBoundingClientRect();
  const w = Math.min(innerWidth - 16, Math.max(220, a.width));
  menu.style.width = `${w}px`;
  menu.style.left = `${Math.max(8, Math.min(a.left, innerWidth - w - 8))}px`;
  const hgt = menu.getBoundingClientRect().height;
  menu.style.top = `${Math.max(8, Math.min(a.bottom + 6, innerHeight - hgt - 8))}px`;
  document.addEventListener('pointerdown', outside, true);
  (menu.querySelector('.filter-chip.on') || menu.querySelector('.pop-item'))?.focus({ preventScroll: true });
  return menu;
}

export const sideFilterOpen = () => menuBus.isOpen('side-filter');
export const closeSideFilter = () => menuBus.close('side-filter', 'close');
