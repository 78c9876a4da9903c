// One WebRTC peer session per host: the page offers, the host answers, and
// labelled data channels (all negotiated in advance) carry video, sound,
// files, input and still frames. Everything here is an accelerator: a failure
// ends the session and the callers stay on HTTP.
import { on } from '../core/bus.js';
import { api } from '../core/net.js';
import { onClientNetworkChange } from '../core/shell.js';
import { prepareVideoTracks } from './remote_video_track.js';

export const MAX_CHANNEL_ID = 1023;
const IDLE_MS = 6000;
const FILE_GRACE_MS = 4500;

const CHANNEL_OPTIONS = {
  video: { ordered: false, maxRetransmits: 0 },
  audio: { ordered: false, maxRetransmits: 0 },
  file: { ordered: true },
  input: { ordered: true },
  sharp: { ordered: true },
};
export const channelOptions = (label) => CHANNEL_OPTIONS[String(label).split(':')[0]] || { ordered: true };

const sessions = new Map();
const draining = new Set();
let preferHevc = () => false;
// The video module says whether the page prefers HEVC (it probes the
// decoder): a flag, or a promise of one.
export function setHevcPreference(fn) { preferHevc = fn; }

export const hasWebRTC = () => typeof globalThis.RTCPeerConnection === 'function';

const randomClientId = () => {
  const a = new Uint32Array(4);
  globalThis.crypto.getRandomValues(a);
  return [...a].join('-');
};

// The attempts a session makes, best first.
export function attemptPlan({ tracks, hevc }) {
  if (tracks > 0 && hevc) return [{ tracks, hevc: true }, { tracks, hevc: false }, { tracks: 0, hevc: false }];
  if (tracks > 0) return [{ tracks, hevc: false }, { tracks: 0, hevc: false }];
  return [{ tracks: 0, hevc: false }];
}

// Only an attempt that offered tracks and failed without a status or with 400 is retried.
export const retryNextPlan = (attempt, err, session) =>
  attempt.tracks > 0 && !session.ready && !session.aborted && (!err?.status || err.status === 400);

