// Wires the page's modules in their fixed order and installs the page-wide
// handlers. Feature modules that are not part of this tree yet are reached
// through bus capabilities, so their absence leaves only their regions empty.
import { call, emit, on } from './core/bus.js';
import { DEMO } from './core/env.js';
import * as hosts from './hosts/hosts.js';
import { wireContextMenu } from './sheets/context_menu.js';
import { setup as setupEdge } from './panes/edge.js';
import { seedFromCache, start, wireLive } from './live/live.js';
import { wirePageHeal } from './live/page_heal.js';
import { menuBus, wireMenuBus } from './sheets/menu_bus.js';
import { closeQuota, closeSheet, sheetBack, wireSheet } from './sheets/sheet.js';
import { toolPopoutKind } from './files/tool_popout.js';
import { wirePressHold } from './ui/press_hold.js';
import { wireZoomPill } from './ui/zoom_pill.js';
import { closeAttachMenu } from './composer/attach.js';
import './composer/model.js';
import { wireComposer } from './composer/composer.js';
import { wireVoice } from './voice/voice.js';
import './voice/voice_settings.js';
import './create/create.js';
import './panes/dock.js';
import './composer/pending_view.js';
import { wireThread } from './thread/thread.js';
import { wireHandoff } from './composer/handoff.js';
import { wireHandoffTimeline } from './thread/handoff_timeline.js';
import { setup as setupSeek } from './thread/seek.js';
import './thread/changes.js';
import { icon, veskLogo } from './ui/icons.js';
import { leave } from './core/net.js';
import { registerPush } from './live/notify.js';
import { isMobileShell, registerShellBackHandler } from './core/shell.js';
import { closeViewer, viewerOpen } from './files/files_viewer.js';
import { closeSideFilter } from './side/side_filter.js';
import { ensureMainPane, onPaneCreated } from './panes/pane_dom.js';
import { wireSide } from './side/side.js';
import { wireRowSheets } from './side/row_sheets.js';
import { closeSplitMenu, splitMenuOpen, wireSplit } from './panes/split.js';
import { wireKids } from './panes/kids.js';
import { wireShare } from './composer/share.js';
import { wireSideTip } from './side/side_tip.js';
import { wireAgentUi } from './hosts/agent_ui.js';
import { wireSettings } from './settings/settings.js';
// The remote browser and computer views, loaded when first needed.
import { wireLazyPanels } from './panes/lazy_panels.js';
import './settings/agent_detail.js';
import { closeFastModelPopover } from './settings/fast_model.js';
import './settings/relay_admin.js';
import { wireOnboard } from './settings/onboard.js';
// Self-update and host power.
import { wireSettingsUpdate } from './settings/settings_update.js';
import './settings/power.js';
import { wireCheck } from './hosts/check.js';
import { wireProfile } from './settings/profile.js';
import { wireFiles } from './files/files.js';
import { wireFilePopoutRegistry } from './files/file_popout.js';
import { wireToolPopoutRegistry } from './files/tool_popout.js';
import { getActivePaneState, registerPane, newPaneState, state } from './core/state.js';
import { $, h, initUi, isShortLandscape, morph, narrow, setMenu, skel, useIcons, ago, wireSearchClear } from './ui/ui.js';

useIcons(icon);
initUi();
wirePressHold();
wireZoomPill();
wireMenuBus();
registerPane(newPaneState('main'));
wireThread();
wireHandoff();
wireHandoffTimeline();

wireSheet();
wireContextMenu();
setupEdge({ app: $('app'), side: $('side'), phone: narrow, setMenu: (open) => setMenu(open),
  // A sheet or the settings window over the conversation keeps its swipes.
  card: () => $('splitStage'), blocked: () => ['sheet', 'settings'].some((id) => !!$(id) && !$(id).hidden),
  fileOpen: () => !!call('files.paneOpen'), fileBack: () => call('files.swipeBack'), fileBackInside: () => !!call('files.stepsInside') });

