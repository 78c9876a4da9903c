// The phone's full-screen hold-to-talk overlay: the live text, a wave, the
// send dome at the bottom and the cancel and edit wings, and the editor a
// release over "edit" opens.
import { h } from '../ui/ui.js';
import { icon } from '../ui/icons.js';
import { vs, WAVE_DOTS } from './voice_state.js';

let root = null;
let handlers = {};
export function useOverlayHandlers(x) { handlers = x; }

const DOME_RISE = 40;
// The zone under a point of a screen `w` × `hgt`: the dome's arc along the
// bottom sends, the wings on its left and right cancel and edit; sliding up
// more than 40 px past the dome picks the nearer side.
export function hitTestHoldZone(x, y, w, hgt) {
  const domeTop = hgt - Math.min(200, hgt * 0.24);
  if (y >= domeTop) return 'send';
  if (y < domeTop - DOME_RISE) return x < w / 2 ? 'cancel' : 'edit';
  if (x < w * 0.3) return 'cancel';
  if (x > w * 0.7) return 'edit';
  return 'send';
}

const releaseHint = { send: '松开发送', cancel: '松开取消', edit: '松开编辑' };
function statusText() {
  if (vs.phase === 'starting') return '正在准备…';
  if (vs.phase === 'transcribing') return '正在识别…';
  return vs.liveText ? '' : '请说话…';
}
function hintText() {
  if (vs.mode === 'hold') return releaseHint[vs.zone] || '松开发送';
  return vs.zone === 'cancel' ? '点击取消' : vs.zone === 'edit' ? '点击编辑' : '点击下方发送，Esc 取消';
}

function build() {
  root = h('div', { class: 'voice-ov', id: 'voiceOverlay', role: 'dialog', 'aria-label': '语音输入' },
    h('div', { class: 'voice-ov-text' }, h('p', { class: 'voice-ov-live' }), h('p', { class: 'voice-ov-status' })),
    h('div', { class: 'voice-ov-wave' }, Array.from({ length: WAVE_DOTS }, () => h('i'))),
    h('div', { class: 'voice-ov-hint' }),
    h('button', { class: 'voice-ov-zone cancel', type: 'button', dataset: { zone: 'cancel' }, 'aria-label': '取消', onclick: () => handlers.tapZone?.('cancel') }, icon('cross')),
    h('button', { class: 'voice-ov-zone edit', type: 'button', dataset: { zone: 'edit' }, 'aria-label': '编辑', onclick: () => handlers.tapZone?.('edit') }, icon('pencil')),
    h('button', { class: 'voice-ov-dome', type: 'button', dataset: { zone: 'send' }, 'aria-label': '发送', onclick: () => handlers.tapZone?.('send') }, icon('mic')),
    h('div', { class: 'voice-ov-editor', hidden: true },
      h('textarea', { class: 'voice-ov-input', placeholder: '输入或修改内容…', rows: 4, oninput: () => { vs.editorTouched = true; vs.editorText = root.querySelector('.voice-ov-input').value; } }),
      h('div', { class: 'voice-ov-acts' },
        h('button', { class: 'voice-ov-cancel', type: 'button', onclick: () => handlers.editorCancel?.() }, '取消'),
        h('button', { class: 'voice-ov-send', type: 'button', onclick: () => handlers.editorSend?.(editorValue()) }, '发送'))));
  document.body.append(root);
}

export function renderVoiceOverlay() {
  const show = vs.ui === 'overlay' && vs.phase !== 'idle';
  if (!show) { if (root) root.hidden = true; return; }
  if (!root) build();
  root.hidden = false;
  const editing = vs.phase === 'editing';
  root.classList.toggle('editing', editing);
  root.dataset.zone = editing ? '' : vs.zone;
  root.dataset.phase = vs.phase;
  root.querySelector('.voice-ov-live').textContent = vs.liveText;
  root.querySelector('.voice-ov-status').textContent = editing ? '' : statusText();
  root.querySelector('.voice-ov-hint').textContent = editing ? '' : hintText();
  for (const z of root.querySelectorAll('[data-zone]')) z.classList.toggle('on', !editing && z.dataset.zone === vs.zone);
  root.querySelector('.voice-ov-editor').hidden = !editing;
}
export function renderOverlayLevel() {
  if (!root || root.hidden) return;
  const dots = root.querySelectorAll('.voice-ov-wave i');
  const mid = (dots.length - 1) / 2;
  dots.forEach((d, i) => d.style.setProperty('--lv', String(Math.max(0.1, vs.level * (1 - Math.abs(i - mid) / (mid + 2))))));
}

// ---- the editor ----

const editorEl = () => root?.querySelector('.voice-ov-input');
export const editorValue = () => editorEl()?.value ?? '';
export function openEditor(text) {
  vs.editorTouched = false;
  renderVoiceOverlay();
  const el = editorEl();
  if (!el) return;
  el.value = text || '';
  vs.editorText = el.value;
  el.focus();
  try { el.setSelectionRange(el.value.length, el.value.length); } catch { /* detached */ }
}
// A later result replaces the editor's text unless the user changed it.
export function setEditorText(text) {
  const el = editorEl();
  if (!el || vs.editorTouched) return;
  el.value = text || '';
  vs.editorText = el.value;
}
export const editorUntouchedEmpty = () => !vs.editorTouched && !editorValue().trim();
