// The test answerer as a process and Chromium as the peer-link device, for
// the browser test and the benchmark.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export async function startAnswerer() {
  const child = spawn(process.env.VESK_P2P_ANSWERER, [process.env.VESK_P2P_PAGE, process.env.VESK_P2P_FIXTURES || ''], { stdio: ['pipe', 'pipe', 'inherit'] });
  const base = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`answerer exited ${code}`)));
  });
  return { base, stop: () => { child.stdin.end(); return new Promise((r) => child.once('exit', r)); } };
}

export async function launchDevice() {
  const cache = process.env.VESK_WEB_TEST_MODULES || path.join(os.homedir(), '.cache/vesk/web-tests/node_modules');
  const pw = createRequire(path.join(cache, 'x.js'))('playwright-core');
  const args = ['--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-gpu',
    '--disable-features=WebRtcHideLocalIpsWithMdns', '--allow-loopback-in-peer-connection',
    // FlexFEC-03 is offered only behind these trials.
    '--force-fieldtrials=WebRTC-FlexFEC-03-Advertised/Enabled/WebRTC-FlexFEC-03/Enabled/',
    '--autoplay-policy=no-user-gesture-required'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return pw.chromium.launch({ executablePath: process.env.VESK_CHROMIUM || '/usr/bin/chromium', headless: true, args });
}

