// What one turn changed: the files its edits touched, each as a diff (or as
// the whole text of a file it made), in a full-screen sheet. One view for the
// page; it follows its turn while that turn still grows.
import { call, has, provideAll } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { icon } from '../ui/icons.js';
import { api, sessionApi } from '../core/net.js';
import { isClientOnline } from '../core/shell.js';
import { offOf } from './seek_outline.js';
import { closeSheet, openSheet, refreshSheet, registerSheet, sheetKind } from '../sheets/sheet.js';
import { panes } from '../core/state.js';
import { fileOf } from './steps.js';
import { rowOf } from './thread.js';
import { langOf, isWhole, rowNode, rowsOf } from './diff.js';
import { h, paneFits, why } from '../ui/ui.js';

const PAGE_ROWS = 400;

let st = null;  // {session, slot, agent, key, said, from, to, sign, data, error, offline, shown, focus, tool, seq}
let seq = 0;

// A turn's stretch of the transcript: its user item, its parts and the
// results of its tools; the sign changes whenever the turn grows.
export function turnOf(turn, results) {
  const ids = [];
  if (turn.user && !turn.user.synthetic) ids.push(turn.user.id);
  for (const p of turn.parts) {
    ids.push(p.id);
    const r = p.kind === 'tool' ? results?.get(p.tool) : null;
    if (r) ids.push(r.id);
  }
  const offs = ids.map(offOf).filter((n) => !Number.isNaN(n));
  if (!offs.length) offs.push(offOf(turn.key));
  const from = Math.min(...offs);
  const to = Math.max(...offs);
  return { from, to, sign: [from, to, ids.length].join('-') };
}

const paneFor = (sid, prefer) => (prefer?.current === sid ? prefer : [...panes.values()].find((p) => p.current === sid) || null);

function findTurn(p, key) {
  const turns = call('turn.turns', p) || [];
  return turns.find((t) => t.key === key) || null;
}

// Opens the changes of the turn `key` of session `sid`; `tool` is the step
// clicked, whose file gets the focus.
export function openChanges(sid, key, tool = null, prefer = null) {
  const p = paneFor(sid, prefer);
  if (!p) return false;
  const turn = findTurn(p, String(key));
  if (!turn) return false;
  const r = turnOf(turn, p.results);
  const agent = p.agent || '';
  const said = String(turn.user?.text || '').split('\n').find((l) => l.trim()) || '';
  const same = st && st.session === sid && st.key === String(key) && st.agent === agent;
  if (!same) {
    st = { session: sid, slot: Number(rowOf(sid)?.host) || hosts.rootSlot(), agent, key: String(key), said, ...r, data: null,
      error: '', offline: '', shown: new Map(), focus: null, tool: null, seq: 0 };
    load();
  } else if (st.sign !== r.sign || st.offline || st.error) {
    // Opened again after a failed read: read again rather than show the failure.
    Object.assign(st, r);
    load();
  }
  st.tool = tool;
  if (tool) {
    const step = turn.parts.find((q) => q.tool === tool);
    const path = step ? fileOf(step.input) : '';
    if (path) { st.focus = path; st.flash = path; }
  }
  // Wide screens show it beside the thread, in the files pane; a sub-agent's
  // turn and narrow screens get the full-screen sheet.
  if (paneFits.matches && !agent && has('files.showChanges')) call('files.showChanges', sid);
  else openSheet('changes');
  syncViewing();
  return true;
}

// Where the view is shown: 'sheet', 'pane' or ''.
function shownIn() {
  if (sheetKind() === 'changes') return 'sheet';
  return has('files.paneKind') && call('files.paneKind') === 'changes' ? 'pane' : '';
}

async function load() {
  const mine = ++seq;
  const s = st;
  s.error = '';
  s.offline = '';
  if (!isClientOnline()) { s.offline = 'device'; refresh(); return; }
  if (!hosts.get(s.slot)?.up) { s.offline = 'host'; refresh(); return; }
  try {
    const body = { from: s.from, to: s.to };
    if (s.agent) body.agent = s.agent;
    const got = await api(sessionApi(s.session, 'changes'), body, s.slot);
    if (mine !== seq || st !== s) return;
    s.data = got?.files || [];
  } catch (e) {
    if (mine !== seq || st !== s) return;
    s.error = why(e);
  }
  refresh();
}

function refresh() {
  const at = shownIn();
  if (at === 'sheet') refreshSheet();
  else if (at === 'pane') call('files.renderPane');
}

// Every render of a pane showing the turn: a grown turn is read again.
export function syncChanges(p) {
  if (!st || !shownIn() || p?.current !== st.session || (p.agent || '') !== st.agent) return;
  const turn = findTurn(p, st.key);
  if (!turn) return;
  const r = turnOf(turn, p.results);
  if (r.sign === st.sign) return;
  Object.assign(st, r);
  load();
}

