// The computer view's desktop menu (fit, native size, text size, quality,
// sound, settings, disconnect) and its keyboard bar.
import { api } from '../core/net.js';
import { isClientOnline } from '../core/shell.js';
import { h, toast, why } from '../ui/ui.js';
import { getRemoteQualityPreset, REMOTE_QUALITY_PRESETS } from '../remote/remote_v264.js';
import { primaryModifier } from './computer_mobile_bar.js';
import { buildComputerTrafficItems, captureDisplayRollback, computerTraffic, displayAfterReply, resolveComputerConnectionLabel, restoreDisplayRollback } from './computer_state.js';

const save = (k, v) => { try { localStorage.setItem(k, JSON.stringify(v)); } catch { /* storage refused */ } };

// A user's display request; a failure restores the earlier choice, which
// the caller captures (`rollback`) before it shows the new one.
// One display request at a time: a newer one aborts the older, whose
// answer no longer matters. `limit`: 15 s, 6.5 s before the first stream.
let inflight = null;
// `onDisplayChange`: the shown display moved (the sound follows it).
let onDisplayChange = null;
export const onRequestedDisplayChange = (f) => { onDisplayChange = f; };
// The same fit of the same host asked again while the first is on its way
// waits for that one's answer rather than replacing it.
const sameFit = (a, b) => a.action === 'auto' && b.action === 'auto' && a.slot === b.slot && (a.scaleStep ?? 0) === (b.scaleStep ?? 0)
  && !!a.landscape === !!b.landscape && a.preset === b.preset && Math.abs(a.width - b.width) <= 16 && Math.abs(a.height - b.height) <= 16;

export function requestDisplay(view, stage, body, rerender, options = {}) {
  const fit = { ...body, slot: view.targetSlot };
  if (options.silent && inflight && !inflight.user && inflight.fit && sameFit(inflight.fit, fit)) return inflight.promise;
  const ctl = new AbortController();
  ctl.fit = fit;
  ctl.promise = sendDisplayRequest(view, stage, body, rerender, options, ctl);
  return ctl.promise;
}

async function sendDisplayRequest(view, stage, body, rerender, { silent = false, limit = 15000, rollback = null }, ctl) {
  const rb = rollback || captureDisplayRollback(view);
  inflight?.abort();
  ctl.user = !silent;
  inflight = ctl;
  let timedOut = false;
  const timer = setTimeout(() => { timedOut = true; ctl.abort(); }, limit);
  stage.beginResizeTransition(body.action, body.action === 'auto' ? { width: body.width * (body.dpr || 1), height: body.height * (body.dpr || 1) } : null);
  try {
    const r = await api('/api/computer/display', body, view.targetSlot, true, ctl.signal);
    if (inflight !== ctl) return false;
    if (r && view.status) {
      const before = view.status.virtualDisplay;
      view.status = { ...view.status, virtualDisplay: r.virtualDisplay || before, displays: r.displays || view.status.displays,
        activeDisplayId: r.activeDisplayId ?? view.status.activeDisplayId };
      // The stream reopens on the display the reply leaves, not on one the host just removed.
      const shown = displayAfterReply(view.status, view.displayId, view.displayMode, before);
      if (shown && shown !== view.displayId) { view.displayId = shown; onDisplayChange?.(shown); }
    }
    const vd = r?.virtualDisplay;
    if (body.action === 'native') stage.releaseFirstFrameGateOnNativeFallback();
    else if (vd?.active) stage.expectFrameSize(vd.width || vd.logicalWidth, vd.height || vd.logicalHeight);
    if (!silent) stage.reopen();
    return true;
  } catch (e) {
    // A request a newer one replaced leaves everything to that one.
    if (inflight !== ctl) return false;
    // Silent fits fail silently; a user's choice is rolled back with a toast.
    stage.cancelTransition();
    if (silent) return false;
    restoreDisplayRollback(view, rb);
    save('vesk.computer.displayMode', view.displayMode);
    save('vesk.computer.scaleStep', view.scaleStep);
    // A request that ran out of time on a device gone offline waited for the network, not the host.
    const late = timedOut || e?.timeout;
    toast('无法调整远程屏幕尺寸', late ? (isClientOnline() ? '请求超时，请检查网络后重试' : '无网络连接') : why(e));
    rerender?.();
    return false;
  } finally {
    clearTimeout(timer);
    if (inflight === ctl) inflight = null;
  }
}
export const cancelDisplayRequests = () => { inflight?.abort(); inflight = null; };
// A display request the user asked for is on its way.
export const userDisplayRequestPending = () => !!inflight?.user;

