// The browser and computer views are loaded the first time they are needed.
// Until then this facade answers their capabilities, owns their buttons'
// clicks and draws the buttons from the hosts' overviews; once a module has
// loaded, its own registrations replace these.
import { call, emit, on, provideAll } from '../core/bus.js';
import { getActivePaneState } from '../core/state.js';
import * as hosts from '../hosts/hosts.js';
import { paneFromElement } from './pane_dom.js';
import { computerButtonState, computerStatusLabel, resolveComputerControlState } from '../computer/computer_state.js';
import { h, narrow, paneFits } from '../ui/ui.js';

const MODULES = {
  browser: { path: '../browser/browser.js', wire: 'wireBrowser' },
  computer: { path: '../computer/computer.js', wire: 'wireComputer' },
};
const loads = new Map();  // kind → the load in flight or done
const loaded = new Set();
// Every open, toggle or close bumps its kind's ticket: an open asked for
// before the module arrived runs only if nothing newer came in between.
const tickets = { browser: 0, computer: 0 };

export const isLoaded = (kind) => loaded.has(kind);

// One load per kind, shared; a failed one is forgotten so the next ask tries again.
export function loadPanel(kind) {
  const m = MODULES[kind];
  if (!m) return Promise.reject(new Error(`no panel ${kind}`));
  let p = loads.get(kind);
  if (!p) {
    p = import(m.path).then((mod) => {
      mod[m.wire]?.();
      loaded.add(kind);
      return mod;
    });
    loads.set(kind, p);
    p.catch(() => { if (loads.get(kind) === p) loads.delete(kind); });
  }
  return p;
}

// Runs `then` once the module is there, unless a newer ask of that kind came first.
function later(kind, then) {
  const t = ++tickets[kind];
  loadPanel(kind).then(() => { if (t === tickets[kind]) then(); }, () => {});
}

const paneSession = () => {
  const p = getActivePaneState();
  return p?.current && !String(p.current).startsWith('creating:') ? p.current : '';
};
const sessionSlot = () => { const sid = paneSession(); return sid ? hosts.at(sid) : 0; };
const computerOf = (slot) => hosts.hostRawOf(slot)?.computer || null;
const wide = () => paneFits.matches && !narrow.matches;
const listHas = (list, sid) => !!sid && Array.isArray(list) && list.map(String).includes(sid);

// ---- buttons drawn from the overview ----

function drawComputerButtons() {
  const btns = document.querySelectorAll('#computerBtn, [data-ref="computerBtn"]');
  if (!btns.length) return;
  const fallback = sessionSlot() || hosts.pageSlot();
  for (const btn of btns) {
    const pane = paneFromElement(btn);
    // Each pane's button stands for its own session's host, as the loaded view draws it.
    const cur = pane?.state?.current ? String(pane.state.current) : '';
    const at = cur && cur !== 'new' && !cur.startsWith('creating:') ? hosts.at(cur) : 0;
    const slot = at && hosts.isUp(at) ? at : fallback;
    const summary = computerOf(slot);
    const { classes, title } = computerButtonState(resolveComputerControlState({ overview: summary }), { sessionTitle: summary?.sessionTitle || '' });
    btn.hidden = !!(pane && call('split.emptySlotOf', pane.state)) || hosts.ownScreen(slot);
    for (const k of ['pending', 'agent', 'online', 'active']) btn.classList.toggle(k, classes.includes(k));
    btn.title = title;
    btn.setAttribute('aria-label', title);
  }
}

function drawBrowserButtons() {
  const sid = paneSession();
  const b = hosts.hostRawOf(sessionSlot())?.browser || {};
  const agent = listHas(b.agentSessions, sid);
  const online = !!b.connected && (agent || listHas(b.sessions, sid));
  for (const btn of document.querySelectorAll('#browserBtn, .pane [data-act="browser"]')) {
    btn.classList.remove('active');
    btn.classList.toggle('agent', agent);
    btn.classList.toggle('online', online);
    btn.title = agent ? '浏览器 Agent 操作中' : online ? '浏览器 已连接' : '浏览器';
  }
}

// The modules come at once when they have something to show by themselves: a
// confirmation waiting on any host, or, on a wide screen, the focused session
// controlling the computer or driving the browser.
function maybeLoad() {
  const sid = paneSession();
  const slot = sessionSlot();
  if (!loaded.has('computer')) {
    const pending = hosts.authed().some((e) => e.up && e.overview?.computer?.pending);
    const mine = computerOf(slot);
    if (pending || (wide() && mine?.controlled && String(mine.sessionId || '') === sid && sid)) loadPanel('computer').catch(() => {});
  }
  if (!loaded.has('browser') && wide() && listHas(hosts.hostRawOf(slot)?.browser?.agentSessions, sid)) loadPanel('browser').catch(() => {});
}

function redraw() {
  if (!loaded.has('computer')) drawComputerButtons();
  if (!loaded.has('browser')) drawBrowserButtons();
  maybeLoad();
}

// ---- placeholders ----

function settingsBody() {
  loadPanel('computer').then(() => emit('render:settings'), () => {});
  return h('div', { class: 'settings-loading' }, '正在载入…');
}

provideAll({
  'browser.isOpen': () => false,
  'browser.isFullscreen': () => false,
  'browser.targetSlot': () => 0,
  'browser.open': (slot, opts) => later('browser', () => call('browser.open', slot, opts)),
  'browser.toggle': (slot) => later('browser', () => call('browser.toggle', slot)),
  'browser.close': () => { tickets.browser++; },
  'browser.closePane': () => { tickets.browser++; },
  'computer.isOpen': () => false,
  'computer.isFullscreen': () => false,
  'computer.targetSlot': () => 0,
  // The view never opens on the screen the page runs on: answered at once.
  'computer.open': (slot, opts) => (hosts.ownScreen(slot || sessionSlot() || hosts.pageSlot()) ? false
    : later('computer', () => call('computer.open', slot, opts))),
  'computer.toggle': (slot) => later('computer', () => call('computer.toggle', slot)),
  'computer.close': () => { tickets.computer++; },
  'computer.closePane': () => { tickets.computer++; },
  'computer.disconnectAndRestore': () => { tickets.computer++; },
  'computer.renderBadges': drawComputerButtons,
  'computer.openSettings': (slot, opts) => later('computer', () => call('computer.openSettings', slot, opts)),
  'computer.statusLabel': (slot) => computerStatusLabel(computerOf(slot ?? hosts.rootSlot())),
  'computer.statusText': () => computerStatusLabel(computerOf(hosts.rootSlot())),
  'computer.pageBody': settingsBody,
  'settings.page.computer': settingsBody,
  'lazy.load': (kind) => loadPanel(kind),
});

export function wireLazyPanels() {
  // The buttons' clicks stay here: the toggles below are the modules' own once loaded.
  // Every pane has its own buttons; a press inside a pane has focused it first.
  document.addEventListener('click', (e) => {
    if (e.target.closest?.('#browserBtn, [data-ref="browserBtn"]')) call('browser.toggle');
    else if (e.target.closest?.('#computerBtn, [data-ref="computerBtn"]')) call('computer.toggle');
  });
  for (const ev of ['host:overview', 'split:overview', 'render:side', 'render:header', 'aux:changed']) on(ev, redraw);
  redraw();
}
