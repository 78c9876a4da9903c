// The sound reader and player: VAUD errors, the ADPCM decode against a
// reference decode, the play-out anchor, and the pump's stop and retry rules
// with a scripted transport.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';
import '../testing/vendor_stub.mjs';
import { tonePackets, vaudPacket } from '../testing/vaud_encoder.mjs';
import * as a from './remote_audio.js';

test('VAUD: header errors carry their texts', () => {
  const good = vaudPacket({ payload: new Uint8Array(4) });
  const cases = [
    [(b) => { b[0] = 0x58; }, /VAUD 魔数不匹配: 0x58415544/],
    [(b) => { b[4] = 2; }, /不支持的 VAUD 协议版本: 2/],
    [(b) => { b[10] = 89; }, /VAUD 步长索引越界: 89/],
    [(b) => { new DataView(b.buffer).setUint16(24, 16385); }, /音频数据异常，请重新开启声音/],
  ];
  for (const [spoil, want] of cases) {
    const b = good.slice();
    spoil(b);
    assert.throws(() => new a.VAUDStreamParser({}).push(b), want);
  }
});

test('VAUD: packets split anywhere; keep-alives, end-of-stream and a grown buffer', () => {
  const got = [];
  const alive = [];
  let locked = 0;
  const p = new a.VAUDStreamParser({ onPacket: (h, pl) => got.push([h.seq, pl.length, h.predictor]), onKeepAlive: (seq) => alive.push(seq), onLocked: () => locked++ });
  const stream = new Uint8Array([
    ...vaudPacket({ seq: 1, predictor: -300, payload: new Uint8Array(10) }),
    ...vaudPacket({ seq: 2, flags: 0x80 }),
    ...vaudPacket({ seq: 3, payload: new Uint8Array(16384) }),
    ...vaudPacket({ seq: 4, payload: new Uint8Array(16384) }),
    ...vaudPacket({ seq: 5, payload: new Uint8Array(16384) }),
    ...vaudPacket({ seq: 6, payload: new Uint8Array(16384) }),
    ...vaudPacket({ seq: 7, flags: 0x40 }),
  ]);
  for (let i = 0; i < stream.length; i += 977) p.push(stream.subarray(i, i + 977));
  assert.deepEqual(got, [[1, 10, -300], [3, 16384, 0], [4, 16384, 0], [5, 16384, 0], [6, 16384, 0]]);
  assert.deepEqual(alive, [2]);
  assert.equal(locked, 1);
});

test('ADPCM: the decode equals the reference decode of the same nibbles', () => {
  // The golden was decoded once by an independent IMA ADPCM decoder.
  const g = JSON.parse(fs.readFileSync(new URL('../testing/adpcm_golden.json', import.meta.url)));
  const payload = Uint8Array.from(Buffer.from(g.payload, 'hex'));
  assert.deepEqual([...a.decodeImaAdpcmToInt16(payload, 100, 10)], g.decoded);
  const f = a.decodeImaAdpcmToFloat32(payload, 100, 10);
  assert.equal(f[5], g.decoded[5] / 32768);
  // Out-of-range start values are clamped, not trusted.
  assert.deepEqual([...a.decodeImaAdpcmToInt16(Uint8Array.of(0x77), 99999, 200)], [32767, 32767]);
});

test('anchor: resume flag, under 8 ms ahead and over 200 ms queued restart 55 ms ahead', () => {
  const cases = [
    [[10, 10.1, 0.1, false], { at: 10.1, flush: false }],
    [[10, 10.1, 0.1, true], { at: 10.055, flush: false }],
    [[10, 10.007, 0.007, false], { at: 10.055, flush: false }],
    [[10, 10.25, 0.25, false], { at: 10.055, flush: true }],
  ];
  for (const [[now, next, queued, resume], want] of cases) {
    const got = a.nextAnchor(now, next, queued, resume);
    assert.deepEqual({ at: +got.at.toFixed(6), flush: got.flush }, want, JSON.stringify([now, next, queued, resume]));
  }
});

test('URL: display id only when above 0', () => {
  assert.equal(a.buildComputerAudioStreamUrl(2, { clientId: 'c', streamId: 's' }), '/h/2/api/computer/audio-stream?clientId=c&streamId=s');
  assert.equal(a.buildComputerAudioStreamUrl(2, { clientId: 'c', streamId: 's', displayId: 3 }),
    '/h/2/api/computer/audio-stream?clientId=c&streamId=s&displayId=3');
});

