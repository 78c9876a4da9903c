// The computer's still frame: fetched from the host's sharp-frame route for
// the display shown, its bytes counted as the view's traffic.
import { getRemoteQualityPreset } from './remote_v264.js';
import { fetchRemoteSharpFrame, RemoteSharpOverlay } from './remote_sharp.js';

let countBytes = null;
// The computer view hands in its traffic counter.
export function setComputerSharpTraffic(fn) { countBytes = fn; }

export async function fetchComputerSharpFrame({ slot, displayId = 0, etag = '', signal, profile = '', fetchImpl } = {}) {
  const q = new URLSearchParams();
  if (displayId) q.set('displayId', String(displayId));
  q.set('preset', getRemoteQualityPreset());
  const r = await fetchRemoteSharpFrame({ url: `/h/${slot}/api/computer/sharp-frame?${q}`, slot, kind: 'computer',
    target: displayId, profile, scopeHeader: 'X-Vesk-Display', etag, signal, fetchImpl });
  if (r.blob) countBytes?.(r.blob.size);
  return r;
}

export class ComputerSharpOverlay extends RemoteSharpOverlay {
  constructor(options = {}) {
    super({ fetchFrame: (req) => fetchComputerSharpFrame(req), ...options });
  }
}
