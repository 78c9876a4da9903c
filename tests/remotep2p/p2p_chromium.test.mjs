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
