#!/usr/bin/env bash
# Benchmarks on loopback: orvo-fetch against curl and wget (wall time, CPU
# time, peak resident memory) over HTTP (nginx) and FTP (vsftpd), orvo-fetch
# against curl over HTTPS (nginx with a private CA; TLS 1.3, and TLS 1.2 from
# a second server that offers nothing newer), and quovel-updater end to end
# against orvo-fetch. Writes a Markdown table and the raw numbers
# (CSV) into bench/results/.
#
#   bash bench/run.sh            1 MiB and 64 MiB (5 runs each), 1 GiB and a
#                                1 GiB download resumed from the half (3 runs),
#                                the updater on 1 GiB (3 runs)
#   bash bench/run.sh --quick    1 MiB and 64 MiB only, resume and updater on
#                                64 MiB, 3 runs; results go to build-bench/
#   --runs N                     N runs of every case instead
#   --updater                    only the updater against orvo-fetch (1 GiB;
#                                64 MiB with --quick)
#   --latency                    only the latency case: 20 files of 100 KiB
#                                over HTTPS through a relay that delays each
#                                chunk (50 and 200 ms round trips), 3 runs;
#                                results go to bench/results/DATE-COMMIT-latency.md
#   --out FILE.md                where the Markdown goes (CSV beside it)
#
# Builds a Release build in build-bench/, installs what it needs through
# tools/install-deps.sh, makes a CA and a server certificate (IP:127.0.0.1,
# DNS:localhost) with the openssl command, serves the files from a mktemp -d
# folder on the same disk as the downloads, and stops both servers and
# deletes the folder (certificates and keys included) at the end. Run it on
# a quiet machine: the servers share the cores with the program measured.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$repo/build-bench

quick=0
only=""
runs_override=""
out_md=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --runs) runs_override=${2:?--runs needs a number}; shift ;;
    --out) out_md=${2:?--out needs a file name}; shift ;;
    --updater) only=updater ;;
    --latency) only=latency ;;
    -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

MiB=$((1024 * 1024))
GiB=$((1024 * MiB))
if [ "$quick" -eq 1 ]; then
  plain_sizes=("$MiB" $((64 * MiB)))
  big=$((64 * MiB))            # resume and updater cases
  small_runs=3
  big_runs=3
else
  plain_sizes=("$MiB" $((64 * MiB)) "$GiB")
  big=$GiB
  small_runs=5
  big_runs=3
fi
if [ -n "$runs_override" ]; then small_runs=$runs_override; big_runs=$runs_override; fi
run_timeout=300  # seconds; wget takes about 4 s for 1 GiB here

# Named by date and commit, so that an earlier run of the same day stays.
stamp=$(date +%Y-%m-%d)-$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -z "$out_md" ]; then
  if [ "$only" = latency ]; then out_md=$here/results/$stamp-latency.md
  elif [ "$quick" -eq 1 ]; then out_md=$build/results-quick/$stamp.md
  else out_md=$here/results/$stamp.md; fi
fi
out_csv=${out_md%.md}.csv
mkdir -p "$(dirname "$out_md")"

# ---------------------------------------------------------------- build
bash "$repo/tools/install-deps.sh"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvo-fetch quovel-updater
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
"$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -o "$build/bench-measure" "$here/measure.cpp"
"$cxx" -std=c++17 -O3 -DNDEBUG -o "$build/bench-baseline" "$here/baseline.cpp"
measure=$build/bench-measure
fetch=$build/orvo-fetch
updater=$build/quovel-updater
for tool in curl wget python3 openssl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
vsftpd_bin=$(command -v vsftpd || echo /usr/sbin/vsftpd)

