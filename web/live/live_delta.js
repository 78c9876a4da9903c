// The small events of a host's stream turned back into whole documents: an
// overview patch applied to the last overview, a live-text delta applied to
// the fragment a pane shows. Both answer new objects and leave their inputs
// alone, since the base stays the stream's reference until the result is taken.

const rowId = (row) => (row && typeof row === 'object' ? row.session || row.key || '' : '');

// The overview after `patch`, or null when the patch does not fit `base`
// (the caller then fetches the whole overview).
export function applyOverviewPatch(base, patch) {
  if (!base || typeof base !== 'object' || !patch || typeof patch !== 'object') return null;
  const out = { ...base };
  for (const k of patch.unset || []) if (k !== 'sessions') delete out[k];
  for (const [k, v] of Object.entries(patch.set || {})) if (k !== 'sessions') out[k] = v;
  const rows = Array.isArray(base.sessions) ? base.sessions : [];
  const removed = new Set(patch.remove || []);
  const upserts = new Map();
  for (const row of patch.upsert || []) {
    const id = rowId(row);
    if (!id) return null;
    upserts.set(id, row);
  }
  const next = [];
  const placed = new Set();
  for (const row of rows) {
    const id = rowId(row);
    if (removed.has(id)) continue;
    const up = upserts.get(id);
    next.push(up || row);
    if (id) placed.add(id);
  }
  for (const [id, row] of upserts) if (!placed.has(id) && !removed.has(id)) { next.push(row); placed.add(id); }
  if (Array.isArray(patch.order)) {
    const byId = new Map(next.map((r) => [rowId(r), r]));
    if (patch.order.length !== next.length || byId.size !== next.length) return null;
    const seen = new Set();
    const ordered = [];
    for (const id of patch.order) {
      if (seen.has(id) || !byId.has(id)) return null;
      seen.add(id);
      ordered.push(byId.get(id));
    }
    out.sessions = ordered;
  } else if (Array.isArray(base.sessions) || next.length) {
    out.sessions = next;
  }
  return out;
}

const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k) && o[k] !== undefined;

// The live fragment after `delta`; null when it holds nothing to show.
export function applyStreamDelta(current, delta) {
  const d = delta || {};
  const cur = current || {};
  const next = {
    text: (cur.text || '') + (typeof d.textAdd === 'string' ? d.textAdd : ''),
    thought: (cur.thought || '') + (typeof d.thinkAdd === 'string' ? d.thinkAdd : ''),
    tool: has(d, 'tool') ? d.tool : cur.tool || '',
    thoughtAt: has(d, 'thoughtAt') ? d.thoughtAt : cur.thoughtAt || 0,
    thoughtMs: has(d, 'thoughtMs') ? d.thoughtMs : cur.thoughtMs || 0,
    textCommentary: has(d, 'textCommentary') ? !!d.textCommentary : !!cur.textCommentary,
  };
  if (!next.text && !next.thought && !next.tool) return null;
  return next;
}

// Whether two fragments differ in anything a pane shows.
const norm = (f) => [f.text || '', f.thought || '', f.tool || '', f.thoughtAt || 0, f.thoughtMs || 0, !!f.textCommentary];
export function streamChanged(prev, next) {
  if (!prev || !next) return !prev !== !next;
  const a = norm(prev);
  const b = norm(next);
  return a.some((v, i) => v !== b[i]);
}

// The wait before the next reconnection: 250..1500 ms for the first base,
// else 0.6..1.4 of the base with the top capped at `limit`.
export function reconnectDelay(base, limit = 30000, rand = Math.random) {
  if (!(base > 1000)) return Math.round(250 + rand() * 1250);
  const lo = base * 0.6;
  const hi = Math.max(lo, Math.min(base * 1.4, limit));
  return Math.round(lo + rand() * (hi - lo));
}

// The back-off base after a failed attempt: doubling to `limit`, held at the
// first base inside a restart window.
export const nextWait = (wait, restarting, limit = 30000) => (restarting ? 1000 : Math.min(Math.max(wait || 1000, 1000) * 2, limit));
