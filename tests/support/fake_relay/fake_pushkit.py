#!/usr/bin/python3
"""A scripted Huawei Push Kit for the tests, over TLS with the fake relay's
test CA (its server certificate names 127.0.0.1).

It checks what a sender must get right: the path /v3/<project>/messages:send,
the headers, the bearer token (PS256 over the header {"alg","kid","typ"} and
the sorted claims {"aud","exp","iat","iss"}, exp = iat + 3600, verified with
the public half of the account's key), and the shape of the body; and
answers the scripted code (by default 200 {"code":"80000000"}).

Arguments: --port P --control-port C --cert F --key F --account-key F
--project ID --key-id K --sub-account S. Once listening it prints one JSON
line: {"port", "controlPort"}.

The control API, JSON over HTTP on 127.0.0.1:C:
  GET  /state                       {"requests": [{path, headers, body, token,
                                     problems}]}
  POST /answer {status, body, times?}   the next answers
  POST /quit
"""

import argparse
import asyncio
import base64
import json
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_relay import read_request, write_reply  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402

AUDIENCE = "https://oauth-login.cloud.huawei.com/oauth2/v3/token"
STATE = {"requests": [], "answers": []}


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def check_token(token, args, public_key, problems):
    parts = token.split(".")
    if len(parts) != 3:
        problems.append("token is not three parts")
        return None
    header_text, claims_text = unb64url(parts[0]).decode(), unb64url(parts[1]).decode()
    header, claims = json.loads(header_text), json.loads(claims_text)
    if header_text != compact({"alg": "PS256", "kid": args.key_id, "typ": "JWT"}):
        problems.append("header: " + header_text)
    if claims_text != compact(claims) or list(claims) != ["aud", "exp", "iat", "iss"]:
        problems.append("claims not compact in sorted order: " + claims_text)
    if claims.get("aud") != AUDIENCE:
        problems.append("aud: %r" % claims.get("aud"))
    if claims.get("iss") != args.sub_account:
        problems.append("iss: %r" % claims.get("iss"))
    if not isinstance(claims.get("iat"), int) or claims.get("exp") != claims["iat"] + 3600:
        problems.append("exp is not iat + 3600")
    try:
        public_key.verify(unb64url(parts[2]), (parts[0] + "." + parts[1]).encode(),
                          padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
    except Exception:
        problems.append("bad signature")
    return claims


def check_body(body, problems):
    try:
        req = json.loads(body)
        note = req["payload"]["notification"]
        if sorted(note) != ["body", "category", "clickAction", "foregroundShow", "notifyId", "title"]:
            problems.append("notification members: %r" % sorted(note))
        if note["clickAction"] != {"actionType": 0, "data": {"session": note["clickAction"]["data"]["session"]}}:
            problems.append("clickAction")
        if note["foregroundShow"] is not False or not isinstance(note["notifyId"], int):
            problems.append("foregroundShow or notifyId")
        if req["pushOptions"].get("ttl") != 86400:
            problems.append("ttl")
        if not isinstance(req["target"]["token"], list) or not req["target"]["token"]:
            problems.append("tokens")
        return req
    except (ValueError, KeyError, TypeError) as e:
        problems.append("body: %s" % e)
        return None


async def serve(reader, writer, args, public_key):
    try:
        headers = {}
        method, target, body = await read_request(reader, headers)
        problems = []
        if method != "POST" or target != "/v3/%s/messages:send" % args.project:
            problems.append("%s %s" % (method, target))
        if headers.get("content-type") != "application/json":
            problems.append("content-type")
        if headers.get("push-type") != "0":
            problems.append("push-type")
        auth = headers.get("authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        claims = check_token(token, args, public_key, problems) if token else problems.append("no bearer token")
        req = check_body(body, problems)
        STATE["requests"].append({"path": target, "token": token, "claims": claims, "body": req,
                                  "problems": problems})
        if problems:
            write_reply(writer, 400, json.dumps({"code": "80100003", "msg": "; ".join(problems)}))
        elif STATE["answers"]:
            a = STATE["answers"][0]
            times = a.get("times", 1)
            if times == 1:
                STATE["answers"].pop(0)
            elif times > 1:
                a["times"] = times - 1
            write_reply(writer, a.get("status", 200), json.dumps(a.get("body", {})))
        else:
            write_reply(writer, 200, json.dumps({"code": "80000000", "msg": "Success", "requestId": "fake"}))
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def control(reader, writer, quit_event):
    try:
        method, target, body = await read_request(reader)
        req = json.loads(body) if body.strip() else {}
        out = {"ok": True}
        if method == "GET" and target == "/state":
            out = {"requests": STATE["requests"]}
        elif target == "/answer":
            STATE["answers"].append(req)
        elif target == "/quit":
            quit_event.set()
        write_reply(writer, 200, json.dumps(out))
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError) as e:
        write_reply(writer, 400, json.dumps({"error": str(e)}))
    finally:
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    for name in ("--port", "--control-port"):
        ap.add_argument(name, type=int, required=True)
    for name in ("--cert", "--key", "--account-key", "--project", "--key-id", "--sub-account"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()
    with open(args.account_key, "rb") as f:
        public_key = serialization.load_pem_private_key(f.read(), password=None).public_key()
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    quit_event = asyncio.Event()
    await asyncio.start_server(lambda r, w: serve(r, w, args, public_key), "127.0.0.1", args.port, ssl=ctx)
    await asyncio.start_server(lambda r, w: control(r, w, quit_event), "127.0.0.1", args.control_port)
    print(json.dumps({"port": args.port, "controlPort": args.control_port}), flush=True)
    loop = asyncio.get_running_loop()
    stdin_closed = loop.run_in_executor(None, sys.stdin.read)
    quit_task = asyncio.ensure_future(quit_event.wait())
    await asyncio.wait([stdin_closed, quit_task], return_when=asyncio.FIRST_COMPLETED)
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
