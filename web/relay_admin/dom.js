// Element building for the administration pages: everything through the
// document's element and text functions (never markup text), and no element
// gets an inline style; sizes and colours come from classes and attributes.
import { platformKey } from './format.js';

const SVG = 'http://www.w3.org/2000/svg';

export function el(tag, props, ...children) {
  const e = document.createElement(tag);
  apply(e, props);
  append(e, children);
  return e;
}

export function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') e.setAttribute('class', v);
    else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, String(v));
  }
  append(e, children);
  return e;
}

function apply(e, props) {
  for (const [k, v] of Object.entries(props || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else if (k === 'text') e.textContent = v;
    else if (k in e && typeof v !== 'string') e[k] = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
}

function append(e, children) {
  for (const c of children.flat(Infinity)) {
    if (c == null || c === false || c === '') continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export const clear = (e) => { while (e.firstChild) e.firstChild.remove(); return e; };

// ---- icons: 24 × 24 line drawings ----

const PATHS = {
  grid: ['M4 4h6v6H4z', 'M14 4h6v6h-6z', 'M4 14h6v6H4z', 'M14 14h6v6h-6z'],
  users: ['M16 20v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2', 'M9 10a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M22 20v-2a4 4 0 0 0-3-3.87', 'M16 2.13a4 4 0 0 1 0 7.75'],
  laptop: ['M4 5h16v10H4z', 'M2 19h20'],
  phone: ['M7 2h10v20H7z', 'M11 18h2'],
  mic: ['M12 2a3 3 0 0 0-3 3v7a3 3 0 0 0 6 0V5a3 3 0 0 0-3-3z', 'M19 10v2a7 7 0 0 1-14 0v-2', 'M12 19v3'],
  chart: ['M3 3v18h18', 'M7 15l4-4 3 3 5-6'],
  ticket: ['M3 8a2 2 0 0 0 0 4v4h18v-4a2 2 0 0 0 0-4V4H3z', 'M13 4v16'],
  server: ['M3 4h18v6H3z', 'M3 14h18v6H3z', 'M7 7h.01', 'M7 17h.01'],
  audit: ['M9 3h6v4H9z', 'M5 5h14v16H5z', 'M9 12h6', 'M9 16h4'],
  arrow: ['M5 12h14', 'M13 6l6 6-6 6'],
  add: ['M12 5v14', 'M5 12h14'],
  find: ['M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14z', 'M20 20l-4-4'],
  copy: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'],
  lock: ['M5 11h14v10H5z', 'M8 11V7a4 4 0 0 1 8 0v4'],
  edit: ['M12 20h9', 'M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z'],
  clock: ['M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20z', 'M12 6v6l4 2'],
  download: ['M12 3v12', 'M7 10l5 5 5-5', 'M5 21h14'],
  logout: ['M9 21H5V3h4', 'M16 17l5-5-5-5', 'M21 12H9'],
  sun: ['M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10z', 'M12 1v2', 'M12 21v2', 'M4.2 4.2l1.4 1.4', 'M18.4 18.4l1.4 1.4', 'M1 12h2', 'M21 12h2'],
  moon: ['M21 12.8A9 9 0 1 1 11.2 3 7 7 0 0 0 21 12.8z'],
  chevron: ['M9 6l6 6-6 6'],
  back: ['M15 18l-6-6 6-6'],
  refresh: ['M21 12a9 9 0 1 1-3-6.7', 'M21 3v6h-6'],
  x: ['M18 6L6 18', 'M6 6l12 12'],
  help: ['M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20z', 'M9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3', 'M12 17h.01'],
  mac: ['M16 3c-1 .1-2.3.8-3 1.7-.6.7-1.1 1.8-.9 2.8 1.1 0 2.3-.7 3-1.6.6-.8 1-1.8.9-2.9z', 'M19.5 16.5c-.6 1.4-.9 2-1.7 3.2-1.1 1.7-2.6 3.3-4 3.3-1.3 0-1.6-.8-3.3-.8s-2.1.8-3.4.8c-1.4 0-2.8-1.5-3.9-3.1C.9 15.6.6 10.8 2.7 8.4 4 6.9 5.8 6 7.5 6c1.7 0 2.8.9 4.3.9 1.4 0 2.3-.9 4.3-.9 1.5 0 3.1.8 4.2 2.2-3.7 2-3.1 7.3-.8 8.3z'],
  windows: ['M3 5l8-1v8H3z', 'M13 4l8-1v9h-8z', 'M3 13h8v7l-8-1z', 'M13 13h8v8l-8-1z'],
  linux: ['M12 3c-2 0-3 2-3 4 0 3-3 5-3 9 0 2 2 5 6 5s6-3 6-5c0-4-3-6-3-9 0-2-1-4-3-4z', 'M10 9h.01', 'M14 9h.01'],
  screen: ['M3 4h18v12H3z', 'M8 20h8', 'M12 16v4'],
  shield: ['M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z'],
};

export function icon(name, cls = '') {
  return svg('svg', { class: `ra-icon${cls ? ` ${cls}` : ''}`, viewBox: '0 0 24 24', width: 24, height: 24, fill: 'none',
    stroke: 'currentColor', 'stroke-width': 1.75, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' },
  (PATHS[name] || PATHS.help).map((d) => svg('path', { d })));
}

export const platformIcon = (p) => icon({ mac: 'mac', windows: 'windows', linux: 'linux' }[platformKey(p)] || 'screen', 'ra-plat');

// The first character of the label, upper-cased, in one of eight tones.
export function avatar(label, index = 0, cls = '') {
  const first = Array.from(String(label || '').trim())[0];
  return el('span', { class: `ra-avatar tone-${Math.abs(index) % 8}${cls ? ` ${cls}` : ''}`, 'aria-hidden': 'true' },
    first ? first.toUpperCase() : '?');
}

export const swatch = (i) => el('span', { class: `ra-swatch pal-${Math.abs(i) % 5}` });

export function button(label, onclick, { cls = '', iconName = '', disabled = false, title = '', data } = {}) {
  return el('button', { class: `ra-btn${cls ? ` ${cls}` : ''}`, type: 'button', onclick, disabled, title: title || null, dataset: data },
    iconName ? icon(iconName) : null, label);
}

export const tag = (text, cls = '') => el('span', { class: `ra-tag${cls ? ` ${cls}` : ''}` }, text);

// A row of tabs; `items` are [key, label, badge?].
export function tabs(items, current, onpick, { cls = '', name = '' } = {}) {
  return el('div', { class: `ra-tabs${cls ? ` ${cls}` : ''}`, role: 'tablist', dataset: name ? { tabs: name } : undefined },
    items.map(([key, label, badge, hot]) => el('button', {
      class: `ra-tab${key === current ? ' on' : ''}`, type: 'button', role: 'tab', 'aria-selected': String(key === current),
      dataset: { key: String(key) }, onclick: () => onpick(key),
    }, label, badge != null ? el('span', { class: `ra-badge${hot ? ' hot' : ''}` }, String(badge)) : null)));
}

// A search box whose caret the shell restores after a redraw.
export function search(id, value, placeholder, oninput) {
  return el('label', { class: 'ra-search' }, icon('find'),
    el('input', { type: 'search', value: value || '', placeholder, dataset: { search: id }, 'aria-label': placeholder,
      oninput: (e) => oninput(e.target.value) }));
}