// A player over a scripted transport and a fake audio context.
function player(kind, replies, { renewOk = true } = {}) {
  const opened = [];
  const waits = [];
  const scheduled = [];
  let renews = 0;
  const ctx = {
    state: 'running', currentTime: 0, destination: {},
    createGain: () => ({ gain: { value: 0 }, connect() {} }),
    createBuffer: (ch, n, rate) => ({ duration: n / rate, copyToChannel() {} }),
    createBufferSource: () => { const s = { connect() {}, start(at) { scheduled.push(at); }, stop() {} }; return s; },
    resume: async () => {}, suspend: async () => {},
  };
  const p = new a.RemoteAudioPlayer(kind, {
    makeContext: () => ctx,
    openStream: async (slot, url) => {
      opened.push(url);
      const r = replies.shift() || { status: 500 };
      const chunks = r.chunks || [];
      const body = new ReadableStream({ pull(c) { if (chunks.length) c.enqueue(chunks.shift()); else c.close(); } });
      return { response: { status: r.status, ok: r.status === 200, body, json: async () => r.json || {} } };
    },
    renewLogin: async () => { renews++; return renewOk; },
    wait: async (ms) => { waits.push(ms); if (waits.length > 5) p.stop({ reason: 'test' }); },
  });
  const heard = [];
  p.subscribe((e) => heard.push(e.reason));
  return { p, opened, waits, heard, scheduled, renews: () => renews };
}

const settle = () => new Promise((r) => setTimeout(r, 20));

test('player: 0x40 stops with "locked" and nothing after it is scheduled', async () => {
  const [p1, p2] = tonePackets(2);
  const pl = player('computer', [{ status: 200, chunks: [p1, new Uint8Array([...vaudPacket({ flags: 0x40 }), ...p2])] }]);
  assert.deepEqual(await pl.p.start({ slot: 1 }), { ok: true, enabled: true });
  await settle();
  assert.deepEqual(pl.heard, ['start', 'locked']);
  assert.equal(pl.scheduled.length, 1);
});

test('player: a 401 is renewed once, then a refused renewal stops it', async () => {
  const pl = player('computer', [{ status: 401 }, { status: 401 }]);
  await pl.p.start({ slot: 1 });
  await settle();
  assert.equal(pl.renews(), 1);
  assert.deepEqual(pl.heard, ['start', 'http-401']);
  const refused = player('computer', [{ status: 401 }], { renewOk: false });
  await refused.p.start({ slot: 1 });
  await settle();
  assert.deepEqual(refused.heard, ['start', 'unauthorized']);
});

test('player: ends and failures retry every 800 ms; 423 and errors stop with reasons', async () => {
  const pl = player('browser', [{ status: 200 }, { status: 200 }], {});
  await pl.p.start({ slot: 1, profile: 'work' });
  await settle();
  assert.ok(pl.waits.length >= 2 && pl.waits.every((w) => w === 800), pl.waits.join());
  assert.deepEqual(pl.heard.slice(0, 3), ['start', 'ready', 'retry']);
  const locked = player('computer', [{ status: 423 }]);
  await locked.p.start({ slot: 1 });
  await settle();
  assert.deepEqual(locked.heard, ['start', 'locked']);
  const err = player('browser', [{ status: 500, json: { error: '标签页已关闭' } }]);
  await err.p.start({ slot: 1, profile: 'work' });
  await settle();
  assert.deepEqual(err.heard, ['start', 'error:标签页已关闭']);
  assert.deepEqual(await new a.RemoteAudioPlayer('computer', { makeContext: () => null }).start({ slot: 1 }),
    { ok: false, enabled: false, error: '当前环境不支持 Web Audio 音频播放' });
  assert.equal((await err.p.start({})).error, '未选择目标电脑');
});

test('player: retarget to another host stops; the same display changes nothing', async () => {
  const pl = player('computer', [{ status: 200, chunks: tonePackets(3) }]);
  await pl.p.start({ slot: 1, displayId: 2 });
  pl.p.retarget({ slot: 1, displayId: 2 });
  assert.equal(pl.opened.length, 1);
  pl.p.retarget({ slot: 2, displayId: 2 });
  assert.deepEqual(pl.heard, ['start', 'host-changed']);
  assert.equal(pl.p.isEnabledFor(), false);
});
