// Self-update in the page: which hosts have a newer Vesk, the one-time
// prompt per version, the update sheet with its notes and buttons, the
// progress while a host downloads, installs and restarts, the about section
// with "检查更新", and a host page's update section. The per-host state
// machine lives in update_logic.js; this module draws it.
import { emit, on, provideAll } from '../core/bus.js';
import { DEMO } from '../core/env.js';
import { api } from '../core/net.js';
import { hasFernhopHere, isLocalHost, registerShellUpdateHandler, shellVersion } from '../core/shell.js';
import { observeCLIUpgrades } from '../hosts/agent_ui.js';
import * as hosts from '../hosts/hosts.js';
import { RESTART_GRACE_MS } from '../live/live_conn.js';
import { closeSheet, openSheet, registerSheet, renderSheet, sheetKind } from '../sheets/sheet.js';
import { icon, ring, veskLogo } from '../ui/icons.js';
import { $, h, tip, toast, why } from '../ui/ui.js';
import { footnote, opt, row, section, shellVersionLabel } from './settings_ui.js';
import {
  createUpdateController, hostRecord, isBusyPhase, isWaiting, isWorking, newest, noteBlocks, oldest, renderInlineNote, stepText, sooner,
  fernhopRowState,
} from './update_logic.js';

export { noteBlocks, renderInlineNote };

const PROMPTED = 'vesk.updatePrompted';
const storeGet = (k) => { try { return localStorage.getItem(k); } catch { return null; } };
const storeSet = (k, v) => { try { localStorage.setItem(k, v); } catch { /* storage refused */ } };

const ctl = createUpdateController({
  hosts: () => hosts.authed(),
  client: { get: (path, slot) => api(path, undefined, slot), post: (path, body, slot) => api(path, body, slot) },
  ops: {
    markRestart: (e) => hosts.markHostRestarting(e, RESTART_GRACE_MS),
    clearRestart: (e) => hosts.clearHostRestarting(e),
    isRestarting: (e) => hosts.isHostRestarting(e),
  },
  visible: () => typeof document === 'undefined' || document.visibilityState !== 'hidden',
  now: () => Date.now(),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  render: () => renderUpdate(),
  toast: (t, r) => toast(t, r),
  tip: (t) => tip(t, 'check'),
  openSheet: (o) => openVeskUpdate(o),
  reason: (err) => why(err),
  demo: DEMO,
});

const sheet = { slot: null, all: false, wasOpen: false };

export const outdated = () => ctl.outdated().filter((e) => hostRecord(e)?.latest || isBusyPhase(hostRecord(e)?.phase));
export const hostHere = () => { const e = hosts.get(hosts.rootSlot()); return isLocalHost(e) ? e : null; };
export const fernhopHere = () => { const e = hosts.get(hosts.rootSlot()); return hasFernhopHere(e) ? e.overview.fernhopUpdate : null; };
export const mpBusy = (rec) => rec?.phase === 'working';
export const fetchHostUpdate = (slot, o) => ctl.fetchHostUpdate(slot, o);
export const checkUpdates = () => ctl.checkUpdates();

const filtered = () => { const f = hosts.hostFilter(); const e = f ? hosts.authed().find((x) => x.slot === f) : null; return e || null; };
const scope = () => { const f = filtered(); return f ? [f] : hosts.authed().filter((e) => e.up); };

export function syncScopedUpdates(arg) {
  if (Number.isInteger(arg)) return fetchHostUpdate(arg);
  const list = !arg?.all && filtered() ? [filtered()] : hosts.authed().filter((e) => e.up);
  list.forEach((e) => fetchHostUpdate(e.slot));
  return undefined;
}

// ---- targets of the sheet ----

function targets() {
  const out = outdated();
  if (sheet.slot != null) return out.filter((e) => e.slot === sheet.slot);
  if (sheet.all) return out;
  const f = filtered();
  return f && f.up && hostRecord(f) ? [f] : out;
}
const verOf = (e) => e.overview?.version || hostRecord(e)?.version || '';
const latestOf = (list) => newest(list.map((e) => hostRecord(e)?.latest || ''));

export function openVeskUpdate(arg = {}) {
  sheet.slot = Number.isInteger(arg) ? arg : arg?.slot ?? null;
  sheet.all = !!arg?.all;
  const list = targets();
  if (!list.length) { sheet.slot = null; sheet.all = false; return false; }
  const v = latestOf(list);
  if (v) storeSet(PROMPTED, v);
  openSheet('vesk-update');
  sheet.wasOpen = true;
  list.forEach((e) => fetchHostUpdate(e.slot));
  return true;
}

