#!/usr/bin/env bash
# scripts/run.sh in a copy of the source tree whose set-up script, cmake and
# built programs are stand-ins that log what they were asked: it builds the
# service and the desktop app, then runs the service (or the words given).
set -uo pipefail
run=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/tree/scripts" "$root/bin"
cp "$run" "$root/tree/scripts/run.sh"
calls=$root/calls
cat >"$root/tree/scripts/setup.sh" <<FAKE
echo "setup \$*" >>"$calls"
FAKE
cat >"$root/bin/cmake" <<FAKE
#!/usr/bin/env bash
echo "cmake \$*" >>"$calls"
if [ "\$1" = --build ]; then
  mkdir -p "\$2"
  printf '#!/usr/bin/env bash\necho "vesk \$*" >>"$calls"\n' >"\$2/vesk"
  chmod +x "\$2/vesk"
fi
FAKE
chmod +x "$root/bin/cmake"

failures=0
expect() {  # name, pattern (grep -E) that a line of the log must match
  if ! grep -Eq "$2" "$calls"; then
    echo "FAIL: $1: no line matching $2 in:" >&2
    cat "$calls" >&2
    failures=$((failures + 1))
  fi
}

PATH=$root/bin:$PATH bash "$root/tree/scripts/run.sh" >/dev/null
expect "only what the service needs" '^setup service$'
expect "both programs are built" '^cmake --build build -j [0-9]+ --target vesk Vesk$'
expect "the service runs" '^vesk serve$'

: >"$calls"
PATH=$root/bin:$PATH VESK_BUILD_DIR=out bash "$root/tree/scripts/run.sh" help >/dev/null
expect "words go to vesk" '^vesk help$'
expect "the build folder is the one asked" '^cmake --build out '

[ "$failures" -eq 0 ] && echo "run script: ok"
exit "$failures"
