// The hosts of the group as far as the request client needs them: the slot of
// the host that served the page, each host's boot id, and the hosts that no
// longer accept this device. The full host list and its live streams build on
// this.
import { emit, provideAll } from './bus.js';

const entries = new Map();
let root = 1;

export function entry(slot) {
  let e = entries.get(slot);
  if (!e) entries.set(slot, (e = { slot, boot: '', up: false, denied: false, overview: null }));
  return e;
}
export const get = (slot) => entry(slot ?? root);
export const rootSlot = () => root;
export function setRootSlot(slot) { if (Number.isInteger(slot) && slot > 0) root = slot; }
export function deny(slot) {
  const e = entry(slot);
  if (e.denied) return;
  e.denied = true;
  emit('host:denied', { slot });
}
export const all = () => [...entries.values()];

provideAll({ 'hosts.get': get, 'hosts.rootSlot': rootSlot, 'hosts.deny': deny });
