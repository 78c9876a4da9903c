// The fast-model setting ("偏好设置" → "快速模型"): loading and saving it on
// a host, the settings row's value, and the two-level picker (recommended
// models first, then every agent's full list) drawn with the model menu's
// rows and tabs. Provides the capabilities the settings window calls:
// `fastModel.value`, `fastModel.openPicker` and `fastModel.closeHelp`.
import { call, provideAll } from '../core/bus.js';
import { api } from '../core/net.js';
import * as hosts from '../hosts/hosts.js';
import { registerSheet, openSheet, closeSheet, sheetKind, renderSheet } from '../sheets/sheet.js';
import { h, morph, narrow, toast } from '../ui/ui.js';
import { icon, providerIcon } from '../ui/icons.js';
import {
  DEFAULT_FAST_EFFORT, FAST_MODEL_HELP_TEXT, FastModelSequence, brandOf, buildFastModelPickerGroups,
  buildFastModelRecommended, buildFastModelSummary, fastModelSignature, firstFastTab, nextFastModelSetting,
  pickChanges, resolveFastModelStatus, sameSummary, shortFastModelLabel,
} from './fast_model_logic.js';

export {
  FAST_MODEL_HELP_TEXT, buildFastModelPickerGroups, buildFastModelRecommended, buildFastModelSummary,
  resolveFastModelStatus, shortFastModelLabel,
};

const LIVE_TTL = 30000;
const NO_HOST = '当前没有在线的电脑';

// The page's view of the setting, per target host.
const st = { slot: null, loading: false, saving: false, error: '', cfg: null, seq: new FastModelSequence() };
const live = new Map();  // slot → {at, agents (kind → models), busy}

// The main host if online, else the page's own, else the first online one;
// with none online the main host, else the page's own.
function targetHost() {
  const main = hosts.mainSlot?.() ?? hosts.rootSlot();
  const page = hosts.pageSlot();
  if (hosts.isUp(main)) return { slot: main, online: true };
  if (hosts.isUp(page)) return { slot: page, online: true };
  const up = hosts.authed().find((e) => e.up);
  if (up) return { slot: up.slot, online: true };
  return { slot: main ?? page, online: false };
}

function useHost(slot) {
  if (st.slot === slot) return;
  st.slot = slot;
  st.cfg = null;
  st.error = '';
}

function patchOverview(slot, summary) {
  const e = hosts.get(slot);
  if (e?.overview) e.overview.fastModel = summary;
}

function redraw() {
  call('settings.render');
  refreshPicker();
}

export function preloadFastModel(slot = targetHost().slot) { return loadFastModelConfig(slot, true); }

export async function loadFastModelConfig(slot = targetHost().slot, silent = false) {
  useHost(slot);
  if (!targetHost().online) {
    st.error = NO_HOST;
    redraw();
    return null;
  }
  const t = st.seq.startLoad();
  st.loading = true;
  if (!silent) redraw();
  try {
    const cfg = await api('/api/fast-model', undefined, slot);
    if (st.slot !== slot || !st.seq.loadCounts(t)) return st.cfg;
    st.cfg = cfg;
    st.error = '';
    patchOverview(slot, buildFastModelSummary(cfg));
  } catch (e) {
    if (st.slot === slot && st.seq.loadCounts(t)) st.error = e?.message || '读取快速模型配置失败';
  } finally {
    if (st.seq.loadCounts(t)) st.loading = false;
  }
  redraw();
  return st.cfg;
}

export async function ensureFastLiveModels(slot = st.slot, force = false) {
  let m = live.get(slot);
  if (m?.busy || (!force && m && Date.now() - m.at < LIVE_TTL)) return m?.agents || null;
  if (!m) live.set(slot, (m = { at: 0, agents: null, busy: false }));
  m.busy = true;
  try {
    const r = await api('/api/models', undefined, slot);
    const agents = {};
    for (const [kind, v] of Object.entries(r?.agents || {})) agents[kind] = Array.isArray(v) ? v : v?.models || [];
    m.agents = agents;
  } catch {
    // The setting's own lists stay in use.
  } finally {
    m.at = Date.now();
    m.busy = false;
  }
  refreshPicker();
  return m.agents;
}

