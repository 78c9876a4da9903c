#!/usr/bin/python3
# A scripted stand-in for `codex app-server`: the failures the real program
# cannot be made to show on demand (rejected flags, early drops, busy threads).
import json, os, sys, time

argv = sys.argv[1:]
log = os.environ.get("FAKE_CODEX_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps(argv) + "\n")
if argv[:2] == ["login", "status"]:
    sys.exit(0 if os.path.exists(os.path.join(os.path.dirname(sys.argv[0]), "logged_in")) else 1)
if argv[:1] == ["logout"]:
    # The program runs with the agents' environment, so the script's setting is a file beside it.
    how_file = os.path.join(os.path.dirname(sys.argv[0]), "logout_mode")
    how = open(how_file).read().strip() if os.path.exists(how_file) else "ok"
    if how == "leak":
        print("error: could not remove OPENAI_API_KEY=sk-proj-abcdef1234567890 from the keyring")
        sys.exit(1)
    if how == "long":
        print("x" * 300)
        sys.exit(1)
    if how == "silent":
        sys.exit(1)
    if how == "hang":
        time.sleep(60)
    marker = os.path.join(os.path.dirname(sys.argv[0]), "logged_in")
    if os.path.exists(marker):
        os.remove(marker)
    sys.exit(0)
mode = os.environ.get("FAKE_CODEX_MODE", "ok")
joined = " ".join(argv)
has_ask = "features.default_mode_request_user_input=true" in argv
has_tools = "plugins." in joined

if mode == "reject-ask" and has_ask:
    sys.stderr.write("Error: unknown feature `default_mode_request_user_input`\n")
    sys.exit(2)
if mode == "reject-ask-then-config" and has_ask:
    sys.stderr.write("Error: unknown feature `default_mode_request_user_input`\n")
    sys.exit(2)
if mode == "reject-ask-then-config" and has_tools:
    sys.stderr.write("error: unknown config key `plugins`\n")
    sys.exit(2)
if mode == "drop" and has_tools:
    sys.exit(1)
if mode == "reject-config" and (has_ask or has_tools):
    sys.stderr.write("error: unknown config key\n")
    sys.exit(2)
if mode == "leak":
    sys.stderr.write("x" * 3000 + "\nerror: OPENAI_API_KEY=sk-proj-abcdef1234567890 Authorization: Bearer tok.en.value\n")
    sys.exit(1)
if mode == "slow-fail":
    time.sleep(1.7)
    sys.exit(3)
if mode == "noisy":
    sys.stderr.write("w" * 9990 + " tail-end\n")
    sys.stderr.flush()
if mode == "warn-ask":
    sys.stderr.write("warning: ignored unknown feature default_mode_request_user_input\n")
    sys.stderr.flush()

def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()

resume_mode = os.environ.get("FAKE_CODEX_RESUME", "ok")
resumes = 0
unarchived = False
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    msg = json.loads(line)
    method, mid = msg.get("method"), msg.get("id")
    calls = os.environ.get("FAKE_CODEX_CALLS")
    if calls and method:
        with open(calls, "a") as f:
            f.write(json.dumps({"method": method, "params": msg.get("params")}) + "\n")
    if mid is None:
        continue
    if mode == "hang":
        continue
    if mode == "crash" and method != "initialize":
        sys.exit(9)
    if method == "initialize":
        if mode == "already":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32600, "message": "Already Initialized"}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {"userAgent": "fake/1.0", "codexHome": "/tmp/fake-home"}})
    elif method == "thread/resume":
        resumes += 1
        tid = msg["params"]["threadId"]
        err = None
        if resume_mode == "archived" and not unarchived:
            err = f"thread {tid} is archived"
        elif resume_mode == "always-archived":
            err = f"thread {tid} is archived"
        elif resume_mode == "writer":
            err = f"thread {tid} already has an active writer"
        elif resume_mode == "slow":
            time.sleep(0.3)
        if err:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": err}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "thread": {"id": tid, "turns": []}, "model": "gpt-fake", "cwd": "/w",
                "echo": msg["params"], "resumes": resumes}})
    elif method == "model/list":
        # Three pages, the third pointing back at the second.
        cursor = msg["params"].get("cursor", "")
        nxt = {"": "c1", "c1": "c2", "c2": "c1"}[cursor]
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "data": [{"id": "m-" + (cursor or "0"), "serviceTiers": [{"id": " Fast "}] if cursor == "c2" else []}],
            "nextCursor": nxt}})
    elif method == "thread/start":
        starts = globals().get("starts", 0) + 1
        globals()["starts"] = starts
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "thread": {"id": os.environ.get("FAKE_CODEX_THREAD_PREFIX", "thr-") + str(starts), "serviceTier": os.environ.get("FAKE_CODEX_TIER")},
            "model": "gpt-fake", "reasoningEffort": "medium"}})
    elif method in ("thread/unsubscribe", "thread/name/set"):
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
    elif method in ("thread/read", "thread/turns/list", "thread/items/list", "thread/images/read"):
        # Stored threads come from a fixture: {threadId: {"thread", "turns", "items", "images"}}.
        stored = {}
        if os.environ.get("FAKE_CODEX_THREADS"):
            with open(os.environ["FAKE_CODEX_THREADS"]) as f:
                stored = json.load(f)
        params = msg.get("params") or {}
        rec = stored.get(params.get("threadId"))
        if rec is None:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": "thread not found"}})
        elif method == "thread/read":
            send({"jsonrpc": "2.0", "id": mid, "result": {"thread": rec["thread"]}})
        elif method == "thread/turns/list":
            send({"jsonrpc": "2.0", "id": mid, "result": {"data": rec.get("turns", [])}})
        elif method == "thread/items/list":
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "data": rec.get("items", {}).get(params.get("turnId"), [])}})
        else:
            data = rec.get("images", {}).get(params.get("imageRef") or params.get("fileId"))
            send({"jsonrpc": "2.0", "id": mid, "result": {"images": [{"data": data}] if data else []}})
    elif method == "account/read":
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "account": json.loads(os.environ.get("FAKE_CODEX_ACCOUNT", "null")),
            "requiresOpenaiAuth": os.environ.get("FAKE_CODEX_REQUIRES_AUTH", "1") == "1"}})
    elif method == "account/login/start":
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "type": "chatgpt", "loginId": "l1", "authUrl": os.environ.get("FAKE_CODEX_LOGIN_URL", "")}})
    elif method == "account/rateLimits/read":
        limits = os.environ.get("FAKE_CODEX_RATELIMITS")
        if limits:
            send({"jsonrpc": "2.0", "id": mid, "result": json.loads(limits)})
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": "rate limits unavailable"}})
    elif method == "turn/start" and mode == "late-approval":
        # An approval asked for, then the turn's end, with nothing between.
        tid = msg["params"]["threadId"]
        send({"jsonrpc": "2.0", "id": mid, "result": {"turn": {"id": "t1"}}})
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "method": "turn/started", "params": {
            "threadId": tid, "turn": {"id": "t1"}}}) + "\n" + json.dumps({
            "jsonrpc": "2.0", "id": "srv-1", "method": "item/commandExecution/requestApproval", "params": {
                "threadId": tid, "turnId": "t1", "itemId": "c1", "command": "ls"}}) + "\n" + json.dumps({
            "jsonrpc": "2.0", "method": "turn/completed", "params": {
                "threadId": tid, "turn": {"id": "t1", "status": "completed"}}}) + "\n")
        sys.stdout.flush()
    elif method == "config/read" and os.environ.get("FAKE_CODEX_CONFIG_MODEL") is not None:
        send({"jsonrpc": "2.0", "id": mid, "result": {"config": {"model": os.environ["FAKE_CODEX_CONFIG_MODEL"]}}})
    elif method == "thread/unarchive":
        unarchived = True
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "method not found"}})
