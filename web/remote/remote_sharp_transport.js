// Still frames over the peer link, one request at a time: a JSON head, then
// the picture in messages paced by `pull`. Null answers send the caller to HTTP.
const MAX_BYTES = 2560 * 1024;
const TYPES = new Set(['image/png', 'image/jpeg', 'image/webp']);
const channels = new Map();
const keyOf = (kind, slot) => `${kind}:${slot}`;

export function bindDirectSharp(kind, slot, session, params = {}, signal) {
  const key = keyOf(kind, slot);
  channels.get(key)?.close();
  const ch = { kind, slot, session, params, handle: null, ready: null, busy: null, profile: params.profile || '', close: () => {} };
  ch.close = () => {
    ch.handle?.release();
    ch.handle = null;
    ch.busy?.finish(null);
    if (channels.get(key) === ch) channels.delete(key);
  };
  channels.set(key, ch);
  signal?.addEventListener('abort', () => ch.close(), { once: true });
  return ch;
}

function open(ch) {
  if (ch.handle) return ch.ready;
  let markReady;
  ch.ready = new Promise((r) => { markReady = r; });
  ch.handle = ch.session.subscribe(`sharp:${ch.kind}`, ch.params, (data) => {
    if (typeof data === 'string' || !ch.gotReady) {
      let msg = null;
      try { msg = JSON.parse(typeof data === 'string' ? data : new TextDecoder().decode(data)); } catch { msg = null; }
      if (!ch.gotReady) { if (msg?.ready) { ch.gotReady = true; markReady(true); } return; }
      ch.busy?.head(msg);
      return;
    }
    ch.busy?.part(new Uint8Array(data));
  }, () => { markReady(false); ch.close(); });
  return ch.ready;
}

export async function directSharpFrame(kind, slot, { target, etag = '', signal, profile = '' } = {}) {
  const ch = channels.get(keyOf(kind, slot));
  if (!ch || ch.busy || (profile && ch.profile && profile !== ch.profile)) return null;
  return new Promise((resolve) => {
    let head = null;
    const parts = [];
    let got = 0;
    let n = 0;
    // The limit counts the wait for the host's `ready` too: a host that never
    // says it sends the caller to HTTP instead of holding it.
    const timer = setTimeout(() => { ch.close(); }, 4500);
    const req = {
      finish(v) { clearTimeout(timer); if (ch.busy === req) ch.busy = null; resolve(v); },
      head(msg) {
        if (head || !msg || typeof msg.status !== 'number') { ch.close(); return; }
        if (msg.status === 304 || msg.status === 204) { req.finish({ status: msg.status, etag: msg.etag || etag }); return; }
        if (msg.status !== 200 || !(msg.size > 0) || msg.size > MAX_BYTES || !TYPES.has(msg.type)) { ch.close(); return; }
        head = msg;
      },
      part(b) {
        if (!head) { ch.close(); return; }
        got += b.length;
        if (got > head.size) { ch.close(); return; }
        parts.push(b);
        if (++n % 8 === 0) ch.handle.control('pull');
        if (got === head.size) req.finish({ status: 200, blob: new Blob(parts, { type: head.type }), etag: head.etag || '', scopeKey: head.scope ?? '' });
      },
    };
    ch.busy = req;
    signal?.addEventListener('abort', () => req.finish({ status: 204 }), { once: true });
    open(ch).then((ok) => {
      if (ch.busy !== req) return;
      if (!ok || !ch.handle?.send(JSON.stringify({ target, etag }))) ch.close();
    });
  });
}
