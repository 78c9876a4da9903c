// The model button and its menu: the session's model, effort and fast mode.
// Picking switches a live session with its own slash commands; the display
// changes at once and is confirmed or rolled back by what the session then
// reports. On the new-session canvas the pick sets what the session starts with.
import { call, emit, has, on, provideAll } from '../core/bus.js';
import { effortLabel, effortVisualOf, filterModelEfforts, firstTabKind, matchModelOption, menuEntries, modelLabel, modelMatchScore, pickDefaultEffort, resolveBucketUnavailable, resolveCompatibleEffort } from './model_controls.js';
import * as hosts from '../hosts/hosts.js';
import { api, sessionApi } from '../core/net.js';
import { paneEl } from '../panes/pane_el.js';
import { getActivePaneState, isNew, panes, state } from '../core/state.js';
import { offsetOf } from './thread_queue.js';
import { closeSheet, openSheet, registerSheet, renderSheet, sheetKind } from '../sheets/sheet.js';
import { h, load, morph, narrow, storeJSON, tip, toast, why } from '../ui/ui.js';

const rowOf = (sid) => state.overview?.sessions?.find((r) => r.session === sid) || null;
const switching = new Map();  // session → {model, effort, fast}
const remembered = () => load('vesk.modelEffort', {}) || {};

// The models a pane's session is named against: its own command options,
// else its host's list for that agent.
function knownModels(pane, row) {
  const own = pane ? options(pane).models : [];
  if (own.length || !row) return own;
  return call('create.newModelGroups', row.host)?.find((g) => g.kind === (row.agent || 'claude'))?.models || [];
}
export function modelBadge(u, pane, row) {
  const known = knownModels(pane, row);
  // A pick the list does not hold is named by the pick itself.
  if (u?.pickLabel && u.model && !matchModelOption(u.model, known, u.provider)) return u.pickLabel;
  // Until the pane's list comes the model is named by nothing rather than
  // by a second name of its own (the list is asked for when no one did).
  if (!known.length && pane && row && !call('composer.commandsErr', pane)) {
    call('composer.loadCommands', false, row.session, pane);
    if (!call('composer.commands', pane)) return '';
  }
  return modelLabel(u?.model, known, u?.provider);
}
// With a staged hand-off the session shows the target's model.
export const shownUsage = (row) => call('handoff.applyUsage', row, ownUsage(row)) ?? ownUsage(row);
function ownUsage(row) {
  const u = row?.usage;
  const s = switching.get(row?.session);
  if (!s) return u;
  const out = { ...(u || {}) };
  if (s.model && !s.model.done) Object.assign(out, { model: s.model.value, pickLabel: s.model.label });
  if (s.effort && !s.effort.done) out.effort = s.effort.value;
  // A fast switch the service took shows until the row agrees (or gives up).
  if (s.fast) out.fast = s.fast.value;
  return out;
}

function options(pane) {
  const list = call('composer.commands', pane) || [];
  return { models: list.find((c) => c.name === 'model')?.options || [], efforts: list.find((c) => c.name === 'effort')?.options || [] };
}

function rollback(sid, what, reason) {
  const s = switching.get(sid);
  if (!s) return;
  delete s[what];
  if (!s.model && !s.effort && !s.fast) switching.delete(sid);
  if (reason) toast(`无法切换${{ model: '模型', effort: '推理强度', fast: '快速模式' }[what]}`, reason);
  emit('render:dock');
  emit('render:side');
}

