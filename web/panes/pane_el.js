// A named part of a session pane (its `data-ref` parts), for the pane's state.
import { $ } from '../ui/ui.js';
import { getPaneInstance, paneFromElement } from './pane_dom.js';
import { getActivePaneState, panes } from '../core/state.js';

export function paneEl(pane, name) {
  const p = pane || getActivePaneState();
  const inst = getPaneInstance(p.paneId);
  if (inst) return inst.refs[name === 'main' ? 'root' : name] || null;
  return p.paneId === 'main' ? $(name) : null;
}

// The pane state whose DOM holds `node`.
export const paneOf = (node) => paneFromElement(node)?.state || getActivePaneState();

export const panesShowing = (sid) => [...panes.values()].filter((p) => p.current === sid);
