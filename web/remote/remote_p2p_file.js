// File downloads over the peer link: a JSON head, then the body in
// messages, paced by `pull`. A broken transfer continues over HTTP from the
// bytes already read; any earlier failure cools the link down for files.
import { currentPeer } from './remote_peer.js';

const FILE_URL = /^\/h\/(\d+)\/file\/([A-Za-z0-9_-]{24})(?:\?(.*))?$/;
const COOL_MS = 15000;
const QUIET_MS = 1800;
const MAX_FILE_CHANNELS = 3;

// The slot, ticket and variant of a file address that may go over the link.
export function parseFileUrl(url) {
  const m = FILE_URL.exec(String(url));
  if (!m) return null;
  const q = new URLSearchParams(m[3] || '');
  const variant = ['download', 'thumb', 'preview'].find((v) => q.get(v) === '1') || '';
  return { slot: Number(m[1]), ticket: m[2], variant };
}

const fileChannels = (peer) => [...peer.channels].filter((c) => c.label === 'file').length;

export function peerForFile(slot, now = Date.now()) {
  const peer = currentPeer(slot);
  if (!peer?.ready || peer.aborted || (peer.coolUntil || 0) > now || fileChannels(peer) >= MAX_FILE_CHANNELS) return null;
  return peer;
}
const coolDown = (peer) => { peer.coolUntil = Date.now() + COOL_MS; };

// One transfer: resolves the head {status, headers} and a body stream.
function transfer(peer, info, range, signal) {
  return new Promise((resolve, reject) => {
    let head = null;
    let remaining = 0;
    let count = 0;
    let ctl = null;
    let quiet = 0;
    let handle = null;
    let done = false;
    const fail = (why) => {
      if (done) return;
      done = true;
      clearTimeout(quiet);
      handle?.release();
      const e = why instanceof Error ? why : new Error(why);
      // Before the head the caller still waits for the transfer itself.
      if (!head) { reject(e); return; }
      try { ctl.error(e); } catch { /* closed */ }
    };
    const arm = () => { clearTimeout(quiet); quiet = setTimeout(() => fail('文件直连中断'), QUIET_MS); };
    const body = new ReadableStream({
      start(c) { ctl = c; },
      pull() { if (count && count % 8 === 0) handle?.control('pull'); },
      cancel() { fail('已取消'); },
    }, { highWaterMark: 16 });
    const params = { ticket: info.ticket, variant: info.variant };
    if (range) params.range = range;
    arm();
    handle = peer.subscribe('file', params, (data) => {
      arm();
      if (!head) {
        let h;
        try { h = JSON.parse(typeof data === 'string' ? data : new TextDecoder().decode(data)); } catch { fail('文件直连中断'); return; }
        const len = Number(h?.headers?.['Content-Length'] ?? h?.headers?.['content-length']);
        if (![200, 206].includes(h?.status) || !Number.isInteger(len) || len < 0) { fail('文件直连中断'); return; }
        head = h;
        remaining = len;
        resolve({ head, body });
        if (!remaining) { done = true; clearTimeout(quiet); handle.release(); ctl.close(); }
        return;
      }
      const b = new Uint8Array(data);
      if (!b.length || b.length > 16384 || b.length > remaining) { fail('文件直连中断'); return; }
      remaining -= b.length;
      count++;
      ctl.enqueue(b);
      if (count % 8 === 0 && (ctl.desiredSize ?? 1) > 0) handle.control('pull');
      if (!remaining) { done = true; clearTimeout(quiet); handle.release(); ctl.close(); }
    }, () => { if (!done) fail('文件直连中断'); });
    // A caller that gives up frees the channel at once, not after the whole file.
    const aborted = () => fail(new DOMException('已取消', 'AbortError'));
    if (signal?.aborted) aborted();
    else signal?.addEventListener('abort', aborted, { once: true });
  });
}

const headerOf = (head, name) => {
  const hs = head.headers || {};
  const k = Object.keys(hs).find((x) => x.toLowerCase() === name.toLowerCase());
  return k ? String(hs[k]) : '';
};

