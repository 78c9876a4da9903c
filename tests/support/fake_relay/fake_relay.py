#!/usr/bin/python3
"""A scripted relay service for the tests, on a real SSH server (asyncssh).

It speaks the relay's side of what the host relies on: the pinned Ed25519
host key (a new one per run), public-key login for any user name whose keys
were registered, one command word per session with a JSON request on
standard input and one JSON reply on standard output, exit status 4 for a
word it does not know, tcpip-forward with forwarded channels for connections
to its loopback port, and answers to keepalive requests that can be switched
off. Behind the command words sits a small model of the relay (instance,
tenant, groups with their identity and hosts, devices); per-test overrides
replace a word's answer. An HTTPS side with a test CA serves whatever paths
a test sets, and the relay's APNs push endpoint /push/apns: it finds the
X-Vesk-Host-Key among the registered keys, checks the Ed25519 signature of
X-Vesk-Push-Auth over the six-line text and the body digest, refuses a reused
nonce, opens a sealed "enc" with the test devices' X25519 keys and answers as
scripted (by default {"ok": true}).

Run with Debian's interpreter (/usr/bin/python3): it needs python3-asyncssh
and python3-cryptography. Arguments: --dir D --ssh-port P --control-port C
[--https-port H] [--name N ...]. Once listening it prints one JSON line:
{"sshPort", "controlPort", "httpsPort", "hostKey", "caFile"}.

Enrolment is a session of the user "veskenroll" without a command word: one
JSON request, one JSON answer line; a slot already enrolled for the tenant
answers 409 with the relay unless the request replaces it. The link words:
"link-begin" (the group's user) hands out a credential, "link-claim"
("veskenroll") records a claim, "link-confirm" (the group's user) confirms
it, after which the claiming host's key may log in as "vesktunnel" and the
poll (word "identity" with a request) answers as a member of the group.

A registered host's address is derived from its id ("r" + id + "a"), so a
test can route its relay host name beforehand. The relay-remote forms answer
plain text: "addr" gives the address registered for the login key (exit 3
before there is one), "register <slot> ssh-ed25519 <base64>" registers a key
for the login user's group and gives its address.

The control API, JSON over HTTP on 127.0.0.1:C:
  GET  /state                 the model, the log, the forwards
  POST /model      {...}      merges members into the model
  POST /group      {groupId, user, identity, hosts}   adds or replaces a group
  POST /keys       {user, key}                        allows a public key line
  POST /override   {word, user?, at?, stdout?, stderr?, exit?, delay?, hang?,
                    disconnect?, times?}   replaces the next answers of a word
                   (times 0: every answer; at "auth": during the login);
                   with stdout or stderr the reply is just that, exit 0
                   unless given
  POST /clear      drops every override and the log
  POST /keepalive  {answer: bool}
  POST /https      {path, status, body, contentType?, headers?}
  POST /box        {box}   opens a mailbox: PUT /box/<box> on the HTTPS side is
                   kept (body, Host, Cookie, Content-Type, X-Vesk-Sign) and
                   answered 204; GET /state lists them under "boxes"; a box
                   not opened stays 404
  POST /enroll     {invites?, relay?, identity?, name?, refuse?}  the enrolment
                   side: the codes it takes (an unknown one is refused), the
                   relay configuration and identity it hands out (by default
                   this fake's own endpoint as "vesktunnel", protocol 2, and
                   a personal identity of the model's instance); refuse: the
                   "veskenroll" login is refused
  POST /credential {credential, groupId, user}   a credential as link-begin gives
  POST /confirm    {claimId}   confirms a claim as link-confirm would
  POST /admin      {accounts?: {name: {password, role, orgId?, instanceId?}}}
                   the administration console behind the word "admin"
                   (sessions: {} drops every session: the next request is 401)
  POST /console    {fixture?}   the console's pages and change rules over
                   console_fixture.json (or the given fixture): console.py
  GET  /console    the console's data as it stands
  POST /push       {deviceKey?: X25519 private key, standard base64;
                    answer?: {status, body}; times?}   a device that can open
                   sealed pushes, and the next answers of /push/apns
  GET  /pushes     every push received: {path, hostKey, auth, body, verdict,
                   opened?}
  POST /quit

The update commands: "release [<platform>]" answers the platform's release
file (exit 3 with "还没有发布" before one is set), "fetch <file>" streams a
file's bytes (exit 3 for one it does not serve) and "watch [<platform>]"
sends the platform's release file, then every new one, one a line, until
the test closes the watches. An absent platform is "darwin-arm64". Overrides
with stdout, stderr or exit answer in their place.
  POST /releases   {platform?, text?, files?: {name: path}, close?}  sets a
                   platform's release file (and sends it to its watches),
                   serves files from disk, ends every watch (exit 0)

Statistics and usage: "stats-put" keeps each batch by its id (GET /state
lists them under "stats"; a repeated id replaces its batch); "usage-get"
answers the model's "usage" with the group's id and identity; "voice-token"
answers the model's "voiceToken" (by default an enabled token). Failures on
demand go through /override as for every word.
"""

