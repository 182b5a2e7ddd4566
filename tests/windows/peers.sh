#!/usr/bin/env bash
# The real peers of the Windows suite, run natively beside Wine: nginx and
# vsftpd on free ports of 127.0.0.1, serving one folder, and tinyproxy as the
# HTTP proxy that the user's settings may name; nginx also over TLS
# (certificates of a private CA made here: for localhost, for another name,
# expired), nginx on [::1] alone, and a small TLS server that cuts its answer
# without close_notify. Beside them, one nginx port per way a server can fall
# short of the TLS minimums (old protocols, weak certificates, bad chains),
# named in the state file as tls_case_NAME=PORT. CTest runs
# "peers.sh start STATE" before the tests that need them and "peers.sh stop
# STATE" after (a fixture); STATE is a file that tells the Windows tests the
# ports and the folder, and the stop where the processes and files are.
set -euo pipefail

action=${1:?start or stop}
state=${2:?state file}

alive() {  # pid: running, and not a zombie that no one has reaped yet
  local stat
  stat=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$stat" ] && [ "$stat" != Z ]
}

wait_for_port() {  # port, pid: true once the port accepts, false if the pid died or 10 s passed
  local port=$1 pid=$2 i
  for i in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    alive "$pid" || return 1
    sleep 0.05
  done
  return 1
}

