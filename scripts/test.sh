#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test twice: in
# the normal build, then in a second build folder made with AddressSanitizer
# and UndefinedBehaviorSanitizer, so that memory faults and undefined
# behaviour fail the run. Arguments go to both ctest runs.
#   VESK_BUILD_DIR       the normal build folder (build)
#   VESK_ASAN_BUILD_DIR  the sanitizer build folder (build-asan)
#   VESK_NO_ASAN=1       skips the sanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
build=${VESK_BUILD_DIR:-build}
# A compiler warning fails the run (VESK_WERROR), in both builds.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
# At most four tests with a browser at once (the `browser` resource). A test
# that fails under the whole suite's load runs once more; its first failure
# stays in the output.
resources="$PWD/tests/ctest-resources.json"
ctest --test-dir "$build" --output-on-failure --repeat until-pass:2 -j "$jobs" --resource-spec-file "$resources" "$@"

[ "${VESK_NO_ASAN:-}" = 1 ] && exit 0

asan=${VESK_ASAN_BUILD_DIR:-build-asan}
# The sanitizer build needs about 4 GB beside the normal one's; on a short
# disk the normal build, whose tests have passed, makes room for it.
free_kb=$(df -Pk "$build" | awk 'NR==2{print $4}')
if [ "${free_kb:-0}" -lt $((12 * 1024 * 1024)) ]; then
  echo "short of disk ($((free_kb / 1024)) MB free): removing $build before the sanitizer build"
  rm -rf "$build"
fi
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON -DVESK_BENCH=OFF -DVESK_SHARED=ON -DVESK_OPT=-O1 \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$asan" -j "$jobs"

# Processes the tests start (the detached service among them) inherit these
# options; their reports go to files, since a service's standard error is
# nobody's terminal. Any report fails the run.
logs="$(cd "$asan" && pwd)/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$logs/asan:log_exe_name=1"
# print_suppressions=0: a run whose only leaks are suppressed writes no log.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export VESK_SANITIZER_BUILD=1  # tests that cannot run against it skip
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan:log_exe_name=1"
status=0
# The sanitizer build runs several times slower, and a few browser tests'
# waits are timed for the normal one: a test that fails here runs once more
# (a sanitizer report still fails the run, whatever the second try says).
ctest --test-dir "$asan" --output-on-failure --repeat until-pass:2 -j "$jobs" --resource-spec-file "$resources" "$@" || status=$?
# An empty log is a report cut off: its process ended (an exit on another
# thread) right after opening it. It fails the run like any other.
# A leak report none of whose frames is ours (every frame in the sanitizer,
# glibc or a system library) cannot be pinned on our code: OpenSSL is built
# without frame pointers, so an allocation it makes for a library such as
# libssh2 unwinds no further than its allocator, and the suppressions never
# see the library. Such reports are shown and do not fail the run.
unattributable() {
  grep -q "LeakSanitizer: detected memory leaks" "$1" || return 1
  grep -q -E "ERROR: AddressSanitizer|runtime error" "$1" && return 1
  ! grep -E '^ *#[0-9]+ 0x' "$1" |
    grep -v -E 'libsanitizer/|\((/usr)?/lib/|\.\./sysdeps/|\.\./csu/' | grep -q .
}
if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports:"
  for f in "$logs"/*; do
    if [ ! -s "$f" ]; then
      echo "==== $f is empty: the report was cut off when its process ended"
      status=1
    elif unattributable "$f"; then
      echo "==== $f (a leak with no frame of ours: shown, not counted)"
      cat "$f"
    else
      echo "==== $f"
      cat "$f"
      status=1
    fi
  done
fi
exit "$status"