import warnings
warnings.filterwarnings("ignore")  # asyncssh imports ciphers that cryptography calls deprecated

import argparse
import asyncio
import base64
import datetime
import hashlib
import ipaddress
import json
import os
import random
import socket
import string
import struct
import sys
import time

import asyncssh

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console  # noqa: E402  (beside this file)
from asyncssh.connection import SSHServerConnection
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID
import ssl

STATE = {
    "model": {
        "instanceId": "inst-fake",
        "tenant": "acme",
        "domain": "relay.test",
        "stunUrls": ["stun:relay.relay.test:3478"],
        "ttl": 300,
        "groups": {},
    },
    "keys": {},
    "overrides": [],
    "log": [],
    "keepalive": True,
    "keepalives": 0,
    "forwards": [],
    "https": {},
    "push": {"deviceKeys": [], "answers": [], "nonces": [], "log": []},
    "self": {},
    "refused": [],
    "enroll": {"invites": [], "relay": None, "identity": None, "name": "", "refuse": False, "slots": {}},
    "links": {"credentials": {}, "claims": {}},
    "admin": {"accounts": {}, "sessions": {}},
    "console": None,
    "stats": {},
    "boxes": {},
    "releases": {"texts": {}, "files": {}, "watches": []},
}


def log(entry):
    STATE["log"].append(entry)


# ---- keepalives and the client's offer -------------------------------------------

def _keepalive(self, packet):
    STATE["keepalives"] += 1
    if STATE["keepalive"]:
        self._report_global_response(False)
        return
    # Dropped without an answer; later requests are still served.
    self._global_request_queue.pop(0)
    if self._global_request_queue:
        self._service_next_global_request()


SSHServerConnection._process_keepalive_at_libssh2_dot_org_global_request = _keepalive
SSHServerConnection._process_keepalive_at_openssh_dot_com_global_request = _keepalive

_choose = SSHServerConnection.choose_server_host_key


def _choose_logged(self, peer_host_key_algs):
    self._vesk_host_key_algs = [a.decode() for a in peer_host_key_algs]
    return _choose(self, peer_host_key_algs)


SSHServerConnection.choose_server_host_key = _choose_logged


def take_override(word, user, at=None):
    for o in STATE["overrides"]:
        if o.get("at") != at:
            continue
        if at is None and o.get("word") != word:
            continue
        if o.get("user") and o["user"] != user:
            continue
        times = o.get("times", 1)
        if times == 1:
            STATE["overrides"].remove(o)
        elif times > 1:
            o["times"] = times - 1
        return o
    return None


# ---- the relay model -------------------------------------------------------------

def group_of(user):
    for gid, g in STATE["model"]["groups"].items():
        if g.get("user") == user:
            return gid, g
    return None, None


def new_addr():
    return "".join(random.choice(string.ascii_lowercase + string.digits) for _ in range(10))


def enroll_relay():
    e = STATE["enroll"]
    if e["relay"]:
        return e["relay"]
    m = STATE["model"]
    return {"tenant": m["tenant"], "number": 1, "domain": m["domain"],
            "tunnel": {"protocol": 2, "host": "127.0.0.1", "port": STATE["self"]["sshPort"], "user": "vesktunnel",
                       "hostKey": STATE["self"]["hostKey"]}}


def enroll_identity():
    return STATE["enroll"]["identity"] or {"instanceId": STATE["model"]["instanceId"], "userId": "u-acme",
                                           "kind": "personal", "orgId": None, "orgName": "", "revision": 1,
                                           "orgVoice": False}


def allow_key(user, key):
    keys = STATE["keys"].setdefault(user, [])
    if key and key not in keys:
        keys.append(key)


