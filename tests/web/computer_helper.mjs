// The scripted desktop helper behind a test's service: one command to its
// control socket, and the events of its "act.remoteInput" calls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

// One command to the helper's control socket, beside its socket in the service's home.
export function helperControl(svc, cmd) {
  const find = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.name === 'computer-helper.sock.ctl') return p;
      if (e.isDirectory()) { const f = find(p); if (f) return f; }
    }
    return '';
  };
  const sock = find(svc.home);
  assert.ok(sock, 'the helper control socket');
  return new Promise((resolve, reject) => {
    let text = '';
    const c = net.connect(sock, () => c.write(`${JSON.stringify(cmd)}\n`));
    c.on('data', (d) => {
      text += d;
      const nl = text.indexOf('\n');
      if (nl >= 0) { c.end(); resolve(JSON.parse(text.slice(0, nl))); }
    });
    c.on('error', reject);
  });
}

// The events of the helper's "act.remoteInput" calls, in order.
export async function remoteInputs(svc) {
  const r = await helperControl(svc, { cmd: 'requests' });
  return r.requests.filter((q) => q.method === 'act.remoteInput').flatMap((q) => q.params?.events || []);
}
