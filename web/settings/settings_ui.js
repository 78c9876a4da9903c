// The building blocks every settings page is drawn with: sections, rows,
// switches, chips, detail heads, closing actions, footnotes and the
// single-choice menu. The desktop draws thin-lined lists, a phone soft cards.
import { call, has } from '../core/bus.js';
import { currentShell } from '../core/shell.js';
import { menuBus } from '../sheets/menu_bus.js';
import { closeSheet, openSheet, registerSheet, sheetKind } from '../sheets/sheet.js';
import { icon } from '../ui/icons.js';
import { h, narrow } from '../ui/ui.js';

const ic = (x) => (x == null ? null : typeof x === 'string' ? icon(x) : x);

export function section({ title, sub, action, headerRight, body, listClass = '', mobile = narrow.matches, rel, wrapList = true, className = '', dataset } = {}) {
  const right = headerRight || action || (sub ? h('span', { class: 'set-sec-sub' }, sub) : null);
  const head = title || right ? h('div', { class: 'set-sec-head' }, title ? h('h3', { class: 'set-sec-title' }, title) : null, right) : null;
  const rows = [body].flat(Infinity).filter(Boolean);
  const list = wrapList ? h('div', { class: `${mobile ? 'mset-card mset-list' : 'set-list'} ${listClass}`.trim(), rel: rel || null }, rows) : rows;
  return h('section', { class: `set-sec ${className}`.trim(), dataset }, head, list);
}

// A title's text in its own box: the title is a flex row (with its help and
// badge), where a text cut short gets no ellipsis of its own.
export const clipped = (text) => (typeof text === 'string' ? h('span', { class: 'set-clip' }, text) : text);

export function row({ lead, leadClass = '', title, titleMed, titlePrimary, help, badge, sub, subNodes, dot, failed, value, valueMuted,
  valueNode, end, chevron, menuChevron, onclick, disabled, plain, twoLine, className = '', attrs = {} } = {}) {
  const second = sub != null || subNodes;
  const two = twoLine ?? !!second;
  const cls = ['set-row', two ? 'two' : '', onclick && !plain ? 'act' : '', className].filter(Boolean).join(' ');
  const kids = [
    lead ? h('span', { class: `set-lead ${leadClass}`.trim() }, ic(lead)) : null,
    h('span', { class: 'set-main' },
      h('span', { class: `set-title${titleMed ? ' med' : ''}${titlePrimary ? ' primary' : ''}` }, clipped(title), help || null, badge || null),
      second ? h('span', { class: `set-sub${failed ? ' failed' : ''}` },
        dot ? h('span', { class: `set-dot ${dot}` }) : null, sub ?? null, subNodes || null) : null),
    value != null ? h('span', { class: `set-value${valueMuted ? ' muted' : ''}` }, value) : null,
    valueNode || null,
    end || null,
    chevron ? h('span', { class: 'set-chev' }, icon('chevron')) : null,
    menuChevron ? h('span', { class: 'set-chev' }, icon('down')) : null,
  ];
  if (onclick && !plain) return h('button', { class: cls, type: 'button', disabled: !!disabled, onclick, ...attrs }, kids);
  return h('div', { class: cls, ...attrs }, kids);
}

export function detailHero({ iconNode, iconClass = '', title, editable, renameLabel = '重命名', onRename, subNodes, actions, mobile = narrow.matches, className = '', dataset } = {}) {
  const name = h('span', { class: 'set-hero-name', ondblclick: editable && !mobile ? () => onRename?.() : null }, title);
  return h('div', { class: `set-hero${mobile ? ' m' : ''} ${className}`.trim(), dataset },
    h('span', { class: `set-hero-icon ${iconClass}`.trim() }, ic(iconNode)),
    h('div', { class: 'set-hero-text' },
      h('div', { class: 'set-hero-title' }, name,
        editable ? h('button', { class: 'icon-btn set-pencil', type: 'button', 'aria-label': renameLabel, title: renameLabel, onclick: () => onRename?.() }, icon('pencil')) : null),
      subNodes ? h('div', { class: 'set-hero-sub' }, subNodes) : null),
    actions ? h('div', { class: 'set-hero-acts' }, actions) : null);
}

export function dangerAction({ label, note, canAct = true, disabled, onclick, mobile = narrow.matches, dataset } = {}) {
  if (!canAct) return note ? footnote({ text: note }) : null;
  return h('div', { class: `set-danger${mobile ? ' m' : ''}`, dataset },
    h('button', { class: 'set-danger-btn', type: 'button', disabled: !!disabled, onclick }, label),
    note ? h('p', { class: 'set-foot' }, note) : null);
}

export const footnote = ({ text, center, selectable, role } = {}) =>
  h('p', { class: `set-foot${center ? ' center' : ''}${selectable ? ' select' : ''}`, role: role || null }, text);

export const localTag = (text = '本机') => h('span', { class: 'set-local' }, text);

export function batteryBadge(b) {
  const pct = Number(b?.percent);
  if (!b?.hasBattery || !Number.isFinite(pct) || pct < 0) return null;
  const p = Math.min(100, Math.round(pct));
  const state = b.charging ? 'charging' : p < 20 ? 'low' : '';
  const fill = h('span', { class: 'bat-fill' });
  fill.style.setProperty('--fill', String(Math.max(1.2, (13 * p) / 100) / 13));
  return h('span', { class: `set-battery ${state}`.trim() }, h('span', { class: 'bat-body' }, fill),
    b.charging ? icon('zap') : null, h('span', null, b.charging ? `${p}% 充电中` : `${p}%`));
}