// Shows the next setting at once, saves it, then takes the service's
// answer; a failure brings the previous one back with a toast.
export async function applyFastModelChange(slot, patch, title = '保存快速模型失败') {
  const before = st.cfg;
  const beforeSummary = hosts.get(slot)?.overview?.fastModel;
  const next = nextFastModelSetting(before, patch);
  const shown = buildFastModelSummary(next);
  st.cfg = next;
  st.saving = true;
  patchOverview(slot, shown);
  redraw();
  const n = st.seq.startSave();
  const body = { enabled: !!next.enabled, agent: next.agent || '', model: next.model || '', effort: next.effort || DEFAULT_FAST_EFFORT, fast: !!next.fast };
  try {
    const cfg = await api('/api/fast-model', body, slot);
    if (!st.seq.saveCounts(n)) return;
    st.cfg = cfg;
    const got = buildFastModelSummary(cfg);
    patchOverview(slot, got);
    if (!sameSummary(got, shown)) redraw();
    else refreshPicker();
  } catch (e) {
    if (!st.seq.saveCounts(n)) return;
    st.cfg = before;
    patchOverview(slot, beforeSummary);
    redraw();
    toast(title, e?.message || '请稍后重试');
  } finally {
    if (st.seq.saveCounts(n)) st.saving = false;
  }
}

function currentSummary() {
  if (st.cfg) return buildFastModelSummary(st.cfg);
  return hosts.get(targetHost().slot)?.overview?.fastModel || null;
}

// The settings row's value: "不启用", or the fast mark, the provider's mark
// and the short label.
export function fastModelValueNode() {
  // Loaded once per host here; a failed load waits for the picker's retry
  // (each load redraws the row, which must not ask again).
  const { slot } = targetHost();
  if (st.slot !== slot || (!st.cfg && !st.loading && !st.error)) preloadFastModel(slot);
  const s = currentSummary();
  if (!s) return h('span', { class: 'fast-model-value', dataset: { state: 'loading' } }, '');
  if (!s.enabled) return h('span', { class: 'fast-model-value', dataset: { state: 'off' } }, '不启用');
  return h('span', { class: 'fast-model-value', dataset: { state: 'on', agent: s.agent, model: s.model } },
    s.fast ? h('span', { class: 'fast-model-zap', title: '快速模式' }, icon('zap')) : null,
    h('span', { class: 'fast-model-mark' }, providerIcon(s.provider || s.agent)),
    h('span', { class: 'fast-model-label' }, s.label));
}

// ---- the picker ----

let open = null;  // {el (null in the sheet), anchor, full, tab, preview (the fast mode a pick takes), sig}

export const isFastModelPickerOpen = () => !!open;

export function closeFastModelPicker() {
  if (!open) return false;
  const was = open;
  open = null;
  closeFastModelHelp();
  was.el?.remove();
  if (!was.el && sheetKind() === 'fast-model') closeSheet();
  return true;
}

// The window crossed to the other layout: the pop-over drawn for the old one
// closes (the picker's sheet stays, as sheets do).
export function closeFastModelPopover() {
  return !!open?.el && closeFastModelPicker();
}

export function toggleFastModelPicker(anchor, slot = targetHost().slot) {
  if (open) return closeFastModelPicker();
  useHost(slot);
  open = { el: null, anchor: anchor || null, full: false, tab: null, preview: false, sig: '' };
  loadFastModelConfig(slot, true);
  ensureFastLiveModels(slot);
  if (narrow.matches || !anchor) {
    registerSheet('fast-model', { title: '快速模型', body: () => (open ? h('div', { class: 'fast-model-sheet model-sheet' }, pickerBody()) : null),
      cardClass: 'fast-model-sheet-card', onClose: () => { open = null; } });
    openSheet('fast-model');
    return true;
  }
  open.el = h('div', { class: 'fast-model-menu model-menu', role: 'menu', 'aria-label': '快速模型' });
  document.body.append(open.el);
  placeMenu();
  renderPicker();
  return true;
}

function placeMenu() {
  if (!open?.el || !open.anchor) return;
  const r = open.anchor.getBoundingClientRect();
  const width = Math.min(340, innerWidth - 16);
  open.el.style.width = `${width}px`;
  open.el.style.left = `${Math.max(8, Math.min(r.right - width, innerWidth - width - 8))}px`;
  open.el.style.top = `${Math.min(r.bottom + 6, innerHeight - 120)}px`;
}

function renderPicker() {
  if (!open) return;
  const groups = groupsNow();
  open.sig = fastModelSignature(st.cfg, groups, st.loading && !st.cfg, st.error);
  if (open.el) morph(open.el, pickerBody());
  else if (sheetKind() === 'fast-model') renderSheet();
}

// Redraws in place when what the picker shows changed.
function refreshPicker() {
  if (!open) return;
  if (fastModelSignature(st.cfg, groupsNow(), st.loading && !st.cfg, st.error) !== open.sig) renderPicker();
}

