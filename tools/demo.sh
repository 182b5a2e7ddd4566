#!/usr/bin/env bash
# Shows one real update on loopback: a small sample release served by nginx,
# signed with a key pair made here, fetched by quovel-updater into a scratch
# player folder that holds an old copy, an INI file, the release key and a
# stand-in player; then what changed. Then a next release whose file was
# swapped on the server, its pin rewritten to match: the release's signature
# refuses the list before anything is fetched, and the installed release
# stays.
#
# Usage: bash tools/demo.sh [BUILD_FOLDER]   (default /work/main/build)
# Everything happens in a mktemp -d folder that goes at the end, with nginx.
set -euo pipefail

build=${1:-/work/main/build}
build=$(cd "$build" && pwd) || { echo "no build folder: ${1:-/work/main/build}" >&2; exit 1; }
updater=$build/quovel-updater
sign=$build/quovel-sign
[ -x "$updater" ] || { echo "no updater at $updater (build it first)" >&2; exit 1; }
[ -x "$sign" ] || { echo "no quovel-sign at $sign (build it first)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is not installed (tools/install-deps.sh)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed (tools/install-deps.sh)" >&2; exit 1; }

scratch=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
# nginx's workers must reach the root through the scratch folder.
chmod 755 "$scratch"

release=$scratch/release
player=$scratch/player
prefix=$scratch/nginx
publisher=$scratch/publisher
mkdir -p "$release" "$player" "$prefix/logs" "$prefix/temp" "$publisher"