// Fixed controls.
const put = (id, name) => { const el = $(id); if (el) el.prepend(icon(name)); };
put('settingsBtn', 'settings');
put('settingsBack', 'left');
put('settingsClose', 'cross');
put('menu', 'menu');
put('newSession', 'messageSquarePlus');
put('send', 'send');
put('stop', 'stop');
put('clip', 'clip');
put('slash', 'slash');
put('voice', 'mic');
put('files', 'folder');
put('browserBtn', 'globe');
put('computerBtn', 'monitor');
put('splitBtn', 'split2');
$('sideMark')?.replaceChildren(veskLogo(22));
ensureMainPane();
wireComposer(getActivePaneState());
onPaneCreated((pane) => wireComposer(pane.state));
wireVoice();
wireSide();
wireRowSheets();
wireSideTip();
wireAgentUi();
wireCheck();
wireOnboard();
wireSettings();
wireSettingsUpdate();
wireProfile();
wireFiles();
wireLazyPanels();
wireFilePopoutRegistry();
wireToolPopoutRegistry();

$('menu')?.addEventListener('click', () => {
  if (narrow.matches) setMenu(!$('app').classList.contains('menu'));
  else { $('app').classList.toggle('side-shut'); call('split.onManualSideToggle'); }
});
$('scrim')?.addEventListener('click', () => setMenu(false));
$('search')?.addEventListener('input', (e) => { state.query = e.target.value; call('find.sideQuery', e.target.value); emit('render:side'); });
if ($('search') && $('searchClear')) {
  $('searchClear').append(icon('cross'));
  wireSearchClear($('search'), $('searchClear'));
}
// On a phone the drawer gives way to the canvas it opened.
$('newSession')?.addEventListener('click', () => {
  if (narrow.matches) setMenu(false);
  // Already open on a wide screen: only its input is wanted.
  else if (getActivePaneState().current === 'new') { $('input')?.focus(); return; }
  call('create.enterNew');
});

// Until the side bar module takes over: cached rows, else skeleton rows.
// The side bar module draws nothing before there is an overview.
function fallbackSide() {
  const list = $('list');
  if (!list) return;
  const rows = state.overview?.sessions;
  if (rows && call('side.firstSession') !== undefined) return;
  if (!rows) {
    morph(list, Array.from({ length: 6 }, (_, i) =>
      skel(h('div', { class: 'row skel-row', dataset: { i: String(i) } }, h('span', { class: 'skel-line' })))));
    return;
  }
  const q = state.query.trim().toLowerCase();
  morph(list, rows.filter((r) => !q || String(r.title).toLowerCase().includes(q)).map((r) =>
    h('div', { class: 'row', dataset: { key: r.key, status: r.status || 'idle' } },
      h('span', { class: `dot ${r.status || 'idle'}` }),
      h('span', { class: 'row-title' }, r.title || '会话'),
      h('span', { class: 'row-at' }, r.at ? ago(r.at) : ''))));
}
on('render:side', fallbackSide);
function fallbackThread() {
  const t = $('thread');
  if (!t || t.childElementCount) return;
  morph(t, Array.from({ length: 3 }, () => skel(h('div', { class: 'turn skel-turn' },
    h('span', { class: 'skel-line' }), h('span', { class: 'skel-line short' })))));
}

// Every 60 s while visible: relative times move on.
setInterval(() => {
  if (document.visibilityState !== 'visible') return;
  emit('render:side');
  emit('render:header');
  call('sheet.renderQuota');  // an open usage pop-over's reset times too
}, 60000);

