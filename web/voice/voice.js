// Voice input's flow: one recording for the page, started from the
// composer's microphone (a click, the shortcut, a hold on phones), streamed
// live to the host that listens and finished into the input, the overlay's
// editor or a sent message; the one-shot request when streaming fails.
import { call, on, provideAll } from '../core/bus.js';
import { DEMO } from '../core/env.js';
import { api } from '../core/net.js';
import {
  callShellStartVoice, callShellStopVoice, canNativeVoice, isIosShell, isMobileShell, registerShellVoiceHandlers,
} from '../core/shell.js';
import { getActivePaneState, panes } from '../core/state.js';
import * as hosts from '../hosts/hosts.js';
import { allPanes, onPaneCreated, onPaneDisposed } from '../panes/pane_dom.js';
import { paneEl } from '../panes/pane_el.js';
import { narrow, tip, toast } from '../ui/ui.js';
import {
  currentVoiceContext, HOLD_MS, HOLD_SLOP, INLINE_LIMIT_MS, isDesktopInline, isHoldDevice, ONESHOT_ABORT_MS, OVERLAY_LIMIT_MS,
  REST_HOLD_MS, REST_SLOP, TARGET_RATE, voiceHostSlot, vs,
} from './voice_state.js';
import {
  base64ToBytes, cleanupAudio, closeStream, createPcmResampler, encodePcm16WavBase64, encodeWavBase64, micErrorText, openStream,
  sendPcmChunkToStream, setupCaptureNode, waitStreamFinal,
} from './voice_stream.js';
import {
  applyInlineVoiceText, beginInlineSession, insertVoiceText, renderLevel, renderVoiceBtn, restoreInlineOnCancel, syncVoicePlaceholder,
  useAvailability, wireVoiceKeyboard,
} from './voice_inline.js';
import { editorUntouchedEmpty, hitTestHoldZone, openEditor, renderOverlayLevel, renderVoiceOverlay, setEditorText, useOverlayHandlers } from './voice_overlay.js';

let resampler = null;
let limitTimer = 0;
let pendingFinish = '';

const hasHost = () => hosts.authed().some((e) => e.up && e.overview?.voiceConfigured);
useAvailability(hasHost);

function renderAll() {
  for (const p of panes.values()) renderVoiceBtn(p, { demo: DEMO });
  renderVoiceOverlay();
}

function reset() {
  clearTimeout(limitTimer);
  limitTimer = 0;
  resampler = null;
  pendingFinish = '';
  Object.assign(vs, { phase: 'idle', pendingStop: '', chunks: [], liveText: '', level: 0, zone: 'send', inline: null, editorTouched: false });
  renderAll();
}

function onStream(seq) {
  return (m) => {
    if (seq !== vs.seq) return;
    if (m.partial != null || m.final != null) {
      const text = m.partial ?? m.final;
      vs.liveText = text;
      if (vs.phase === 'editing') setEditorText(text);
      else if (vs.ui === 'inline') applyInlineVoiceText(text);
      renderAll();
    } else if (m.error && (vs.phase === 'recording' || vs.phase === 'starting')) {
      cancelRecording(false);
      toast('无法识别语音', m.error);
    } else renderAll();
  };
}

