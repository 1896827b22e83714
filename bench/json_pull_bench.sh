#!/usr/bin/env bash
# Builds the pull-reader benchmark against a build directory, makes a package-shaped file of the given
# size (one line, values of 4096 hexadecimal characters) and reads it; "cat" gives the bare read time.
# Usage: bench/json_pull_bench.sh [build directory] [megabytes]; BENCH_SMOKE=1: 1 MiB, to show it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
megabytes=${2:-1024}
[ -n "${BENCH_SMOKE:-}" ] && megabytes=1
cmake --build "$build" --target json_pull_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${KEEP:-}" ] && trap - EXIT && echo "work: $work"
python3 - "$work/package.json" "$megabytes" <<'PY'
import os, sys
chunk = os.urandom(2048).hex()
total = int(sys.argv[2]) * 1024 * 1024
with open(sys.argv[1], "w") as out:
    out.write('{"name":"bench","files":[')
    written, index = 0, 0
    while written < total:
        piece = ('' if index == 0 else ',') + '{"path":"f%d","data":["%s","%s"]}' % (index, chunk, chunk)
        out.write(piece)
        written += len(piece)
        index += 1
    out.write(']}')
PY
echo "cat: $( { /usr/bin/time -f '%e s, peak RSS %M KiB' cat "$work/package.json" >/dev/null; } 2>&1 )"
"$build/json_pull_bench" "$work/package.json"
