#!/bin/sh
# Runs a command where the only network is loopback, so the browser offers
# loopback candidates alone: a network namespace of its own when this user
# may make one (as root, else inside a user namespace), else as it is.
set -e
inner='ip link set lo up 2>/dev/null || true; exec "$@"'
if unshare -n true 2>/dev/null; then exec unshare -n sh -c "$inner" sh "$@"; fi
if unshare -rn true 2>/dev/null; then exec unshare -rn sh -c "$inner" sh "$@"; fi
exec "$@"
