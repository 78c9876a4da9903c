// The self-update's rules without the page: the version order, release notes
// as blocks, how an update state reply lands in a host record, and the
// controller that fetches, polls, updates, cancels and checks per host with
// an epoch, so that an answer that arrives after a newer action is dropped.
// The DOM side is settings_update.js.

export const WORKING_PHASES = new Set(['working', 'downloading', 'installing', 'restarting']);
export const isWorking = (phase) => WORKING_PHASES.has(phase);
export const isWaiting = (phase) => phase === 'waiting';
export const isBusyPhase = (phase) => isWorking(phase) || isWaiting(phase);

const FALLBACK = { downloading: '正在下载', installing: '正在安装', waiting: '已就绪，等待当前会话结束后重启', restarting: '已更新，正在重启' };
export const phaseText = (phase) => FALLBACK[phase] || '正在更新';
export const stepText = (rec) => String(rec?.step || '').trim() || phaseText(rec?.phase);

// ---- version order ----

const VERSION = /^(\d{1,4})\.(\d{1,4})\.(\d{1,4})(?:-([A-Za-z0-9][A-Za-z0-9.-]*))?$/;
export function parseVersion(v) {
  const m = VERSION.exec(String(v ?? '').trim());
  if (!m) return null;
  return { nums: [Number(m[1]), Number(m[2]), Number(m[3])], pre: m[4] ?? null };
}

