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
source "$(dirname "$0")/lib/depot_serving.sh"
curl "${curl_options[@]}" --limit-rate 2M -u 'mirror:Bench Password 1' \
  "$scheme://localhost:$port/ostrel/depot/current/vorn64mysql-win11.json" &
slow=$!
sleep 1
during=$(login)
kill -0 "$slow" 2>/dev/null && still="yes" || still="no"
echo "login median alone: ${alone} ms; during a slow $size download: ${during} ms (download still running: $still)"
awk -v a="$alone" -v d="$during" 'BEGIN { printf "delay added by the download: %.1f ms (limit 100 ms)\n", d - a }'
