#!/usr/bin/env bash
# Peak memory of the launcher's game supervisor while a game floods it, side by side with the
# usual readers of a program's output fed the same bytes:
#  - 1 GiB of ordinary lines (80 bytes each);
#  - one line of 100 MiB, then a short one;
#  - 100 MiB without any line break.
# The supervisor reads, splits, keeps the newest output for a crash report and logs every line to
# a file, as the launcher does. The peers: `cat` (copies bytes, holds no line: the floor) and
# `mawk '{print}'` (a line reader, like a log reader that keeps each line whole).
# Usage (after a default build): scripts/install-deps --bench && bench/game_output.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/build/bench/orvo-engine-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/game"
gen_lines='yes "Tolvenar frame 000000 rendered in 16.6 ms, 1422 draw calls, 312 MiB textures ok" | head -c 1073741824'
gen_longline='head -c 104857600 /dev/zero | tr "\0" "x"; echo; echo after'
gen_nobreak='head -c 104857600 /dev/zero | tr "\0" "x"'

peak_launcher() {
  printf '#!/bin/sh\n%s\n' "$1" > "$work/game/game.sh"
  chmod +x "$work/game/game.sh"
  rm -f "$work/log.json"
  local t0 t1 out
  t0=$(date +%s.%N)
  out=$("$bench" game-output "$work/game" game.sh "$work/log.json")
  t1=$(date +%s.%N)
  echo "$(echo "$out" | sed 's/.*peak \([0-9]*\) KiB.*/\1/') $(echo "$t1 - $t0" | bc)"
}
peak_reader() {  # generator, reader...: the reader's own peak
  local gen=$1
  shift
  local t0 t1 m
  t0=$(date +%s.%N)
  m=$(sh -c "$gen" | /usr/bin/time -f '%M' "$@" 2>&1 > "$work/peer.out" | tail -1)
  t1=$(date +%s.%N)
  echo "$m $(echo "$t1 - $t0" | bc)"
}

echo "| game output | reader | peak memory (KiB) | seconds |"
echo "|---|---|---|---|"
for kind in lines longline nobreak; do
  gen_var=gen_$kind
  gen=${!gen_var}
  read -r m s < <(peak_launcher "$gen")
  echo "| $kind | orvo game supervisor (logging each line) | $m | $s |"
  read -r m s < <(peak_reader "$gen" cat)
  echo "| $kind | cat | $m | $s |"
  read -r m s < <(peak_reader "$gen" mawk '{print}')
  echo "| $kind | mawk '{print}' | $m | $s |"
done
