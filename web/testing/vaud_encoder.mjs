// A small IMA ADPCM encoder and VAUD packet writer for the tests: the
// service's sound packets as the page receives them.
const STEPS = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88,
  97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
  876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871,
  5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623,
  27086, 29794, 32767];
const INDEX = [-1, -1, -1, -1, 2, 4, 6, 8];

// Encodes an even number of 16-bit samples; answers the payload and the
// state the next packet starts from.
export function encodeImaAdpcm(samples, predictor = 0, stepIndex = 0) {
  let pred = predictor;
  let index = stepIndex;
  const out = new Uint8Array(Math.ceil(samples.length / 2));
  for (let i = 0; i < samples.length; i++) {
    const step = STEPS[index];
    let diff = samples[i] - pred;
    let nib = 0;
    if (diff < 0) { nib = 8; diff = -diff; }
    let delta = step >> 3;
    if (diff >= step) { nib |= 4; diff -= step; delta += step; }
    if (diff >= step >> 1) { nib |= 2; diff -= step >> 1; delta += step >> 1; }
    if (diff >= step >> 2) { nib |= 1; delta += step >> 2; }
    pred += nib & 8 ? -delta : delta;
    pred = Math.max(-32768, Math.min(32767, pred));
    index = Math.max(0, Math.min(88, index + INDEX[nib & 7]));
    out[i >> 1] |= i & 1 ? nib << 4 : nib;
  }
  return { payload: out, predictor: pred, stepIndex: index };
}

export function vaudPacket({ flags = 0, sampleRate = 24000, predictor = 0, stepIndex = 0, seq = 0, ptsMs = 0, payload = new Uint8Array(0) }) {
  const b = new Uint8Array(26 + payload.length);
  const dv = new DataView(b.buffer);
  b.set([0x56, 0x41, 0x55, 0x44], 0);
  b[4] = 1;
  b[5] = flags;
  dv.setUint16(6, sampleRate);
  dv.setInt16(8, predictor);
  b[10] = stepIndex;
  dv.setUint32(12, seq);
  dv.setUint32(16, Math.floor(ptsMs / 4294967296));
  dv.setUint32(20, ptsMs % 4294967296);
  dv.setUint16(24, payload.length);
  b.set(payload, 26);
  return b;
}

export const tone = (n, hz = 440, rate = 24000, amp = 12000, phase = 0) =>
  Array.from({ length: n }, (_, i) => Math.round(amp * Math.sin((2 * Math.PI * hz * (i + phase)) / rate)));

// A tone as consecutive sound packets of `per` samples.
export function tonePackets(count, per = 480, { hz = 440, rate = 24000 } = {}) {
  const out = [];
  let state = { predictor: 0, stepIndex: 0 };
  for (let k = 0; k < count; k++) {
    const enc = encodeImaAdpcm(tone(per, hz, rate, 12000, k * per), state.predictor, state.stepIndex);
    out.push(vaudPacket({ flags: k === 0 ? 1 : 0, sampleRate: rate, predictor: state.predictor, stepIndex: state.stepIndex,
      seq: k + 1, ptsMs: k * ((per * 1000) / rate), payload: enc.payload }));
    state = enc;
  }
  return out;
}