async function startRecording(mode, pane = getActivePaneState()) {
  if (vs.phase !== 'idle') return;
  const slot = voiceHostSlot(pane);
  if (slot == null) { tip('尚未配置语音输入', 'mic'); return; }
  const native = canNativeVoice();
  if (!native && isMobileShell() && isIosShell() && !globalThis.navigator?.mediaDevices?.getUserMedia) {
    toast('无法使用语音输入', '当前 iOS 应用版本较旧，请到 TestFlight 更新 Vesk 后再使用语音输入');
    return;
  }
  if (!native && !globalThis.navigator?.mediaDevices?.getUserMedia) { toast('无法启动录音', '当前环境不支持麦克风录音'); return; }
  const seq = ++vs.seq;
  Object.assign(vs, { mode, ui: mode === 'toggle' ? 'inline' : 'overlay', phase: 'starting', pane, session: pane?.current || '', slot,
    chunks: [], capture: native ? 'native' : 'web', rate: TARGET_RATE, level: 0, liveText: '', zone: 'send', pendingStop: '',
    releasedEarly: false, editorTouched: false, startedAt: Date.now() });
  pendingFinish = '';
  if (vs.ui === 'overlay') { document.activeElement?.blur?.(); globalThis.getSelection?.()?.removeAllRanges?.(); }
  else beginInlineSession(pane);
  renderAll();
  const ctx = currentVoiceContext(slot, pane);
  openStream(slot, seq, ctx, onStream(seq)).then(() => { if (seq === vs.seq) renderAll(); });
  if (native) {
    let r;
    try { r = await callShellStartVoice(); } catch (e) { if (seq === vs.seq) { reset(); closeStream(true); toast('无法启动录音', micErrorText(e)); } return; }
    if (seq !== vs.seq || vs.releasedEarly) {
      callShellStopVoice().catch(() => {});
      if (seq === vs.seq) earlyRelease();
      return;
    }
    vs.rate = Number(r?.sampleRate) || TARGET_RATE;
    begun(seq);
    return;
  }
  let rate;
  try {
    rate = await setupCaptureNode((frame) => onFrame(seq, frame));
  } catch (e) {
    if (seq !== vs.seq) return;
    closeStream(true);
    cleanupAudio();
    reset();
    toast('无法启动录音', micErrorText(e));
    return;
  }
  if (seq !== vs.seq) { cleanupAudio(); return; }
  if (vs.releasedEarly) { cleanupAudio(); earlyRelease(); return; }
  vs.rate = rate;
  resampler = createPcmResampler(rate, (c) => sendPcmChunkToStream(c));
  begun(seq);
}

function earlyRelease() {
  vs.seq++;
  closeStream(true);
  reset();
  tip('长按说话', 'mic');
}

function begun(seq) {
  vs.phase = 'recording';
  if (vs.mode === 'hold') globalThis.navigator?.vibrate?.(15);
  limitTimer = setTimeout(() => { if (seq === vs.seq && vs.phase === 'recording') finishRecording(vs.ui === 'overlay' ? 'edit' : 'insert'); },
    vs.ui === 'overlay' ? OVERLAY_LIMIT_MS : INLINE_LIMIT_MS);
  renderAll();
  if (pendingFinish) { const a = pendingFinish; pendingFinish = ''; finishRecording(a); }
}

function feedLevel(rms) {
  vs.level = 0.52 * vs.level + 0.48 * Math.min(1, rms * 4.8);
  if (vs.ui === 'inline') renderLevel(); else renderOverlayLevel();
}
function onFrame(seq, frame) {
  if (seq !== vs.seq || vs.phase !== 'recording' && vs.phase !== 'editing' && vs.phase !== 'starting') return;
  if (!resampler) return;
  vs.chunks.push(frame);
  resampler.push(frame);
  let s = 0;
  for (let i = 0; i < frame.length; i++) s += frame[i] * frame[i];
  feedLevel(Math.sqrt(s / (frame.length || 1)));
}
function onNativeChunk(b64, level) {
  if (vs.capture !== 'native' || (vs.phase !== 'recording' && vs.phase !== 'editing')) return;
  const bytes = base64ToBytes(b64);
  vs.chunks.push(bytes);
  sendPcmChunkToStream(bytes);
  feedLevel(Number(level) || 0);
}
function onNativeError(reason) {
  if (vs.phase === 'idle') return;
  cancelRecording(false);
  toast('录音已中断', reason || '录音被系统中断，请重试');
}

