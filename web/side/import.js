// Importing conversations that agent programs on a host already have: the
// host lists them (discover), the user ticks some, the host imports them as
// sessions and the list shows them at once.
import { call, emit, provideAll } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { api } from '../core/net.js';
import { AGENTS, entryTitle, groupEntries, hasAnyGroup, matches, projectOf, sourceLabel } from './import_list.js';
import { ago, blank, h, morph, tip, toast, why } from '../ui/ui.js';
import { providerIcon } from '../hosts/providers.js';
import { icon } from '../ui/icons.js';
import { shortHomePath } from '../files/path.js';

export { canDiscoverAgent } from './import_list.js';

export async function fetchDiscoverable(kind, slot = hosts.rootSlot()) {
  const q = kind ? `?agent=${encodeURIComponent(kind)}` : '';
  const res = await api(`/api/sessions/discover${q}`, undefined, slot);
  return (res?.sessions || []).filter((e) => e?.session && !e.imported);
}

export async function submitImport(items, slot = hosts.rootSlot(), importGroups = true) {
  const sessions = items.map((e) => ({ agent: e.agent || '', session: e.session || '', workspace: e.workspace || '', title: e.title || '', group: e.group || '' }));
  const res = await api('/api/sessions/import', { sessions, importGroups: importGroups !== false }, slot);
  const imported = Array.isArray(res?.imported) ? res.imported.length : Number(res?.imported) || 0;
  if (imported > 0) {
    // The new sessions show without waiting for the stream.
    try {
      const ov = await api('/api/sessions', undefined, slot);
      call('live.onHost', hosts.get(slot), ov);
    } catch { /* the stream brings them */ }
  }
  return { imported, skipped: Array.isArray(res?.skipped) ? res.skipped.length : Number(res?.skipped) || 0 };
}

const keyOf = (e) => `${e.agent}:${e.session}`;

// The list with its search, folds and selection; `o.state` keeps them.
export function renderHistoryList(box, o) {
  const st = o.state;
  const many = hosts.authed().length > 1;
  const where = many ? hosts.hostName(o.slot) : '本机';
  if (st.loading) { morph(box, [h('div', { class: 'imp-state' }, many ? `正在扫描 ${hosts.hostName(o.slot)} 历史会话…` : '正在扫描本机历史会话…')]); return; }
  if (st.error) {
    morph(box, [h('div', { class: 'imp-state error' }, `无法扫描历史会话：${st.error}`,
      h('button', { class: 'sheet-btn', type: 'button', onclick: o.reload }, '重试'))]);
    return;
  }
  if (!st.list.length) { morph(box, [blank('empty', '暂无可导入的历史会话', `${where}已有历史会话均已在 Vesk 中，或尚未产生对话记录`, { small: true })]); return; }
  const q = st.query.trim().toLowerCase();
  const shown = st.list.filter((e) => matches(e, q));
  const groups = groupEntries(shown);
  const mixed = new Set(st.list.map((e) => e.agent)).size > 1;
  const allOn = shown.length > 0 && shown.every((e) => st.picked.has(keyOf(e)));
  const redraw = o.redraw || (() => renderHistoryList(box, o));
  const toggle = (list, on) => { for (const e of list) if (on) st.picked.add(keyOf(e)); else st.picked.delete(keyOf(e)); redraw(); o.changed?.(); };
  const folded = (name) => (q ? st.qFolds.has(name) : st.folds.has(name));
  const nodes = [
    h('div', { class: 'imp-tools' },
      h('input', { class: 'imp-search', type: 'search', placeholder: '搜索历史会话或项目', value: st.query,
        oninput: (e) => { st.query = e.target.value; st.qFolds.clear(); redraw(); },
        onkeydown: (e) => { if (e.key === 'Escape' && st.query) { e.preventDefault(); e.stopPropagation(); st.query = ''; e.target.value = ''; redraw(); } } }),
      h('button', { class: 'imp-all', type: 'button', disabled: !shown.length, onclick: () => toggle(shown, !allOn) }, allOn ? '取消全选' : '全选')),
    hasAnyGroup(st.list) ? h('label', { class: 'imp-groups' }, h('input', { type: 'checkbox', checked: st.importGroups,
      onchange: (e) => { st.importGroups = e.target.checked; } }), '同时按原项目 / 分类建分组') : null,
  ];
  // One entry: in its project's group, or in the selected section with its project named.
  const entryRow = (e, group, { selected = false } = {}) => h('button', { class: `imp-row${st.picked.has(keyOf(e)) ? ' on' : ''}`, type: 'button',
    title: shortHomePath(e.workspace || ''), dataset: { session: e.session },
    onclick: () => toggle([e], !st.picked.has(keyOf(e))) },
  h('span', { class: 'imp-check' }, st.picked.has(keyOf(e)) ? '✓' : ''),
  h('span', { class: 'imp-title' }, entryTitle(e)),
  e.pinned ? h('span', { class: 'imp-tag imp-pin', title: '原工具中已置顶' }, icon('pin'), '置顶') : null,
  e.group && e.group !== group ? h('span', { class: 'imp-tag', title: `原分类：${e.group}` }, `#${e.group}`) : null,
  selected ? h('span', { class: 'imp-tag', title: `项目：${projectOf(e)}` }, projectOf(e)) : null,
  e.source ? h('span', { class: 'imp-tag', title: `来源：${sourceLabel(e.source)}` }, sourceLabel(e.source)) : null,
  mixed ? h('span', { class: 'imp-agent', title: AGENTS[e.agent]?.name || e.agent }, providerIcon(e.agent, AGENTS[e.agent]?.name)) : null,
  e.updatedAt ? h('span', { class: 'imp-at' }, ago(e.updatedAt)) : null);
  // What is ticked, folded until opened, with "清空".
  const picked = st.list.filter((e) => st.picked.has(keyOf(e)));
  if (!picked.length) st.selOpen = false;
  const selOpen = !!st.selOpen && picked.length > 0;
  nodes.push(h('div', { class: `imp-group imp-picked${selOpen ? '' : ' closed'}` },
    h('div', { class: 'imp-head', onclick: () => { if (picked.length) { st.selOpen = !st.selOpen; redraw(); } } },
      h('span', { class: 'imp-project' }, '已选择'), h('span', { class: 'imp-count' }, String(picked.length)),
      h('button', { class: 'imp-group-all imp-clear', type: 'button', disabled: !picked.length, onclick: (e) => { e.stopPropagation(); toggle(picked, false); } }, '清空')),
    selOpen ? picked.map((e) => entryRow(e, projectOf(e), { selected: true })) : null));
  if (!groups.length) nodes.push(h('div', { class: 'imp-state' }, '没有匹配的会话'));
  for (const g of groups) {
    const shut = folded(g.name);
    const on = g.items.every((e) => st.picked.has(keyOf(e)));
    nodes.push(h('div', { class: `imp-group${shut ? ' closed' : ''}`, dataset: { project: g.name } },
      h('div', { class: 'imp-head', onclick: () => { const set = q ? st.qFolds : st.folds; if (set.has(g.name)) set.delete(g.name); else set.add(g.name); redraw(); } },
        h('span', { class: 'imp-project' }, g.name), h('span', { class: 'imp-count' }, String(g.items.length)),
        h('button', { class: 'imp-group-all', type: 'button', onclick: (e) => { e.stopPropagation(); toggle(g.items, !on); } }, on ? '取消本组' : '全选本组')),
      shut ? null : g.items.map((e) => entryRow(e, g.name))));
  }
  morph(box, nodes);
}