export const switchCtrl = ({ checked, label, disabled, busy, onclick, dataset } = {}) =>
  h('button', { class: `set-switch${checked ? ' on' : ''}${busy ? ' busy' : ''}`, type: 'button', role: 'switch',
    'aria-checked': checked ? 'true' : 'false', 'aria-label': label || null, disabled: !!disabled, onclick, dataset }, h('span', { class: 'knob' }));

export function selectChip({ lead, label, expanded, disabled, onclick, attrs = {} } = {}) {
  if (!onclick) return h('span', { class: 'set-chip plain', ...attrs }, ic(lead), label);
  return h('button', { class: 'set-chip', type: 'button', 'aria-expanded': expanded ? 'true' : 'false', disabled: !!disabled, onclick, ...attrs },
    ic(lead), h('span', null, label), icon('down'));
}

// ---- the single-choice menu ----

const MENU = 'settingsPopMenu';
let openId = '';
export const settingsMenuOpen = (id) => !!openId && (!id || openId === id) && menuBus.isOpen(MENU);
export function closeSettingsMenu(id) {
  if (id && openId !== id) return false;
  return menuBus.close(MENU, 'close');
}

export function placeBelow(anchor, w, hgt, vw = innerWidth, vh = innerHeight) {
  const gap = 6;
  let left = anchor.right - w;
  left = Math.max(12, Math.min(left, vw - w - 12));
  let top = anchor.bottom + gap;
  if (top + hgt > vh - 12) top = Math.max(12, anchor.top - gap - hgt);
  return { left, top };
}

export function menuTrigger({ id, ariaLabel, title, anchor, items, selectedKey, selectable = true, onPick, className = '', dataset, mobileSheet } = {}) {
  if (narrow.matches && mobileSheet) {
    registerSheet('settings-pick', {
      title: title || ariaLabel || '选择',
      body: () => h('div', { class: 'sheet-menu', role: 'menu' }, items.map((it) => (it === 'sep' ? h('div', { class: 'pop-sep' })
        : h('button', { class: `sheet-item${it.key === selectedKey ? ' on' : ''}${it.danger ? ' danger' : ''}`, type: 'button',
          disabled: !!it.disabled, dataset: { key: it.key || '' },
          onclick: () => { if (sheetKind() === 'settings-pick') closeSheet(); onPick?.(it.key, it); } },
        h('span', { class: 'pop-check' }, selectable && it.key === selectedKey ? '✓' : ''), h('span', { class: 'pop-label' }, it.label),
        it.note ? h('span', { class: 'pop-hint' }, it.note) : null)))),
    });
    openSheet('settings-pick');
    return;
  }
  if (settingsMenuOpen(id)) { closeSettingsMenu(id); return; }
  const menu = h('div', { class: `pop-menu set-pop-menu ${className}`.trim(), id: MENU, role: 'menu', 'aria-label': ariaLabel || null, dataset });
  for (const it of items) {
    if (it === 'sep') { menu.append(h('div', { class: 'pop-sep', role: 'separator' })); continue; }
    const on = selectable && it.key === selectedKey;
    menu.append(h('button', { class: `pop-item${it.danger ? ' danger' : ''}`, type: 'button', role: selectable ? 'menuitemradio' : 'menuitem',
      'aria-checked': selectable ? (on ? 'true' : 'false') : null, dataset: { key: it.key || '' },
      onclick: (e) => { e.stopPropagation(); closeSettingsMenu(); onPick?.(it.key, it); } },
    h('span', { class: 'pop-lead' }, it.icon ? icon(it.icon) : null), h('span', { class: 'pop-label' }, it.label),
    it.note ? h('span', { class: 'pop-hint' }, it.note) : null, h('span', { class: 'pop-check' }, on ? '✓' : '')));
  }
  const outside = (e) => { if (!menu.contains(e.target) && e.target !== anchor && !anchor?.contains(e.target)) closeSettingsMenu(); };
  const close = () => { menu.remove(); openId = ''; document.removeEventListener('pointerdown', outside, true); };
  menuBus.open(MENU, close, { el: menu, focusBack: anchor });
  openId = id;
  document.body.append(menu);
  const r = menu.getBoundingClientRect();
  const p = placeBelow(anchor.getBoundingClientRect(), r.width, r.height);
  menu.style.left = `${p.left}px`;
  menu.style.top = `${p.top}px`;
  document.addEventListener('pointerdown', outside, true);
  menu.querySelector('.pop-item')?.focus({ preventScroll: true });
}

// A capability of a module this page may not carry: nothing without it.
export const opt = (name, ...args) => (has(name) ? call(name, ...args) : undefined);

const PLATFORMS = { harmony: '鸿蒙', ios: 'iOS', android: 'Android', mac: 'Mac', windows: 'Windows', win: 'Windows', linux: 'Linux' };
export function shellVersionLabel() {
  const s = currentShell();
  const v = String(s?.version || '').trim();
  if (!v) return '';
  const p = PLATFORMS[String(s?.kind || '').trim().toLowerCase()];
  return p ? `Vesk ${p} ${v}` : `Vesk ${v}`;
}
