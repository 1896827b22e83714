# Sourced by the depot benches: a fresh depot in $work (account "bench", depot user "mirror", a
# package of $size bytes) served by $build/ostrel-depot over $scheme on a free loopback port, once it
# answers. Sets depot, port, key, serve (its pid, for the caller's cleanup) and curl_options, and
# defines login: the median time of $rounds logins, in milliseconds.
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
