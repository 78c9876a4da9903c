// The new-session canvas ("#new"): a greeting, the host and folder choices
// above the input, the model pick; sending the first message creates the
// session optimistically, then carries the message over and sends it. An
// agent that asks to trust the folder first leaves the pane on a trust card.
import { call, emit, on, provideAll } from '../core/bus.js';
import {
  attached, consumeSentTokens, hasFailedUpload, hasUploading, renderMarks, restoreAttachedSnapshot, stagedUploadsOf, uploadStaged,
} from '../composer/attach.js';
import { DEMO } from '../core/env.js';
import * as hosts from '../hosts/hosts.js';
import { api, sessionApi } from '../core/net.js';
import { fitEffort } from '../composer/model_controls.js';
import { formatGreeting, pickGreeting } from './new_greeting.js';
import { getPaneInstance } from '../panes/pane_dom.js';
import { splitSlotCell } from '../ui/icons.js';
import { paneEl } from '../panes/pane_el.js';
import { buildFolderPicker } from './picker.js';
import { closeSheet, openSheet, registerSheet, renderSheet } from '../sheets/sheet.js';
import { INTERNAL_TOKEN_RE, partsOf, plainOf } from '../composer/refs.js';
import {
  creatingSessionRows, getCreating, hasCreating, listCreating, registerCreating, removeCreating, seedCreatedSession,
} from './creating.js';
import { isClientOnline } from '../core/shell.js';
import { NEW_ID, drafts, getActivePaneState, isCreating, isNew, isTrust, panes, state } from '../core/state.js';
import * as queue from '../composer/thread_queue.js';
import { trustList, trustOf } from './trust.js';
import { saidText } from '../thread/said.js';
import { skelTurns } from '../thread/turn.js';
import { h, load, morph, narrow, still, storeJSON, tip, toast, why } from '../ui/ui.js';

const PREFS = 'vesk.newPrefs';
const prefs = () => load(PREFS, {}) || {};
const savePrefs = (fn) => { const p = prefs(); fn(p); storeJSON(PREFS, p); };
const choiceOf = (pane) => { if (!pane.newChoice) pane.newChoice = { host: null, folders: {}, picks: {}, group: null }; return pane.newChoice; };
const base = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() || p;

// ---- host, folder, pick ----------------------------------------------------------

// The host of the session opened last: this window's, else the one the
// device remembers from an earlier visit.
let lastHost = null;
export const setLastSessionHost = (slot) => { if (slot != null) lastHost = slot; };
const lastSessionHost = () => {
  if (lastHost != null) return lastHost;
  const sid = load('vesk.last', '');
  return sid ? (state.overview?.sessions || []).find((r) => r.session === sid)?.host ?? null : null;
};

// A host chosen (for this pane, or remembered) stays chosen while it is
// offline: the canvas says so instead of quietly starting elsewhere.
export function newHost(pane = getActivePaneState()) {
  const known = (slot) => (slot != null && hosts.authed().some((e) => e.slot === slot) ? slot : null);
  const up = (slot) => (known(slot) != null && hosts.get(slot).up !== false ? slot : null);
  const c = choiceOf(pane);
  return known(c.parent?.host) ?? up(c.seedHost) ?? known(c.host) ?? known(prefs().host) ?? up(lastSessionHost())
    ?? hosts.authed().find((e) => e.up !== false)?.slot ?? hosts.rootSlot();
}
const overviewOf = (slot) => hosts.get(slot)?.overview || (slot === hosts.rootSlot() ? state.raw : null) || null;
export function newFolder(pane = getActivePaneState()) {
  const slot = newHost(pane);
  const c = choiceOf(pane);
  if (c.parent?.workspace && c.parent.host === slot) return c.parent.workspace;
  return c.folders[slot] || prefs().folders?.[slot] || overviewOf(slot)?.folders?.[0]?.path || '';
}

// The group the new session goes into: none for a child session; a group
// chosen by hand while it exists ("未分类" chosen by hand stays so); else the
// group holding the folder's project.
const groupsNow = () => (state.overview?.groups || []).filter((g) => g?.name);
export function newGroup(pane = getActivePaneState()) {
  const c = choiceOf(pane);
  if (c.parent) return null;
  if (c.groupManual && !c.group) return null;
  if (c.groupManual && groupsNow().some((g) => g.name === c.group)) return c.group;
  const folder = newFolder(pane);
  if (!folder) return null;
  const project = overviewOf(newHost(pane))?.folders?.find((f) => f.path === folder)?.project || base(folder);
  return groupsNow().find((g) => (g.projects || []).includes(project))?.name || null;
}
export function clearNewGroup(pane = getActivePaneState()) {
  Object.assign(choiceOf(pane), { group: null, groupManual: false });
  renderNewCtx(pane);
}
export function clearNewParent(pane = getActivePaneState()) {
  choiceOf(pane).parent = null;
  call('composer.resetCommands', pane);
  renderNewCtx(pane);
}

