# The latency case of bench/run.sh (sourced by it, with its servers, CA and
# helpers in place): 20 files of 100 KiB over HTTPS from nginx, through
# bench/delay_relay.py at each round trip of LATENCY_RTTS, fetched by the
# updater (its whole run), orvo-fetch (the 20 pairs in one run, and
# --parallel 4), curl (the 20 URLs in one run, and --parallel) and wget -i.
# One CSV line per run: wall time, connections and turns from the relay,
# requests and TLS handshakes (full, resumed) from nginx's log.

LATENCY_FILES=20
LATENCY_SIZE=$((100 * 1024))
LATENCY_RTTS=(50 200)
LATENCY_PROGRAMS=(quovel-updater orvo-fetch orvo-fetch-parallel-4 curl curl-parallel wget)

latency_make_files() {
  local i
  for i in $(seq -w 0 $((LATENCY_FILES - 1))); do
    head -c "$LATENCY_SIZE" /dev/urandom >"$www/lat-$i.bin"
  done
  chmod 644 "$www"/lat-*.bin
}

relay_pid=""
relay_status=""

# start_relay ONE_WAY_MS: the relay in front of the TLS 1.3 server; sets
# relay_port.
start_relay() {
  relay_status=$scratch/relay-$1.status
  python3 "$here/delay_relay.py" "$https_port" "$1" "$relay_status" >"$scratch/relay.port" \
    2>"$scratch/relay.log" &
  relay_pid=$!
  relay_port=""
  for _ in $(seq 100); do
    relay_port=$(head -1 "$scratch/relay.port" 2>/dev/null || true)
    [ -n "$relay_port" ] && return 0
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail_run "the delaying relay did not start" "$scratch/relay.log"
}

stop_relay() {
  [ -n "$relay_pid" ] || return 0
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
}

# relay_counters: "accepted closed turns" once every connection through the
# relay has ended (a client's last close reaches the server a one-way delay
# after it exits).
relay_counters() {
  local a c t
  for _ in $(seq 200); do
    read -r a c t <"$relay_status"
    [ "$a" = "$c" ] && { echo "$a $t"; return 0; }
    sleep 0.05
  done
  fail_run "connections through the relay did not end" "$scratch/relay.log"
}

# latency_run RTT PROGRAM RUN
latency_run() {
  local rtt=$1 prog=$2 run=$3
  local base="https://127.0.0.1:$relay_port" out=$dl/latency res=$scratch/measure.txt log=$scratch/run.log
  local names=() urls=() cmd=() i
  for i in $(seq -w 0 $((LATENCY_FILES - 1))); do
    names+=("lat-$i.bin")
    urls+=("$base/lat-$i.bin")
  done
  rm -rf "$out"
  mkdir -p "$out"
  local env_ca=()
  case "$prog" in
    quovel-updater)
      # The updater trusts the system's store, which SSL_CERT_FILE replaces.
      cp "$player/Quovel.exe" "$out/"
      local joined
      joined=$(printf '%s(;)' "${urls[@]}")
      env_ca=(env "SSL_CERT_FILE=$ca")
      cmd=("$updater" "${joined%(;)}" 9.9.9) ;;
    orvo-fetch|orvo-fetch-parallel-4)
      cmd=("$fetch" --quiet --cacert "$ca")
      [ "$prog" = orvo-fetch ] || cmd+=(--parallel 4)
      for i in "${!urls[@]}"; do cmd+=("${urls[$i]}" "${names[$i]}"); done ;;
    curl|curl-parallel)
      cmd=(curl --silent --show-error --fail --cacert "$ca")
      [ "$prog" = curl ] || cmd+=(--parallel)
      for i in "${!urls[@]}"; do cmd+=("${urls[$i]}" -o "${names[$i]}"); done ;;
    wget)
      printf '%s\n' "${urls[@]}" >"$scratch/wget.list"
      cmd=(wget --quiet --ca-certificate="$ca" -i "$scratch/wget.list") ;;
  esac
  local before_conn before_turns before_log
  read -r before_conn before_turns < <(relay_counters)
  before_log=$(wc -l <"$scratch/nginx/logs/latency.log")
  sync
  (cd "$out" && "${env_ca[@]}" "$measure" --timeout "$run_timeout" "$res" "${cmd[@]}") >"$log" 2>&1 ||
    fail_run "$prog failed on the latency case at $rtt ms (run $run): ${cmd[*]}" "$log"
  for i in "${names[@]}"; do
    cmp -s "$out/$i" "$www/$i" || fail_run "$prog wrote a wrong $i at $rtt ms (run $run)" "$log"
  done
  if [ "$prog" = quovel-updater ]; then
    grep -q 'Version=9.9.9' "$out/quovel.ini" || fail_run "quovel-updater wrote no version (run $run)" "$log"
  fi
  local conn turns
  read -r conn turns < <(relay_counters)
  conn=$((conn - before_conn))
  turns=$((turns - before_turns))
  # nginx's line per request: connection serial, request on it, session
  # reused (r) or not (.), method, path, status.
  local requests full resumed heads
  read -r requests full resumed heads < <(tail -n +"$((before_log + 1))" "$scratch/nginx/logs/latency.log" |
    awk '{ n++ } $2 == 1 && $3 == "r" { r++ } $2 == 1 && $3 != "r" { f++ } $4 == "HEAD" { h++ }
         END { print n + 0, f + 0, r + 0, h + 0 }')
  rm -rf "$out"
  local wall user sys rss
  read -r wall user sys rss <"$res"
  echo "latency,$rtt,$prog,$run,$wall,$user,$sys,$rss,$conn,$turns,$requests,$heads,$full,$resumed" >>"$lat_csv"
  printf '   %4d ms  run %d  %-22s wall %7.3f s  connections %2d  turns %3d  requests %2d  TLS %d/%d\n' \
    "$rtt" "$run" "$prog" "$wall" "$conn" "$turns" "$requests" "$full" "$resumed"
}

# latency_case RUNS: every program RUNS times at each round trip, the
# programs alternating.
latency_case() {
  local runs=$1 rtt run prog
  lat_csv=${out_md%.md}.csv
  echo "case,rtt_ms,program,run,wall_s,user_s,sys_s,maxrss_kib,connections,turns,requests,heads,tls_full,tls_resumed" >"$lat_csv"
  for rtt in "${LATENCY_RTTS[@]}"; do
    echo "== latency: $LATENCY_FILES × $((LATENCY_SIZE / 1024)) KiB over HTTPS, $rtt ms round trip ($runs runs each)"
    note_load
    start_relay $((rtt / 2))
    for run in $(seq "$runs"); do
      for prog in "${LATENCY_PROGRAMS[@]}"; do
        latency_run "$rtt" "$prog" "$run"
      done
    done
    stop_relay
  done
}
