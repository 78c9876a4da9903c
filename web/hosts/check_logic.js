// Fernhop prompts and presence reports without the page: what a host that
// runs Claude Code through Fernhop still needs, the pill above the composer,
// and the reporter that tells the root host whether its own window is in
// front.

// A host runs an agent through Fernhop when an agent says so; a host from
// before agents were reported counts as one.
export function hasFernhopAgent(raw) {
  if (!raw) return false;
  if (!Array.isArray(raw.agents)) return true;
  return raw.agents.some((a) => a?.caps?.fernhop);
}

// "install", "update", "launch", "reopen" or "" (nothing).
export function mpNeed(raw) {
  if (!hasFernhopAgent(raw)) return '';
  if (!raw.fernhop) return 'install';
  const fu = raw.fernhopUpdate || {};
  if (raw.running && raw.patched) return '';
  if (!raw.running) return !raw.patched && fu.latest ? 'update' : 'launch';
  return fu.installed && fu.newest && fu.installed === fu.newest && !fu.latest ? 'reopen' : 'update';
}

export const mpOffer = (raw) => hasFernhopAgent(raw) && (!!raw?.fernhopUpdate?.latest || ['install', 'update'].includes(mpNeed(raw)));

// The pill: { text, act, run, title, busy } or null. `ctx`: ownWindow,
// launching, reconnecting, dropped.
export function mpPill(raw, ctx = {}) {
  const need = mpNeed(raw);
  if (!need) {
    const link = raw?.link;
    if (!link) return null;
    if (link.state === 'connecting' || ctx.reconnecting) return { text: 'Fernhop 正在重新连接', busy: true };
    return { text: 'Fernhop 线路已断开', act: '重新连接', run: 'reconnect', title: link.why || '' };
  }
  if (need === 'launch') {
    if (ctx.launching) return { text: 'Fernhop 正在启动', busy: true };
    return ctx.dropped ? { text: 'Fernhop 已退出', act: '重新连接', run: 'launch' } : { text: 'Fernhop 未运行', act: '启动', run: 'launch' };
  }
  if (need === 'reopen') return { text: '新版 Fernhop 已安装，请重新打开' };
  const install = need === 'install';
  if (!ctx.ownWindow) return { text: install ? 'Fernhop 未安装，请在电脑上的 Vesk 中安装' : 'Fernhop 需要更新，请在电脑上的 Vesk 中更新' };
  const fu = raw.fernhopUpdate || {};
  if (downloading(fu)) return { text: 'Fernhop 正在下载…', busy: true };
  if (fu.phase === 'failed') return { text: '无法下载 Fernhop', act: '重试', run: 'download', title: fu.error || '' };
  if (fu.saved) return { text: savedText(install) };
  return { text: install ? 'Fernhop 未安装' : 'Fernhop 需要更新', act: '下载', run: 'download' };
}

// The page marks its own download "working" before the host reports
// "downloading".
const downloading = (fu) => fu.phase === 'downloading' || fu.phase === 'working';
const savedText = (install) => (install ? '已打开安装包，拖入「应用程序」后打开 Fernhop' : '已打开安装包，替换后重新打开 Fernhop');

// The bottom line of the session list on narrow screens: { text, act, run,
// busy } or null. `ctx` as for the pill.
export function mpLine(raw, ctx = {}) {
  const need = mpNeed(raw);
  if (!need) return null;
  if (need === 'launch') {
    const act = ctx.launching ? '正在启动' : ctx.dropped ? '重新连接' : '启动';
    return { text: ctx.dropped ? 'Fernhop 已退出，会话已断开' : 'Fernhop 未运行', act, run: 'launch', busy: !!ctx.launching };
  }
  if (need === 'reopen') return { text: '新版 Fernhop 已安装，请重新打开' };
  const install = need === 'install';
  if (!ctx.ownWindow) return { text: install ? 'Fernhop 未安装，请在电脑上的 Vesk 中安装' : 'Fernhop 需要更新，请在电脑上的 Vesk 中更新' };
  const fu = raw.fernhopUpdate || {};
  if (downloading(fu)) return { text: '正在下载…', busy: true };
  if (fu.phase === 'failed') return { text: fu.error ? `无法下载 Fernhop：${fu.error}` : '无法下载 Fernhop', act: '重试', run: 'download' };
  if (fu.saved) return { text: savedText(install) };
  return { text: install ? 'Fernhop 未安装' : 'Fernhop 需要更新才能发消息', act: '下载', run: 'download' };
}

// Presence: one request per change of the value; a failed one is forgotten
// so that the next event sends again. While in front it is told again every
// 20 s (the service holds a report for a minute).
export const PRESENCE_REPEAT_MS = 20000;
export function presenceReporter({ send, setTimer = setTimeout, clearTimer = clearTimeout, resendOff = false }) {
  let last = null;
  let timer = null;
  let seq = 0;
  function report(front, { repeat = false } = {}) {
    if (timer !== null) { clearTimer(timer); timer = null; }
    if (front) timer = setTimer(() => { timer = null; report(true, { repeat: true }); }, PRESENCE_REPEAT_MS);
    if (front === last && !repeat && !(resendOff && !front)) return null;
    last = front;
    const my = ++seq;
    return Promise.resolve().then(() => send(front)).then(() => true, () => {
      if (my === seq) last = null;
      return false;
    });
  }
  return { report, get last() { return last; } };
}