// Entries into the canvas with one-shot seeds: a group, a host, a parent.
function enterSeeded(seed, pane = getActivePaneState()) {
  const c = choiceOf(pane);
  Object.assign(c, { parent: null, seedHost: null }, seed);
  enterNew(pane);
}
export const openNewInGroup = (name, slot) => enterSeeded({ group: name, groupManual: true, seedHost: slot ?? null });
export const openNewOnHost = (slot) => enterSeeded({ seedHost: slot });
export const openNewSubsession = (r) => r && enterSeeded({
  parent: { id: r.session, title: r.title || '', host: r.host ?? hosts.rootSlot(), workspace: r.workspace || r.folder || '' } });

const models = new Map();  // slot → {id, agents, at, busy, due}
const fresh = (m, slot) => ((overviewOf(slot)?.agents || []).some((a) => !m.agents?.[a.kind]) ? 2000 : 30000);
// A slot can be handed to another host: what was read of the one before is none of its lists.
const modelsOf = (slot) => {
  const m = models.get(slot);
  return m && m.id === (hosts.get(slot)?.id || '') ? m : null;
};
export async function ensureNewModels(slot = newHost(), force = false) {
  const id = hosts.get(slot)?.id || '';
  let m = modelsOf(slot);
  if (m?.busy || (!force && m?.agents && Date.now() - m.at < fresh(m, slot))) return m?.agents || null;
  if (!m) { clearTimeout(models.get(slot)?.due); models.set(slot, (m = { id, agents: null, at: 0, busy: false, due: 0 })); }
  m.busy = true;
  try {
    const r = await api('/api/models', undefined, slot);
    m.agents = r.agents || {};
    m.at = Date.now();
    m.error = '';
  } catch (e) { m.at = Date.now(); m.error = e?.message || ''; } finally { m.busy = false; }
  if (models.get(slot) !== m) return null;
  // A canvas left open follows the host: the list changes when an agent
  // first reports its own or its settings change, and nothing else tells.
  clearTimeout(m.due);
  m.due = setTimeout(() => {
    if ([...panes.values()].some((p) => isNew(p.current) && newHost(p) === slot)) ensureNewModels(slot);
  }, fresh(m, slot));
  refreshNewViews();
  emit('handoff:models', { slot });
  return m.agents;
}

const NAMES = { agy: 'Antigravity', codebuddy: 'WorkBuddy' };
export function newModelGroups(slot = newHost()) {
  const list = modelsOf(slot)?.agents;
  if (!list) return null;
  return (overviewOf(slot)?.agents || []).filter((a) => list[a.kind]?.models?.length).map((a) => ({
    kind: a.kind, name: NAMES[a.kind] || a.name, canCreate: a.canCreate, cantCreateWhy: a.cantCreateWhy, caps: a.caps || {},
    models: list[a.kind].models, efforts: list[a.kind].efforts || [], model: list[a.kind].model, effort: list[a.kind].effort,
  }));
}

export function newPick(pane = getActivePaneState()) {
  const slot = newHost(pane);
  const groups = newModelGroups(slot);
  if (!groups?.length) return null;
  const anyCan = groups.some((g) => g.canCreate);
  const want = choiceOf(pane).picks[slot] || prefs().picks?.[slot];
  let g = want && groups.find((x) => x.kind === want.agent && (!anyCan || x.canCreate));
  let model = g && g.models.find((m) => m.value === want.model);
  if (!model) {
    g = groups.find((x) => x.canCreate) || groups[0];
    model = g.models.find((m) => m.value === g.model) || g.models.find((m) => !m.hidden) || g.models[0];
  }
  const effort = fitEffort(model, g.efforts, want?.agent === g.kind ? want.effort || g.effort : g.effort);
  return { agent: g.kind, model: model.value, label: model.label, provider: model.provider, effort, fast: !!(model.fast && want?.fast), group: g };
}
export function setNewPick(pick, pane = getActivePaneState()) {
  const slot = newHost(pane);
  const v = { agent: pick.agent, model: pick.model, effort: pick.effort || '', fast: !!pick.fast };
  choiceOf(pane).picks[slot] = v;
  refreshNewViews();
}
export function setNewFast(on, pane = getActivePaneState()) {
  const p = newPick(pane);
  if (p) setNewPick({ ...p, fast: on }, pane);
}

