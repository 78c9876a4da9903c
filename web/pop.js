// A small pop-up menu (one open at a time, keyboard like every menu of the
// page) and a confirmation card in the page's sheet layer, for the side bar's
// and the split layout's menus.
import { call } from './bus.js';
import { $, h, narrow } from './ui.js';

let open = null;

export function closePopMenu(reason = 'close') {
  if (!open) return;
  const o = open;
  open = null;
  o.el.remove();
  o.sub?.remove();
  document.removeEventListener('pointerdown', o.outside, true);
  removeEventListener('resize', o.resize);
  removeEventListener('blur', o.resize);
  call('menuBus.notifyClosed', o.id);
  if (reason !== 'replaced' && o.back?.isConnected) o.back.focus({ preventScroll: true });
}
export const popMenuOpen = (id) => !!open && (!id || open.id === id);

function itemNodes(items, close, level) {
  return items.map((it) => {
    if (it === 'sep') return h('div', { class: 'pop-sep', role: 'separator' });
    if (!it) return null;
    return h('button', {
      class: `pop-item${it.danger ? ' danger' : ''}${it.sub ? ' has-sub' : ''}`, type: 'button', role: 'menuitem',
      disabled: !!it.disabled, title: it.title || null, dataset: { act: it.act || '' },
      onclick: (e) => {
        e.stopPropagation();
        if (it.disabled) return;
        if (it.sub) { openSub(e.currentTarget, it.sub, level); return; }
        close();
        it.run?.();
      },
    }, h('span', { class: 'pop-check' }, it.check ? '✓' : ''), h('span', { class: 'pop-label' }, it.label),
    it.hint ? h('span', { class: 'pop-hint' }, it.hint) : null, it.sub ? h('span', { class: 'pop-more' }, '›') : null);
  });
}

function place(el, x, y) {
  const r = el.getBoundingClientRect();
  el.style.left = `${Math.max(8, Math.min(x, innerWidth - r.width - 8))}px`;
  el.style.top = `${Math.max(8, Math.min(y, innerHeight - r.height - 8))}px`;
}

function openSub(anchor, items, level) {
  if (!open) return;
  open.sub?.remove();
  const sub = h('div', { class: 'pop-menu pop-sub', role: 'menu' }, itemNodes(items, () => closePopMenu(), level + 1));
  document.body.append(sub);
  const r = anchor.getBoundingClientRect();
  place(sub, r.right + 2, r.top - 4);
  open.sub = sub;
  sub.querySelector('.pop-item:not([disabled])')?.focus({ preventScroll: true });
}

// Opens a menu at a point (`x`, `y`) or under an element (`anchor`).
export function openPopMenu({ id = 'pop', items, x, y, anchor, label = '' }) {
  closePopMenu('replaced');
  const el = h('div', { class: 'pop-menu', role: 'menu', 'aria-label': label || null, dataset: { menu: id } });
  const o = { id, el, back: document.activeElement, sub: null };
  el.append(...itemNodes(items, () => closePopMenu(), 0).filter(Boolean));
  document.body.append(el);
  if (anchor) {
    const r = anchor.getBoundingClientRect();
    place(el, r.left, r.bottom + 4);
  } else place(el, x, y);
  o.outside = (e) => { if (!el.contains(e.target) && !o.sub?.contains(e.target)) closePopMenu('outside'); };
  o.resize = () => closePopMenu('resize');
  document.addEventListener('pointerdown', o.outside, true);
  addEventListener('resize', o.resize);
  addEventListener('blur', o.resize);
  open = o;
  el.addEventListener('keydown', menuKeys);
  return el;
}

function menuKeys(e) {
  if (!open) return;
  const box = open.sub && open.sub.contains(e.target) ? open.sub : open.el;
  const items = [...box.querySelectorAll('.pop-item:not([disabled])')];
  const i = items.indexOf(document.activeElement);
  const go = (n) => { e.preventDefault(); items[(n + items.length) % items.length]?.focus(); };
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    if (box === open.sub) { open.sub.remove(); open.sub = null; open.el.querySelector('.has-sub')?.focus(); } else closePopMenu('escape');
  } else if (e.key === 'ArrowDown') go(i + 1);
  else if (e.key === 'ArrowUp') go(i < 0 ? -1 : i - 1);
  else if (e.key === 'Home') go(0);
  else if (e.key === 'End') go(-1);
  else if (e.key === 'Tab') closePopMenu('tab');
  else if (e.key === 'ArrowRight' && document.activeElement?.classList.contains('has-sub')) { e.preventDefault(); document.activeElement.click(); }
  else if (e.key === 'ArrowLeft' && box === open.sub) { e.preventDefault(); open.sub.remove(); open.sub = null; }
}

// A card in the sheet layer. `render(close)` answers the body; the title on top.
export function openCard(kind, title, render) {
  const sheet = $('sheet');
  const card = $('sheetCard');
  if (!sheet || !card) return () => {};
  const close = () => {
    if (sheet.dataset.kind !== kind) return;
    sheet.hidden = true;
    delete sheet.dataset.kind;
    card.replaceChildren();
    sheet.onclick = null;
  };
  sheet.dataset.kind = kind;
  card.className = `sheet-card${narrow.matches ? ' phone' : ''}`;
  card.replaceChildren(h('div', { class: 'sheet-head' }, h('span', { class: 'sheet-title' }, title),
    h('button', { class: 'sheet-close', type: 'button', 'aria-label': '关闭', onclick: close }, '×')),
  h('div', { class: 'sheet-body' }, render(close)));
  sheet.hidden = false;
  sheet.onclick = (e) => { if (e.target === sheet) close(); };
  return close;
}

// A confirmation: answers a promise of true (confirmed) or false.
export function confirmCard({ kind, title, text, note, ok, busy, danger = false, run }) {
  return new Promise((resolve) => {
    let done = false;
    const close = openCard(kind, title, (closeIt) => {
      const btn = h('button', { class: `sheet-btn${danger ? ' danger' : ' primary'}`, type: 'button', dataset: { act: 'ok' },
        onclick: async () => {
          btn.disabled = true;
          btn.textContent = busy || ok;
          const good = run ? await run().catch(() => false) : true;
          if (good === false) { btn.disabled = false; btn.textContent = ok; return; }
          done = true;
          closeIt();
          resolve(true);
        } }, ok);
      return [h('p', { class: 'sheet-text' }, text), note ? h('p', { class: 'sheet-note' }, note) : null,
        h('div', { class: 'sheet-actions' },
          h('button', { class: 'sheet-btn', type: 'button', dataset: { act: 'cancel' }, onclick: () => { closeIt(); } }, '取消'), btn)];
    });
    const sheet = $('sheet');
    const watch = new MutationObserver(() => { if (sheet.hidden || sheet.dataset.kind !== kind) { watch.disconnect(); if (!done) resolve(false); } });
    if (sheet) watch.observe(sheet, { attributes: true }); else resolve(false);
    void close;
  });
}