def enroll_answer(request, key):
    e = STATE["enroll"]
    if not isinstance(request, dict) or request.get("invite") not in e["invites"]:
        return {"ok": False, "status": 403, "error": "invite unknown"}, 1
    relay = enroll_relay()
    slot = request.get("slot") or 1
    taken = e["slots"].get(str(slot))
    if taken and taken != key and not request.get("replace"):
        return {"ok": False, "status": 409, "error": "slot taken", "relay": relay}, 1
    e["slots"][str(slot)] = key
    allow_key(relay["tunnel"]["user"], key)
    gid = request.get("groupId") or "g-enrolled"
    identity = enroll_identity()
    STATE["model"]["groups"][gid] = {"user": relay["tunnel"]["user"], "identity": identity, "hosts": {}}
    return {"ok": True, "groupId": request.get("groupId", ""), "hostId": request.get("hostId", ""), "slot": slot,
            "addr": new_addr(), "relay": relay, "identity": identity, "account": relay["tenant"],
            "name": e["name"]}, 0


def link_answer(word, user, request, key):
    links = STATE["links"]
    gid, g = group_of(user)
    if not isinstance(request, dict):
        return {"ok": False, "status": 400, "error": "bad request"}, 1
    if word == "link-begin":
        if g is None or request.get("groupId") != gid or request.get("revision") != g["identity"].get("revision"):
            return {"ok": False, "status": 409, "error": "group changed"}, 1
        cred = "cred-" + new_addr()
        links["credentials"][cred] = {"groupId": gid, "user": user}
        return {"ok": True, "credential": cred, "expires": int(time.time()) + 600}, 0
    if word == "link-claim":
        c = links["credentials"].get(request.get("credential"))
        if c is None:
            return {"ok": False, "status": 403, "error": "unknown credential"}, 1
        claim = "claim-" + new_addr()
        links["claims"][claim] = {"target": c, "groupId": request.get("groupId"), "hostId": request.get("hostId"),
                                  "slot": request.get("slot"), "key": key, "fingerprint": "fp-" + claim[6:],
                                  "confirmed": False}
        return {"ok": True, "claimId": claim, "fingerprint": "fp-" + claim[6:], "name": request.get("name", ""),
                "expires": int(time.time()) + int(STATE["model"].get("claimTtl", 600))}, 0
    if word == "link-confirm":
        c = links["claims"].get(request.get("claimId"))
        if c is None or c["fingerprint"] != request.get("fingerprint") or c["target"]["groupId"] != gid:
            return {"ok": False, "status": 403, "error": "unknown claim"}, 1
        c["confirmed"] = True
        allow_key("vesktunnel", c["key"])
        return {"ok": True}, 0
    return None, 4


def poll_answer(request):
    for c in STATE["links"]["claims"].values():
        if c["hostId"] == request.get("hostId") and c["groupId"] == request.get("groupId") and c["confirmed"]:
            relay = enroll_relay()
            answer = {"ok": True, "groupId": c["groupId"], "hostId": c["hostId"], "slot": c["slot"],
                      "addr": new_addr(), "relay": relay, "account": relay["tenant"], "identity": enroll_identity()}
            answer.update(STATE["model"].get("pollAnswer", {}))
            return answer, 0
    return {"ok": False, "status": 403, "error": "not confirmed"}, 1


def admin_answer(request):
    a = STATE["admin"]
    if not isinstance(request, dict):
        return {"status": 400}, 0
    method, path, token = request.get("method"), request.get("path"), request.get("sessionToken", "")
    if method == "POST" and path == "/api/login":
        body = request.get("body") or {}
        acct = a["accounts"].get(body.get("name"))
        if acct is None or acct["password"] != body.get("password"):
            return {"status": 403}, 0
        tok = "sess-" + new_addr()
        a["sessions"][tok] = body["name"]
        return {"status": 200, "sessionToken": tok, "body": account_of(body["name"])}, 0
    name = a["sessions"].get(token)
    if name is None:
        return {"status": 401}, 0
    if path == "/api/logout":
        a["sessions"].pop(token, None)
        return {"status": 200, "body": {"ok": True}}, 0
    if method == "GET" and path == "/api/session":
        return {"status": 200, "body": account_of(name)}, 0
    if STATE["console"] is not None:
        status, body = console.answer(STATE["console"], name, a["accounts"][name], request)
        return {"status": status, "body": body}, 0
    if method == "GET" and path == "/api/overview":
        return {"status": 200, "body": {"members": len(a["accounts"]), "query": request.get("query")}}, 0
    if method == "POST" and path == "/api/members/remark":
        return {"status": 200, "body": {"ok": True, "echo": request.get("body")}}, 0
    return {"status": 404, "body": {"error": "not found"}}, 0


