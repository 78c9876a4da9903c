// A small pop-up menu (one open at a time, keyboard like every menu of the
// page) and a confirmation card in the page's sheet layer, for the side bar's
// and the split layout's menus.
import { menuBus } from './menu_bus.js';
import { closeSheet, openSheet, registerSheet, renderSheet, sheetKind } from './sheet.js';
import { h } from '../ui/ui.js';

export const closePopMenu = (id) => menuBus.close(id, 'close');
export const popMenuOpen = (id) => menuBus.isOpen(id);

function place(el, x, y) {
  const r = el.getBoundingClientRect();
  el.style.left = `${Math.max(8, Math.min(x, innerWidth - r.width - 8))}px`;
  el.style.top = `${Math.max(8, Math.min(y, innerHeight - r.height - 8))}px`;
}

// A menu of `items` ({label, run, check, hint, danger, disabled, title, act,
// sub: items} or 'sep') at a point or under an element, one level of
// sub-menus, through the page's menu bus (one menu at a time, its keyboard).
export function openPopMenu({ id = 'pop', items, x, y, anchor, label = '' }) {
  const el = h('div', { class: 'pop-menu', role: 'menu', 'aria-label': label || null, dataset: { menu: id } });
  let sub = null;
  let subFrom = null;  // the item that opened the sub-menu
  const closeSub = () => { sub?.remove(); sub = null; };
  const nodes = (list, level) => list.filter(Boolean).map((it) => {
    if (it === 'sep') return h('div', { class: 'pop-sep', role: 'separator' });
    return h('button', {
      class: `pop-item${it.danger ? ' danger' : ''}${it.sub ? ' has-sub' : ''}`, type: 'button', role: 'menuitem',
      disabled: !!it.disabled, title: it.title || null, dataset: { act: it.act || '' },
      onclick: (e) => {
        e.stopPropagation();
        if (it.disabled) return;
        if (it.sub && level === 0) { openSub(e.currentTarget, it.sub); return; }
        menuBus.close(id, 'pick');
        it.run?.();
      },
    }, h('span', { class: 'pop-check' }, it.check ? '✓' : ''), h('span', { class: 'pop-label' }, it.label),
    it.hint ? h('span', { class: 'pop-hint' }, it.hint) : null, it.sub ? h('span', { class: 'pop-more' }, '›') : null);
  });
  function openSub(item, list) {
    closeSub();
    subFrom = item;
    sub = h('div', { class: 'pop-menu pop-sub', role: 'menu' }, nodes(list, 1));
    document.body.append(sub);
    const r = item.getBoundingClientRect();
    place(sub, r.right + 2, r.top - 4);
    sub.querySelector('.pop-item:not([disabled])')?.focus({ preventScroll: true });
  }
  el.append(...nodes(items, 0));
  const outside = (e) => { if (!el.contains(e.target) && !sub?.contains(e.target)) menuBus.close(id, 'outside'); };
  const close = () => { el.remove(); closeSub(); document.removeEventListener('pointerdown', outside, true); };
  menuBus.open(id, close, { el, focusBack: anchor || document.activeElement, sub: {
    // Closed by the keyboard, the sub-menu hands the focus back to its item.
    isOpen: () => !!sub, open: (item) => item.click(), close: () => { closeSub(); subFrom?.focus({ preventScroll: true }); }, get el() { return sub; } } });
  document.body.append(el);
  if (anchor) {
    const r = anchor.getBoundingClientRect();
    place(el, r.left, r.bottom + 4);
  } else place(el, x, y);
  document.addEventListener('pointerdown', outside, true);
  return el;
}

