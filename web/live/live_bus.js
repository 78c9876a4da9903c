// Several windows of the page on one origin share one set of host streams:
// the best-ranked window leads (holds the streams, broadcasts what it
// learns) and the others follow its snapshots. A leader that closes says so;
// one that dies is replaced after a few seconds of silence.

export const CHANNEL = 'vesk-live-sync';
export const HEARTBEAT_MS = 1200;
export const LEADER_SILENT_MS = 4000;
export const SECONDARY_WAIT_MS = 350;
export const HEALTH_MS = 1000;

let counter = 0;
export const newWindowId = (now = Date.now()) =>
  ['w', now.toString(36), String(counter++), Math.random().toString(36).slice(2, 8).padEnd(6, '0')].join('_');

// Negative when `a` ranks before `b`: primary windows, then the older, then the smaller id.
export function compareLiveRank(a, b) {
  if (!!a.primary !== !!b.primary) return a.primary ? -1 : 1;
  if (a.born !== b.born) return a.born - b.born;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export function createLiveBus(opts = {}) {
  const {
    isPrimary = () => true, getSnapshot = () => null, onSnapshot = () => {}, onHostEvent = () => {},
    onRetryRequest = () => {}, onRoleChange = () => {},
    channel: makeChannel = () => new BroadcastChannel(CHANNEL),
    now = () => Date.now(), setTimer = setTimeout, clearTimer = clearTimeout,
    setRepeat = setInterval, clearRepeat = clearInterval,
  } = opts;
  const me = { id: newWindowId(now()), primary: !!isPrimary(), born: now() };
  let ch = null;
  let supported = false;
  let role = 'leader';
  let leader = null; // {id, primary, born, at}
  let snapshot = null;
  let beat = 0;
  let health = 0;
  let election = 0;
  const waiters = [];

  const send = (type, extra = {}) => {
    try { ch?.postMessage({ type, from: me.id, primary: me.primary, born: me.born, ...extra }); } catch { /* ignored */ }
  };
  const sendState = () => { const s = getSnapshot(); if (s) send('sync', { snapshot: s }); else send('hb'); };
  const setRole = (r) => { if (role !== r) { role = r; onRoleChange(r); } };

  function lead() {
    if (election) { clearTimer(election); election = 0; }
    leader = null;
    setRole('leader');
    if (!beat) beat = setRepeat(() => send('hb'), HEARTBEAT_MS);
    send('claim');
    sendState();
  }
  function follow(from) {
    if (beat) { clearRepeat(beat); beat = 0; }
    leader = { id: from.from, primary: from.primary, born: from.born, at: now() };
    if (election) { clearTimer(election); election = 0; }
    setRole('follower');
  }
  function elect(ms) {
    if (election) clearTimer(election);
    election = setTimer(() => {
      election = 0;
      if (role === 'follower' && (!leader || now() - leader.at >= LEADER_SILENT_MS)) lead();
    }, ms);
  }
  function take(m) {
    if (m.type === 'sync' && m.snapshot) {
      snapshot = m.snapshot;
      onSnapshot(m.snapshot);
      while (waiters.length) waiters.shift()(m.snapshot);
    } else if (m.type === 'host' && m.payload) {
      onHostEvent(m.payload);
    }
  }

  function onMessage(m) {
    if (!m || typeof m !== 'object' || m.from === me.id) return;
    const carries = m.type === 'claim' || m.type === 'hb' || m.type === 'sync' || m.type === 'host';
    const better = compareLiveRank({ id: m.from, primary: m.primary, born: m.born }, me) < 0;
    if (role === 'leader') {
      if (m.type === 'hello') { sendState(); return; }
      if (m.type === 'retry') { onRetryRequest(); return; }
      if (carries && better) { follow(m); take(m); return; }
      if (m.type === 'claim') sendState();
      return;
    }
    if (carries) {
      const fromLeader = leader && m.from === leader.id;
      if (!leader || fromLeader || compareLiveRank({ id: m.from, primary: m.primary, born: m.born }, leader) <= 0) {
        follow(m);
        take(m);
      }
      return;
    }
    if (m.type === 'bye' && leader && m.from === leader.id) {
      leader = null;
      elect(me.primary ? 20 : 80);
    }
  }

  function checkHealth() {
    if (role !== 'follower' || election) return;
    if (!leader || now() - leader.at >= LEADER_SILENT_MS) lead();
  }

  return {
    start() {
      try {
        ch = makeChannel();
        ch.onmessage = (e) => onMessage(e?.data);
        supported = true;
      } catch {
        ch = null;
        supported = false;
      }
      if (!supported || me.primary) { lead(); send('hello'); }
      else {
        role = 'follower';
        onRoleChange('follower');
        send('hello');
        elect(SECONDARY_WAIT_MS);
      }
      if (supported && !health) health = setRepeat(checkHealth, HEALTH_MS);
    },
    stop() {
      if (role === 'leader') send('bye');
      for (const t of [election]) if (t) clearTimer(t);
      if (beat) clearRepeat(beat);
      if (health) clearRepeat(health);
      beat = health = election = 0;
      try { ch?.close(); } catch { /* ignored */ }
      ch = null;
    },
    isLeader: () => role === 'leader',
    isSupported: () => supported,
    getRole: () => role,
    getLeaderId: () => (role === 'leader' ? me.id : leader?.id ?? null),
    hasSnapshot: () => !!snapshot,
    id: me.id,
    publishSnapshot: () => { if (role === 'leader') sendState(); },
    publishHost: (payload) => { if (role === 'leader') send('host', { payload }); },
    requestRetry: () => send('retry'),
    waitInitialSync(timeout) {
      if (snapshot) return Promise.resolve(snapshot);
      return new Promise((resolve) => {
        const t = setTimer(() => { const i = waiters.indexOf(done); if (i >= 0) waiters.splice(i, 1); resolve(null); }, timeout);
        const done = (s) => { clearTimer(t); resolve(s); };
        waiters.push(done);
      });
    },
    checkHealth,
  };
}
