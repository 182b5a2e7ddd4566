#!/usr/bin/env bash
# Runs a program with the name localhost resolving as on a dual-stack host
# whose hosts file lists 127.0.0.1 first and ::1 second, in that order: in a
# mount namespace of its own, over private copies of /etc/hosts and
# /etc/gai.conf, so that nothing else on the machine sees them. The
# program's own resolver (glibc's getaddrinfo, or Wine's Winsock over it) is
# the real one.
#   with_dual_localhost.sh [--optional] PROGRAM ARGS...
# Without such a namespace (not root, no unshare, no /etc/gai.conf) it exits
# with 125, or with --optional runs the program as it is.
set -uo pipefail

optional=0
if [ "${1:-}" = --optional ]; then optional=1; shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--optional] PROGRAM ARGS..." >&2; exit 2; }

if ! { [ -f /etc/gai.conf ] && unshare -m true 2>/dev/null; }; then
  if [ "$optional" = 1 ]; then exec "$@"; fi
  echo "no private mount namespace here (unshare -m as root)" >&2
  exit 125
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '127.0.0.1 localhost\n::1 localhost\n' > "$dir/hosts"
# RFC 6724's policy table with IPv4 (as mapped addresses) ranked above IPv6,
# so that getaddrinfo keeps 127.0.0.1 first.
cat > "$dir/gai.conf" <<'CONF'
precedence ::1/128       50
precedence ::/0          40
precedence 2002::/16     30
precedence ::/96         20
precedence ::ffff:0:0/96 100
CONF
unshare -m sh -c 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/gai.conf && shift 2 &&
  exec "$@"' sh "$dir/hosts" "$dir/gai.conf" "$@"