export function newReadyState(pane = getActivePaneState()) {
  const slot = newHost(pane);
  const e = hosts.get(slot);
  const pick = newPick(pane);
  let reason = '';
  if (!isClientOnline()) reason = '无网络连接';
  else if (e && e.up === false) reason = hosts.authed().length > 1 ? `${e.name} 已离线，请切换其他电脑` : '电脑已离线';
  else if (!(overviewOf(slot)?.agents || []).length) reason = overviewOf(slot) ? '该电脑尚未接入 Agent，请前往电脑端 Vesk 接入' : '';
  else if (pick && !pick.group.canCreate) reason = pick.group.cantCreateWhy || '当前不可新建会话';
  else if (!(overviewOf(slot)?.agents || []).some((a) => a.canCreate)) reason = '当前不可新建会话';
  const canSwitch = !isCreating(pane.current) && !(e && e.up === false) && !!pick;
  return { disabled: !!reason, reason, canSwitch };
}
export const newCanAttach = (pane = getActivePaneState()) => {
  const pick = newPick(pane);
  return !pick || pick.group.caps?.attach !== false;
};
export function newCommandsTarget(pane = getActivePaneState()) {
  const pick = newPick(pane);
  return pick ? { slot: newHost(pane), agent: pick.agent, folder: newFolder(pane) } : null;
}
export function newUsage(pane = getActivePaneState()) {
  const p = newPick(pane);
  return p ? { model: p.label || p.model, provider: p.provider, effort: p.effort, fast: p.fast } : null;
}

// ---- the canvas ------------------------------------------------------------------------

export function enterNew(pane = getActivePaneState()) {
  const p = pane;
  if (p.current && !isNew(p.current)) call('composer.saveDraft', p);
  p.current = NEW_ID;
  call('split.onMainSession', NEW_ID, getPaneInstance(p.paneId) || undefined);
  // The finder belongs to the conversation left: it closes and its button goes.
  call('find.reset', p);
  p.greeting = pickGreeting();
  p.loaded = false;
  if (p === getActivePaneState() && location.hash !== '#new') history.replaceState(null, '', '#new');
  ensureNewModels(newHost(p));
  renderNew(p);
  call('composer.loadDraft', p);
  emit('render:dock');
  emit('render:side');
  // The session left is no longer followed: its host's stream carries the
  // overview alone, and a window that does not hold the streams lets it go.
  call('live.connect', false);
  if (!narrow.matches) paneEl(p, 'input')?.focus();
}
// The canvas's choices belong to the canvas: a pane that opens a session
// drops its chips, pop-ups and look.
export function leaveNew(pane) {
  closeChoice(pane);
  const box = paneEl(pane, 'composerCtx');
  if (box && !box.hidden) { box.hidden = true; morph(box, []); }
  paneEl(pane, 'thread')?.classList.remove('new-canvas');
  paneEl(pane, 'main')?.classList.remove('is-new');
}

export function renderNew(pane = getActivePaneState()) {
  const thread = paneEl(pane, 'thread');
  if (!thread) return;
  const sid = pane.current;
  if (isTrust(sid)) return renderTrust(pane);
  if (isCreating(sid)) return renderCreating(pane);
  const slot = newHost(pane);
  const e = hosts.get(slot);
  // Before the first answer of the boot a host is not known to be offline,
  // even one this device saw before: it is still being asked, as the
  // conversation's skeleton says.
  if (e && e.up === false && !document.documentElement.dataset.booted) {
    thread.classList.remove('new-canvas');
    morph(thread, [skelTurns()]);
    return;
  }
  thread.classList.add('new-canvas');
  paneEl(pane, 'main')?.classList.add('is-new');
  if (!isClientOnline() || hosts.authed().every((x) => x.up === false && x.seen)) {
    // The page's own state of it, as every other pane shows.
    morph(thread, [hosts.unreachable({ onRetry: (b) => call('live.retry', b) })]);
    return;
  }
  if (e && e.up === false) {
    morph(thread, [h('div', { class: 'new-card offline' }, h('b', null, `${e.name} 已离线`), h('span', null, '连接中断，请检查网络或切换其他电脑'))]);
    // The host button stays, to switch to another one.
    renderNewCtx(pane);
    return;
  }
  const empty = call('split.emptySlotOf', pane);
  if (empty) {
    morph(thread, [h('div', { class: 'new-greet empty-slot' }, splitSlotCell(empty.slots, empty.cell), h('h2', null, '开始新会话'),
      h('p', null, '直接输入发送新建会话，或从左侧目录点选 / 拖入已有会话'))]);
    renderNewCtx(pane);
    return;
  }
  const name = call('profile.name');
  morph(thread, [h('div', { class: 'new-greet' }, h('h1', { class: 'greeting' }, formatGreeting(pane.greeting || pickGreeting(), name)))]);
  renderNewCtx(pane);
}

