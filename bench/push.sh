#!/usr/bin/env bash
# A push from a build machine to a service far away and to one next door, side by side: a first
# push of 1 GiB (16 files of 64 MiB that compress poorly) and a push of the next release with 1%
# of it changed in scattered places (two stretches of 336 KiB in each file), each to a service
# that holds every answer back 50 ms (`--answer-delay-ms`, as a service 50 ms away would) and to
# one that holds nothing back. Each run pushes to a data folder of its own; the push runs pinned
# to CLIENT_CPUS, the service to SERVICE_CPUS, in the order near, far, far, near per round. Prints
# a Markdown table and the push's own progress lines; run from the repository root after a default
# build, on an otherwise idle machine:
#   cmake --build --preset default && bench/push.sh
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
source bench/work_folder.sh
source bench/side_by_side.sh
service_prefix=(taskset -c "$service_cpus")

echo "making 1 GiB..." >&2
mkdir -p "$work/1.0" "$work/2.0"
for i in $(seq 0 15); do
  head -c $((64 << 20)) /dev/urandom > "$work/1.0/part$i.pak"
  cp "$work/1.0/part$i.pak" "$work/2.0/part$i.pak"
  for at in 7 41; do
    head -c $((336 << 10)) /dev/urandom |
      dd of="$work/2.0/part$i.pak" bs=1M seek=$at conv=notrunc status=none
  done
done
changed=$((16 * 2 * (336 << 10)))

# The data folder holding 1.0, which each 1% push starts from.
mkdir -p "$work/base"
"$service" publish --data "$work/base" tolvenar 1.0 "$work/1.0" > /dev/null
"$service" keys add --data "$work/base" build --scope publish > "$work/key"

# push DELAY_MS FROM_BASE VERSION FOLDER: seconds the push took; its output in the folder that
# $work/last names.
push() {
  local run data
  run=$(mktemp -d -p "$work" run-XXXXXX)
  echo "$run" > "$work/last"
  data=$run/data
  if [[ $2 == yes ]]; then cp -a "$work/base" "$data"; else mkdir -p "$data"; cp "$work/base/keys.json" "$data/"; fi
  start_service svc "$run/service.log" "$data" --answer-delay-ms "$1"
  local t0 t1
  t0=$(date +%s.%N)
  taskset -c "$client_cpus" "$service" push --to "$svc" --key-file "$work/key" tolvenar "$3" "$4" \
    > "$run/push.out" 2> "$run/push.err"
  t1=$(date +%s.%N)
  kill "${pids[-1]}"
  wait "${pids[-1]}" 2> /dev/null || true
  rm -rf "$data"
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}
run_first_near() { push 0 no 1.0 "$work/1.0"; }
run_first_far() { push 50 no 1.0 "$work/1.0"; }
run_delta_near() { push 0 yes 2.0 "$work/2.0"; }
run_delta_far() { push 50 yes 2.0 "$work/2.0"; }
compare first first_near first_far
compare delta delta_near delta_far

last=$(cat "$work/last")
uploaded=$(sed -n 's/.*uploaded [0-9]* chunks, \([0-9]*\) bytes.*/\1/p' "$last/push.out")
echo "| push | next door: s, median (range) | 50 ms away: s, median (range) | far / near |"
echo "|---|---|---|---|"
echo "| first, 1 GiB | $(spread first first_near) | $(spread first first_far) | $(ratio_spread first first_far first_near) |"
echo "| next release, $(awk -v c=$changed 'BEGIN {printf "%.2f", 100 * c / 2^30}')% changed | $(spread delta delta_near) | $(spread delta delta_far) | $(ratio_spread delta delta_far delta_near) |"
echo
echo "The 1% push uploaded $uploaded bytes: $(awk -v u="$uploaded" 'BEGIN {printf "%.2f", 100 * u / 2^30}')% of the release."
echo
echo "The last push's progress, as a build log shows it:"
echo '```'
cat "$last/push.err"
echo '```'
