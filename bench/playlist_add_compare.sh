#!/usr/bin/env bash
# Times `playlist add` with one title fragment and with 30 on a library of N tracks (default
# 50,000, written straight into the database), for each program given (default: this build's),
# best of 3 runs each. For a before/after figure, give the older build's program first:
#   bench/playlist_add_compare.sh [--tracks N] [PROGRAM…]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tracks=50000
if [ "${1:-}" = --tracks ]; then
  tracks="$2"
  shift 2
fi
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  "$here/scripts/build" --target corvalen
  programs=("${CORVALEN_BUILD_DIR:-$here/build}/corvalen")
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export APPDATA="$work/appdata" CORVALEN_UPDATE_DISABLE=1

# The library: one music folder, titles "Track <i> <word>" with words that 30 fragments pick.
"${programs[0]}" list >/dev/null
db="$APPDATA/corvalen/corvalen.db"
python3 - "$db" "$tracks" <<'PY'
import sqlite3, sys
db, n = sys.argv[1], int(sys.argv[2])
words = ["swim", "lap", "blue", "deep", "dawn", "tide", "reef", "wave", "calm", "salt"]
c = sqlite3.connect(db)
c.execute("INSERT INTO music_sources (provider, root_path) VALUES ('local', '/music')")
source = c.execute("SELECT id FROM music_sources WHERE root_path = '/music'").fetchone()[0]
c.executemany(
    "INSERT INTO tracks (source_id, path, format, size, sha256, title, artist, duration_ms, artists_json) "
    "VALUES (?, ?, '.mp3', 100, '', ?, 'Ann', 1000, '[\"Ann\"]')",
    ((source, f"/music/{i}.mp3", f"Track {i} {words[i % len(words)]}") for i in range(n)))
c.commit()
PY
one=("Track 1 ")
thirty=()
for i in $(seq 1 30); do thirty+=("Track $((i * 997 % tracks)) "); done

now() { date +%s.%N; }
best_of_3() {
  local best="" t0 t
  for _ in 1 2 3; do
    t0=$(now)
    "$@" >/dev/null
    t=$(echo "$(now) - $t0" | bc)
    if [ -z "$best" ] || (($(echo "$t < $best" | bc))); then best=$t; fi
  done
  echo "$best"
}
echo "library: $tracks tracks"
for program in "${programs[@]}"; do
  playlist="$("$program" playlist create "bench $RANDOM$RANDOM" | sed -n 's/^创建歌单 \[\([0-9]*\)\].*/\1/p')"
  t1=$(best_of_3 "$program" playlist add "$playlist" "${one[@]}")
  t30=$(best_of_3 "$program" playlist add "$playlist" "${thirty[@]}")
  printf '%s\n  1 fragment:   %.3f s\n  30 fragments: %.3f s\n' "$program" "$t1" "$t30"
done
