// The one pop-up menu open at a time, and the keyboard every menu answers
// the same way. Owners draw their menus; they hand the bus a close function
// and the bus closes the previous menu before a new one opens.
import { composing, h } from '../ui/ui.js';

export const ITEM_SELECTOR = '.pop-item, .theme-item, .attach-item';

let active = null; // {id, close, el, focusBack, nav, items, sub}

function finish(entry, reason) {
  if (!entry) return;
  try { entry.close?.(reason); } catch { /* an owner's close must not block the next menu */ }
  const back = entry.focusBack;
  if (reason !== 'replaced' && back?.isConnected && typeof back.focus === 'function') {
    try { back.focus({ preventScroll: true }); } catch { /* detached */ }
  }
}

export const menuBus = {
  // options: el, focusBack, nav (keyboard navigation, default true), items
  // (selector), sub {isOpen(), open(item), close()}, placed (the owner
  // places it again on a resize, which then leaves it open).
  open(id, close, options = {}) {
    if (active && !(active.id === id && active.close === close)) {
      const prev = active;
      active = null;
      finish(prev, 'replaced');
    }
    active = {
      id, close, el: options.el || null, nav: options.nav !== false, items: options.items || ITEM_SELECTOR,
      sub: options.sub || null, placed: !!options.placed,
      focusBack: options.focusBack ?? (typeof document !== 'undefined' ? document.activeElement : null),
    };
    return active;
  },
  update(id, options = {}) {
    if (!active || active.id !== id) return false;
    for (const k of ['el', 'focusBack', 'nav', 'items', 'sub']) if (k in options) active[k] = options[k];
    return true;
  },
  // The owner closed its menu itself: forget it without calling back.
  notifyClosed(id, close) {
    if (active && active.id === id && (!close || active.close === close)) active = null;
  },
  close(id, reason = 'close') {
    if (!active || (id && active.id !== id)) return false;
    const prev = active;
    active = null;
    finish(prev, reason);
    return true;
  },
  closeAll(reason = 'close') { return menuBus.close(null, reason); },
  current: () => active,
  isOpen: (id) => !!active && (id === undefined || active.id === id),
};

// The leading icon slot of a menu item.
export const popLead = (node) => node?.querySelector?.('.pop-lead') || null;

export function focusableMenuItems(el, selector = ITEM_SELECTOR) {
  if (!el?.querySelectorAll) return [];
  return [...el.querySelectorAll(selector)].filter((n) => !n.disabled && !n.hidden && n.getAttribute('aria-disabled') !== 'true'
    && (typeof n.getClientRects !== 'function' || n.getClientRects().length > 0));
}

// The index the focus moves to for `key` from `at` (-1: none) among `n`
// items, or null when the key does not move it.
export function moveIndex(key, at, n) {
  if (!n) return null;
  switch (key) {
    case 'ArrowDown': return at < 0 ? 0 : (at + 1) % n;
    case 'ArrowUp': return at < 0 ? n - 1 : (at - 1 + n) % n;
    case 'Home': return 0;
    case 'End': return n - 1;
    default: return null;
  }
}

// Answers true when the key was taken by the open menu.
export function handleMenuKeydown(e) {
  const m = active;
  if (!m || composing(e)) return false;
  const stop = () => { e.preventDefault(); e.stopPropagation(); e.stopImmediatePropagation?.(); };
  if (e.key === 'Escape') {
    stop();
    if (m.sub?.isOpen?.()) m.sub.close();
    else menuBus.close(m.id, 'escape');
    return true;
  }
  if (e.key === 'Tab') { menuBus.close(m.id, 'tab'); return true; }
  if (!m.nav) return false;
  const scope = m.sub?.isOpen?.() && m.sub.el ? m.sub.el : m.el;
  const items = focusableMenuItems(scope, m.items);
  const at = items.indexOf(document.activeElement);
  const next = moveIndex(e.key, at, items.length);
  if (next !== null) { stop(); items[next].focus(); return true; }
  if (e.key === 'ArrowRight' && at >= 0 && m.sub?.open && !m.sub.isOpen?.()) { stop(); m.sub.open(items[at]); return true; }
  if (e.key === 'ArrowLeft' && m.sub?.isOpen?.()) { stop(); m.sub.close(); return true; }
  if ((e.key === 'Enter' || e.key === ' ') && at >= 0) { stop(); items[at].click(); return true; }
  return false;
}

