#!/usr/bin/env bash
# Installs what building and running Vesk needs and, unless the first
# argument is "service", what its tests need too: the Debian packages, the
# real agent programs the end-to-end tests drive and the browser tests'
# driver. Idempotent and quiet when everything is already present.
#   bash scripts/setup.sh           everything (the test command)
#   bash scripts/setup.sh service   only what the service needs (the run command)
set -euo pipefail

mode=${1:-all}
case "$mode" in
  all | service) ;;
  *) echo "setup: unknown mode $mode (all or service)" >&2; exit 2 ;;
esac

# Building the program (the test libraries included: the build configures
# its tests), and what the service runs: chromium for the managed browser.
packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev
  libboost1.81-dev
  libssl-dev libsqlite3-dev libre2-dev libfmt-dev libicu-dev
  libcurl4-openssl-dev zlib1g-dev libssh2-1-dev libarchive-dev nettle-dev
  libpng-dev libjpeg62-turbo-dev libwebp-dev
  libnice-dev libglib2.0-dev libusrsctp-dev libsrtp2-dev
  libqrencode-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libgdk-pixbuf-2.0-dev webp-pixbuf-loader
  libayatana-appindicator3-dev
  libxcb1-dev
  openssl curl
  chromium fonts-wqy-microhei
)
# Only the tests: benchmarks, the fake relay and peers, the media and
# network tools some tests start.
if [ "$mode" = all ]; then
  packages+=(
    libbenchmark-dev
    python3 python3-cryptography python3-asyncssh openssh-client
    python3-aiortc iproute2 util-linux
    gstreamer1.0-tools gstreamer1.0-plugins-good xvfb
    zbar-tools librsvg2-bin dbus-daemon dbus-bin python3-dbus python3-gi locales
    xauth xdotool xclip openbox
  )
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
updated=0
apt_install() {
  echo "setup: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$updated" = 0 ]; then "${sudo[@]}" apt-get update -qq; updated=1; fi
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then apt_install "${missing[@]}"; fi

# The page's libraries come from npm when the build is configured.
if ! command -v npm >/dev/null 2>&1; then apt_install nodejs npm; fi

[ "$mode" = service ] && exit 0

# npm_cache_stale SRC CACHE: true, with SRC's package files copied into
# CACHE, when CACHE does not hold an install of SRC's lockfile yet.
npm_cache_stale() {
  mkdir -p "$2"
  if cmp -s "$1/package-lock.json" "$2/package-lock.json" && [ -d "$2/node_modules" ]; then return 1; fi
  cp "$1/package.json" "$1/package-lock.json" "$2/"
}
# quiet LOG COMMAND...: runs the command with its output in LOG, shown only
# when it fails (a native module's build chatters on standard error).
quiet() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: failed: $* (output above, kept in $log)" >&2
    exit 1
  fi
}

# The real agent programs the end-to-end tests drive, at the versions pinned in
# tests/support/agents, installed outside the repository and reused between
# runs: `npm ci` runs again only when the lockfile changed.
agents_src="$(cd "$(dirname "$0")/../tests/support/agents" && pwd)"
agents_cache="${VESK_AGENT_CACHE:-$HOME/.cache/vesk/agents}"
if npm_cache_stale "$agents_src" "$agents_cache"; then
  echo "setup: installing the test agents into $agents_cache"
  # A native module among their optional dependencies (node-pty) builds
  # against the system's Node headers: node-gyp would download them from
  # the internet otherwise. Debian's nodejs ships them in libnode-dev.
  if [ ! -f /usr/include/node/common.gypi ] && ! dpkg-query -W -f='${Status}' libnode-dev 2>/dev/null | grep -q 'install ok installed'; then
    apt_install libnode-dev
  fi
  # The Claude Code package's own install step puts the native program in
  # place of its launcher stub; allow it explicitly (npm 11 asks for that).
  (cd "$agents_cache" && quiet "$agents_cache/npm-install.log" env npm_config_nodedir=/usr \
    npm ci --no-audit --no-fund --no-update-notifier --loglevel=error --foreground-scripts)
  if [ -f "$agents_cache/node_modules/@anthropic-ai/claude-code/install.cjs" ] &&
     ! "$agents_cache/node_modules/.bin/claude" --version >/dev/null 2>&1; then
    (cd "$agents_cache/node_modules/@anthropic-ai/claude-code" && quiet "$agents_cache/claude-install.log" node install.cjs)
  fi
fi

# The browser tests' driver (tests/web), the same way: playwright-core drives
# the chromium installed above and never downloads a browser of its own.
web_tests_src="$(cd "$(dirname "$0")/../tests/web" && pwd)"
web_tests_cache="${VESK_WEB_TEST_CACHE:-$HOME/.cache/vesk/web-tests}"
if npm_cache_stale "$web_tests_src" "$web_tests_cache"; then
  echo "setup: installing the browser test driver into $web_tests_cache"
  (cd "$web_tests_cache" && quiet "$web_tests_cache/npm-install.log" env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
    npm ci --ignore-scripts --no-audit --no-fund --no-update-notifier --loglevel=error)
fi
