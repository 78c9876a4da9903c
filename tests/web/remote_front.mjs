// A small front of a test's own before the real `vesk serve`: the H.264
// fixture as V264 packets for the picture streams it answers itself, and
// everything else passed to the service (WebSocket upgrades too).
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
export const fixtures = path.join(here, '../remotep2p/fixtures');

// The fixture's access units, cut at their delimiters, as V264 packets.
export function fixturePackets() {
  const data = fs.readFileSync(path.join(fixtures, 'clip.h264'));
  const starts = [];
  for (let i = 0; i + 4 < data.length; i++) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 0 && data[i + 3] === 1 && (data[i + 4] & 0x1f) === 9) starts.push(i);
  }
  return starts.map((s, k) => {
    const au = data.subarray(s, starts[k + 1] ?? data.length);
    let key = false;
    for (let i = 0; i + 4 < au.length; i++) if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 0x1f) === 5) { key = true; break; }
    return { au, key };
  });
}
export const FRAMES = fixturePackets();

// A small RGB PNG drawn by `pixel(x, y)` → [r, g, b].
export function png(width, height, pixel) {
  const crcTable = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  const crc = (buf) => { let c = 0xffffffff; for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) pixel(x, y).forEach((v, i) => { raw[y * (width * 3 + 1) + 1 + x * 3 + i] = v; });
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4); ihdr[8] = 8; ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

export function v264({ au, key }, ptsUs, flags = key ? 1 : 0, width = 320, height = 240) {
  const codec = Buffer.from('avc1.42E01E');
  const b = Buffer.alloc(18 + codec.length + 4 + au.length);
  b.write('V264', 0, 'latin1');
  b[4] = flags;
  b.writeUInt16BE(width, 5);
  b.writeUInt16BE(height, 7);
  b.writeUInt32BE(Math.floor(ptsUs / 2 ** 32), 9);
  b.writeUInt32BE(ptsUs % 2 ** 32, 13);
  b[17] = codec.length;
  codec.copy(b, 18);
  b.writeUInt32BE(au.length, 18 + codec.length);
  Buffer.from(au).copy(b, 22 + codec.length);
  return b;
}

// Passes one request to the service at `base`.
export function passTo(base, req, res, body) {
  const target = new URL(base);
  const headers = { ...req.headers, host: target.host };
  if (headers.origin) headers.origin = base;
  const up = http.request({ host: target.hostname, port: target.port, method: req.method, path: req.url, headers }, (r) => {
    res.writeHead(r.statusCode, r.headers);
    r.pipe(res);
  });
  up.on('error', () => { try { res.writeHead(502); res.end(); } catch { /* sent */ } });
  if (body) up.end(body); else req.pipe(up);
}

// Passes WebSocket upgrades of `server` to the service at `base`.
export function passUpgrades(server, base) {
  server.on('upgrade', (req, socket, head) => {
    const target = new URL(base);
    const up = net.connect(Number(target.port), target.hostname, () => {
      up.write(`${req.method} ${req.url} HTTP/1.1\r\n${Object.entries({ ...req.headers, host: target.host }).map(([k, v]) => `${k}: ${v}`).join('\r\n')}\r\n\r\n`);
      up.write(head);
      socket.pipe(up).pipe(socket);
    });
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
  });
}