export async function pickInSession(pane, model, effort) {
  const sid = pane.current;
  const row = rowOf(sid);
  if (!row) return;
  const u = row.usage || {};
  // Current is what the button shows: picking back the reported model while
  // another is on its way is a switch of its own.
  const shown = ownUsage(row) || {};
  const cur = matchModelOption(shown.model, options(pane).models);
  const sameModel = !model || cur?.value === model.value;
  const sameEffort = !effort || effort === shown.effort;
  // A pick of the session's own agent here ends any staged move elsewhere.
  call('handoff.clear', sid);
  const forModel = model || cur;
  if (forModel?.value && effort && !forModel.fixed) storeJSON('vesk.modelEffort', { ...remembered(), [forModel.value]: effort });
  if (sameModel && sameEffort) { closeModelMenu(pane); return; }
  const s = switching.get(sid) || {};
  const end = pane.end;
  if (!sameModel) s.model = { value: model.value, label: model.label, provider: model.provider, fixed: !!model.fixed, before: u.model, from: end, at: Date.now() };
  // An effort on its way stays when the new model takes it too; a fixed model drops it.
  if (model?.fixed) delete s.effort;
  else if (!sameEffort) s.effort = { value: effort, before: u.effort, from: end, at: Date.now() };
  if (!sameModel && !model.fast && s.fast && !s.fast.busy) delete s.fast;
  switching.set(sid, s);
  closeModelMenu(pane);
  emit('render:dock');
  emit('render:side');
  if (s.model && !s.model.done) {
    const ok = await call('composer.say', `/model ${model.value}`, () => { rollback(sid, 'model'); rollback(sid, 'effort'); }, { silent: true }, pane);
    if (ok === false) return;
    if (s.effort) await new Promise((r) => setTimeout(r, 200));
  }
  if (s.effort && switching.get(sid) === s) {
    s.effort.at = Date.now();
    await call('composer.say', `/effort ${s.effort.value}`, () => rollback(sid, 'effort'), { silent: true }, pane);
  }
}

// Every second: a switch settles when the row reports it, else one the
// session never took rolls back after 30 s idle in view.
// One it took (its note came) waits for the row however long that takes.
export function checkSwitching(now = Date.now()) {
  const shown = new Set([...panes.values()].map((p) => p.current));
  for (const [sid, s] of [...switching]) {
    const row = rowOf(sid);
    const u = row?.usage || {};
    const busy = row?.status === 'busy' || row?.opening;
    for (const what of ['model', 'effort']) {
      const x = s[what];
      if (!x || (what === 'effort' && s.model)) continue;
      const hit = what === 'model' ? modelMatchScore(u.model, { value: x.value, label: x.label }) > 0 : u.effort === x.value;
      if (hit || (x.done && u[what] !== x.before)) { delete s[what]; emit('render:dock'); continue; }
      if (x.done) continue;
      if (busy || !shown.has(sid)) { x.at = now; continue; }
      if (now - x.at <= 30000) continue;
      rollback(sid, what, '会话未响应，已恢复原来的显示');
      // The effort that waited on this model goes with it, under the model's notice.
      if (what === 'model') rollback(sid, 'effort');
    }
    if (s.fast && !s.fast.busy && (!!u.fast === s.fast.value || now - s.fast.at > 15000)) { delete s.fast; emit('render:dock'); }
    if (!s.model && !s.effort && !s.fast) switching.delete(sid);
  }
}
setInterval(checkSwitching, 1000);

// Notes of the transcript confirm or refuse a pending switch.
export function heard(sid, note) {
  const s = switching.get(sid);
  const text = String(note?.text || '');
  if (!s || !text) return;
  for (const what of ['model', 'effort']) {
    const x = s[what];
    if (!x || x.done || (x.from !== undefined && !(offsetOf(note) >= x.from))) continue;
    if (text.startsWith(what === 'model' ? 'Set model to ' : 'Set effort level to ')) x.done = true;
    else if (new RegExp(what, 'i').test(text)) rollback(sid, what, call('turn.localNote', note) || text);
  }
}

