// The model button and its menu: the session's model, effort and fast mode.
// Picking switches a live session with its own slash commands; the display
// changes at once and is confirmed or rolled back by what the session then
// reports. On the new-session canvas the pick sets what the session starts with.
import { call, emit, on, provideAll } from './bus.js';
import { effortLabel, filterModelEfforts, matchModelOption, menuEntries, modelMatchScore, pickDefaultEffort } from './model_controls.js';
import { api, sessionApi } from './net.js';
import { paneEl } from './pane_el.js';
import { getActivePaneState, isNew, state } from './state.js';
import { h, load, morph, storeJSON, toast } from './ui.js';

const rowOf = (sid) => state.overview?.sessions?.find((r) => r.session === sid) || null;
const switching = new Map();  // session → {model, effort, fast}
const remembered = () => load('vesk.modelEffort', {}) || {};

export const modelBadge = (u) => u?.label || String(u?.model || '').replace(/^claude-/, '');
export function shownUsage(row) {
  const u = row?.usage;
  const s = switching.get(row?.session);
  if (!s) return u;
  const out = { ...(u || {}) };
  if (s.model && !s.model.done) Object.assign(out, { model: s.model.label || s.model.value, label: s.model.label });
  if (s.effort && !s.effort.done) out.effort = s.effort.value;
  if (s.fast && !s.fast.done) out.fast = s.fast.value;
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
  const cur = matchModelOption(u.model, options(pane).models);
  const sameModel = !model || cur?.value === model.value;
  const sameEffort = !effort || effort === u.effort;
  if (model?.value && effort) storeJSON('vesk.modelEffort', { ...remembered(), [model.value]: effort });
  if (sameModel && sameEffort) { closeModelMenu(pane); return; }
  const s = switching.get(sid) || {};
  const end = pane.end;
  if (!sameModel) s.model = { value: model.value, label: model.label, provider: model.provider, fixed: !!model.fixed, before: u.model, from: end, at: Date.now() };
  if (!sameEffort && !model?.fixed) s.effort = { value: effort, before: u.effort, from: end, at: Date.now() };
  else delete s.effort;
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

// Every second: a switch settles when the row reports it, else rolls back
// after 30 s of an idle session that never did.
export function checkSwitching(now = Date.now()) {
  for (const [sid, s] of [...switching]) {
    const row = rowOf(sid);
    const u = row?.usage || {};
    const busy = row?.status === 'busy' || row?.opening;
    for (const what of ['model', 'effort']) {
      const x = s[what];
      if (!x || (what === 'effort' && s.model)) continue;
      const hit = what === 'model' ? modelMatchScore(u.model, { value: x.value, label: x.label }) > 0 : u.effort === x.value;
      if (hit || (x.done && u[what] !== x.before)) { delete s[what]; emit('render:dock'); continue; }
      if (busy) { x.at = now; continue; }
      if (now - x.at > 30000) rollback(sid, what, '会话未响应，已恢复原来的显示');
    }
    if (s.fast && (u.fast === s.fast.value || now - s.fast.at > 15000)) delete s.fast;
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
    if (!x || x.done || (note.offset !== undefined && x.from !== undefined && note.offset < x.from)) continue;
    if (text.startsWith(what === 'model' ? 'Set model to ' : 'Set effort level to ')) x.done = true;
    else if (new RegExp(what, 'i').test(text)) rollback(sid, what, call('turn.localNote', note) || text);
  }
}

export async function toggleFastMode(pane) {
  const sid = pane.current;
  if (isNew(sid)) { const p = call('create.newPick', pane); if (p) call('create.setNewFast', !p.fast, pane); return; }
  const row = rowOf(sid);
  if (!row) return;
  const s = switching.get(sid) || {};
  if (s.fast?.busy) return;
  const want = !shownUsage(row)?.fast;
  s.fast = { value: want, before: !!row.usage?.fast, at: Date.now(), busy: true };
  switching.set(sid, s);
  emit('render:dock');
  try {
    const r = await api(sessionApi(sid, 'model'), { fast: want }, row.host);
    s.fast.value = r.fast ?? want;
    s.fast.busy = false;
    s.fast.done = true;
  } catch (e) {
    rollback(sid, 'fast', e?.message || '');
  }
}

// ---- the menu -----------------------------------------------------------------------

let open = null;  // {pane, el}
export const modelMenuOpen = () => !!open;
export function closeModelMenu() {
  if (!open) return false;
  open.el.remove();
  open = null;
  return true;
}

function row(o, on, onclick, disabled) {
  return h('button', { class: `model-row${on ? ' on' : ''}`, type: 'button', disabled, dataset: { value: o.value }, onclick },
    h('span', { class: 'model-row-name' }, o.sub || o.label || o.value), o.cost ? h('small', null, o.cost) : null);
}

export function renderModelMenu() {
  if (!open) return;
  const pane = open.pane;
  const body = [];
  if (isNew(pane.current)) {
    const groups = call('create.newModelGroups', pane);
    const pick = call('create.newPick', pane);
    if (!groups) body.push(h('div', { class: 'model-note' }, '正在加载'));
    else if (!groups.length) body.push(h('div', { class: 'model-note' }, '暂无可选模型'));
    for (const g of groups || []) {
      if (groups.length > 1) body.push(h('div', { class: 'model-tab' }, g.name));
      if (!g.canCreate) body.push(h('div', { class: 'model-bar' }, g.cantCreateWhy || '当前不可新建会话'));
      for (const e of menuEntries(g.models)) for (const o of e.items || [e.option])
        body.push(row(o, pick?.agent === g.kind && pick.model === o.value, () => {
          if (!g.canCreate) return;
          call('create.setNewPick', { agent: g.kind, model: o.value, effort: pickDefaultEffort(o, g.efforts, remembered()[o.value] || pick?.effort), fast: pick?.fast }, pane);
          renderModelMenu();
        }, !g.canCreate));
      const m = pick?.agent === g.kind ? g.models.find((x) => x.value === pick.model) : null;
      if (m) body.push(effortBar(filterModelEfforts(m, g.efforts), pick.effort, (v) => { call('create.setNewPick', { ...pick, effort: v }, pane); renderModelMenu(); }));
    }
  } else {
    const r = rowOf(pane.current);
    const { models, efforts } = options(pane);
    const err = call('composer.commandsErr', pane);
    const u = shownUsage(r) || {};
    const cur = matchModelOption(u.model, models);
    if (!call('composer.commands', pane) && !err) body.push(h('div', { class: 'model-note' }, '正在加载'));
    else if (err && !models.length) body.push(h('div', { class: 'model-note' }, err, h('button', { type: 'button', onclick: () => call('composer.loadCommands', true, undefined, pane) }, '重试')));
    else if (!models.length) body.push(h('div', { class: 'model-note' }, '暂无可切换模型'));
    for (const e of menuEntries(models)) for (const o of e.items || [e.option])
      body.push(row(o, cur?.value === o.value, () => pickInSession(pane, o, pickDefaultEffort(o, efforts, remembered()[o.value] || u.effort))));
    if (cur || efforts.length) {
      const list = cur ? filterModelEfforts(cur, efforts) : efforts;
      body.push(effortBar(list, u.effort, (v) => pickInSession(pane, null, v)));
    }
    body.push(...(call('handoff.menuRows', pane) || []));
  }
  morph(open.el, body);
}

function effortBar(list, value, onPick) {
  if (!list.length) return h('div', { class: 'effort-none' }, '当前模型不支持调整推理强度');
  return h('div', { class: 'effort-bar', role: 'group', 'aria-label': '推理强度' }, list.map((e) => h('button', {
    class: `effort-step${e.value === value ? ' on' : ''}`, type: 'button', dataset: { value: e.value }, onclick: () => onPick(e.value),
  }, effortLabel(e.value))));
}

export function openModelMenu(focusEffort, pane = getActivePaneState()) {
  closeModelMenu();
  const btn = paneEl(pane, 'model');
  const composer = paneEl(pane, 'composer');
  if (!btn || !composer) return;
  const el = h('div', { class: 'model-menu', role: 'menu' });
  composer.append(el);
  open = { pane, el, focusEffort };
  if (isNew(pane.current)) call('create.ensureNewModels');
  else call('composer.loadCommands', false, undefined, pane);
  renderModelMenu();
}
export function toggleModelMenu(pane) { if (open?.pane === pane) closeModelMenu(); else openModelMenu(false, pane); }

document.addEventListener('pointerdown', (e) => {
  if (open && !open.el.contains(e.target) && !paneEl(open.pane, 'model')?.contains(e.target)) closeModelMenu();
});
document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !e.defaultPrevented && closeModelMenu()) e.preventDefault(); });
on('render:dock', renderModelMenu);


provideAll({
  'model.open': (focusEffort, pane) => openModelMenu(focusEffort, pane || getActivePaneState()),
  'model.toggle': (pane) => toggleModelMenu(pane || getActivePaneState()),
  'model.close': closeModelMenu,
  'model.refresh': renderModelMenu,
  'model.shownUsage': shownUsage,
  'model.badge': modelBadge,
  'model.effortLabel': effortLabel,
  'model.heard': heard,
  'model.toggleFast': toggleFastMode,
});
