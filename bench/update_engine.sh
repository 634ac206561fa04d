#!/usr/bin/env bash
# The update engine against the usual tools, side by side on the same files and the same cores:
#  - checking an installed game (in the page cache) against two `openssl dgst -sha256` processes
#    (each half of the files: the cores the engine has) and `sha256sum`;
#  - a re-check of the same unchanged install, which the install record answers without reading
#    the files, against the full check;
#  - a full update from the local service against curl --parallel --parallel-max 4 fetching the
#    same files, followed by sync (the engine flushes every file before it counts as installed);
#  - the same with every answer of the service held back DELAY_MS (a far-away service).
# FILES files of SIZE_KIB KiB (2,048 of 1,024); ROWS picks some of check, update and held.
# Usage (after a default build): scripts/install-deps --bench && bench/update_engine.sh
# (see bench/side_by_side.sh for CLIENT_CPUS, SERVICE_CPUS and ROUNDS)
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
bench=$PWD/build/bench/orvo-engine-bench
source bench/work_folder.sh
source bench/side_by_side.sh
files=${FILES:-2048}
rows=${ROWS:-check update held}
size_kib=${SIZE_KIB:-1024}
delay_ms=${DELAY_MS:-20}
wanted() { [[ " $rows " == *" $1 "* ]]; }
pinned() { taskset -c "$client_cpus" "$@"; }
service_prefix=(taskset -c "$service_cpus")

echo "Making $files files of $size_kib KiB..." >&2
mkdir -p "$work/game"
head -c $((size_kib * 1024)) /dev/urandom > "$work/seed"
for ((i = 1; i <= files; i++)); do
  d=$work/game/data/pack$((i % 20))
  [[ -d $d ]] || mkdir -p "$d"
  # Distinct contents without reading /dev/urandom for every file.
  { printf '%08d' "$i"; tail -c +9 "$work/seed"; } > "$d/file$i.pak"
done
"$service" publish --data "$work/data" --compress-level 0 tolvenar 1.0 "$work/game" > /dev/null
cp "$work/data/targets/tolvenar/versions/1.0/manifest.json" "$work/manifest.json"
key=$("$service" keys add --data "$work/data" bench)
start_service svc "$work/svc.log" "$work/data"
mapfile -t paths < <(cd "$work/game" && find . -type f | sort)
half=$((${#paths[@]} / 2))
# The file lists of the peers, which may be longer than one command line takes.
printf '%s\n' "${paths[@]:0:half}" > "$work/first-half"
printf '%s\n' "${paths[@]:half}" > "$work/second-half"
printf '%s\n' "${paths[@]}" > "$work/all-files"

# Every timed run starts with the disk idle: what one tool leaves the kernel to write must not
# land on the next tool's time.
idle() { sync; }
peak() { /usr/bin/time -f '%M' "$@" 2>&1 > /dev/null | tail -1; }
total_mib=$((files * size_kib / 1024))
echo "| task | tool | seconds: median (range) | peak memory |"
echo "|---|---|---|---|"

cd "$work/game"
if wanted check; then
  xargs -a "$work/all-files" cat > /dev/null
  openssl_both() {
    pinned xargs -a "$work/first-half" openssl dgst -sha256 > /dev/null &
    pinned xargs -a "$work/second-half" openssl dgst -sha256 > /dev/null
    wait
  }
  run_engine() { idle; seconds_of pinned "$bench" check "$work/manifest.json" "$work/game"; }
  run_openssl() { idle; seconds_of openssl_both; }
  run_sha256sum() { idle; seconds_of pinned xargs -a "$work/all-files" sha256sum; }
  # The engine reports the second check's own seconds.
  run_recheck() { pinned "$bench" recheck "$work/manifest.json" "$work/game" 2> /dev/null | cut -d' ' -f1; }
  compare check engine openssl
  compare check sha256sum recheck
  echo "| check installed files | orvo update engine | $(spread check engine) | $(peak taskset -c "$client_cpus" "$bench" check "$work/manifest.json" "$work/game") KiB |"
  echo "| check installed files | two openssl dgst -sha256, half the files each | $(spread check openssl) | $(peak taskset -c "$client_cpus" xargs -a "$work/first-half" openssl dgst -sha256) KiB each |"
  echo "| check installed files | sha256sum | $(spread check sha256sum) | |"
  echo "| re-check, unchanged install | orvo update engine (install record) | $(spread check recheck) | |"
fi

# A full update: into an empty folder each time.
curl_config() { files_route_curl_config "$1" "$work/game" "$work/curl-out" > "$work/curl.cfg"; }
update_engine() { rm -rf "$work/installed"; idle; seconds_of pinned "$bench" update "$1" "$key" "$work/installed"; }
fetch_curl() { pinned curl -s --fail --create-dirs -H "X-API-Key: $key" -K "$work/curl.cfg" "$@" && sync; }
update_curl() { rm -rf "$work/curl-out"; idle; seconds_of fetch_curl "$@"; }
if wanted update; then
  curl_config "$svc"
  run_engine() { update_engine "$svc"; }
  run_curl4() { update_curl --parallel --parallel-max 4; }
  compare update engine curl4
  m_update=$(rm -rf "$work/installed"; peak taskset -c "$client_cpus" "$bench" update "$svc" "$key" "$work/installed")
  m_curl=$(rm -rf "$work/curl-out"; peak taskset -c "$client_cpus" curl -s --create-dirs --parallel --parallel-max 4 -H "X-API-Key: $key" -K "$work/curl.cfg")
  echo "| full update from the service | orvo update engine | $(spread update engine) | $m_update KiB |"
  echo "| full update from the service | curl --parallel --parallel-max 4, then sync | $(spread update curl4) | $m_curl KiB |"
fi

# A far-away service: every answer held back, as a round trip across a continent would.
if wanted held; then
  start_service far "$work/far.log" "$work/data" --answer-delay-ms "$delay_ms"
  curl_config "$far"
  run_engine() { update_engine "$far"; }
  run_engine1() { ORVO_BENCH_PARALLEL=1 update_engine "$far"; }
  run_curl4() { update_curl --parallel --parallel-max 4; }
  run_curl1() { update_curl; }
  compare held engine curl4
  compare held engine1 curl1
  echo "| full update, answers held $delay_ms ms | orvo update engine (4 at once, the default) | $(spread held engine) | |"
  echo "| full update, answers held $delay_ms ms | curl --parallel --parallel-max 4, then sync | $(spread held curl4) | |"
  echo "| full update, answers held $delay_ms ms | orvo update engine (parallel-downloads = 1) | $(spread held engine1) | |"
  echo "| full update, answers held $delay_ms ms | curl, one at a time, then sync | $(spread held curl1) | |"
fi

echo
echo "Installed game: $files files, $total_mib MiB; client cores $client_cpus, service cores $service_cpus; $rounds rounds."
if wanted check; then
  echo "check / two openssl:        $(ratio_spread check engine openssl)"
  echo "re-check / full check:      $(awk -v a="$(median check recheck)" -v b="$(median check engine)" 'BEGIN {printf "%.3f", a / b}')"
fi
if wanted update; then echo "update / curl 4 then sync:  $(ratio_spread update engine curl4)"; fi
if wanted held; then
  echo "held, update / curl 4:      $(ratio_spread held engine curl4)"
  echo "held, one at a time / curl: $(ratio_spread held engine1 curl1)"
fi
