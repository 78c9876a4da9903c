#!/bin/sh
# Debian's chromium as the managed browser of the tests: without the
# background traffic a closed test network would only time out on. A
# windowed one (tests that measure its top bar) also goes without the bar
# that warns of the missing sandbox when tests run as root, which would sit
# between the top bar and the page.
case " $* " in
  *" --headless"*) exec /usr/bin/chromium --disable-background-networking --disable-component-update --disable-sync "$@" ;;
esac
exec /usr/bin/chromium --test-type --disable-background-networking --disable-component-update --disable-sync "$@"
