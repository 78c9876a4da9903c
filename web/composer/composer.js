// The composer of each pane: drafts per session, slash commands, terminal
// lines, sending with attachment parts (shown at once as pending messages),
// single keys to the agent, and the queue actions of pending messages.
import { call, emit, on, provideAll } from '../core/bus.js';
import {
  attached, attachMenuOpen, consumeSentTokens, deleteRange, hasFailedUpload, hasUploading, keyOf, onPaste, pruneAttached, renderMarks,
  restoreAttachedSnapshot, sanitizeDraftText, saveAttached, toggleAttachMenu, wireAttach,
} from './attach.js';
import { DEMO } from '../core/env.js';
import { api, sessionApi } from '../core/net.js';
import { paneEl, panesShowing } from '../panes/pane_el.js';
import { INTERNAL_TOKEN_RE, assistMaxHeight, clampTokenSelection, deleteTokenRange, moveAcrossToken, partsOf, stepBangSpace, tokenFor, widenToTokens } from './refs.js';
import { clearPressed, drafts, getActivePaneState, isCreating, isNew, panes, setPressed, shelf, state } from '../core/state.js';
import { readShellConfig } from '../core/shell.js';
import * as queue from './thread_queue.js';
import { composing, h, highlightText, morph, tip, toast, touch, why } from '../ui/ui.js';

const rowOf = (sid) => state.overview?.sessions?.find((r) => r.session === sid) || null;
const slotOf = (sid) => (rowOf(sid) || shelf.get(sid))?.host ?? call('hosts.rootSlot') ?? 1;
const inputOf = (pane) => paneEl(pane, 'input');
const isHarmless409 = (e) => (e?.status === 409 && !/Fernhop/i.test(why(e))) || (DEMO && e?.status === 400);

// ---- drafts ------------------------------------------------------------------

const mem = new Map();  // session → draft text (tokens still uploading kept)
let persistTimer = 0;
// An empty slot of a split starts sessions too, but what is typed there
// belongs to that slot, not to the new-session page of another pane.
const ownsDraft = (p) => isNew(keyOf(p)) && !!call('split.emptySlotOf', p);
export function saveDraft(pane, sid) {
  const p = pane || getActivePaneState();
  const id = sid || keyOf(p);
  const input = inputOf(p);
  if (input && keyOf(p) === id) {
    if (input.dataset.own) p.emptyDraft = input.value; else mem.set(id, input.value);
  }
  clearTimeout(persistTimer);
  persistTimer = setTimeout(persistDrafts, 300);
}
export function persistDrafts() {
  clearTimeout(persistTimer);
  for (const [sid, text] of mem) drafts.set(sid, sanitizeDraftText(sid, text).trim() ? sanitizeDraftText(sid, text) : '');
}
export const draftOf = (sid) => mem.get(sid) ?? drafts.get(sid);

// A draft given back from elsewhere (a send or a create that failed): the
// in-memory copy is the one read first, and an input already holding this
// session would write its own (emptied) text over it, so both are set.
export function putDraft(sid, text, { append = false } = {}) {
  const now = draftOf(sid) || '';
  const value = append && now.trim() ? `${now}\n\n${text}` : text;
  mem.set(sid, value);
  for (const p of panes.values()) {
    const input = inputOf(p);
    if (!input || input.dataset.sid !== sid || input.dataset.own) continue;
    // A pane that moved on reads the draft again when it comes back.
    if (keyOf(p) !== sid) { input.dataset.sid = ''; continue; }
    input.value = value;
    grow(input);
    renderMarks(p);
    syncSend(p);
  }
  persistDrafts();
}

// Fills the pane's input from the draft of the session it now shows.
export function loadDraft(pane) {
  const p = pane || getActivePaneState();
  const input = inputOf(p);
  if (!input) return;
  const sid = keyOf(p);
  const own = ownsDraft(p);
  if (input.dataset.sid === sid && !!input.dataset.own === own) return;
  if (input.dataset.own) p.emptyDraft = input.value;
  else if (input.dataset.sid) mem.set(input.dataset.sid, input.value);
  input.dataset.sid = sid;
  if (own) input.dataset.own = '1'; else delete input.dataset.own;
  input.value = (own ? p.emptyDraft : draftOf(sid)) || '';
  grow(input);
  renderMarks(p);
  syncSend(p);
}
addEventListener('pagehide', persistDrafts);

