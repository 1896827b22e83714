#!/usr/bin/env bash
# Login answer time of ostrel-depot serve on its own and beside hostile traffic: trickling and silent
# connections (half of each) and slow readers of a large package; the difference of the medians is
# what the traffic costs a login (target <= 100 ms). Also serve's peak resident memory and its
# descriptor count under that traffic.
# Usage: bench/server_hostile.sh [build] [rounds] [http|https] [hostile connections] [slow readers]
#        bench/server_hostile.sh [build] smoke    (tiny sizes, one run: for scripts/test)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-20}
scheme=${3:-https}
hostile=${4:-500}
readers=${5:-50}
size=1G
if [ "$rounds" = smoke ]; then
  rounds=3 hostile=20 readers=3 size=8M
fi
work=$(mktemp -d)
serve=""
peers=()
cleanup() {
  for peer in "${peers[@]}"; do kill "$peer" 2>/dev/null || true; done
  [ -n "$serve" ] && kill "$serve" 2>/dev/null && wait "$serve" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/lib/depot_serving.sh"
# Half the hostile connections say nothing, half send a request head one byte a second.
python3 - "$port" "$hostile" "$work/hostile.ready" <<'PY' &
import socket, sys, time
port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
open(ready, "w").close()
head = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + b"y" * 200 + b"\r\n\r\n"
for at in range(len(head)):
    for index, sock in enumerate(socks):
        if index % 2 == 0:
            try:
                sock.send(head[at:at + 1])
            except OSError:
                pass
    time.sleep(1)
PY
peers+=($!)
for _ in $(seq "$readers"); do
  curl "${curl_options[@]}" --limit-rate 2K -u 'mirror:Bench Password 1' \
    "$scheme://localhost:$port/ostrel/depot/current/vorn64mysql-win11.json" &
  peers+=($!)
done
for _ in $(seq 600); do [ -f "$work/hostile.ready" ] && break; sleep 0.1; done
sleep 1
descriptors=$(ls "/proc/$serve/fd" | wc -l)
during=$(login)
peak=$(awk '/VmHWM/ { print $2 }' "/proc/$serve/status")
echo "login median alone: ${alone} ms; beside $hostile trickling or silent connections and $readers slow readers: ${during} ms"
awk -v a="$alone" -v d="$during" 'BEGIN { printf "delay added by the hostile traffic: %.1f ms (target <= 100 ms)\n", d - a }'
echo "serve: peak resident memory ${peak} kB, ${descriptors} descriptors open once the traffic was there"