export class PeerSession {
  constructor(slot, request = api, { makeConnection, setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t) } = {}) {
    this.slot = slot;
    this.request = request;
    this.makeConnection = makeConnection || ((cfg) => new RTCPeerConnection(cfg));
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.channels = new Set();
    this.nextId = 1;
    this.aborted = false;
    this.ready = false;
    this.orderedMoves = false;
    this.directControl = false;
    this.pc = null;
    this.ctrl = null;
    this.tracks = [];
    this.heartbeat = 0;
    this.coolUntil = 0;
    let resolveReady;
    this.readyPromise = new Promise((r) => { resolveReady = r; });
    this.resolveReady = resolveReady;
    this.idle = this.setTimer(() => { if (!(this.ready && this.channels.size)) this.close(); }, IDLE_MS);
    // The host's answer about the link (directHttp and the rest), or {} when it never came.
    let resolveConfigured;
    this.configured = new Promise((r) => { resolveConfigured = r; });
    this.resolveConfigured = resolveConfigured;
    this.config = this.connect().catch(() => this.close()).finally(() => this.resolveConfigured(this.cfg || {}));
  }

  isClosed() { return this.aborted; }

  async connect() {
    const cfg = await this.request('/api/remote/p2p/config', undefined, this.slot);
    if (this.aborted) return;
    this.cfg = cfg || {};
    this.resolveConfigured(this.cfg);
    if (this.cfg.directHttp) { this.close(); return; }
    const tracks = Math.min(2, Number(this.cfg.h264Tracks) || 0);
    const hevc = tracks > 0 && !!(await Promise.resolve(preferHevc()).catch(() => false));
    if (this.aborted) return;
    const plan = attemptPlan({ tracks, hevc });
    for (const attempt of plan) {
      try {
        await this.attempt(attempt);
        return;
      } catch (e) {
        this.pc?.close();
        this.pc = null;
        if (!retryNextPlan(attempt, e, this)) throw e;
      }
    }
  }

  async attempt({ tracks, hevc }) {
    const urls = Array.isArray(this.cfg.urls) ? this.cfg.urls : [];
    const pc = this.makeConnection({ iceServers: urls.length ? [{ urls }] : [] });
    this.pc = pc;
    if (tracks) prepareVideoTracks(pc, { count: tracks, hevc, flexFEC: !!this.cfg.flexFEC });
    const ctrl = pc.createDataChannel('ctrl', { negotiated: true, id: 0, ordered: true });
    ctrl.binaryType = 'arraybuffer';
    this.ctrl = ctrl;
    ctrl.onopen = () => this.onCtrlOpen();
    ctrl.onclose = () => this.close();
    ctrl.onerror = () => this.close();
    ctrl.onmessage = (e) => this.onCtrlMessage(e.data);
    pc.onconnectionstatechange = () => {
      if (['failed', 'disconnected', 'closed'].includes(pc.connectionState)) this.close();
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    await gatherCandidates(pc, this.setTimer, this.clearTimer);
    if (this.aborted) throw new Error('closed');
    const answer = await this.request('/api/remote/p2p/offer', { clientId: randomClientId(), sdp: pc.localDescription.sdp }, this.slot);
    if (this.aborted) throw new Error('closed');
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    this.orderedMoves = !!answer.orderedMoves;
    this.directControl = !!answer.directControl;
  }

  onCtrlOpen() {
    if (this.aborted) return;
    this.tracks = (this.pc.getTransceivers?.() || []).filter((t) => t.currentDirection === 'recvonly' && t.mid)
      .map((t) => ({ transceiver: t, mid: t.mid, used: false }));
    this.ready = true;
    this.resolveReady(true);
    this.heartbeat = setInterval(() => this.ping(), 300);
    for (const ch of this.channels) if (!ch.id && !ch.opening) this.openChannel(ch);
  }

  ping() {
    const painted = {};
    let any = false;
    for (const ch of this.channels) {
      const ts = ch.player?.lastPaintedRtp;
      if (ch.id && ts !== undefined && ts !== null) { painted[ch.id] = ts; any = true; }
    }
    this.sendCtrl(any ? { op: 'ping', painted } : { op: 'ping' });
  }

  onCtrlMessage() { /* the host's control messages carry nothing the page acts on yet */ }

  sendCtrl(msg) {
    if (this.ctrl?.readyState !== 'open') return false;
    try { this.ctrl.send(JSON.stringify(msg)); return true; } catch { return false; }
  }

  subscribe(label, params = {}, onData, onClose, available, onTrack) {
    const ch = { label, params: { ...params }, available, onData, onTrack, onClose, ended: false, id: 0, dc: null, peer: this, player: null };
    ch.end = () => this.endChannel(ch);
    this.channels.add(ch);
    if (this.ready) this.openChannel(ch);
    const handle = {
      channel: ch,
      release: () => ch.end(),
      send: (text) => { if (ch.dc?.readyState === 'open') { ch.dc.send(text); return true; } return false; },
      control: (op, fields = {}) => this.sendCtrl({ op, id: ch.id, ...fields }),
      directPeer: () => (this.directControl ? this : null),
      get orderedMoves() { return ch.peer.orderedMoves; },
      get peer() { return ch.peer; },
    };
    return handle;
  }

  async openChannel(ch) {
    ch.opening = true;
    if (ch.onTrack && ch.available) {
      try { await ch.available; } catch { ch.end(); return; }
      if (ch.ended || this.aborted) return;
      const free = this.tracks.find((t) => !t.used);
      if (!free && this.tracks.length) {
        // No track left here: move the channel to a fresh session.
        this.channels.delete(ch);
        this.retire();
        const next = peerFor(this.slot, this.request);
        if (!next) { ch.end(); return; }
        ch.peer = next;
        ch.opening = false;
        next.channels.add(ch);
        if (next.ready) next.openChannel(ch);
        return;
      }
      if (free) {
        free.used = true;
        ch.track = free;
        ch.params.videoMid = free.mid;
      }
    }
    if (this.nextId > MAX_CHANNEL_ID) { ch.end(); return; }
    const id = this.nextId++;
    ch.id = id;
    const dc = this.pc.createDataChannel(ch.label, { negotiated: true, id, ...channelOptions(ch.label) });
    dc.binaryType = 'arraybuffer';
    ch.dc = dc;
    dc.onmessage = (e) => {
      if (ch.ended) return;
      try { ch.onData?.(e.data, ch); } catch { ch.end(); }
    };
    dc.onclose = () => ch.end();
    dc.onerror = () => ch.end();
    if (ch.track && ch.onTrack) {
      try { ch.player = ch.onTrack(ch.track.transceiver.receiver.track, ch) || null; } catch { ch.player = null; }
    }
    this.sendCtrl({ op: 'subscribe', id, label: ch.label, ...ch.params });
  }

  endChannel(ch) {
    if (ch.ended) return;
    ch.ended = true;
    const peer = ch.peer;
    peer.channels.delete(ch);
    if (ch.id) peer.sendCtrl({ op: 'unsubscribe', id: ch.id });
    try { ch.dc?.close(); } catch { /* closed */ }
    try { ch.player?.stop?.(); } catch { /* stopped */ }
    if (ch.track) ch.track.used = false;
    try { ch.onClose?.(); } catch { /* the subscriber's fault */ }
    if (!peer.channels.size && !peer.aborted) {
      if (ch.label === 'file' && !draining.has(peer)) {
        peer.clearTimer(peer.idle);
        peer.idle = peer.setTimer(() => { if (!peer.channels.size) peer.close(); }, FILE_GRACE_MS);
      } else {
        peer.close();
      }
    }
  }

  // Taken out of the map: kept while it carries channels, else closed.
  retire() {
    if (sessions.get(this.slot) === this) sessions.delete(this.slot);
    if (this.channels.size) draining.add(this);
    else this.close();
  }

  close() {
    if (this.aborted) return;
    this.aborted = true;
    this.ready = false;
    this.resolveReady(false);
    this.clearTimer(this.idle);
    clearInterval(this.heartbeat);
    for (const ch of [...this.channels]) ch.end();
    try { this.pc?.close(); } catch { /* closed */ }
    if (sessions.get(this.slot) === this) sessions.delete(this.slot);
    draining.delete(this);
  }
}

