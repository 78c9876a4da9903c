// The first-run wizard of the host's own desktop window: the user's name and
// avatar, the agents to connect, and past sessions to import. The main view
// stays hidden (class `ob-pending` on the root) until it decides.
import { call, has, on, provideAll } from '../core/bus.js';
import { device } from '../core/env.js';
import { callShellRemoteMode, canOpenLocal, canPair, canRemoteMode, onClientNetworkChange } from '../core/shell.js';
import * as hosts from '../hosts/hosts.js';
import * as agents from '../hosts/agent_ui.js';
import { AGENT_META } from '../hosts/agent_rows.js';
import { currentProfile, avatarImg, saveProfileName, shuffleNextAvatar } from './profile.js';
import { groupInfo, rootEnrolled } from './devices.js';
import { canDiscoverAgent } from '../side/import_list.js';
import { icon } from '../ui/icons.js';
import { $, h, morph, storeGet, storeSet, tip, toast, why } from '../ui/ui.js';

const CHECKED = 'vesk.checked';
const ob = {
  open: false, first: false, step: 1, card: '', draft: null, avatarBusy: false, last: new Map(), joined: false, toJoin: false,
  imp: { key: '', probing: false, importing: false, items: [], state: null, mod: null, run: 0 },
};

export const expectOnboarding = () => canOpenLocal() && storeGet(CHECKED) == null;
export function releaseOnboardHold() { document.documentElement.classList.remove('ob-pending'); }

// On reaching the root host.
export function maybeCheck() {
  if (hosts.rootSlot() !== hosts.pageSlot() || !canOpenLocal()) { releaseOnboardHold(); return; }
  agents.ensureCheckPoll();
  if (!ob.open && storeGet(CHECKED) == null) openCheck();
  else releaseOnboardHold();
}

export function openCheck() {
  Object.assign(ob, { open: true, first: true, step: 1, card: '', draft: null, joined: false });
  ob.imp = { key: '', probing: false, importing: false, items: [], state: null, mod: null, run: ob.imp.run + 1 };
  if (canPair() && has('devices.groupInfo') && !call('devices.groupInfo') && has('devices.loadGroup')) call('devices.loadGroup');
  renderCheck();
  agents.fastPoll(true);
}

// The name as saveName would store it, and whether that differs from the
// stored one (a field showing the stored name is no draft).
const draftName = () => (ob.draft ?? '').trim().slice(0, 40);
function hasUnsavedName() {
  if (!ob.open || ob.draft === null) return false;
  const p = currentProfile();
  return p.name ? draftName() !== p.name : !!draftName() && draftName() !== p.fallbackName;
}

// An emptied field gives the host's default name back.
async function saveName() {
  if (!hasUnsavedName()) { ob.draft = null; return; }
  const name = draftName();
  ob.draft = null;
  try { await saveProfileName(name); } catch (err) { toast('无法修改用户名', why(err)); }
}

export async function closeCheck({ afterJoin = false } = {}) {
  if (!ob.open) return;
  if (afterJoin) ob.draft = null;
  else if (ob.draft !== null) await saveName();
  ob.open = false;
  agents.fastPoll(false);
  storeSet(CHECKED, '1');
  releaseOnboardHold();
  renderCheck();
}

const rootRaw = () => hosts.get(hosts.rootSlot())?.overview || null;

// The agents of the root host: its cards first, then its overview's agents.
function agentEntries() {
  const slot = hosts.rootSlot();
  const seen = new Set();
  const out = [];
  const add = (kind, name, note, logo) => {
    if (!kind || seen.has(kind)) return;
    seen.add(kind);
    const meta = AGENT_META[kind];
    const direct = kind === 'claude' && !agents.viewOf('claude', slot).fernhop;
    // A kind the page does not know brings its own picture.
    out.push({ kind, slot, name: meta?.name || name || kind, note: direct ? meta.directNote : meta?.note || note || '', appIcon: !!meta?.appIcon,
      logo: meta?.logo || logo || 'logo.svg', order: meta?.order ?? 99 });
  };
  for (const c of agents.checkInfoOf(slot)?.cards || []) add(c?.kind, c?.name, c?.summary, c?.icon);
  for (const a of rootRaw()?.agents || []) add(a?.kind, a?.name, a?.createNote, a?.icon);
  return out.sort((a, b) => a.order - b.order);
}

const usable = () => agentEntries().filter((e) => agents.stateOf(agents.viewOf(e.kind, e.slot), false)[0] === 'ok');

