// The page's own writes, shown at once: a change is applied to a copy of every
// host's overview (never to the stream's base, which later patches apply to)
// and merged again. `undo` of the answer puts the old copies back.
import { call } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { state } from '../core/state.js';

function remerge() {
  call('live.applyOverview', hosts.mergedOverview());
}

// `fn(overview, slot)` answers the host's new overview (or the same object).
export function editHosts(fn) {
  const saved = [];
  for (const e of hosts.all()) {
    if (!e.overview || e.denied) continue;
    const next = fn(e.overview, e.slot);
    if (next && next !== e.overview) { saved.push([e, e.overview, next]); e.overview = next; }
  }
  if (saved.length) remerge();
  // A copy the stream replaced meanwhile is newer than both and stays.
  return () => {
    for (const [e, old, next] of saved) if (e.overview === next) e.overview = old;
    if (saved.length) remerge();
  };
}

// Rows of one session (by id) on its host, changed by `fn(row)`.
export function editRows(slot, ids, fn) {
  const want = new Set(ids);
  return editHosts((ov, s) => {
    if (slot != null && s !== slot) return ov;
    if (!(ov.sessions || []).some((r) => want.has(r.session))) return ov;
    return { ...ov, sessions: ov.sessions.map((r) => (want.has(r.session) ? fn({ ...r }) : r)) };
  });
}

// Removes rows from their host's copy (deleted or archived sessions).
export function dropRows(slot, ids) {
  const gone = new Set(ids);
  return editHosts((ov, s) => {
    if (slot != null && s !== slot) return ov;
    if (!(ov.sessions || []).some((r) => gone.has(r.session))) return ov;
    return { ...ov, sessions: ov.sessions.filter((r) => !gone.has(r.session)) };
  });
}

export const rows = () => state.overview?.sessions || [];
export const rowById = (id, slot) => rows().find((r) => (r.session === id || r.key === id) && (slot == null || r.host === slot)) || null;
export const hostOfRow = (r) => r?.host ?? hosts.rootSlot();
// The listed row of session `id` on host `slot` (a row without a host is the root's).
export const rowOn = (id, slot) => rows().find((r) => r.session === id && hostOfRow(r) === slot) || null;

// The main host first, then every other up host that accepts this device.
export function onlineHosts() {
  const up = hosts.authed().filter((e) => e.up);
  const root = up.find((e) => e.slot === hosts.rootSlot());
  return root ? [root, ...up.filter((e) => e !== root)] : up;
}
export const stamp = (prev) => Math.max(Date.now(), (prev || 0) + 1);
