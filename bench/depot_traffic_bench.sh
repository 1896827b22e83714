#!/usr/bin/env bash
# What one ostrel-depot serve sustains over TLS on this machine, each request on a connection of
# its own (as the installer makes them):
#   installs/s - concurrent clients each running the depot traffic of an installation: login,
#                package and signature behind the depot password, registration (a small package);
#   logins/s   - logins alone, beside nginx's rate for a 1 KiB file over HTTPS (same clients).
# Usage: bench/depot_traffic_bench.sh [build] [clients] [rounds] [smoke]
#   build: the build tree whose ostrel-depot is measured (an older one gives the "before" figures)
#   rounds: installations (and logins / 4) per client; smoke: a short run that only checks it works.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
clients=${2:-4}
rounds=${3:-100}
[ "${4:-}" = smoke ] && { clients=2; rounds=5; }
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

depot=$work/depot
"$build/ostrel-depot" init "$depot" >/dev/null
port=$(free_port)
sed -i "s/^port = .*/port = $port/; s/^threads = .*/threads = 8/" "$depot/depot.conf"
# Registrations name the client that X-Forwarded-For gives, so that each bench client is a peer of its own.
echo "trusted_proxy = 127.0.0.1" >>"$depot/depot.conf"
key=$("$build/ostrel-depot" add-account "$depot" bench 2>/dev/null)
echo 'Bench Password 1' | "$build/ostrel-depot" set-depot-password "$depot" mirror 2>/dev/null
head -c 2048 /dev/zero | tr '\0' ' ' >"$depot/current/vorn64mysql-win11.json"
head -c 64 /dev/zero >"$depot/current/vorn64mysql-win11.json.sig"
"$build/ostrel-depot" serve "$depot" >"$work/serve.log" 2>"$work/serve.err" &
pids+=($!)
serve_pid=$!
base="https://localhost:$port"
for _ in $(seq 200); do grep -q "serving" "$work/serve.err" && break; sleep 0.05; done

curl_run() {  # config file, output file
  curl -s --cacert "$depot/tls/authority.pem" -H 'Connection: close' -u 'mirror:Bench Password 1' \
    -w '%{http_code}\n' -K "$1" >"$2" 2>/dev/null || true
}

# Installs: each client runs its rounds in batches of 20 installs, each batch as another peer.
for client in $(seq "$clients"); do
  for batch in $(seq 0 $(((rounds - 1) / 20))); do
    config=$work/install-$client-$batch.curl
    echo "header = \"X-Forwarded-For: 10.$client.$batch.1\"" >"$config"
    count=$((rounds - batch * 20)); [ "$count" -gt 20 ] && count=20
    for index in $(seq "$count"); do
      cat >>"$config" <<CURL
url = "$base/yst/api.php?action=login&user=bench&secret=$key"
output = "/dev/null"
url = "$base/ostrel/depot/current/vorn64mysql-win11.json"
output = "/dev/null"
url = "$base/ostrel/depot/current/vorn64mysql-win11.json.sig"
output = "/dev/null"
url = "$base/yst/api.php?action=install&product=wvorn64-install&system=win11&database=mysql&account=bench&hostname=h$index&domain=d"
output = "/dev/null"
CURL
    done
  done
done
cpu_before=$(awk '{ print $14 + $15 }' /proc/$serve_pid/stat)
start=$(now)
for client in $(seq "$clients"); do
  ( for config in "$work"/install-$client-*.curl; do curl_run "$config" "$config.out"; done ) &
done
# Waits for the clients, not for the servers (serve, nginx) started in the background.
wait_clients() {
  for job in $(jobs -p); do
    case " ${pids[*]} " in *" $job "*) ;; *) wait "$job" ;; esac
  done
}
wait_clients
elapsed=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
cpu_after=$(awk '{ print $14 + $15 }' /proc/$serve_pid/stat)
installs=$((clients * rounds))
good=$(cat "$work"/install-*.out | grep -c '^200$' || true)
echo "installs: $installs by $clients clients in ${elapsed}s: $(awk -v n="$installs" -v t="$elapsed" 'BEGIN { printf "%.1f", n / t }') installs/s; $good of $((installs * 4)) requests answered 200; serve CPU $(awk -v c=$((cpu_after - cpu_before)) -v n="$installs" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f ms", c * 1000 / hz / n }') per install"

# Logins beside nginx's 1 KiB file over HTTPS, the same clients and connections.
logins=$((rounds * 4))
for client in $(seq "$clients"); do
  for index in $(seq "$logins"); do
    printf 'url = "%s"\noutput = "/dev/null"\n' "$base/yst/api.php?action=login&user=bench&secret=$key"
  done >"$work/login-$client.curl"
done
start=$(now)
for client in $(seq "$clients"); do curl_run "$work/login-$client.curl" "$work/login-$client.out" & done
wait_clients
login_elapsed=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
login_good=$(cat "$work"/login-*.out | grep -c '^200$' || true)
login_rate=$(awk -v n=$((clients * logins)) -v t="$login_elapsed" 'BEGIN { printf "%.1f", n / t }')
echo "logins: $((clients * logins)) in ${login_elapsed}s: $login_rate logins/s ($login_good answered 200)"

nginx=$(command -v nginx || echo /usr/sbin/nginx)
if [ -x "$nginx" ]; then
  nginx_port=$(free_port)
  mkdir -p "$work/nginx/root" "$work/nginx/temp"
  head -c 1024 /dev/zero >"$work/nginx/root/file"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $depot/tls/server.pem;
    ssl_certificate_key $depot/keys/server-key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/nginx/root;
  }
}
CONF
  "$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/start.err" &
  pids+=($!)
  for _ in $(seq 200); do curl -s -o /dev/null --cacert "$depot/tls/authority.pem" "https://localhost:$nginx_port/file" && break; sleep 0.05; done
  for client in $(seq "$clients"); do
    for index in $(seq "$logins"); do printf 'url = "https://localhost:%s/file"\noutput = "/dev/null"\n' "$nginx_port"; done \
      >"$work/nginx-$client.curl"
  done
  start=$(now)
  for client in $(seq "$clients"); do curl_run "$work/nginx-$client.curl" "$work/nginx-$client.out" & done
  wait_clients
  nginx_elapsed=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  nginx_rate=$(awk -v n=$((clients * logins)) -v t="$nginx_elapsed" 'BEGIN { printf "%.1f", n / t }')
  echo "nginx 1 KiB over HTTPS (worker_processes 1): $nginx_rate requests/s; logins/nginx = $(awk -v a="$login_rate" -v b="$nginx_rate" 'BEGIN { printf "%.2f", a / b }') (target >= 0.8)"
fi
[ "$good" -gt 0 ] && [ "$login_good" -gt 0 ]
