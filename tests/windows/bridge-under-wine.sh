#!/bin/sh
# Stands in for the Linux program in the e2e tests, and starts the Windows one under Wine
# with the same arguments: scripts/test-windows.sh runs those tests with BRIDGE_UNDER_TEST
# naming this script, and WINE, BRIDGE_WINDOWS_EXE and BRIDGE_TEST_CA_CERT set.
#
# The Linux program trusts the authority a test names in SSL_CERT_FILE; the .exe trusts
# what Windows trusts, and the run's one test authority (BRIDGE_TEST_CA_CERT) went into
# the prefix's ROOT store before the tests started. A test that names another authority
# alone would find the .exe refusing it for a reason of the harness's: that is said here.
# A file of many certificates is the machine's own bundle, which Windows' store stands for.
set -eu
if [ -n "${SSL_CERT_FILE:-}" ] && [ -f "$SSL_CERT_FILE" ] &&
   [ "$(grep -c -e '-----BEGIN CERTIFICATE-----' "$SSL_CERT_FILE")" = 1 ] &&
   ! cmp -s "$SSL_CERT_FILE" "$BRIDGE_TEST_CA_CERT"; then
  echo "bridge-under-wine: SSL_CERT_FILE names an authority other than the run's test CA," \
       "which is the only one in the prefix's ROOT store" >&2
  exit 2
fi
# Wine reads the command line in the locale's encoding; the tests write UTF-8.
export LC_ALL=C.UTF-8
# The loader execs into the program in this very process: killing it ends the program.
exec "$WINE" "$BRIDGE_WINDOWS_EXE" "$@"
