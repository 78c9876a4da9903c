// Dictation straight into the composer's input: the text around the
// selection is kept, each result replaces what was spoken so far, typing
// meanwhile moves the insertion point; the placeholder and the button say
// what is going on; the keys that drive it.
import * as hosts from '../hosts/hosts.js';
import { paneEl } from '../panes/pane_el.js';
import { icon } from '../ui/icons.js';
import { composing, h, tip } from '../ui/ui.js';
import {
  formatHotkey, getVoiceHotkey, INLINE_BARS, isDesktopInline, isHoldDevice, matchHotkey, validateRecordedHotkey, saveVoiceHotkey, vs,
} from './voice_state.js';

export function newInlineSession(value, start, end) {
  const a = Math.min(start ?? value.length, value.length);
  const b = Math.max(a, Math.min(end ?? a, value.length));
  return { prefix: value.slice(0, a), selected: value.slice(a, b), suffix: value.slice(b), spoken: '', spokenBase: '',
    lastInlineValue: value, lastDeltaLen: 0, userEdited: false, hasWritten: false, selStart: a, selEnd: b };
}

const commonPrefix = (a, b) => { let i = 0; while (i < a.length && i < b.length && a[i] === b[i]) i++; return i; };

// The input's next value and caret for the recognised `text`; `value` and
// `caret` are the input as it stands now. Mutates the session.
export function mergeInline(s, text, value, caret) {
  if (value !== s.lastInlineValue) {
    s.userEdited = true;
    const at = Math.min(caret ?? value.length, value.length);
    s.prefix = value.slice(0, at);
    s.suffix = value.slice(at);
    s.spokenBase = s.spoken;
  }
  const base = s.spokenBase;
  const delta = text.startsWith(base) ? text.slice(base.length) : text.slice(commonPrefix(base, text));
  const next = s.prefix + delta + s.suffix;
  s.spoken = text;
  s.lastDeltaLen = delta.length;
  s.lastInlineValue = next;
  s.hasWritten = true;
  return { value: next, caret: s.prefix.length + delta.length };
}

const inputOf = (pane) => paneEl(pane, 'input');
const fire = (input) => input.dispatchEvent(new Event('input', { bubbles: true }));

export function beginInlineSession(pane) {
  const input = inputOf(pane);
  if (!input) return;
  vs.inline = newInlineSession(input.value, input.selectionStart, input.selectionEnd);
}
export function applyInlineVoiceText(text) {
  const input = inputOf(vs.pane);
  const s = vs.inline;
  if (!input || !s || text == null) return;
  const r = mergeInline(s, String(text), input.value, input.selectionEnd);
  if (r.value === input.value && !s.userEdited) return;
  input.value = r.value;
  try { input.setSelectionRange(r.caret, r.caret); } catch { /* detached */ }
  s.lastInlineValue = input.value;
  fire(input);
}
export function restoreInlineOnCancel() {
  const input = inputOf(vs.pane);
  const s = vs.inline;
  vs.inline = null;
  if (!input || !s || s.userEdited) return;
  input.value = s.prefix + s.selected + s.suffix;
  try { input.setSelectionRange(s.selStart, s.selEnd); } catch { /* detached */ }
  fire(input);
}
// The caret after the dictated text, and the send when asked.
// With `send`, answers the pane whose composer is to send, once the
// recording is over (a submit while it still runs is swallowed).
export function insertVoiceText(text, send = false) {
  const pane = vs.pane;
  const input = inputOf(pane);
  if (!input) return null;
  if (text) applyInlineVoiceText(text);
  const s = vs.inline;
  vs.inline = null;
  if (send) return input.value.trim() ? pane : null;
  const at = s ? s.prefix.length + s.lastDeltaLen : input.value.length;
  if (isDesktopInline()) input.focus({ preventScroll: true });
  try { input.setSelectionRange(at, at); } catch { /* detached */ }
  return null;
}

// ---- placeholder and button ----

const restingPlaceholder = (pane) => {
  const r = pane?.current ? hosts.row(pane.current) : null;
  if (r?.archived) return '输入消息，继续对话';
  return canComposerHoldVoice(pane) ? '发消息或按住说话' : '输入消息';
};
export function placeholderText(pane) {
  if (vs.ui !== 'inline' || vs.pane !== pane || vs.phase === 'idle' || vs.phase === 'editing') return restingPlaceholder(pane);
  if (vs.phase === 'starting' || (vs.phase === 'recording' && vs.streamState === 'connecting')) return '正在连接语音…';
  if (vs.phase === 'transcribing') return '正在整理语音…';
  if (!isDesktopInline()) return '正在聆听…';
  const key = getVoiceHotkey();
  return key !== 'off' ? `正在聆听…（再次按 ${formatHotkey(key)} 结束，Esc 取消）` : '正在聆听…（点击停止，Esc 取消）';
}
export function syncVoicePlaceholder(pane) {
  const input = inputOf(pane);
  if (!input) return;
  const want = placeholderText(pane);
  if (input.placeholder !== want) input.placeholder = want;
}

