#!/usr/bin/env bash
# Runs one command many times at once on a few cores that busy loops keep loaded, and counts how
# many runs pass: the figure for a test that must hold on a loaded machine.
# Usage: bench/busy_cores.sh [-n RUNS] [-c CORES] [-b BUSY_LOOPS] -- COMMAND [ARGS...]
#   -n  how many runs at once (10)      -c  the cores, as taskset takes them (0,1)
#   -b  busy loops beside them (one per core)
# Each run's output goes to a scratch folder; the ones that failed are printed at the end.
set -euo pipefail
runs=10
cores=0,1
busy=
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    -c) cores="$2"; shift 2 ;;
    -b) busy="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "no command given" >&2; exit 2; }
[ -n "$busy" ] || busy=$(( $(tr ',' '\n' <<<"$cores" | wc -l) ))

scratch="$(mktemp -d)"
loops=()
cleanup() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
for _ in $(seq "$busy"); do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  loops+=("$!")
done

pids=()
for i in $(seq "$runs"); do
  taskset -c "$cores" "$@" >"$scratch/run-$i.log" 2>&1 &
  pids+=("$!")
done
passed=0
failed=()
for i in $(seq "$runs"); do
  if wait "${pids[$((i - 1))]}"; then passed=$((passed + 1)); else failed+=("$i"); fi
done
for i in "${failed[@]}"; do
  echo "---- run $i failed:"
  # The first failures with what leads to them, else the end of the output.
  grep -m 4 -B 3 -A 12 -E 'Failure|FAIL|Error' "$scratch/run-$i.log" || tail -n 30 "$scratch/run-$i.log"
done
echo "$passed of $runs runs passed on cores $cores beside $busy busy loops"
[ "$passed" -eq "$runs" ]
