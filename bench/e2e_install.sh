#!/usr/bin/env bash
# A whole install against `curl -u … | tar x`: ostrel-install from `ostrel-depot serve` over TLS on
# loopback, and again through the depot's nginx route, against curl piping an uncompressed tar of the
# same tree from that nginx (same certificate) into tar. Runs interleaved, best of N; prints the time
# ratios (target <= 1.2), the bytes of the package against `tar czf` of the tree (target <= 1.25 on
# the wire) and the tool's peak resident memory (target <= 16 MiB).
# Usage: bench/e2e_install.sh [build directory] [MiB of random data | tree directory] [runs]
# BENCH_SMOKE=1: a 1 MiB tree once, to show it runs. BENCH_GZIP=0: the gzip copy publish made is
# removed, so serve and nginx send the package itself. BENCH_COMPRESSED=yes|no|auto: the tool's
# compressed_download setting (default auto, which does not ask a depot on this machine for gzip:
# yes shows the bytes a real link would carry).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
tree=${2:-256}
runs=${3:-3}
[ -n "${BENCH_SMOKE:-}" ] && tree=1 && runs=1
scripts/install-dependencies nginx time >/dev/null
nginx=$(command -v nginx || echo /usr/sbin/nginx)
cmake --build "$build" --target ostrel-install ostrel-depot ostrel-pack >/dev/null
work=$(mktemp -d "$build/e2e-install-bench.XXXXXX")
serve=""
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$serve" ] && kill "$serve" 2>/dev/null && wait "$serve" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KEEP:-}" ] && trap - EXIT && echo "work: $work"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The tree: random data (a few large files and many small ones) or a copy of a real directory.
mkdir -p "$work/tree/wvorn64"
if [ -d "$tree" ]; then
  cp -a "$tree/." "$work/tree/wvorn64/"
else
  python3 - "$work/tree/wvorn64" "$tree" <<'PY'
