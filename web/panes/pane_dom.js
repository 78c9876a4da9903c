// Session pane instances: the page's first pane and clones of its markup.
// The page-wide ids of a pane's parts always belong to the focused pane, so
// single-pane code works on whichever pane has focus.
import { emit } from '../core/bus.js';
import { icon } from '../ui/icons.js';
import { getPane, newPaneState, registerPane, removePane, setActivePaneId } from '../core/state.js';

export const PANE_IDS = ['main', 'menu', 'title', 'subtitle', 'browserBtn', 'computerBtn', 'files', 'splitBtn',
  'mainClosePaneBtn', 'scroll', 'thread', 'toEnd', 'dock', 'kids', 'ask', 'hint', 'assist', 'voiceBar', 'composer',
  'attachPop', 'dropCard', 'dropNote', 'composerCtx', 'inPics', 'inputView', 'input', 'slash', 'clip', 'shellTag',
  'fastBtn', 'model', 'voice', 'stop', 'send', 'bar', 'barTitle', 'titleRow'];
// Parts created later by other views, moved the same way when present.
const LATE = { restoreBtn: '.bar-restore', seekBtn: '.seek-btn', seekBar: '.seek-bar', seekKeys: '.seek-keys',
  railHandle: '.rail-handle', railBubble: '.rail-bubble', railMarks: '.rail-marks', elapsed: '.elapsed', quizText: '.quiz-text' };
const refName = (id) => (id === 'main' ? 'root' : id);

const instances = new Map();
let active = null;
let template = null;
let counter = 0;
const hooks = { created: new Set(), disposed: new Set(), active: new Set() };

function collectRefs(root) {
  const refs = { root };
  for (const el of root.querySelectorAll('[data-ref]')) refs[el.dataset.ref] = el;
  return refs;
}

// Adopts the page's first pane: its parts get `data-ref` names, and a clean
// copy of the markup is kept for later panes.
export function ensureMainPane() {
  if (instances.has('main')) return instances.get('main');
  const root = document.getElementById('main');
  if (!root) return null;
  for (const id of PANE_IDS) {
    const el = id === 'main' ? root : root.querySelector(`#${id}`);
    if (el && el !== root) el.dataset.ref = refName(id);
  }
  const close = root.querySelector('#mainClosePaneBtn');
  if (close && !close.firstChild) close.append(icon('cross'));
  template = root.cloneNode(true);
  for (const el of [template, ...template.querySelectorAll('[id]')]) el.removeAttribute('id');
  template.querySelector('[data-ref="thread"]')?.replaceChildren();
  const pane = { id: 'main', root, refs: collectRefs(root), state: getPane('main') || registerPane(newPaneState('main')),
    emptySlot: false, disposed: false, slotIdx: 0 };
  root.dataset.pane = 'main';
  instances.set('main', pane);
  active = pane;
  root.dataset.activePane = '1';
  return pane;
}

export function createSessionPane(paneId = `pane-${++counter}`, slotIdx = 0, emptySlot = false, makeActive = false) {
  const main = ensureMainPane();
  const root = template.cloneNode(true);
  root.dataset.pane = paneId;
  delete root.dataset.activePane;
  const pane = { id: paneId, root, refs: collectRefs(root), state: registerPane(newPaneState(paneId, slotIdx)),
    emptySlot, disposed: false, slotIdx };
  (main.root.parentElement || document.body).append(root);
  instances.set(paneId, pane);
  for (const fn of hooks.created) fn(pane);
  if (makeActive) setActivePane(pane);
  return pane;
}

export function removeSessionPane(pane) {
  if (!pane || pane.id === 'main' || !instances.has(pane.id)) return false;
  if (active === pane) setActivePane(instances.get('main'), false, false, true);
  pane.disposed = true;
  for (const fn of hooks.disposed) fn(pane);
  instances.delete(pane.id);
  removePane(pane.id);
  pane.root.remove();
  return true;
}

function lateRefs(pane) {
  for (const [name, sel] of Object.entries(LATE)) {
    const el = pane.root.querySelector(sel);
    if (el) pane.refs[name] = el;
    else delete pane.refs[name];
  }
}

// Moves the page-wide ids to `pane` and makes its state the focused slice.
export function setActivePane(pane, focusInput = false, caret = null, silent = false) {
  if (!pane || pane.disposed) return;
  const was = active;
  if (was && was !== pane) {
    lateRefs(was);
    for (const id of [...PANE_IDS, ...Object.keys(LATE)]) {
      const el = was.refs[refName(id)];
      if (el?.id === id) el.removeAttribute('id');
    }
    delete was.root.dataset.activePane;
  }
  lateRefs(pane);
  for (const id of [...PANE_IDS, ...Object.keys(LATE)]) {
    const el = pane.refs[refName(id)];
    if (el) el.id = id;
  }
  pane.root.dataset.activePane = '1';
  active = pane;
  setActivePaneId(pane.id);
  if (focusInput) {
    const input = pane.refs.input;
    input?.focus({ preventScroll: true });
    if (input && caret != null) input.setSelectionRange(caret, caret);
  }
  if (was !== pane && !silent) {
    for (const fn of hooks.active) fn(pane, was);
    emit('render:side');
    emit('render:header');
  }
}

export const getActivePane = () => active || ensureMainPane();
export const getPaneInstance = (id) => instances.get(id) || null;
export const allPanes = () => [...instances.values()];
export const paneFromElement = (el) => {
  const root = el?.closest?.('.session-pane');
  return root ? instances.get(root.dataset.pane) || null : null;
};
export const panesForSession = (id, includeAgent = true) =>
  allPanes().filter((p) => p.state.current === id && (includeAgent || !p.state.agent));

export const onPaneCreated = (fn) => { hooks.created.add(fn); return () => hooks.created.delete(fn); };
export const onPaneDisposed = (fn) => { hooks.disposed.add(fn); return () => hooks.disposed.delete(fn); };
export const onActivePaneChanged = (fn) => { hooks.active.add(fn); return () => hooks.active.delete(fn); };

// Per-session cache: the sessions of live panes stay, plus the 16 most recent others.
const cache = new Map();
export const sessionCache = cache;
export function touchSessionCache(id, value) {
  if (!id) return;
  const v = value !== undefined ? value : cache.get(id);
  cache.delete(id);
  cache.set(id, v);
  pruneSessionCache();
}
export function pruneSessionCache(limit = 16) {
  const live = new Set(allPanes().map((p) => p.state.current).filter(Boolean));
  let others = [...cache.keys()].filter((k) => !live.has(k));
  while (others.length > limit) cache.delete(others.shift());
}