// Past sessions of the usable agents that can be found, asked again when
// the set of those that can search for them changes (another agent coming up
// keeps what was found and picked).
async function probe() {
  if (!ob.first) return;
  const kinds = usable().map((e) => e.kind).filter(canDiscoverAgent).sort();
  const key = kinds.join(',');
  if (key === ob.imp.key) return;
  ob.imp.key = key;
  const run = ++ob.imp.run;
  ob.imp.probing = true;
  const mod = ob.imp.mod || (ob.imp.mod = await import('../side/import.js'));
  let failed = false;
  const found = await Promise.all(kinds.map((k) => mod.fetchDiscoverable(k, hosts.rootSlot()).catch(() => { failed = true; return []; })));
  if (run !== ob.imp.run) return;
  // Asked again once the network is back (see wireOnboard).
  ob.imp.failed = failed;
  const byId = new Map();
  for (const e of found.flat()) if (!byId.has(e.session)) byId.set(e.session, e);
  ob.imp.items = [...byId.values()].sort((a, b) => (b.updatedAt || 0) - (a.updatedAt || 0));
  ob.imp.state = { list: ob.imp.items, loading: false, error: '', query: '', folds: new Set(), qFolds: new Set(), picked: new Set(), importGroups: true, busy: false };
  ob.imp.probing = false;
  renderCheck();
}

async function runImport() {
  const st = ob.imp.state;
  if (!st || !st.picked.size || ob.imp.importing) return;
  ob.imp.importing = true;
  renderCheck();
  try {
    const picked = st.list.filter((e) => st.picked.has(`${e.agent}:${e.session}`));
    const r = await ob.imp.mod.submitImport(picked, hosts.rootSlot(), st.importGroups);
    ob.imp.importing = false;
    await closeCheck();
    if (r.imported > 0) tip(`已导入 ${r.imported} 个历史会话`, 'check');
  } catch (err) {
    ob.imp.importing = false;
    renderCheck();
    toast('无法导入历史会话', why(err));
  }
}

const hasFound = () => ob.imp.items.length > 0;
const go = (step) => { ob.step = step; renderCheck(); };
function next() {
  if (!usable().length) return;
  if (hasFound()) go(3); else closeCheck();
}

function dots() {
  const names = ['第 1 步：认识你', '第 2 步：选择要接入的 Agent', '第 3 步：导入历史会话'].slice(0, hasFound() ? 3 : 2);
  return h('div', { class: 'ob-dots' }, names.map((n, i) => h('button', { class: `ob-dot${ob.step === i + 1 ? ' on' : ''}`, type: 'button',
    'aria-label': n, title: n, onclick: () => go(i + 1) })));
}

function stepOne() {
  const p = currentProfile();
  const stored = p.name || p.displayName || '';
  const input = h('input', { class: 'ob-name', id: 'obName', type: 'text', maxLength: 40, placeholder: '输入用户名', value: ob.draft ?? stored,
    oninput: (e) => { ob.draft = e.target.value; },
    onfocus: () => { ob.toJoin = false; },
    // Leaving the field for the join sheet keeps the draft: the joined group brings its own profile.
    onchange: () => { if (!ob.toJoin) saveName(); },
    onkeydown: (e) => {
      if (e.isComposing) return;
      if (e.key === 'Enter') { e.preventDefault(); saveName(); go(2); } else if (e.key === 'Escape') { ob.draft = null; e.target.value = stored; e.target.blur(); }
    } });
  const shuffle = async () => {
    ob.avatarBusy = true;
    renderCheck();
    try { await shuffleNextAvatar(); } catch (err) { toast('无法更换头像', why(err)); } finally { ob.avatarBusy = false; renderCheck(); }
  };
  const join = ob.first && canPair() && hosts.authed().length <= 1 && has('devices.openJoinGroupSheet')
    ? h('div', { class: 'ob-join' }, '已在其他电脑使用 Vesk？', h('button', { class: 'btn-link', type: 'button',
      onpointerdown: () => { ob.toJoin = true; },
      onclick: () => call('devices.openJoinGroupSheet', () => closeCheck({ afterJoin: true })) }, '加入已有主机组')) : null;
  return [
    h('h1', { class: 'ob-title' }, '欢迎使用 Vesk'),
    h('div', { class: 'ob-avatar' }, avatarImg(p.avatar, p.slot, { class: 'ob-avatar-img', width: 64, height: 64 }),
      h('button', { class: 'btn', type: 'button', disabled: ob.avatarBusy, onclick: shuffle }, '更换头像'),
      h('button', { class: 'btn-link small', type: 'button', disabled: ob.avatarBusy, onclick: shuffle }, '随机更换头像')),
    input,
    h('button', { class: 'btn primary ob-next', type: 'button', onclick: () => { saveName(); go(2); } }, '继续', h('kbd', null, '↵')),
    join,
  ];
}

function stepTwo() {
  const list = agentEntries();
  for (const e of list) {
    const level = agents.stateOf(agents.viewOf(e.kind, e.slot), false)[0];
    // A card that just became usable while open closes by itself.
    if (ob.card === e.kind && level === 'ok' && ob.last.get(e.kind) !== 'ok' && ob.last.has(e.kind)) ob.card = '';
    ob.last.set(e.kind, level);
  }
  const ok = usable().length > 0;
  return [
    h('h1', { class: 'ob-title' }, '选择要接入的 Agent'),
    h('div', { class: 'ob-agents' }, list.map((e) => agents.renderOnboardAgentCard(e, ob.card === e.kind, (k) => { ob.card = ob.card === k ? '' : k; renderCheck(); }))),
    ob.first ? h('button', { class: 'btn primary ob-next', type: 'button', disabled: !ok, onclick: next }, hasFound() ? '下一步' : '进入 Vesk') : null,
    remoteLine(list),
    pairCard(),
  ];
}