// Waits for ICE gathering at most 500 ms: done at a server-reflexive
// candidate, 350 ms after the first host candidate, or when complete.
function gatherCandidates(pc, setTimer, clearTimer) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') { resolve(); return; }
    let hostTimer = 0;
    const done = () => { clearTimer(all); clearTimer(hostTimer); pc.removeEventListener?.('icecandidate', onCand); resolve(); };
    const all = setTimer(done, 500);
    const onCand = (e) => {
      if (!e.candidate) { done(); return; }
      const c = e.candidate.candidate || '';
      if (/ typ srflx/.test(c)) done();
      else if (/ typ host/.test(c) && !hostTimer) hostTimer = setTimer(done, 350);
    };
    pc.addEventListener?.('icecandidate', onCand);
  });
}

// The host's peer session, made when there is none or the old one failed.
export function peerFor(slot, request = api, options) {
  if (!hasWebRTC() && !options?.makeConnection) return null;
  const s = sessions.get(slot);
  if (s && !s.aborted && !['failed', 'disconnected', 'closed'].includes(s.pc?.connectionState)) return s;
  if (s) s.close();
  const made = new PeerSession(slot, request, options);
  if (!made.aborted) sessions.set(slot, made);
  return made;
}

export const currentPeer = (slot) => sessions.get(slot) || null;

const REMOTE_LABELS = new Set(['video:computer', 'video:browser', 'audio:computer', 'file']);
export function subscribeRemoteChannel(slot, label, params, onData, onClose, request = api, available) {
  if (!REMOTE_LABELS.has(label)) throw new Error('该连接尚未启用');
  const peer = peerFor(slot, request);
  if (!peer) return null;
  return peer.subscribe(label, params, onData, onClose, available);
}

export function disposeRemotePeers(slot) {
  for (const s of [...sessions.values(), ...draining]) if (slot === undefined || s.slot === slot) s.close();
}

// A host that went away, refused this device or started afresh takes its
// peer sessions with it, and so do a lost network and a page going away:
// the next stream offers a new link.
const slotOf = (d) => d?.slot ?? d?.host?.slot;
for (const ev of ['host:dropped', 'host:denied', 'host:offline']) on(ev, (d) => { if (slotOf(d) !== undefined) disposeRemotePeers(slotOf(d)); });
on('host:overview', (d) => { if (d?.rebooted && slotOf(d) !== undefined) disposeRemotePeers(slotOf(d)); });
// The network state joins the browser's word with a phone shell's, whose
// web view may never fire its own offline event.
onClientNetworkChange((online) => { if (!online) disposeRemotePeers(); });
if (typeof window !== 'undefined') window.addEventListener('pagehide', () => disposeRemotePeers());
