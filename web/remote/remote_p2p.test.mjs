// The peer link against a scripted connection: the configuration's
// directHttp, the attempt plan, VP reassembly on a fake clock, file
// transfers with their fallbacks, duplicate sound, and the channel-id limit.
import assert from 'node:assert/strict';
import test, { mock } from 'node:test';
import '../testing/vendor_stub.mjs';
import { fakeClock } from '../testing/fake_clock.mjs';
import { v264Packet } from '../testing/v264_packet.mjs';
import { fragmentV264, RemoteFrames } from './remote_p2p.js';
import { vaudMessageVerdict } from './remote_p2p_audio.js';
import { fetchRemoteFile, parseFileUrl } from './remote_p2p_file.js';
import { attemptPlan, disposeRemotePeers, MAX_CHANNEL_ID, peerFor, retryNextPlan } from './remote_peer.js';
import { bindDirectSharp, directSharpFrame } from './remote_sharp_transport.js';
import { vaudPacket } from '../testing/vaud_encoder.mjs';

// A connection whose channels the test drives.
function fakeConnection() {
  const pc = {
    channels: [], connectionState: 'new', iceGatheringState: 'complete', localDescription: null,
    createDataChannel(label, opts) {
      const dc = { label, ...opts, readyState: 'open', sent: [], send(t) { this.sent.push(t); }, close() { this.readyState = 'closed'; this.onclose?.(); } };
      pc.channels.push(dc);
      return dc;
    },
    createOffer: async () => ({ type: 'offer', sdp: 'v=0' }),
    setLocalDescription: async (d) => { pc.localDescription = d; },
    setRemoteDescription: async () => {},
    getTransceivers: () => [], addTransceiver: () => ({}),
    close() { pc.connectionState = 'closed'; },
  };
  return pc;
}

const tick = () => new Promise((r) => setTimeout(r, 0));

async function readyPeer(slot, answer = {}) {
  let pc;
  const calls = [];
  const request = async (path, body) => {
    calls.push(path);
    if (path === '/api/remote/p2p/config') return { urls: [], h264Tracks: 0 };
    return { sdp: 'v=0', orderedMoves: true, directControl: true, ...answer };
  };
  const peer = peerFor(slot, request, { makeConnection: () => (pc = fakeConnection()) });
  await peer.config;
  pc.channels[0].onopen();
  return { peer, pc, calls };
}

test('peer: a host on the local network (directHttp) gets no connection at all', async () => {
  let made = 0;
  const peer = peerFor(11, async () => ({ directHttp: true }), { makeConnection: () => { made++; return fakeConnection(); } });
  await peer.config;
  assert.equal(made, 0);
  assert.ok(peer.aborted);
});

test('peer: attempts fall back without tracks after a 400, never after a 403', async () => {
  assert.deepEqual(attemptPlan({ tracks: 2, hevc: true }).map((a) => `${a.tracks}${a.hevc ? 'h' : ''}`), ['2h', '2', '0']);
  assert.deepEqual(attemptPlan({ tracks: 0, hevc: true }).map((a) => a.tracks), [0]);
  const s = { ready: false, aborted: false };
  assert.equal(retryNextPlan({ tracks: 1 }, { status: 400 }, s), true);
  assert.equal(retryNextPlan({ tracks: 1 }, new Error('x'), s), true);
  assert.equal(retryNextPlan({ tracks: 1 }, { status: 403 }, s), false);
  assert.equal(retryNextPlan({ tracks: 0 }, { status: 400 }, s), false);
  for (const [status, offers] of [[400, 2], [403, 1]]) {
    const calls = [];
    const request = async (path) => {
      calls.push(path);
      if (path.endsWith('/config')) return { h264Tracks: 1 };
      if (calls.filter((c) => c.endsWith('/offer')).length === 1) throw Object.assign(new Error('refused'), { status });
      return { sdp: 'v=0' };
    };
    const peer = peerFor(20 + status, request, { makeConnection: fakeConnection });
    await peer.config;
    assert.equal(calls.filter((c) => c.endsWith('/offer')).length, offers, `status ${status}`);
    peer.close();
  }
});

test('peer: channel ids run to 1023; the 1024th is refused', async () => {
  const { peer, pc } = await readyPeer(12);
  let refused = 0;
  for (let i = 0; i < MAX_CHANNEL_ID; i++) peer.subscribe('sharp:computer', {}, () => {}, () => {});
  peer.subscribe('sharp:computer', {}, () => {}, () => { refused++; });
  await tick();
  assert.equal(refused, 1);
  assert.equal(pc.channels.at(-1).id, 1023);
  disposeRemotePeers(12);
});