const pops = new Map();  // paneId → open pop-up element
export function closeNewPopovers(pane) {
  const list = pane ? [pane.paneId] : [...pops.keys()];
  let any = false;
  for (const id of list) { const el = pops.get(id); if (el) { el.remove(); pops.delete(id); any = true; } }
  return any;
}

// A choice opens as a pop-up above the composer, or on phones as a sheet.
let sheetPane = null;
const sheetBodies = new Map();  // sheet kind → body builder
function openChoice(pane, kind, body) {
  closeNewPopovers(pane);
  if (narrow.matches) {
    sheetPane = pane;
    sheetBodies.set(kind, body);
    registerSheet(kind, { body: () => sheetBodies.get(kind)?.(), cardClass: 'new-sheet', onClose: () => { if (sheetPane === pane) sheetPane = null; } });
    openSheet(kind);
    return null;
  }
  const pop = h('div', { class: 'new-pop', dataset: { kind } }, body());
  paneEl(pane, 'composer')?.append(pop);
  pops.set(pane.paneId, pop);
  return pop;
}
function closeChoice(pane) {
  closeNewPopovers(pane);
  if (sheetPane === pane) { sheetPane = null; closeSheet(); }
}

function openFolderPicker(pane) {
  closeNewPopovers(pane);
  const slot = newHost(pane);
  const picker = buildFolderPicker({
    slot, folders: overviewOf(slot)?.folders || [], current: newFolder(pane),
    onPick: (path) => {
      choiceOf(pane).folders[slot] = path;
      if (!choiceOf(pane).parent) savePrefs((p) => { p.folders = { ...(p.folders || {}), [slot]: path }; });
      call('composer.resetCommands', pane);
      closeChoice(pane);
      renderNewCtx(pane);
      if (!narrow.matches) paneEl(pane, 'input')?.focus();
    },
    onClose: () => closeChoice(pane),
  });
  const pop = openChoice(pane, 'new-folder', () => picker);
  pop?.querySelector('input')?.focus();
}

function openHostMenu(pane) {
  openChoice(pane, 'new-host', () => hosts.authed().map((e) => h('button', {
    class: `picker-row${e.slot === newHost(pane) ? ' on' : ''}`, type: 'button', disabled: e.up === false, dataset: { slot: e.slot },
    onclick: () => {
      Object.assign(choiceOf(pane), { host: e.slot, seedHost: null });
      savePrefs((p) => { p.host = e.slot; });
      call('composer.resetCommands', pane);
      closeChoice(pane);
      ensureNewModels(e.slot);
      refreshNewViews();
    } }, e.slot === hosts.rootSlot() ? '本机' : e.name)));
}

async function openGroupMenu(pane) {
  // Loaded when first needed: the groups module belongs to the side bar.
  const { addGroup, nextDefaultGroupName } = await import('../side/groups.js');
  const st = { naming: false };
  const pick = (name) => {
    Object.assign(choiceOf(pane), { group: name, groupManual: true });
    closeChoice(pane);
    renderNewCtx(pane);
  };
  const create = async (raw) => {
    const name = await addGroup(raw, { slot: newHost(pane) });
    if (!name) return;
    const here = isNew(pane.current);
    if (here) pick(name); else closeChoice(pane);
    tip(here ? `已新建并选中「${name}」` : `已新建分类「${name}」`, 'check');
  };
  const body = () => {
    const cur = newGroup(pane);
    return h('div', { class: 'group-choice' },
      h('button', { class: `picker-row${cur ? '' : ' on'}`, type: 'button', dataset: { group: '' }, onclick: () => pick(null) }, '未分类'),
      groupsNow().map((g) => h('button', { class: `picker-row${g.name === cur ? ' on' : ''}`, type: 'button', dataset: { group: g.name },
        onclick: () => pick(g.name) }, g.name)),
      st.naming
        // No form: the pop-up lies inside the composer's own form.
        ? h('div', { class: 'group-new' },
          h('input', { name: 'name', type: 'text', maxLength: 30, placeholder: '分类名称', value: nextDefaultGroupName(),
            onkeydown: (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); create(e.target.value); } } }),
          h('button', { type: 'button', class: 'primary', onclick: (e) => create(e.target.previousElementSibling.value) }, '新建'))
        : h('button', { class: 'picker-row other', type: 'button', dataset: { group: '+' },
          onclick: () => { st.naming = true; redraw(); } }, '新建分类'));
  };
  const pop = openChoice(pane, 'new-group', body);
  const redraw = () => {
    if (pop) morph(pop, [body()]); else renderSheet();
    const f = (pop || document).querySelector('.group-new input');
    f?.focus();
    f?.select();
  };
}