const groupsNow = () => buildFastModelPickerGroups(st.cfg, live.get(st.slot)?.agents || {});
const note = (...kids) => h('div', { class: 'model-note' }, ...kids);

function head(title, back) {
  return h('div', { class: 'fast-model-head' },
    back ? h('button', { class: 'fast-model-back icon-btn', type: 'button', 'aria-label': '返回', onclick: back }, icon('left')) : null,
    h('b', { class: 'fast-model-title' }, title), fastModelHelpButton());
}

function pickerBody() {
  const { online } = targetHost();
  const inSheet = !open?.el;
  const out = [];
  if (!online) return [inSheet ? null : head('快速模型'), note(NO_HOST)];
  if (!st.cfg) {
    if (st.error && !st.loading) {
      return [inSheet ? null : head('快速模型'), note(st.error, h('button', { type: 'button', class: 'fast-model-retry', onclick: () => loadFastModelConfig(st.slot) }, '重试'))];
    }
    return [inSheet ? null : head('快速模型'), note('正在加载')];
  }
  const groups = groupsNow();
  const rec = buildFastModelRecommended(groups);
  const full = open.full || !rec.length;
  if (!full) {
    if (!inSheet) out.push(head('快速模型'));
    out.push(offRow());
    for (const r of rec) out.push(modelRow(r.kind, r.model, r.brand, r.name));
    const cur = st.cfg.enabled && !rec.some((r) => r.kind === st.cfg.agent && r.model.value === st.cfg.model)
      ? buildFastModelSummary(st.cfg).label : '';
    out.push(h('button', { class: 'model-row fast-model-more', type: 'button', onclick: () => { open.full = true; renderPicker(); } },
      h('span', { class: 'model-row-name' }, '其他模型'), cur ? h('small', null, cur) : icon('right')));
    return out;
  }
  out.push(head(rec.length ? '其他模型' : '快速模型', rec.length ? () => { open.full = false; renderPicker(); } : null));
  if (!rec.length) out.push(offRow());
  if (!groups.length) {
    out.push(note('暂无已登录可用的 Agent 模型'));
    return out;
  }
  if (!open.tab || !groups.some((g) => g.kind === open.tab)) open.tab = firstFastTab(groups, st.cfg.enabled ? st.cfg.agent : '');
  if (groups.length > 1) {
    out.push(h('div', { class: 'model-tabs', role: 'tablist' }, groups.map((g) => h('button', {
      class: `model-tab-btn${g.kind === open.tab ? ' on' : ''}`, type: 'button', role: 'tab', 'aria-selected': String(g.kind === open.tab),
      dataset: { kind: g.kind }, onclick: () => { open.tab = g.kind; renderPicker(); } }, g.name))));
  }
  const g = groups.find((x) => x.kind === open.tab);
  const fastModels = g.models.filter((m) => m.fast);
  if (fastModels.length) out.push(tabFastSwitch(g));
  for (const m of g.models) out.push(modelRow(g.kind, m, brandOf(m), ''));
  if (!g.models.length) out.push(note('暂无已登录可用的 Agent 模型'));
  return out;
}

function offRow() {
  const on = !st.cfg.enabled;
  return h('button', { class: `model-row fast-model-off${on ? ' on' : ''}`, type: 'button', dataset: { value: '' },
    onclick: () => {
      closeFastModelPicker();
      if (!on) applyFastModelChange(st.slot, { enabled: false }, '无法停用快速模型');
    } }, h('span', { class: 'model-row-name' }, '不启用'));
}

const isCurrent = (kind, m) => !!(st.cfg.enabled && st.cfg.agent === kind && st.cfg.model === m.value);
// The current model shows its saved fast mode; every other one the picker's one preview.
const previewFast = (kind, m) => (isCurrent(kind, m) ? !!st.cfg.fast : !!open.preview);

function modelRow(kind, m, brand, agentName) {
  const on = isCurrent(kind, m);
  return h('div', { class: `model-row fast-model-row${on ? ' on' : ''}`, role: 'menuitemradio', 'aria-checked': String(on),
    dataset: { kind, value: m.value } },
  h('button', { class: 'fast-model-pick', type: 'button', onclick: () => pick(kind, m) },
    h('span', { class: 'fast-model-brand' }, providerIcon(brand || kind)),
    h('span', { class: 'model-row-name' }, m.label || shortFastModelLabel(m.value, '', agentName)),
    agentName ? h('small', null, agentName) : m.cost ? h('small', null, m.cost) : null),
  m.fast ? fastSwitch(kind, m) : null);
}