function framesUnderTest(clock) {
  const out = [];
  const pli = [];
  const pulls = [];
  const f = new RemoteFrames((fr) => out.push(fr.ptsUs), () => pli.push(clock.now()), (frame, nack) => pulls.push([frame, nack, clock.now()]), clock.options);
  return { f, out, pli, pulls };
}
const big = (pts, flags) => v264Packet({ flags, pts, payload: new Uint8Array(16368 * 6 + 100).fill(7) });

test('VP: fragments reorder, a key frame over an incomplete older one is delivered alone', () => {
  const clock = fakeClock();
  const { f, out, pli } = framesUnderTest(clock);
  const k0 = fragmentV264(big(1, 1), 0);
  for (const m of k0.reverse()) f.receive(m);
  assert.deepEqual(out, [1]);
  const d1 = fragmentV264(big(2, 0), 1);
  f.receive(d1[0]);
  f.receive(d1[1]);
  const k2 = fragmentV264(big(3, 1), 2);
  for (const m of k2) f.receive(m);
  assert.deepEqual(out, [1, 3]);
  for (const m of d1.slice(2)) f.receive(m);  // late parts of the dropped frame
  clock.advance(500);
  assert.deepEqual(out, [1, 3]);
  assert.equal(pli.length, 0);
});

test('VP: a few missing fragments are pulled once within the window; five missing ask a key frame', () => {
  const clock = fakeClock();
  const { f, out, pli, pulls } = framesUnderTest(clock);
  for (const m of fragmentV264(big(1, 1), 0)) f.receive(m);
  const d1 = fragmentV264(big(2, 0), 1);
  const d2 = fragmentV264(big(3, 0), 2);
  for (const [i, m] of d1.entries()) if (i !== 1 && i !== 4) f.receive(m);
  f.receive(d2[0]);
  clock.advance(6);
  assert.deepEqual(pulls.map((p) => [p[0], p[1]]), [[1, [1, 4]]]);
  f.receive(d1[1]);
  f.receive(d1[4]);
  for (const m of d2.slice(1)) f.receive(m);
  assert.deepEqual(out, [1, 2, 3]);
  clock.advance(200);
  assert.equal(pli.length, 0);
  // Five missing: no pull, a key-frame request instead.
  const d3 = fragmentV264(big(4, 0), 3);
  for (const m of d3.slice(0, 2)) f.receive(m);
  f.receive(fragmentV264(big(5, 0), 4)[0]);
  clock.advance(10);
  assert.equal(pulls.length, 1);
  assert.equal(pli.length, 1);
  // While waiting for a key frame, deltas are dropped.
  for (const m of fragmentV264(big(6, 0), 5)) f.receive(m);
  assert.deepEqual(out, [1, 2, 3]);
  clock.advance(100);
  f.retry();
  assert.equal(pli.length, 1, 'key-frame requests at least 450 ms apart');
  clock.advance(400);
  f.retry();
  assert.equal(pli.length, 2);
});

test('VP: a pull that goes unanswered for 50 ms recovers', () => {
  const clock = fakeClock();
  const { f, pli, pulls } = framesUnderTest(clock);
  for (const m of fragmentV264(big(1, 1), 0)) f.receive(m);
  const d1 = fragmentV264(big(2, 0), 1);
  for (const m of d1.slice(1)) f.receive(m);
  f.receive(fragmentV264(big(3, 0), 2)[0]);
  clock.advance(6);
  assert.equal(pulls.length, 1);
  clock.advance(51);
  assert.equal(pli.length, 1);
});

test('sound over the link: duplicates within 500 ms dropped, later ones played; malformed ends the stream', () => {
  const p = vaudPacket({ seq: 5, payload: new Uint8Array(8) });
  assert.equal(vaudMessageVerdict(p, null, 0), 'pass');
  assert.equal(vaudMessageVerdict(p, { seq: 5, at: 0 }, 499), 'drop');
  assert.equal(vaudMessageVerdict(p, { seq: 5, at: 0 }, 501), 'pass');
  assert.equal(vaudMessageVerdict(p, { seq: 4, at: 0 }, 10), 'pass');
  assert.equal(vaudMessageVerdict(vaudPacket({ flags: 0x80 }), null, 0), 'drop');
  assert.equal(vaudMessageVerdict(vaudPacket({ flags: 0x40, seq: 1 }), { seq: 9, at: 0 }, 1), 'pass');
  assert.equal(vaudMessageVerdict(p.subarray(0, 30), null, 0), 'bad');
});

