// The scripted relay service (fake_relay.py beside this file) for node
// tests: started on free loopback ports, spoken to through its control API.
//
//   const relay = await startFakeRelay(dir);
//   await relay.control('POST', '/keys', { user: 'g1', key });
//   ... relay.sshPort, relay.hostKey, relay.httpsPort, relay.caFile ...
//   await relay.stop();
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { freePort } from '../../web/service.mjs';

export const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fake_relay.py');

export async function startFakeRelay(dir, { names = ['relay.test', '*.relay.test'] } = {}) {
  const ports = { ssh: await freePort(), control: await freePort(), https: await freePort() };
  const args = [script, '--dir', dir, '--ssh-port', ports.ssh, '--control-port', ports.control,
    '--https-port', ports.https, ...names.flatMap((n) => ['--name', n])].map(String);
  // Debian's interpreter: another python3 on PATH may not see asyncssh.
  const child = spawn('/usr/bin/python3', args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const ready = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('fake relay did not start in time')), 20000);
    lines.once('line', (line) => { clearTimeout(timer); resolve(JSON.parse(line)); });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`fake relay ended (${code})`)); });
  });

  function control(method, route, body) {
    const payload = body === undefined ? '' : JSON.stringify(body);
    return new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: ports.control, method, path: route,
        headers: { 'Content-Length': Buffer.byteLength(payload) } }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { text += c; });
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text))
          : reject(new Error(`fake relay ${method} ${route}: ${res.statusCode} ${text}`))));
      });
      req.on('error', reject);
      req.end(payload);
    });
  }

  async function stop() {
    if (child.exitCode !== null) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();  // the fake ends with its standard input
    const timer = setTimeout(() => child.kill('SIGKILL'), 2000);
    await gone;
    clearTimeout(timer);
  }

  return { ...ready, control, stop, state: () => control('GET', '/state') };
}
