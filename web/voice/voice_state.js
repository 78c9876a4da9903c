// Voice input's shared state and rules: the one recording of the page, its
// limits, which host listens, the request context, the keyboard shortcut
// and the hot-word parser the settings page shares.
import * as hosts from '../hosts/hosts.js';
import { getActivePaneState, isCreating, isNew, isTrust } from '../core/state.js';
import { storeGet, storeSet } from '../ui/ui.js';
import { shouldShowOrgVoice, effectiveOrgName, currentGroupIdentity } from '../hosts/group_identity.js';

export const TARGET_RATE = 16000;
export const OVERLAY_LIMIT_MS = 120000;
export const INLINE_LIMIT_MS = 60000;
export const CHUNK_SAMPLES = 1600;
export const MAX_PENDING_CHUNKS = 24;
export const SSE_FLUSH_MS = 100;
export const SSE_MAX_POST = 64 * 1024;
export const SSE_MAX_QUEUED = MAX_PENDING_CHUNKS * CHUNK_SAMPLES * 2;
export const FINAL_WAIT_MS = 10000;
export const ONESHOT_ABORT_MS = 35000;
export const SHORT_TAP_MS = 250;
export const HOLD_MS = 220;
export const HOLD_SLOP = 14;
export const REST_HOLD_MS = 180;
export const REST_SLOP = 10;
export const WAVE_DOTS = 23;
export const INLINE_BARS = 4;
export const MAX_CUSTOM_HOTWORDS = 200;
export const MAX_HOTWORD_LEN = 40;

export function newVoiceState() {
  return {
    phase: 'idle', mode: 'toggle', ui: 'inline', zone: 'send', pendingStop: '', seq: 0, pane: null, session: '',
    slot: null, chunks: [], capture: 'web', rate: TARGET_RATE, level: 0, transport: null, streamState: 'none',
    liveText: '', inline: null, editorText: '', editorTouched: false, startedAt: 0, releasedEarly: false,
  };
}
export const vs = newVoiceState();

export const voiceActive = () => vs.phase !== 'idle';
export const voiceInlineActive = () => vs.phase !== 'idle' && vs.ui === 'inline';

const mq = (q) => { try { return globalThis.matchMedia?.(q)?.matches || false; } catch { return false; } };
export const isHoldDevice = () => mq('(max-width: 767px)') || mq('(pointer: coarse)');
export const isDesktopInline = () => !isHoldDevice();

// The host that listens: the session's own when it has voice, else the main
// host, else the first one that has.
export function pickVoiceHost(list, sessionSlot, main) {
  const ok = list.filter((e) => !e.denied && e.up && e.overview?.voiceConfigured);
  if (ok.some((e) => e.slot === sessionSlot)) return sessionSlot;
  if (ok.some((e) => e.slot === main)) return main;
  return ok[0]?.slot ?? null;
}
export function voiceHostSlot(pane = getActivePaneState()) {
  const sid = pane?.current;
  return pickVoiceHost(hosts.authed(), sid ? hosts.at(sid) : null, hosts.mainSlot());
}
export const voiceAvailable = () => voiceHostSlot() != null || hosts.authed().some((e) => e.up && e.overview?.voiceConfigured);

const special = (id) => !id || isNew(id) || isCreating(id) || isTrust(id);
const cut = (s, n) => [...String(s || '')].slice(0, n).join('');
export function currentVoiceContext(slot, pane = vs.pane || getActivePaneState()) {
  const sid = pane?.current;
  const out = {};
  if (special(sid) || hosts.at(sid) !== slot) return out;
  out.session = sid;
  const r = hosts.row(sid);
  if (r?.title) out.sessionTitle = cut(r.title, 80);
  const project = r?.project || r?.projectName || String(r?.cwd || r?.folder || '').split(/[\\/]/).filter(Boolean).pop();
  if (project) out.projectName = cut(project, 60);
  return out;
}

// ---- hot words ----

const SEPARATORS = /[\r\n,，、;；]+/;
// A pasted or typed list: separators split, control characters blank out,
// a word keeps 40 code points, case-folded repeats and words past 200 go.
export function parseHotwordsInput(text) {
  const out = [];
  const seen = new Set();
  for (const piece of String(text ?? '').split(SEPARATORS)) {
    // eslint-disable-next-line no-control-regex
    let w = piece.replace(/[\u0000-\u001f\u007f]/g, ' ').replace(/\s+/g, ' ').trim();
    const cps = [...w];
    if (cps.length > MAX_HOTWORD_LEN) w = cps.slice(0, MAX_HOTWORD_LEN).join('').trim();
    if (!w) continue;
    const k = w.toLowerCase();
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(w);
    if (out.length >= MAX_CUSTOM_HOTWORDS) break;
  }
  return out;
}
export const hotwordsEqual = (a, b) => (a || []).length === (b || []).length && (a || []).every((w, i) => w === b[i]);

// ---- the entry row's status ----

