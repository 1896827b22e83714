#!/usr/bin/env bash
# Requests per second of the library's server (the ostrel-serve example) against a private nginx
# (Debian's, one worker, keepalive_timeout 0, access log off), both on loopback ports serving the
# same 1 KiB and 16 MiB files, measured with wrk sending "Connection: close", alternating the two
# servers in every round; the best round of each is kept and the ratios printed. The same is then
# done over HTTPS (a fresh P-256 key and self-signed certificate, TLS 1.3 on both sides, a full
# handshake per request as wrk sends "Connection: close").
# Targets: ours / nginx >= 1.0 for plain HTTP, >= 0.9 over HTTPS; 16 MiB throughput >= 0.9 of nginx's.
# Usage: bench/server_bench.sh [build directory] [seconds per run] [rounds]; BENCH_SMOKE=1: one round
# of one second, to show it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
rounds=${3:-3}
[ -n "${BENCH_SMOKE:-}" ] && seconds=1 && rounds=1
scripts/install-dependencies nginx wrk openssl
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ostrel-serve >/dev/null
serve=$(realpath "$build/ostrel-serve")

# Everything lives below the build tree: configurations, the served files, logs, temp files.
work=$(realpath -m "$build/server-bench")
rm -rf "$work"
mkdir -p "$work/html" "$work/logs" "$work/temp" "$work/ours" "$work/out"
head -c 1024 /dev/urandom >"$work/html/small.bin"
head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/html/large.bin"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
ours_port=$(free_port)
nginx_tls_port=$(free_port)
ours_tls_port=$(free_port)
mkdir -p "$work/ours-tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
chmod 600 "$work/server.key"
printf "<tls key='%s' certificate='%s' authority='%s'/>\n" "$work/server.key" "$work/server.pem" \
  "$work/server.pem" >"$work/tls.xml"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    sendfile on;
    client_body_temp_path $work/temp/body;
    proxy_temp_path $work/temp/proxy;
    fastcgi_temp_path $work/temp/fastcgi;
    uwsgi_temp_path $work/temp/uwsgi;
    scgi_temp_path $work/temp/scgi;
    types { application/octet-stream bin; }
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/html;
    }
    server {
        listen 127.0.0.1:$nginx_tls_port ssl;
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        ssl_protocols TLSv1.3;
        root $work/html;
    }
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
(cd "$work/ours" && exec "$serve" "$ours_port" "$work/html") >"$work/logs/ours.log" 2>&1 &
ours_pid=$!
(cd "$work/ours-tls" && exec "$serve" "$ours_tls_port" "$work/html" "$work/tls.xml") >"$work/logs/ours-tls.log" 2>&1 &
ours_tls_pid=$!
trap 'kill "$nginx_pid" "$ours_pid" "$ours_tls_pid" 2>/dev/null; wait "$nginx_pid" "$ours_pid" "$ours_tls_pid" 2>/dev/null; rm -rf "$work"' EXIT
url() { # scheme port file
  echo "$1://127.0.0.1:$2/$3"
}
for target in "http $nginx_port" "http $ours_port" "https $nginx_tls_port" "https $ours_tls_port"; do
  set -- $target
  for _ in $(seq 100); do
    curl -s -k -o /dev/null "$(url "$1" "$2" small.bin)" 2>/dev/null && break
    sleep 0.1
  done
  for file in small.bin large.bin; do
    curl -s -k -o "$work/out/$file" "$(url "$1" "$2" "$file")"
    cmp -s "$work/out/$file" "$work/html/$file" || { echo "$1 port $2: $file differs" >&2; exit 1; }
  done
done

# wrk's requests per second for one file from one port; the large file with fewer connections and a
# long time-out, so slow transfers count instead of timing out.
measure() {
  local scheme=$1 port=$2 file=$3 options
  if [ "$file" = small.bin ]; then options=(-t1 -c32); else options=(-t1 -c4 --timeout 60s); fi
  wrk "${options[@]}" -d"${seconds}s" -H "Connection: close" "$(url "$scheme" "$port" "$file")" |
    awk '/^Requests\/sec:/ { print $2 }'
}
declare -A best=()
for round in $(seq "$rounds"); do
  for scheme in http https; do
    for file in small.bin large.bin; do
      for server in nginx ours; do
        case $scheme/$server in
          http/nginx) port=$nginx_port ;;
          http/ours) port=$ours_port ;;
          https/nginx) port=$nginx_tls_port ;;
          https/ours) port=$ours_tls_port ;;
        esac
        rps=$(measure "$scheme" "$port" "$file")
        printf 'round %d: %-5s %-5s %-9s %10.2f requests/s\n' "$round" "$scheme" "$server" "$file" "$rps"
        key="$scheme/$server/$file"
        if [ -z "${best[$key]:-}" ] || python3 -c "import sys; sys.exit(0 if $rps > ${best[$key]} else 1)"; then
          best[$key]=$rps
        fi
      done
    done
  done
done
echo "best of $rounds rounds of ${seconds} s (Connection: close):"
for scheme in http https; do
  for file in small.bin large.bin; do
    size=1KiB
    [ "$file" = large.bin ] && size=16MiB
    ours=${best[$scheme/ours/$file]}
    theirs=${best[$scheme/nginx/$file]}
    python3 -c "
ours, theirs, size = $ours, $theirs, '$size'
mib = 16 if size == '16MiB' else 1 / 1024
print('  %-5s %-6s ours %10.2f rps (%8.1f MiB/s)  nginx %10.2f rps (%8.1f MiB/s)  ratio %.3f' %
      ('$scheme', size, ours, ours * mib, theirs, theirs * mib, ours / theirs))"
  done
done