def account_of(name):
    acct = STATE["admin"]["accounts"][name]
    c = STATE["console"] or {}
    return {"name": name, "role": acct.get("role", "owner"), "orgId": acct.get("orgId"),
            "instanceId": acct.get("instanceId", STATE["model"]["instanceId"]), "revision": c.get("revision", 1),
            "statsEnabled": c.get("statsEnabled", False)}


def addr_for(host_id):
    """The address a registered host gets: derived from its id, so that a
    test can route its relay host name before it joins."""
    if isinstance(host_id, str) and len(host_id) == 8 and all(c in "0123456789abcdef" for c in host_id):
        return "r" + host_id + "a"
    return new_addr()


def positional_answer(word, user, parts, key):
    """The relay-remote forms: "addr" (this login key's address, exit 3
    before it has one) and "register <slot> ssh-ed25519 <base64>"; plain
    text answers."""
    gid, g = group_of(user)
    if word == "addr":
        for host in (g or {}).get("hosts", {}).values():
            if key and " ".join((host.get("key") or "").split()[:2]) == key:
                return host["addr"] + "\n", 0
        return "", 3
    if g is None:
        return "", 1
    if len(parts) != 4 or parts[2] != "ssh-ed25519":
        return "", 2
    line = parts[2] + " " + parts[3]
    addr = "k" + hashlib.sha256(line.encode()).hexdigest()[:9]
    g.setdefault("hosts", {})["slot-" + parts[1]] = {"slot": int(parts[1]), "addr": addr, "key": line}
    allow_key(user, line)
    return addr + "\n", 0


def answer(word, user, request, key=None):
    """(stdout object, plain text or None, exit status)"""
    m = STATE["model"]
    parts = word.split()
    if word == "addr" or (parts and parts[0] == "register" and len(parts) > 1):
        return positional_answer(word, user, parts, key)
    if user == "veskenroll" and word == "":
        return enroll_answer(request, key)
    if word.startswith("link-"):
        return link_answer(word, user, request, key)
    if word == "admin" and user == "vesktunnel":
        return admin_answer(request)
    if word == "identity" and isinstance(request, dict) and "hostId" in request:
        return poll_answer(request)
    gid, g = group_of(user)
    if word == "identity":
        if g is None:
            return {"ok": False, "status": 404, "error": "no group"}, 1
        return {"ok": True, "groupId": gid, "account": m["tenant"], "identity": g["identity"]}, 0
    if word == "capabilities":
        return {"ok": True, "v": 2, "instanceId": m["instanceId"], "stunUrls": m["stunUrls"], "ttl": m["ttl"],
                "statsV": m.get("statsV", 1), "featureV": m.get("featureV", 1), "usageV": m.get("usageV", 1)}, 0
    if word == "stats-put":
        if not isinstance(request, dict) or not request.get("batch"):
            return {"ok": False, "status": 400, "error": "no batch"}, 1
        STATE["stats"][request["batch"]] = request
        return {"ok": True}, 0
    if word == "usage-get":
        if g is None:
            return {"ok": False, "status": 403, "error": "no group"}, 1
        u = m.get("usage") or {"asOf": "2026-12-26T02:00:00Z", "remoteBytes": 0}
        return {"ok": True, "groupId": gid, "identity": g["identity"], "usage": u}, 0
    if word == "voice-token":
        if g is None:
            return {"ok": False, "error": "no group"}, 1
        return m.get("voiceToken") or {"ok": True, "voiceEnabled": True, "disabled": False, "token": "tok-fake",
                                        "endpoint": "https://voice.test/asr"}, 0
    if word in ("register", "devices", "unregister"):
        if g is None or not isinstance(request, dict) or request.get("groupId") != gid:
            return {"ok": False, "status": 409, "error": "group changed"}, 1
        if word != "unregister" and request.get("revision") != g["identity"].get("revision"):
            return {"ok": False, "status": 409, "error": "revision"}, 1
        hosts = g.setdefault("hosts", {})
        if word == "register":
            host = {"slot": request.get("slot"), "addr": addr_for(request.get("hostId")), "key": request.get("key")}
            hosts[request.get("hostId")] = host
            STATE["keys"].setdefault(user, [])
            if request.get("key") and request["key"] not in STATE["keys"][user]:
                STATE["keys"][user].append(request["key"])
            return {"ok": True, "groupId": gid, "hostId": request.get("hostId"), "slot": request.get("slot"),
                    "addr": host["addr"], "account": m["tenant"], "identity": g["identity"]}, 0
        if word == "devices":
            g["devices"] = request.get("devices")
            return {"ok": True}, 0
        hosts.pop(request.get("hostId"), None)
        return {"ok": True}, 0
    return None, 4


