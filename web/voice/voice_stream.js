// Capture, resampling to 16 kHz 16-bit mono PCM, the WAV of the one-shot
// request, and the two live transports (WebSocket, else server-sent events
// with the audio posted in chunks).
import { api, voiceStreamURL } from '../core/net.js';
import { isAndroidShell, isMobileShell } from '../core/shell.js';
import {
  CHUNK_SAMPLES, FINAL_WAIT_MS, MAX_PENDING_CHUNKS, SSE_FLUSH_MS, SSE_MAX_POST, SSE_MAX_QUEUED, TARGET_RATE, vs,
} from './voice_state.js';

// ---- PCM ----

const to16 = (x) => { const c = x < -1 ? -1 : x > 1 ? 1 : x; return c < 0 ? Math.round(c * 32768) : Math.round(c * 32767); };

// Feeds float frames at `rate`; `onChunk` gets Uint8Array chunks of 1,600
// little-endian samples, and `flush` hands over the partial rest.
export function createPcmResampler(rate, onChunk) {
  const ratio = rate / TARGET_RATE;
  let buf = new Int16Array(CHUNK_SAMPLES);
  let fill = 0;
  let pos = 0; // the next output sample, in source samples from the current frame's start (-1: the sample before)
  let prev = 0;
  const put = (v) => {
    buf[fill++] = v;
    if (fill === CHUNK_SAMPLES) { onChunk(new Uint8Array(buf.buffer)); buf = new Int16Array(CHUNK_SAMPLES); fill = 0; }
  };
  return {
    push(frame) {
      if (!frame?.length) return;
      if (ratio === 1) { for (let i = 0; i < frame.length; i++) put(to16(frame[i])); return; }
      const last = frame.length - 1;
      while (pos < last) {
        const i = Math.floor(pos);
        const t = pos - i;
        const a = i < 0 ? prev : frame[i];
        put(to16(a + (frame[i + 1] - a) * t));
        pos += ratio;
      }
      pos -= frame.length;
      prev = frame[last];
    },
    flush() {
      if (fill) { onChunk(new Uint8Array(buf.buffer, 0, fill * 2).slice()); buf = new Int16Array(CHUNK_SAMPLES); fill = 0; }
    },
  };
}

// The whole recording resampled in one pass, as 16-bit bytes.
export function resampleAll(frames, rate) {
  const out = [];
  const r = createPcmResampler(rate, (c) => out.push(c));
  for (const f of frames) r.push(f);
  r.flush();
  return concatBytes(out);
}
export function concatBytes(parts) {
  const len = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(len);
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
}

export function wavBytes(pcm, rate = TARGET_RATE) {
  const out = new Uint8Array(44 + pcm.length);
  const v = new DataView(out.buffer);
  const str = (o, s) => { for (let i = 0; i < s.length; i++) out[o + i] = s.charCodeAt(i); };
  str(0, 'RIFF'); v.setUint32(4, 36 + pcm.length, true); str(8, 'WAVE');
  str(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
  str(36, 'data'); v.setUint32(40, pcm.length, true);
  out.set(pcm, 44);
  return out;
}
export function bytesToBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
export function base64ToBytes(b64) {
  const s = atob(String(b64 || ''));
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
export const encodeWavBase64 = (frames, rate) => bytesToBase64(wavBytes(resampleAll(frames, rate)));
export const encodePcm16WavBase64 = (chunks, rate = TARGET_RATE) => bytesToBase64(wavBytes(concatBytes(chunks), rate));

// ---- capture ----

let ctx = null;
let worklet = null;
let cap = null;

export function prepareAudioContext() {
  const AC = globalThis.AudioContext || globalThis.webkitAudioContext;
  if (!AC) return null;
  if (!ctx || ctx.state === 'closed') { ctx = new AC(); worklet = null; }
  return ctx;
}
// Created ahead of the first recording so the first words are not lost.
export async function warmAudioEngine() {
  const c = prepareAudioContext();
  if (!c) return;
  if (c.audioWorklet && !worklet) worklet = c.audioWorklet.addModule('/voice/voice-worklet.js').catch(() => { worklet = null; throw new Error('worklet'); });
  await worklet?.catch(() => {});
}

export function micErrorText(e) {
  const n = e?.name || '';
  if (n === 'NotAllowedError' || n === 'SecurityError' || n === 'PermissionDeniedError') return '未获得麦克风权限，请在系统设置中允许 Vesk 使用麦克风';
  if (n === 'NotFoundError' || n === 'DevicesNotFoundError' || n === 'OverconstrainedError') return '未检测到可用的麦克风设备';
  if (n === 'NotReadableError' || n === 'TrackStartError' || n === 'AbortError') return '麦克风正被其他应用占用，请稍后重试';
  return e?.message || '无法启动麦克风录音';
}

// Opens the microphone and calls `onFrame` (Float32Array) per frame;
// resolves the source rate.
export async function setupCaptureNode(onFrame) {
  const c = prepareAudioContext();
  const [stream] = await Promise.all([
    navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: false, noiseSuppression: true, autoGainControl: false, channelCount: 1 } }),
    c.resume().catch(() => {}),
    warmAudioEngine(),
  ]);
  const src = c.createMediaStreamSource(stream);
  const mute = c.createGain();
  mute.gain.value = 0;
  let node;
  if (worklet && globalThis.AudioWorkletNode) {
    node = new AudioWorkletNode(c, 'vesk-voice-capture');
    node.port.onmessage = (e) => onFrame(e.data);
  } else {
    node = c.createScriptProcessor(1024, 1, 1);
    node.onaudioprocess = (e) => onFrame(new Float32Array(e.inputBuffer.getChannelData(0)));
  }
  src.connect(node);
  node.connect(mute);
  mute.connect(c.destination);
  cap = { stream, src, node, mute };
  return c.sampleRate;
}
// Releases the microphone; `closeContext` on page hide.
export function cleanupAudio(closeContext = false) {
  if (cap) {
    try { cap.src.disconnect(); cap.node.disconnect(); cap.mute.disconnect(); } catch { /* already gone */ }
    if (cap.node.port) cap.node.port.onmessage = null;
    for (const t of cap.stream.getTracks()) t.stop();
    cap = null;
  }
  if (ctx && ctx.state !== 'closed') {
    if (closeContext) { ctx.close().catch(() => {}); ctx = null; worklet = null; } else ctx.suspend().catch(() => {});
  }
}

