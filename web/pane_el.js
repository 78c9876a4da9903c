// A named part of a session pane: the pane's collected `data-ref` parts when
// the split layout made it, else the first pane's element of that id.
import { $ } from './ui.js';
import { getActivePaneState, panes } from './state.js';

export function paneEl(pane, name) {
  const p = pane || getActivePaneState();
  return p.refs?.[name] || (p.paneId === 'main' ? $(name) : null);
}

// The pane whose DOM holds `node`.
export function paneOf(node) {
  for (const p of panes.values()) {
    const root = p.refs?.root || (p.paneId === 'main' ? $('main') : null);
    if (root && root.contains(node)) return p;
  }
  return getActivePaneState();
}

export const panesShowing = (sid) => [...panes.values()].filter((p) => p.current === sid);
