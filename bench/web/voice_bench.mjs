// Voice input, by hand (not in CI):
//   node bench/web/voice_bench.mjs
//   VESK_BINARY=build/vesk VESK_FAKE_SPEECH_SERVE=build/tests/support/vesk_fake_speech_serve \
//     VESK_FAKE_AGENT_SERVE=build/tests/support/vesk_fake_agent_serve node bench/web/voice_bench.mjs
// First the resampler in node: 60 s of 48 and 44.1 kHz audio in 128-sample
// frames (the worklet's size), as a multiple of real time. Then, with the
// programs named, a partial text through the real service: from the
// stream's message reaching the page to the input holding its text, median
// and 95th percentile.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import '../../web/testing/vendor_stub.mjs';

const { createPcmResampler } = await import('../../web/voice/voice_stream.js');
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const p95 = (xs) => sorted(xs)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];

for (const rate of [48000, 44100]) {
  const seconds = 60;
  const frame = new Float32Array(128).map((_, i) => Math.sin(i / 7) * 0.5);
  const frames = Math.ceil((rate * seconds) / 128);
  let bytes = 0;
  const times = [];
  for (let run = 0; run < 5; run++) {
    const r = createPcmResampler(rate, (c) => { bytes += c.length; });
    const t0 = performance.now();
    for (let i = 0; i < frames; i++) r.push(frame);
    r.flush();
    times.push(performance.now() - t0);
  }
  const ms = median(times);
  console.log(`resampler ${rate} Hz: ${seconds} s in ${ms.toFixed(1)} ms = ${((seconds * 1000) / ms).toFixed(0)}× real time (target ≥ 50×), ${bytes / 5} bytes a run`);
}

if (process.env.VESK_BINARY && process.env.VESK_FAKE_SPEECH_SERVE) {
  const { launchBrowser, pairedPage, startService } = await import('../../tests/web/service.mjs');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-voice-bench-'));
  const fake = spawn(process.env.VESK_FAKE_SPEECH_SERVE, [dir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => {
    let out = '';
    fake.stdout.on('data', (d) => { out += d; const m = /port=(\d+)/.exec(out); if (m) resolve(Number(m[1])); });
  });
  const svc = await startService({ program: process.env.VESK_FAKE_AGENT_SERVE, env: {
    VESK_VOICE_STREAM_ENDPOINT: `ws://127.0.0.1:${port}/api/v3/sauc/bigmodel_async`,
    VESK_VOICE_ENDPOINT: `http://127.0.0.1:${port}/api/v3/auc/bigmodel/recognize/flash`,
  } });
  const browser = await launchBrowser({ extraArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'] });
  try {
    const { page } = await pairedPage(browser, svc);
    await page.evaluate(() => import('/core/net.js').then((n) => n.api('/api/voice/config', { mode: 'custom', provider: 'doubao', apiKey: 'sk-bench' })));
    await page.waitForFunction(() => import('/hosts/hosts.js').then((h) => h.all().some((e) => e.overview?.voiceConfigured)));
    // The moment a partial arrives, and the moment the input changes.
    await page.evaluate(() => {
      globalThis.__lat = [];
      let at = 0;
      const desc = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
      Object.defineProperty(WebSocket.prototype, 'onmessage', { set(fn) { desc.set.call(this, (e) => { if (typeof e.data === 'string' && e.data.includes('"partial"')) at = performance.now(); fn(e); }); }, get() { return desc.get.call(this); } });
      document.querySelector('#input').addEventListener('input', () => { if (at) { globalThis.__lat.push(performance.now() - at); at = 0; } });
    });
    for (let run = 0; run < 10; run++) {
      await page.fill('#input', '');
      await page.click('#voice');
      await page.waitForFunction(() => /你好世界语音/.test(document.querySelector('#input').value), undefined, { timeout: 15000 });
      await page.keyboard.press('Escape');
    }
    const lat = await page.evaluate(() => globalThis.__lat);
    console.log(`partial to input: median ${median(lat).toFixed(2)} ms, p95 ${p95(lat).toFixed(2)} ms over ${lat.length} (target ≤ 50 ms); load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  } finally {
    await browser.close();
    await svc.stop();
    fake.stdin.end();
    fake.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