let available = () => false;
export function useAvailability(fn) { available = fn; }
export function canComposerHoldVoice(pane) {
  return available() && isHoldDevice() && !inputOf(pane)?.disabled;
}

function buttonTitle(pane) {
  const key = getVoiceHotkey();
  const k = key !== 'off' ? formatHotkey(key) : '';
  const mine = vs.pane === pane && vs.ui === 'inline';
  if (!isDesktopInline()) return '点击语音输入，长按松开发送';
  if (mine && vs.phase === 'starting') return '正在连接语音…（Esc 取消）';
  if (mine && vs.phase === 'recording') return k ? `停止语音输入（${k} 结束，Esc 取消）` : '停止语音输入（Esc 取消）';
  if (mine && vs.phase === 'transcribing') return '正在整理语音…';
  return k ? `语音输入 (${k})` : '语音输入';
}
export function renderVoiceBtn(pane, { demo = false } = {}) {
  const btn = paneEl(pane, 'voice');
  if (!btn) return;
  btn.hidden = !(available() || demo);
  const mine = vs.pane === pane && vs.phase !== 'idle' && vs.ui === 'inline';
  btn.classList.toggle('on', mine && vs.phase === 'recording');
  btn.classList.toggle('busy', mine && (vs.phase === 'starting' || vs.phase === 'transcribing'));
  const t = buttonTitle(pane);
  if (btn.title !== t) btn.title = t;
  let bars = btn.querySelector('.voice-bars');
  if (mine && vs.phase === 'recording') {
    if (!bars) {
      bars = h('span', { class: 'voice-bars', 'aria-hidden': 'true' }, Array.from({ length: INLINE_BARS }, () => h('i')));
      btn.append(bars);
    }
  } else bars?.remove();
  if (!btn.querySelector('svg')) btn.prepend(icon('mic'));
  syncVoicePlaceholder(pane);
}
export function renderLevel() {
  const btn = paneEl(vs.pane, 'voice');
  const bars = btn?.querySelectorAll('.voice-bars i');
  if (!bars) return;
  bars.forEach((b, i) => b.style.setProperty('--lv', String(Math.max(0.15, Math.min(1, vs.level * (1 - Math.abs(i - 1.5) / 3))))));
}

// ---- keys ----

// `shown`: whether the row that started the recording is still on screen;
// a recording its page left behind ends there instead of catching keys.
const recorder = { on: false, done: null, shown: null };
export const hotkeyRecorder = recorder;
// `handlers`: start(pane), finish(action), cancel(), paneOk(), blocked().
export function wireVoiceKeyboard(handlers) {
  document.addEventListener('keydown', (e) => {
    if (recorder.on && recorder.shown && !recorder.shown()) recorder.on = false;
    if (recorder.on) {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape') { recorder.on = false; recorder.done?.({}); return; }
      const r = validateRecordedHotkey(e);
      if (!r) return;
      if (r.off) { saveVoiceHotkey('off'); recorder.on = false; tip('已关闭语音快捷键', 'check'); recorder.done?.({ off: true }); return; }
      if (r.error) { recorder.done?.({ error: r.error, keep: true }); return; }
      saveVoiceHotkey(r.combo);
      recorder.on = false;
      tip(`已设置快捷键 ${formatHotkey(r.combo)}`, 'check');
      recorder.done?.({ combo: r.combo });
      return;
    }
    if (composing(e)) return;
    const plainEnter = e.key === 'Enter' && !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey;
    if (vs.phase !== 'idle' && vs.ui === 'inline') {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); handlers.cancel(); return; }
      if (vs.phase === 'transcribing' && plainEnter) { e.preventDefault(); e.stopPropagation(); return; }
      if ((vs.phase === 'recording' || vs.phase === 'starting') && plainEnter) { e.preventDefault(); e.stopPropagation(); handlers.finish('send'); return; }
      if (matchHotkey(e)) { e.preventDefault(); e.stopPropagation(); if (vs.phase !== 'transcribing') handlers.finish('insert'); return; }
      return;
    }
    if (vs.phase === 'idle' && isDesktopInline() && matchHotkey(e) && !handlers.blocked(e)) {
      e.preventDefault();
      e.stopPropagation();
      handlers.start();
    }
  }, true);
}