export function importPageTitle(kind, name, slot) {
  const agent = name || AGENTS[kind]?.name || '';
  if (hosts.authed().length > 1) return agent ? `从 ${hosts.hostName(slot)} 导入 ${agent}` : `从 ${hosts.hostName(slot)} 导入历史对话`;
  return agent ? `导入 ${agent} 历史会话` : '导入历史会话';
}

let openRun = 0;
// The settings page "import": where it imports from and its list's state.
let page = null;

const redraw = () => emit('render:settings');

async function loadList(pg) {
  const st = pg.st;
  st.loading = true;
  st.error = '';
  redraw();
  try {
    const list = await fetchDiscoverable(pg.kind, pg.slot);
    if (pg.run !== openRun) return;
    st.list = list;
  } catch (e) {
    if (pg.run !== openRun) return;
    st.error = why(e);
  }
  st.loading = false;
  redraw();
}

async function submit(pg) {
  const st = pg.st;
  const items = st.list.filter((e) => st.picked.has(keyOf(e)));
  if (!items.length || st.busy) return;
  st.busy = true;
  redraw();
  try {
    const { imported } = await submitImport(items, pg.slot, st.importGroups);
    st.busy = false;
    if (page === pg && call('settings.currentSubPage') === 'import') call('settings.shellBack');
    tip(imported ? `已导入 ${imported} 个历史会话` : '所选会话已在列表中');
  } catch (e) {
    st.busy = false;
    toast('无法导入历史会话', why(e));
  }
  redraw();
}

// The page's nodes; the settings window reconciles them into its page.
function importPageBody() {
  const pg = page;
  if (!pg) return [];
  const st = pg.st;
  const box = h('div', { class: 'imp-list' });
  renderHistoryList(box, { state: st, slot: pg.slot, reload: () => loadList(pg), changed: redraw, redraw });
  const n = st.picked.size;
  return [box, h('div', { class: 'imp-foot' }, h('span', { class: 'imp-sel' }, `已选 ${n} / ${st.list.length}`),
    h('button', { class: 'sheet-btn primary', type: 'button', dataset: { act: 'import' }, disabled: !n || st.loading || st.busy,
      onclick: () => submit(pg) }, st.busy ? '正在导入…' : n ? `导入 ${n} 个会话` : '导入'))];
}

// The import page in the settings window (opened when closed); every
// opening reads the list again with a clean query, folds and selection.
export function openImportPage(kind = '', name = '', slot = hosts.rootSlot()) {
  page = { kind, name, slot, run: ++openRun,
    st: { list: [], loading: true, error: '', query: '', folds: new Set(), qFolds: new Set(), picked: new Set(), importGroups: true, busy: false } };
  if (!call('settings.isOpen')) call('settings.open', 'agents');
  call('settings.setSubPage', 'import');
  loadList(page);
}

provideAll({
  'import.open': openImportPage,
  'import.title': () => (page ? importPageTitle(page.kind, page.name, page.slot) : '导入历史会话'),
  'settings.page.import': importPageBody,
});

