#!/usr/bin/env bash
# scripts/setup.sh run against stand-ins for the package tools (apt-get,
# dpkg-query, sudo, npm) on PATH, which log what they were asked: the run
# command's mode installs only what the service needs, the test command's
# builds the agents' native modules against the system's Node headers and
# shows their build output only when the install fails.
set -uo pipefail
setup=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
bin=$root/bin
mkdir -p "$bin"
calls=$root/calls

cat >"$bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
# Every package counts as installed, but those named in FAKE_MISSING.
for p in $FAKE_MISSING; do [ "$p" = "${!#}" ] && exit 1; done
printf 'install ok installed'
FAKE
cat >"$bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE_CALLS"
FAKE
cat >"$bin/sudo" <<'FAKE'
#!/usr/bin/env bash
exec "$@"
FAKE
cat >"$bin/npm" <<'FAKE'
#!/usr/bin/env bash
# A native build's chatter on standard error, as node-gyp writes it.
echo "npm $* nodedir=${npm_config_nodedir:-}" >>"$FAKE_CALLS"
echo "gyp info it worked if it ends with ok" >&2
echo "../src/unix/pty.cc:609:9: warning: memset" >&2
[ -n "${FAKE_NPM_FAIL:-}" ] && { echo "gyp ERR! build error" >&2; exit 1; }
mkdir -p node_modules
FAKE
chmod +x "$bin"/*

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# run MODE...: setup.sh with the stand-ins; its output in $out, status in $rc.
run() {
  : >"$calls"
  out=$(env PATH="$bin:$PATH" HOME="$root/home" FAKE_CALLS="$calls" VESK_AGENT_CACHE="$root/agents" \
    VESK_WEB_TEST_CACHE="$root/web" bash "$setup" "$@" 2>&1)
  rc=$?
}
export FAKE_MISSING=""

# The run command: nothing of the tests' npm installs.
run service
[ "$rc" = 0 ] || fail "service mode failed ($rc): $out"
[ -z "$out" ] || fail "service mode printed: $out"
[ ! -s "$calls" ] || fail "service mode called: $(cat "$calls")"

# It installs a missing build package, not a missing test-only one.
FAKE_MISSING="libfmt-dev python3-aiortc" run service
grep -q "install .*libfmt-dev" "$calls" || fail "service mode did not install libfmt-dev: $(cat "$calls")"
! grep -q "python3-aiortc" "$calls" || fail "service mode installed a test package: $(cat "$calls")"
FAKE_MISSING="python3-aiortc" run
grep -q "install .*python3-aiortc" "$calls" || fail "the test mode did not install python3-aiortc"

# The test command: its own two lines and nothing of the builds' output.
rm -rf "$root/agents" "$root/web"
run
[ "$rc" = 0 ] || fail "test mode failed ($rc): $out"
want="setup: installing the test agents into $root/agents
setup: installing the browser test driver into $root/web"
[ "$out" = "$want" ] || fail "test mode printed: $out"
grep -q "^npm ci .*--foreground-scripts.* nodedir=/usr$" "$calls" || fail "the agents' native modules do not use the system headers: $(cat "$calls")"
grep -q "^npm ci --ignore-scripts" "$calls" || fail "the driver was not installed without scripts: $(cat "$calls")"
# Installed once: the next run asks nothing and prints nothing.
run
[ -z "$out" ] && [ ! -s "$calls" ] || fail "a second run printed '$out' or called $(cat "$calls")"

# A failing install shows what the build said, and fails the set-up.
rm -rf "$root/agents"
FAKE_NPM_FAIL=1 run
[ "$rc" != 0 ] || fail "a failed install passed"
grep -q "gyp ERR! build error" <<<"$out" || fail "a failed install hid its output: $out"

# An unknown mode is refused.
run tests
[ "$rc" = 2 ] || fail "an unknown mode gave $rc"

[ "$failures" = 0 ] && echo "setup script: all cases passed"
exit "$failures"