// The turn whose changes are shown is marked in every pane of its session.
export function syncViewing() {
  const open = st && shownIn();
  for (const el of document.querySelectorAll('.turn .changes-btn.viewing, .turn .step.viewing')) el.classList.remove('viewing');
  if (!open) return;
  // The step it was opened from, else the turn's button.
  const what = st.tool ? `.step[data-key="${CSS.escape(st.tool)}"]` : '.changes-btn';
  for (const sec of document.querySelectorAll('.session-pane')) {
    const p = panes.get(sec.dataset.pane);
    if (p?.current !== st.session) continue;
    sec.querySelector(`.turn[data-key="${CSS.escape(st.key)}"] ${what}`)?.classList.add('viewing');
  }
}

// --- the view ----------------------------------------------------------------------

const baseName = (p) => String(p).split('/').pop();
function folderOf(path) {
  const dir = String(path).split('/').slice(0, -1).join('/');
  const ws = rowOf(st?.session)?.workspace || '';
  if (ws && (dir === ws || dir.startsWith(`${ws}/`))) return dir.slice(ws.length + 1);
  return dir.split('/').filter(Boolean).slice(-2).join('/');
}
const counts = (f) => [f.plus ? h('span', { class: 'ch-plus' }, `+${f.plus}`) : null, f.minus ? h('span', { class: 'ch-minus' }, `−${f.minus}`) : null];
const tagOf = (f) => (isWhole(f) ? '新建' : f.created ? '新文件' : f.edits > 1 ? `改了 ${f.edits} 次` : '');

function fileBody(f) {
  const lang = langOf(f.path);
  const rows = rowsOf(f, lang);
  const shown = st.shown.get(f.path) || PAGE_ROWS;
  const out = [];
  if (!(f.hunks || []).length) out.push(h('div', { class: 'ch-note' }, '改完后和改之前相同'));
  if (f.sealed) out.push(h('div', { class: 'ch-note' }, '这类文件只显示改动的行'));
  const wrap = !lang || lang === 'markdown';
  out.push(h('div', { class: `ch-rows${wrap ? ' wrap' : ''}${isWhole(f) ? ' whole' : ''}` }, rows.slice(0, shown).map(rowNode)));
  if (rows.length > shown) {
    out.push(h('button', { type: 'button', class: 'ch-more', onclick: () => { st.shown.set(f.path, shown + PAGE_ROWS); refresh(); } },
      `还有 ${rows.length - shown} 行`));
  }
  if (f.more > 0) out.push(h('div', { class: 'ch-note' }, `还有 ${f.more} 行未显示`));
  return out;
}

function body() {
  if (!st) return null;
  if (st.offline === 'device') return hosts.offlineNote();
  if (st.offline) return h('div', { class: 'ch-state' }, '主机已离线，连上后再查看本轮修改');
  if (st.error) return h('div', { class: 'ch-state error' }, st.error);
  if (!st.data) return h('div', { class: 'ch-state' }, '正在读取');
  if (!st.data.length) return h('div', { class: 'ch-state' }, '本轮没有修改文件');
  const files = st.data;
  const focus = files.find((f) => f.path === st.focus) || files[0];
  const diffs = files.filter((f) => !isWhole(f));
  const plus = diffs.reduce((a, f) => a + (f.plus || 0), 0);
  const minus = diffs.reduce((a, f) => a + (f.minus || 0), 0);
  const flash = st.flash === focus.path;
  st.flash = null;
  return h('div', { class: 'changes' },
    h('div', { class: 'ch-sum' }, st.said ? h('span', { class: 'ch-said' }, `「${st.said}」`) : null,
      h('span', null, `${files.length} 个文件`), counts({ plus, minus })),
    h('div', { class: 'ch-files' }, files.map((f) => h('button', {
      type: 'button', class: `ch-file${f === focus ? ' on' : ''}`, dataset: { path: f.path },
      onclick: () => { st.focus = f.path; refresh(); },
    }, icon('file'), h('span', { class: 'ch-name' }, baseName(f.path)), h('span', { class: 'ch-dir' }, folderOf(f.path)),
    isWhole(f) ? h('span', { class: 'ch-tag' }, '新建') : counts(f)))),
    h('div', { class: 'ch-one', dataset: { path: focus.path } },
      h('div', { class: `ch-head${flash ? ' flash' : ''}` }, h('span', { class: 'ch-name' }, baseName(focus.path)),
        h('span', { class: 'ch-dir' }, folderOf(focus.path)), tagOf(focus) ? h('span', { class: 'ch-tag' }, tagOf(focus)) : null,
        counts(focus)),
      fileBody(focus)));
}

registerSheet('changes', {
  full: true,
  cardClass: 'changes-sheet',
  body,
  onClose: () => { queueMicrotask(syncViewing); },
});

provideAll({
  'changes.open': (sid, key, tool, p) => openChanges(sid, key, tool, p),
  // A redrawn turn draws its step or button anew.
  'changes.refresh': (p) => { syncChanges(p); syncViewing(); },
  'changes.syncViewing': syncViewing,
  'changes.close': () => (sheetKind() === 'changes' ? closeSheet() : false),
  'changes.body': body,
});