UPDATE_WORDS = ("release", "fetch", "watch")


async def update_process(process, parts, entry):
    """The update commands, answered from STATE["releases"]."""
    r = STATE["releases"]
    platform = parts[1] if len(parts) > 1 else "darwin-arm64"
    if parts[0] == "watch":
        queue = asyncio.Queue()
        r["watches"].append((platform, queue))
        entry["exit"] = None
        log(entry)
        if r["texts"].get(platform):
            process.stdout.write(r["texts"][platform] + "\n")
        closed = asyncio.ensure_future(process.wait_closed())
        try:
            while True:
                item = asyncio.ensure_future(queue.get())
                done, _ = await asyncio.wait({item, closed}, return_when=asyncio.FIRST_COMPLETED)
                if closed in done:
                    item.cancel()
                    return
                text = item.result()
                if text is None:
                    entry["exit"] = 0
                    process.exit(0)
                    return
                process.stdout.write(text + "\n")
        finally:
            r["watches"] = [w for w in r["watches"] if w[1] is not queue]
    if parts[0] == "release":
        text = r["texts"].get(platform)
        entry["exit"] = 0 if text else 3
        log(entry)
        if text:
            process.stdout.write(text + "\n")
        else:
            process.stderr.write("还没有发布\n")
        process.exit(entry["exit"])
        return
    path = r["files"].get(" ".join(parts[1:]))
    entry["exit"] = 0 if path else 3
    log(entry)
    if path is None:
        process.stderr.write("no such file\n")
        process.exit(3)
        return
    process.channel.set_encoding(None)
    with open(path, "rb") as f:
        while True:
            chunk = f.read(256 << 10)
            if not chunk:
                break
            process.stdout.write(chunk)
            await process.stdout.drain()
    process.exit(0)


def set_releases(req):
    r = STATE["releases"]
    if req.get("text") is not None:
        platform = req.get("platform") or "darwin-arm64"
        r["texts"][platform] = req["text"]
        for p, queue in r["watches"]:
            if p == platform:
                queue.put_nowait(req["text"])
    r["files"].update(req.get("files") or {})
    if req.get("close"):
        for _, queue in r["watches"]:
            queue.put_nowait(None)


def disconnect(conn, text):
    """Sends the parting words and closes after they went out: asyncssh's own
    disconnect closes the channels first and drops unsent data."""
    conn._send_disconnect(asyncssh.DISC_PROTOCOL_VERSION_NOT_SUPPORTED, text, "en-US")
    conn._transport.close()


async def handle_process(process):
    conn = process.get_extra_info("connection")
    user = process.get_extra_info("username")
    command = process.command
    word = (command or "").strip()
    data = await process.stdin.read()
    entry = {"clientVersion": conn.get_extra_info("client_version"), "user": user, "command": command,
             "stdin": data, "hostKeyAlgs": getattr(conn, "_vesk_host_key_algs", [])}
    try:
        request = json.loads(data) if data.strip() else None
    except ValueError:
        request = None
    o = take_override(word, user)
    if o and o.get("delay"):
        await asyncio.sleep(o["delay"])
    if o and o.get("hang"):
        entry["exit"] = None
        log(entry)
        await process.wait_closed()
        return
    if o and o.get("disconnect") is not None:
        entry["exit"] = None
        log(entry)
        disconnect(conn, o["disconnect"])
        return
    parts = word.split()
    if parts and parts[0] in UPDATE_WORDS and not (o and any(k in o for k in ("stdout", "stderr", "exit"))):
        await update_process(process, parts, entry)
        return
    if word == "stats-put" and o and o.get("exit"):
        reply, status = {"ok": False, "status": 500, "error": "stats refused"}, 1  # a failed upload keeps nothing
    else:
        reply, status = answer(word, user, request, getattr(conn, "_vesk_key", None))
    out = reply if isinstance(reply, str) else json.dumps(reply) + "\n" if reply is not None else ""
    err = {3: "no address yet\n", 4: "unsupported command\n"}.get(status, "")
    if o and ("stdout" in o or "stderr" in o):
        # A scripted answer stands for the whole reply.
        out, err, status = o.get("stdout", ""), o.get("stderr", ""), 0
    if o:
        status = o.get("exit", status)
    entry["exit"] = status
    log(entry)
    if out:
        process.stdout.write(out)
    if err:
        process.stderr.write(err)
    process.exit(status)