// `list` the hosts ({slot, up, denied, overview}), `current` the current
// session's host, `main` the main host, `identityOf` (slot) its group identity.
export function voiceStatusLabel({ list = hosts.authed(), current = null, main = hosts.mainSlot(), identityOf = currentGroupIdentity } = {}) {
  const up = list.filter((e) => e.up && !e.denied);
  const rank = (e) => (e.slot === current ? 0 : e.slot === main ? 1 : 2);
  up.sort((a, b) => rank(a) - rank(b));
  if (!up.length) return '未配置';
  const first = up[0];
  const ctx = (e) => ({ identity: identityOf(e.slot), raw: e.overview, voice: e.overview?.voice });
  const mayOrg = shouldShowOrgVoice(ctx(first));
  if (mayOrg) {
    const org = up.find((e) => e.overview?.voice?.activeSource === 'org');
    if (org) return effectiveOrgName(ctx(org)) || '组织语音';
  }
  const custom = up.some((e) => e.overview?.voice?.activeSource === 'custom'
    || (e.overview?.voiceConfigured && (mayOrg || e.overview?.voice?.activeSource !== 'org')));
  return custom ? '已配置' : '未配置';
}

// ---- the shortcut ----

const HOTKEY_KEY = 'vesk.voiceHotkey';
const MODS = ['Ctrl', 'Alt', 'Shift', 'Meta'];
export const isApple = (platform = globalThis.navigator?.platform || globalThis.navigator?.userAgent || '') => /Mac|iPhone|iPad|iPod/i.test(platform);
export const defaultVoiceHotkey = (apple = isApple()) => (apple ? 'Alt+Space' : 'Alt+Shift+Space');
export function getVoiceHotkey() {
  const v = storeGet(HOTKEY_KEY);
  if (v === 'off') return 'off';
  return v && parseHotkey(v) ? v : defaultVoiceHotkey();
}
export const saveVoiceHotkey = (combo) => storeSet(HOTKEY_KEY, combo || 'off');

export function parseHotkey(s) {
  if (!s || s === 'off') return null;
  const parts = String(s).split('+');
  const code = parts.pop();
  if (!code || parts.some((m) => !MODS.includes(m))) return null;
  return { ctrl: parts.includes('Ctrl'), alt: parts.includes('Alt'), shift: parts.includes('Shift'), meta: parts.includes('Meta'), code };
}
const MOD_CODES = /^(Control|Alt|Shift|Meta|OS)(Left|Right)?$/;
const comboOf = (e) => [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Meta', e.code].filter(Boolean).join('+');
export function matchHotkey(e, combo = getVoiceHotkey()) {
  const k = parseHotkey(combo);
  return !!k && e.code === k.code && !!e.ctrlKey === k.ctrl && !!e.altKey === k.alt && !!e.shiftKey === k.shift && !!e.metaKey === k.meta;
}

const COMMON = new Set(['KeyC', 'KeyV', 'KeyX', 'KeyA', 'KeyZ', 'KeyW', 'KeyQ', 'KeyR', 'KeyT', 'KeyN', 'KeyP', 'KeyF', 'KeyL', 'KeyH', 'KeyM']);
const SHIFTED = new Set(['KeyZ', 'KeyR', 'KeyT', 'KeyN', 'KeyW']);
// A recorded key press: {combo} to save, {error} to show, {off} for
// Backspace or Delete alone, or null while only modifiers are down.
// `words`: the modifiers read as words, as shortcuts are shown off Apple systems.
export function validateRecordedHotkey(e, words = !isApple()) {
  if (MOD_CODES.test(e.code || '')) return null;
  const any = e.ctrlKey || e.altKey || e.shiftKey || e.metaKey;
  if (!any && (e.code === 'Backspace' || e.code === 'Delete')) return { off: true };
  if (!any) return { error: words ? '请至少包含一个修饰键（Alt / Ctrl / Win / Shift）' : '请至少包含一个修饰键（⌥ / ⌃ / ⌘ / Shift）' };
  const cmdOrCtrl = e.metaKey || e.ctrlKey;
  const conflict = (e.code === 'Tab' && (e.altKey || cmdOrCtrl))
    || (cmdOrCtrl && !e.altKey && !e.shiftKey && !(e.metaKey && e.ctrlKey) && COMMON.has(e.code))
    || (cmdOrCtrl && e.shiftKey && !e.altKey && SHIFTED.has(e.code));
  if (conflict) return { error: '该快捷键与系统或应用常用键冲突，请换一个组合' };
  return { combo: comboOf(e) };
}

const ARROWS = { ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→' };
const keyName = (code) => ARROWS[code] || code.replace(/^Key/, '').replace(/^Digit/, '');
export function formatHotkey(combo = getVoiceHotkey(), apple = isApple()) {
  const k = parseHotkey(combo);
  if (!k) return '';
  if (apple) return [k.ctrl && '⌃', k.alt && '⌥', k.shift && '⇧', k.meta && '⌘', keyName(k.code)].filter(Boolean).join(' ');
  return [k.ctrl && 'Ctrl', k.alt && 'Alt', k.shift && 'Shift', k.meta && 'Win', keyName(k.code)].filter(Boolean).join(' + ');
}
