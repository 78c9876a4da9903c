// Shared state: constants, per-session button state and the session panes.
// `state` reads and writes the focused pane's slice for every pane field, so
// single-pane code works on whichever pane has focus.
import { load, storeJSON } from '../ui/ui.js';

export const NEW_ID = 'new';
export const isNew = (id) => id === NEW_ID;
export const CREATING_PREFIX = 'creating:';
export const isCreating = (id) => typeof id === 'string' && id.startsWith(CREATING_PREFIX);
export const trustKey = (slot, pid) => `trust-${slot}-${pid}`;
export const isTrust = (key) => typeof key === 'string' && /^trust-\d+-\d+$/.test(key);
export const CONTEXT_WARN = 70;
export const CONTEXT_FULL = 85;
export const PRESS_HOLD = 6000;

// A pressed confirmation or stop button stays locked for PRESS_HOLD, or
// until its session leaves the status the press answered: a stop holds
// while the reply runs, a confirmation while the agent waits. The next
// reply's stop, or the next confirmation, is then the user's again.
export const pressed = new Map();
const heldWhile = (what) => (what === 'stop' ? 'busy' : 'waiting');

export function getPressed(sid, now = Date.now()) {
  const e = pressed.get(sid);
  if (!e) return null;
  const status = own.overview?.sessions?.find((r) => r.session === sid)?.status;
  if (now - e.at > PRESS_HOLD || (status && status !== heldWhile(e.what))) {
    pressed.delete(sid);
    return null;
  }
  return e;
}

export function setPressed(entry, sid = entry.session) {
  const e = { what: entry.what, tool: entry.tool ?? null, at: entry.at ?? Date.now(), session: sid };
  pressed.set(sid, e);
  return e;
}

export function clearPressed(sid, expected) {
  if (expected && pressed.get(sid) !== expected) return false;
  return pressed.delete(sid);
}

export function isPressed(what, tool, sid, now = Date.now()) {
  const e = getPressed(sid, now);
  if (!e || e.what !== what) return false;
  if (what === 'stop' || tool == null) return true;
  return e.tool === tool;
}

// Unsent composer text per session, kept across reloads.
const DRAFTS = 'vesk.drafts';
export const drafts = {
  get(sid) { return load(DRAFTS, {})[sid] || ''; },
  set(sid, text) {
    const all = load(DRAFTS, {});
    if (text) all[sid] = text; else delete all[sid];
    storeJSON(DRAFTS, all);
  },
};

// Rows of archived sessions found by search, so they open read-only.
export const shelf = new Map();

export function newPaneState(paneId, slotIdx = 0) {
  return {
    paneId, current: null, agent: null, start: 0, end: 0, missing: false,
    loaded: false, loading: false, error: null, slotIdx, scrollTop: 0, pinned: true,
    items: [], ids: new Set(), results: new Map(), shown: new Set(), animate: false,
    waiting: [], streaming: null, openSteps: new Set(), openFolds: new Set(), openWork: new Set(),
    below: false, apart: false,
  };
}
const PANE_FIELDS = Object.keys(newPaneState('x'));

export const panes = new Map();
export let activePaneId = 'main';

export function registerPane(p) { panes.set(p.paneId, p); return p; }
export function getPane(id) { return panes.get(id) || null; }
export function setActivePaneId(id) { if (panes.has(id)) activePaneId = id; }

export function getActivePaneState() {
  let p = panes.get(activePaneId);
  if (!p) {
    p = panes.values().next().value;
    if (!p) p = registerPane(newPaneState('main'));
    activePaneId = p.paneId;
  }
  return p;
}

// The last pane is never removed; losing the focused pane focuses the first.
export function removePane(id) {
  if (!panes.has(id) || panes.size <= 1) return false;
  panes.delete(id);
  if (activePaneId === id) activePaneId = panes.keys().next().value;
  return true;
}

const own = { overview: null, raw: null, query: '' };
export const state = new Proxy(own, {
  get(t, k) { return PANE_FIELDS.includes(k) ? getActivePaneState()[k] : t[k]; },
  set(t, k, v) {
    if (PANE_FIELDS.includes(k)) getActivePaneState()[k] = v; else t[k] = v;
    return true;
  },
});
