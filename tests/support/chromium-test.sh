#!/bin/sh
# Debian's chromium as the managed browser of the tests: without the
# background traffic a closed test network would only time out on.
exec /usr/bin/chromium --disable-background-networking --disable-component-update --disable-sync "$@"