// Escape and the shell's back gesture: the first matching action only. The
// relay administration page, voice recording and the menus of the menu bus
// take Escape before this (capturing); a key another handler took, or one
// for an open file viewer, is left alone.
const typing = (el) => !!el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
const inView = (el) => typing(el) && !!el.closest('.aux-pane');
const ESCAPE_STEPS = [
  closeAttachMenu,
  () => call('create.closeNewPopovers'),
  () => call('model.close'),
  closeQuota,
  sheetBack,
  closeSheet,
  () => call('settings.escapeBack'),
  () => call('settings.escapeClose'),
  // A phone's settings cover the views: nothing below them closes.
  () => !!call('settings.isOpen'),
  // A key typed into a field of the views themselves (an address, a path)
  // stays theirs; from the composer or elsewhere the views close.
  (e) => !inView(e.target) && toolPopoutKind() !== 'browser' && call('browser.escape'),
  (e) => !inView(e.target) && toolPopoutKind() !== 'computer' && call('computer.escape'),
  (e) => !inView(e.target) && call('files.escape'),
  () => { if (!$('app')?.classList.contains('menu')) return false; setMenu(false); return true; },
];
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || e.defaultPrevented || document.querySelector('.viewer')) return;
  if (ESCAPE_STEPS.some((step) => step(e))) e.preventDefault();
});
// The shell's back gesture walks its own, longer chain: it also has to close
// what Escape leaves to capturing handlers, and ends on the side bar.
const sideIn = () => !!$('app')?.classList.contains('menu');
const BACK_STEPS = [
  () => call('relayAdmin.back'),
  () => menuBus.closeAll('back'),
  () => !!call('files.closeFileMenu'),
  () => { if (!viewerOpen()) return false; closeViewer(); return true; },
  () => { if (!call('voice.active')) return false; call('voice.cancel'); return true; },
  () => { if (!call('browser.isOpen')) return false; call('browser.close'); return true; },
  () => { if (!call('computer.isOpen')) return false; call('computer.close', { manual: true }); return true; },
  () => !!call('files.escape'),
  closeAttachMenu,
  () => { if (!splitMenuOpen()) return false; closeSplitMenu(); return true; },
  closeSideFilter,
  () => call('create.closeNewPopovers'),
  () => call('model.close'),
  sheetBack,
  closeSheet,
  () => call('settings.shellBack'),
  () => !sideIn() && !!call('thread.trailBack'),
  () => { if (!narrow.matches || sideIn()) return false; setMenu(true); return true; },
  () => {
    if (!(isShortLandscape() || isMobileShell()) || !$('app')?.classList.contains('side-shut')) return false;
    call('side.toggle', false, false);
    return true;
  },
];
// A step that fails is logged and passed over: the shell waits for an answer.
registerShellBackHandler(() => BACK_STEPS.some((step) => {
  try { return !!step(); } catch (e) { console.error('back:', e); return false; }
}));
// Crossing the phone breakpoint: what was drawn for the other layout closes
// (the settings re-lay themselves).
narrow.addEventListener?.('change', () => {
  setMenu(false, { instant: true });
  menuBus.closeAll('layout');
  for (const pop of document.querySelectorAll('.attach-pop')) pop.hidden = true;
  call('create.closeNewPopovers');
  call('model.close');
  closeFastModelPopover();
});

// Seed from the cached overviews, then ask the hosts.
if (!DEMO) seedFromCache();
fallbackSide();
fallbackThread();
getActivePaneState();

// A device no host accepts any more pairs again.
on('host:denied', () => { if (hosts.all().every((h) => h.denied)) leave(); });
registerPush();
wireKids();
wireSplit();
wireShare();
// The fragment names what the focused pane shows: "#new" the new-session
// page, a trust key its card, else a session; nothing shown: the new page.
function openFromHash() {
  const id = decodeURIComponent(location.hash.slice(1));
  const pane = getActivePaneState();
  if (id === 'new') { if (pane.current !== 'new') call('create.enterNew', pane); return; }
  if (/^trust-\d+-\d+$/.test(id)) { if (pane.current !== id) call('create.openTrust', id, pane); return; }
  // "#<session>/<sub-agent>" is a sub-agent's run: the thread opens it (and the boot).
  if (id.includes('/')) return;
  if (id && !id.startsWith('creating:')) {
    if (pane.current !== id) {
      if (call('split.openFocus', id) === undefined) pane.current = id;
      emit('pane:session', { pane, session: id });
      emit('render:header');
      emit('render:dock');
    }
    return;
  }
  if (!pane.current) call('create.enterNew', pane);
}
// A new address leaves the layers over the panes before it opens what it names.
addEventListener('hashchange', () => {
  call('relayAdmin.close');
  if (call('settings.isOpen')) call('settings.close');
  if (isShortLandscape() && !$('app')?.classList.contains('side-shut')) call('side.toggle', true, false);
  openFromHash();
});
openFromHash();
wirePageHeal({ voiceActive: () => call('voice.active') === true });
setupSeek();
wireLive();
start();