test('files: which addresses qualify', () => {
  assert.deepEqual(parseFileUrl('/h/2/file/abcdefghijklmnopqrstuvwx?thumb=1&download=1'), { slot: 2, ticket: 'abcdefghijklmnopqrstuvwx', variant: 'download' });
  assert.equal(parseFileUrl('/h/2/file/short'), null);
  assert.equal(parseFileUrl('/h/2/file/abcdefghijklmnopqrstuv/x'), null);
});

test('files: a fourth download goes by HTTP; a broken transfer resumes with Range and If-Range', async () => {
  const { peer, pc } = await readyPeer(13);
  const url = (i) => `/h/13/file/${'a'.repeat(23)}${i}?download=1`;
  const httpCalls = [];
  const body = Uint8Array.from({ length: 100 }, (_, i) => i);
  globalThis.fetch = async (u, init = {}) => {
    httpCalls.push([u, init.headers || {}]);
    if (init.headers?.Range === 'bytes=50-') {
      return new Response(body.subarray(50), { status: 206, headers: { ETag: '"e1"', 'Content-Range': 'bytes 50-99/100' } });
    }
    return new Response(body, { status: 200 });
  };
  const pending = [1, 2, 3].map((i) => fetchRemoteFile(url(i)));
  await tick();
  assert.equal(pc.channels.filter((c) => c.label === 'file').length, 3);
  await fetchRemoteFile(url(4));
  assert.deepEqual(httpCalls.map((c) => c[0]), [url(4)]);
  // The first transfer: a head, half the body, then the channel breaks.
  const dc = pc.channels.find((c) => c.label === 'file');
  dc.onmessage({ data: JSON.stringify({ status: 200, headers: { 'Content-Length': '100', ETag: '"e1"' } }) });
  const res = await pending[0];
  dc.onmessage({ data: body.slice(0, 50).buffer });
  dc.close();
  const got = new Uint8Array(await res.arrayBuffer());
  assert.deepEqual([...got], [...body]);
  assert.deepEqual(httpCalls[1][1], { Range: 'bytes=50-', 'If-Range': '"e1"' });
  // The failure cooled the link down: the next download is HTTP at once.
  assert.ok(peer.coolUntil > Date.now());
  disposeRemotePeers(13);
});

// A host whose still-frame channel never says `ready`: the request's limit
// covers that wait, so the caller goes to HTTP; an abort meanwhile answers
// 204 at once.
test('still frames: a host that never says ready answers null after 4500 ms; an abort answers 204', async () => {
  const settle = () => new Promise((r) => setImmediate(r));
  const cases = [
    { name: 'no ready', abort: false, after: 4500, want: null },
    { name: 'aborted while waiting', abort: true, after: 0, want: { status: 204 } },
  ];
  for (const [i, c] of cases.entries()) {
    const slot = 40 + i;
    const { peer, pc } = await readyPeer(slot);
    mock.timers.enable({ apis: ['setTimeout'] });
    try {
      bindDirectSharp('computer', slot, peer, { profile: 'direct' });
      const ac = new AbortController();
      let got;
      const answer = directSharpFrame('computer', slot, { target: '1', signal: ac.signal, profile: 'direct' }).then((v) => { got = v; });
      await settle();
      assert.ok(pc.channels.some((dc) => dc.label === 'sharp:computer'), `${c.name}: the channel opened`);
      let second;
      directSharpFrame('computer', slot, { target: '1', profile: 'direct' }).then((v) => { second = v; });
      await settle();
      assert.equal(second, null, `${c.name}: one request at a time`);
      if (c.abort) ac.abort();
      mock.timers.tick(c.after ? c.after - 1 : 0);
      await settle();
      if (c.after) {
        assert.equal(got, undefined, `${c.name}: still waiting`);
        mock.timers.tick(1);
      }
      await settle();
      assert.deepEqual(got, c.want, c.name);
      if (got !== undefined) await answer;
    } finally {
      mock.timers.reset();
      disposeRemotePeers(slot);
    }
  }
});
