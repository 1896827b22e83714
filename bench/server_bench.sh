#!/usr/bin/env bash
# Requests per second of the library's server (the ostrel-serve example, inline mode) against a
# private nginx (Debian's, one worker, access log off), both on loopback ports serving the same 1 KiB
# and 16 MiB files, measured with wrk. Every case runs the two servers one after the other in each
# round (a pair), so both see the same load of the machine; the best round of each and the median of
# the pairs' ratios are printed. Cases: plain HTTP and HTTPS (a fresh P-256 key and certificate,
# TLS 1.3 on both sides), each with "Connection: close" (a new connection, and over HTTPS a full
# handshake, per request) and with keep-alive (connections reused where the server keeps them open).
# Each run also reports the server's CPU time per request, read from /proc, which the machine's load
# disturbs less than the rate.
# Targets: ours / nginx >= 1.0 for plain HTTP, >= 0.9 for HTTPS 1 KiB, >= 0.95 for HTTPS 16 MiB.
# Usage: bench/server_bench.sh [--smoke] [build directory] [seconds per run] [rounds]
#   --smoke: one round of one-second runs with a 1 MiB large file, to show the bench works (the test
#            script runs it); its figures mean nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=0
[ -n "${BENCH_SMOKE:-}" ] && smoke=1
if [ "${1:-}" = --smoke ]; then
  smoke=1
  shift
fi
build=${1:-build}
seconds=${2:-10}
rounds=${3:-3}
large_size=$((16 * 1024 * 1024))
if [ "$smoke" = 1 ]; then
  seconds=1
  rounds=1
  large_size=$((1024 * 1024))
fi
scripts/install-dependencies nginx wrk openssl
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target ostrel-serve >/dev/null
serve=$(realpath "$build/ostrel-serve")

# Everything lives below the build tree: configurations, the served files, logs, temp files.
work=$(realpath -m "$build/server-bench")
rm -rf "$work"
mkdir -p "$work/html" "$work/logs" "$work/temp" "$work/ours" "$work/ours-tls" "$work/out"
head -c 1024 /dev/urandom >"$work/html/small.bin"
head -c "$large_size" /dev/urandom >"$work/html/large.bin"
# Four free ports at once (Python starts slowly; the arithmetic below is awk's for the same reason).
read -r nginx_port ours_port nginx_tls_port ours_tls_port < <(python3 -c '
import socket
probes = [socket.socket() for _ in range(4)]
for probe in probes:
    probe.bind(("127.0.0.1", 0))
print(" ".join(str(probe.getsockname()[1]) for probe in probes))')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
chmod 600 "$work/server.key"
printf "<tls key='%s' certificate='%s' authority='%s'/>\n" "$work/server.key" "$work/server.pem" \
  "$work/server.pem" >"$work/tls.xml"
# nginx keeps connections open unless the request says "Connection: close", as ours may.
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 30s;
    keepalive_requests 100000;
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

# nginx's worker is the child of its master; ours serves in its own process.
nginx_worker=$(pgrep -P "$nginx_pid" | head -n 1)
cpu_ticks() { # pid: user + system time in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
ticks_per_second=$(getconf CLK_TCK)

# One wrk run: prints "RPS CPU-MS-PER-REQUEST". The large file with fewer connections and a long
# time-out, so slow transfers count instead of timing out.
measure() { # scheme port file mode pid
  local scheme=$1 port=$2 file=$3 mode=$4 pid=$5 options header=()
  if [ "$file" = small.bin ]; then options=(-t1 -c32); else options=(-t1 -c4 --timeout 60s); fi
  [ "$mode" = close ] && header=(-H "Connection: close")
  local before after rps
  before=$(cpu_ticks "$pid")
  rps=$(wrk "${options[@]}" -d"${seconds}s" "${header[@]}" "$(url "$scheme" "$port" "$file")" |
    awk '/^Requests\/sec:/ { print $2 }')
  after=$(cpu_ticks "$pid")
  awk -v rps="${rps:-0}" -v ticks=$((after - before)) -v hz="$ticks_per_second" -v seconds="$seconds" 'BEGIN {
    requests = rps * seconds
    printf "%.2f %.3f\n", rps, (requests > 0 ? 1000 * ticks / hz / requests : 0) }'
}

declare -A best=() cpu=() ratios=()
cases=()
for scheme in http https; do
  for mode in close keep; do
    for file in small.bin large.bin; do
      cases+=("$scheme $mode $file")
    done
  done
done
for round in $(seq "$rounds"); do
  for entry in "${cases[@]}"; do
    set -- $entry
    scheme=$1 mode=$2 file=$3
    declare -A pair=()
    for server in nginx ours; do
      case $scheme/$server in
        http/nginx) port=$nginx_port pid=$nginx_worker ;;
        http/ours) port=$ours_port pid=$ours_pid ;;
        https/nginx) port=$nginx_tls_port pid=$nginx_worker ;;
        https/ours) port=$ours_tls_port pid=$ours_tls_pid ;;
      esac
      read -r rps ms < <(measure "$scheme" "$port" "$file" "$mode" "$pid")
      printf 'round %d: %-5s %-5s %-9s %-5s %10.2f requests/s %8.3f ms CPU/request\n' "$round" "$scheme" "$mode" \
        "$file" "$server" "$rps" "$ms"
      key="$scheme/$mode/$file/$server"
      pair[$server]=$rps
      if [ -z "${best[$key]:-}" ] || awk -v a="$rps" -v b="${best[$key]}" 'BEGIN { exit !(a > b) }'; then
        best[$key]=$rps
        cpu[$key]=$ms
      fi
    done
    ratios["$scheme/$mode/$file"]+="$(awk -v a="${pair[ours]}" -v b="${pair[nginx]}" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }') "
  done
done

large_label=$((large_size / 1024 / 1024))MiB
echo "best of $rounds rounds of ${seconds} s; ratio = median of the paired rounds' ratios (ours / nginx):"
failed=0
for entry in "${cases[@]}"; do
  set -- $entry
  scheme=$1 mode=$2 file=$3
  size=1KiB
  [ "$file" = large.bin ] && size=$large_label
  ours=${best[$scheme/$mode/$file/ours]}
  theirs=${best[$scheme/$mode/$file/nginx]}
  if [ "$ours" = 0.00 ] || [ "$theirs" = 0.00 ]; then failed=1; fi
  # The median of the paired ratios: sorted, the middle one (or the mean of the middle two).
  ratio=$(tr ' ' '\n' <<<"${ratios[$scheme/$mode/$file]}" | grep . | sort -g |
    awk '{ r[NR] = $1 } END { print (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2) }')
  awk -v scheme="$scheme" -v mode="$mode" -v size="$size" -v ours="$ours" -v theirs="$theirs" -v ratio="$ratio" \
    -v ours_cpu="${cpu[$scheme/$mode/$file/ours]}" -v their_cpu="${cpu[$scheme/$mode/$file/nginx]}" \
    -v mib="$([ "$file" = large.bin ] && echo $((large_size / 1048576)) || echo 0.0009765625)" 'BEGIN {
    printf "  %-5s %-5s %-6s ours %9.2f rps (%7.1f MiB/s, %6.3f ms CPU)  nginx %9.2f rps (%7.1f MiB/s, %6.3f ms CPU)  ratio %.3f\n",
      scheme, mode, size, ours, ours * mib, ours_cpu, theirs, theirs * mib, their_cpu, ratio }'
done
# The smoke run only shows that every case was served.
exit "$failed"
