// The phone's on-screen keyboard: a watcher that tells when it shows and
// hides (even when the input method hides without a blur), and a hidden text
// area that turns the input method's typing into remote events.
const ZWSP = '\u200b';

export function sampleViewportMetrics(win = globalThis, shellHeight = 0) {
  const vv = win.visualViewport;
  const wh = win.innerHeight || 0;
  const vh = vv ? vv.height : wh;
  const vtop = vv ? vv.offsetTop : 0;
  return {
    width: win.innerWidth || 0,
    overlay: Math.max(0, wh - (vtop + vh)),
    effective: Math.min(wh, vh),
    layout: Math.max(wh, vh),
    shell: shellHeight || 0,
  };
}

// Shown, hidden or unsure for one sample against the baseline.
export function keyboardVerdict(m, baseline) {
  if (m.overlay > 80 || m.shell > 80) return 'shown';
  if (baseline && Math.abs(m.width - baseline.width) <= 40 && m.effective <= baseline.effective - 100) return 'shown';
  if (m.overlay <= 40 && m.shell <= 40 && (!baseline || Math.abs(m.effective - baseline.effective) <= 60)) return 'hidden';
  return '';
}

export class MobileSoftKeyboardWatcher {
  constructor({ isActive = () => true, onDismiss = () => {}, win = globalThis, now = () => Date.now(),
    setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t) } = {}) {
    this.isActive = isActive;
    this.onDismiss = onDismiss;
    this.win = win;
    this.now = now;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.baseline = null;
    this.visible = false;
    this.seen = false;
    this.session = false;
    this.endedAt = -Infinity;
    this.shellHeight = 0;
    this.recheck = 0;
    this.onChange = () => this.sample();
  }

  attach() {
    this.baseline = sampleViewportMetrics(this.win, 0);
    this.win.visualViewport?.addEventListener('resize', this.onChange);
    this.win.addEventListener?.('resize', this.onChange);
  }

  detach() {
    this.win.visualViewport?.removeEventListener('resize', this.onChange);
    this.win.removeEventListener?.('resize', this.onChange);
    this.clearTimer(this.recheck);
  }

  beginSession() { this.session = true; this.seen = false; }
  endSession() {
    if (!this.session) return;
    this.session = false;
    this.seen = false;
    this.visible = false;
    this.endedAt = this.now();
  }
  isKeyboardVisible() { return this.visible; }
  onShellKeyboardHeight(h) { this.shellHeight = Number(h) || 0; this.sample(); }

  sample() {
    const m = sampleViewportMetrics(this.win, this.shellHeight);
    // A rotation re-bases without closing.
    if (this.baseline && Math.abs(m.width - this.baseline.width) > 40) { this.baseline = { ...m, effective: m.layout }; return; }
    const v = keyboardVerdict(m, this.baseline);
    if (v === 'shown') { this.visible = true; if (this.session) this.seen = true; return; }
    if (v === 'hidden') {
      // The baseline only rises, except long after a keyboard session.
      if (!this.baseline || m.effective > this.baseline.effective || this.now() - this.endedAt > 600) {
        if (!this.visible) this.baseline = m;
      }
      if (this.visible && this.seen && this.session) {
        this.clearTimer(this.recheck);
        this.recheck = this.setTimer(() => {
          const again = keyboardVerdict(sampleViewportMetrics(this.win, this.shellHeight), this.baseline);
          if (again !== 'hidden' || !this.isActive()) return;
          this.visible = false;
          this.endSession();
          this.onDismiss();
        }, 50);
      } else {
        this.visible = false;
      }
    }
  }
}

export const stripImeSentinel = (s) => String(s ?? '').split(ZWSP).join('').replace(/\r\n?/g, '\n');

// Text from the input method as remote events: "text" per line with an
// Enter between; with a sticky modifier a single character is a shortcut.
export function imeTextEvents(text, stickyMod = false) {
  const t = stripImeSentinel(text);
  if (!t) return { events: [], shortcut: '' };
  if (stickyMod && [...t].length === 1 && /^[\p{L}\p{N}\p{P}\p{S}]$/u.test(t)) return { events: [], shortcut: t.toLowerCase() };
  const events = [];
  t.split('\n').forEach((line, i) => {
    if (i) events.push({ kind: 'key', key: 'enter' });
    if (line) events.push({ kind: 'text', text: line });
  });
  return { events, shortcut: '' };
}

const SHORTCUT_KEYS = { Backspace: 'backspace', Enter: 'enter', Tab: 'tab', Escape: 'esc' };
const INPUT_KEYS = { deleteContentBackward: 'backspace', insertLineBreak: 'enter', insertParagraph: 'enter' };

export function createHiddenImeProxy({ isProxyActive = () => true, hasStickyMod = () => false, sendShortcutKey = () => {},
  sendInputEvents = () => {}, onComposingChange = () => {}, onBlurDismiss = () => {}, now = () => performance.now(),
  doc = globalThis.document } = {}) {
  const ta = doc.createElement('textarea');
  ta.className = 'ime-proxy';
  ta.setAttribute('aria-label', '手机输入法代理');
  ta.setAttribute('autocapitalize', 'off');
  ta.setAttribute('autocomplete', 'off');
  ta.setAttribute('autocorrect', 'off');
  ta.spellcheck = false;
  let composing = false;
  const marks = new Map();
  const reset = () => { ta.value = ZWSP; try { ta.setSelectionRange(1, 1); } catch { /* detached */ } };
  // The same keystroke reported by another event kind within 45 ms counts once.
  const once = (what, kindOfEvent) => {
    const t = now();
    const m = marks.get(what);
    if (m && m.kind !== kindOfEvent && t - m.at < 45) return false;
    marks.set(what, { at: t, kind: kindOfEvent });
    return true;
  };
  const key = (name, source) => { if (once(`key:${name}`, source)) sendShortcutKey(name); };
  const text = (value, source) => {
    const { events, shortcut } = imeTextEvents(value, hasStickyMod());
    if (shortcut) { if (once(`key:${shortcut}`, source)) sendShortcutKey(shortcut); return; }
    if (events.length && once(`text:${stripImeSentinel(value)}`, source)) sendInputEvents(events);
  };
  reset();
  ta.addEventListener('keydown', (e) => {
    if (!isProxyActive() || composing || e.isComposing) return;
    const name = SHORTCUT_KEYS[e.key];
    if (name) { e.preventDefault(); key(name, 'keydown'); reset(); }
  });
  ta.addEventListener('beforeinput', (e) => {
    if (!isProxyActive() || composing || e.isComposing) return;
    const name = INPUT_KEYS[e.inputType];
    if (name) { e.preventDefault(); key(name, 'beforeinput'); reset(); return; }
    if (e.inputType === 'insertText' && e.data) { e.preventDefault(); text(e.data, 'beforeinput'); reset(); }
  });
  ta.addEventListener('input', (e) => {
    if (!isProxyActive() || composing || e.isComposing) return;
    const v = ta.value;
    if (!v.includes(ZWSP)) key('backspace', 'input');
    else if (stripImeSentinel(v)) text(v, 'input');
    reset();
  });
  ta.addEventListener('compositionstart', () => { composing = true; onComposingChange(true); });
  ta.addEventListener('compositionend', (e) => {
    composing = false;
    onComposingChange(false);
    if (isProxyActive()) text(e.data || ta.value, 'compositionend');
    reset();
  });
  ta.addEventListener('blur', () => onBlurDismiss());
  return ta;
}
