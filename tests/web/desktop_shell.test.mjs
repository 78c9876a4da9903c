// The page in the real desktop shell: `Vesk` beside the real `vesk`, under
// Xvfb with openbox, driven by xdotool like a person at the computer. Its
// window controls (drawn by the page, moving the window through the shell)
// and the computer's own files reaching Claude Code's message: a file
// dropped from another X client, one picked in the shell's file dialog, files
// copied in another program and a pasted picture.
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFakeMessages } from './claude.mjs';
import { gradientPng } from './pictures.mjs';
import { binary, shots, startService, until } from './service.mjs';

const APP = process.env.VESK_APP_BINARY;
const DRAG_SOURCE = process.env.VESK_DRAG_SOURCE;
const SHOT = process.env.VESK_SCREEN_SHOT;
const ready = !!(APP && DRAG_SOURCE && SHOT && process.env.DISPLAY && process.env.VESK_FAKE_MESSAGES);

let api = null;
let svc = null;
let root = '';
let folder = '';
let sid = '';
const kids = [];

const run = (cmd, args) => new Promise((resolve) => {
  execFile(cmd, args, { env: process.env }, (err, stdout) => resolve({ ok: !err, out: String(stdout).trim() }));
});
const xdo = async (...args) => {
  const r = await run('xdotool', args.flat().map(String));
  assert.ok(r.ok, `xdotool ${args.join(' ')}`);
  return r.out;
};
const shot = (name) => {
  fs.mkdirSync(shots, { recursive: true });
  spawnSync(SHOT, [path.join(shots, `${name}.png`)]);
};
const shellWindow = () => until(async () => (await run('xdotool', ['search', '--onlyvisible', '--name', '^Vesk$'])).out.split('\n')[0],
  'the shell window', 30000);