let wired = false;
export function wireMenuBus() {
  if (wired || typeof window === 'undefined') return;
  wired = true;
  // Capture, so that Escape never reaches a layer below the menu.
  window.addEventListener('keydown', handleMenuKeydown, true);
  window.addEventListener('resize', () => { if (!active?.placed) menuBus.closeAll('resize'); });
  window.addEventListener('blur', () => menuBus.closeAll('blur'));
}

// Where a menu of size w × h opens at (x, y), kept 8 px inside the window.
export function placeMenu(x, y, w, hgt, vw, vh) {
  let left = x;
  let top = y;
  if (left + w > vw - 8) left = Math.max(8, x - w);
  if (top + hgt > vh - 8) top = Math.max(8, y - hgt);
  return { left: Math.max(8, Math.min(left, vw - w - 8)), top: Math.max(8, Math.min(top, vh - hgt - 8)) };
}

// A menu of size w × h under a button (its rect `a`), its right edge on the
// button's right edge, above the button when there is no room below, kept
// `margin` px inside the window.
export function placeMenuAtEnd(a, w, hgt, vw, vh, margin = 12) {
  let top = a.bottom + 4;
  if (top + hgt > vh - margin && a.top - 4 - hgt >= margin) top = a.top - 4 - hgt;
  return { left: Math.max(margin, Math.min(a.right - w, vw - w - margin)), top: Math.max(margin, Math.min(top, vh - hgt - margin)) };
}

// A page-drawn pop-up menu of `items` ({label, icon, run, danger, disabled}
// or 'sep') at a point (x, y) or under an anchor element, through the bus;
// `alignEnd`: under the anchor by its right edge (placeMenuAtEnd).
export function openPopMenu(id, items, { x, y, anchor, label = '', className = '', alignEnd = false } = {}) {
  const menu = h('div', { class: ['pop-menu', className].filter(Boolean).join(' '), role: 'menu', 'aria-label': label || null });
  for (const it of items) {
    if (it === 'sep') { menu.append(h('div', { class: 'pop-sep', role: 'separator' })); continue; }
    menu.append(h('button', {
      class: `pop-item${it.danger ? ' danger' : ''}`, type: 'button', role: 'menuitem', disabled: !!it.disabled,
      onclick: (e) => { e.stopPropagation(); menuBus.close(id, 'pick'); it.run?.(); },
    }, h('span', { class: 'pop-lead' }, it.icon || null), h('span', { class: 'pop-label' }, it.label)));
  }
  const outside = (e) => { if (!menu.contains(e.target)) menuBus.close(id, 'outside'); };
  const close = () => { menu.remove(); document.removeEventListener('pointerdown', outside, true); };
  menuBus.open(id, close, { el: menu, focusBack: anchor || document.activeElement });
  document.body.append(menu);
  const r = menu.getBoundingClientRect();
  let px = x;
  let py = y;
  if (anchor) { const a = anchor.getBoundingClientRect(); px = a.left; py = a.bottom + 4; }
  const p = anchor && alignEnd ? placeMenuAtEnd(anchor.getBoundingClientRect(), r.width, r.height, innerWidth, innerHeight)
    : placeMenu(px ?? 0, py ?? 0, r.width, r.height, innerWidth, innerHeight);
  menu.style.left = `${p.left}px`;
  menu.style.top = `${p.top}px`;
  setTimeout(() => document.addEventListener('pointerdown', outside, true), 0);
  focusableMenuItems(menu)[0]?.focus({ preventScroll: true });
  return menu;
}