# ---------------------------------------------------------------- the release
head -c $((300 * 1024)) /dev/urandom >"$release/QuovelCore.dll"
printf 'Quovel 2.0.1\r\nWhat is new: faster start, fewer crashes.\r\n' >"$release/readme.txt"
chmod 644 "$release"/*

# ---------------------------------------------------------------- nginx
port_accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_nginx() {
  local port=$1
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    echo "worker_processes 1;"
    echo "pid $prefix/nginx.pid;"
    echo "error_log $prefix/logs/error.log;"
    echo "events { worker_connections 64; }"
    echo "http {"
    echo "  default_type application/octet-stream;"
    echo "  log_format demo '\$request \$status range=\$http_range';"
    echo "  access_log $prefix/logs/access.log demo;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $prefix/temp/$t;"; done
    echo "  server { listen 127.0.0.1:$port; root $release; }"
    echo "}"
  } >"$prefix/nginx.conf"
  "$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -g 'daemon off;' \
    >"$prefix/logs/stderr.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 100); do
    port_accepts "$port" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  return 1
}

port=""
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  port_accepts "$candidate" && continue  # taken
  if start_nginx "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "nginx did not start:" >&2; cat "$prefix/logs/stderr.log" >&2; exit 1; }

# ---------------------------------------------------------------- the player folder
head -c $((120 * 1024)) /dev/urandom >"$player/QuovelCore.dll"
printf '[Version]\r\nVersion=1.9.4\r\n[Player]\r\nVolume=80\r\nSkin=dark\r\n' >"$player/quovel.ini"
cat >"$player/Quovel.exe" <<'EOF'
#!/bin/sh
# Stand-in for the player: leaves a marker where it lives.
cd "$(dirname "$0")" && date '+%H:%M:%S started' >player-started
EOF
chmod 755 "$player/Quovel.exe"
cp "$player/quovel.ini" "$scratch/quovel.ini.before"
old_sum=$(sha256sum <"$player/QuovelCore.dll" | cut -d' ' -f1)

# ---------------------------------------------------------------- the keys
# The private half stays with the publisher; the public half goes into the
# player's folder (the installer puts it there).
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$publisher/release-key.pem" \
  2>/dev/null
openssl pkey -in "$publisher/release-key.pem" -pubout -out "$player/quovel-release.pem"

base="http://127.0.0.1:$port"
echo "== release served by nginx at $base (root $release)"
echo "== key pair: $publisher/release-key.pem (private, the publisher's),"
echo "   its public half in the player's folder as quovel-release.pem"
echo "== player folder before the update: $player"
(cd "$player" && ls -l)
echo

# ---------------------------------------------------------------- the update
echo "== signing: quovel-sign --key release-key.pem --version 2.0.1 URL=FILE URL=FILE"
list=$("$sign" --key "$publisher/release-key.pem" --version 2.0.1 \
  "$base/QuovelCore.dll=$release/QuovelCore.dll" "$base/readme.txt=$release/readme.txt")
sed 's/(;)/(;)\n/g' <<<"$list" | sed 's/^/   | /'
echo "== running: quovel-updater \"<that list>\" \"2.0.1\""
(cd "$player" && "$updater" "$list" "2.0.1") >"$scratch/updater.out" 2>&1 || true
sed 's/^/   | /' "$scratch/updater.out"
echo

# The player is started detached; give it a few seconds at most.
for _ in $(seq 50); do
  [ -f "$player/player-started" ] && break
  sleep 0.1
done

# ---------------------------------------------------------------- what changed
status=0
size_of() { stat -c %s "$1"; }
sum_of() { sha256sum <"$1" | cut -d' ' -f1; }

echo "== installed files against the release"
for f in QuovelCore.dll readme.txt; do
  if [ -f "$player/$f" ] && [ "$(sum_of "$player/$f")" = "$(sum_of "$release/$f")" ]; then
    verdict=identical
  else
    verdict=DIFFERENT
    status=1
  fi
  printf '   %-15s %8s bytes  sha256 %s  %s\n' "$f" "$(size_of "$player/$f" 2>/dev/null || echo -)" \
    "$(sum_of "$player/$f" 2>/dev/null | cut -c1-16)..." "$verdict"
done
echo
echo "== bak/ (the replaced copies)"
if [ -d "$player/bak" ]; then
  (cd "$player/bak" && ls -l)
  if [ "$(sum_of "$player/bak/QuovelCore.dll")" = "$old_sum" ]; then
    echo "   bak/QuovelCore.dll is the old copy"
  else
    echo "   bak/QuovelCore.dll is NOT the old copy"
    status=1
  fi
else
  echo "   (none)"
  status=1
fi
echo
echo "== quovel.ini before"
tr -d '\r' <"$scratch/quovel.ini.before" | sed 's/^/   /'
echo "== quovel.ini after"
tr -d '\r' <"$player/quovel.ini" | sed 's/^/   /'
grep -q 'Version=2.0.1' "$player/quovel.ini" || status=1
grep -q 'Volume=80' "$player/quovel.ini" || status=1
echo
echo "== player"
if [ -f "$player/player-started" ]; then
  echo "   Quovel.exe was started: $(cat "$player/player-started")"
else
  echo "   Quovel.exe was NOT started"
  status=1
fi
echo
echo "== requests nginx saw"
sed 's/^/   /' "$prefix/logs/access.log"
echo
echo "== player folder after the update"
(cd "$player" && ls -l)
echo

# ---------------------------------------------------------------- a tampered release
# 2.0.2 is signed as published; then the server's QuovelCore.dll is swapped
# for another file and the list's sha256= rewritten to match it, as whoever
# holds the mirror and the update check's answer could do. Only the
# signature can tell.
mkdir -p "$release/2.0.2"
head -c $((200 * 1024)) /dev/urandom >"$release/2.0.2/QuovelCore.dll"
printf 'Quovel 2.0.2\r\n' >"$release/2.0.2/readme.txt"
list=$("$sign" --key "$publisher/release-key.pem" --version 2.0.2 \
  "$base/2.0.2/QuovelCore.dll=$release/2.0.2/QuovelCore.dll" \
  "$base/2.0.2/readme.txt=$release/2.0.2/readme.txt")
head -c $((200 * 1024)) /dev/urandom >"$release/2.0.2/QuovelCore.dll"
chmod 644 "$release/2.0.2"/*
list=$(sed "s/sha256=[0-9a-f]*&/sha256=$(sum_of "$release/2.0.2/QuovelCore.dll")\&/" <<<"$list")
rm -f "$player/player-started"
echo "== a tampered 2.0.2: QuovelCore.dll swapped on the server after signing, its pin rewritten"
echo "== running: quovel-updater \"<the tampered list>\" \"2.0.2\""
(cd "$player" && "$updater" "$list" "2.0.2") >"$scratch/tampered.out" 2>&1 || true
sed 's/^/   | /' "$scratch/tampered.out"
echo "== what the log kept of it"
grep -E ': refused|signature holds' "$player/quovel-updater.log" | sed 's/^/   | /' || true
for f in QuovelCore.dll readme.txt; do
  if [ "$(sum_of "$player/$f")" = "$(sum_of "$release/$f")" ]; then
    echo "   $f is still the 2.0.1 file"
  else
    echo "   $f CHANGED"
    status=1
  fi
done
if [ -e "$player/QuovelCore.dll.bak" ]; then
  echo "   the swapped file was fetched"
  status=1
else
  echo "   nothing of the swapped file was fetched"
fi
grep -q 'Version=2.0.1' "$player/quovel.ini" && echo "   quovel.ini still says 2.0.1" || status=1
# The player is started detached; give it a few seconds at most.
for _ in $(seq 50); do
  [ -f "$player/player-started" ] && break
  sleep 0.1
done
if [ -f "$player/player-started" ]; then
  echo "   Quovel.exe was started on the 2.0.1 release it kept"
else
  echo "   Quovel.exe was NOT started"
  status=1
fi
echo
if [ "$status" -eq 0 ]; then echo "demo: update OK, tampered release refused"; else echo "demo: FAILED"; fi
exit "$status"