# ---------------------------------------------------------------- scratch and servers
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvo-bench.XXXXXX")
nginx_pid=""
vsftpd_pid=""
cleanup() {
  for pid in $nginx_pid $vsftpd_pid ${relay_pid:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The servers' workers (nobody, ftp) must reach the files through it.
chmod 755 "$scratch"
www=$scratch/www      # served files, read-only for the servers
dl=$scratch/dl        # where every program writes its download
player=$scratch/player
mkdir -p "$www" "$dl" "$player" "$scratch/nginx/logs" "$scratch/nginx/temp" "$scratch/empty"

# ---------------------------------------------------------------- private CA
# A CA of our own and a server certificate signed by it, for 127.0.0.1 and
# localhost; in the scratch folder, so the cleanup deletes the keys too.
tls=$scratch/tls
ca=$tls/ca.pem
mkdir -p "$tls"
make_certificates() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$ca" -days 30 \
    -subj "/CN=orvo bench CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey rsa:2048 -nodes -keyout "$tls/server.key" -out "$tls/server.csr" \
    -subj "/CN=localhost"
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "extendedKeyUsage=serverAuth" \
    "basicConstraints=CA:FALSE" >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$ca" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 30 -extfile "$tls/server.ext" -out "$tls/server.pem"
  # nginx's worker must read the key when it runs as nobody.
  chmod 755 "$tls"
  chmod 644 "$tls"/*
}
make_certificates >"$tls/openssl.log" 2>&1 || {
  echo "bench: openssl could not make the certificates" >&2
  cat "$tls/openssl.log" >&2
  exit 1
}

# shellcheck source=bench/latency.sh
source "$here/latency.sh"

port_accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_port PORT PID: true once PORT accepts, false when PID died or 5 s passed.
wait_port() {
  for _ in $(seq 100); do
    port_accepts "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    port_accepts "$p" || { echo "$p"; return 0; }
  done
  return 1
}

start_nginx() {
  local port=$1 tls_port=$2 tls12_port=$3 prefix=$scratch/nginx
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    echo "worker_processes 1;"
    echo "pid $prefix/nginx.pid;"
    echo "error_log $prefix/logs/error.log;"
    echo "events { worker_connections 64; }"
    echo "http {"
    echo "  default_type application/octet-stream;"
    echo "  sendfile on;"
    echo "  log_format bench '\$request_method \$uri \$status \$http_range';"
    echo "  access_log $prefix/logs/access.log bench;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $prefix/temp/$t;"; done
    echo "  server { listen 127.0.0.1:$port; root $www; }"
    # What each client negotiated, to name it in the results.
    echo "  log_format tls '\$ssl_protocol \$ssl_cipher \$http_user_agent';"
    # Connections, requests on each and resumed sessions, for the latency case.
    echo "  log_format latency '\$connection \$connection_requests \$ssl_session_reused \$request_method \$uri \$status';"
    # nginx 1.22 offers TLS 1.2 at most unless told; most servers now
    # answer with 1.3, and the other server keeps 1.2 (its resumed
    # handshake ends on the client's flight, unlike 1.3's).
    local p versions
    for p in "$tls_port:TLSv1.2 TLSv1.3" "$tls12_port:TLSv1.2"; do
      versions=${p#*:}
      echo "  server {"
      echo "    listen 127.0.0.1:${p%%:*} ssl;"
      echo "    ssl_protocols $versions;"
      echo "    ssl_certificate $tls/server.pem;"
      echo "    ssl_certificate_key $tls/server.key;"
      echo "    access_log $prefix/logs/tls.log tls;"
      echo "    access_log $prefix/logs/latency.log latency;"
      echo "    root $www;"
      echo "  }"
    done
    echo "}"
  } >"$prefix/nginx.conf"
  "$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -g 'daemon off;' >"$prefix/logs/stderr.log" 2>&1 &
  nginx_pid=$!
  wait_port "$port" "$nginx_pid" && wait_port "$tls_port" "$nginx_pid" &&
    wait_port "$tls12_port" "$nginx_pid" && return 0
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  return 1
}

start_vsftpd() {
  local port=$1 conf=$scratch/vsftpd.conf
  cat >"$conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$www
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$((port + 1))
pasv_max_port=$((port + 20))
secure_chroot_dir=$scratch/empty
xferlog_enable=NO
seccomp_sandbox=NO
EOF
  # Without root vsftpd can neither chroot nor change user.
  [ "$(id -u)" -eq 0 ] || echo "run_as_launching_user=YES" >>"$conf"
  "$vsftpd_bin" "$conf" >"$scratch/vsftpd.log" 2>&1 &
  vsftpd_pid=$!
  wait_port "$port" "$vsftpd_pid" && return 0
  kill "$vsftpd_pid" 2>/dev/null || true
  wait "$vsftpd_pid" 2>/dev/null || true
  vsftpd_pid=""
  return 1
}

http_port=""
https_port=""
https12_port=""
for _ in 1 2 3 4 5; do
  p=$(free_port) && q=$(free_port) && r=$(free_port) &&
    [ "$(printf '%s\n' "$p" "$q" "$r" | sort -u | wc -l)" -eq 3 ] &&
    start_nginx "$p" "$q" "$r" && { http_port=$p; https_port=$q; https12_port=$r; break; }
done
[ -n "$http_port" ] || { echo "bench: nginx did not start" >&2; cat "$scratch/nginx/logs/"* >&2; exit 1; }
ftp_port=""
for _ in 1 2 3 4 5; do
  p=$(free_port) && start_vsftpd "$p" && { ftp_port=$p; break; }
done
[ -n "$ftp_port" ] || { echo "bench: vsftpd did not start" >&2; cat "$scratch/vsftpd.log" >&2; exit 1; }

# ---------------------------------------------------------------- files
size_name() {
  if [ "$1" -ge "$GiB" ]; then echo "$(($1 / GiB))g"
  elif [ "$1" -ge "$MiB" ]; then echo "$(($1 / MiB))m"
  else echo "$1b"; fi
}
size_label() {
  if [ "$1" -ge "$GiB" ]; then echo "$(($1 / GiB)) GiB"
  elif [ "$1" -ge "$MiB" ]; then echo "$(($1 / MiB)) MiB"
  else echo "$1 B"; fi
}

echo "== making the files in $www"
all_sizes=("${plain_sizes[@]}" "$big")
case "$only" in
  updater) all_sizes=("$big") ;;
  latency) all_sizes=() ;;
esac
for size in $(printf '%s\n' ${all_sizes[@]+"${all_sizes[@]}"} | sort -un); do
  head -c "$size" /dev/urandom >"$www/file-$(size_name "$size").bin"
done
[ "$only" = latency ] && latency_make_files
chmod 644 "$www"/*

# ---------------------------------------------------------------- one run
echo "case,protocol,size_bytes,resume_from,program,run,wall_s,user_s,sys_s,maxrss_kib,pauses_s" >"$out_csv"

# The 1-minute load average as each case starts: how busy others kept the
# machine during the run, not only at its ends.
note_load() { cut -d' ' -f1 /proc/loadavg >>"$scratch/loads.txt"; }

# fail_run WHY LOG: a benchmark of a broken download means nothing: stop.
fail_run() {
  echo "bench: $1" >&2
  [ -f "$2" ] && sed 's/^/   | /' "$2" | tail -20 >&2
  exit 1
}

# one_run CASE PROTO SIZE HALF PROGRAM RUN URL
one_run() {
  local cname=$1 proto=$2 size=$3 half=$4 prog=$5 run=$6 url=$7
  local src=$www/file-$(size_name "$size").bin out=$dl/download.bin
  local res=$scratch/measure.txt log=$scratch/run.log
  local cmd=()
  rm -f "$out"
  if [ "$half" -gt 0 ]; then
    head -c "$half" "$src" >"$out"
  fi
  local key=$prog:$half
  case "$proto" in https*) key=https-$key ;; esac
  case "$key" in
    https-orvo-fetch:0) cmd=("$fetch" --quiet --cacert "$ca" "$url" "$out") ;;
    https-curl:0) cmd=(curl --silent --show-error --fail --cacert "$ca" -o "$out" "$url") ;;
    orvo-fetch:0) cmd=("$fetch" --quiet "$url" "$out") ;;
    orvo-fetch:*) cmd=("$fetch" --quiet --continue "$url" "$out") ;;
    # The updater flushes each file to the disk before it takes its final
    # name; this is orvo-fetch with the same guarantee, timed as one.
    orvo-fetch+sync:0) cmd=(sh -c '"$1" --quiet "$2" "$3" && sync --data "$3"' sh "$fetch" "$url" "$out") ;;
    curl:0) cmd=(curl --silent --show-error --fail -o "$out" "$url") ;;
    curl:*) cmd=(curl --silent --show-error --fail -C - -o "$out" "$url") ;;
    wget:0) cmd=(wget --quiet -O "$out" "$url") ;;
    wget:*) cmd=(wget --quiet -c -O "$out" "$url") ;;
  esac
  # Earlier runs' dirty pages must not be written back during this one.
  sync
  "$measure" --timeout "$run_timeout" "$res" "${cmd[@]}" >"$log" 2>&1 ||
    fail_run "$prog failed on $cname (run $run): ${cmd[*]}" "$log"
  cmp -s "$out" "$src" || fail_run "$prog wrote a wrong file on $cname (run $run)" "$log"
  rm -f "$out"
  local wall user sys rss
  read -r wall user sys rss <"$res"
  echo "$cname,$proto,$size,$half,$prog,$run,$wall,$user,$sys,$rss,0" >>"$out_csv"
  printf '   %-16s run %d  %-10s wall %8.3f s  cpu %7.3f s  rss %6d KiB\n' \
    "$cname" "$run" "$prog" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$rss"
}

# run_case PROTO SIZE HALF RUNS [PROGRAM...]: orvo-fetch, curl and wget
# unless programs are named.
run_case() {
  local proto=$1 size=$2 half=$3 runs=$4
  shift 4
  local progs=("$@")
  [ ${#progs[@]} -gt 0 ] || progs=(orvo-fetch curl wget)
  local cname="$proto-$(size_name "$size")"
  [ "$half" -gt 0 ] && cname="$cname-resume"
  local port=$http_port
  [ "$proto" = ftp ] && port=$ftp_port
  [ "$proto" = https ] && port=$https_port
  [ "$proto" = https12 ] && port=$https12_port
  local url="${proto%12}://127.0.0.1:$port/file-$(size_name "$size").bin"
  echo "== $cname ($runs runs each, programs alternating)"
  note_load
  for run in $(seq "$runs"); do
    for prog in "${progs[@]}"; do
      one_run "$cname" "$proto" "$size" "$half" "$prog" "$run" "$url"
    done
  done
}

# ---------------------------------------------------------------- the updater
# A stand-in player: the updater starts it after a successful update.
printf '#!/bin/sh\nexit 0\n' >"$player/Quovel.exe"
chmod 755 "$player/Quovel.exe"

# Counts the requests nginx logged for one path and method so far.
count_requests() { grep -c "^$1 /$2 " "$scratch/nginx/logs/access.log" || true; }

updater_case() {
  local size=$1 runs=$2
  local name=file-$(size_name "$size").bin
  local src=$www/$name url="http://127.0.0.1:$http_port/$name"
  local cname="updater-http-$(size_name "$size")"
  local res=$scratch/measure.txt log=$scratch/run.log
  echo "== $cname ($runs runs each, quovel-updater and orvo-fetch alternating)"
  note_load
  for run in $(seq "$runs"); do
    # quovel-updater in a player folder of its own.
    rm -rf "${player:?}/$name" "$player/$name.bak" "$player/bak" "$player/quovel.ini"
    sync
    local heads gets
    heads=$(count_requests HEAD "$name")
    gets=$(count_requests GET "$name")
    (cd "$player" && "$measure" --timeout "$run_timeout" "$res" "$updater" "$url" "9.9.9") >"$log" 2>&1 ||
      fail_run "quovel-updater failed on $cname (run $run)" "$log"
    cmp -s "$player/$name" "$src" || fail_run "quovel-updater did not install the file (run $run)" "$log"
    grep -q 'Version=9.9.9' "$player/quovel.ini" || fail_run "quovel-updater wrote no version (run $run)" "$log"
    heads=$(($(count_requests HEAD "$name") - heads))
    gets=$(($(count_requests GET "$name") - gets))
    # One pause after each start attempt (a GET each) and one after each
    # failed open (a HEAD each beyond the first): 1 s in a normal run.
    local pauses=$((gets + heads - 1))
    rm -rf "${player:?}/$name" "$player/bak"
    local wall user sys rss
    read -r wall user sys rss <"$res"
    echo "$cname,http,$size,0,quovel-updater,$run,$wall,$user,$sys,$rss,$pauses" >>"$out_csv"
    printf '   %-16s run %d  %-14s wall %8.3f s  pauses %d s  transfer %8.3f s  rss %6d KiB\n' \
      "$cname" "$run" quovel-updater "$wall" "$pauses" "$(awk -v w="$wall" -v p="$pauses" 'BEGIN { print w - p }')" "$rss"

    one_run "$cname" http "$size" 0 orvo-fetch "$run" "$url"
    one_run "$cname" http "$size" 0 orvo-fetch+sync "$run" "$url"
  done
}

# ---------------------------------------------------------------- memory floors
baseline_rss() {
  local res=$scratch/measure.txt best=""
  for _ in 1 2 3; do
    "$measure" "$res" "$@" >/dev/null 2>&1 || true
    local w u s rss
    read -r w u s rss <"$res"
    if [ -z "$best" ] || [ "$rss" -lt "$best" ]; then best=$rss; fi
  done
  echo "$best"
}

# ---------------------------------------------------------------- the runs
# Names the product folders whose files differ from the commit (untracked
# ones too): the build measured is the tree, not the commit.
product_changes() {
  local changed
  changed=$(git -C "$repo" status --porcelain -- net platform updater fetch 2>/dev/null |
    awk '{ print $NF }' | cut -d/ -f1 | sort -u | tr '\n' ' ')
  [ -z "$changed" ] || echo " (with local changes in: ${changed% })"
}

meta=$scratch/meta.txt
{
  echo "date	$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "mode	$([ "$quick" -eq 1 ] && echo quick || echo full)"
  echo "nproc	$(nproc)"
  echo "cpu	$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  echo "memory	$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "kernel	$(uname -sr)"
  echo "disk	$(df -hT "$scratch" | awk 'NR == 2 { print $1 " (" $2 ")" }')"
  echo "load_start	$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "curl	$(curl --version | head -1)"
  echo "openssl	$(openssl version)"
  echo "wget	$(wget --version | head -1)"
  echo "nginx	$("$nginx_bin" -v 2>&1 | head -1)"
  # vsftpd writes its version to standard input's descriptor.
  echo "vsftpd	$("$vsftpd_bin" -v 0>&1 2>&1 | head -1)"
  echo "compiler	$("$cxx" --version | head -1)"
  echo "cxxflags	$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")"
  echo "commit	$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)$(product_changes)"
  echo "rss_true	$(baseline_rss /bin/true)"
  echo "rss_cxx	$(baseline_rss "$build/bench-baseline")"
  echo "rss_fetch_help	$(baseline_rss "$fetch" --help)"
  echo "small_runs	$small_runs"
  echo "big_runs	$big_runs"
} >"$meta"

if [ "$only" = latency ]; then
  latency_case "${runs_override:-3}"
  echo "load_end	$(cut -d' ' -f1-3 /proc/loadavg)" >>"$meta"
  python3 "$here/report.py" --latency "$lat_csv" "$meta" "$out_md"
  echo
  cat "$out_md"
  echo
  echo "== written: $out_md and $lat_csv"
  exit 0
fi

[ "$only" = updater ] && plain_sizes=()
for size in ${plain_sizes[@]+"${plain_sizes[@]}"}; do
  runs=$small_runs
  [ "$size" -ge "$GiB" ] && runs=$big_runs
  run_case http "$size" 0 "$runs"
  run_case ftp "$size" 0 "$runs"
  run_case https "$size" 0 "$runs" orvo-fetch curl
  run_case https12 "$size" 0 "$runs" orvo-fetch curl
done
if [ -z "$only" ]; then
  run_case http "$big" $((big / 2)) "$big_runs"
  run_case ftp "$big" $((big / 2)) "$big_runs"
fi
updater_case "$big" "$big_runs"

{
  echo "load_end	$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "load_cases	$(sort -n "$scratch/loads.txt" | awk '{ v[NR] = $1 } END { printf "%s to %s, median %s, over %d cases", v[1], v[NR], v[int((NR + 1) / 2)], NR }')"
  # One line per client: protocol, cipher, User-Agent.
  sort -u "$scratch/nginx/logs/tls.log" | sed 's/^/tls_negotiated	/'
} >>"$meta"

python3 "$here/report.py" "$out_csv" "$meta" "$out_md"
echo
cat "$out_md"
echo
echo "== written: $out_md and $out_csv"
