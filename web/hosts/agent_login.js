// Sign-in to an agent through a browser, without the page: where the sign-in
// page opens, which addresses may be shown, how often the page polls while a
// sign-in is open, and the shared check fetches. `agent_ui` wires these to
// the hosts, the request client and the views.

export const LOGIN_FAST_POLL_MS = 800;
export const LOGIN_SLOW_POLL_MS = 1500;
export const LOGIN_FAST_WINDOW_MS = 30000;
// A sign-in nobody finished in this time is no longer waited for.
export const LOGIN_MAX_MS = 10 * 60 * 1000;

export const loginPollDelayMs = (ageMs) => (ageMs < LOGIN_FAST_WINDOW_MS ? LOGIN_FAST_POLL_MS : LOGIN_SLOW_POLL_MS);

const MOBILE_UA = /Android|iPhone|iPad|iPod|HarmonyOS|OpenHarmony|Mobile/i;

// `shell` is "phone", "desktop" or "" (no shell, or one that does not say).
export function isMobileClient({ shell = '', ua = '', coarse = false, width = Infinity } = {}) {
  if (shell === 'phone') return true;
  if (shell === 'desktop') return false;
  return MOBILE_UA.test(ua) || (coarse && width <= 767);
}

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '::1', '[::1]']);

// The page sits in front of the host itself: its own desktop window, or a
// browser on the host reaching it over loopback.
export function isLocalDesktopTarget({ ownWindow = false, protocol = '', hostname = '' } = {}) {
  if (ownWindow) return true;
  return (protocol === 'http:' || protocol === 'https:') && LOOPBACK.has(String(hostname).toLowerCase());
}

// "system": the host opens its own default browser, which the user sees;
// "remote": the host's managed browser, seen through the remote panel.
export function resolveAgentLoginOpenMode({ rootTarget = false, mobile = false, ownWindow = false, protocol = '', hostname = '' } = {}) {
  return rootTarget && !mobile && isLocalDesktopTarget({ ownWindow, protocol, hostname }) ? 'system' : 'remote';
}

// The first `os` found among the sources decides; none at all leaves it to
// the page's own shell.
export function isWindowsTargetHost(sources = [], shellIsWindows = false) {
  for (const s of sources) {
    const os = s?.os;
    if (typeof os === 'string' && os.trim()) return os.trim().toLowerCase() === 'windows';
  }
  return !!shellIsWindows;
}

// Only a plain https address with a host name is ever shown or copied: an
// agent's output is not trusted to name a safe link.
export function validHttpsLoginUrl(v) {
  if (typeof v !== 'string') return '';
  const s = v.trim();
  // eslint-disable-next-line no-control-regex
  if (!s || /[\s\x00-\x1f\x7f]/.test(s)) return '';
  let u;
  try { u = new URL(s); } catch { return ''; }
  return u.protocol === 'https:' && u.hostname ? s : '';
}

export const loginUrlOf = (card) => validHttpsLoginUrl(card?.extra?.loginUrl) || validHttpsLoginUrl(card?.extra?.authUrl);

export function stripCardLoginUrls(card) {
  if (!card?.extra || (!('loginUrl' in card.extra) && !('authUrl' in card.extra))) return card;
  const { loginUrl, authUrl, ...extra } = card.extra;
  return { ...card, extra };
}

// A card may be signed out only when the agent says it can be and it is in
// use there.
export function canLogoutCard(card, { up = true, disabled = false, installing = false } = {}) {
  return !!card && up && !disabled && !installing && !!card.installed && !!card.loggedIn && !card.disabled && card.extra?.canLogout === true;
}

const bit = (v) => (v ? 1 : 0);

// What of a host's overview the agent views draw: a change of this text is
// the cue to draw them again.
export function hostSignature(raw) {
  const agents = Array.isArray(raw?.agents)
    ? raw.agents.map((a) => [a?.kind, bit(a?.canCreate), a?.cantCreateWhy || ''].join(':')).join('|')
    : `${bit(raw?.canCreate)}:${bit(raw?.agy)}`;
  const quotas = (Array.isArray(raw?.quotas) ? raw.quotas : []).map((q) => [q?.provider || '', q?.account || '', q?.plan || '',
    (q?.limits || []).map((l) => `${l?.label ?? ''}=${l?.used ?? ''}/${l?.remaining ?? ''}@${l?.resets ?? ''}`).join(',')].join(':')).join('|');
  const off = (raw?.disabledAgents || []).join(',');
  const versions = Object.entries(raw?.cliUpdates || {}).map(([kind, r]) => [kind, r?.installed || '', r?.latest || '', bit(r?.upgrading)].join(':')).join('|');
  return [agents, quotas, off, versions].join('#');
}