// ---- drawing ----

function inline(line) {
  return renderInlineNote(line).map((s) => (s.bold ? h('b', null, s.text) : document.createTextNode(s.text)));
}

function notesNodes(text) {
  return noteBlocks(text).map((b) => {
    if (b.kind === 'cat') return h('h4', { class: `upd-cat ${b.cls}`.trim() }, b.text);
    if (b.kind === 'sub') return h('h5', { class: 'upd-sub' }, inline(b.text));
    if (b.kind === 'list') return h('ol', { class: 'upd-list' }, b.items.map((t) => h('li', null, inline(t))));
    return h('p', { class: 'upd-p' }, b.lines.flatMap((l, i) => [i ? h('br') : null, ...inline(l)]));
  });
}

function releaseNotes(list) {
  const host = list.reduce((o, e) => (!o || sooner(verOf(e), verOf(o)) ? e : o), null);
  const notes = (hostRecord(host)?.notes || []).filter((n) => n && String(n.notes || '').trim());
  if (!notes.length) return null;
  if (notes.length === 1) return h('div', { class: 'upd-notes' }, notesNodes(notes[0].notes));
  return h('div', { class: 'upd-notes' }, notes.map((n) => h('section', { class: 'upd-ver' }, h('h3', { class: 'upd-ver-head' }, n.version), notesNodes(n.notes))));
}

export function progressBar(p) {
  const fill = h('span', { class: 'upd-fill' });
  fill.style.setProperty('--p', String(Math.max(0, Math.min(1, Number(p) || 0))));
  return h('span', { class: 'upd-bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
    'aria-valuenow': String(Math.round((Number(p) || 0) * 100)) }, fill);
}
const progressRing = (p) => h('span', { class: 'upd-ring' }, ring((Number(p) || 0) * 100));

const btn = (label, onclick, { primary, danger, disabled, dataset } = {}) =>
  h('button', { class: `set-btn${primary ? ' primary' : ''}${danger ? ' danger' : ''}`, type: 'button', disabled: !!disabled, onclick, dataset }, label);

const busyTitles = (titles) => (titles.length ? h('p', { class: 'upd-titles' }, h('span', { class: 'upd-label' }, '进行中会话'), '：', titles.join('、')) : null);

// A host's busy prompt or its wait for idle sessions; null otherwise.
export function updateHostPanel(e) {
  const rec = hostRecord(e);
  const p = ctl.prompt(e.slot);
  const working = isWorking(rec?.phase);
  if (p) {
    return h('div', { class: 'upd-panel is-busy', dataset: { slot: String(e.slot) } },
      h('p', { class: 'upd-warn' }, p.titles.length ? '以下会话正在进行中，立即更新将中断当前回复' : '立即更新将中断正在进行的回复'),
      busyTitles(p.titles),
      h('div', { class: 'upd-acts' },
        btn('暂不更新', () => { ctl.dropPrompt(e.slot); renderUpdate(); }, { disabled: working }),
        btn('立即更新', () => ctl.requestUpdate([e.slot], { force: true }), { danger: true, disabled: working }),
        btn('空闲时更新', () => ctl.requestUpdate([e.slot], { wait: true }), { primary: true, disabled: working })));
  }
  if (isWaiting(rec?.phase)) {
    const cancelling = ctl.cancelling(e.slot);
    return h('div', { class: 'upd-panel is-waiting', dataset: { slot: String(e.slot) } },
      h('p', { class: 'upd-step' }, stepText(rec)),
      busyTitles((rec.waitingSessions || []).filter(Boolean)),
      h('div', { class: 'upd-acts' },
        btn(cancelling ? '正在取消…' : '取消更新', () => ctl.cancelUpdate([e.slot]), { disabled: cancelling }),
        btn('立即更新', () => ctl.requestUpdate([e.slot], { force: true }), { danger: true })));
  }
  return null;
}

function hostState(e) {
  const rec = hostRecord(e);
  const panel = updateHostPanel(e);
  if (panel) return panel;
  if (isWorking(rec?.phase)) return h('div', { class: 'upd-work' }, progressBar(rec.progress), h('p', { class: 'upd-step' }, stepText(rec)));
  if (rec?.phase === 'failed') return h('p', { class: 'upd-err' }, rec.error || '无法更新');
  return null;
}