// A fetch of a file address over the link where it can, else HTTP.
export async function fetchRemoteFile(url, init = {}) {
  const info = parseFileUrl(url);
  const peer = info && peerForFile(info.slot);
  const range = init.headers?.Range || init.headers?.range || '';
  if (!peer) return fetch(url, init);
  let t;
  try {
    t = await transfer(peer, info, range, init.signal);
  } catch (e) {
    if (init.signal?.aborted) throw e;
    coolDown(peer);
    return fetch(url, init);
  }
  const headers = new Headers(t.head.headers || {});
  const etag = headerOf(t.head, 'ETag');
  const total = Number(headerOf(t.head, 'Content-Length'));
  if (t.head.status !== 200 || range || !etag) {
    // Without an ETag nothing can resume: a break before the whole body starts over on HTTP.
    let blob;
    try {
      blob = await new Response(t.body).blob();
    } catch (e) {
      if (init.signal?.aborted) throw e;
      coolDown(peer);
      return fetch(url, init);
    }
    return new Response(blob, { status: t.head.status, headers });
  }
  // A full reply that breaks mid-way continues once over HTTP from where it stopped.
  let read = 0;
  const src = t.body.getReader();
  const body = new ReadableStream({
    async pull(c) {
      try {
        const step = await src.read();
        if (step.done) { c.close(); return; }
        read += step.value.length;
        c.enqueue(step.value);
      } catch (e) {
        if (init.signal?.aborted) { c.error(e); return; }
        coolDown(peer);
        const res = await fetch(url, { ...init, headers: { ...(init.headers || {}), Range: `bytes=${read}-`, 'If-Range': etag } });
        const want = `bytes ${read}-${total - 1}/${total}`;
        if (res.status !== 206 || res.headers.get('ETag') !== etag || res.headers.get('Content-Range') !== want) {
          c.error(new Error('文件直连中断'));
          return;
        }
        const rest = res.body.getReader();
        for (;;) {
          const s = await rest.read();
          if (s.done) break;
          c.enqueue(s.value);
        }
        c.close();
      }
    },
  });
  return new Response(body, { status: 200, headers });
}

const ASSET_TYPES = /^(audio\/|video\/|image\/(png|jpeg|gif|webp)$)/;
const bound = new WeakMap();

// Gives a media element the file through the link as an object URL, or the
// HTTP address when the link cannot serve it quickly.
export function bindRemoteAsset(el, url) {
  releaseRemoteAsset(el);
  const info = parseFileUrl(url);
  const peer = info && peerForFile(info.slot);
  if (!peer) { el.src = url; return; }
  const ac = new AbortController();
  const rec = { ac, objectUrl: '' };
  bound.set(el, rec);
  const useHttp = () => { if (bound.get(el) === rec) { ac.abort(); el.src = url; } };
  const slow = setTimeout(() => { coolDown(peer); useHttp(); }, 1500);
  el.addEventListener('error', () => { if (rec.objectUrl && el.src === rec.objectUrl) useHttp(); }, { once: true });
  transfer(peer, info, '', ac.signal).then(async (t) => {
    // The head answers in time: a large file may take longer to come whole.
    clearTimeout(slow);
    const blob = await new Response(t.body).blob();
    if (bound.get(el) !== rec || ac.signal.aborted) return;
    const type = blob.type || headerOf(t.head, 'Content-Type');
    if (!ASSET_TYPES.test(type.split(';')[0].trim())) { useHttp(); return; }
    rec.objectUrl = URL.createObjectURL(type && !blob.type ? new Blob([blob], { type }) : blob);
    el.src = rec.objectUrl;
  }).catch(() => {
    clearTimeout(slow);
    if (ac.signal.aborted) return;
    coolDown(peer);
    useHttp();
  });
}

export function releaseRemoteAsset(el) {
  const rec = bound.get(el);
  if (!rec) return;
  bound.delete(el);
  rec.ac.abort();
  if (rec.objectUrl) URL.revokeObjectURL(rec.objectUrl);
}

export const directFileReady = (url) => { const i = parseFileUrl(url); return !!(i && peerForFile(i.slot)); };