// The fast-mode switch of a pane: whether the model it names supports it,
// whether it is on, and whether a change is on its way.
export function fastState(sid, pane = getActivePaneState()) {
  const none = { supported: false, on: false, busy: false, disabled: false };
  if (isNew(sid)) {
    const p = call('create.newPick', pane);
    const m = p?.group?.models?.find((x) => x.value === p.model);
    return p ? { ...none, supported: !!m?.fast, on: !!p.fast } : none;
  }
  const row = rowOf(sid);
  if (!row) return none;
  const staged = call('handoff.staged', sid);
  if (staged && !staged.sending) return staged.ready ? { ...none, supported: !!staged.supportsFast, on: !!staged.targetFast } : none;
  const u = shownUsage(row) || {};
  const cur = matchModelOption(u.model, options(pane).models);
  // Until the command list comes, a session that reports fast keeps its switch.
  const loading = !call('composer.commands', pane) && !call('composer.commandsErr', pane);
  const busy = !!switching.get(sid)?.fast?.busy;
  return { supported: !!cur?.fast || (loading && !!row.usage?.fast), on: !!u.fast, busy, disabled: busy || !row.canType };
}

export async function toggleFastMode(pane = getActivePaneState()) {
  const sid = pane.current;
  const f = fastState(sid, pane);
  if (!f.supported || f.busy) return;
  if (isNew(sid)) { call('create.setNewFast', !f.on, pane); return; }
  const staged = call('handoff.staged', sid);
  if (staged && !staged.sending) {
    call('handoff.setFast', sid, !f.on);
    emit('render:dock');
    emit('render:side');
    return;
  }
  const row = rowOf(sid);
  const s = switching.get(sid) || {};
  const want = !f.on;
  s.fast = { value: want, before: !!row.usage?.fast, at: Date.now(), busy: true };
  switching.set(sid, s);
  emit('render:dock');
  emit('render:side');
  try {
    const r = await api(sessionApi(sid, 'model'), { fast: want }, row.host);
    if (switching.get(sid)?.fast !== s.fast) return;
    s.fast.value = typeof r?.fast === 'boolean' ? r.fast : want;
    s.fast.busy = false;
    s.fast.done = true;
    s.fast.at = Date.now();
    emit('render:dock');
    emit('render:side');
  } catch (e) {
    if (switching.get(sid)?.fast === s.fast) rollback(sid, 'fast', why(e));
  }
}

// The colour level of the effort a pane's session shows, among the levels its model offers.
export function sessionEffortVisual(u, pane) {
  const { models, efforts } = pane && !isNew(pane.current) ? options(pane) : { models: [], efforts: [] };
  const m = matchModelOption(u?.model, models);
  const list = (m ? filterModelEfforts(m, efforts) : efforts.map((e) => (typeof e === 'string' ? { value: e } : e))).map((e) => e.value);
  return effortVisualOf(u?.effort || '', list.length ? list : null);
}

// ---- the menu -----------------------------------------------------------------------

// A floating menu above the composer on wide screens, the sheet "model" on
// phones; one tab per agent kind, and in a session a host switcher when
// the group has several hosts.
let open = null;  // {pane, el (null in the sheet), tab, slot}
export const modelMenuOpen = () => !!open;
export function closeModelMenu() {
  if (!open) return false;
  const was = open;
  open = null;
  was.el?.remove();
  if (!was.el && sheetKind() === 'model') closeSheet();
  return true;
}

function row(o, on, onclick, disabled, why, name) {
  return h('button', { class: `model-row${on ? ' on' : ''}${disabled ? ' off' : ''}`, type: 'button', 'aria-disabled': disabled ? 'true' : null,
    title: disabled ? why : null, dataset: { value: o.value }, onclick },
  h('span', { class: 'model-row-name' }, name || o.sub || o.label || o.value), o.cost ? h('small', null, o.cost) : null);
}

const agentName = (slot, kind) => call('create.newModelGroups', slot)?.find((g) => g.kind === kind)?.name
  || hosts.get(slot)?.overview?.agents?.find((a) => a.kind === kind)?.name || kind;

