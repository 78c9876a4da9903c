"""The fake relay's administration console: the pages' read paths over a
small JSON fixture (console_fixture.json beside this file) and the change
paths with the relay's rules. A change naming a stale `revision` is 409, a
wrong re-check password 403; each accepted change raises the revision, edits
the fixture and adds an audit row. A session the test locked (its token
dropped) is 401 before any of this, in fake_relay.py.

Loaded by the control request POST /console {fixture?: object}; until then
the console answers only what fake_relay.py answers itself."""

import copy
import json
import os
import secrets
import time

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "console_fixture.json")

# Changes that ask for the administrator's password again.
RECHECK = {"/api/members/toggle", "/api/members/plan", "/api/orgs/plan", "/api/hosts/key", "/api/hosts/revoke",
           "/api/voice/orgs", "/api/voice/orgs/key", "/api/voice/orgs/test", "/api/voice/orgs/toggle",
           "/api/voice/members/toggle", "/api/voice/members/org", "/api/stats/toggle"}


def load(fixture=None):
    if fixture is None:
        with open(FIXTURE, encoding="utf-8") as f:
            fixture = json.load(f)
    return copy.deepcopy(fixture)


def _groups(c):
    for m in c["members"]:
        for g in m["groups"]:
            yield m, g


def _group(c, gid):
    for _, g in _groups(c):
        if g["groupId"] == gid:
            return g
    return None


def _org(c, oid):
    return next((o for o in c["orgs"] if o["orgId"] == oid), None)


def _members_for(c, acct):
    """The members an organisation-bound account may see."""
    org = acct.get("orgId")
    if not org:
        return c["members"]
    out = []
    for m in c["members"]:
        gs = [g for g in m["groups"] if g.get("orgId") == org]
        if gs:
            out.append(dict(m, groups=gs))
    return out


def _ledger(c):
    t = c["traffic"]
    return {k: v for k, v in t.items() if k not in ("hours",)}


def read(c, acct, path, query):
    query = query or {}
    members = _members_for(c, acct)
    whole = not acct.get("orgId")
    base = {"counts": c["counts"], "traffic": _ledger(c), "reconnects": c["reconnects"] if whole else [], "members": members}
    if path == "/api/overview":
        out = dict(base)
        if whole:
            out["computers"] = c["computers"]
            out["health"] = c["health"]
        return 200, out
    if path == "/api/members":
        return 200, base
    if path == "/api/invites":
        items = c["invites"] if whole else [i for i in c["invites"] if i.get("orgId") == acct.get("orgId")]
        return 200, {"items": items}
    if path == "/api/voice/orgs":
        return 200, {"items": c["orgs"] if whole else [o for o in c["orgs"] if o["orgId"] == acct.get("orgId")]}
    if path == "/api/voice/usage":
        return 200, {"counts": c["counts"], "traffic": _ledger(c), "members": members}
    if path == "/api/traffic":
        by = query.get("by", "member")
        out = dict(_ledger(c), hours=c["traffic"]["hours"], rows=c["rows"].get(by, []))
        out["previous"] = c["traffic"]["previous"]
        return 200, out
    if path == "/api/health":
        if not whole:
            return 403, {"error": "当前账号无权查看运行状态"}
        return 200, dict(base, health=c["health"], statsEnabled=c["statsEnabled"])
    if path == "/api/audit":
        return 200, {"items": list(reversed(c["audit"]))}
    if path == "/api/export":
        return 200, {"period": query.get("period"), "revision": c["revision"], "counts": c["counts"], "members": members,
                     "invites": c["invites"], "orgs": c["orgs"]}
    return 404, {"error": "目标记录不存在"}


def _audit(c, actor, path, org, target, result="ok"):
    c["audit"].append({"time": int(time.time()), "actor": actor, "action": path, "orgId": org, "target": target,
                       "result": result, "revision": c["revision"]})