class Server(asyncssh.SSHServer):
    def connection_made(self, conn):
        self.conn = conn

    def begin_auth(self, username):
        o = take_override(None, username, at="auth")
        if o and o.get("disconnect") is not None:
            log({"clientVersion": self.conn.get_extra_info("client_version"), "user": username, "command": None,
                 "stdin": "", "exit": None, "hostKeyAlgs": getattr(self.conn, "_vesk_host_key_algs", [])})
            disconnect(self.conn, o["disconnect"])
        return True

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        line = key.export_public_key().decode().split()
        mine = " ".join(line[:2])
        self.conn._vesk_key = mine
        if username == "veskenroll":
            ok = not STATE["enroll"]["refuse"]
        else:
            ok = any(" ".join(k.split()[:2]) == mine for k in STATE["keys"].get(username, []))
        if not ok and not getattr(self.conn, "_vesk_refused", False):
            self.conn._vesk_refused = True
            STATE["refused"].append(username)
        return ok

    def server_requested(self, listen_host, listen_port):
        user = self.conn.get_extra_info("username")
        STATE["forwards"].append({"user": user, "host": listen_host, "port": listen_port})

        async def listen():
            # asyncssh's own answer to port 0 names port 0 in every forwarded
            # channel, which clients refuse: pick the port here instead.
            port = listen_port or free_port(listen_host)
            listener = await self.conn.forward_local_port(listen_host, port, listen_host, port)
            STATE["forwards"][-1]["bound"] = listener.get_port()
            return listener
        return listen()


def free_port(host):
    """A free port below the kernel's ephemeral range, as the tests pick theirs."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError):
        pass
    for _ in range(100):
        port = random.randrange(10000, low)
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
            try:
                s.bind((host, port))
                return port
            except OSError:
                continue
    raise OSError("no free port")


# ---- the test CA and the HTTPS side ------------------------------------------------

def make_tls(folder, names):
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vesk fake relay CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    alt = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
           x509.IPAddress(ipaddress.ip_address("::1"))] + [x509.DNSName(n) for n in names]
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "relay")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False).sign(ca_key, hashes.SHA256()))
    ca_file = os.path.join(folder, "ca.pem")
    with open(ca_file, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    cert_file = os.path.join(folder, "relay-cert.pem")
    key_file = os.path.join(folder, "relay-key.pem")
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert_file, key_file)
    return ctx, ca_file


async def read_request(reader, headers=None):
    """(method, target, body); the header lines go into `headers`, lower-cased names."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if headers is not None and name:
            headers[name.strip().lower()] = value.strip()
        if name.strip().lower() == "content-length":
            length = int(value)
    body = await reader.readexactly(length) if length else b""
    return method, target, body


# ---- the APNs push endpoint ----------------------------------------------------------

PUSH_INFO = b"vesk-push-v1"


def registered_key(blob_b64):
    """The Ed25519 public key of a registered tunnel key whose wire form is `blob_b64`."""
    line = "ssh-ed25519 " + blob_b64
    if not any(" ".join(k.split()[:2]) == line for keys in STATE["keys"].values() for k in keys):
        return None
    blob = base64.b64decode(blob_b64, validate=True)
    (n,) = struct.unpack(">I", blob[:4])
    name, rest = blob[4:4 + n], blob[4 + n:]
    (m,) = struct.unpack(">I", rest[:4])
    if name != b"ssh-ed25519" or m != 32 or len(rest) != 36:
        return None
    return ed25519.Ed25519PublicKey.from_public_bytes(rest[4:])


