#!/usr/bin/env python3
"""A host of an older version, for tests of the legacy host signature: an
HTTPS server with a host's certificate that accepts only the 8-line
signature form of one signer and refuses every other request the way a
host refuses a bad signature (403 {"error": "主机签名无效"}). POST /other
is refused with another text. GET /count answers how many requests came.

    old_host.py --port P --cert c.pem --key k.pem --id <own host id> --signer <public jwk json>
"""

import argparse
import hashlib
import http.server
import json
import socketserver
import ssl
import sys
import os

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device_client import verify_with  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    count = 0
    own_id = ""
    signer = None

    def log_message(self, *args):
        pass

    def answer(self, status, value):
        body = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/count":
            return self.answer(200, {"count": Handler.count})
        self.handle_signed(b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.handle_signed(self.rfile.read(n))

    def handle_signed(self, body):
        Handler.count += 1
        if self.path == "/other":
            return self.answer(403, {"error": "别的原因"})
        fields = (self.headers.get("X-Vesk-Host-Sign") or "").split(".")
        path, _, query = self.path.partition("?")
        if len(fields) == 4:
            text = "\n".join(["host", self.command, path, query, fields[1], fields[2], Handler.own_id,
                              hashlib.sha256(body).hexdigest()])
            if verify_with(Handler.signer, text.encode(), fields[3]):
                return self.answer(200, {"ok": True, "form": "legacy"})
        self.answer(403, {"error": "主机签名无效"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--id", required=True)
    ap.add_argument("--signer", required=True)
    args = ap.parse_args()
    Handler.own_id = args.id
    Handler.signer = json.loads(args.signer)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv = Server(("127.0.0.1", args.port), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