// The tabs for the open menu: {kind, name, own, canCreate, cantCreateWhy, models, efforts, loading, error}.
function menuTabs(pane, slot) {
  if (isNew(pane.current)) {
    const groups = call('create.newModelGroups', pane);
    return { tabs: (groups || []).map((g) => ({ ...g, own: false })), loading: !groups };
  }
  const r = rowOf(pane.current);
  const kind = r?.agent || 'claude';
  const tabs = [];
  const groups = call('create.newModelGroups', slot);
  if (slot === r?.host) {
    const { models, efforts } = options(pane);
    tabs.push({ kind, name: agentName(slot, kind), own: true, canCreate: true, models, efforts,
      loading: !call('composer.commands', pane) && !call('composer.commandsErr', pane), error: call('composer.commandsErr', pane) });
  }
  for (const g of groups || []) if (!(slot === r?.host && g.kind === kind)) tabs.push({ ...g, own: false });
  return { tabs, loading: !groups && !tabs.length };
}

// The first tab; a session staged elsewhere opens on the target's agent.
function firstTab(pane, tabs) {
  const onNew = isNew(pane.current);
  const st = onNew ? null : call('handoff.staged', pane.current);
  return firstTabKind(tabs, { current: onNew ? call('create.newPick', pane)?.agent : tabs.find((t) => t.own)?.kind,
    staged: st?.ready ? st.targetAgent : '', last: load('vesk.lastModelProvider', '') });
}

// Why a tab's agent cannot be used, with its settings action.
const unavailable = (t, slot) => resolveBucketUnavailable({ cantCreateWhy: t.cantCreateWhy, disabled: hosts.isAgentDisabledOn(hosts.hostRawOf(slot), t.kind) },
  slot == null || slot === hosts.rootSlot());
function tabBar(t, slot) {
  const u = unavailable(t, slot);
  return h('div', { class: 'model-bar', dataset: { kind: t.kind } }, h('span', null, u.text),
    h('button', { class: 'model-bar-act', type: 'button', onclick: () => { closeModelMenu(); call('settings.open', 'agent', t.kind, slot); } }, u.act));
}
function pulseBar(t, slot) {
  const bar = document.querySelector(`.model-bar[data-kind="${CSS.escape(t.kind)}"]`);
  bar?.animate?.([{ transform: 'translateX(0)' }, { transform: 'translateX(-4px)' }, { transform: 'translateX(4px)' }, { transform: 'none' }], 220);
  tip(unavailable(t, slot).hint, 'alert');
}