def open_envelope(enc):
    epk = base64.b64decode(enc["epk"], validate=True)
    nonce = base64.b64decode(enc["n"], validate=True)
    ct = base64.b64decode(enc["ct"], validate=True)
    for text in STATE["push"]["deviceKeys"]:
        priv = x25519.X25519PrivateKey.from_private_bytes(base64.b64decode(text))
        own = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        shared = priv.exchange(x25519.X25519PublicKey.from_public_bytes(epk))
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=epk + own, info=PUSH_INFO).derive(shared)
        try:
            return json.loads(AESGCM(key).decrypt(nonce, ct, PUSH_INFO))
        except Exception:
            continue
    return None


def check_push(path, headers, body):
    """(verdict, opened): verdict "ok" or what was wrong."""
    key = registered_key(headers.get("x-vesk-host-key", ""))
    if key is None:
        return "unknown host key", None
    parts = headers.get("x-vesk-push-auth", "").split(".")
    if len(parts) != 3:
        return "bad auth header", None
    secs, nonce, sig = parts
    if not secs.isdigit() or abs(time.time() - int(secs)) > 300:
        return "stale time", None
    if len(nonce) != 22 or nonce in STATE["push"]["nonces"]:
        return "reused nonce", None
    text = "\n".join(["vesk-push-v1", "POST", path, secs, nonce, hashlib.sha256(body).hexdigest()])
    try:
        key.verify(base64.urlsafe_b64decode(sig + "=" * (-len(sig) % 4)), text.encode())
    except Exception:
        return "bad signature", None
    STATE["push"]["nonces"].append(nonce)
    request = json.loads(body)
    opened = None
    if "enc" in request:
        opened = open_envelope(request["enc"])
        if opened is None:
            return "sealed for no known device", None
    return "ok", opened


def serve_push(path, headers, body):
    verdict, opened = check_push(path, headers, body)
    entry = {"path": path, "hostKey": headers.get("x-vesk-host-key", ""), "auth": headers.get("x-vesk-push-auth", ""),
             "contentType": headers.get("content-type", ""), "body": body.decode(), "verdict": verdict}
    if opened is not None:
        entry["opened"] = opened
    STATE["push"]["log"].append(entry)
    if verdict != "ok":
        return 403, json.dumps({"ok": False, "error": verdict})
    answers = STATE["push"]["answers"]
    if answers:
        a = answers[0]
        times = a.get("times", 1)
        if times == 1:
            answers.pop(0)
        elif times > 1:
            a["times"] = times - 1
        return a.get("status", 200), json.dumps(a.get("body", {"ok": True}))
    return 200, json.dumps({"ok": True, "apnsId": "fake-" + nonce_of(entry)})


def nonce_of(entry):
    return entry["auth"].split(".")[1] if entry["auth"].count(".") == 2 else ""


def write_reply(writer, status, body, content_type="application/json", headers=None):
    data = body if isinstance(body, bytes) else body.encode()
    extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
    writer.write(f"HTTP/1.1 {status} X\r\nContent-Type: {content_type}\r\nContent-Length: {len(data)}\r\n"
                 f"{extra}Connection: close\r\n\r\n".encode() + data)


