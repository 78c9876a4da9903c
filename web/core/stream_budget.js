// Long streams (event streams, pictures, sounds) hold an HTTP/1.1
// connection each for as long as they run, and a browser opens at most six
// per origin for all its windows together. The page keeps at most four of
// them per origin so that a plain request always finds a connection: the
// streams of the focused window first, then of the other visible windows
// (the most recently used first), hidden windows last. A stream over the
// budget waits (a picture pauses, a sound goes quiet) and resumes when the
// budget frees; a stream that moved onto its host's peer link holds no
// connection and leaves the budget.
//
// The windows of one origin tell each other their streams over a broadcast
// channel and every window computes the same plan from what it knows.

export const STREAM_LIMIT = 4;
export const CHANNEL = 'vesk.streams';
export const BEAT_MS = 1500;
export const SILENT_MS = 4500;

// Within one window: what the user looks at before what runs beside it.
export const KIND_RANK = { watch: 0, picture: 1, events: 2, sound: 3, live: 4 };
const kindRank = (k) => KIND_RANK[k] ?? 5;
const tierOf = (w) => (w.hidden ? 2 : w.focused ? 0 : 1);

// The claims that may hold a connection now. Claims: {id, origin, kind,
// at (when claimed)}, each with its window's {win, focused, hidden, usedAt}.
export function planStreams(claims, limit = STREAM_LIMIT) {
  const order = [...claims].sort((a, b) => tierOf(a) - tierOf(b) || (b.usedAt || 0) - (a.usedAt || 0)
    || (a.win < b.win ? -1 : a.win > b.win ? 1 : 0) || kindRank(a.kind) - kindRank(b.kind) || a.at - b.at
    || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const used = new Map();
  const granted = new Set();
  for (const c of order) {
    const n = used.get(c.origin) || 0;
    if (n >= limit) continue;
    used.set(c.origin, n + 1);
    granted.add(c.id);
  }
  return granted;
}

let seq = 0;
const newId = (now) => `s_${now.toString(36)}_${(seq++).toString(36)}_${Math.random().toString(36).slice(2, 8)}`;
const abortError = () => Object.assign(new Error('aborted'), { name: 'AbortError' });

export function createStreamBudget(opts = {}) {
  const {
    limit = STREAM_LIMIT, now = () => Date.now(),
    channel: makeChannel = () => (typeof BroadcastChannel === 'function' ? new BroadcastChannel(CHANNEL) : null),
    windowState = () => ({ focused: true, hidden: false }),
    setRepeat = setInterval, clearRepeat = clearInterval,
    defaultOrigin = () => (typeof location === 'undefined' ? '' : location.origin),
  } = opts;
  const win = newId(now());
  const mine = new Map(); // id → lease
  const others = new Map(); // window id → {claims, seen}
  let granted = new Set();
  let usedAt = now();
  let wasFocused = false;
  let ch = null;
  let beat = 0;
  let asking = null;

  const me = () => {
    const w = windowState();
    if (w.focused && !w.hidden && !wasFocused) usedAt = now();
    wasFocused = !!w.focused && !w.hidden;
    return { win, focused: !!w.focused, hidden: !!w.hidden, usedAt };
  };
  const myClaims = () => {
    const w = me();
    return [...mine.values()].filter((l) => l.wanting).map((l) => ({ id: l.id, origin: l.origin, kind: l.kind, at: l.at, ...w }));
  };
  const send = (type) => { try { ch?.postMessage({ type, from: win, claims: type === 'bye' ? [] : myClaims() }); } catch { /* closed */ } };

  function replan(tell = true) {
    const t = now();
    for (const [id, o] of others) if (t - o.seen > SILENT_MS) others.delete(id);
    const all = [...myClaims(), ...[...others.values()].flatMap((o) => o.claims)];
    granted = planStreams(all, limit);
    if (tell) send('state');
    // After the plan is whole, each stream told once per change; a callback
    // may claim or leave again (and plan anew). A stream that asks now
    // learns its answer from `hold` itself.
    for (const l of [...mine.values()]) {
      if (!l.wanting || l.id === asking) continue;
      const g = granted.has(l.id);
      if (g === l.told) continue;
      l.told = g;
      if (g) l.grant(); else l.revoke();
    }
  }

  function wire() {
    if (ch) return;
    try { ch = makeChannel(); } catch { ch = null; }
    if (!ch) return;
    ch.unref?.();  // node: the channel does not keep a test alive
    ch.onmessage = (ev) => {
      const m = ev?.data;
      if (!m || m.from === win) return;
      if (m.type === 'bye') others.delete(m.from);
      else others.set(m.from, { claims: Array.isArray(m.claims) ? m.claims : [], seen: now() });
      if (m.type === 'hello') send('state');
      replan(false);
    };
    send('hello');
    beat = setRepeat(() => replan(true), BEAT_MS);
    beat?.unref?.();
  }

  // One stream of this window. `acquire` waits until it may connect;
  // `hold` says it holds a connection now (answers whether that is within
  // the budget); `done` says it holds none (ended, or on the peer link).
  function claim({ kind, origin = defaultOrigin(), onRevoke = null } = {}) {
    const l = {
      id: newId(now()), kind, origin, at: now(), wanting: false, told: false, onRevoke, onGrant: null, waiters: new Set(),
      get granted() { return this.wanting && granted.has(this.id); },
      grant() { for (const w of [...this.waiters]) w.resolve(); this.onGrant?.(); },
      revoke() { this.onRevoke?.(); },
      hold() {
        if (!this.wanting) {
          this.wanting = true;
          this.at = now();
          asking = this.id;
          try { replan(); } finally { asking = null; }
        }
        this.told = granted.has(this.id);
        return this.told;
      },
      acquire(signal) {
        if (signal?.aborted) return Promise.reject(abortError());
        if (this.hold()) return Promise.resolve();
        return new Promise((resolve, reject) => {
          const w = {
            resolve: () => { this.waiters.delete(w); signal?.removeEventListener('abort', w.abort); resolve(); },
            abort: () => { this.waiters.delete(w); reject(abortError()); },
          };
          this.waiters.add(w);
          signal?.addEventListener('abort', w.abort, { once: true });
        });
      },
      done() {
        if (!this.wanting) return;
        this.wanting = false;
        this.told = false;
        replan();
      },
      close() { mine.delete(this.id); this.done(); },
    };
    mine.set(l.id, l);
    return l;
  }

  // What this window knows, per origin: the streams that want a connection
  // and those that hold one within the budget.
  function counts() {
    const all = [...myClaims(), ...[...others.values()].flatMap((o) => o.claims)];
    const out = {};
    for (const c of all) {
      const o = (out[c.origin] ||= { wanting: 0, granted: 0, kinds: {} });
      o.wanting++;
      if (granted.has(c.id)) { o.granted++; o.kinds[c.kind] = (o.kinds[c.kind] || 0) + 1; }
    }
    return out;
  }

  function dispose() {
    send('bye');
    if (beat) clearRepeat(beat);
    beat = 0;
    try { ch?.close(); } catch { /* closed */ }
    ch = null;
  }

  wire();
  return { claim, replan: () => replan(true), counts, dispose, id: win };
}

// The page's one budget: replanned when the window gains or loses focus or
// is hidden, and left on page-hide.
let page = null;
export function streamBudget() {
  if (page) return page;
  const doc = typeof document === 'undefined' ? null : document;
  page = createStreamBudget({
    windowState: () => ({ focused: !!doc?.hasFocus?.(), hidden: doc?.visibilityState === 'hidden' }),
  });
  if (typeof window !== 'undefined') {
    for (const ev of ['focus', 'blur']) window.addEventListener(ev, () => page.replan());
    doc?.addEventListener('visibilitychange', () => page.replan());
    window.addEventListener('pagehide', () => page.dispose());
  }
  return page;
}
