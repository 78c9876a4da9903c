#!/usr/bin/env python3
"""A paired device for tests, written apart from the service with Python's
`cryptography`: it holds a P-256 signing key and a P-256 box key, answers
login challenges, signs requests with `X-Vesk-Sign`, and seals and opens
boxes the way hosts do.

As a module:

    from device_client import Device
    dev = Device.load_or_new("/tmp/dev.json")
    status, headers, body = dev.request("http://127.0.0.1:7720", "POST", "/api/profile",
                                        {"name": "x"}, cookie=("vesk-<host id>", token))

As a program (tests in other languages), one operation per run, JSON in on
standard input and JSON out on standard output:

    device_client.py --key dev.json jwk | boxjwk
    device_client.py --key dev.json answer      {"id", "challenge"}          -> {"sig"}
    device_client.py --key dev.json sign-header {"method", "path", "boot", "body",
                                                 "time"?, "nonce"?}           -> {"header"}
    device_client.py --key dev.json seal        {"to": jwk, "value": any}     -> box
    device_client.py --key dev.json open        box                          -> {"plain"}
    device_client.py --key dev.json verify      {"jwk", "text", "sig"}        -> {"ok"}
    device_client.py --key dev.json host-sign   {"key": private jwk, "method", "path", "query", "body",
                                                 "groupId", "signer": {"id", "epoch"},
                                                 "target": {"id", "epoch"}, "time"?} -> {"header"}
    device_client.py --key dev.json request     {"base", "method", "path", "body"?, "cookie"?,
                                                 "boot"?, "time"?, "nonce"?, "sign"?, "signedBody"?,
                                                 "sni"?, "headers"?, "signPath"?, "pin"?}
                                                -> {"status", "body", "boot", "setCookie"}

A "https://" base speaks TLS with the server name `sni` (the host's relay
name). No authority vouches for the certificate: with `pin` (base64url of
the SHA-256 of its key, as a pairing string carries it) the request fails
unless the certificate's key has that pin, as a paired phone checks it.
"""

import base64
import hashlib
import http.client
import json
import os
import secrets
import socket
import ssl
import sys
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    text = text.rstrip("=")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def jwk_of(public_key) -> dict:
    n = public_key.public_numbers()
    return {"kty": "EC", "crv": "P-256", "x": b64(n.x.to_bytes(32, "big")), "y": b64(n.y.to_bytes(32, "big"))}


def public_of(jwk: dict):
    x = int.from_bytes(unb64(jwk["x"]), "big")
    y = int.from_bytes(unb64(jwk["y"]), "big")
    return ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()