// The sub-page of one agent: bound to a host ("agent:<kind>@<slot>") or over
// all of them ("agent:<kind>").
export const agentSubPageKey = (kind, slot) => (Number.isInteger(slot) && slot >= 0 ? `agent:${kind}@${slot}` : `agent:${kind}`);
export function parseAgentSubPage(name) {
  const s = String(name || '').replace(/^agent:/, '');
  const at = s.lastIndexOf('@');
  if (at < 0) return { kind: s, slot: null };
  const tail = s.slice(at + 1);
  return { kind: s.slice(0, at), slot: /^\d+$/.test(tail) ? Number(tail) : null };
}

// Check fetches shared while they run: one plain request per host, one
// forced request per host and agent. `request(slot, path)` answers the
// document or throws; `done(slot, doc|null)` takes every answer.
export function sharedFetcher(request, done = () => {}) {
  const inflight = new Map();
  return function ask(slot, { force = false, agent = '' } = {}) {
    const id = force ? `${slot}:${agent}` : String(slot);
    if (inflight.has(id)) return inflight.get(id);
    const path = force ? `/api/check?force=1${agent ? `&agent=${encodeURIComponent(agent)}` : ''}` : '/api/check';
    const p = Promise.resolve().then(() => request(slot, path)).then((doc) => doc, () => null).then((doc) => {
      inflight.delete(id);
      done(slot, doc);
      return doc;
    });
    inflight.set(id, p);
    return p;
  };
}

// The sign-ins this page waits for. While any is open a timer fires at the
// smallest delay among them; each firing drops the expired ones and asks a
// forced check for every other (`poll(slot, kind)`).
export function loginTracker({ poll, now = () => Date.now(), setTimer = setTimeout, clearTimer = clearTimeout }) {
  const active = new Map(); // "<slot>:<kind>" -> { slot, kind, mode, at }
  let timer = null;
  let due = Infinity;
  const delay = () => Math.min(...[...active.values()].map((s) => loginPollDelayMs(now() - s.at)));
  function schedule() {
    if (timer !== null) clearTimer(timer);
    timer = null;
    due = Infinity;
    if (!active.size) return;
    const d = delay();
    due = now() + d;
    timer = setTimer(fire, d);
  }
  function fire() {
    timer = null;
    const t = now();
    for (const [k, s] of active) if (t - s.at > LOGIN_MAX_MS) active.delete(k);
    for (const s of active.values()) poll(s.slot, s.kind);
    schedule();
  }
  return {
    start(slot, kind, mode = '') {
      active.set(`${slot}:${kind}`, { slot, kind, mode, at: now() });
      // Only a sooner firing replaces the pending one.
      if (now() + loginPollDelayMs(0) < due) schedule();
    },
    drop(slot, kind) {
      active.delete(`${slot}:${kind}`);
      if (!active.size) schedule();
    },
    dropAll() { active.clear(); schedule(); },
    has: (slot, kind) => active.has(`${slot}:${kind}`),
    list: (slot = null) => [...active.values()].filter((s) => slot === null || s.slot === slot),
    get size() { return active.size; },
  };
}

// Which cards of a new check document finish a sign-in: installed and signed
// in now, and either waited for by this page or not so in the previous card.
export function completedSignIns(prev, doc, waiting = () => false) {
  const before = new Map((prev?.cards || []).map((c) => [c?.kind, c]));
  const out = [];
  for (const c of doc?.cards || []) {
    if (!c?.kind || !c.installed || !c.loggedIn) continue;
    const was = before.get(c.kind);
    if (waiting(c.kind) || (was && was.installed && !was.loggedIn)) out.push(c.kind);
  }
  return out;
}
