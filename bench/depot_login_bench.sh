#!/usr/bin/env bash
# Login answer time of ostrel-depot serve on its own and while another client downloads a 1 GiB
# package slowly (curl --limit-rate): the difference of the medians is what the download costs a login.
# Usage: bench/depot_login_bench.sh [build] [rounds] [https]; BENCH_SMOKE=1: 2 rounds beside a 16 MiB
# download, to show it runs.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-20}
scheme=${3:-http}
size=1G
[ -n "${BENCH_SMOKE:-}" ] && rounds=2 && size=16M
work=$(mktemp -d)
serve=""
slow=""
cleanup() {
  [ -n "$slow" ] && kill "$slow" 2>/dev/null || true
  [ -n "$serve" ] && kill "$serve" 2>/dev/null && wait "$serve" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
depot=$work/depot
"$build/ostrel-depot" init "$depot" >/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/^port = .*/port = $port/" "$depot/depot.conf"
[ "$scheme" = http ] && sed -i 's/^tls = .*/tls =/' "$depot/depot.conf"
key=$("$build/ostrel-depot" add-account "$depot" bench 2>/dev/null)
echo 'Bench Password 1' | "$build/ostrel-depot" set-depot-password "$depot" mirror
truncate -s "$size" "$depot/current/vorn64mysql-win11.json"
"$build/ostrel-depot" serve "$depot" >"$work/serve.log" 2>&1 &
serve=$!
curl_options=(-s -o /dev/null --cacert "$depot/tls/authority.pem")
for _ in $(seq 100); do curl "${curl_options[@]}" "$scheme://localhost:$port/" && break; sleep 0.1; done
login() {
  for _ in $(seq "$rounds"); do
    curl "${curl_options[@]}" -w '%{time_total}\n' "$scheme://localhost:$port/yst/api.php?action=login&user=bench&secret=$key"
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] * 1000 }'
}
alone=$(login)
curl "${curl_options[@]}" --limit-rate 2M -u 'mirror:Bench Password 1' \
  "$scheme://localhost:$port/ostrel/depot/current/vorn64mysql-win11.json" &
slow=$!
sleep 1
during=$(login)
kill -0 "$slow" 2>/dev/null && still="yes" || still="no"
echo "login median alone: ${alone} ms; during a slow $size download: ${during} ms (download still running: $still)"
awk -v a="$alone" -v d="$during" 'BEGIN { printf "delay added by the download: %.1f ms (limit 100 ms)\n", d - a }'