function fitSize(stage) {
  const r = stage.element().getBoundingClientRect();
  return { width: Math.round(r.width), height: Math.round(r.height), dpr: Math.min(3, Math.max(1, globalThis.devicePixelRatio || 1)) };
}

export function buildComputerDisplayMenu({ view, stage, close, toggleAudio, openSettings, disconnect, setQuality }) {
  const rerender = () => { close(); };
  const vd = view.status?.virtualDisplay;
  const conn = resolveComputerConnectionLabel({ mode: view.mode, live: view.phase === 'live', profile: stage.profile, phase: view.phase });
  const traffic = buildComputerTrafficItems(conn, computerTraffic());
  const item = (label, sub, on, onclick, extra = {}) => h('button', { class: `computer-menu-item${on ? ' is-on' : ''}`, type: 'button', role: extra.role || 'menuitem',
    'aria-checked': extra.role ? (on ? 'true' : 'false') : null, disabled: extra.disabled || false, onclick },
  h('span', { class: 'computer-menu-label' }, label), sub ? h('span', { class: 'computer-menu-sub' }, sub) : null);
  // The frame's size once one was drawn: an empty canvas has a size of its own (300 × 150).
  const framed = view.phase === 'live' && stage.stats?.painted > 0 && stage.canvas.width;
  const autoSub = vd?.active ? `${vd.width || vd.logicalWidth}×${vd.height || vd.logicalHeight}` : framed ? `${stage.canvas.width}×${stage.canvas.height}` : '自动适配窗口';
  const step = view.scaleStep;
  const stepBy = (d) => {
    const to = Math.max(-4, Math.min(4, step + d));
    if (to === step) return;
    const rollback = captureDisplayRollback(view);
    view.scaleStep = to;
    save('vesk.computer.scaleStep', to);
    requestDisplay(view, stage, { action: d > 0 ? 'zoom_in' : 'zoom_out', scaleStep: to }, close, { rollback });
    close();
  };
  return h('div', { class: 'computer-menu', role: 'menu', 'aria-label': '显示与画质' },
    h('div', { class: 'computer-menu-traffic' }, traffic.items.map((i) => h('span', { title: i.title }, i.text))),
    item('自适应', autoSub, view.displayMode === 'auto', () => {
      const rollback = captureDisplayRollback(view);
      view.displayMode = 'auto';
      save('vesk.computer.displayMode', 'auto');
      const s = fitSize(stage);
      requestDisplay(view, stage, { action: 'auto', ...s, scaleStep: view.scaleStep, mobile: false, landscape: false, preset: getRemoteQualityPreset() }, close, { rollback });
      rerender();
    }, { role: 'menuitemradio' }),
    item('原比例', '原生分辨率', view.displayMode === 'native', () => {
      const rollback = captureDisplayRollback(view);
      view.displayMode = 'native';
      save('vesk.computer.displayMode', 'native');
      requestDisplay(view, stage, { action: 'native' }, close, { rollback });
      rerender();
    }, { role: 'menuitemradio' }),
    h('div', { class: 'computer-menu-row' }, h('span', {}, '字号大小'),
      h('button', { class: 'icon-btn', type: 'button', 'aria-label': '缩小字号', disabled: step <= -4, onclick: () => stepBy(-1) }, '−'),
      h('span', { class: 'computer-menu-value' }, step === 0 ? '标准' : step > 0 ? `+${step}` : String(step)),
      h('button', { class: 'icon-btn', type: 'button', 'aria-label': '放大字号', disabled: step >= 4, onclick: () => stepBy(1) }, '+')),
    h('div', { class: 'computer-menu-group', role: 'group', 'aria-label': '画质' }, h('span', { class: 'computer-menu-head' }, '画质'),
      REMOTE_QUALITY_PRESETS.map((p) => item(p.label, p.value === 'auto' ? p.sub : '', getRemoteQualityPreset() === p.value, () => {
        setQuality(p.value);
        rerender();
      }, { role: 'menuitemradio' }))),
    item('电脑声音', view.audioEnabled ? '实时播放中' : '默认静音', view.audioEnabled, () => toggleAudio()),
    item('权限与黑名单设置', '', false, openSettings),
    // Nothing is connected or connecting to cut.
    item('断开连接', '', false, disconnect, { disabled: conn.full === '未连接' }));
}