export function renderNewCtx(pane = getActivePaneState()) {
  const box = paneEl(pane, 'composerCtx');
  if (!box) return;
  const sid = pane.current;
  if (!(isNew(sid) || !sid) || !isClientOnline()) { box.hidden = true; morph(box, []); return; }
  box.hidden = false;
  const slot = newHost(pane);
  const e = hosts.get(slot);
  const folder = newFolder(pane);
  const many = hosts.authed().length > 1;
  const mine = slot === hosts.rootSlot();
  const parent = choiceOf(pane).parent;
  const group = newGroup(pane);
  const toggle = (kind, open) => () => (pops.get(pane.paneId)?.dataset.kind === kind ? closeNewPopovers(pane) : open(pane));
  morph(box, [
    many ? h('button', { class: 'ctx-btn host', type: 'button', title: mine ? `主机：本机${e?.name ? `（${e.name}）` : ''}` : `主机：${e?.name || ''}`,
      onclick: toggle('new-host', openHostMenu) }, mine ? '本机' : e?.name || '') : null,
    h('button', { class: 'ctx-btn folder', type: 'button', disabled: e?.up === false, title: folder || '',
      onclick: toggle('new-folder', openFolderPicker) }, folder ? base(folder) : '选择文件夹'),
    parent
      ? h('span', { class: 'ctx-btn parent', title: `子会话：${parent.title || '会话'}` },
        h('span', { class: 'ctx-parent-name' }, `子会话 · ${parent.title || '会话'}`),
        h('button', { class: 'ctx-clear', type: 'button', 'aria-label': '不作为子会话', onclick: () => clearNewParent(pane) }, '×'))
      : h('button', { class: `ctx-btn group${group ? ' on' : ''}`, type: 'button', title: '分类',
        onclick: toggle('new-group', openGroupMenu) }, group || '未分类'),
  ]);
}

export function refreshNewViews() {
  for (const p of panes.values()) if (isNew(p.current) || isCreating(p.current) || isTrust(p.current)) { renderNew(p); }
  emit('render:dock');
}

// ---- creating -----------------------------------------------------------------------------

export function renderCreating(pane) {
  const thread = paneEl(pane, 'thread');
  const c = getCreating(pane.current);
  if (!thread) return;
  thread.classList.add('new-canvas');
  morph(thread, [h('div', { class: 'new-creating' },
    c?.text ? h('div', { class: 'bubble user pending' }, h('div', { class: 'bubble-text' }, saidText(c.shown?.text ?? c.text, { local: c.shown?.pics || [] }))) : null,
    h('div', { class: 'creating-note' }, '正在创建会话…'))]);
}

function showSession(pane, sid) {
  call('split.onMainSession', sid, getPaneInstance(pane.paneId) || undefined);
  paneEl(pane, 'thread')?.classList.remove('new-canvas');
  paneEl(pane, 'main')?.classList.remove('is-new');
  if (pane.paneId === 'main') history.replaceState(null, '', `#${encodeURIComponent(sid)}`);
  // The thread switches the pane itself: it first keeps what the pane shows
  // under the session shown (after a hand-off, the earlier one).
  if (call('thread.openSession', sid, pane) === undefined) {
    pane.current = sid;
    emit('pane:session', { pane, session: sid });
  }
  call('composer.loadDraft', pane);
  emit('render:dock');
  emit('render:side');
}