stop_all() {
  [ -f "$state" ] || return 0
  local dir
  dir=$(sed -n 's/^dir=//p' "$state")
  for pidfile in "$dir"/*.launched; do
    [ -f "$pidfile" ] || continue
    local pid
    pid=$(cat "$pidfile")
    # Each runs in a session of its own: the group takes the workers along.
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 100); do alive "$pid" || break; sleep 0.05; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  case "$dir" in /tmp/orvo-win-peers.*) rm -rf "$dir" ;; esac
  rm -f "$state"
}

if [ "$action" = stop ]; then
  stop_all
  exit 0
fi

stop_all  # the leftovers of a run that was cut short
for p in nginx vsftpd tinyproxy python3 openssl; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "$p is not installed" >&2; exit 1; }
done
export PATH="$PATH:/usr/sbin:/sbin"

dir=$(mktemp -d /tmp/orvo-win-peers.XXXXXX)
chmod 755 "$dir"  # nginx's workers and vsftpd's anonymous session read below it
mkdir -p "$dir/root" "$dir/logs" "$dir/temp" "$dir/empty"
chmod 755 "$dir/root" "$dir/logs" "$dir/temp" "$dir/empty"

# Two free ports and ten consecutive free ones for passive mode, below
# Linux's ephemeral range so that no client port lands in them.
# The one before the last is for nginx on [::1] alone: free there and on
# 127.0.0.1, where a client trying it is refused (0 when the host has no
# IPv6 loopback); the last is tinyproxy's.
read -r http_port ftp_port pasv_low tls_port tls_other_port tls_expired_port tls_cut_port \
  v6_port proxy_port < <(python3 - <<'PY'
import random, socket
def free(port=0, family=socket.AF_INET, host="127.0.0.1"):
    s = socket.socket(family)
    try:
        s.bind((host, port))
        return s.getsockname()[1]
    except OSError:
        return 0
    finally:
        s.close()
def free6():
    for _ in range(20):
        port = free(0, socket.AF_INET6, "::1")
        if port and free(port):
            return port
    return 0
for _ in range(200):
    low = random.randint(15000, 31990)
    if all(free(p) for p in range(low, low + 10)):
        break
print(free(), free(), low, free(), free(), free(), free(), free6(), free())
PY
)

# The private CA and its certificates. Wine's SSL policy matches DNS names
# only, so the server's certificate names localhost.
tls=$dir/tls
mkdir -p "$tls/issued"
(
  cd "$tls"
  quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
  for ca in ca other-ca; do
    quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 3650 \
      -subj "/CN=Orvo Windows $ca" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign"
  done
  quiet openssl req -newkey rsa:2048 -nodes -keyout server.key -out localhost.csr -subj /CN=localhost
  quiet openssl req -new -key server.key -out other.csr -subj /CN=other.example
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > localhost.ext
  printf 'subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n' > other.ext
  quiet openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 3650 \
    -sha256 -extfile localhost.ext -out localhost.pem
  quiet openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 3650 \
    -sha256 -extfile other.ext -out other-name.pem
  # Dates in the past need "openssl ca" (OpenSSL 3.0).
  cat > ca.cnf <<CNF
[ ca ]
default_ca = orvo
[ orvo ]
database = $tls/index.txt
new_certs_dir = $tls/issued
serial = $tls/serial
certificate = $tls/ca.pem
private_key = $tls/ca.key
default_md = sha256
policy = anything
unique_subject = no
[ anything ]
commonName = supplied
CNF
  : > index.txt
  echo 1000 > serial
  quiet openssl ca -batch -notext -config ca.cnf -in localhost.csr -startdate 20200101000000Z \
    -enddate 20210101000000Z -extfile localhost.ext -out expired.pem
  # The certificates that fall short of the minimums, one fault each.
  issue() {  # name csr ca digest ext
    quiet openssl x509 -req -in "$2.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "$RANDOM$RANDOM" \
      -days 3650 "-$4" -extfile "$5.ext" -out "$1.pem"
  }
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=clientAuth\n' > client.ext
  printf 'basicConstraints=critical,CA:FALSE\n' > not-ca.ext
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nnameConstraints=critical,permitted;DNS:example.com\n' > limited-ca.ext
  issue sha1 localhost ca sha1 localhost
  quiet openssl req -newkey rsa:1024 -nodes -keyout rsa1024.key -out rsa1024.csr -subj /CN=localhost
  issue rsa1024 rsa1024 ca sha256 localhost
  quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec256.key \
    -out ec256.csr -subj /CN=localhost
  issue ec256 ec256 ca sha256 localhost
  quiet openssl req -x509 -key server.key -out self-signed.pem -days 3650 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -addext extendedKeyUsage=serverAuth
  issue other-issuer localhost other-ca sha256 localhost
  issue wrong-purpose localhost ca sha256 client
  quiet openssl req -newkey rsa:2048 -nodes -keyout not-ca.key -out not-ca.csr -subj "/CN=Orvo Not A CA"
  issue not-ca not-ca ca sha256 not-ca
  issue leaf-of-not-ca localhost not-ca sha256 localhost
  cat leaf-of-not-ca.pem not-ca.pem > via-not-ca.pem
  quiet openssl req -newkey rsa:2048 -nodes -keyout limited-ca.key -out limited-ca.csr \
    -subj "/CN=Orvo Limited CA"
  issue limited-ca limited-ca ca sha256 limited-ca
  issue leaf-of-limited-ca localhost limited-ca sha256 localhost
  cat leaf-of-limited-ca.pem limited-ca.pem > outside-names.pem
  chmod 644 server.key rsa1024.key ec256.key
  # nginx loads its certificates before its ciphers: only OpenSSL's own
  # configuration lowers the security level early enough to serve the weak ones.
  printf 'openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n[defaults]\nCipherString = DEFAULT:@SECLEVEL=0\nMinProtocol = TLSv1\n' > seclevel0.cnf
) || { rm -rf "$dir"; exit 1; }
chmod 755 "$tls"

# Answers one request with the start of a longer body, then closes the
# socket without close_notify.
cat > "$dir/cut_server.py" <<'PY'
import socket, ssl, sys, threading
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.create_server(("127.0.0.1", port))
def serve(raw):
    raw.settimeout(10)
    try:
        conn = context.wrap_socket(raw, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request:
            part = conn.recv(4096)
            if not part:
                break
            request += part
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial")
        conn.close()  # no unwrap(): no close_notify
    except (OSError, ssl.SSLError):
        raw.close()
while True:
    raw, _ = listener.accept()
    threading.Thread(target=serve, args=(raw,), daemon=True).start()
PY

# The servers that fall short of the minimums: name, certificate, key, and
# what else their server block says.
old_ciphers="ssl_ciphers DEFAULT:@SECLEVEL=0;"
minimum_cases=(
  "tls10|localhost|server|ssl_protocols TLSv1; $old_ciphers"
  "tls11|localhost|server|ssl_protocols TLSv1.1; $old_ciphers"
  "ec256|ec256|ec256|"
  "sha1|sha1|server|"
  "rsa1024|rsa1024|rsa1024|"
  "self-signed|self-signed|server|"
  "other-issuer|other-issuer|server|"
  "wrong-purpose|wrong-purpose|server|"
  "via-not-ca|via-not-ca|server|"
  "outside-names|outside-names|server|"
)
read -r -a case_ports < <(python3 - "${#minimum_cases[@]}" <<'PY'
import socket, sys
sockets = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    sockets.append(s)
print(" ".join(str(s.getsockname()[1]) for s in sockets))
PY
)
case_servers=""
case_state=""
for i in "${!minimum_cases[@]}"; do
  IFS='|' read -r name cert key extra <<<"${minimum_cases[$i]}"
  case_servers+="
  server {
    listen 127.0.0.1:${case_ports[$i]} ssl;
    root $dir/root;
    ssl_certificate $tls/$cert.pem;
    ssl_certificate_key $tls/$key.key;
    $extra
  }"
  case_state+="tls_case_$name=${case_ports[$i]}
"
done

user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
v6_server=""
[ "$v6_port" != 0 ] && v6_server="server {
    listen [::1]:$v6_port;
    server_name localhost;
    root $dir/root;
    access_log $dir/logs/v6_access.log orvo;
  }"
cat > "$dir/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log info;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  log_format orvo '\$request\t\$status\t\$http_range\t\$body_bytes_sent';
  access_log $dir/logs/access.log orvo;
  log_format orvotls '\$request\t\$status\t\$ssl_session_reused\t\$ssl_server_name';
  ssl_session_cache shared:orvo:1m;
  client_body_temp_path $dir/temp/client_body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  server {
    listen 127.0.0.1:$http_port;
    server_name localhost;
    root $dir/root;
  }
  server {
    listen 127.0.0.1:$tls_port ssl;
    server_name localhost;
    root $dir/root;
    access_log $dir/logs/tls_access.log orvotls;
    ssl_certificate $tls/localhost.pem;
    ssl_certificate_key $tls/server.key;
  }
  server {
    listen 127.0.0.1:$tls_other_port ssl;
    root $dir/root;
    ssl_certificate $tls/other-name.pem;
    ssl_certificate_key $tls/server.key;
  }
  server {
    listen 127.0.0.1:$tls_expired_port ssl;
    root $dir/root;
    ssl_certificate $tls/expired.pem;
    ssl_certificate_key $tls/server.key;
  }
  $v6_server
  $case_servers
}
CONF

cat > "$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$ftp_port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$dir/root
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$pasv_low
pasv_max_port=$((pasv_low + 9))
secure_chroot_dir=$dir/empty
seccomp_sandbox=NO
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file=$dir/logs/vsftpd.log
CONF

cat > "$dir/tinyproxy.conf" <<CONF
Port $proxy_port
Listen 127.0.0.1
Timeout 60
Allow 127.0.0.1
LogLevel Info
MaxClients 50
CONF

printf 'dir=%s\n' "$dir" > "$state"
OPENSSL_CONF=$tls/seclevel0.cnf setsid nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' \
  </dev/null >"$dir/logs/nginx.out" 2>&1 &
echo $! > "$dir/nginx.launched"
setsid vsftpd "$dir/vsftpd.conf" </dev/null >"$dir/logs/vsftpd.out" 2>&1 &
echo $! > "$dir/vsftpd.launched"
setsid python3 "$dir/cut_server.py" "$tls_cut_port" "$tls/localhost.pem" "$tls/server.key" \
  </dev/null >"$dir/logs/cut.out" 2>&1 &
echo $! > "$dir/cut.launched"
setsid tinyproxy -d -c "$dir/tinyproxy.conf" </dev/null >"$dir/logs/tinyproxy.log" 2>&1 &
echo $! > "$dir/tinyproxy.launched"

if ! wait_for_port "$http_port" "$(cat "$dir/nginx.launched")"; then
  echo "nginx did not start:" >&2; cat "$dir/logs/nginx.out" "$dir/logs/error.log" >&2 || true
  stop_all; exit 1
fi
if ! wait_for_port "$ftp_port" "$(cat "$dir/vsftpd.launched")"; then
  echo "vsftpd did not start:" >&2; cat "$dir/logs/vsftpd.out" >&2 || true
  stop_all; exit 1
fi
if ! wait_for_port "$proxy_port" "$(cat "$dir/tinyproxy.launched")"; then
  echo "tinyproxy did not start:" >&2; cat "$dir/logs/tinyproxy.log" >&2 || true
  stop_all; exit 1
fi
if ! wait_for_port "$tls_cut_port" "$(cat "$dir/cut.launched")"; then
  echo "the cutting TLS server did not start:" >&2; cat "$dir/logs/cut.out" >&2 || true
  stop_all; exit 1
fi
cat >> "$state" <<STATE
http_port=$http_port
ftp_port=$ftp_port
root=$dir/root
logs=$dir/logs
tls_port=$tls_port
tls_other_port=$tls_other_port
tls_expired_port=$tls_expired_port
tls_cut_port=$tls_cut_port
tls=$tls
v6_port=$v6_port
proxy_port=$proxy_port
$case_state
STATE
echo "nginx on $http_port (TLS on $tls_port, $tls_other_port, $tls_expired_port), vsftpd on $ftp_port, tinyproxy on $proxy_port, cutting TLS server on $tls_cut_port, serving $dir/root"
