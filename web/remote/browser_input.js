// The browser view's input: the shared pointer and key machinery under the
// names the browser stage uses, and its input queue's rules as functions.
export {
  RemoteViewport as BrowserViewport, RemoteMouse as BrowserMouse, RemoteTouch as BrowserTouch,
  remoteShortcuts as browserShortcuts, keyNameToCDPEvents, shortcutToCDPEvents, MOD_ALT, MOD_CTRL, MOD_META, MOD_SHIFT,
} from './remote_input.js';

export const BATCH_MAX = 48;
export const PACE_MS = 8;
const CONTINUOUS = new Set(['mouseMoved', 'touchMove', 'mouseWheel']);

// Adds one event to the pending list, merging it into the one before where
// the service would see the same thing.
export function coalesceBrowserEvent(list, ev, { desktop = false } = {}) {
  const e = { ...ev };
  if (desktop && e.kind === 'mouseReleased' && e.button === 'left' && e.probeFocus === undefined) e.probeFocus = false;
  const last = list[list.length - 1];
  if (e.kind === 'touchMove' && last?.kind === 'touchMove' && last.touchId === e.touchId &&
      last.normalized === e.normalized && (last.modifiers || 0) === (e.modifiers || 0)) {
    list[list.length - 1] = e;
    return list;
  }
  if (e.kind === 'mouseWheel') {
    while (list.length && list[list.length - 1].kind === 'mouseMoved' && !list[list.length - 1].buttons) list.pop();
    const prev = list[list.length - 1];
    if (prev?.kind === 'mouseWheel') {
      list[list.length - 1] = { ...e, deltaX: (prev.deltaX || 0) + (e.deltaX || 0), deltaY: (prev.deltaY || 0) + (e.deltaY || 0) };
      return list;
    }
  }
  if (e.kind === 'mouseMoved' && last?.kind === 'mouseMoved' && (last.buttons || 0) === (e.buttons || 0)) {
    list[list.length - 1] = e;
    return list;
  }
  list.push(e);
  return list;
}

// How long the queue waits before sending: continuous input is paced at 8 ms,
// anything else leaves at once.
export function browserBatchDelay(list, sinceLastSend) {
  if (!list.length) return -1;
  if (list.every((e) => CONTINUOUS.has(e.kind))) return Math.max(0, PACE_MS - sinceLastSend);
  return 0;
}

export const takeBrowserBatch = (list) => list.splice(0, BATCH_MAX);

// Any event other than a bare move ends the still frame.
export const endsStillFrame = (ev) => !(ev.kind === 'mouseMoved' && !ev.buttons);

// A left release, a focus-probing touch end or Enter may show the extension hint.
export const mayShowExtensionHint = (ev) =>
  (ev.kind === 'mouseReleased' && ev.button === 'left') || (ev.kind === 'touchEnd' && ev.probeFocus) ||
  ((ev.kind === 'keyDown' || ev.kind === 'rawKeyDown') && ev.key === 'Enter');

// Whether an answer's `editable` opens or closes the phone keyboard.
export function keyboardFromAnswer(editable, { armedAt = 0, now = Date.now(), gesture = false, openedByTap = false } = {}) {
  if (editable === true && armedAt && now - armedAt <= 1800 && !gesture) return 'open';
  if (editable === false && openedByTap) return 'close';
  return '';
}
