// The channels of sequenced input: the peer link's "input:<kind>" channel,
// the signed input WebSocket, and the signed POST that always works. A
// channel that does not acknowledge a batch within 600 ms is closed and the
// batch goes by POST, so nothing is lost.
import { api, inputSocketURL } from '../core/net.js';
import { DEMO, device } from '../core/env.js';
import { StreamInput } from './remote_input_order.js';
import { bindDirectSharp } from './remote_sharp_transport.js';

export const CHANNEL_MAX_BYTES = 16 * 1024;
export const ACK_TIMEOUT_MS = 600;
export const SOCKET_OPEN_MS = 2500;

// One acknowledged channel over something with `send` and incoming messages.
export class AckChannel {
  constructor({ send, close, setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t) }) {
    this.sendRaw = send;
    this.closeRaw = close;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.ready = false;
    this.closed = false;
    this.waiting = new Map();
  }

  onMessage(text) {
    let msg;
    try { msg = JSON.parse(typeof text === 'string' ? text : new TextDecoder().decode(text)); } catch { return; }
    if (msg?.ready === true && !this.ready) { this.ready = true; return; }
    const w = this.waiting.get(msg?.inputSeq);
    if (!w) return;
    this.waiting.delete(msg.inputSeq);
    this.clearTimer(w.timer);
    if (msg.error) w.reject(Object.assign(new Error(String(msg.error)), { fromChannel: true }));
    else w.resolve(msg);
  }

  // Answers the acknowledgement, or throws `unanswered` after 600 ms (the
  // channel is closed then).
  request(body) {
    return new Promise((resolve, reject) => {
      const timer = this.setTimer(() => {
        this.waiting.delete(body.inputSeq);
        this.close();
        reject(Object.assign(new Error('unanswered'), { unanswered: true }));
      }, ACK_TIMEOUT_MS);
      this.waiting.set(body.inputSeq, { resolve, reject, timer });
      try { this.sendRaw(JSON.stringify(body)); } catch (e) { this.clearTimer(timer); this.waiting.delete(body.inputSeq); this.close(); reject(Object.assign(e, { unanswered: true })); }
    });
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.ready = false;
    for (const [, w] of this.waiting) { this.clearTimer(w.timer); w.reject(Object.assign(new Error('closed'), { unanswered: true })); }
    this.waiting.clear();
    try { this.closeRaw?.(); } catch { /* closed */ }
  }
}

const bytesOf = (s) => (typeof TextEncoder === 'function' ? new TextEncoder().encode(s).length : s.length * 3);

// Picks the channel for one body: peer, then socket, then POST.
export async function deliver(body, { peer, socket, post, move, signal }) {
  const text = JSON.stringify(body);
  if (bytesOf(text) <= CHANNEL_MAX_BYTES) {
    for (const ch of [peer, socket]) {
      if (!ch?.ready || ch.closed) continue;
      try {
        return await ch.request(body);
      } catch (e) {
        if (!e.unanswered) throw e;
      }
    }
  }
  return post(body, { move, signal });
}

export function createStreamInput(kind, slot, streamId, signal, { request = api } = {}) {
  const path = `/api/${kind}/input`;
  const post = (body, { move = false, signal: s } = {}) => request(path, body, slot, !move, s);
  let socket = null;
  let peerCh = null;
  const input = new StreamInput({
    streamId,
    plain: post,
    ordered: () => !!socket?.ready && !socket.closed,
    transport: (body, opts) => deliver(body, { peer: peerCh, socket, post, ...opts }),
  });
  const api_ = {
    submit: (body, target) => input.submit(body, target),
    enable: (s) => input.enable(s),
    reset: () => input.reset(),
    stream: input,
    socketReady: () => !!socket?.ready,
    // The stream is live: sequencing starts and the WebSocket opens.
    async connected() {
      input.start();
      if (socket && !socket.closed) return;
      if (DEMO || !device?.key || signal?.aborted) return;
      const url = await inputSocketURL(kind, slot).catch(() => null);
      if (!url || signal?.aborted) return;
      let ws;
      try { ws = new WebSocket(url); } catch { return; }
      const ch = new AckChannel({ send: (t) => ws.send(t), close: () => ws.close() });
      socket = ch;
      const openTimer = setTimeout(() => { if (!ch.ready) ch.close(); }, SOCKET_OPEN_MS);
      // The service sends nothing before the first batch: open is ready.
      ws.onopen = () => { clearTimeout(openTimer); if (!ch.closed) ch.ready = true; };
      ws.onmessage = (e) => ch.onMessage(e.data);
      ws.onclose = () => { clearTimeout(openTimer); ch.close(); if (socket === ch) socket = null; };
      ws.onerror = () => ch.close();
      signal?.addEventListener('abort', () => ch.close(), { once: true });
    },
    // Direct control on the peer link: input over its channel, still frames with it.
    attachPeer(peer, params = {}, s) {
      if (!peer?.subscribe) return;
      peerCh?.close();
      let ch = null;
      const handle = peer.subscribe(`input:${kind}`, { streamId, ...params }, (data) => ch.onMessage(data), () => ch.close());
      ch = new AckChannel({ send: (t) => { if (!handle.send(t)) throw new Error('closed'); }, close: () => handle.release() });
      // The link's channel is usable once open; a host may also say so first.
      const dc = handle.channel.dc;
      if (dc?.readyState === 'open') ch.ready = true;
      else dc?.addEventListener('open', () => { if (!ch.closed) ch.ready = true; }, { once: true });
      peerCh = ch;
      bindDirectSharp(kind, slot, peer, { streamId, profile: params.profile || '' }, s || signal);
      (s || signal)?.addEventListener('abort', () => ch.close(), { once: true });
    },
    close() { socket?.close(); peerCh?.close(); socket = null; peerCh = null; input.reset(); },
  };
  signal?.addEventListener('abort', () => api_.close(), { once: true });
  return api_;
}