function menuBody() {
  const pane = open.pane;
  const body = [];
  const onNew = isNew(pane.current);
  const r = onNew ? null : rowOf(pane.current);
  const slot = onNew ? call('create.newHost', pane) : open.slot ?? r?.host;
  const many = hosts.authed().length > 1;
  if (!onNew && many) {
    body.push(h('div', { class: 'model-hosts', role: 'group', 'aria-label': '选择电脑' }, h('span', { class: 'model-hosts-label' }, '选择电脑'),
      hosts.authed().map((e) => h('button', {
        // An offline host stays pickable, so that picking it says why it cannot take the session.
        class: `model-host${e.slot === slot ? ' on' : ''}${e.up === false ? ' off' : ''}`, type: 'button', dataset: { slot: e.slot },
        onclick: () => pickHost(pane, e.slot) }, e.slot === hosts.rootSlot() ? '本机' : e.name))));
  }
  const { tabs, loading } = menuTabs(pane, slot);
  if (!open.tab || !tabs.some((t) => t.kind === open.tab)) open.tab = firstTab(pane, tabs);
  if (tabs.length > 1) {
    body.push(h('div', { class: 'model-tabs', role: 'tablist' }, tabs.map((t) => h('button', {
      class: `model-tab-btn${t.kind === open.tab ? ' on' : ''}`, type: 'button', role: 'tab', 'aria-selected': String(t.kind === open.tab),
      dataset: { kind: t.kind }, onclick: () => { open.tab = t.kind; renderModelMenu(); } }, t.name))));
  }
  const t = tabs.find((x) => x.kind === open.tab);
  // A host whose list failed says so, with a way to ask again, rather than loading for ever.
  const failed = loading && !call('create.newModelsBusy', slot) ? call('create.newModelsError', slot) : '';
  if (failed) {
    body.push(h('div', { class: 'model-note' }, `无法加载 ${hosts.get(slot)?.name || '主机'} 的模型列表：${failed}`,
      h('button', { type: 'button', onclick: () => { call('create.ensureNewModels', slot, true); renderModelMenu(); } }, '重试')));
  } else if (loading || t?.loading) body.push(h('div', { class: 'model-note' }, '正在加载'));
  if (!t) {
    if (!loading) body.push(h('div', { class: 'model-note' }, onNew ? '暂无可选模型' : slot === r?.host ? '暂无可切换模型' : '该电脑暂无可用模型'));
    return body;
  }
  if (!t.canCreate) body.push(tabBar(t, slot));
  if (t.own) {
    const u = ownUsage(r) || {};
    const cur = matchModelOption(u.model, t.models);
    if (t.error && !t.models.length) body.push(h('div', { class: 'model-note' }, t.error, h('button', { type: 'button', onclick: () => call('composer.loadCommands', true, undefined, pane) }, '重试')));
    else if (!t.loading && !t.models.length) body.push(h('div', { class: 'model-note' }, '暂无可切换模型'));
    for (const e of menuEntries(t.models)) {
      if (e.group) body.push(h('div', { class: 'model-fold' }, e.group));
      for (const o of e.items || [e.option])
        body.push(row(o, cur?.value === o.value, () => { remember(t.kind); pickInSession(pane, o, cur?.value === o.value ? u.effort : pickDefaultEffort(o, t.efforts, remembered()[o.value])); },
          false, '', cur?.value === o.value && !o.sub ? modelBadge(u, pane, r) : ''));
    }
    if (cur || t.efforts.length) body.push(effortBar(cur ? filterModelEfforts(cur, t.efforts) : t.efforts, u.effort, (v) => pickInSession(pane, null, v)));
    // The other agents of this host, staged for a hand-off by that module.
    body.push(...(call('handoff.menuRows', pane) || []));
    return body;
  }
  const pick = onNew ? call('create.newPick', pane) : null;
  // Another agent or host continues the conversation elsewhere: that is a hand-off.
  const stage = !onNew && has('handoff.stage');
  // The move already staged to this tab shows as picked, with its effort.
  const st = onNew ? null : call('handoff.staged', pane.current);
  const staged = st?.ready && !st.sending && st.targetAgent === t.kind && Number(st.targetSlot) === Number(slot) ? st : null;
  for (const e of menuEntries(t.models)) {
    if (e.group) body.push(h('div', { class: 'model-fold' }, e.group));
    for (const o of e.items || [e.option]) {
      const off = !t.canCreate || (!onNew && !stage);
      const why = !t.canCreate ? t.cantCreateWhy || (onNew ? '当前不可新建会话' : '当前不可切换至该 Agent') : '当前不可切换至该 Agent';
      body.push(row(o, onNew ? pick?.agent === t.kind && pick.model === o.value : staged?.targetModel === o.value, () => {
        if (!t.canCreate) return pulseBar(t, slot);
        if (off) return tip(why, 'alert');
        remember(t.kind);
        // Moving the session elsewhere keeps the effort it runs at when the target offers it.
        const effort = onNew ? pickDefaultEffort(o, t.efforts, remembered()[o.value] || pick?.effort)
          : resolveCompatibleEffort(o, t.efforts, shownUsage(r)?.effort, t.effort);
        if (onNew) {
          call('create.setNewPick', { agent: t.kind, model: o.value, effort, fast: pick?.fast }, pane);
          renderModelMenu();
        } else {
          closeModelMenu();
          call('handoff.stage', pane.current, { slot, agent: t.kind, model: o.value, effort, fast: !!(o.fast && shownUsage(r)?.fast) });
        }
      }, off, why));
    }
  }
  if (!t.models.length && !t.loading) body.push(h('div', { class: 'model-note' }, onNew ? '暂无可选模型' : '该电脑暂无可用模型'));
  const m = onNew && pick?.agent === t.kind ? t.models.find((x) => x.value === pick.model) : null;
  if (m) body.push(effortBar(filterModelEfforts(m, t.efforts), pick.effort, (v) => { call('create.setNewPick', { ...pick, effort: v }, pane); renderModelMenu(); }));
  const sm = staged && t.models.find((x) => x.value === staged.targetModel);
  if (sm) {
    body.push(effortBar(filterModelEfforts(sm, t.efforts), staged.targetEffort, (v) => {
      if (!sm.fixed) storeJSON('vesk.modelEffort', { ...remembered(), [sm.value]: v });
      call('handoff.setEffort', pane.current, v);
      emit('render:dock');
      emit('render:side');
    }));
  }
  return body;
}
const remember = (kind) => storeJSON('vesk.lastModelProvider', kind);

