#!/usr/bin/env bash
# Downloads a 1 GiB body from a private nginx on a loopback port with rest_client_get_request
# (download_bench) and with "curl -o", a few times each in the same run, checks that the bytes are
# identical and prints the times and their ratio (target: client / curl <= 1.1).
# Usage: bench/download_bench.sh [build directory] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
scripts/install-dependencies nginx
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target download_bench >/dev/null
client=$(realpath "$build/download_bench")

# Everything nginx needs lives below the build tree: configuration, document root, logs, temp files.
work=$(realpath -m "$build/download-bench")
rm -rf "$work"
mkdir -p "$work/html" "$work/logs" "$work/temp" "$work/client/rest" "$work/out"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/html/body.bin"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
  sleep 0.1
done

url="http://127.0.0.1:$port/body.bin"
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print($end - $start)"
}
client_times=()
curl_times=()
for run in $(seq "$runs"); do
  client_times+=("$(cd "$work/client" && seconds "$client" "$url" "$work/out/client.bin")")
  curl_times+=("$(seconds curl -s -o "$work/out/curl.bin" "$url")")
  cmp -s "$work/out/client.bin" "$work/html/body.bin" || { echo "run $run: client bytes differ" >&2; exit 1; }
  cmp -s "$work/out/curl.bin" "$work/html/body.bin" || { echo "run $run: curl bytes differ" >&2; exit 1; }
  printf 'run %d: rest_client_get_request %.3f s, curl -o %.3f s\n' "$run" "${client_times[-1]}" "${curl_times[-1]}"
  rm -f "$work/out/client.bin" "$work/out/curl.bin"
done
best() { printf '%s\n' "$@" | sort -g | head -1; }
client_best=$(best "${client_times[@]}")
curl_best=$(best "${curl_times[@]}")
printf 'best of %d: rest_client_get_request %.3f s, curl -o %.3f s, ratio %.3f (target <= 1.1)\n' \
  "$runs" "$client_best" "$curl_best" "$(python3 -c "print($client_best / $curl_best)")"