export function veskHead() {
  const list = targets();
  if (!list.length) return h('span', { class: 'upd-head' }, '更新');
  const v = latestOf(list);
  const sub = list.length === 1 ? `${hosts.many() ? `${list[0].name} ` : ''}当前 ${verOf(list[0])}`.trim()
    : `${list.length} 台主机可更新，最旧 ${oldest(list.map(verOf))}`;
  return h('span', { class: 'upd-head' }, h('span', { class: 'upd-logo' }, veskLogo(38)),
    h('span', { class: 'upd-head-text' }, h('span', { class: 'upd-title' }, v ? `更新到 Vesk ${v}` : '更新'), h('span', { class: 'upd-head-sub' }, sub)));
}

export function veskUpdateSheet() {
  const list = targets();
  if (!list.length) return h('div', { class: 'upd-empty' }, icon('check'), h('p', null, '已是最新版本'));
  const prompted = list.filter((e) => ctl.prompt(e.slot));
  const waiting = list.filter((e) => isWaiting(hostRecord(e)?.phase));
  const mixed = list.length > 1 && ((prompted.length && prompted.length < list.length) || (waiting.length && waiting.length < list.length));
  const rows = list.length > 1
    ? list.map((e) => h('div', { class: 'upd-host', dataset: { slot: String(e.slot) } }, h('div', { class: 'upd-host-name' }, e.name),
      (mixed || !(prompted.length || waiting.length) ? hostState(e) : stateOnly(e)) || h('p', { class: 'upd-step' }, `当前版本 ${verOf(e)}`)))
    : [stateOnly(list[0])];
  const slots = list.map((e) => e.slot);
  let acts;
  const anyWorking = list.some((e) => isWorking(hostRecord(e)?.phase));
  if (!mixed && prompted.length === list.length) {
    acts = [btn('暂不更新', () => { ctl.clearPrompts(); closeSheet(); }, { disabled: anyWorking }),
      btn('立即更新', () => ctl.requestUpdate(slots, { force: true }), { danger: true, disabled: anyWorking }),
      btn('空闲时更新', () => ctl.requestUpdate(slots, { wait: true }), { primary: true, disabled: anyWorking })];
  } else if (!mixed && waiting.length === list.length) {
    const c = list.some((e) => ctl.cancelling(e.slot));
    acts = [btn(c ? '正在取消…' : '取消更新', () => ctl.cancelUpdate(slots), { disabled: c }),
      btn('立即更新', () => ctl.requestUpdate(slots, { force: true }), { danger: true })];
  } else {
    const idle = list.filter((e) => !isBusyPhase(hostRecord(e)?.phase) && !ctl.prompt(e.slot));
    const working = list.filter((e) => isWorking(hostRecord(e)?.phase));
    const restarting = working.length === list.length && working.every((e) => hostRecord(e).phase === 'restarting');
    acts = [btn('以后再说', () => closeSheet())];
    if (idle.length) acts.push(btn('立即更新', () => ctl.requestUpdate(idle.map((e) => e.slot)), { primary: true }));
    else if (working.length === list.length) acts.push(btn(restarting ? '正在重启…' : '正在更新', null, { primary: true, disabled: true }));
  }
  return h('div', { class: 'upd-sheet' }, releaseNotes(list), h('div', { class: 'upd-hosts' }, rows), h('div', { class: 'upd-acts main' }, acts));
}

// One host's state without its own buttons (the sheet's buttons act for it).
function stateOnly(e) {
  const rec = hostRecord(e);
  const p = ctl.prompt(e.slot);
  if (p) return h('div', { class: 'upd-panel is-busy' }, h('p', { class: 'upd-warn' }, p.titles.length ? '以下会话正在进行中，立即更新将中断当前回复' : '立即更新将中断正在进行的回复'), busyTitles(p.titles));
  if (isWaiting(rec?.phase)) return h('div', { class: 'upd-panel is-waiting' }, h('p', { class: 'upd-step' }, stepText(rec)), busyTitles((rec.waitingSessions || []).filter(Boolean)));
  return hostState(e);
}

// ---- the about section and the host page ----