// Ends the recording with `action`: "send", "edit" or "insert".
export async function finishRecording(action) {
  if (vs.phase === 'starting') { pendingFinish = action; return; }
  if (vs.phase !== 'recording') return;
  const seq = vs.seq;
  clearTimeout(limitTimer);
  const editing = action === 'edit' && vs.ui === 'overlay';
  if (editing) { vs.phase = 'editing'; renderAll(); openEditor(vs.liveText); }
  let pcm = null;
  let wav = () => '';
  if (vs.capture === 'native') {
    if (!editing) vs.phase = 'transcribing';
    renderAll();
    await callShellStopVoice().catch(() => {});
    pcm = vs.chunks;
    wav = () => encodePcm16WavBase64(pcm, vs.rate);
  } else {
    resampler?.flush();
    const frames = vs.chunks;
    const rate = vs.rate;
    cleanupAudio();
    if (!editing) vs.phase = 'transcribing';
    renderAll();
    pcm = frames;
    wav = () => encodeWavBase64(frames, rate);
  }
  if (seq !== vs.seq) return;
  const t = vs.transport;
  if (!pcm.length && !vs.liveText && !t?.final?.text) {
    closeStream(true);
    if (vs.ui === 'inline') { inlineDone('', action); return; }
    if (!editing) { reset(); tip('未识别到语音', 'mic'); }
    return;
  }
  let result = t ? await waitStreamFinal(t) : { fallback: true };
  if (seq !== vs.seq) return;
  if (result.error) {
    closeStream(false);
    if (!editing || editorUntouchedEmpty()) toast('无法识别语音', result.error);
    if (!editing) { if (vs.ui === 'inline') restoreInlineOnCancel(); reset(); }
    return;
  }
  if (result.fallback) {
    closeStream(false);
    let audio;
    try { audio = wav(); } catch { if (!editing) reset(); toast('无法处理录音'); return; }
    const ac = new AbortController();
    const timer = setTimeout(() => ac.abort(), ONESHOT_ABORT_MS);
    try {
      const r = await api('/api/voice/transcribe', { audio, ...currentVoiceContext(vs.slot, vs.pane) }, vs.slot, true, ac.signal);
      result = { text: String(r?.text || '') };
    } catch (e) {
      if (seq !== vs.seq) return;
      if (!editing) { if (vs.ui === 'inline') restoreInlineOnCancel(); reset(); }
      toast('无法识别语音', e?.message);
      return;
    } finally { clearTimeout(timer); }
    if (seq !== vs.seq) return;
  } else closeStream(false);
  useText(result.text || '', action, editing);
}

function useText(text, action, editing) {
  vs.liveText = text;
  if (editing) { setEditorText(text); renderAll(); return; }
  if (vs.ui === 'inline') { inlineDone(text, action); return; }
  const pane = vs.pane;
  reset();
  if (!text.trim()) { tip('未识别到语音', 'mic'); return; }
  sendIntoComposer(pane, text);
}

// Inline dictation ends: the text goes in, and a send waits until the
// recording is over, as the composer swallows a submit while it runs.
function inlineDone(text, action) {
  const to = insertVoiceText(text, action === 'send');
  reset();
  if (to) call('composer.sendText', to);
}

function sendIntoComposer(pane, text) {
  const input = paneEl(pane, 'input');
  if (!input) return;
  const a = input.selectionStart ?? input.value.length;
  const b = input.selectionEnd ?? a;
  input.value = input.value.slice(0, a) + text + input.value.slice(b);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  call('composer.sendText', pane);
}

export function cancelRecording(showTip = false) {
  if (vs.phase === 'idle') return;
  vs.seq++;
  if (vs.capture === 'native') callShellStopVoice().catch(() => {});
  else cleanupAudio();
  closeStream(true);
  if (vs.ui === 'inline') restoreInlineOnCancel();
  reset();
  if (showTip) tip('已取消语音输入', 'cross');
}

// The composer's submit asks first: inline dictation finishes with a send,
// and a submit while the text is being worked out is swallowed.
export function consumeVoiceSubmit(pane) {
  if (vs.phase === 'idle' || vs.pane !== pane || vs.ui !== 'inline') return false;
  if (vs.phase === 'recording' || vs.phase === 'starting') { finishRecording('send'); return true; }
  return vs.phase === 'transcribing';
}

// ---- the overlay's gestures ----