let bar = null;
// Built once and reused, so the field keeps its focus across renders.
// While the display menu is open its traffic figures follow the bytes: a
// refresh one second after bytes arrive, then each second while the rate is
// above 0.
export function createMenuTrafficTicker({ isOpen, rate, refresh, setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t), ms = 1000 }) {
  let timer = 0;
  const tick = () => {
    timer = 0;
    if (!isOpen()) return;
    refresh();
    if (rate() > 0) timer = setTimer(tick, ms);
  };
  return {
    arrived() { if (!timer && isOpen()) timer = setTimer(tick, ms); },
    stop() { if (timer) clearTimer(timer); timer = 0; },
  };
}

// The copy, paste and undo keys take the host's own modifier: ⌘ on a Mac,
// Ctrl elsewhere (the phone strip's rule).
export function keyboardBarKeys(hostOs = '') {
  const primary = primaryModifier(hostOs);
  const pl = primary === 'cmd' ? '⌘' : 'Ctrl+';
  return [['Esc', 'esc'], ['Tab', 'tab'], ['回车', 'enter'], ...['c', 'v', 'z'].map((k) => [`${pl}${k.toUpperCase()}`, `${primary}+${k}`])];
}

export function renderComputerKeyboardBar(send, hostOs = '') {
  const keysFor = (os) => keyboardBarKeys(os).map(([label, key]) => h('button', { class: 'computer-key', type: 'button', dataset: { key },
    onclick: () => bar.sendFn([{ kind: 'key', key }]) }, label));
  if (bar) {
    bar.sendFn = send;
    if (bar.os !== hostOs) {
      bar.os = hostOs;
      bar.querySelectorAll('.computer-key').forEach((b) => b.remove());
      bar.prepend(...keysFor(hostOs));
    }
    return bar;
  }
  const input = h('input', { type: 'text', placeholder: '输入中文或文本发送到目标电脑当前焦点…', 'aria-label': '发送到远程电脑的文本' });
  bar = h('form', { class: 'computer-kbd', 'aria-label': '输入与快捷键', onsubmit: (e) => {
    e.preventDefault();
    if (!input.value) return;
    bar.sendFn([{ kind: 'text', text: input.value }]);
    input.value = '';
  } }, keysFor(hostOs), input);
  bar.sendFn = send;
  bar.os = hostOs;
  return bar;
}

const displayLabel = (d) => d.name || `显示器 ${d.id}`;
const displaySize = (d) => (d.width && d.height ? `${Math.round(d.width)}×${Math.round(d.height)}` : '');

// The head's pickers: "host" lists the hosts the view may switch to, "display"
// the status' displays; `pick(slot, displayId)` switches.
export function buildComputerHeadPopMenuNodes(kind, { view, hostChoices = [], pick }) {
  if (kind === 'host') {
    return h('div', { class: 'computer-menu computer-head-pop', role: 'listbox', 'aria-label': '选择目标主机' },
      hostChoices.map((x) => h('button', { class: `computer-menu-item${x.slot === view.targetSlot ? ' is-on' : ''}`, type: 'button', role: 'option',
        'aria-selected': x.slot === view.targetSlot ? 'true' : 'false', onclick: () => pick(x.slot) },
      h('span', { class: 'computer-menu-label' }, x.name || `主机 ${x.slot}`))));
  }
  return h('div', { class: 'computer-menu computer-head-pop', role: 'listbox', 'aria-label': '选择显示器' },
    (view.status?.displays || []).map((d) => h('button', { class: `computer-menu-item${d.id === view.displayId ? ' is-on' : ''}`, type: 'button', role: 'option',
      'aria-selected': d.id === view.displayId ? 'true' : 'false', onclick: () => pick(view.targetSlot, d.id) },
    h('span', { class: 'computer-menu-label' }, displayLabel(d)), displaySize(d) ? h('span', { class: 'computer-menu-sub' }, displaySize(d)) : null)));
}