// A computer that runs no agent may be a window onto other hosts: the shell
// switches to remote access. Asked only once the host's check has told.
function remoteLine(list) {
  const slot = hosts.rootSlot();
  if (!ob.first || !canRemoteMode() || !agents.checkInfoOf(slot)?.cards || list.some((e) => agents.isAgentInstalledOnHost(e.slot, e.kind))) return null;
  const go = async () => { try { await callShellRemoteMode(); } catch (err) { toast('无法切换到远程接入', why(err)); } };
  return h('div', { class: 'ob-remote' }, '本机不运行 Agent？', h('button', { class: 'btn-link', type: 'button', onclick: go }, '远程接入其他主机'));
}

// Reaching the sessions from a phone: offered while this host is alone and
// nothing else is paired.
function pairCard() {
  if (!ob.first || !canPair() || hosts.authed().length > 1) return null;
  if ((groupInfo()?.devices || []).some((d) => !d.hostApp && d.id !== device?.id)) return null;
  return h('div', { class: 'ob-pair' },
    h('span', { class: 'ob-pair-icon' }, icon('smartphone')),
    h('span', { class: 'ob-pair-text' }, h('span', { class: 'ob-pair-title' }, '远程控制会话'), h('span', { class: 'ob-pair-note' }, '用手机或其他电脑查看和操作会话')),
    h('button', { class: 'btn ob-pair-go', type: 'button', onclick: () => call('devices.openPair') }, rootEnrolled() ? '配对' : '开启'));
}

function stepThree() {
  const st = ob.imp.state;
  const n = st ? st.picked.size : 0;
  const box = h('div', { class: 'ob-import-list' });
  if (ob.imp.mod && st) ob.imp.mod.renderHistoryList(box, { state: st, slot: hosts.rootSlot(), changed: () => renderCheck() });
  else box.append('正在载入…');
  return [
    h('h1', { class: 'ob-title' }, '导入历史会话'),
    box,
    h('div', { class: 'ob-import-buttons' },
      h('button', { class: 'btn primary ob-import', type: 'button', disabled: !n || ob.imp.importing, onclick: runImport },
        ob.imp.importing ? '正在导入…' : n ? `导入 ${n} 个会话并进入 Vesk` : '导入并进入 Vesk'),
      h('button', { class: 'btn-link ob-skip', type: 'button', onclick: () => closeCheck() }, '跳过，直接进入')),
  ];
}

export function renderCheck() {
  let el = $('check');
  if (!ob.open || !rootRaw()) { el?.remove(); return; }
  if (!el) {
    el = h('div', { id: 'check', class: 'ob-page', role: 'dialog', 'aria-modal': 'true' });
    document.body.append(el);
  }
  el.hidden = has('settings.isOpen') && !!call('settings.isOpen');
  if (ob.step === 3 && !hasFound()) ob.step = 2;
  const body = ob.step === 1 ? stepOne() : ob.step === 2 ? stepTwo() : stepThree();
  morph(el, [h('div', { class: 'ob-drag', dataset: { appDrag: '' } }), h('div', { class: 'ob-brand' }, h('img', { src: '/logo.svg', alt: '', width: 22, height: 22 }), 'Vesk'),
    h('div', { class: `ob-step ob-step-${ob.step}` }, body), ob.first ? dots() : null]);
  releaseOnboardHold();
  probe();
}

// Enter on steps 2 and 3 goes on.
function onKey(e) {
  if (!ob.open || e.key !== 'Enter' || e.isComposing || (has('settings.isOpen') && call('settings.isOpen'))) return;
  if (e.target.closest?.('button, input, textarea, a, select')) return;
  if (ob.step === 3) runImport();
  else if (ob.step === 2 && ob.first) next();
}

export function wireOnboard() {
  document.addEventListener('keydown', onKey);
  // Back on the network the open wizard looks again for past sessions it
  // could not read offline; a search that did answer keeps its list and the
  // user's picks. (Its agents are asked every few seconds anyway.)
  onClientNetworkChange((online) => {
    if (!online || !ob.open) return;
    if (ob.imp.failed) ob.imp.key = '';
    renderCheck();
  });
  // The wizard steps aside for the settings (the pairing card opens them).
  // Back from them the wizard reads the group again: a phone paired there
  // takes the pairing card away.
  on('settings:closed', () => {
    if (!ob.open) return;
    if (canPair() && has('devices.loadGroup')) call('devices.loadGroup');
    renderCheck();
  });
}

provideAll({
  'onboard.checkOpen': () => ob.open,
  'onboard.hasUnsavedName': hasUnsavedName,
  'onboard.maybeCheck': maybeCheck,
  'onboard.renderCheck': renderCheck,
  'onboard.hide': () => renderCheck(),
  'onboard.close': (o) => closeCheck(o),
  'onboard.release': releaseOnboardHold,
});