function grow(input) {
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, 240)}px`;
}

// ---- keys to the agent ---------------------------------------------------------

export async function press(key, failText = '无法发送按键', what, pane) {
  const p = pane || getActivePaneState();
  const sid = p.current;
  if (!sid) return false;
  const entry = what ? setPressed({ what, tool: what === 'ask' ? call('thread.pendingTool', p)?.tool || null : null, session: sid }) : null;
  // The thread's working line reads the press too ("正在停止").
  const redraw = () => { emit('render:dock'); for (const q of panesShowing(sid)) if (!q.agent) call('thread.render', q); };
  if (entry) setTimeout(() => { if (clearPressed(sid, entry)) redraw(); }, 6000);
  redraw();
  try {
    await api(sessionApi(sid, 'key'), { key }, slotOf(sid));
    return true;
  } catch (e) {
    if (entry) clearPressed(sid, entry);
    redraw();
    if (isHarmless409(e)) tip(why(e), 'alert'); else toast(failText, why(e));
    return false;
  }
}

// ---- slash commands --------------------------------------------------------------

const bags = new Map();  // session or new-session target → {list, error, at, busy, seq}
let cmdSeq = 0;
const bagKey = (pane) => {
  const sid = keyOf(pane);
  if (isNew(sid)) {
    const t = call('create.newCommandsTarget', pane);
    return t ? `new:${t.slot}:${t.agent}:${t.folder}` : null;
  }
  return sid;
};
export const commands = (pane) => bags.get(bagKey(pane))?.list || null;
export const commandsErr = (pane) => bags.get(bagKey(pane))?.error || '';

export async function loadCommands(force = false, sid, pane) {
  const p = pane || getActivePaneState();
  const key = sid || bagKey(p);
  if (!key || isCreating(key)) return;
  let bag = bags.get(key);
  if (!bag) bags.set(key, (bag = { list: null, error: '', at: 0, busy: false, seq: 0 }));
  if (bag.busy) return;
  if (!force && (Date.now() - bag.at < 60000 || bag.error) && (bag.list || bag.error)) return;
  bag.busy = true;
  const seq = (bag.seq = ++cmdSeq);
  try {
    let r;
    if (key.startsWith('new:')) {
      const t = call('create.newCommandsTarget', p);
      const q = new URLSearchParams({ agent: t.agent, scope: 'new' });
      if (t.folder) q.set('cwd', t.folder);
      r = await api(`/api/commands?${q}`, undefined, t.slot);
      r.commands = (r.commands || []).filter((c) => !['compact', 'clear', 'rename'].includes(c.name));
    } else {
      r = await api(sessionApi(key, 'commands'), undefined, slotOf(key));
    }
    if (bag.seq !== seq) return;
    Object.assign(bag, { list: r.commands || [], error: '', at: Date.now() });
  } catch (e) {
    if (bag.seq !== seq) return;
    bag.error = why(e);
    bag.at = Date.now();
  } finally {
    if (bag.seq === seq) bag.busy = false;
  }
  // What the thread names by this list (a model switch's note) is drawn again.
  for (const q of panes.values()) if (bagKey(q) === key) { renderAssist(q); call('thread.render', q); }
  emit('render:dock');
  call('model.refresh');
}
export function resetCommands(pane) {
  if (!pane) { for (const k of [...bags.keys()]) if (k.startsWith('new:')) bags.delete(k); return; }
  bags.delete(bagKey(pane));
}

const assist = new Map();  // paneId → {shown, pick, shutFor}
const aState = (pane) => { let a = assist.get(pane.paneId); if (!a) assist.set(pane.paneId, (a = { shown: [], pick: 0, shutFor: null })); return a; };
export const listOpen = (pane) => aState(pane || getActivePaneState()).shown.length > 0 && !paneEl(pane, 'assist')?.hidden;

// A hand-off staged to another host whose model is not chosen yet.
const hostPending = (sid) => { const st = call('handoff.staged', sid); return !!st && !st.ready; };

export function canShellMode(sid, pane) {
  // No terminal lines while a hand-off is staged: the line would go to the old agent.
  if (!sid || isNew(sid) || isCreating(sid) || pane?.agent || call('handoff.staged', sid)) return false;
  const row = rowOf(sid);
  return !!row && row.caps?.shell !== false && !inputOf(pane)?.disabled;
}

export function renderAssist(pane) {
  const p = pane || getActivePaneState();
  const box = paneEl(p, 'assist');
  const input = inputOf(p);
  if (!box || !input) return;
  const a = aState(p);
  const text = input.value;
  const sid = keyOf(p);
  const shell = text.startsWith('!') && canShellMode(sid, p);
  paneEl(p, 'composer')?.classList.toggle('shell', shell);
  const tag = paneEl(p, 'shellTag');
  if (tag) tag.hidden = !shell;
  const m = /^\/(\S*)$/.exec(text);
  if (m && !input.disabled && a.shutFor !== text && !hostPending(sid)) {
    const list = commands(p);
    const err = commandsErr(p);
    // Read when missing or over a minute old (the old list shows meanwhile).
    loadCommands(false, undefined, p);
    const word = m[1].toLowerCase();
    const hits = (list || []).filter((c) => c.name.toLowerCase().includes(word))
      .sort((x, y) => Number(!x.name.toLowerCase().startsWith(word)) - Number(!y.name.toLowerCase().startsWith(word)));
    if (a.text !== text) a.pick = 0;
    a.text = text;
    a.shown = hits;
    box.hidden = false;
    box.className = 'assist list';
    if (!list && !err) morph(box, [h('div', { class: 'assist-note' }, '正在加载命令')]);
    else if (err && !list) morph(box, [h('div', { class: 'assist-note' }, `无法加载命令：${err}`,
      h('a', { class: 'assist-retry', href: '#', onclick: (e) => { e.preventDefault(); loadCommands(true, undefined, p); } }, '重试'))]);
    else if (!hits.length) morph(box, [h('div', { class: 'assist-note' }, '没有匹配的命令，可直接发送')]);
    else morph(box, hits.map((c, i) => h('div', {
      class: `assist-row${i === a.pick ? ' picked' : ''}`, dataset: { name: c.name },
      onpointermove: () => { if (a.pick !== i) { a.pick = i; renderAssist(p); } },
      onpointerdown: (e) => { e.preventDefault(); pickCommand(i, p); },
    }, h('span', { class: 'assist-name' }, '/', highlightText(c.name, word)), c.arg ? h('span', { class: 'assist-arg' }, `<${c.arg}>`) : null,
    h('span', { class: 'assist-hint' }, c.hint || c.title || ''))));
    fitAssist(p);
    return;
  }
  a.shown = [];
  let note = '';
  if (shell) note = rowOf(sid)?.caps?.fernhop && rowOf(sid)?.status === 'busy' ? '在终端运行，当前回复结束后执行' : '在终端运行，Enter 执行';
  else {
    const c = /^\/(\S+) $/.exec(text) && (commands(p) || []).find((x) => x.name === /^\/(\S+) $/.exec(text)[1]);
    if (c?.arg) note = `在后面输入${c.arg}`;
  }
  box.className = 'assist note';
  box.hidden = !note;
  morph(box, note ? [h('div', { class: 'assist-note' }, note)] : []);
}

// The list fits between the top of what is visible and the composer.
function fitAssist(p) {
  const box = paneEl(p, 'assist');
  if (!box || box.hidden || !box.classList.contains('list')) return;
  const vv = globalThis.visualViewport;
  const top = Math.max(vv ? vv.offsetTop : 0, paneEl(p, 'bar')?.getBoundingClientRect().bottom ?? 0);
  const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  box.style.maxHeight = `${assistMaxHeight({ top, bottom: box.getBoundingClientRect().bottom, rem })}px`;
}

export function pickCommand(i, pane) {
  const p = pane || getActivePaneState();
  const c = aState(p).shown[i];
  const input = inputOf(p);
  if (!c || !input) return;
  if (c.run) {
    input.value = '';
    input.blur();
    shutAssist(p);
    sayCommand(c.name, p);
  } else if (c.options) {
    input.value = '';
    shutAssist(p);
    call('model.open', c.name === 'effort', p);
  } else {
    input.value = `/${c.name} `;
    input.focus();
    renderAssist(p);
  }
  saveDraft(p);
  syncSend(p);
}
// A command sent at once comes back into the input when its send fails, as
// a typed message does (else into the session's stored draft).
function sayCommand(name, p) {
  const sid = keyOf(p);
  const input = inputOf(p);
  const text = `/${name}`;
  return say(text, () => {
    if (input && !input.value && keyOf(p) === sid && input.dataset.sid === sid) {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    } else putDraft(sid, text, { append: true });
  }, {}, p);
}
export function shutAssist(pane) {
  const a = aState(pane);
  a.shutFor = inputOf(pane)?.value ?? null;
  a.shown = [];
  const box = paneEl(pane, 'assist');
  if (box) box.hidden = true;
}

// ---- sending -----------------------------------------------------------------------

export function syncSend(pane) {
  const p = pane || getActivePaneState();
  const input = inputOf(p);
  const send = paneEl(p, 'send');
  if (!input || !send) return;
  const sid = keyOf(p);
  const text = input.value.trim();
  // A hand-off waiting for its model, or on its way, takes no send; one hand-off
  // at a time, while the other sessions send as ever.
  send.disabled = input.disabled || !text || (text === '!' && canShellMode(sid, p)) || hasUploading(sid) || hasFailedUpload(sid)
    || hostPending(sid) || !!call('handoff.busy', sid) || (!!call('handoff.sending') && !!call('handoff.staged', sid));
  const slash = paneEl(p, 'slash');
  if (slash) slash.disabled = !!text;
}

// The send of one message: the bubble at once, opening the session when it
// is not live, then the service's answer.
const opening = new Map();
export async function say(text, failed, extra = {}, pane) {
  const p = pane || getActivePaneState();
  const sid = p.current;
  if (!sid) return false;
  if (hostPending(sid)) { tip('请先选择模型'); call('model.open', false, p); return false; }
  // From a search window the message is sent at the tail, where it will show.
  if (p.apart && !p.agent) await call('find.backToTail', p);
  if (p.current !== sid) return false;
  const row = rowOf(sid);
  const was = row || shelf.get(sid) || null;
  let unarchived = false;
  const toldUnarchived = () => {
    if (unarchived || !was?.archived) return;
    unarchived = true;
    call('archive.onAutoUnarchived', sid, slotOf(sid), was);
  };
  const shellLine = !extra.parts?.length && /^!\s*\S/.test(text) && row && !row.caps?.fernhop;
  const mustOpen = !shellLine && row && !row.live && row.canOpen;
  let m = null;
  if (!extra.silent) {
    m = queue.push(sid, { text, parts: extra.parts || null, pics: extra.pics || [], idle: !!mustOpen || row?.status === 'idle' });
    if (extra.snapshot) m.snapshot = extra.snapshot;
    queue.redraw(sid);
    // The new bubble is where the sender looks, also from higher up the thread.
    for (const q of panesShowing(sid)) if (!q.agent && !q.apart) call('thread.toEnd', q);
  }
  const fail = (e, title) => {
    if (m) { queue.remove(sid, m); queue.savePending(); queue.redraw(sid); }
    failed?.();
    if (title === '无法打开会话') toast(title, why(e));
    else if (isHarmless409(e)) tip(why(e), 'alert');
    else toast(title, why(e));
    return false;
  };
  if (mustOpen) {
    let run = opening.get(sid);
    if (!run) {
      run = api(sessionApi(sid, 'open'), {}, slotOf(sid)).finally(() => { opening.delete(sid); emit('render:dock'); });
      opening.set(sid, run);
    }
    try { await run; } catch (e) { return fail(e, '无法打开会话'); }
    toldUnarchived();
  }
  let r;
  try {
    r = await api(sessionApi(sid, 'send'), extra.parts?.length ? { parts: extra.parts } : { text }, slotOf(sid));
  } catch (e) {
    return fail(e, '无法发送消息');
  }
  // The service un-archives a session it is sent to.
  toldUnarchived();
  if (m) {
    if (typeof r.text === 'string' && r.text) m.text = r.text;
    if (Array.isArray(r.items) && r.items.length) {
      // A shell line's output comes with the reply: every pane showing the session takes it now.
      for (const q of panes.values()) if (q.current === sid && !q.agent) call('thread.addItems', r.items, q);
      queue.remove(sid, m);
    } else {
      if (r.queued) Object.assign(m, { queued: true, qid: r.id || '' });
      m.sent = true;
      if (queue.isCommand(m.text) && !/^\/compact\b/.test(m.text.trim()))
        setTimeout(() => { if (queue.remove(sid, m)) { queue.savePending(); queue.redraw(sid); } }, 30000);
      else watchLost(sid, m);
    }
    queue.savePending();
    queue.redraw(sid);
  }
  return true;
}

// A message nothing confirmed in time reads "未送达". While the agent works
// the check repeats; once the turn is over it waits one more full delay,
// since the transcript may record the message after the turn's end.
export function watchLost(sid, m) {
  if (m.watching) return;
  m.watching = true;
  const after = readShellConfig('__veskLostAfter', 30000);
  let busySeen = false;
  const check = async () => {
    if (!queue.waitingListFor(sid).includes(m) || m.lost || m.queued || m.dropped || m.retrying || m.taken) { m.watching = false; return; }
    // The transcript may hold it already: the stream can miss a line.
    if (m.sent && (await call('thread.syncPendingFromServer', sid, m))?.delivered) { m.watching = false; return; }
    if (!queue.waitingListFor(sid).includes(m) || m.lost || m.queued || m.dropped || m.retrying || m.taken) { m.watching = false; return; }
    const row = rowOf(sid);
    if (row?.live && row.status === 'busy' && !row.caps?.fernhop) { busySeen = true; setTimeout(check, Math.min(after, 10000)); return; }
    if (busySeen) { busySeen = false; setTimeout(check, after); return; }
    m.watching = false;
    m.lost = true;
    queue.savePending();
    queue.redraw(sid);
  };
  setTimeout(check, after);
}

// Asks the service first whether the message arrived after all; if the new
// send fails, the text and attachments go back into the input.
export async function resend(sid, m, pane) {
  if (m.retrying) return false;
  m.retrying = true;
  queue.redraw(sid);
  if (m.sent) {
    const r = await call('thread.syncPendingFromServer', sid, m, pane);
    if (r?.delivered) {
      queue.remove(sid, m);
      queue.savePending();
      queue.redraw(sid);
      tip('该消息已送达', 'check');
      return true;
    }
  }
  queue.remove(sid, m);
  queue.savePending();
  const p = pane || panesShowing(sid)[0] || null;
  return say(m.text, () => giveBack(sid, m, p), { parts: m.parts || undefined, pics: m.pics, snapshot: m.snapshot }, p || undefined);
}
export function forget(sid, m) {
  m.dropped = true;
  queue.remove(sid, m);
  queue.savePending();
  queue.redraw(sid);
}

// Queue actions of a queued message.
const queueBusy = new Set();
export function queueActs(pane, sid = pane?.current) {
  const row = rowOf(sid);
  const ok = !pane?.agent && row?.live && row.canType && !queueBusy.has(sid);
  return { takeBack: !!(ok && row.queue?.takeBack), sendNow: !!(ok && row.queue?.sendNow) };
}
export async function takeBack(sid, m, pane) {
  queueBusy.add(sid);
  queue.redraw(sid);
  try {
    const r = await api(sessionApi(sid, 'unqueue'), { text: m.text, id: m.qid || '' }, slotOf(sid));
    queue.remove(sid, m);
    queue.savePending();
    giveBack(sid, m, pane, m.parts?.length ? '' : r.text);
  } catch (e) {
    toast('无法撤回', why(e));
  } finally {
    queueBusy.delete(sid);
    queue.redraw(sid);
  }
}
// The input text of a message: its attachments become tokens again, with
// the previews they had when sent.
function draftTextOf(sid, m) {
  if (!m.parts?.length) return m.text;
  const map = attached(sid);
  const kept = Object.values(m.snapshot || {});
  let out = '';
  for (const part of m.parts) {
    if ('text' in part) { out += part.text; continue; }
    const path = part.image || part.file;
    if (!path) continue;
    const was = kept.find((a) => a?.path === path) || {};
    const pic = (m.pics || []).find((x) => x.path === path);
    const att = { name: String(path).split(/[\\/]/).filter(Boolean).pop() || path, isImage: !!part.image, ...was, path,
      thumb: was.thumb || pic?.thumb || '' };
    const token = tokenFor(att, map);
    map[token] = { ...(map[token] || {}), ...att, staged: false };
    out += token;
  }
  saveAttached(sid);
  return out;
}

// Puts a message back in front of the session's input (or its stored draft
// when no pane shows it).
function giveBack(sid, m, pane, text) {
  const back = text || draftTextOf(sid, m);
  if (!back) return;
  const p = (pane && pane.current === sid ? pane : null) || panesShowing(sid)[0];
  const input = p && inputOf(p);
  if (input && keyOf(p) === sid && input.dataset.sid === sid) {
    input.value = input.value ? `${back}\n${input.value}` : back;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    renderMarks(p);
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
  } else {
    const now = mem.get(sid) ?? drafts.get(sid);
    mem.set(sid, [back, now].filter(Boolean).join('\n'));
    persistDrafts();
  }
}

// The agent handed a queued message back: it goes into the input, never
// lost, and its bubble says so for a while (longer while a queue action of
// the session runs; a newer take-back of it starts the wait again).
export function unqueued(sid, m, pane) {
  if (!queue.waitingListFor(sid).includes(m)) return;
  giveBack(sid, m, pane);
  const at = Date.now();
  Object.assign(m, { queued: false, qid: '', lost: false, taken: at });
  queue.savePending();
  queue.redraw(sid);
  const wait = readShellConfig('__veskQueueBack', 8000);
  const later = () => {
    if (m.taken !== at || !queue.waitingListFor(sid).includes(m)) return;
    if (queueBusy.has(sid)) { setTimeout(later, wait); return; }
    forget(sid, m);
  };
  setTimeout(later, wait);
}

export async function sendNow(sid, m) {
  queueBusy.add(sid);
  queue.redraw(sid);
  try {
    await api(sessionApi(sid, 'sendnow'), { text: m.text, id: m.qid || '' }, slotOf(sid));
    Object.assign(m, { queued: false, sent: true, idle: true, qid: '' });
    // It goes in now: only what the transcript writes from here on can be it.
    const end = queue.shownEnd(sid);
    if (end !== undefined) m.from = m.from === undefined ? end : Math.min(m.from, end);
    watchLost(sid, m);
    queue.savePending();
  } catch (e) {
    toast('无法立即发送', why(e));
  } finally {
    queueBusy.delete(sid);
    queue.redraw(sid);
  }
}

export async function sendText(pane) {
  const p = pane || getActivePaneState();
  const input = inputOf(p);
  if (!input || input.disabled) return false;
  if (call('voice.consumeSubmit', p)) return false;
  const sid = keyOf(p);
  // The input still holds another session's draft: show this one's instead of sending it here.
  if (!isCreating(sid) && input.dataset.sid !== sid) { loadDraft(p); return false; }
  if (isNew(sid)) return call('create.sendNew', p);
  if (isCreating(sid)) return false;
  // Only the session being handed off waits; the others send as ever.
  if (call('handoff.busy', sid)) return false;
  // The host's model comes first: the uploads may well be done once it is chosen.
  if (hostPending(sid)) { tip('请先选择模型'); call('model.open', false, p); return false; }
  if (hasUploading(sid)) { tip('正在上传附件，请稍候', 'upload'); return false; }
  if (hasFailedUpload(sid)) { tip('有附件上传失败，请重试或删除', 'alert'); return false; }
  if (call('handoff.staged', sid)) return call('handoff.send', p);
  const raw = input.value;
  const map = attached(sid);
  const built = partsOf(raw, map);
  const usesFiles = built.attached.length > 0;
  const text = usesFiles ? built.text : raw.trim();
  if (!text && !usesFiles) return false;
  if ((raw.match(INTERNAL_TOKEN_RE) || []).some((t) => !built.attached.includes(t))) {
    tip('附件已失效，请删除后重新添加', 'alert');
    return false;
  }
  if (canShellMode(sid, p) && text === '!') return false;
  const snapshot = consumeSentTokens(sid, built.attached);
  input.value = '';
  // An emptied input ends a taken-out "!" space, as deleting down to nothing would.
  resetBangState(p);
  grow(input);
  mem.delete(sid);
  drafts.set(sid, '');
  shutAssist(p);
  aState(p).shutFor = null;
  // An empty input leaves terminal mode and its note.
  renderAssist(p);
  renderMarks(p);
  syncSend(p);
  const ok = await say(text, () => {
    restoreAttachedSnapshot(sid, snapshot);
    if (!input.value && keyOf(p) === sid) {
      input.value = raw;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    } else {
      // The draft in memory is the one read (and stored) next: the text goes
      // there, after what was typed since, and into an input showing it.
      putDraft(sid, raw, { append: true });
    }
  }, usesFiles ? { parts: built.parts, pics: built.pics, snapshot } : {}, p);
  return ok;
}

// ---- wiring ----------------------------------------------------------------------------

export function wireComposer(pane) {
  const p = pane || getActivePaneState();
  const form = paneEl(p, 'composer');
  const input = inputOf(p);
  if (!form || !input || form.dataset.wired) return;
  form.dataset.wired = '1';
  form.addEventListener('submit', (e) => { e.preventDefault(); sendText(p); });
  input.addEventListener('input', (e) => {
    const sid = keyOf(p);
    const bang = bangOf(p, sid);
    const step = stepBangSpace({ value: input.value, inputType: e.inputType, data: e.data, allowed: canShellMode(sid, p),
      composing: e.isComposing, suppressed: bang.suppressed });
    if (step.value !== null) {
      input.value = step.value;
      input.setSelectionRange(2, 2);
    }
    bang.suppressed = step.suppressed;
    if (pruneAttached(sid, input.value)) renderMarks(p);
    grow(input);
    saveDraft(p);
    renderAssist(p);
    renderMarks(p);
    syncSend(p);
  });
  input.addEventListener('keydown', (e) => {
    if (composing(e)) return;
    const a = aState(p);
    if (listOpen(p)) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const n = a.shown.length;
        a.pick = (a.pick + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
        renderAssist(p);
        paneEl(p, 'assist')?.children[a.pick]?.scrollIntoView({ block: 'nearest' });
        return;
      }
      if (e.key === 'Escape') { e.preventDefault(); shutAssist(p); return; }
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        const c = a.shown[a.pick];
        const typed = /^\/(\S*)$/.exec(input.value)?.[1];
        if (c && typed === c.name && !c.options) {
          input.value = '';
          shutAssist(p);
          sayCommand(c.name, p);
          saveDraft(p);
          syncSend(p);
        } else pickCommand(a.pick, p);
        return;
      }
    }
    if (e.key === 'Enter' && !e.shiftKey && !touch.matches) { e.preventDefault(); sendText(p); return; }
    // A token is one character for Backspace, Delete and the arrows.
    if (e.altKey || e.metaKey || e.ctrlKey) return;
    const map = attached(keyOf(p));
    const at = input.selectionStart;
    const end = input.selectionEnd;
    if (e.key === 'Backspace' || e.key === 'Delete') {
      const r = at === end ? deleteTokenRange(input.value, map, at, e.key === 'Backspace') : widenToTokens(input.value, map, at, end);
      if (!r || (r[0] === at && r[1] === end && at !== end)) return;
      e.preventDefault();
      deleteRange(input, r[0], r[1]);
    } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
      const dir = e.key === 'ArrowLeft' ? -1 : 1;
      if (!e.shiftKey) {
        if (at !== end) return;
        const to = moveAcrossToken(input.value, map, at, dir);
        if (to == null) return;
        e.preventDefault();
        input.setSelectionRange(to, to);
        return;
      }
      // Extending: the moving end jumps the whole token.
      const back = input.selectionDirection === 'backward';
      const focus = back ? at : end;
      const anchor = back ? end : at;
      const to = moveAcrossToken(input.value, map, focus, dir);
      if (to == null) return;
      e.preventDefault();
      input.setSelectionRange(Math.min(anchor, to), Math.max(anchor, to), to < anchor ? 'backward' : 'forward');
    }
  });
  // Typing over a selection that cuts into a token replaces the whole token.
  input.addEventListener('beforeinput', (e) => {
    if (!/^insert/.test(e.inputType)) return;
    const a = input.selectionStart;
    const b = input.selectionEnd;
    const [x, y] = widenToTokens(input.value, attached(keyOf(p)), a, b);
    if (x === a && y === b) return;
    input.setSelectionRange(x, y);
    if (e.inputType === 'insertText' && e.data != null) {
      e.preventDefault();
      document.execCommand('insertText', false, e.data);
    }
  });
  // Selections made by pointer or keyboard never end inside a token.
  document.addEventListener('selectionchange', () => {
    if (document.activeElement !== input || input.selectionStart !== input.selectionEnd) return;
    const to = clampTokenSelection(input.value, attached(keyOf(p)), input.selectionStart);
    if (to !== input.selectionStart) input.setSelectionRange(to, to);
  });
  // Clicks never leave the caret inside a token.
  input.addEventListener('click', () => {
    if (input.selectionStart !== input.selectionEnd) return;
    const to = clampTokenSelection(input.value, attached(keyOf(p)), input.selectionStart);
    if (to !== input.selectionStart) input.setSelectionRange(to, to);
  });
  input.addEventListener('paste', (e) => onPaste(e, p));
  for (const target of [globalThis.visualViewport, window].filter(Boolean)) target.addEventListener('resize', () => { if (listOpen(p)) fitAssist(p); });
  // A narrower window or pane wraps the text onto more lines: the height follows.
  let wrapWidth = input.clientWidth;
  if (globalThis.ResizeObserver) new ResizeObserver(() => {
    if (input.clientWidth === wrapWidth) return;
    wrapWidth = input.clientWidth;
    grow(input);
  }).observe(input);
  paneEl(p, 'stop')?.addEventListener('click', () => press('esc', '无法停止回复', 'stop', p));
  paneEl(p, 'clip')?.addEventListener('click', (e) => { e.preventDefault(); toggleAttachMenu(p); });
  paneEl(p, 'slash')?.addEventListener('click', () => {
    if (input.value) return;
    input.value = '/';
    aState(p).shutFor = null;
    input.focus();
    renderAssist(p);
    syncSend(p);
  });
  paneEl(p, 'model')?.addEventListener('click', () => call('model.toggle', p));
  paneEl(p, 'fastBtn')?.addEventListener('click', () => call('model.toggleFast', p));
  document.addEventListener('pointerdown', (e) => {
    // A pane closed since has no elements left.
    const box = paneEl(p, 'assist');
    if (box && listOpen(p) && !box.contains(e.target) && e.target !== input) shutAssist(p);
    const pop = paneEl(p, 'attachPop');
    if (pop && attachMenuOpen(p) && !pop.contains(e.target) && !paneEl(p, 'clip')?.contains(e.target)) pop.hidden = true;
  });
  form.addEventListener('click', (e) => { if (e.target === form) input.focus(); });
  wireAttach(p);
  loadDraft(p);
}
// The "!" auto-space state of each pane, for the session it shows.
const bangs = new Map();  // paneId → {session, suppressed}
function bangOf(p, sid) {
  let b = bangs.get(p.paneId);
  if (!b || b.session !== sid) bangs.set(p.paneId, (b = { session: sid, suppressed: false }));
  return b;
}
export const resetBangState = (p) => { bangs.delete(p?.paneId); };

provideAll({
  'composer.commands': commands,
  'composer.commandsErr': commandsErr,
  'composer.loadCommands': loadCommands,
  'composer.resetCommands': resetCommands,
  'composer.say': say,
  'composer.press': press,
  'composer.renderAssist': renderAssist,
  'composer.saveDraft': saveDraft,
  'composer.sendText': sendText,
  'composer.loadDraft': loadDraft,
  'composer.putDraft': putDraft,
  'composer.draftOf': draftOf,
  'composer.wire': wireComposer,
  'composer.queueActs': queueActs,
  'composer.takeBack': takeBack,
  'composer.sendNow': sendNow,
  'composer.resend': resend,
  'composer.forget': forget,
  'composer.syncSend': syncSend,
  'composer.unqueued': unqueued,
  'composer.watchLost': watchLost,
  // A pane that opens a session shows that session's draft at once.
  'composer.onOpen': (sid, pane) => { if (pane) { resetBangState(pane); loadDraft(pane); renderAssist(pane); } },
});

// Pending messages of the last page come back; queue events reconcile them.
queue.restorePendingFromStorage();
on('live:queue', (d) => { if (d?.session) queue.syncServerQueue(d.session, d.queued || [], d.dispatched || []); });
on('live:items', (d) => { if (d?.session) queue.confirmByItems(d.session, d.items); });
// A pane that now shows another session gets that session's draft.
on('render:header', () => { for (const p of panes.values()) loadDraft(p); });

