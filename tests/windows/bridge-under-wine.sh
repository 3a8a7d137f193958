#!/bin/sh
# Stands in for the Linux program in the e2e tests, and starts the Windows one under Wine
# with the same arguments: scripts/test-windows.sh runs those tests with BRIDGE_UNDER_TEST
# naming this script, and WINE, BRIDGE_WINDOWS_EXE and BRIDGE_ADD_ROOT set.
#
# The Linux program trusts the authority a test names in SSL_CERT_FILE; the .exe trusts
# what Windows trusts, so that authority goes into the prefix's ROOT store first. A file
# of many certificates is the machine's own bundle, which Windows' store stands for.
set -eu
if [ -n "${SSL_CERT_FILE:-}" ] && [ -f "$SSL_CERT_FILE" ] &&
   [ "$(grep -c -e '-----BEGIN CERTIFICATE-----' "$SSL_CERT_FILE")" = 1 ]; then
  body=$(grep -v -e '-----' "$SSL_CERT_FILE" | tr -d '\n')
  "$WINE" "$BRIDGE_ADD_ROOT" "$body" </dev/null >/dev/null 2>&1
fi
# Wine reads the command line in the locale's encoding; the tests write UTF-8.
export LC_ALL=C.UTF-8
# The loader execs into the program in this very process: killing it ends the program.
exec "$WINE" "$BRIDGE_WINDOWS_EXE" "$@"