def compact(value) -> bytes:
    # The service's JSON: compact, no ASCII escaping of other characters.
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def sign_with(key, text: bytes) -> str:
    r, s = decode_dss_signature(key.sign(text, ec.ECDSA(hashes.SHA256())))
    return b64(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def verify_with(jwk: dict, text: bytes, sig: str) -> bool:
    raw = unb64(sig)
    if len(raw) != 64:
        return False
    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        public_of(jwk).verify(der, text, ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


def box_key(own, peer_public, salt: bytes) -> bytes:
    shared = own.exchange(ec.ECDH(), peer_public)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=b"vesk group").derive(shared)


class Device:
    def __init__(self, sign_key=None, box_key_=None):
        self.key = sign_key or ec.generate_private_key(ec.SECP256R1())
        self.box = box_key_ or ec.generate_private_key(ec.SECP256R1())

    @classmethod
    def load_or_new(cls, path):
        if path and os.path.exists(path):
            with open(path) as f:
                saved = json.load(f)
            load = lambda pem: serialization.load_pem_private_key(pem.encode(), password=None)
            return cls(load(saved["sign"]), load(saved["box"]))
        dev = cls()
        if path:
            dev.save(path)
        return dev

    def save(self, path):
        pem = lambda k: k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()).decode()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"sign": pem(self.key), "box": pem(self.box)}, f)

    def jwk(self) -> dict:
        return jwk_of(self.key.public_key())

    def box_jwk(self) -> dict:
        return jwk_of(self.box.public_key())

    def answer(self, device_id: str, challenge: str) -> str:
        return sign_with(self.key, f"login\n{device_id}\n{challenge}".encode())

    def sign_header(self, method, path, boot, body: bytes, t_ms=None, nonce=None) -> str:
        t = str(int(time.time() * 1000) if t_ms is None else t_ms)
        nonce = nonce or secrets.token_urlsafe(12).replace(".", "")
        text = "\n".join([method, path, t, nonce, boot, hashlib.sha256(body).hexdigest()])
        return f"{t}.{nonce}.{sign_with(self.key, text.encode())}"

    def seal(self, recipient_jwk: dict, value) -> dict:
        eph = ec.generate_private_key(ec.SECP256R1())
        salt, iv = os.urandom(16), os.urandom(12)
        sealed = AESGCM(box_key(eph, public_of(recipient_jwk), salt)).encrypt(iv, compact(value), None)
        return {"eph": jwk_of(eph.public_key()), "salt": b64(salt), "iv": b64(iv),
                "ct": b64(sealed[:-16]), "tag": b64(sealed[-16:])}

    def open(self, box: dict) -> bytes:
        key = box_key(self.box, public_of(box["eph"]), unb64(box["salt"]))
        return AESGCM(key).decrypt(unb64(box["iv"]), unb64(box["ct"]) + unb64(box["tag"]), None)

    def request(self, base, method, path, body=None, cookie=None, boot="", sign=True, t_ms=None, nonce=None,
                signed_body=None, sni=None, extra=None, sign_path=None, pin=None):
        """One HTTP request; changing ones are signed with `boot` (over
        `signed_body` in place of the body sent, to test refusals; over
        `sign_path` in place of the path, for a request that another host
        passes on without its /h/<slot> prefix). Answers
        (status, headers, body bytes)."""
        url = urllib.parse.urlsplit(base)
        if body is None:
            raw = b""
        elif isinstance(body, (bytes, str)):
            raw = body.encode() if isinstance(body, str) else body
        else:
            raw = compact(body)
        headers = {"Host": sni or url.netloc}
        headers.update(extra or {})
        if cookie:
            headers["Cookie"] = f"{cookie[0]}={cookie[1]}"
        if sign and method not in ("GET", "HEAD"):
            over = raw if signed_body is None else signed_body.encode()
            headers["X-Vesk-Sign"] = self.sign_header(method, sign_path or path.split("?")[0], boot, over,
                                                      t_ms, nonce)
        if raw or method == "POST":
            headers["Content-Type"] = "application/json"
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
        if url.scheme == "https":
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn.sock = ctx.wrap_socket(socket.create_connection((url.hostname, url.port), timeout=10),
                                        server_hostname=sni)
            if pin is not None:
                cert = x509.load_der_x509_certificate(conn.sock.getpeercert(binary_form=True))
                spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                                      serialization.PublicFormat.SubjectPublicKeyInfo)
                if b64(hashlib.sha256(spki).digest()) != pin:
                    conn.close()
                    raise ssl.SSLError("the certificate's key does not have the pinned pin")
        try:
            conn.request(method, path, body=raw, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()


def host_sign(arg) -> str:
    """`X-Vesk-Host-Sign` of a host whose signing key is the private JWK
    `key`, in the 12-line form."""
    d = int.from_bytes(unb64(arg["key"]["d"]), "big")
    key = ec.derive_private_key(d, ec.SECP256R1())
    t = str(int(time.time() * 1000) if arg.get("time") is None else arg["time"])
    nonce = b64(os.urandom(12))
    signer, target = arg["signer"], arg["target"]
    text = "\n".join(["host", arg["method"], arg["path"], arg.get("query", ""), t, nonce, arg["groupId"],
                      signer["id"], str(signer.get("epoch", 0)), target["id"], str(target.get("epoch", 0)),
                      hashlib.sha256(arg.get("body", "").encode()).hexdigest()])
    return f"{signer['id']}.{t}.{nonce}.{sign_with(key, text.encode())}"


def main(argv):
    if len(argv) < 3 or argv[0] != "--key":
        sys.stderr.write(__doc__)
        return 2
    dev = Device.load_or_new(argv[1])
    op = argv[2]
    arg = json.loads(sys.stdin.read() or "null")
    if op == "jwk":
        out = dev.jwk()
    elif op == "boxjwk":
        out = dev.box_jwk()
    elif op == "answer":
        out = {"sig": dev.answer(arg["id"], arg["challenge"])}
    elif op == "sign-header":
        out = {"header": dev.sign_header(arg["method"], arg["path"], arg["boot"], arg.get("body", "").encode(),
                                         arg.get("time"), arg.get("nonce"))}
    elif op == "seal":
        out = dev.seal(arg["to"], arg["value"])
    elif op == "open":
        out = {"plain": dev.open(arg).decode()}
    elif op == "host-sign":
        out = {"header": host_sign(arg)}
    elif op == "verify":
        out = {"ok": verify_with(arg["jwk"], arg["text"].encode(), arg["sig"])}
    elif op == "request":
        status, headers, body = dev.request(arg["base"], arg["method"], arg["path"], arg.get("body"),
                                            tuple(arg["cookie"]) if arg.get("cookie") else None,
                                            arg.get("boot", ""), arg.get("sign", True), arg.get("time"),
                                            arg.get("nonce"), arg.get("signedBody"), arg.get("sni"),
                                            arg.get("headers"), arg.get("signPath"), arg.get("pin"))
        text = body.decode(errors="replace")
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = None
        out = {"status": status, "body": text,
               "boot": parsed.get("boot", "") if isinstance(parsed, dict) else "",
               "setCookie": headers.get("Set-Cookie", "")}
    else:
        sys.stderr.write(f"unknown operation {op}\n")
        return 2
    sys.stdout.write(json.dumps(out, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