const tokens = (pre) => pre.match(/\d+|\D+/g) || [];
function compareToken(a, b) {
  const da = /^\d/.test(a);
  const db = /^\d/.test(b);
  if (da !== db) return da ? -1 : 1;
  if (da) {
    const x = a.replace(/^0+/, '');
    const y = b.replace(/^0+/, '');
    if (x.length !== y.length) return x.length < y.length ? -1 : 1;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const x = a.toLowerCase();
  const y = b.toLowerCase();
  return x < y ? -1 : x > y ? 1 : 0;
}

// -1, 0 or 1. A version that does not parse sorts before every one that does.
export function compareVersions(a, b) {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return !x && !y ? 0 : !x ? -1 : 1;
  for (let i = 0; i < 3; i++) if (x.nums[i] !== y.nums[i]) return x.nums[i] < y.nums[i] ? -1 : 1;
  if (x.pre === null || y.pre === null) return x.pre === y.pre ? 0 : x.pre === null ? 1 : -1;
  const ta = tokens(x.pre);
  const tb = tokens(y.pre);
  for (let i = 0; i < Math.min(ta.length, tb.length); i++) {
    const c = compareToken(ta[i], tb[i]);
    if (c) return c;
  }
  return ta.length === tb.length ? 0 : ta.length < tb.length ? -1 : 1;
}

// Whether `a` comes before `b`.
export const sooner = (a, b) => compareVersions(a, b) < 0;
export const newest = (list) => list.filter(Boolean).reduce((best, v) => (best === null || sooner(best, v) ? v : best), null);
export const oldest = (list) => list.filter(Boolean).reduce((best, v) => (best === null || sooner(v, best) ? v : best), null);

// ---- release notes ----

const CATEGORY = { 新增: 'add', 优化: 'opt', 修复: 'fix' };

// Blocks: {kind: 'cat', text, cls} | {kind: 'sub', text} | {kind: 'list', items} | {kind: 'p', lines}.
export function noteBlocks(text) {
  const lines = String(text ?? '').replace(/\r\n?/g, '\n').split('\n').map((l) => l.replace(/\s+$/, ''));
  const out = [];
  let para = null;
  let list = null;
  const end = () => { para = null; list = null; };
  for (const line of lines) {
    if (!line.trim()) { end(); continue; }
    let m;
    if ((m = /^###\s+(.+)$/.exec(line)) && !line.startsWith('####')) {
      end();
      const label = m[1].trim();
      out.push({ kind: 'cat', text: label, cls: CATEGORY[label] ? `is-${CATEGORY[label]}` : '' });
    } else if ((m = /^####\s+(.+)$/.exec(line))) {
      end();
      out.push({ kind: 'sub', text: m[1].trim() });
    } else if ((m = /^\s*\d+\.\s+(.*)$/.exec(line))) {
      para = null;
      if (!list) out.push((list = { kind: 'list', items: [] }));
      list.items.push(m[1]);
    } else {
      list = null;
      if (!para) out.push((para = { kind: 'p', lines: [] }));
      para.lines.push(line);
    }
  }
  return out;
}

const blankAt = (s, i) => i < 0 || i >= s.length || /\s/.test(s[i]);

// One line as segments {text, bold}: a pair of "**" encloses bold text when
// the opening pair is followed by a non-blank and the closing pair follows
// one; anything else stays literal.
export function renderInlineNote(line) {
  const s = String(line ?? '');
  const out = [];
  let plain = '';
  let i = 0;
  while (i < s.length) {
    if (s.startsWith('**', i) && !blankAt(s, i + 2)) {
      let j = s.indexOf('**', i + 3);
      while (j !== -1 && blankAt(s, j - 1)) j = s.indexOf('**', j + 1);
      if (j !== -1) {
        if (plain) out.push({ text: plain, bold: false });
        plain = '';
        out.push({ text: s.slice(i + 2, j), bold: true });
        i = j + 2;
        continue;
      }
    }
    if (s.startsWith('**', i)) { plain += '**'; i += 2; continue; }
    plain += s[i++];
  }
  if (plain) out.push({ text: plain, bold: false });
  return out;
}

// ---- taking in a state ----

// `ops`: {markRestart(host), clearRestart(host), isRestarting(host), dropPrompt(slot)}.
// Answers whether anything changed.
export function applyUpdateState(host, reply, { fromPoll = false, ops } = {}) {
  const st = reply?.state;
  if (!st || typeof st !== 'object' || !host) return false;
  const ov = host.overview || (host.overview = {});
  let changed = false;
  const oldVersion = ov.version;
  const versionChanged = !!st.version && st.version !== oldVersion;
  if (versionChanged) { ov.version = st.version; changed = true; }
  const old = ov.update || null;
  if (st.latest || st.phase) {
    const rec = { ...st };
    if (JSON.stringify(rec) !== JSON.stringify(old)) changed = true;
    ov.update = rec;
    if (isWorking(rec.phase)) ops?.markRestart?.(host);
    else if (versionChanged || rec.phase === 'waiting' || rec.phase === 'failed' || !ops?.isRestarting?.(host)) ops?.clearRestart?.(host);
    if (isBusyPhase(rec.phase)) ops?.dropPrompt?.(host.slot);
  } else if (!reply.unable || fromPoll || isBusyPhase(old?.phase)) {
    if (old) { ov.update = null; changed = true; }
    if (versionChanged || !ops?.isRestarting?.(host)) ops?.clearRestart?.(host);
    ops?.dropPrompt?.(host.slot);
  }
  return changed;
}

// ---- the controller ----

export const POLL_MS = 800;
export const CHECK_MIN_MS = 500;

const present = (e) => !!e && !e.denied;
export const hostRecord = (e) => e?.overview?.update || null;

// deps: {hosts() → entries, client: {get(path, slot), post(path, body, slot)}, ops (as applyUpdateState),
// visible(), timers {setTimeout, clearTimeout}, now(), sleep(ms), render(), toast(title, reason), tip(text),
// openSheet(opts), reason(err), demo}.
export function createUpdateController(deps) {
  const per = new Map();
  const st = (slot) => {
    let s = per.get(slot);
    if (!s) per.set(slot, (s = { prompt: null, timer: 0, inflight: false, epoch: 0, cancelling: false }));
    return s;
  };
  const T = deps.timers || globalThis;
  const ops = { ...deps.ops, dropPrompt: (slot) => { const s = per.get(slot); if (s) s.prompt = null; } };
  const byslot = (slot) => deps.hosts().find((e) => e.slot === slot) || null;
  const online = () => deps.hosts().filter((e) => present(e) && e.up);
  let checking = false;
  const many = () => deps.hosts().filter(present).length > 1;

  function outdated() {
    return online().filter((e) => !!hostRecord(e));
  }

  async function fetchHostUpdate(slot, { fromPoll = false } = {}) {
    if (deps.demo) return;
    const s = st(slot);
    const e = byslot(slot);
    if (s.inflight || !present(e) || !e.up) return;
    s.inflight = true;
    const epoch = s.epoch;
    try {
      const reply = await deps.client.get('/api/update', slot);
      if (s.epoch !== epoch || byslot(slot) !== e) return;
      if (applyUpdateState(e, reply, { fromPoll, ops })) deps.render?.();
    } catch { /* a restart or an old host */ } finally {
      s.inflight = false;
      syncPollers();
    }
  }

  function stopPoll(slot) {
    const s = per.get(slot);
    if (s?.timer) { T.clearTimeout(s.timer); s.timer = 0; }
  }

  function schedulePoll(slot) {
    const s = st(slot);
    if (s.timer || !deps.visible()) return;
    s.timer = T.setTimeout(() => { s.timer = 0; fetchHostUpdate(slot, { fromPoll: true }); }, POLL_MS);
  }

  function syncPollers() {
    const vis = deps.visible();
    for (const [slot, s] of per) {
      const e = byslot(slot);
      const busy = present(e) && e.up && isBusyPhase(hostRecord(e)?.phase);
      if (!vis || !busy) stopPoll(slot);
      if (s.prompt && (!present(e) || !e.up || !hostRecord(e) || isBusyPhase(hostRecord(e)?.phase))) s.prompt = null;
    }
    if (!vis) return;
    for (const e of online()) if (isBusyPhase(hostRecord(e)?.phase) && !st(e.slot).inflight) schedulePoll(e.slot);
  }

  function onVisible() {
    if (!deps.visible()) { syncPollers(); return; }
    for (const e of online()) if (isBusyPhase(hostRecord(e)?.phase)) fetchHostUpdate(e.slot, { fromPoll: true });
  }

  const label = (e) => (many() ? e.name || '主机' : '');

  async function requestOne(e, { wait = false, force = false } = {}) {
    const rec = hostRecord(e);
    const s = st(e.slot);
    const phase = rec?.phase || '';
    if (isWorking(phase) && !force) return;
    if (wait && !force && isWaiting(phase)) { schedulePoll(e.slot); return; }
    const saved = rec ? { ...rec } : null;
    const version = s.prompt?.version || rec?.latest || '';
    s.prompt = null;
    const epoch = ++s.epoch;
    const ov = e.overview || (e.overview = {});
    if (force && isWaiting(phase)) {
      ov.update = { ...rec, phase: 'restarting', step: '已更新，正在重启', progress: 1, waitingSessions: [] };
      ops.markRestart(e);
    } else if (!isWorking(phase)) {
      ov.update = { ...rec, phase: 'working', step: '正在检查新版本', progress: 0.02, error: '' };
      if (!wait) ops.markRestart(e);
    } else if (!wait) ops.markRestart(e);
    deps.render?.();
    const body = { version };
    if (wait) body.wait = true;
    if (force) body.force = true;
    try {
      const reply = await deps.client.post('/api/update', body, e.slot);
      if (s.epoch !== epoch) return;
      applyUpdateState(e, reply, { ops });
      deps.render?.();
      syncPollers();
    } catch (err) {
      if (s.epoch !== epoch) return;
      const data = err?.data || {};
      const restarting = saved?.phase === 'restarting';
      if (err?.status === 409 && data.needForce) {
        if (!restarting) ops.clearRestart(e);
        ov.update = saved && isWorking(saved.phase) ? saved : saved ? { ...saved, phase: '', step: '', progress: 0 } : null;
        const titles = (data.busySessions || []).map((t) => String(t).trim()).filter(Boolean);
        s.prompt = { version, titles, message: String(data.error || '') };
        stopPoll(e.slot);
      } else if (err?.status === 409 && data.state) {
        // Nothing restarts on a refusal, unless the state says the host is at it.
        if (!restarting) ops.clearRestart(e);
        applyUpdateState(e, data, { ops });
        deps.toast?.(label(e) ? `无法更新${label(e)}` : '无法更新', deps.reason(err));
      } else if (!err?.status && force && isWaiting(phase)) {
        // The host went down mid-request: it is restarting.
      } else {
        if (!restarting) ops.clearRestart(e);
        ov.update = saved ? { ...saved, phase: isWaiting(saved.phase) ? 'waiting' : '', ...(isWaiting(saved.phase) ? {} : { step: '', progress: 0 }) } : null;
        deps.toast?.(label(e) ? `无法更新${label(e)}` : '无法更新', deps.reason(err));
      }
      deps.render?.();
      syncPollers();
    }
  }

  const requestUpdate = (slots, opts = {}) => Promise.all(slots.map((slot) => byslot(slot))
    .filter((e) => present(e) && e.up && hostRecord(e)).map((e) => requestOne(e, opts)));

  async function cancelOne(e) {
    const s = st(e.slot);
    if (s.cancelling) return;
    s.cancelling = true;
    const epoch = ++s.epoch;
    stopPoll(e.slot);
    deps.render?.();
    try {
      const reply = await deps.client.post('/api/update/cancel', {}, e.slot);
      if (s.epoch !== epoch) return;
      s.prompt = null;
      ops.clearRestart(e);
      if (reply?.state) applyUpdateState(e, reply, { fromPoll: true, ops });
      else if (hostRecord(e)) e.overview.update = { ...hostRecord(e), phase: '', step: '', progress: 0, error: '', waitingSessions: [] };
    } catch (err) {
      deps.toast?.(label(e) ? `无法取消${label(e)}的更新` : '无法取消更新', deps.reason(err));
    } finally {
      s.cancelling = false;
      deps.render?.();
      syncPollers();
    }
  }

  const cancelUpdate = (slots) => Promise.all(slots.map(byslot)
    .filter((e) => present(e) && isWaiting(hostRecord(e)?.phase)).map(cancelOne));

  async function checkUpdates() {
    if (checking) return;
    checking = true;
    deps.render?.();
    const started = deps.now();
    const list = online();
    const failed = [];
    await Promise.all(list.map(async (e) => {
      const s = st(e.slot);
      const epoch = ++s.epoch;
      try {
        const reply = await deps.client.post('/api/update/check', {}, e.slot);
        if (s.epoch !== epoch) return;
        const state = reply?.state;
        if (state?.version) e.overview = { ...(e.overview || {}), version: state.version };
        if (e.overview) e.overview.update = state && (state.latest || state.phase) ? { ...state } : null;
        if (reply?.cliUpdates && e.overview) e.overview.cliUpdates = reply.cliUpdates;
        s.checkFailed = false;
      } catch (err) {
        if (s.epoch === epoch) {
          s.checkFailed = true;
          failed.push({ e, reason: deps.reason(err) });
        }
      }
    }));
    const left = CHECK_MIN_MS - (deps.now() - started);
    if (left > 0) await deps.sleep(left);
    checking = false;
    deps.render?.();
    syncPollers();
    if (!list.length) { deps.toast?.('无法检查更新', '当前没有在线的电脑'); return; }
    if (failed.length) {
      const names = failed.map((f) => f.e.name || '主机');
      const who = failed.length === 1 && list.length === 1 ? failed[0].reason
        : failed.length === 1 ? `${names[0]}：${failed[0].reason}` : `${names.join('、')}：${failed[0].reason}`;
      deps.toast?.(failed.length < list.length ? '部分电脑无法检查更新' : '无法检查更新', who);
    }
    if (outdated().length) { deps.openSheet?.({ all: true }); return; }
    if (!failed.length) deps.tip?.('已是最新版本');
  }

  // The version the automatic prompt would open for, or null.
  function promptVersion() {
    const v = newest(outdated().filter((e) => !isBusyPhase(hostRecord(e)?.phase)).map((e) => hostRecord(e)?.latest));
    return v;
  }

  return {
    outdated, fetchHostUpdate, syncPollers, onVisible, requestUpdate, cancelUpdate, checkUpdates, promptVersion,
    prompt: (slot) => per.get(slot)?.prompt || null,
    clearPrompts: () => { for (const s of per.values()) s.prompt = null; },
    dropPrompt: (slot) => { const s = per.get(slot); if (s) s.prompt = null; },
    cancelling: (slot) => !!per.get(slot)?.cancelling,
    checking: () => checking,
    // The host's last check failed: what it knows of newer versions is not current.
    checkFailed: (slot) => !!per.get(slot)?.checkFailed,
    polling: (slot) => !!per.get(slot)?.timer,
    epoch: (slot) => per.get(slot)?.epoch || 0,
  };
}

// The Fernhop record names the installed version and the newest one known;
// without a newest one, `offline` or `unable` says why it could not check.
export function fernhopRowState(mp) {
  const installed = mp.installed || '';
  return {
    installed,
    needUpdate: !!installed && !!mp.newest && installed !== mp.newest && !mp.latest,
    checkFailed: !mp.newest && !!(mp.offline || mp.unable),
  };
}