export async function sendNew(pane = getActivePaneState()) {
  const p = pane;
  const input = paneEl(p, 'input');
  if (!input) return false;
  if (hasUploading(NEW_ID)) { tip('正在上传附件，请稍候', 'upload'); return false; }
  if (hasFailedUpload(NEW_ID)) { tip('有附件上传失败，请重试或删除', 'alert'); return false; }
  const raw = input.value;
  const map = attached(NEW_ID);
  const used = (raw.match(INTERNAL_TOKEN_RE) || []).filter((t) => map[t]);
  if ((raw.match(INTERNAL_TOKEN_RE) || []).length !== used.length) { tip('附件已失效，请删除后重新添加', 'alert'); return false; }
  if (!raw.trim() || input.disabled || listCreating().some((c) => c.pane === p.paneId)) return false;
  const slot = newHost(p);
  const folder = newFolder(p);
  if (!folder) { tip('请先选择文件夹', 'folder'); openFolderPicker(p); return false; }
  const pick = newPick(p);
  if (!pick) { toast('无法新建会话', '正在读取可用的 Agent，请稍后重试'); ensureNewModels(slot, true); return false; }
  if (!pick.group.canCreate) { toast('无法新建会话', pick.group.cantCreateWhy || '当前不可新建会话'); return false; }
  const child = !!p.newChoice?.parent;
  savePrefs((x) => {
    x.host = slot;
    if (!child) x.folders = { ...(x.folders || {}), [slot]: folder };
    x.picks = { ...(x.picks || {}), [slot]: { agent: pick.agent, model: pick.model, effort: pick.effort, fast: pick.fast } };
  });
  const staged = stagedUploadsOf(NEW_ID).filter((t) => used.includes(t.token));
  const pics = used.some((t) => map[t]?.isImage);
  const withPrompt = !!pick.group.caps?.promptOnCreate && !staged.length && !pics;
  const body = { workspace: folder, agent: pick.agent };
  if (p.newChoice?.parent) body.parent = p.newChoice.parent.id;
  const group = newGroup(p);
  if (group) body.group = group;
  if (pick.model !== pick.group.model) body.model = pick.model;
  if (pick.effort && pick.effort !== pick.group.effort) body.effort = pick.effort;
  if (pick.fast) body.fast = true;
  const snapshot = consumeSentTokens(NEW_ID, used);
  if (withPrompt) body.prompt = partsOf(raw, snapshot).parts.length ? plainOf(partsOf(raw, { ...snapshot }).parts) : raw.trim();
  const c = registerCreating({ slot, agent: pick.agent, folder, folderName: base(folder), group: body.group || '', parent: body.parent || '',
    text: raw.trim(), shown: partsOf(raw, snapshot, { unresolved: true }), draft: raw, extra: snapshot, pick, pane: p.paneId });
  input.value = '';
  // The pills and pictures drawn over the input go with its text.
  renderMarks(p);
  drafts.set(NEW_ID, '');
  call('composer.saveDraft', p, NEW_ID);
  p.current = c.id;
  // The layout's slot follows, or a redraw of the layout (a phone turned)
  // would put the pane back on the canvas.
  call('split.onMainSession', c.id, getPaneInstance(p.paneId) || undefined);
  if (p.paneId === 'main') history.replaceState(null, '', `#${encodeURIComponent(c.id)}`);
  renderCreating(p);
  emit('render:side');
  emit('render:dock');
  if (!still.matches) paneEl(p, 'thread')?.animate?.([{ opacity: 0, transform: 'translateY(8px)' }, { opacity: 1, transform: 'none' }], 180);
  // The draft and its attachments (files not uploaded yet included) return
  // to the canvas, after whatever was typed there meanwhile.
  const back = () => {
    restoreAttachedSnapshot(NEW_ID, snapshot, staged);
    call('composer.putDraft', NEW_ID, raw, { append: true });
  };
  let r;
  try {
    r = await api('/api/sessions', body, slot);
  } catch (e) {
    removeCreating(c.id);
    const trust = e?.status === 409 && e.data?.trust;
    if (trust) {
      back();
      const key = `trust-${slot}-${trust}`;
      pendingTrust.set(key, { text: raw, snapshot, staged, slot, withPrompt });
      if (p.current === c.id) {
        p.current = key;
        // The layout's slot follows, as it did to the creating entry.
        call('split.onMainSession', key, getPaneInstance(p.paneId) || undefined);
        if (p.paneId === 'main') history.replaceState(null, '', `#${key}`);
        renderTrust(p);
      }
    } else {
      back();
      if (p.current === c.id) enterNew(p);
      if (DEMO && e?.status === 400) tip(why(e), 'alert'); else toast('无法新建会话', why(e));
    }
    emit('render:side');
    emit('render:dock');
    return false;
  }
  const sid = r.session;
  // The seeds were for this one session.
  Object.assign(choiceOf(p), { parent: null, seedHost: null, group: null, groupManual: false });
  if (isNew(p.current)) renderNewCtx(p);
  seedCreatedSession(state.overview, c, sid);
  seedCreatedSession(overviewOf(slot), c, sid);
  removeCreating(c.id);
  emit('render:side');
  const here = p.current === c.id;
  await handoffNewSession(sid, slot, raw, snapshot, staged, !withPrompt, r.problem, !here, here ? p : null);
  return true;
}

