// Sound over the peer link, or over HTTP until the link is ready. Over the
// link each message is one VAUD packet, served to the player as a body.
import { currentPeer } from './remote_peer.js';

const be16 = (b, i) => (b[i] << 8) | b[i + 1];
const be32 = (b, i) => ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3];

// Tests one message of the sound channel: 'bad' ends the stream, 'drop'
// skips it, 'pass' hands it on. Duplicates within 500 ms are dropped.
export function vaudMessageVerdict(b, last, now) {
  if (b.length < 26 || be32(b, 0) !== 0x56415544 || b[4] !== 1 || b[10] > 88 || be16(b, 24) !== b.length - 26) return 'bad';
  const flags = b[5];
  if (flags & 0x40) return 'pass';
  if (flags & 0x80) return 'drop';
  const seq = be32(b, 12);
  if (last && ((seq - last.seq) | 0) <= 0 && now - last.at < 500) return 'drop';
  return 'pass';
}

function peerBody(peer, url, signal) {
  const q = new URL(url, 'http://x').searchParams;
  let handle = null;
  let last = null;
  let quiet = 0;
  const stream = new ReadableStream({
    start(ctl) {
      const end = (err) => { clearInterval(quiet); handle?.release(); try { err ? ctl.error(err) : ctl.close(); } catch { /* closed */ } };
      let lastAt = performance.now();
      // The host reads the display id as text, as in the address.
      handle = peer.subscribe('audio:computer', { streamId: q.get('streamId') || '', displayId: q.get('displayId') || '' }, (data) => {
        const b = new Uint8Array(data);
        const now = performance.now();
        lastAt = now;
        const v = vaudMessageVerdict(b, last, now);
        if (v === 'bad') { end(new Error('音频数据异常')); return; }
        if (v === 'drop') return;
        if (!(b[5] & 0x40)) last = { seq: be32(b, 12), at: now };
        if ((ctl.desiredSize ?? 1) <= 0) return;
        ctl.enqueue(b);
      }, () => end());
      quiet = setInterval(() => { if (performance.now() - lastAt > 1200) end(new Error('声音直连中断')); }, 300);
      signal?.addEventListener('abort', () => end(), { once: true });
    },
    cancel() { clearInterval(quiet); handle?.release(); },
  }, { highWaterMark: 3, size() { return 1; } });
  return { status: 200, ok: true, body: stream };
}

// The transport of one sound request.
export async function remoteAudioStream(slot, url, signal, httpOnly = false) {
  const peer = httpOnly ? null : currentPeer(slot);
  if (peer?.ready) return { response: peerBody(peer, url, signal), direct: true };
  const res = await fetch(url, { signal, credentials: 'same-origin', cache: 'no-store' });
  let switched = false;
  const tr = { response: res, direct: false, switched: () => switched };
  if (peer && !peer.aborted) {
    tr.upgrade = (reader) => {
      peer.readyPromise.then((ok) => {
        if (!ok || signal?.aborted) return;
        switched = true;
        reader.cancel().catch(() => {});
      });
    };
  }
  return tr;
}
