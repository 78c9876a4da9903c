// What an agent's install and upgrade look like, worked out from the check
// card and the version record alone (no page, no requests), so that every
// screen that shows an agent draws the same thing.

// The kinds whose program the host installs by itself, with a live progress bar.
export const SELF_INSTALL = ['agy', 'codex', 'codebuddy'];

const INSTALL_TEXT = {
  codex: { command: 'npm install -g @openai/codex', fallback: '无法安装 Codex CLI，请重试或复制命令手动安装' },
  codebuddy: { command: 'npm install -g @tencent-ai/codebuddy-code', fallback: '无法安装 WorkBuddy CLI，请重试或复制命令手动安装' },
};

export const installOf = (card) => card?.extra?.install || null;
export const isInstallWorking = (card) => installOf(card)?.phase === 'working';

// Seconds since the start: nothing under 1 s, "<s>s" under a minute, then
// "<m>m <s>s" or "<m>m" on a whole minute.
export function elapsedText(ms) {
  const s = Math.floor(Math.max(0, Number(ms) || 0) / 1000);
  if (s < 1) return '';
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  return s % 60 ? `${m}m ${s % 60}s` : `${m}m`;
}

// The install step of a self-installing agent (codex, codebuddy).
// `ready`: the host's check document has arrived; `localStart`: when this
// page pressed install (when the card has no start time).
export function installStep(kind, card, { ready = false, localStart = 0, now = Date.now() } = {}) {
  const text = INSTALL_TEXT[kind] || { command: '', fallback: '无法安装，请重试或复制命令手动安装' };
  const inst = installOf(card);
  const command = card?.extra?.command || card?.installCmd || text.command;
  if (inst?.phase === 'working') {
    const p = Number(inst.progress) || 0;
    const pct = Math.round(Math.min(1, Math.max(0, p)) * 100);
    const since = Number(inst.startedAt) || Number(localStart) || 0;
    const meta = [p > 0 ? `${pct}%` : '', since ? elapsedText(now - since) : ''].filter(Boolean).join(' · ');
    return { kind: 'progress', label: inst.step || '正在准备安装…', meta,
      width: p > 0 ? Math.min(100, Math.max(4, pct)) : null, command };
  }
  if (inst?.phase === 'failed') {
    const err = String(inst.error || '').trim();
    return { kind: 'failed', button: '重试', disabled: !ready, command,
      note: err ? (err.startsWith('无法安装') ? err : `无法安装：${err}`) : text.fallback };
  }
  return { kind: 'idle', button: '安装', disabled: !ready, command, note: command };
}

// The version part of an agent's row: "升级中…", an update offer, "最新" or
// "已就绪". `act` is "upgrade" (the host can run it) or "copy" (the manual
// command) on an offer, and absent when the offer has neither.
export function versionLine(info, { pending = false } = {}) {
  const version = info?.installed || '';
  if (info?.upgrading || pending) return { version, text: '升级中…', busy: true };
  if (info?.hasUpdate && info.latest) {
    const command = info.command || '';
    // With neither, there is nothing to press: an empty copy is no way to upgrade.
    const act = info.canUpgrade ? 'upgrade' : command ? 'copy' : undefined;
    return { version, text: `可更新 ${info.latest}`, offer: true, act, command, error: info.lastError || '' };
  }
  return { version, text: version ? '最新' : '已就绪', error: info?.lastError || '' };
}

// The hosts with an install at work: a self-installing agent's card says
// "working", or this page's own install request still runs (`busy` keys
// "<slot>:<kind>" to the action).
export function installingSlots(checks, busy) {
  const out = new Set();
  for (const [slot, doc] of checks) {
    for (const c of doc?.cards || []) {
      if (SELF_INSTALL.includes(c?.kind) && isInstallWorking(c)) out.add(slot);
    }
  }
  for (const [key, action] of busy) {
    const [slot, kind] = key.split(':');
    if (action === 'install' && SELF_INSTALL.includes(kind)) out.add(Number(slot));
  }
  return out;
}

// Whether a version record went from upgrading to done without an error:
// the moment to tell the user.
export const upgradeFinished = (was, now) => !!was?.upgrading && !!now && !now.upgrading && !now.lastError && !!now.installed;
