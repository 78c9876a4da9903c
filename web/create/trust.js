// Sessions that wait for a folder-trust answer, listed by each host.
import * as hosts from '../hosts/hosts.js';
import { trustKey } from '../core/state.js';

export function trustList() {
  const out = [];
  for (const e of hosts.authed()) for (const t of e.overview?.trust || []) out.push({ ...t, host: e.slot, key: trustKey(e.slot, t.pid) });
  return out;
}
export const trustOf = (key) => trustList().find((t) => t.key === key) || null;