// The click a lifted finger makes lands on what the overlay shows there by
// then (the editor's buttons, once the time limit opened it): not a tap.
function swallowReleaseClick() {
  const stop = (e) => { off(); e.preventDefault(); e.stopPropagation(); };
  const off = () => { clearTimeout(timer); removeEventListener('click', stop, true); };
  const timer = setTimeout(off, 500);
  addEventListener('click', stop, true);
}

function trackHold(pointer) {
  const move = (e) => {
    if (e.pointerId !== pointer || vs.phase === 'idle' || vs.ui !== 'overlay' || vs.phase === 'editing') return;
    const z = hitTestHoldZone(e.clientX, e.clientY, innerWidth, innerHeight);
    if (z !== vs.zone) { vs.zone = z; renderVoiceOverlay(); }
  };
  const up = (e) => {
    if (e.pointerId !== pointer) return;
    off();
    if (e.type === 'pointerup') swallowReleaseClick();
    if (vs.phase === 'idle' || vs.ui !== 'overlay' || vs.mode !== 'hold' || vs.phase === 'editing') return;
    if (e.type === 'pointercancel') { cancelRecording(false); return; }
    const z = hitTestHoldZone(e.clientX, e.clientY, innerWidth, innerHeight);
    if (vs.phase === 'starting') { vs.releasedEarly = true; return; }
    if (z === 'cancel') cancelRecording(true);
    else finishRecording(z === 'edit' ? 'edit' : 'send');
  };
  const off = () => {
    removeEventListener('pointermove', move, true);
    removeEventListener('pointerup', up, true);
    removeEventListener('pointercancel', up, true);
  };
  addEventListener('pointermove', move, true);
  addEventListener('pointerup', up, true);
  addEventListener('pointercancel', up, true);
}

useOverlayHandlers({
  tapZone: (z) => {
    if (vs.mode !== 'toggle' || vs.ui !== 'overlay') return;
    if (z === 'cancel') cancelRecording(true); else finishRecording(z === 'edit' ? 'edit' : 'send');
  },
  editorCancel: () => cancelRecording(false),
  editorSend: (text) => {
    const pane = vs.pane;
    vs.seq++;
    closeStream(true);
    if (vs.capture === 'native') callShellStopVoice().catch(() => {}); else cleanupAudio();
    reset();
    if (text.trim()) sendIntoComposer(pane, text);
  },
});

// A press on the button: a hold of 220 ms starts the overlay, a tap toggles
// inline dictation; on desktops a click toggles.
function wireButton(pane) {
  const btn = paneEl(pane, 'voice');
  if (!btn || btn.dataset.voiceWired) return;
  btn.dataset.voiceWired = '1';
  let press = null;
  let suppressUntil = 0;
  btn.addEventListener('pointerdown', (e) => {
    if (!isHoldDevice() || vs.phase !== 'idle' || e.button > 0) return;
    const r = btn.getBoundingClientRect();
    press = { id: e.pointerId, x: e.clientX, y: e.clientY, at: Date.now(), r, held: false };
    press.timer = setTimeout(() => {
      if (!press) return;
      press.held = true;
      startRecording('hold', pane);
      trackHold(press.id);
    }, HOLD_MS);
  });
  btn.addEventListener('pointermove', (e) => {
    if (!press || press.held || e.pointerId !== press.id) return;
    const dx = e.clientX - press.x;
    const dy = e.clientY - press.y;
    const outside = e.clientX < press.r.left - 20 || e.clientX > press.r.right + 20 || e.clientY > press.r.bottom + 20;
    if ((Math.hypot(dx, dy) > HOLD_SLOP && outside && dy > -HOLD_SLOP) || Math.hypot(dx, dy) > 44) {
      clearTimeout(press.timer);
      press = null;
      suppressUntil = Date.now() + 500;
    }
  });
  const end = () => { if (press) clearTimeout(press.timer); const p = press; press = null; return p; };
  btn.addEventListener('pointerup', () => { const p = end(); if (p?.held) suppressUntil = Date.now() + 500; });
  btn.addEventListener('pointercancel', end);
  btn.addEventListener('click', (e) => {
    e.preventDefault();
    if (Date.now() < suppressUntil) return;
    if (vs.phase === 'idle') { startRecording('toggle', pane); return; }
    if (vs.pane !== pane || vs.ui !== 'inline') return;
    if (vs.phase === 'recording' || vs.phase === 'starting') finishRecording('insert');
  });
  btn.addEventListener('contextmenu', (e) => { if (isHoldDevice()) e.preventDefault(); });
  wireRestingHold(pane);
}

