#!/usr/bin/env python3
"""The vendor's release service for the agy installer's tests: serves the
files of a folder over HTTPS on 127.0.0.1 with the given certificate.

  release_server.py DIR CERT KEY PORT [DROP]

GET /<name> answers the file DIR/<name>; /nolen/<name> the same without a
Content-Length; /drop/<name> first writes a program to DROP (another
installer finishing meanwhile); /status/<n> answers status n.
"""
import http.server
import os
import ssl
import sys

root, cert, key, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
drop = sys.argv[5] if len(sys.argv) > 5 else ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/status/"):
            self.send_response(int(path[len("/status/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        length = True
        if path.startswith("/nolen/"):
            length, path = False, path[len("/nolen"):]
        if path.startswith("/drop/"):
            path = path[len("/drop"):]
            with open(drop, "w") as f:
                f.write("#!/bin/sh\necho other\n")
        name = os.path.basename(path)
        try:
            with open(os.path.join(root, name), "rb") as f:
                body = f.read()
        except OSError:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
