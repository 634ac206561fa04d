#!/usr/bin/env bash
# The update engine against the usual tools, side by side on the same files:
#  - checking an installed game of about 2 GiB in about 2,000 files (in the page cache) against
#    `openssl dgst -sha256` and `sha256sum` over the same files, one after another;
#  - a re-check of the same unchanged install, which the install record answers without reading
#    the files, against the full check;
#  - a full update from the local service against curl fetching the same files in one process;
#  - the same with every answer of the service held back (a far-away service), where several
#    transfers at once pay off.
# Usage (after a default build): scripts/install-deps --bench && bench/update_engine.sh
# ROWS picks some of check, update and held (all by default).
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
bench=$PWD/build/bench/orvo-engine-bench
files=${FILES:-2048}
rows=${ROWS:-check update held}
size_kib=${SIZE_KIB:-1024}
work=$(mktemp -d)
cleanup() {
  [[ -n ${svc_pid:-} ]] && kill "$svc_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "Making $files files of $size_kib KiB..." >&2
mkdir -p "$work/game"
head -c $((size_kib * 1024)) /dev/urandom > "$work/seed"
for i in $(seq 1 "$files"); do
  d=$work/game/data/pack$((i % 20))
  mkdir -p "$d"
  # Distinct contents without reading /dev/urandom two thousand times.
  { printf '%08d' "$i"; tail -c +9 "$work/seed"; } > "$d/file$i.pak"
done
"$service" publish --data "$work/data" tolvenar 1.0 "$work/game" > /dev/null
cp "$work/data/targets/tolvenar/versions/1.0/manifest.json" "$work/manifest.json"
key=$("$service" keys add --data "$work/data" bench)
"$service" serve --data "$work/data" --listen 127.0.0.1:0 > "$work/svc.out" 2> /dev/null &
svc_pid=$!
for _ in $(seq 50); do [[ -s $work/svc.out ]] && break; sleep 0.1; done
svc=$(sed 's/listening on //' "$work/svc.out")
mapfile -t paths < <(cd "$work/game" && find . -type f | sort)

# Warm the page cache, then time each tool three times and keep the best.
cat "$work"/game/data/*/* > /dev/null
# PREPARE, when set, runs untimed before each run. Every run starts with the disk idle: a tool's
# output that the kernel writes back later must not land on the next tool's time.
once() {
  local t0 t1
  [[ -n ${PREPARE:-} ]] && $PREPARE
  sync
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
best() {
  local best_s=999999
  for _ in 1 2 3; do
    best_s=$(awk -v a="$best_s" -v b="$(once "$@")" 'BEGIN {print (b < a) ? b : a}')
  done
  echo "$best_s"
}
# The best of three of the seconds the engine itself reports (the part it times).
best_reported() {
  local best_s=999999
  for _ in 1 2 3; do
    best_s=$(awk -v a="$best_s" -v b="$("$@" 2>/dev/null | cut -d' ' -f1)" 'BEGIN {print (b < a) ? b : a}')
  done
  echo "$best_s"
}
peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
wanted() { [[ " $rows " == *" $1 "* ]]; }

total_mib=$(( files * size_kib / 1024 ))
echo "Installed game: $files files, $total_mib MiB; $(nproc) cores."
echo
echo "| task | tool | seconds | peak memory |"
echo "|---|---|---|---|"

cd "$work/game"
if wanted check; then
  t_engine=$(best "$bench" check "$work/manifest.json" "$work/game")
  t_openssl=$(best openssl dgst -sha256 "${paths[@]}")
  t_sha256sum=$(best sha256sum "${paths[@]}")
  t_recheck=$(best_reported "$bench" recheck "$work/manifest.json" "$work/game")
  m_engine=$(peak "$bench" check "$work/manifest.json" "$work/game")
  m_openssl=$(peak openssl dgst -sha256 "${paths[@]}")
  echo "| check installed files | orvo update engine | $t_engine | $m_engine KiB |"
  echo "| check installed files | openssl dgst -sha256 | $t_openssl | $m_openssl KiB |"
  echo "| check installed files | sha256sum | $t_sha256sum | |"
  echo "| re-check, unchanged install | orvo update engine (install record) | $t_recheck | |"
fi

# A full update: into an empty folder each time.
for p in "${paths[@]}"; do
  q=${p#./}
  printf 'url = "%s/orvo/updates/files?arch=x86_64&os=linux&path=%s&target=tolvenar"\noutput = "%s/curl-out/%s"\n' \
    "$svc" "$(printf '%s' "$q" | sed 's|/|%2F|g')" "$work" "$q"
done > "$work/curl.cfg"
clear_outputs() { rm -rf "$work/installed" "$work/curl-out"; }
update_engine() { "$bench" update "$1" "$key" "$work/installed"; }
update_curl() { curl -s --create-dirs -H "X-API-Key: $key" -K "$work/curl.cfg" "$@"; }
# The launcher flushes every file before it counts as installed; curl leaves its bytes to the
# kernel. The second curl row pays for the same flush.
update_curl_sync() { update_curl; sync; }
if wanted update; then
  t_update=$(PREPARE=clear_outputs best update_engine "$svc")
  t_curl=$(PREPARE=clear_outputs best update_curl)
  t_curl_sync=$(PREPARE=clear_outputs best update_curl_sync)
  m_update=$(clear_outputs; sync; peak "$bench" update "$svc" "$key" "$work/installed")
  m_curl=$(clear_outputs; sync; peak curl -s --create-dirs -H "X-API-Key: $key" -K "$work/curl.cfg")
  echo "| full update from the service | orvo update engine | $t_update | $m_update KiB |"
  echo "| full update from the service | curl (one process) | $t_curl | $m_curl KiB |"
  echo "| full update from the service | curl (one process), then sync | $t_curl_sync | |"
fi

# A far-away service: every answer held back, as a round trip across a continent would. One run
# each: the waits dominate.
if wanted held; then
  delay_ms=${DELAY_MS:-20}
  kill "$svc_pid"; wait "$svc_pid" 2>/dev/null || true
  : > "$work/svc.out"
  "$service" serve --data "$work/data" --listen 127.0.0.1:0 --answer-delay-ms "$delay_ms" > "$work/svc.out" 2> /dev/null &
  svc_pid=$!
  for _ in $(seq 50); do [[ -s $work/svc.out ]] && break; sleep 0.1; done
  far=$(sed 's/listening on //' "$work/svc.out")
  sed -i "s|$svc|$far|" "$work/curl.cfg"
  t_far=$(PREPARE=clear_outputs once update_engine "$far")
  t_far_one=$(PREPARE=clear_outputs ORVO_BENCH_PARALLEL=1 once update_engine "$far")
  t_far_curl=$(PREPARE=clear_outputs once update_curl)
  t_far_curl4=$(PREPARE=clear_outputs once update_curl --parallel --parallel-max 4)
  echo "| full update, answers held ${delay_ms} ms | orvo update engine (4 at once, the default) | $t_far | |"
  echo "| full update, answers held ${delay_ms} ms | orvo update engine (parallel-downloads = 1) | $t_far_one | |"
  echo "| full update, answers held ${delay_ms} ms | curl (one at a time) | $t_far_curl | |"
  echo "| full update, answers held ${delay_ms} ms | curl --parallel --parallel-max 4 | $t_far_curl4 | |"
fi

echo
if wanted check; then
  echo "check / openssl:            $(ratio "$t_engine" "$t_openssl")"
  echo "re-check / full check:      $(ratio "$t_recheck" "$t_engine")"
fi
if wanted update; then
  echo "update / curl:              $(ratio "$t_update" "$t_curl")"
  echo "update / curl then sync:    $(ratio "$t_update" "$t_curl_sync")"
fi
if wanted held; then
  echo "held answers, update / curl one at a time: $(ratio "$t_far" "$t_far_curl")"
  echo "held answers, update / curl 4 at once:     $(ratio "$t_far" "$t_far_curl4")"
fi