function fastSwitch(kind, m) {
  const v = previewFast(kind, m);
  return h('button', { class: `fast-switch${v ? ' on' : ''}`, type: 'button', role: 'switch', 'aria-checked': String(v),
    title: v ? '快速模式已开启（2× 额度）' : '快速模式（2× 额度）', onclick: (e) => { e.stopPropagation(); toggleFast(kind, m); } }, icon('zap'));
}

function tabFastSwitch(g) {
  const cur = g.models.find((m) => isCurrent(g.kind, m) && m.fast) || g.models.find((m) => m.fast);
  return h('div', { class: 'fast-model-tabfast' }, h('span', null, '快速模式（2× 额度）'), fastSwitch(g.kind, cur));
}

function toggleFast(kind, m) {
  if (isCurrent(kind, m)) {
    applyFastModelChange(st.slot, { enabled: true, agent: kind, model: m.value, effort: st.cfg.effort || DEFAULT_FAST_EFFORT, fast: !st.cfg.fast },
      '无法切换快速模式');
    renderPicker();
    return;
  }
  open.preview = !open.preview;
  renderPicker();
}

function pick(kind, m) {
  const fast = !!(m.fast && previewFast(kind, m));
  closeFastModelPicker();
  if (!pickChanges(st.cfg, kind, m.value, fast)) return;
  applyFastModelChange(st.slot, { enabled: true, agent: kind, model: m.value, effort: DEFAULT_FAST_EFFORT, fast }, '无法切换快速模型');
}

document.addEventListener('pointerdown', (e) => {
  // Without hover the help stays until a tap lands outside it.
  if (help && !help.el.contains(e.target) && !help.anchor.contains(e.target)) closeFastModelHelp();
  if (open?.el && !open.el.contains(e.target) && !open.anchor?.contains(e.target) && !help?.el?.contains(e.target)) closeFastModelPicker();
});
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && open?.el) { e.preventDefault(); closeFastModelPicker(); }
});
addEventListener('resize', () => { placeMenu(); positionFastModelHelp(); });

// ---- the help popover ----

let help = null;  // {el, anchor, timer}
const canHover = () => typeof matchMedia === 'function' && matchMedia('(hover: hover)').matches;

// The handlers read the button from the event: a redraw of the settings page
// keeps the button on the page and takes over the new one's handlers.
export function fastModelHelpButton() {
  const b = h('button', { class: 'fast-model-help icon-btn', type: 'button', 'aria-label': '快速模型说明',
    onclick: (e) => {
      e.stopPropagation();
      if (help?.anchor === e.currentTarget) closeFastModelHelp(); else openFastModelHelp(e.currentTarget);
    } }, icon('info'));
  if (canHover()) {
    b.addEventListener('pointerenter', (e) => openFastModelHelp(e.currentTarget));
    b.addEventListener('focus', (e) => openFastModelHelp(e.currentTarget));
    b.addEventListener('pointerleave', () => closeSoon());
    b.addEventListener('blur', () => closeSoon());
  }
  return b;
}

function closeSoon() {
  if (!help) return;
  clearTimeout(help.timer);
  help.timer = setTimeout(closeFastModelHelp, 110);
}

export function openFastModelHelp(anchor) {
  if (help?.anchor === anchor) { clearTimeout(help.timer); return; }
  closeFastModelHelp();
  const el = h('div', { class: 'fast-model-help-pop', role: 'tooltip' }, FAST_MODEL_HELP_TEXT);
  el.addEventListener('pointerenter', () => clearTimeout(help?.timer));
  el.addEventListener('pointerleave', () => closeSoon());
  document.body.append(el);
  help = { el, anchor, timer: 0 };
  positionFastModelHelp();
}

export function closeFastModelHelp() {
  if (!help) return false;
  clearTimeout(help.timer);
  help.el.remove();
  help = null;
  return true;
}

export function positionFastModelHelp() {
  if (!help) return;
  const r = help.anchor.getBoundingClientRect();
  const w = Math.min(280, innerWidth - 16);
  help.el.style.width = `${w}px`;
  help.el.style.left = `${Math.max(8, Math.min(r.left + r.width / 2 - w / 2, innerWidth - w - 8))}px`;
  help.el.style.top = `${r.bottom + 6}px`;
}

provideAll({
  'fastModel.value': fastModelValueNode,
  'fastModel.openPicker': (anchor) => toggleFastModelPicker(anchor),
  'fastModel.closeHelp': closeFastModelHelp,
  'fastModel.helpButton': fastModelHelpButton,
  'fastModel.isPickerOpen': isFastModelPickerOpen,
  'fastModel.closePicker': closeFastModelPicker,
});