def mutate(c, name, acct, path, body):
    if not isinstance(body, dict):
        return 400, {"error": "参数格式不正确"}
    if body.get("revision") != c["revision"]:
        return 409, {"error": "数据已更新，请核对后重试", "revision": c["revision"]}
    if path in RECHECK and body.get("password") != acct.get("password"):
        return 403, {"error": "复核口令不正确"}
    answer = {"ok": True}
    org, target = None, ""
    if path == "/api/invites":
        inv = {"id": "inv" + secrets.token_hex(7), "status": "pending", "note": body.get("note") or "", "displayName": "",
               "account": "", "groupId": "", "orgId": body.get("orgId"), "giftDays": int(body.get("giftDays") or 0),
               "giftPlan": body.get("giftPlan") or "", "created": int(time.time()), "usedAt": 0, "revokedAt": 0,
               "exp": int(time.time()) + 7 * 86400}
        code = "-".join(secrets.token_hex(2).upper() for _ in range(2))
        c["invites"].insert(0, inv)
        answer = {"id": inv["id"], "code": code, "expiresAt": inv["exp"], "giftDays": inv["giftDays"], "giftPlan": inv["giftPlan"]}
        org, target = inv["orgId"], inv["id"][:8]
    elif path == "/api/invites/revoke":
        inv = next((i for i in c["invites"] if i["id"] == body.get("id")), None)
        if inv is None:
            return 404, {"error": "邀请码不存在"}
        inv.update(status="revoked", revokedAt=int(time.time()))
        org, target = inv.get("orgId"), inv["id"][:8]
    elif path in ("/api/members/remark", "/api/members/toggle", "/api/members/plan", "/api/voice/members/toggle",
                  "/api/voice/members/org", "/api/hosts/key", "/api/hosts/revoke"):
        g = _group(c, body.get("groupId"))
        if g is None:
            return 404, {"error": "成员不存在"}
        org, target = g.get("orgId"), g["groupId"]
        if path == "/api/members/remark":
            g["remark"] = body.get("remark") or ""
        elif path == "/api/members/toggle":
            g["enabled"] = bool(body.get("enabled"))
        elif path == "/api/members/plan":
            days = int(body.get("giftDays") or 0)
            if days:
                g.update(plan=body.get("plan") or "pro", planSource="gift", planExpires=int(time.time()) + days * 86400)
            else:
                g.update(plan="free", planSource="", planExpires=0)
        elif path == "/api/voice/members/toggle":
            g["voiceEnabled"] = bool(body.get("enabled"))
        elif path == "/api/voice/members/org":
            answer = {"ok": True, "token": "oc-" + secrets.token_urlsafe(12), "groupRevision": c["revision"] + 1}
        else:
            h = next((h for h in g["hosts"] if h["hostId"] == body.get("hostId")), None)
            if h is None:
                return 404, {"error": "主机不存在"}
            target = h["hostId"]
            if path == "/api/hosts/key":
                h["devices"] = []
            else:
                g["hosts"].remove(h)
    elif path in ("/api/orgs/plan", "/api/voice/orgs/key", "/api/voice/orgs/test", "/api/voice/orgs/toggle"):
        o = _org(c, body.get("orgId"))
        if o is None:
            return 404, {"error": "组织不存在"}
        org, target = o["orgId"], o["orgId"]
        if path == "/api/orgs/plan":
            o["plan"] = body.get("plan") or "free"
        elif path == "/api/voice/orgs/key":
            o.update(configured=bool(body.get("apiKey")), tested=False, resourceId=body.get("resourceId") or "")
        elif path == "/api/voice/orgs/test":
            o["tested"] = bool(o["configured"])
            answer = {"ok": True, "connected": o["tested"]}
        else:
            o["enabled"] = bool(body.get("enabled"))
    elif path == "/api/voice/orgs":
        oid = body.get("orgId") or "org" + secrets.token_hex(3)
        if _org(c, oid):
            return 409, {"error": "组织编号已存在"}
        c["orgs"].append({"orgId": oid, "name": body.get("name"), "plan": body.get("plan") or "free",
                          "configured": bool(body.get("apiKey")), "enabled": bool(body.get("apiKey")), "tested": False,
                          "resourceId": body.get("resourceId") or "", "members": 0})
        answer = {"ok": True, "orgId": oid}
        org, target = oid, oid
    elif path == "/api/stats/toggle":
        c["statsEnabled"] = bool(body.get("enabled"))
        answer = {"ok": True, "statsEnabled": c["statsEnabled"]}
    else:
        return 404, {"error": "目标记录不存在"}
    c["revision"] += 1
    _audit(c, name, path, org, target)
    answer["revision"] = c["revision"]
    return 200, answer


def answer(c, name, acct, request):
    """(status, body) of one console request of an unlocked session."""
    method, path = request.get("method"), request.get("path")
    if method == "GET":
        status, body = read(c, acct, path, request.get("query"))
        # Every answer names the data version the page's next change carries.
        if status == 200:
            body = dict(body, revision=c["revision"])
        return status, body
    return mutate(c, name, acct, path, request.get("body"))
