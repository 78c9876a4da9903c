// Archived sessions: loaded from every up host on request, shown in the side
// bar read-only until restored.
import { call, emit, on, provideAll } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { api, sessionApi } from '../core/net.js';
import { onlineHosts } from './side_local.js';
import { isCreating, isNew, isTrust, shelf, state } from '../core/state.js';
import { tip, toast, why } from '../ui/ui.js';

let items = [];
let loading = false;
let error = '';
let run = 0;
let sig = '';
let loaded = false;

const countSig = () => onlineHosts().map((e) => `${e.slot}:${e.overview?.archived ?? ''}`).join(',');

export async function loadArchive(keepOld = false) {
  const mine = ++run;
  const list = onlineHosts();
  if (!keepOld) { items = []; loaded = false; }
  if (!list.length) { error = '电脑未连接'; loading = false; emit('render:side'); return; }
  loading = true;
  error = '';
  emit('render:side');
  sig = countSig();
  const answers = await Promise.allSettled(list.map((e) => api('/api/archive', undefined, e.slot).then((r) => [e.slot, r])));
  if (mine !== run) return;
  loading = false;
  const good = answers.filter((a) => a.status === 'fulfilled').map((a) => a.value);
  if (!good.length) error = why(answers[0]?.reason) || '无法加载已归档';
  items = good.flatMap(([slot, r]) => (r?.archived || []).map((x) => ({ ...x, host: slot })))
    .sort((a, b) => (b.at || 0) - (a.at || 0));
  loaded = true;
  emit('render:side');
  // A count that changed while the answers were on their way was passed over.
  maybeRefreshArchive();
}

// A host's archived count changed while the view is open: reload quietly.
export function maybeRefreshArchive() {
  if (call('sideFilter.scope') !== 'archived' || loading) return;
  if (countSig() !== sig) loadArchive(true);
}

export const archivedItems = () => items;
export const archivedCount = () => items.length;
export const archiveState = () => ({ loading, error, loaded });
export const findArchived = (id, host) => items.find((x) => x.session === id && (host == null || x.host === host)) || null;

export async function restoreArchivedSession(entry, open = true) {
  entry.restoring = true;
  emit('render:side');
  try {
    const done = await api(sessionApi(entry.session, 'unarchive'), {}, entry.host ?? hosts.rootSlot());
    items = items.filter((x) => !(x.session === entry.session && x.host === entry.host) && x.parent !== entry.session);
    call('sideFilter.setSideScope', 'active');
    // A member that could not come back stays archived; the reply names it.
    tip(done?.note ? `已恢复会话；${done.note}` : '已恢复会话');
    if (open) call('split.openFocus', entry.session);
    return true;
  } catch (e) {
    toast('无法恢复会话', why(e));
    return false;
  } finally {
    entry.restoring = false;
    emit('render:side');
  }
}

// On the shelf, the pane finds its host and the layout keeps it.
export const shelveArchived = (entry) => shelf.set(entry.session, { ...entry, key: entry.session, archived: true });
export function openArchivedSession(entry, other = false) {
  shelveArchived(entry);
  call(other ? 'split.openOther' : 'split.openFocus', entry.session);
}

// A pop-out window opened on an archived session: no host lists it, so once
// the hosts have answered it is looked up in the archive and opened from there.
const poppedOn = new URLSearchParams(globalThis.location?.search || '').get('popout') === '1'
  ? decodeURIComponent(globalThis.location.hash.slice(1)).split('/')[0] : '';
let poppedLooked = false;
on('live:booted', async () => {
  if (!poppedOn || poppedLooked || isNew(poppedOn) || isTrust(poppedOn) || isCreating(poppedOn)) return;
  poppedLooked = true;
  if ((state.overview?.sessions || []).some((r) => r.session === poppedOn || r.key === poppedOn)) return;
  await loadArchive(true);
  const x = findArchived(poppedOn);
  if (x) openArchivedSession(x);
});

provideAll({
  'archive.onAutoUnarchived': (id) => { items = items.filter((x) => x.session !== id); emit('render:side'); },
  'archive.kidsCount': (entry) => items.filter((x) => x.parent === entry.session && x.host === entry.host).length,
  'archive.onDeleted': (entry) => { items = items.filter((x) => !(x.session === entry.session && x.host === entry.host) && x.parent !== entry.session); emit('render:side'); },
  'archive.onGroupRenamed': (from, to) => { for (const x of items) if (x.group === from) x.group = to; },
  'archive.onGroupDeleted': (name) => { for (const x of items) if (x.group === name) x.group = ''; },
  'archive.onArchived': () => { if (loaded) loadArchive(true); },
  'archive.onUnarchived': (r) => { items = items.filter((x) => x.session !== r.session); emit('render:side'); },
  'archive.restore': restoreArchivedSession,
  'archive.load': loadArchive,
  'archive.refresh': maybeRefreshArchive,
});