async def serve_https(reader, writer):
    try:
        headers = {}
        method, target, body = await read_request(reader, headers)
        path = target.split("?", 1)[0]
        route = STATE["https"].get(path)
        box = path[len("/box/"):] if path.startswith("/box/") else None
        if route is None and method == "PUT" and box in STATE["boxes"]:
            STATE["boxes"][box].append({"body": body.decode("utf-8", "replace"), "host": headers.get("host"),
                                        "cookie": headers.get("cookie"), "contentType": headers.get("content-type"),
                                        "sign": headers.get("x-vesk-sign")})
            write_reply(writer, 204, "")
        elif route is None and method == "POST" and path in ("/push/apns", "/"):
            status, reply = serve_push(path, headers, body)
            write_reply(writer, status, reply)
        elif route is None:
            write_reply(writer, 404, '{"error":"not found"}')
        else:
            write_reply(writer, route.get("status", 200), route.get("body", ""),
                        route.get("contentType", "application/json"), route.get("headers"))
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def serve_control(reader, writer, quit_event):
    try:
        method, target, body = await read_request(reader)
        req = json.loads(body) if body.strip() else {}
        path = target.split("?", 1)[0]
        out = {"ok": True}
        if method == "GET" and path == "/state":
            out = {"model": STATE["model"], "log": STATE["log"], "forwards": STATE["forwards"],
                   "keepalives": STATE["keepalives"], "keys": STATE["keys"], "enroll": STATE["enroll"],
                   "links": STATE["links"], "admin": STATE["admin"], "refused": STATE["refused"],
                   "stats": STATE["stats"], "boxes": STATE["boxes"]}
        elif path == "/model":
            STATE["model"].update(req)
        elif path == "/group":
            STATE["model"]["groups"][req["groupId"]] = {"user": req["user"], "identity": req["identity"],
                                                        "hosts": req.get("hosts", {})}
        elif path == "/keys":
            keys = STATE["keys"].setdefault(req["user"], [])
            if req["key"] not in keys:
                keys.append(req["key"])
        elif path == "/override":
            STATE["overrides"].append(req)
        elif path == "/clear":
            STATE["overrides"].clear()
            STATE["log"].clear()
            STATE["refused"].clear()
        elif path == "/enroll":
            STATE["enroll"].update(req)
        elif path == "/credential":
            STATE["links"]["credentials"][req["credential"]] = {"groupId": req["groupId"], "user": req["user"]}
        elif path == "/confirm":
            c = STATE["links"]["claims"][req["claimId"]]
            c["confirmed"] = True
            allow_key("vesktunnel", c["key"])
        elif path == "/admin":
            STATE["admin"].update(req)
        elif method == "GET" and path == "/console":
            out = {"console": STATE["console"]}
        elif path == "/console":
            STATE["console"] = console.load(req.get("fixture"))
        elif path == "/keepalive":
            STATE["keepalive"] = bool(req.get("answer", True))
        elif path == "/https":
            STATE["https"][req["path"]] = req
        elif path == "/releases":
            set_releases(req)
        elif path == "/box":
            STATE["boxes"].setdefault(req["box"], [])
        elif path == "/push":
            if req.get("deviceKey"):
                STATE["push"]["deviceKeys"].append(req["deviceKey"])
            if req.get("answer"):
                STATE["push"]["answers"].append(dict(req["answer"], times=req.get("times", 1)))
        elif method == "GET" and path == "/pushes":
            out = {"pushes": STATE["push"]["log"]}
        elif path == "/quit":
            quit_event.set()
        else:
            write_reply(writer, 404, '{"error":"no such control"}')
            await writer.drain()
            return
        write_reply(writer, 200, json.dumps(out))
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, KeyError) as e:
        write_reply(writer, 400, json.dumps({"error": str(e)}))
    finally:
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--ssh-port", type=int, required=True)
    ap.add_argument("--control-port", type=int, required=True)
    ap.add_argument("--https-port", type=int, default=0)
    ap.add_argument("--name", action="append", default=[])
    args = ap.parse_args()
    os.makedirs(args.dir, mode=0o700, exist_ok=True)

    host_key = asyncssh.generate_private_key("ssh-ed25519")
    host_key_line = " ".join(host_key.export_public_key().decode().split()[:2])
    STATE["self"] = {"sshPort": args.ssh_port, "hostKey": host_key_line}
    quit_event = asyncio.Event()

    await asyncssh.create_server(Server, ["127.0.0.1", "::1"], args.ssh_port, server_host_keys=[host_key],
                                 process_factory=handle_process, encoding="utf-8", allow_scp=False,
                                 keepalive_interval=0)
    await asyncio.start_server(lambda r, w: serve_control(r, w, quit_event), "127.0.0.1", args.control_port)
    ca_file = ""
    if args.https_port:
        ctx, ca_file = make_tls(args.dir, args.name)
        await asyncio.start_server(serve_https, "127.0.0.1", args.https_port, ssl=ctx)

    print(json.dumps({"sshPort": args.ssh_port, "controlPort": args.control_port, "httpsPort": args.https_port,
                      "hostKey": host_key_line, "caFile": ca_file}), flush=True)

    # Ends with the test: a quit request or the end of standard input.
    loop = asyncio.get_running_loop()
    stdin_closed = loop.run_in_executor(None, sys.stdin.read)
    quit_task = asyncio.ensure_future(quit_event.wait())
    await asyncio.wait([stdin_closed, quit_task], return_when=asyncio.FIRST_COMPLETED)
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