// ---- transports ----

export const randomStreamId = () => [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
const appScheme = () => isMobileShell() && !/^https?:$/.test(globalThis.location?.protocol || '');
const useSse = () => appScheme() || isAndroidShell() || typeof globalThis.WebSocket === 'undefined';

// A live stream for recording `seq` on `slot`; `on` gets {partial}, {final},
// {fallback}, {error}. The transport sits in `vs.transport`.
export async function openStream(slot, seq, context, on) {
  const t = { seq, kind: useSse() ? 'sse' : 'ws', id: randomStreamId(), queue: [], queued: 0, text: '', final: null, waiters: [], dead: false,
    readyWaiters: [] };
  vs.transport = t;
  vs.streamState = 'connecting';
  const mine = () => vs.transport === t && vs.seq === seq;
  const fallback = () => {
    if (!mine() || t.dead) return;
    if (t.text) { setState('closed'); settle({ text: t.text }); return; }
    setState('fallback');
    t.queue = [];
    settle({ fallback: true });
    on({ fallback: true });
  };
  const setState = (s) => { if (mine()) vs.streamState = s; };
  const settle = (r) => { if (t.final) return; t.final = r; t.readyWaiters = []; for (const w of t.waiters.splice(0)) w(r); };
  t.settle = settle;
  // What has to wait for the stream: the stop goes after the audio queued so far.
  t.whenReady = (fn) => { if (vs.streamState === 'ready') fn(); else if (!t.final) t.readyWaiters.push(fn); };
  // More audio before the stream is ready than may wait for it: the whole
  // recording goes as the one-shot request instead, nothing of it lost.
  const overflow = () => { fallback(); t.cancel?.(); };
  // Audio arrives before the transport exists (its address is still being asked).
  t.send = (bytes) => {
    if (t.queue.length >= MAX_PENDING_CHUNKS || t.queued + bytes.length > SSE_MAX_QUEUED) { overflow(); return; }
    t.queue.push(bytes);
    t.queued += bytes.length;
  };
  const onMessage = (m) => {
    if (!mine() || !m) return;
    if (m.type === 'ready') {
      if (t.final) return;
      setState('ready');
      t.flush();
      for (const fn of t.readyWaiters.splice(0)) fn();
      on({ ready: true });
      return;
    }
    if (m.type === 'partial') { t.text = String(m.text || ''); on({ partial: t.text }); return; }
    if (m.type === 'final') { t.text = String(m.text || ''); setState('closed'); settle({ text: t.text, autoSend: m.autoSend }); on({ final: t.text }); t.end(); return; }
    if (m.type === 'fallback') { fallback(); return; }
    if (m.type === 'error') { setState('error'); settle({ error: m.error || m.message || '语音识别失败' }); on({ error: m.error || m.message || '语音识别失败' }); t.end(); }
  };
  t.onMessage = onMessage;
  t.fail = fallback;
  const params = { ...context, id: t.id };
  try {
    const url = await voiceStreamURL(slot, params, t.kind);
    if (t.kind === 'ws') {
      if (!mine() || t.final) return t;
      const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}${url}`);
      ws.binaryType = 'arraybuffer';
      t.ws = ws;
      ws.onmessage = (e) => { if (typeof e.data === 'string') { try { onMessage(JSON.parse(e.data)); } catch { /* not ours */ } } };
      ws.onerror = () => fallback();
      ws.onclose = () => { if (!t.final) fallback(); };
      t.send = (bytes) => {
        if (vs.streamState === 'ready' && ws.readyState === 1) ws.send(bytes);
        else if (vs.streamState === 'connecting') { if (t.queue.length < MAX_PENDING_CHUNKS) t.queue.push(bytes); else overflow(); }
      };
      t.flush = () => { for (const b of t.queue.splice(0)) if (ws.readyState === 1) ws.send(b); };
      t.stop = () => { if (ws.readyState === 1) ws.send(JSON.stringify({ type: 'stop' })); };
      t.cancel = () => { t.dead = true; if (ws.readyState === 1) ws.send(JSON.stringify({ type: 'cancel' })); try { ws.close(); } catch { /* closed */ } };
      t.end = () => { t.dead = true; try { ws.close(); } catch { /* closed */ } };
    } else {
      if (!mine() || t.final) return t;
      const es = new EventSource(url);
      t.es = es;
      t.opened = false;
      es.onopen = () => { t.opened = true; };
      es.onmessage = (e) => { try { onMessage(JSON.parse(e.data)); } catch { /* not ours */ } };
      es.onerror = () => { if (!t.final) fallback(); es.close(); };
      let inFlight = null;
      let timer = 0;
      const post = async () => {
        timer = 0;
        if (inFlight || !t.queue.length || vs.streamState !== 'ready') return;
        const parts = [];
        let n = 0;
        while (t.queue.length && n + t.queue[0].length <= SSE_MAX_POST) { const b = t.queue.shift(); parts.push(b); n += b.length; }
        t.queued -= n;
        inFlight = api('/api/voice/stream/chunk', { id: t.id, audio: bytesToBase64(concatBytes(parts)) }, slot)
          .catch(() => fallback()).finally(() => { inFlight = null; });
        await inFlight;
        if (t.queue.length) schedule();
      };
      const schedule = () => { if (!timer) timer = setTimeout(post, SSE_FLUSH_MS); };
      t.send = (bytes) => {
        if (t.queued + bytes.length > SSE_MAX_QUEUED) { if (vs.streamState === 'connecting') overflow(); return; }
        t.queue.push(bytes);
        t.queued += bytes.length;
        if (vs.streamState === 'ready') schedule();
      };
      t.flush = schedule;
      t.stop = async () => {
        clearTimeout(timer);
        timer = 0;
        await inFlight;
        while (t.queue.length && !t.final && !t.dead && vs.transport === t && vs.streamState === 'ready') { await post(); }
        if (!t.final && !t.dead) api('/api/voice/stream/chunk', { id: t.id, finish: true }, slot).catch(() => fallback());
      };
      t.cancel = () => { t.dead = true; clearTimeout(timer); if (t.opened) api('/api/voice/stream/chunk', { id: t.id, cancel: true }, slot).catch(() => {}); es.close(); };
      t.end = () => { t.dead = true; clearTimeout(timer); es.close(); };
    }
  } catch {
    fallback();
  }
  return t;
}

export function sendPcmChunkToStream(bytes) {
  const t = vs.transport;
  if (!t || t.dead || !t.send || vs.streamState === 'fallback' || vs.streamState === 'error' || vs.streamState === 'closed') return;
  t.send(bytes);
}
export function closeStream(sendCancel = false) {
  const t = vs.transport;
  vs.transport = null;
  vs.streamState = 'none';
  if (!t) return;
  if (sendCancel) t.cancel?.(); else t.end?.();
}
// After stop (once the stream is ready): the final result, the live text on
// time-out, or fallback, also when the stream never became ready.
export function waitStreamFinal(t = vs.transport, ms = FINAL_WAIT_MS) {
  if (!t) return Promise.resolve({ fallback: true });
  if (t.final) return Promise.resolve(t.final);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(t.text ? { text: t.text } : { fallback: true }), ms);
    t.waiters.push((r) => { clearTimeout(timer); resolve(r); });
    // Not before the stream is ready: a stop ahead of the queued audio ends it empty.
    t.whenReady(() => { Promise.resolve(t.stop?.()).catch(() => {}); });
  });
}
