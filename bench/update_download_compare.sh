#!/usr/bin/env bash
# Compares download_and_verify of a 1 GiB package from a loopback HTTP server with
# "curl -o" followed by "sha256sum" of the same file; prints both times, the ratio, the progress
# calls and the benchmark's peak memory. Needs python3 (the loopback server) and curl.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bench="${CORVALEN_BUILD_DIR:-$here/build}/bench/update_bench"
work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server"; rm -rf "$work"' EXIT
mkdir -p "$work/www"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/www/p.tar.gz"
size=$(stat -c %s "$work/www/p.tar.gz")
sha=$(sha256sum "$work/www/p.tar.gz" | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work/www" && exec python3 -m http.server --bind 127.0.0.1 "$port" >/dev/null 2>&1) &
server=$!
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
url="http://127.0.0.1:$port/p.tar.gz"

now() { date +%s.%N; }
t0=$(now)
curl -s -o "$work/curl.bin" "$url"
sha256sum "$work/curl.bin" > /dev/null
t_curl=$(echo "$(now) - $t0" | bc)
rm -f "$work/curl.bin"

out=$(CORVALEN_BENCH_URL="$url" CORVALEN_BENCH_SIZE="$size" CORVALEN_BENCH_SHA256="$sha" \
  "$bench" --benchmark_filter=BM_DownloadAndVerify --benchmark_format=json)
t_ours=$(echo "$out" | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"]/1000)')
calls=$(echo "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["progress_calls"])')
rss=$(echo "$out" | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["peak_rss_MiB"], b["rss_growth_MiB"])')
echo "curl -o + sha256sum: ${t_curl} s"
echo "download_and_verify: ${t_ours} s (ratio $(echo "scale=2; $t_ours / $t_curl" | bc))"
echo "progress calls: $calls; peak RSS MiB, growth MiB: $rss"
