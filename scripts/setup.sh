#!/usr/bin/env bash
# Installs every Debian package that building and testing Vesk needs.
# Idempotent and quiet when everything is already present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev
  libssl-dev libsqlite3-dev libre2-dev libfmt-dev
  libcurl4-openssl-dev zlib1g-dev libssh2-1-dev libarchive-dev nettle-dev
  libpng-dev libjpeg62-turbo-dev libwebp-dev
  python3 python3-cryptography python3-asyncssh openssh-client
  openssl curl
  chromium fonts-wqy-microhei xvfb
  libnice-dev libglib2.0-dev libusrsctp-dev libsrtp2-dev python3-aiortc iproute2 util-linux
  gstreamer1.0-tools gstreamer1.0-plugins-good
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The real agent programs the end-to-end tests drive, at the versions pinned in
# tests/support/agents, installed outside the repository and reused between
# runs: `npm ci` runs again only when the lockfile changed.
if ! command -v npm >/dev/null 2>&1; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
# npm_cache_stale SRC CACHE: true, with SRC's package files copied into
# CACHE, when CACHE does not hold an install of SRC's lockfile yet.
npm_cache_stale() {
  mkdir -p "$2"
  if cmp -s "$1/package-lock.json" "$2/package-lock.json" && [ -d "$2/node_modules" ]; then return 1; fi
  cp "$1/package.json" "$1/package-lock.json" "$2/"
}
agents_src="$(cd "$(dirname "$0")/../tests/support/agents" && pwd)"
agents_cache="${VESK_AGENT_CACHE:-$HOME/.cache/vesk/agents}"
if npm_cache_stale "$agents_src" "$agents_cache"; then
  echo "setup: installing the test agents into $agents_cache"
  # The Claude Code package's own install step puts the native program in
  # place of its launcher stub; allow it explicitly (npm 11 asks for that).
  (cd "$agents_cache" && npm ci --no-audit --no-fund --loglevel=error --foreground-scripts >/dev/null)
  if [ -f "$agents_cache/node_modules/@anthropic-ai/claude-code/install.cjs" ] &&
     ! "$agents_cache/node_modules/.bin/claude" --version >/dev/null 2>&1; then
    (cd "$agents_cache/node_modules/@anthropic-ai/claude-code" && node install.cjs >/dev/null)
  fi
fi

# The browser tests' driver (tests/web), the same way: playwright-core drives
# the chromium installed above and never downloads a browser of its own.
web_tests_src="$(cd "$(dirname "$0")/../tests/web" && pwd)"
web_tests_cache="${VESK_WEB_TEST_CACHE:-$HOME/.cache/vesk/web-tests}"
if npm_cache_stale "$web_tests_src" "$web_tests_cache"; then
  echo "setup: installing the browser test driver into $web_tests_cache"
  (cd "$web_tests_cache" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi
