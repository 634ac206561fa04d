#!/usr/bin/env bash
# The player's download speed limit against curl's --limit-rate, side by side on the same file
# from the local service: the average rate over a download of about 30 seconds at the limit,
# as a share of the limit (the target is 0.9 to 1.1).
# Usage (after a default build): bench/speed_limit.sh   (LIMIT_KIB, SECONDS_AT_LIMIT to change)
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
bench=$PWD/build/bench/orvo-engine-bench
limit_kib=${LIMIT_KIB:-4096}
seconds=${SECONDS_AT_LIMIT:-30}
work=$(mktemp -d)
cleanup() {
  [[ -n ${svc_pid:-} ]] && kill "$svc_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/game"
head -c $((limit_kib * 1024 * seconds)) /dev/urandom > "$work/game/big.pak"
size=$(stat -c %s "$work/game/big.pak")
"$service" publish --data "$work/data" tolvenar 1.0 "$work/game" > /dev/null
key=$("$service" keys add --data "$work/data" bench)
"$service" serve --data "$work/data" --listen 127.0.0.1:0 > "$work/svc.out" 2> /dev/null &
svc_pid=$!
for _ in $(seq 50); do [[ -s $work/svc.out ]] && break; sleep 0.1; done
svc=$(sed 's/listening on //' "$work/svc.out")

timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
t_engine=$(ORVO_BENCH_SPEED_LIMIT_KIB=$limit_kib timed "$bench" update "$svc" "$key" "$work/installed")
cmp "$work/game/big.pak" "$work/installed/big.pak"
t_curl=$(timed curl -s -H "X-API-Key: $key" --limit-rate "${limit_kib}k" -o "$work/curl.pak" \
  "$svc/orvo/updates/files?arch=x86_64&os=linux&path=big.pak&target=tolvenar")

share() { awk -v s="$size" -v t="$1" -v l="$limit_kib" 'BEGIN {printf "%.3f", (s / t) / (l * 1024)}'; }
echo "One file of $((size / 1048576)) MiB at a limit of $limit_kib KiB/s."
echo
echo "| tool | seconds | average rate / limit |"
echo "|---|---|---|"
echo "| orvo update engine (download-speed-limit) | $t_engine | $(share "$t_engine") |"
echo "| curl --limit-rate | $t_curl | $(share "$t_curl") |"
