// A peer link between the real stack and Chromium as the device: the test
// answerer serves the device page and answers its offer. Run inside a network
// namespace that has only the loopback interface (see CMakeLists.txt), so
// every candidate and packet stays on 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import { launchDevice, startAnswerer } from './p2p_device.mjs';

// The fixture the answerer serves: 1 MiB of xorshift32 output from 2463534242.
function fixtureSha256() {
  const d = Buffer.alloc(1 << 20);
  let x = 2463534242 >>> 0;
  for (let i = 0; i < d.length; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    d[i] = x & 0xff;
  }
  return createHash('sha256').update(d).digest('hex');
}

test('a whole link with Chromium', async () => {
  const host = await startAnswerer();
  const browser = await launchDevice();
  try {
    const page = await browser.newPage();
    await page.goto(host.base + '/');
    const out = await page.evaluate(() => window.run());
    assert.equal(out.answerStatus, 200, out.error);
    assert.ok(out.candidates >= 1, 'the answer carries its candidates');
    assert.equal(out.open, true);
    assert.equal(out.echo, '{"type":"hello"}');
    assert.equal(out.file.status, 200);
    assert.equal(out.file.length, 1 << 20);
    assert.equal(out.file.largest, 16384);
    assert.equal(out.file.sha256, fixtureSha256());
    assert.equal(out.video.frames, 6);
    assert.ok(out.video.nacked >= 1);
    assert.equal(out.stillOpen, true, 'unsubscribing leaves the link up');
    const stats = await (await fetch(host.base + '/stats')).json();
    assert.ok(stats.dropped >= 6, 'every frame lost a fragment on its first send');
    assert.equal(stats.opened, 1);
    console.log(`answer ${out.answerMs.toFixed(0)} ms, file ${(out.file.length / out.file.ms / 1000).toFixed(1)} MB/s`);
  } finally {
    await browser.close();
    await host.stop();
  }
});

// The fixture is blue with a yellow top-left quarter.
function near(got, want, what) {
  assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 40), `${what}: ${got} is not near ${want}`);
}

async function withTracks(options, check) {
  const host = await startAnswerer();
  const browser = await launchDevice();
  try {
    const page = await browser.newPage();
    await page.goto(host.base + '/');
    const out = await page.evaluate((o) => window.tracks(o), options);
    assert.equal(out.answerStatus, 200, out.error);
    const stats = await (await fetch(host.base + '/stats')).json();
    const keys = ['framesDecoded', 'keyFramesDecoded', 'nackCount', 'retransmittedPacketsReceived', 'fecPacketsReceived',
      'framesDropped', 'packetsLost', 'fecPacketsDiscarded'];
    for (const t of out.tracks) console.log(`${options.query || 'no filter'} mid ${t.mid}: ${keys.map((k) => `${k} ${t[k]}`).join(', ')}`);
    await check(out, stats);
  } finally {
    await browser.close();
    await host.stop();
  }
}

test('the fixture on video-0 and video-1', async () => {
  await withTracks({ frames: 60 }, (out, stats) => {
    assert.ok(out.fecOffered, 'Chromium offers flexfec-03');
    assert.match(out.answer, /a=msid:video-0 video-0\r\n/);
    assert.match(out.answer, /a=msid:video-1 video-1\r\n/);
    assert.match(out.answer, /a=extmap:\d+ http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay\r\n/);
    assert.match(out.answer, /a=ssrc-group:FEC-FR \d+ \d+\r\n/);
    assert.equal(out.tracks.length, 2);
    for (const t of out.tracks) {
      assert.ok(t.framesDecoded >= 60, `${t.mid}: ${t.framesDecoded} frames decoded`);
      assert.ok(t.keyFramesDecoded >= 1);
      assert.equal(t.width, 320);
      near(t.yellow, [0xe0, 0xc0, 0x20], `${t.mid} top left`);
      near(t.blue, [0x20, 0x60, 0xc0], `${t.mid} bottom right`);
    }
    assert.ok(stats.framesSent >= 120);
  });
});

test('one packet in twenty dropped: NACK and retransmission repair it', async () => {
  await withTracks({ query: '?drop=20', frames: 60 }, (out, stats) => {
    assert.ok(stats.rtpDropped > 0);
    for (const t of out.tracks) {
      assert.ok(t.framesDecoded >= 60, `${t.mid}: ${t.framesDecoded} frames decoded`);
      assert.ok(t.nackCount > 0, `${t.mid}: nackCount ${t.nackCount}`);
      assert.ok(t.retransmittedPacketsReceived > 0, `${t.mid}: retransmitted ${t.retransmittedPacketsReceived}`);
    }
  });
});

test('with 35 ms of delay as well, forward error correction is sent', async () => {
  await withTracks({ query: '?drop=20&delay=35', frames: 80 }, (out) => {
    const fec = out.tracks.reduce((n, t) => n + t.fecPacketsReceived, 0);
    assert.ok(fec > 0, `fecPacketsReceived ${JSON.stringify(out.tracks)}`);
    for (const t of out.tracks) assert.ok(t.framesDecoded >= 60, `${t.mid}: ${t.framesDecoded} frames decoded`);
  });
});