import os, sys
root, mib = sys.argv[1], int(sys.argv[2])
large = mib * 1024 * 1024 * 3 // 4
os.makedirs(os.path.join(root, "bin"))
os.makedirs(os.path.join(root, "share"))
for index in range(4):
    with open(os.path.join(root, "bin", "large%d.bin" % index), "wb") as out:
        out.write(os.urandom(large // 4))
small = (mib * 1024 * 1024 - large) // 2048
for index in range(2048):
    with open(os.path.join(root, "share", "small%d.dat" % index), "wb") as out:
        out.write(os.urandom(small))
PY
fi
tar -c -f "$work/tree.tar" -C "$work/tree/wvorn64" .
tar -c -z -f "$work/tree.tar.gz" -C "$work/tree/wvorn64" .

depot=$work/depot
"$build/ostrel-depot" init "$depot" >/dev/null
port=$(free_port)
sed -i "s/^port = .*/port = $port/" "$depot/depot.conf"
key=$("$build/ostrel-depot" add-account "$depot" bench 2>/dev/null)
password='Bench Password 1'
echo "$password" | "$build/ostrel-depot" set-depot-password "$depot" mirror >/dev/null
(cd "$work" && "$build/ostrel-pack" tree.tar.gz vorn64mysql-win11.json >/dev/null)
"$build/ostrel-depot" publish "$depot" "$work/vorn64mysql-win11.json" >/dev/null
[ "${BENCH_GZIP:-1}" = 0 ] && rm -f "$depot/current/vorn64mysql-win11.json.gz"
cp "$work/tree.tar" "$depot/current/tree.tar"
"$build/ostrel-depot" serve "$depot" >"$work/serve.log" 2>&1 &
serve=$!
nginx_port=$(free_port)
# nginx serves only the files here (the tool reaches serve itself over TLS for the service), so its
# route is printed for a plain serve behind it, from a depot.conf without tls that is put back at once.
cp "$depot/depot.conf" "$work/depot.conf.kept"
sed -i 's/^tls .*/tls =/' "$depot/depot.conf"
"$build/ostrel-depot" nginx-config "$depot" --listen "127.0.0.1:$nginx_port" --user "$(id -un)" >"$work/nginx.conf"
cp "$work/depot.conf.kept" "$depot/depot.conf"
"$nginx" -c "$work/nginx.conf" -p "$depot/nginx" -e "$depot/nginx/error.log" -g 'daemon off;' 2>/dev/null &
nginx_pid=$!
trust=(--cacert "$depot/tls/authority.pem")
for _ in $(seq 100); do
  curl -s -o /dev/null "${trust[@]}" "https://localhost:$port/" && curl -s -o /dev/null "${trust[@]}" \
    "https://localhost:$nginx_port/" && break
  sleep 0.1
done

settings() {
  cat <<CONF
service_host = localhost:$port
depot_host = localhost:$1
depot_user = mirror
depot_password = $password
trust_file = $depot/tls/authority.pem
depot_public_key_file = $depot/signing-public.pem
database_password = bench
default_domain = bench.example
compressed_download = ${BENCH_COMPRESSED:-auto}
CONF
}
settings "$port" >"$work/depot.conf.install"
settings "$nginx_port" >"$work/nginx.conf.install"
chmod 600 "$work"/*.install

# "SECONDS PEAK-KIB" of a command run in a directory.
measure() {
  local directory=$1
  shift
  (cd "$directory" && /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >"$work/run.out" 2>"$work/run.err") ||
    { cat "$work/run.err" >&2; exit 1; }
  cat "$work/time.out"
}
install_once() {
  rm -rf "$work/start" "$work/registry"
  mkdir -p "$work/start"
  local result
  result=$(OSTREL_REGISTRY_ROOT=$work/registry OSTREL_INSTALL_CONFIG=$work/$1.conf.install measure "$work/start" \
    "$build/ostrel-install" --account bench --key "$key" --engine mysql --hostname bench)
  # Checked before the figures go out: the caller starts the next run as soon as it reads them.
  diff -r "$work/start/wvorn64" "$work/tree/wvorn64" >/dev/null ||
    { echo "installed tree differs:" >&2; tail -3 "$work/run.out" >&2; exit 1; }
  echo "$result"
}
curl_once() {
  rm -rf "$work/target"
  mkdir -p "$work/target"
  measure "$work/target" sh -c "curl -s -u 'mirror:$password' --cacert '$depot/tls/authority.pem' \
    'https://localhost:$nginx_port/ostrel/depot/current/tree.tar' | tar x"
}
best() { printf '%s\n' "$@" | sort -g | head -1; }
ours=() route=() piped=() rss=()
for run in $(seq "$runs"); do
  read -r seconds peak < <(install_once depot)
  ours+=("$seconds")
  rss+=("$peak")
  read -r seconds peak < <(install_once nginx)
  route+=("$seconds")
  rss+=("$peak")
  read -r seconds peak < <(curl_once)
  piped+=("$seconds")
  echo "run $run: serve ${ours[-1]} s, nginx route ${route[-1]} s, curl | tar ${piped[-1]} s"
done
package=$(stat -c %s "$depot/current/vorn64mysql-win11.json")
compressed=$(stat -c %s "$work/tree.tar.gz")
# Bytes of the package's last answer as each server logged it: what went on the wire (body only).
wire=$(grep ' /ostrel/depot/current/vorn64mysql-win11.json 200 ' "$work/serve.log" | tail -1 | awk '{print $NF}')
route_wire=$(grep ' /ostrel/depot/current/vorn64mysql-win11.json HTTP' "$depot/nginx/access.log" | tail -1 |
  awk '{print $NF}')
printf 'tree %s: %d bytes as tar, %d as tar.gz, package %d bytes; on the wire: serve %d, nginx route %d\n' "$tree" \
  "$(stat -c %s "$work/tree.tar")" "$compressed" "$package" "$wire" "$route_wire"
python3 - "$(best "${ours[@]}")" "$(best "${route[@]}")" "$(best "${piped[@]}")" "$wire" "$compressed" \
  "$(printf '%s\n' "${rss[@]}" | sort -g | tail -1)" <<'PY'
import sys
ours, route, piped, wire, compressed, rss = (float(x) for x in sys.argv[1:])
piped = max(piped, 0.001)
print("best: serve %.3f s, nginx route %.3f s, curl | tar %.3f s" % (ours, route, piped))
print("time ratio serve / curl|tar %.2f, nginx route / curl|tar %.2f (target <= 1.2)" % (ours / piped, route / piped))
print("package bytes on the wire / tar.gz %.2f (target <= 1.25)" % (wire / compressed))
print("peak RSS of ostrel-install %.1f MiB (target <= 16)" % (rss / 1024))
PY
