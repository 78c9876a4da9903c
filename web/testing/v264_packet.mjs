// One V264 packet as the service writes it, for the tests.
export function v264Packet({ flags = 1, width = 320, height = 240, pts = 0, codec = '', payload = new Uint8Array([0, 0, 1, 0x65]) }) {
  const c = new TextEncoder().encode(codec);
  const b = new Uint8Array(18 + c.length + 4 + payload.length);
  const dv = new DataView(b.buffer);
  b.set([0x56, 0x32, 0x36, 0x34]);
  b[4] = flags;
  dv.setUint16(5, width);
  dv.setUint16(7, height);
  dv.setUint32(9, Math.floor(pts / 2 ** 32));
  dv.setUint32(13, pts % 2 ** 32);
  b[17] = c.length;
  b.set(c, 18);
  dv.setUint32(18 + c.length, payload.length);
  b.set(payload, 22 + c.length);
  return b;
}
