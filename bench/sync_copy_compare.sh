#!/usr/bin/env bash
# Compares a first sync execution of about 300 MB of mixed files with plain copies of the same
# files: "cp + sync" and "cp + sync + openssl dgst -sha256 of both sides". It builds the engine
# benchmark first (scripts/build). Note: openssl reads the copies from the page cache, while the
# engine drops each copy's pages after fsync and reads it back from the medium.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/build" --target sync_engine_bench
bench="${CORVALEN_BUILD_DIR:-$here/build}/bench/sync_engine_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
src="$work/src"; dst="$work/dst"
mkdir -p "$src"
sizes=(65536 921600 3145728 5242880 8388608 12582912)
total=0; i=0
while [ "$total" -lt $((300 * 1024 * 1024)) ]; do
  n=${sizes[$((i % 6))]}
  head -c "$n" /dev/urandom > "$src/track $i.mp3"
  total=$((total + n)); i=$((i + 1))
done
echo "files: $i, bytes: $total"

now() { date +%s.%N; }
run_cp() { rm -rf "$dst"; mkdir -p "$dst"; sync; local t0; t0=$(now); cp "$src"/* "$dst"/; sync; echo "$(now) - $t0" | bc; }
run_cp_sha() {
  rm -rf "$dst"; mkdir -p "$dst"; sync; local t0; t0=$(now)
  cp "$src"/* "$dst"/; sync
  openssl dgst -sha256 "$src"/* > /dev/null; openssl dgst -sha256 "$dst"/* > /dev/null
  echo "$(now) - $t0" | bc
}
best() { local b=""; for _ in 1 2 3; do local t; t=$("$@"); if [ -z "$b" ] || (( $(echo "$t < $b" | bc) )); then b=$t; fi; done; echo "$b"; }

t_cp=$(best run_cp)
t_sha=$(best run_cp_sha)
t_engine=$(SYNC_BENCH_SRC="$src" "$bench" --benchmark_filter=BM_FirstExecution300MB --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"]/1000.0)')
printf 'cp + sync:                     %.3f s\n' "$t_cp"
printf 'cp + sync + sha256 both sides: %.3f s\n' "$t_sha"
printf 'sync engine first execution:   %.3f s (mean of 3)\n' "$t_engine"
printf 'engine / (cp + sync):          %.2f\n' "$(echo "$t_engine / $t_cp" | bc -l)"
printf 'engine / (cp + sync + sha256): %.2f\n' "$(echo "$t_engine / $t_sha" | bc -l)"