// The created session gets the first message (unless it went with the
// create request) and opens in the pane that was waiting for it.
export async function handoffNewSession(sid, slot, raw, snapshot, staged, sendAfter, problem, background, pane) {
  if (pane) showSession(pane, sid);
  if (problem) {
    // Files not uploaded yet go up to the session now, as its draft's.
    restoreAttachedSnapshot(sid, snapshot, staged);
    call('composer.putDraft', sid, raw, { append: true });
    toast('无法切换模型', problem);
    return;
  }
  // Its pictures show from their local copies while they upload.
  const shown = partsOf(raw, snapshot, { unresolved: true });
  const m = queue.carryPending(sid, { text: shown.attached.length ? shown.text : raw.trim(), idle: true, from: 0, sent: !sendAfter, pics: shown.pics });
  if (!sendAfter) return;
  try {
    const map = { ...snapshot, ...(staged.length ? await uploadStaged(NEW_ID, sid, staged, snapshot) : {}) };
    const built = partsOf(raw, map);
    const send = built.attached.length ? { parts: built.parts } : { text: raw.trim() };
    if (built.attached.length) Object.assign(m, { text: built.text, parts: built.parts, pics: built.pics });
    const res = await api(sessionApi(sid, 'send'), send, slot);
    if (res.text) m.text = res.text;
    if (res.queued) Object.assign(m, { queued: true, qid: res.id || '' });
    m.sent = true;
    queue.savePending();
    queue.redraw(sid);
  } catch (e) {
    queue.remove(sid, m);
    queue.redraw(sid);
    // What went up already stays up: the session's own entries (with their
    // host paths, or their uploads to retry) win over the ones sent.
    const mine = attached(sid);
    const back = {};
    for (const [t, a] of Object.entries(snapshot)) back[t] = mine[t] || a;
    restoreAttachedSnapshot(sid, back, staged);
    call('composer.putDraft', sid, raw, { append: true });
    toast('无法发送消息', why(e));
  }
  void background;
}

// ---- trust cards ---------------------------------------------------------------------------

const pendingTrust = new Map();  // trust key → first message
const answering = new Set();
export const pendingTrustOf = (key) => pendingTrust.get(key) || null;
export const takePendingTrust = (key) => { const v = pendingTrust.get(key); pendingTrust.delete(key); return v || null; };
export const clearPendingTrust = (key) => pendingTrust.delete(key);

export function renderTrust(pane) {
  const thread = paneEl(pane, 'thread');
  if (!thread) return;
  const key = pane.current;
  const t = trustOf(key);
  thread.classList.add('new-canvas');
  if (!t) {
    morph(thread, [h('div', { class: 'new-card trust done' }, h('b', null, '已处理'),
      h('span', null, '这个新会话的信任确认已经答过了，信任后会话会出现在目录里'))]);
    return;
  }
  const agent = (overviewOf(t.host)?.agents || []).find((a) => a.kind === t.agent);
  const name = NAMES[t.agent] || agent?.name || 'Agent';
  const first = pendingTrust.get(key)?.text;
  const busy = answering.has(key);
  morph(thread, [h('div', { class: 'new-card trust', dataset: { key } },
    h('div', { class: 'ask-label' }, '待确认'),
    h('b', { class: 'trust-title' }, `是否信任「${base(t.folder || t.workspace)}」`),
    h('div', { class: 'trust-path' }, `${hosts.authed().length > 1 ? `${hosts.hostName(t.host)} ` : ''}${t.workspace || t.folder}`),
    h('p', null, `新会话启动前需要确认。信任后，${name} 可读取、编辑和执行其中的文件${t.caps?.repo ? '，所在仓库一并信任' : ''}`),
    first ? h('p', { class: 'trust-first' }, '信任后将自动发送你的第一条消息', h('q', null, [...first].slice(0, 120).join(''))) : null,
    h('div', { class: 'ask-acts' },
      h('button', { class: 'trust-yes primary', type: 'button', disabled: busy, onclick: () => answerTrust(pane, t, true) }, busy ? '正在启动' : '信任'),
      h('button', { class: 'trust-no', type: 'button', disabled: busy, onclick: () => answerTrust(pane, t, false) }, '退出')))]);
}

