// The node helper against the fake relay: the control API, the model behind
// the command words as the system ssh client sees them, and the HTTPS side
// with its test CA.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { startFakeRelay } from './fake_relay.mjs';

const run = promisify(execFile);

test('fake relay: control, commands and the HTTPS side', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-fake-relay-'));
  const relay = await startFakeRelay(path.join(dir, 'relay'));
  try {
    await run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'x', '-f', path.join(dir, 'k')]);
    const key = fs.readFileSync(path.join(dir, 'k.pub'), 'utf8').trim();
    fs.writeFileSync(path.join(dir, 'known'), `[127.0.0.1]:${relay.sshPort} ${relay.hostKey}\n`);
    await relay.control('POST', '/keys', { user: 'g1', key });
    await relay.control('POST', '/group', { groupId: 'abc', user: 'g1',
      identity: { instanceId: 'inst-fake', userId: 'u1', kind: 'personal', revision: 2 } });
    const ssh = (word) => run('ssh', ['-n', '-F', '/dev/null', '-o', `UserKnownHostsFile=${path.join(dir, 'known')}`,
      '-o', 'StrictHostKeyChecking=yes', '-o', 'BatchMode=yes', '-i', path.join(dir, 'k'), '-p', String(relay.sshPort),
      'g1@127.0.0.1', word]);

    const { stdout } = await ssh('identity');
    const reply = JSON.parse(stdout);
    assert.equal(reply.groupId, 'abc');
    assert.equal(reply.account, 'acme');
    assert.equal(reply.identity.revision, 2);

    await relay.control('POST', '/override', { word: 'identity', stderr: 'client_too_old\n', exit: 3 });
    await assert.rejects(ssh('identity'), (e) => e.code === 3 && e.stderr.includes('client_too_old'));
    await assert.rejects(ssh('no-such-word'), (e) => e.code === 4);

    const { log } = await relay.state();
    assert.deepEqual(log.map((e) => [e.user, e.command, e.exit]),
      [['g1', 'identity', 0], ['g1', 'identity', 3], ['g1', 'no-such-word', 4]]);

    // tcpip-forward on port 0: the fake picks a loopback port and forwards
    // each connection to it as one channel.
    const local = net.createServer((c) => c.end('hello'));
    await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
    const fwd = spawn('ssh', ['-N', '-F', '/dev/null', '-o', `UserKnownHostsFile=${path.join(dir, 'known')}`,
      '-o', 'StrictHostKeyChecking=yes', '-o', 'BatchMode=yes', '-o', 'ExitOnForwardFailure=yes',
      '-i', path.join(dir, 'k'), '-p', String(relay.sshPort), '-R', `127.0.0.1:0:127.0.0.1:${local.address().port}`,
      'g1@127.0.0.1'], { stdio: ['ignore', 'ignore', 'pipe'] });
    try {
      const port = await new Promise((resolve, reject) => {
        let err = '';
        fwd.stderr.on('data', (c) => {
          err += c;
          const m = /Allocated port (\d+)/.exec(err);
          if (m) resolve(Number(m[1]));
        });
        fwd.once('exit', () => reject(new Error(`ssh -R ended: ${err}`)));
      });
      const got = await new Promise((resolve, reject) => {
        let text = '';
        net.connect(port, '127.0.0.1').on('data', (c) => { text += c; }).on('end', () => resolve(text)).on('error', reject);
      });
      assert.equal(got, 'hello');
      assert.deepEqual((await relay.state()).forwards, [{ user: 'g1', host: '127.0.0.1', port: 0, bound: port }]);
    } finally {
      fwd.kill();
      local.close();
    }

    await relay.control('POST', '/https', { path: '/enroll-entry.json', status: 200, body: '{"v":2}' });
    const body = await new Promise((resolve, reject) => {
      https.get({ host: '127.0.0.1', port: relay.httpsPort, path: '/enroll-entry.json', servername: 'relay.test',
        ca: fs.readFileSync(relay.caFile) }, (res) => {
        let text = '';
        res.on('data', (c) => { text += c; });
        res.on('end', () => resolve(text));
      }).on('error', reject);
    });
    assert.equal(body, '{"v":2}');

    // The mailbox: an opened box keeps what is put in it; any other stays 404.
    const put = (box, text) => new Promise((resolve, reject) => {
      const req = https.request({ host: '127.0.0.1', port: relay.httpsPort, path: `/box/${box}`, method: 'PUT', servername: 'relay.test',
        ca: fs.readFileSync(relay.caFile), headers: { Host: 'relay.test', 'Content-Type': 'application/json' } }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      }).on('error', reject);
      req.end(text);
    });
    await relay.control('POST', '/box', { box: 'abcdefghijklmnopqrstuvwx23' });
    assert.equal(await put('abcdefghijklmnopqrstuvwx23', '{"v":1,"scan":"seen"}'), 204);
    assert.equal(await put('bbbbbbbbbbbbbbbbbbbbbbbbbb', '{}'), 404);
    assert.deepEqual((await relay.state()).boxes, { abcdefghijklmnopqrstuvwx23: [{ body: '{"v":1,"scan":"seen"}', host: 'relay.test',
      cookie: null, contentType: 'application/json', sign: null }] });
  } finally {
    await relay.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The console's change rules, run on the model itself (console.py).
test('fake relay: the console model refuses stale revisions and wrong passwords, and records changes', async () => {
  const script = `
import json, sys
sys.path.insert(0, ${JSON.stringify(path.dirname(new URL(import.meta.url).pathname))})
import console
c = console.load()
acct = {"password": "pw", "role": "admin"}
r0 = c["revision"]
rows = len(c["audit"])
out = []
for path, body in [
    ("/api/members/remark", {"groupId": "g-lin", "remark": "x", "revision": r0 - 1}),
    ("/api/members/toggle", {"groupId": "g-lin", "enabled": False, "password": "no", "revision": r0}),
    ("/api/members/toggle", {"groupId": "nobody", "enabled": False, "password": "pw", "revision": r0}),
    ("/api/members/toggle", {"groupId": "g-lin", "enabled": False, "password": "pw", "revision": r0}),
    ("/api/invites", {"orgId": None, "giftDays": 30, "giftPlan": "pro", "note": "n", "revision": r0 + 1}),
]:
    s, b = console.answer(c, "admin", acct, {"method": "POST", "path": path, "body": body})
    out.append([s, b.get("revision")])
g = next(g for m in c["members"] for g in m["groups"] if g["groupId"] == "g-lin")
org = console.answer(c, "ops", {"orgId": "acme"}, {"method": "GET", "path": "/api/members"})[1]
print(json.dumps({"out": out, "r0": r0, "audit": len(c["audit"]) - rows, "last": c["audit"][-1]["action"], "enabled": g["enabled"],
                  "invites": len(c["invites"]), "orgUsers": [m["userId"] for m in org["members"]],
                  "health": console.answer(c, "ops", {"orgId": "acme"}, {"method": "GET", "path": "/api/health"})[0]}))
`;
  const { stdout } = await run('/usr/bin/python3', ['-c', script]);
  const r = JSON.parse(stdout);
  assert.deepEqual(r.out, [[409, r.r0], [403, null], [404, null], [200, r.r0 + 1], [200, r.r0 + 2]]);
  assert.equal(r.audit, 2);
  assert.equal(r.last, '/api/invites');
  assert.equal(r.enabled, false);
  assert.equal(r.invites, 6);
  assert.deepEqual(r.orgUsers, ['u-lin', 'u-zhou']);
  assert.equal(r.health, 403);
});
