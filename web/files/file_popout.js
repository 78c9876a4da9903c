// File windows: one file's preview in a window of its own, one window per
// file, found again across this browser's windows.
import { storeGet, storeSet } from '../ui/ui.js';
import { buildFilePopoutUrl, filePopoutKey, LIMIT_TEXT, newFilePopId, parseFilePopoutParams, POPOUT_LIMIT, resolveFilePopoutWindowSize } from './files_core.js';
import { createWindowRegistry } from './window_registry.js';

const TARGET_KEY = 'vesk.fileOpenTarget';
export const getFileOpenTarget = () => (storeGet(TARGET_KEY) === 'window' ? 'window' : 'pane');
export const setFileOpenTarget = (v) => storeSet(TARGET_KEY, v === 'window' ? 'window' : 'pane');

export const filePopoutParams = () => (typeof location === 'undefined' ? null : parseFilePopoutParams(location.search));

const KIND = { channel: 'vesk.filePopout', focusType: 'focus-file', sizeKey: 'vesk.filePopout.size', minSize: { w: 420, h: 400 },
  limit: POPOUT_LIMIT, limitText: LIMIT_TEXT };
let registry = null;
const reg = () => (registry ||= createWindowRegistry(KIND, (() => {
  const p = filePopoutParams();
  return p ? { id: p.popId, key: filePopoutKey(p) } : null;
})()));

export const wireFilePopoutRegistry = () => reg().wire();
export const cleanupFilePopoutRegistry = () => reg().cleanup();
export const fileWindows = () => reg().book;
// This file window went on to another file (a link followed, a step back).
export const announceFileWindow = (target) => reg().rekey(filePopoutKey(target));

// target: {path, name, sid, slot, rootKind, rootId, rel}
export function openFileInNewWindow(target, onOpened) {
  return reg().open({ key: filePopoutKey(target), makeId: newFilePopId,
    url: (popid) => buildFilePopoutUrl({ ...target, popid }, location.pathname), size: resolveFilePopoutWindowSize, onOpened });
}