function productLine(list) {
  const work = list.find((e) => isWorking(hostRecord(e)?.phase));
  if (work) return { text: stepText(hostRecord(work)), end: progressRing(hostRecord(work).progress) };
  const waits = list.filter((e) => isWaiting(hostRecord(e)?.phase));
  if (waits.length === 1) {
    const rec = hostRecord(waits[0]);
    const t = (rec.waitingSessions || []).filter(Boolean);
    return { text: t.length ? `等待空闲后重启：${t.join('、')}` : stepText(rec) };
  }
  if (waits.length) return { text: `${waits.length} 台主机等待会话结束后重启` };
  const out = list.filter((e) => hostRecord(e)?.latest);
  // A failed host is idle again: it can be asked once more.
  const end = out.some((e) => !ctl.prompt(e.slot)) ? h('span', { class: 'set-btn small primary' }, '更新') : null;
  if (list.some((e) => hostRecord(e)?.phase === 'failed')) return { text: '无法更新', failed: true, end };
  if (out.length) return { text: `${oldest(out.map(verOf))} 有新版 ${latestOf(out)}`, end };
  const main = filtered() || hosts.get(hosts.mainSlot());
  // A check that failed says nothing about newer versions.
  if (list.some((e) => ctl.checkFailed(e.slot))) return { text: `${verOf(main) || ''} 无法检查新版本`.trim(), failed: true };
  return { text: `${verOf(main) || ''} 已是最新`.trim() };
}

export function aboutRowsList({ mobile = false } = {}) {
  const list = scope().filter((e) => e.up);
  const line = productLine(list);
  const any = outdated().length > 0;
  const rows = [row({ lead: veskLogo(22), title: 'Vesk', sub: line.text, failed: line.failed, end: line.end || null,
    onclick: any ? () => openVeskUpdate(filtered() ? { slot: filtered().slot } : { all: true }) : null, plain: !any, attrs: { 'data-row': 'vesk' } })];
  const named = !filtered() && hosts.many();
  for (const e of list) {
    if (!isWaiting(hostRecord(e)?.phase) && !(ctl.prompt(e.slot) && sheetKind() !== 'vesk-update')) continue;
    const panel = updateHostPanel(e);
    if (panel) rows.push(h('div', { class: 'set-row upd-row' }, named ? h('div', { class: 'upd-host-name' }, e.name) : null, panel));
  }
  const mp = fernhopHere();
  if (mp) rows.push(fernhopRow(mp));
  const checking = ctl.checking();
  rows.push(row({ lead: mobile ? 'refresh' : null, title: checking ? '正在检查…' : '检查更新', onclick: () => checkUpdates(), disabled: checking,
    attrs: { 'data-row': 'check-update' } }));
  return rows;
}

function fernhopRow(mp) {
  const down = mpBusy(mp);
  const f = fernhopRowState(mp);
  const sub = down ? stepText(mp) || '正在下载' : mp.error ? '无法下载' : mp.saved && mp.latest ? '已打开安装包'
    : `${f.installed || '未安装'} ${f.needUpdate ? '需要更新' : mp.latest ? `有新版 ${mp.latest}` : f.checkFailed ? '无法检查新版本' : '已是最新'}`;
  const end = down ? progressRing(mp.progress) : mp.latest ? h('span', { class: 'set-btn small' }, f.installed ? '更新' : '安装') : null;
  return row({ lead: 'download', title: 'Fernhop', sub, failed: !!mp.error && !down, end, onclick: mp.latest && !down ? () => downloadFernhop() : null });
}

export function aboutSection({ mobile = false, showShellNote = true } = {}) {
  const note = showShellNote ? resolveAboutShellNote() : '';
  return [section({ title: '关于', mobile, body: aboutRowsList({ mobile }), dataset: { sec: 'about' } }),
    note && !mobile ? footnote({ text: note, selectable: true }) : null];
}

export function resolveAboutShellNote() {
  const label = shellVersionLabel();
  if (!label) return '';
  const here = hostHere();
  const strip = (v) => String(v || '').replace(/^v/i, '');
  // Only when the section speaks of this host alone does its row already say the shell's version.
  const sc = scope();
  if (here && strip(here.overview?.version) === strip(shellVersion()) && sc.length === 1 && sc[0].slot === here.slot) return '';
  return label;
}

