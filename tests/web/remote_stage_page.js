// The remote stage's test page: the shared remote modules wired to one
// canvas, driven by remote_stage.test.mjs through `window.stage`. Served by
// the test's own route beside the page, so it is never part of the web tree.
import { setDevice } from '/core/env.js';
import * as keys from '/core/keys.js';
import { api } from '/core/net.js';
import * as hosts from '/hosts/hosts.js';
import { RemoteAudioPlayer } from '/remote/remote_audio.js';
import { createStreamInput } from '/remote/remote_input_transport.js';
import { createHiddenImeProxy } from '/remote/computer_kb_watch.js';
import { disposeRemotePeers } from '/remote/remote_peer.js';
import { pumpRemoteStream } from '/remote/remote_p2p.js';
import { V264CanvasDecoder } from '/remote/remote_v264.js';
import { ComputerSharpOverlay } from '/remote/computer_sharp.js';
import { RemoteResizeTransition } from '/remote/remote_stage.js';
import { enterRemotePip, isRemotePipActive, consumeRemotePipOnOpen } from '/remote/remote_pip.js';
import { createHostLockCardController } from '/remote/host_lock_card.js';

const rec = await keys.load();
setDevice(rec);

const $ = (id) => document.getElementById(id);
const canvas = $('video');
const log = { keyRequests: 0, stalls: [], drawn: 0, modes: [], micro: 0, lastDrawAt: 0, paintTimes: [], errors: [] };
const state = { run: 0, abort: null, profile: 'direct', frameW: 0, frameH: 0, interacting: false };

const decoder = new V264CanvasDecoder({
  isActive: () => true,
  getCanvas: () => canvas,
  onRequestKeyframe: () => { log.keyRequests++; api('/api/computer/stream/keyframe', { displayId: 1 }, 1).catch(() => {}); },
  onStreamStall: (reason) => { log.stalls.push(reason); reconnect(); },
  onFrameDrawn: (w, h, micro, n) => {
    log.drawn = n;
    if (micro) log.micro++;
    log.lastDrawAt = performance.now();
    state.frameW = w;
    state.frameH = h;
    sharp.onFrameRendered(micro);
    veil.onFrame(w, h, true);
  },
});
window.decoder = decoder;
// Decode-to-paint: from a packet handed to the decoder to its frame painted.
const fedAt = new Map();
const feed = decoder.feedPacket.bind(decoder);
decoder.feedPacket = (f) => { fedAt.set(f.ptsUs, performance.now()); if (fedAt.size > 200) fedAt.delete(fedAt.keys().next().value); feed(f); };
const drawnHook = decoder.hooks.onFrameDrawn;
decoder.hooks.onFrameDrawn = (...a) => {
  const t = fedAt.get(decoder.lastPaintPTS);
  if (t !== undefined) log.paintTimes.push(performance.now() - t);
  drawnHook(...a);
};

let input = null;

async function play({ peer = true } = {}) {
  state.abort?.abort();
  const ac = new AbortController();
  state.abort = ac;
  const run = ++state.run;
  const streamId = `t${run}`;
  input?.close();
  input = createStreamInput('computer', 1, streamId, ac.signal);
  decoder.markConnected();
  decoder.startWatchdog();
  try {
    const r = await pumpRemoteStream({
      url: `/h/1/api/computer/stream?displayId=1&streamId=${streamId}`, slot: 1, signal: ac.signal, decoder, kind: 'computer', streamId,
      isValid: () => run === state.run, noPeer: !peer, input,
      onConnected: (profile) => { state.profile = profile; },
      onMode: (m) => log.modes.push(m),
      onUnauthorized: () => log.errors.push('unauthorized'),
    });
    log.errors.push(`end:${JSON.stringify(r)}`);
  } catch (e) {
    log.errors.push(String(e.message || e));
  }
}

function reconnect() {
  if (state.abort?.signal.aborted) return;
  play({ peer: false });
}

// The still frame over the canvas.
const sharp = new ComputerSharpOverlay({
  element: $('sharp'),
  getContext: () => ({ active: true, slot: 1, scopeKey: 1, displayId: 1, profile: state.profile, frameWidth: state.frameW,
    frameHeight: state.frameH, transitioning: veil.isPending(), interacting: state.interacting }),
});

const veil = new RemoteResizeTransition({ container: $('stage'), before: $('sharp'), timeoutMs: 1800 });

// The sound.
const audio = new RemoteAudioPlayer('computer');
let audioBytes = 0;
audio.onBytes = (n) => { audioBytes += n; };
const audioEvents = [];
audio.subscribe((e) => audioEvents.push(e.reason));
$('sound').addEventListener('click', async () => { window.soundResult = await audio.start({ slot: 1, displayId: 1, clientId: 'c1' }); });

// The locked-host card, with a scripted power module.
const power = {
  states: new Map(),
  getHostPowerState: (slot) => ({ state: power.states.get(slot) ?? null, supported: power.supported }),
  getBiometricStatus: () => power.bio,
  getUnlockMethod: () => power.method || 'password',
  canBiometricUnlock: () => !!power.bio,
  biometricLabel: () => '指纹',
  unlockCooldownSeconds: (p) => Math.max(0, Math.ceil(((p?.unlockLockedUntil || 0) - Date.now()) / 1000)),
  formatCooldownLeft: (s) => (s < 60 ? `${s} 秒` : `${Math.floor(s / 60)} 分 ${s % 60} 秒`),
  unlockHostWithPassword: async () => { throw Object.assign(new Error('密码不正确'), { status: 401 }); },
  normalizeUnlockErrorMessage: () => ({ message: '密码不正确', fieldInvalid: true }),
};
hosts.entry(1).name = '书房电脑';
const card = createHostLockCardController({
  isActiveLocked: () => true,
  getContainerEl: () => $('cardBox'),
  rerender: () => renderCard(),
  refreshStatus: async () => ({ ok: false, error: { status: 504 } }),
}, { power });
function renderCard() {
  $('cardBox').replaceChildren(card.buildNode(1));
}

window.stage = {
  log, state, decoder, sharp, veil, audio, audioEvents, audioBytes: () => audioBytes, card, power, renderCard,
  play, stop() { state.run++; state.abort?.abort(); decoder.stop(); },
  input: () => input,
  disposePeers: () => disposeRemotePeers(),
  // The mean colour of a 20-pixel square (the fixture has moving noise).
  pixel(x, y) {
    const d = canvas.getContext('2d').getImageData(x, y, 20, 20).data;
    const m = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) { m[0] += d[i]; m[1] += d[i + 1]; m[2] += d[i + 2]; }
    return m.map((v) => Math.round(v / (d.length / 4)));
  },
  async submit(events) { return input.submit({ events }, 1); },
  enterPip: () => enterRemotePip({ kind: 'computer', slot: 1, source: canvas, frameWidth: canvas.width, frameHeight: canvas.height,
    aiActive: true, onExpand: () => log.modes.push('expanded'), onClose: () => log.modes.push('pip-closed') }),
  pipActive: () => isRemotePipActive('computer', 1),
  consumePip: () => consumeRemotePipOnOpen('computer', 1),
  imeProxy() {
    const sent = [];
    const ta = createHiddenImeProxy({ sendShortcutKey: (k) => sent.push(`key:${k}`), sendInputEvents: (ev) => sent.push(...ev.map((e) => `${e.kind}:${e.text || e.key}`)) });
    document.body.append(ta);
    return { ta, sent };
  },
};
window.stageReady = true;