// The host switcher: the session's own host shows its tabs; another host
// goes to the hand-off flow when the page has it, else only shows its models.
function pickHost(pane, slot) {
  const r = rowOf(pane.current);
  if (slot !== r?.host && has('handoff.pickSessionHost')) {
    // The hand-off closes the menu once the pick goes on; a refusal leaves it open.
    call('handoff.pickSessionHost', pane.current, slot, pane);
    return;
  }
  if (slot === r?.host) call('handoff.clear', pane.current);
  open.slot = slot;
  open.tab = null;
  call('create.ensureNewModels', slot);
  renderModelMenu();
}

export function renderModelMenu() {
  if (!open) return;
  if (open.el) morph(open.el, menuBody());
  else if (sheetKind() === 'model') renderSheet();
}

// The effort slider: a step per offered level, picked by a click, by
// dragging along it, or by the arrow keys while it has the focus.
function effortBar(list, value, onPick) {
  if (!list.length) return h('div', { class: 'effort-none' }, '当前模型不支持调整推理强度');
  const at = list.findIndex((e) => e.value === value);
  const pickAt = (i) => { const e = list[Math.max(0, Math.min(list.length - 1, i))]; if (e && e.value !== value) onPick(e.value); };
  const stepUnder = (bar, x) => [...bar.querySelectorAll('.effort-step')].findIndex((b) => { const r = b.getBoundingClientRect(); return x >= r.left && x < r.right; });
  let drag = null;
  return h('div', {
    class: `effort-bar${list.length >= 6 ? ` dense-${list.length >= 7 ? 7 : 6}` : ''}`, role: 'slider', tabindex: '0', 'aria-label': '推理强度',
    'aria-valuemin': '0', 'aria-valuemax': String(list.length - 1), 'aria-valuenow': String(Math.max(0, at)), 'aria-valuetext': effortLabel(value),
    onkeydown: (e) => {
      const d = e.key === 'ArrowLeft' || e.key === 'ArrowDown' ? -1 : e.key === 'ArrowRight' || e.key === 'ArrowUp' ? 1 : 0;
      if (!d) return;
      e.preventDefault();
      e.stopPropagation();
      pickAt((at < 0 ? 0 : at) + d);
    },
    onpointerdown: (e) => { drag = { id: e.pointerId, moved: false }; },
    onpointermove: (e) => {
      if (!drag || drag.id !== e.pointerId) return;
      const i = stepUnder(e.currentTarget, e.clientX);
      if (i >= 0 && i !== at) { drag.moved = true; e.currentTarget.querySelectorAll('.effort-step').forEach((b, k) => b.classList.toggle('on', k === i)); drag.to = i; }
    },
    onpointerup: () => { const d = drag; drag = null; if (d?.moved && d.to != null) pickAt(d.to); },
    onpointercancel: () => { drag = null; },
  }, list.map((e, i) => h('button', {
    class: `effort-step lvl-${effortVisualOf(e.value, list.map((x) => x.value))}${e.value === value ? ' on' : ''}`, type: 'button', tabindex: '-1', dataset: { value: e.value }, onclick: () => pickAt(i),
  }, effortLabel(e.value))));
}