// The entries of a menu as a bottom sheet (phones). `items()` is asked on
// every redraw and answers a text instead when its subject went away.
export function openMenuSheet(kind, { title, items }) {
  const entry = (it) => (it === 'sep' ? h('div', { class: 'pop-sep', role: 'separator' })
    : h('button', { class: `sheet-item${it.danger ? ' danger' : ''}${it.check ? ' on' : ''}`, type: 'button', role: 'menuitem',
      disabled: !!it.disabled, title: it.title || null, dataset: { act: it.act || '' },
      onclick: () => {
        if (it.disabled) return;
        // Closed first: an entry may open the next sheet.
        if (sheetKind() === kind) closeSheet();
        it.run?.();
      } },
    h('span', { class: 'pop-check' }, it.check ? '✓' : ''), h('span', { class: 'pop-label' }, it.label),
    it.hint ? h('span', { class: 'pop-hint' }, it.hint) : null));
  registerSheet(kind, {
    title,
    body() {
      const list = items();
      if (typeof list === 'string') return h('p', { class: 'sheet-text sheet-gone' }, list);
      return h('div', { class: 'sheet-menu', role: 'menu' }, list.filter(Boolean).map(entry));
    },
  });
  openSheet(kind);
}

// A card in the page's sheet layer, drawn once by `render(close)`.
export function openCard(kind, title, render, onClose) {
  const close = () => { if (sheetKind() === kind) closeSheet(); };
  const body = render(close);
  registerSheet(kind, { title, body: () => body, onClose });
  openSheet(kind);
  return close;
}

// A confirmation: answers a promise of true (confirmed) or false.
export function confirmCard({ kind, title, text, note, ok, busy, danger = false, run }) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => { if (!done) { done = true; resolve(v); } };
    openCard(kind, title, (close) => {
      const btn = h('button', { class: `sheet-btn${danger ? ' danger' : ' primary'}`, type: 'button', dataset: { act: 'ok' },
        onclick: async () => {
          btn.disabled = true;
          btn.textContent = busy || ok;
          const good = run ? await run().catch(() => false) : true;
          if (good === false) { btn.disabled = false; btn.textContent = ok; return; }
          finish(true);
          close();
        } }, ok);
      return [h('p', { class: 'sheet-text' }, text), note ? h('p', { class: 'sheet-note' }, note) : null,
        h('div', { class: 'sheet-buttons' },
          h('button', { class: 'sheet-btn', type: 'button', dataset: { act: 'cancel' }, onclick: close }, '取消'), btn)];
    }, () => finish(false));
  });
}

// A sheet with one name field, "取消" and "保存"/"正在保存". `clean` tidies the
// typed text: an empty result cannot be saved, an unchanged one (`current()`)
// just closes. Without its subject (`present()`) the sheet says `gone`;
// `save(name)` answers whether the name was stored.
export function openNameSheet(kind, { label, value, max, placeholder = null, clean, current, present, gone, save }) {
  const st = { value, busy: false };
  const submit = async () => {
    const to = clean(st.value);
    if (st.busy || !to || !present()) return;
    if (to === current()) { closeSheet(); return; }
    st.busy = true;
    renderSheet();
    const good = await save(to);
    st.busy = false;
    if (good && sheetKind() === kind) closeSheet(); else renderSheet();
  };
  registerSheet(kind, {
    body() {
      // While saving, the subject may already carry its new name.
      if (!st.busy && !present()) return h('p', { class: 'sheet-text sheet-gone' }, gone);
      return h('form', { class: 'gs-form', onsubmit: (e) => { e.preventDefault(); submit(); } },
        h('label', { class: 'sheet-field' }, h('span', null, label),
          h('input', { class: 'gs-input', type: 'text', maxLength: max, placeholder, value: st.value,
            oninput: (e) => { st.value = e.target.value; renderSheet(); } })),
        h('div', { class: 'sheet-buttons' },
          h('button', { class: 'sheet-btn', type: 'button', dataset: { act: 'cancel' }, onclick: () => closeSheet() }, '取消'),
          h('button', { class: 'sheet-btn primary', type: 'submit', dataset: { act: 'save' }, disabled: st.busy || !clean(st.value) },
            st.busy ? '正在保存' : '保存')));
    },
  });
  openSheet(kind);
  const f = document.querySelector('#sheetCard .gs-input');
  f?.focus();
  f?.select();
}
