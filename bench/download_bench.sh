#!/usr/bin/env bash
# Downloads a 1 GiB body from a private nginx on loopback ports, over plain HTTP and over HTTPS
# (TLS 1.3, certificates made for the run), with rest_client_get_request (download_bench) and with
# "curl -o", a few times each in the same run; checks that the bytes are identical and prints the
# times and their ratio for each (target: client / curl <= 1.05), and the cipher both sides agreed on.
# Usage: bench/download_bench.sh [build directory] [runs]; BENCH_SMOKE=1: 1 MiB once, to show it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
megabytes=1024
[ -n "${BENCH_SMOKE:-}" ] && runs=1 && megabytes=1
scripts/install-dependencies nginx
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target download_bench >/dev/null
client=$(realpath "$build/download_bench")

# Everything nginx needs lives below the build tree: configuration, document root, logs, temp files,
# and the authority, server and client certificates of the HTTPS half (nothing is kept afterwards).
work=$(realpath -m "$build/download-bench")
rm -rf "$work"
mkdir -p "$work/html" "$work/logs" "$work/temp" "$work/client/rest" "$work/out" "$work/tls"
head -c $((megabytes * 1024 * 1024)) /dev/urandom >"$work/html/body.bin"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
tls_port=$(free_port)

(
  cd "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -keyout ca.key -out ca.pem 2>/dev/null
  for name in server client; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
      -keyout "$name.key" -out "$name.csr" 2>/dev/null
    printf 'subjectAltName=DNS:localhost\n' >"$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  done
)
# The installer's form of configuration line, at the level that checks the chain and the host name.
printf "<tls key='%s' certificate='%s' passphrase='' authority='%s' authenticate='' option='65549'/>\n" \
  "$work/tls/client.key" "$work/tls/client.pem" "$work/tls/ca.pem" >"$work/client/tls.xml"

cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work/temp/body;
    proxy_temp_path $work/temp/proxy;
    fastcgi_temp_path $work/temp/fastcgi;
    uwsgi_temp_path $work/temp/uwsgi;
    scgi_temp_path $work/temp/scgi;
    types { application/octet-stream bin; }
    server {
        listen 127.0.0.1:$port;
        root $work/html;
    }
    server {
        listen 127.0.0.1:$tls_port ssl;
        ssl_protocols TLSv1.3;
        ssl_certificate $work/tls/server.pem;
        ssl_certificate_key $work/tls/server.key;
        root $work/html;
    }
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
  sleep 0.1
done

# "WALL CPU": elapsed seconds and the processor seconds (user and system) the command used. On a
# shared, loaded machine the processor time is the steadier of the two.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
wall = time.monotonic() - start
used = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f %.3f" % (wall, used.ru_utime + used.ru_stime))
PY
}
best() { printf '%s\n' "$@" | sort -g | head -1; }

# compare LABEL URL [TLS configuration and curl's options]
compare() {
  local label=$1 url=$2 configuration=$3
  shift 3
  local client_times=() curl_times=() client_cpu=() curl_cpu=() wall cpu
  for run in $(seq "$runs"); do
    read -r wall cpu < <(cd "$work/client" && measure "$client" "$url" "$work/out/client.bin" $configuration)
    client_times+=("$wall")
    client_cpu+=("$cpu")
    read -r wall cpu < <(measure curl -s "$@" -o "$work/out/curl.bin" "$url")
    curl_times+=("$wall")
    curl_cpu+=("$cpu")
    cmp -s "$work/out/client.bin" "$work/html/body.bin" || { echo "$label run $run: client bytes differ" >&2; exit 1; }
    cmp -s "$work/out/curl.bin" "$work/html/body.bin" || { echo "$label run $run: curl bytes differ" >&2; exit 1; }
    printf '%s run %d: rest_client_get_request %.3f s (cpu %.3f s), curl -o %.3f s (cpu %.3f s)\n' "$label" "$run" \
      "${client_times[-1]}" "${client_cpu[-1]}" "${curl_times[-1]}" "${curl_cpu[-1]}"
    rm -f "$work/out/client.bin" "$work/out/curl.bin"
  done
  local client_best curl_best client_cpu_best curl_cpu_best
  client_best=$(best "${client_times[@]}")
  curl_best=$(best "${curl_times[@]}")
  client_cpu_best=$(best "${client_cpu[@]}")
  curl_cpu_best=$(best "${curl_cpu[@]}")
  printf '%s best of %d: rest_client_get_request %.3f s, curl -o %.3f s, ratio %.3f (target <= 1.05)\n' \
    "$label" "$runs" "$client_best" "$curl_best" "$(python3 -c "print($client_best / $curl_best)")"
  printf '%s processor time, best of %d: rest_client_get_request %.3f s, curl -o %.3f s, ratio %.3f\n' \
    "$label" "$runs" "$client_cpu_best" "$curl_cpu_best" "$(python3 -c "print($client_cpu_best / $curl_cpu_best)")"
}

compare http "http://127.0.0.1:$port/body.bin" ""
https_url="https://localhost:$tls_port/body.bin"
cipher=$(curl -sv --cacert "$work/tls/ca.pem" -o /dev/null "https://localhost:$tls_port/" 2>&1 |
  sed -n 's/.*SSL connection using \(.*\)$/\1/p' | head -1)
echo "https: $cipher"
compare https "$https_url" "$work/client/tls.xml" --cacert "$work/tls/ca.pem"