async function answerTrust(pane, t, yes) {
  answering.add(t.key);
  renderTrust(pane);
  try {
    const r = await api('/api/trust', { pid: t.pid, trust: yes }, t.host);
    const e = hosts.get(t.host);
    if (e?.overview?.trust) e.overview.trust = e.overview.trust.filter((x) => x.pid !== t.pid);
    const first = takePendingTrust(t.key);
    if (!yes) {
      // A first message typed on the canvas goes back there (its draft
      // returned when the trust was asked); a request opened from the list
      // leaves for the first session.
      if (first) {
        if (!String(call('composer.draftOf', NEW_ID) || '').includes(first.text)) {
          restoreAttachedSnapshot(NEW_ID, first.snapshot || {}, first.staged || []);
          call('composer.putDraft', NEW_ID, first.text, { append: true });
        }
        enterNew(pane);
        return;
      }
      const sid = call('side.firstSession');
      if (sid) showSession(pane, sid); else enterNew(pane);
      return;
    }
    if (first && r.session) {
      const now = String(call('composer.draftOf', NEW_ID) || '');
      call('composer.putDraft', NEW_ID, now.includes(first.text) ? now.replace(first.text, '').trim() : now);
      // A text that went with the create request is the session's first message already.
      await handoffNewSession(r.session, t.host, first.text, first.snapshot || {}, first.staged || [], !first.withPrompt, r.problem, false, pane);
    } else if (r.session) {
      showSession(pane, r.session);
      if (r.problem) toast('无法切换模型', r.problem);
    }
  } catch (e) {
    toast(yes ? '无法信任文件夹' : '无法拒绝信任', why(e));
  } finally {
    answering.delete(t.key);
    if (isTrust(pane.current)) renderTrust(pane);
  }
}

// ---- wiring ----------------------------------------------------------------------------------

// A pane the split layout put on the new page without drawing it.
on('render:header', () => {
  for (const p of panes.values()) {
    if (isNew(p.current) && !paneEl(p, 'thread')?.querySelector('.new-greet, .new-card')) renderNew(p);
    else if (!isNew(p.current) && !isCreating(p.current) && !isTrust(p.current)) {
      paneEl(p, 'thread')?.classList.remove('new-canvas');
      paneEl(p, 'main')?.classList.remove('is-new');
    }
  }
});
on('host:overview', () => {
  for (const p of panes.values()) if (isNew(p.current) || isTrust(p.current)) { renderNew(p); if (isNew(p.current)) ensureNewModels(newHost(p)); }
});
document.addEventListener('pointerdown', (e) => {
  for (const [id, el] of pops) if (!el.contains(e.target) && !e.target.closest?.('.ctx-btn')) { el.remove(); pops.delete(id); }
});

provideAll({
  'create.newHost': (pane) => newHost(pane || getActivePaneState()),
  'create.setLastSessionHost': setLastSessionHost,
  'create.creatingHost': (id) => getCreating(id)?.slot,
  'create.creating': getCreating,
  'create.hasCreating': hasCreating,
  'create.creatingRows': creatingSessionRows,
  'create.enterNew': (pane) => enterNew(pane || getActivePaneState()),
  'create.leaveNew': (pane) => leaveNew(pane || getActivePaneState()),
  'create.renderNew': renderNew,
  'create.renderCreating': renderCreating,
  'create.renderNewCtx': renderNewCtx,
  'create.refreshNewViews': refreshNewViews,
  'create.newCanAttach': newCanAttach,
  'create.closeNewPopovers': closeNewPopovers,
  'create.ensureNewModels': ensureNewModels,
  'create.newModelsError': (slot) => modelsOf(slot)?.error || '',
  'create.newModelsBusy': (slot) => !!modelsOf(slot)?.busy,
  'create.newModelGroups': (p) => newModelGroups(typeof p === 'number' ? p : newHost(p || getActivePaneState())),
  'create.newPick': newPick,
  'create.newReadyState': newReadyState,
  'create.setNewFast': setNewFast,
  'create.setNewPick': setNewPick,
  'create.newCommandsTarget': newCommandsTarget,
  'create.newUsage': newUsage,
  'create.sendNew': sendNew,
  'create.newGroup': newGroup,
  'create.openNewInGroup': openNewInGroup,
  'create.openNewOnHost': openNewOnHost,
  'create.openNewSubsession': openNewSubsession,
  'create.clearNewParent': clearNewParent,
  'create.clearNewGroup': clearNewGroup,
  'create.handoffNewSession': handoffNewSession,
  'create.pendingTrustOf': pendingTrustOf,
  'create.takePendingTrust': takePendingTrust,
  'create.clearPendingTrust': clearPendingTrust,
  'create.trustOf': trustOf,
  'create.trustList': trustList,
  'create.openTrust': (key, pane = getActivePaneState()) => { pane.current = key; renderTrust(pane); emit('render:dock'); },
});
