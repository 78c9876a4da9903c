#!/usr/bin/env python3
"""The relay's routing of host names, for tests: every TLS connection is
spliced, unopened, to the loopback port registered for the server name of
its ClientHello. The names are read from a JSON file ({"name": port}) at
every connection, so a test may register hosts after the router started.

    sni_router.py --port 20731 --map routes.json

A connection whose name is not registered (or that is not TLS) is closed.
"""

import argparse
import asyncio
import json
import struct


def server_name(hello: bytes):
    """The host_name of a ClientHello record, or None."""
    try:
        if hello[0] != 0x16:
            return None
        body = hello[5:]
        if body[0] != 0x01:  # client_hello
            return None
        p = 4 + 2 + 32  # handshake header, version, random
        p += 1 + body[p]  # session id
        (n,) = struct.unpack(">H", body[p:p + 2])
        p += 2 + n  # cipher suites
        p += 1 + body[p]  # compression methods
        (total,) = struct.unpack(">H", body[p:p + 2])
        p += 2
        end = p + total
        while p + 4 <= end:
            kind, length = struct.unpack(">HH", body[p:p + 4])
            p += 4
            if kind == 0:  # server_name
                q = p + 2
                while q + 3 <= p + length:
                    name_type, name_len = body[q], struct.unpack(">H", body[q + 1:q + 3])[0]
                    if name_type == 0:
                        return body[q + 3:q + 3 + name_len].decode("ascii").lower()
                    q += 3 + name_len
            p += length
    except (IndexError, struct.error, UnicodeDecodeError):
        return None
    return None


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            writer.close()


def make_handler(map_file):
    async def handle(reader, writer):
        try:
            head = await reader.readexactly(5)
            (length,) = struct.unpack(">H", head[3:5])
            record = head + await reader.readexactly(length)
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()
            return
        name = server_name(record)
        try:
            with open(map_file) as f:
                port = json.load(f).get(name or "")
        except (OSError, ValueError):
            port = None
        if not port:
            writer.close()
            return
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", int(port))
        except OSError:
            writer.close()
            return
        up_writer.write(record)
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
        writer.close()
        up_writer.close()

    return handle


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--map", required=True)
    args = ap.parse_args()
    server = await asyncio.start_server(make_handler(args.map), "127.0.0.1", args.port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
