#!/usr/bin/env python3
"""Writes src/cmd/vesk/startup.order, the list of code sections the link of
`vesk` lays side by side: the functions `vesk serve` runs from its start until
it sits idle. Each page the service touches maps its neighbours too, so code
run at start-up that lies scattered over the program keeps half of it
resident; laid together it fills a few pages.

It runs the service under callgrind (valgrind, which scripts/setup.sh leaves
out: only this script needs it) in a new home, asks its loopback entry for /
once it answers, lets it sit idle, takes the counts and stops it. Names the build no longer has are ignored by the linker, so an old
list only loses effect; run this again after large changes to the start.

    scripts/startup_order.py [vesk binary [output]]   (default build/vesk)
"""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
IDLE_SECONDS = 30  # under callgrind the start runs about fifty times slower


def free_port():
    # Below the kernel's ephemeral range, as the tests pick them.
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                pass


def answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as r:
            return r.status > 0
    except OSError:
        return False


def wait_answer(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if answers(port):
            return True
        time.sleep(0.2)
    return False


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)


def executed_functions(dump, binary):
    """Names of the functions of `binary` with cost in callgrind's `dump`."""
    # Callgrind knows the object only of code inside the output section named
    # .text: what an earlier link laid ahead of it comes as "???". The
    # program's own symbol table says which of those names are its own.
    symbols = set(subprocess.run(["nm", "--defined-only", "--format=just-symbols", binary],
                                 check=True, capture_output=True, text=True).stdout.split())
    objects, functions, names = {}, {}, set()
    current = None
    line_re = re.compile(r"^(c?ob|c?fn)=\((\d+)\)(?: (.*))?$")
    with open(dump, errors="replace") as f:
        for line in f:
            m = line_re.match(line.rstrip("\n"))
            if not m:
                continue
            kind, key, name = m.groups()
            table = objects if kind.endswith("ob") else functions
            if name:
                table[key] = name
            if kind == "ob":
                current = objects[key]
            elif kind == "fn" and current in ("???", binary) and functions[key] in symbols:
                names.add(functions[key])
    return names


def sections(name):
    """The input sections g++ -ffunction-sections gives function `name`."""
    if not re.fullmatch(r"[A-Za-z_][\w.]*", name):  # what the link script can name
        return []
    if name.endswith(".cold"):  # the cold part of a split function
        return [".text.unlikely." + name[: -len(".cold")]]
    # g++ puts functions it sees run only at the start (main, static
    # initialisers and what only they call) apart.
    out = [".text." + name, ".text.startup." + name]
    # Identical complete and base constructors (C1/C2) and destructors (D1/D2)
    # share one body, named after the base one; callgrind names either.
    twin = re.sub(r"(?<=[A-Za-z0-9_])([CD])([12])(?=[EIB])",
                  lambda m: m.group(1) + ("2" if m.group(2) == "1" else "1"), name)
    if twin != name:
        out.append(".text." + twin)
    return out


def main():
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vesk"))
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "src", "cmd", "vesk", "startup.order")
    if not shutil.which("valgrind"):
        sys.exit("startup_order: valgrind is not installed")
    with tempfile.TemporaryDirectory() as tmp:
        home, run = os.path.join(tmp, "home"), os.path.join(tmp, "run")
        os.makedirs(home)
        os.makedirs(run, mode=0o700)
        port = free_port()
        with open(os.path.join(home, "config.json"), "w") as f:
            f.write(f'{{"port": {port}, "tlsPort": {free_port()}, "tlsHost": "127.0.0.1"}}\n')
        env = dict(os.environ, VESK_HOME=home, XDG_RUNTIME_DIR=run, VESK_NO_BROWSER="1")
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
        # The first start makes the home's keys and stores; the one recorded
        # is the next, as every later start of the service is.
        proc = subprocess.Popen([binary, "serve"], **quiet)
        ok = wait_answer(port, 10)
        time.sleep(0.5)
        stop(proc)
        if not ok:
            sys.exit("startup_order: the service did not answer")
        out = os.path.join(tmp, "callgrind.out")
        proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no",
                                 f"--callgrind-out-file={out}", binary, "serve"], **quiet)
        if not wait_answer(port, 120):
            stop(proc)
            sys.exit("startup_order: the service did not answer under callgrind")
        time.sleep(IDLE_SECONDS)
        # Dump here, so that the way down is not counted.
        subprocess.run(["callgrind_control", "--dump", str(proc.pid)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)
        stop(proc)
        dumps = sorted(p for p in os.listdir(tmp) if p.startswith("callgrind.out.") and p[-1].isdigit())
        if not dumps:
            sys.exit("startup_order: callgrind wrote no counts")
        names = executed_functions(os.path.join(tmp, dumps[0]), binary)
    lines = sorted({s for n in names for s in sections(n)})
    with open(output, "w") as f:
        f.write("# Written by scripts/startup_order.py: code sections `vesk serve` runs from its\n"
                "# start until it is idle, laid side by side by the link.\n")
        f.write("\n".join(lines) + "\n")
    print(f"startup_order: {len(names)} functions, {len(lines)} sections in {output}")


if __name__ == "__main__":
    main()