// On narrow screens a hold on the resting composer talks too.
function wireRestingHold(pane) {
  const form = paneEl(pane, 'composer');
  const input = paneEl(pane, 'input');
  if (!form || !input) return;
  let press = null;
  form.addEventListener('pointerdown', (e) => {
    if (vs.phase !== 'idle' || !narrow.matches || !hasHost() || input.disabled || document.activeElement === input) return;
    if (e.target.closest('button, .in-pics, .composer-ctx, .attach-pop')) return;
    if (input.value.trim() && !form.classList.contains('rest')) return;
    press = { id: e.pointerId, x: e.clientX, y: e.clientY, held: false };
    press.timer = setTimeout(() => { if (!press) return; press.held = true; startRecording('hold', pane); trackHold(press.id); }, REST_HOLD_MS);
  });
  form.addEventListener('pointermove', (e) => {
    if (press && !press.held && Math.hypot(e.clientX - press.x, e.clientY - press.y) > REST_SLOP) { clearTimeout(press.timer); press = null; }
  });
  const end = (e) => {
    const p = press;
    press = null;
    if (!p) return;
    clearTimeout(p.timer);
    if (p.held) e.preventDefault();
  };
  form.addEventListener('pointerup', end);
  form.addEventListener('pointercancel', end);
  // The composer pans, unlike the button: once the hold talks, the finger's
  // moves go to the overlay's zones, not to a scroll that would cancel it.
  form.addEventListener('touchmove', (e) => { if (press?.held && e.cancelable) e.preventDefault(); }, { passive: false });
}

function keyboardBlocked(e) {
  if (call('settings.isOpen') || (document.getElementById('sheet') && !document.getElementById('sheet').hidden)
    || [...document.querySelectorAll('.viewer')].some((v) => !v.hidden)) return true;
  const pane = getActivePaneState();
  const input = paneEl(pane, 'input');
  const a = document.activeElement;
  if (a && a !== input && a !== document.body && (a.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName))) return true;
  return !input || input.disabled || e.repeat;
}

export function wireVoice() {
  for (const p of allPanes()) wireButton(p.state);
  onPaneCreated((p) => { wireButton(p.state); renderVoiceBtn(p.state, { demo: DEMO }); });
  onPaneDisposed((p) => { if (vs.pane === p.state) cancelRecording(false); });
  wireVoiceKeyboard({
    start: () => startRecording('toggle', getActivePaneState()),
    finish: (a) => finishRecording(a),
    cancel: () => cancelRecording(false),
    blocked: keyboardBlocked,
  });
  document.addEventListener('keydown', (e) => {
    if (vs.phase === 'idle' || vs.ui !== 'overlay' || e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    cancelRecording(false);
  }, true);
  registerShellVoiceHandlers({ chunk: onNativeChunk, error: onNativeError });
  addEventListener('blur', () => { if (vs.ui === 'inline' && vs.phase !== 'idle' && vs.phase !== 'transcribing') cancelRecording(false); });
  document.addEventListener('visibilitychange', () => { if (document.hidden) { cancelRecording(false); cleanupAudio(); } });
  addEventListener('pagehide', () => { cancelRecording(false); cleanupAudio(true); });
  on('settings:opened', () => cancelRecording(false));
  on('host:overview', () => renderAll());
  on('render:header', () => renderAll());
  on('voice:render', () => renderAll());
  renderAll();
}

provideAll({
  'voice.consumeSubmit': consumeVoiceSubmit,
  'voice.cancel': cancelRecording,
  'voice.renderButton': () => renderAll(),
  'voice.active': () => vs.phase !== 'idle',
  'voice.placeholder': (pane) => syncVoicePlaceholder(pane),
});
