#!/bin/sh
# Runs a test program in a network namespace of its own, with a loopback device, a hosts
# file that gives test names several addresses, and a resolver that asks the test's own
# DNS server on 127.0.0.1:53 (the program starts it), never the machine's:
#
#   in_netns.sh [--loopback-only] <program> [arguments...]
#
# With --loopback-only the namespace has the loopback device alone, as an offline machine
# or a container has, and the program finds BRIDGE_NETNS_LOOPBACK_ONLY=1 set.
#
# `ip netns exec` puts /etc/netns/<name>/hosts and resolv.conf over the machine's for the
# program alone. Needs root (or sudo); without it the test is skipped (status 77).
set -eu
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    exec sudo -n --preserve-env "$0" "$@"
  fi
  echo "in_netns.sh: needs root to make a network namespace; skipped" >&2
  exit 77
fi
links=field
if [ "${1:-}" = --loopback-only ]; then
  links=none
  shift
fi
name=brisalto-test-$$
files=/etc/netns/$name
cleanup() {
  ip netns del "$name" 2>/dev/null || true
  rm -rf "$files"
}
trap cleanup EXIT INT TERM
ip netns add "$name"
mkdir -p "$files"
cat > "$files/hosts" <<'HOSTS'
127.0.0.1 localhost
::1 localhost
# A broken IPv6 route in front of a live IPv4 address.
::1 dual.test
127.0.0.1 dual.test
# Two IPv4 addresses, the first dead (the resolver puts 127.0.0.1 first, whatever the
# order here: it shares the most leading bits with the source address).
127.0.0.1 pair.test
127.0.0.2 pair.test
# Proxies reach every bridge name at 127.0.0.1.
127.0.0.1 bridge.test
# Both families, the IPv6 address routed nowhere on a machine with loopback alone.
2001:db8::5 dual-stack.test
127.0.0.1 dual-stack.test
HOSTS
# Names come from the hosts file, then from DNS, and from nothing else of the machine's.
printf 'hosts: files dns\n' > "$files/nsswitch.conf"
# The defaults (5 s, twice): what a player's system does with a query left unanswered.
printf 'nameserver 127.0.0.1\n' > "$files/resolv.conf"
# Beside loopback, addresses of both families on a link of its own (documentation
# ranges, reaching nothing), as on a player's machine.
ip netns exec "$name" ip link set lo up
if [ "$links" = field ]; then
  ip netns exec "$name" sh -c '
    ip link add field0 type veth peer name field1 &&
    ip addr add 192.0.2.1/24 dev field0 && ip addr add 2001:db8::1/64 dev field0 &&
    ip link set field0 up && ip link set field1 up'
else
  export BRIDGE_NETNS_LOOPBACK_ONLY=1
fi
status=0
BRIDGE_NETNS=$name ip netns exec "$name" "$@" || status=$?
exit "$status"