// Opened for the effort command: the slider takes the focus once drawn.
function focusEffortSoon() {
  if (!open?.focusEffort) return;
  requestAnimationFrame(() => {
    const bar = (open?.el || document).querySelector('.effort-bar');
    if (bar && open?.focusEffort) { bar.focus(); open.focusEffort = false; }
  });
}

// Next or previous tab (ArrowLeft / ArrowRight, a swipe on phones).
function stepTab(dir) {
  if (!open) return false;
  const tabs = [...document.querySelectorAll('.model-tabs .model-tab-btn')].map((b) => b.dataset.kind);
  if (tabs.length < 2) return false;
  const i = Math.max(0, tabs.indexOf(open.tab));
  open.tab = tabs[(i + dir + tabs.length) % tabs.length];
  renderModelMenu();
  return true;
}

export function openModelMenu(focusEffort, pane = getActivePaneState()) {
  closeModelMenu();
  const btn = paneEl(pane, 'model');
  const composer = paneEl(pane, 'composer');
  if (!btn || !composer) return;
  const onNew = isNew(pane.current);
  // A session staged on another host shows that host's models.
  open = { pane, el: null, focusEffort, tab: null, slot: onNew ? null : call('handoff.pendingHost', pane.current) ?? rowOf(pane.current)?.host };
  if (onNew) call('create.ensureNewModels');
  else {
    call('composer.loadCommands', false, undefined, pane);
    call('create.ensureNewModels', open.slot);
  }
  if (narrow.matches) {
    registerSheet('model', { body: () => (open ? h('div', { class: 'model-sheet', ontouchstart: swipeStart, ontouchend: swipeEnd }, menuBody()) : null),
      full: true, cardClass: 'model-sheet-card', onClose: () => { open = null; } });
    openSheet('model');
    focusEffortSoon();
    return;
  }
  open.el = h('div', { class: 'model-menu', role: 'menu' });
  composer.append(open.el);
  renderModelMenu();
  focusEffortSoon();
}
let swipeX = null;
function swipeStart(e) { swipeX = e.touches?.[0]?.clientX ?? null; }
function swipeEnd(e) {
  const x = e.changedTouches?.[0]?.clientX;
  if (swipeX == null || x == null) return;
  const dx = x - swipeX;
  swipeX = null;
  if (Math.abs(dx) > 60) stepTab(dx < 0 ? 1 : -1);
}
export function toggleModelMenu(pane) { if (open?.pane === pane) closeModelMenu(); else openModelMenu(false, pane); }

document.addEventListener('pointerdown', (e) => {
  if (open?.el && !open.el.contains(e.target) && !paneEl(open.pane, 'model')?.contains(e.target)) closeModelMenu();
});
// The slider keeps its arrows, and so does a field holding text (its caret);
// the empty composer the model command leaves focused does not.
const keepsArrows = (el) => !!el?.closest?.('.effort-bar')
  || (/^(INPUT|TEXTAREA)$/.test(el?.tagName || '') && el.value !== '') || !!el?.isContentEditable;
document.addEventListener('keydown', (e) => {
  if (!open || e.defaultPrevented) return;
  if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && !keepsArrows(document.activeElement)
    && stepTab(e.key === 'ArrowLeft' ? -1 : 1)) e.preventDefault();
});
on('render:dock', renderModelMenu);
on('handoff:models', renderModelMenu);


provideAll({
  'model.open': (focusEffort, pane) => openModelMenu(focusEffort, pane || getActivePaneState()),
  'model.toggle': (pane) => toggleModelMenu(pane || getActivePaneState()),
  'model.close': closeModelMenu,
  'model.refresh': renderModelMenu,
  'model.shownUsage': shownUsage,
  'model.badge': modelBadge,
  'model.effortLabel': effortLabel,
  'model.heard': heard,
  // A note of the thread a pane shows.
  'model.onNote': (note, pane) => heard((pane || getActivePaneState()).current, note),
  'model.toggleFast': toggleFastMode,
  'model.fastState': fastState,
  'model.effortVisual': sessionEffortVisual,
});
