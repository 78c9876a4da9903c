// Where a dragged row lands over another top-level row, by the pointer's
// height in it. Nesting waits a moment (no nest on the way past a row) and
// lets go only a few pixels beyond its band (no flicker at the border).
export const NEST_MS = 120;
export const NEST_SLOP = 6;

// `grouped`: the row under the pointer is in a group (or pinned); `kid`: the
// dragged row is a sub-session (its top and bottom return it to the top level).
export function nestBand({ grouped, kid }) {
  return grouped || kid ? [0.32, 0.68] : [0.62, 0.8];
}

// The zone for a pointer at `y` over a row at `top` of `height`: 'before',
// 'after', 'merge', 'nest' or null while the nest waits (`wait` ms more).
// `was` and `nestSince` are what the last answer gave over the same row;
// `canNest` is false across hosts (ordering instead); `kidsOpen`: the row's
// sub-sessions are shown, so nesting needs no wait.
export function dropZone({ y, top, height, grouped = false, kid = false, canNest = true, kidsOpen = false, was = null, nestSince = 0, now = 0 }) {
  const h = Math.max(1, height);
  const f = (y - top) / h;
  const [lo, hi] = nestBand({ grouped, kid });
  let zone;
  if (grouped || kid) zone = f < lo ? 'before' : f < hi ? 'nest' : 'after';
  else zone = f < 0.26 ? 'before' : f < lo ? 'merge' : f < hi ? 'nest' : 'after';
  if (!canNest && zone === 'nest') return { zone: 'after', nestSince: 0 };
  if (was === 'nest' && zone !== 'nest' && y >= top + lo * h - NEST_SLOP && y <= top + hi * h + NEST_SLOP) zone = 'nest';
  if (zone !== 'nest') return { zone, nestSince: 0 };
  if (was === 'nest') return { zone, nestSince };
  const since = nestSince || now;
  if (kidsOpen || now - since >= NEST_MS) return { zone, nestSince: since };
  return { zone: null, nestSince: since, wait: NEST_MS - (now - since) };
}
