// Where the page runs: demo mode and this device's key record.
export const DEMO = (() => {
  try { return new URLSearchParams(location.search).has('demo'); } catch { return false; }
})();

// The key record {id, key, publicKey}, or null; an empty object in demo mode.
export let device = null;

export function setDevice(d) { device = d; }