export function hostUpdateSection(e, mobile = false) {
  if (!e?.up || e.denied) return null;
  const rec = hostRecord(e);
  if (!rec && !ctl.prompt(e.slot)) return null;
  const phase = rec?.phase || '';
  let text;
  let failed = false;
  if (isWorking(phase)) text = stepText(rec);
  else if (isWaiting(phase)) { const t = (rec.waitingSessions || []).filter(Boolean); text = t.length ? `等待空闲后重启：${t.join('、')}` : stepText(rec); }
  else if (phase === 'failed') { text = rec.error || '无法更新'; failed = true; }
  else text = rec?.latest ? `${verOf(e)} 有新版 ${rec.latest}` : `${verOf(e)} 已是最新`;
  const end = isWorking(phase) ? progressRing(rec.progress) : !isBusyPhase(phase) && rec?.latest ? h('span', { class: 'set-btn small primary' }, '更新') : null;
  return section({ title: '更新', mobile, body: [row({ lead: veskLogo(22), title: 'Vesk', sub: text, failed, end,
    onclick: () => openVeskUpdate({ slot: e.slot }), attrs: { 'data-row': 'host-update' } }), updateHostPanel(e)] });
}

// ---- Fernhop ----

export async function downloadFernhop() {
  const e = hosts.get(hosts.rootSlot());
  const rec = fernhopHere();
  if (!rec || mpBusy(rec)) return;
  e.overview.fernhopUpdate = { ...rec, phase: 'working', step: '正在检查新版本', progress: 0.02, error: '', saved: false };
  rerenderAll();
  try {
    await api('/api/fernhop/download', {}, e.slot);
  } catch (err) {
    e.overview.fernhopUpdate = { ...e.overview.fernhopUpdate, phase: '' };
    rerenderAll();
    toast('无法下载 Fernhop', why(err));
  }
}

function rerenderAll() {
  renderUpdate();
  emit('render:side');
  opt('dock.renderDock');
  opt('onboard.renderCheck');
}

// ---- rendering and the automatic prompt ----

let rendering = false;
export function renderUpdate() {
  if (rendering) return;
  rendering = true;
  try {
    observeCLIUpgrades();
    ctl.syncPollers();
    hosts.renderBadge();
    opt('settings.render');
    if (sheetKind() === 'vesk-update') renderSheet();
    autoPrompt();
  } finally {
    rendering = false;
  }
}

function autoPrompt() {
  if (DEMO || (typeof document !== 'undefined' && document.visibilityState === 'hidden')) return;
  if (opt('onboard.checkOpen') || opt('settings.isOpen') || sheetKind() || document.querySelector('.viewer')) return;
  const v = ctl.promptVersion();
  if (!v || v === storeGet(PROMPTED)) return;
  openVeskUpdate({ all: true });
}

export function cleanupClosedUpdateSheet() {
  const open = sheetKind() === 'vesk-update';
  if (sheet.wasOpen && !open) {
    sheet.slot = null;
    sheet.all = false;
    ctl.clearPrompts();
  }
  sheet.wasOpen = open;
}

let wired = false;
export function wireSettingsUpdate() {
  if (wired) return;
  wired = true;
  registerSheet('vesk-update', {
    cardClass: 'update-card',
    title: () => veskHead(),
    body: () => veskUpdateSheet(),
    onClose: () => { setTimeout(cleanupClosedUpdateSheet, 0); },
  });
  registerShellUpdateHandler((o = {}) => {
    if (o === 'check' || o?.check === true) return checkUpdates();
    if (outdated().length) return openVeskUpdate({ all: true });
    return opt('settings.openSettings');
  });
  on('host:overview', () => { ctl.syncPollers(); if (sheetKind() === 'vesk-update') renderSheet(); autoPrompt(); });
  on('sheet:closed', () => autoPrompt());
  on('settings:closed', () => autoPrompt());
  document.addEventListener('visibilitychange', () => { ctl.onVisible(); autoPrompt(); });
  setTimeout(() => { syncScopedUpdates({ all: true }); renderUpdate(); }, 0);
}

const hostByKey = (id) => hosts.authed().find((e) => (e.id || `slot${e.slot}`) === id) || null;

provideAll({
  'update.aboutSection': (o) => { cleanupClosedUpdateSheet(); return aboutSection(o); },
  'update.hostSection': (e) => hostUpdateSection(e, $('settings')?.classList.contains('mobile-cards')),
  'update.fetchState': () => syncScopedUpdates(),
  'update.fetchHost': (id) => { const e = hostByKey(id); if (e) fetchHostUpdate(e.slot); },
  'update.open': (o) => openVeskUpdate(o),
  'update.check': () => checkUpdates(),
  'settings.outdated': () => outdated().length,
  'settings.hostHere': hostHere,
  'settings.fernhopHere': fernhopHere,
  'settings.downloadFernhop': downloadFernhop,
});