async function geometry(id) {
  const out = await xdo('getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(out.split('\n').map((l) => l.split('=')));
  return { x: +v.X, y: +v.Y, w: +v.WIDTH, h: +v.HEIGHT };
}
// The user messages the agent sent to the model, as JSON texts.
const asked = async () => (await api.requests()).flatMap((r) => (r.body?.messages || []).filter((m) => m.role === 'user')).map((m) => JSON.stringify(m));
// Once another program offers `type` on the clipboard.
const offered = (type) => until(async () => (await run('xclip', ['-o', '-selection', 'clipboard', '-t', 'TARGETS'])).out.split('\n').includes(type),
  `${type} on the clipboard`);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  if (!ready) return;
  api = await startFakeMessages();
  if (!api) return;
  await api.setDefault({ blocks: [{ text: '收到。' }] });
  svc = await startService({ env: api.env });
  folder = fs.realpathSync(api.workFolder('desk'));
  const made = await svc.admin('POST', '/api/sessions', { workspace: folder, agent: 'claude', name: '桌面会话' });
  assert.equal(made.status, 200, JSON.stringify(made.json));
  sid = made.json.session;
  kids.push(spawn('openbox', [], { stdio: 'ignore' }));
  root = fs.mkdtempSync(path.join(svc.home, '..', 'app-'));
  // The shell finds its service program in bin/ beside it.
  fs.mkdirSync(path.join(root, 'bin'));
  fs.copyFileSync(APP, path.join(root, 'Vesk'));
  fs.chmodSync(path.join(root, 'Vesk'), 0o755);
  fs.symlinkSync(binary, path.join(root, 'bin', 'vesk'));
  const shell = spawn(path.join(root, 'Vesk'), [], { env: { ...process.env, ...svc.env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  shell.stdout.on('data', (d) => { log += d; });
  shell.stderr.on('data', (d) => { log += d; });
  shell.log = () => log;
  kids.push(shell);
});
after(async () => {
  for (const k of kids.reverse()) if (k.exitCode === null) k.kill('SIGKILL');
  await svc?.stop();
  await api?.stop();
});

describe('the page in the real desktop shell', { skip: !ready && 'needs Xvfb, the shell and the fake Messages API' }, () => {
  test('window controls on the first-run screen: maximise, restore, double press, move', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    const id = await shellWindow();
    const g0 = await geometry(id);
    const maxAt = (g) => [g.x + g.w - 69, g.y + 16];
    // "最大化", pressed again while nothing happens (the page may not be up
    // yet). A page busy loading (the sanitizer build's) may take seconds to
    // act on a press: one pressed again meanwhile turned the maximising
    // back, so the next press waits until the window manager shows no
    // maximising under way and a good while has passed.
    const wmMaximised = async () => (await run('xprop', ['-id', id, '_NET_WM_STATE'])).out.includes('_NET_WM_STATE_MAXIMIZED_HORZ');
    const maximise = (what) => {
      let pressed = 0;
      return until(async () => {
        const g = await geometry(id);
        if (g.w === 1440) return true;
        if (await wmMaximised()) return false;
        if (Date.now() - pressed > 6000) { pressed = Date.now(); await xdo('mousemove', maxAt(g), 'click', 1); }
        return false;
      }, what, 90000).catch((e) => { shot('shell-controls-failed'); throw e; });
    };
    // The first-run wizard is the first screen; its controls sit top right
    // once the page is up.
    await maximise('maximised by "最大化"');
    shot('shell-controls-maximised');
    // A double press on the drag strip restores it.
    await xdo('mousemove', 300, 12, 'click', '--repeat', 2, '--delay', 80, 1);
    await until(async () => (await geometry(id)).w === g0.w, 'restored by a double press');
    // A press on the strip and a move with it takes the window along, each
    // time (the window manager takes the release of the one before).
    for (const move of ['the window moving with the pointer', 'the window moving again']) {
      const g1 = await geometry(id);
      await xdo('mousemove', g1.x + 300, g1.y + 12, 'mousedown', 1);
      // The window manager takes over once the page has asked: the pointer
      // keeps going until the window follows.
      let d = 0;
      await until(async () => {
        d = Math.min(d + 10, 200);
        await xdo('mousemove', g1.x + 300 + d, g1.y + 12 + d / 2);
        const g = await geometry(id);
        return g.x > g1.x && g.y > g1.y;
      }, move).catch((e) => { shot('shell-move-failed'); throw e; });
      await xdo('mouseup', 1);
      await pause(700);
    }
    shot('shell-controls-moved');
    await maximise('maximised again');
  });

  // What happens inside the page shows only in the message at the end, so
  // the steps leave the page time to answer each input.
  test('a dropped, a picked, a copied file and a pasted picture reach the agent\'s message', async (t) => {
    if (!api) return t.skip('Claude Code is not installed');
    // The drag source built with the sanitizers misses XDND's timed handshake.
    if (process.env.VESK_SANITIZER_BUILD) return t.skip('not run against the sanitizer build');
    // Past the wizard: the name, then on; then the session of the side bar.
    await xdo('mousemove', 720, 235, 'click', 1);
    await xdo('key', 'Return');
    await pause(2000);
    await xdo('key', 'Return');
    await pause(2000);
    await xdo('mousemove', 140, 160, 'click', 1);
    await pause(2000);
    shot('shell-session');
    const dropped = path.join(folder, 'dropped.txt');
    const picked = path.join(folder, 'picked.txt');
    const copied = path.join(folder, 'copied.txt');
    for (const f of [dropped, picked, copied]) fs.writeFileSync(f, `${path.basename(f)}\n`);
    // Another X client drags the file over and drops it on the pane.
    const src = spawn(DRAG_SOURCE, [dropped], { stdio: 'ignore' });
    kids.push(src);
    await until(async () => (await run('xdotool', ['search', '--onlyvisible', '--pid', String(src.pid)])).out, 'the drag source window');
    await pause(500);
    await xdo('mousemove', 1050, 50, 'mousedown', 1, 'sleep', 0.2, 'mousemove', 1040, 60, 'sleep', 0.2, 'mousemove', 900, 300,
      'sleep', 0.2, 'mousemove', 800, 400, 'sleep', 0.2, 'mousemove', 802, 402, 'sleep', 0.3, 'mouseup', 1, 'sleep', 0.3);
    src.kill('SIGKILL');
    await pause(1000);
    shot('shell-dropped');
    // "+" (the composer's second tool at the maximised window's bottom)
    // opens the shell's file dialog.
    await xdo('mousemove', 533, 858, 'click', 1);
    const dialog = async () => (await run('xdotool', ['search', '--onlyvisible', '--name', '^添加文件或文件夹$'])).out;
    await until(dialog, 'the shell\'s file dialog');
    await pause(500);
    await xdo('key', 'ctrl+l');
    await xdo('type', picked);
    // The path's completion may take the first Return.
    let entered = 0;
    await until(async () => {
      if (!(await dialog())) return true;
      if (Date.now() - entered > 1500) { entered = Date.now(); await xdo('key', 'Return'); }
      return false;
    }, 'the dialog taking the typed path').catch((e) => { shot('shell-dialog-failed'); throw e; });
    await pause(1000);
    shot('shell-picked');
    // Files copied in another program, then a picture.
    const clip = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'text/uri-list'], { stdio: ['pipe', 'ignore', 'ignore'] });
    clip.stdin.end(`file://${copied}\r\n`);
    kids.push(clip);
    await offered('text/uri-list');
    await xdo('key', 'ctrl+v');
    await pause(2000);
    const png = path.join(root, 'pic.png');
    fs.writeFileSync(png, gradientPng(40, 30));
    const pic = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'image/png', '-i', png], { stdio: 'ignore' });
    kids.push(pic);
    await offered('image/png');
    await xdo('key', 'ctrl+v');
    await pause(2000);
    shot('shell-attached-real');
    await xdo('type', ' 看看');
    await xdo('key', 'Return');
    await until(async () => (await asked()).some((m) => m.includes(dropped) && m.includes(picked) && m.includes(copied) && /"type":"image"/.test(m)),
      'the agent getting the files and the picture').catch(async (e) => {
      shot('shell-sent-real');
      console.log('ASKED', (await asked()).filter((m) => m.includes('看看')).join('\n').slice(0, 2000));
      throw e;
    });
  });
});
