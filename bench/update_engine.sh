#!/usr/bin/env bash
# The update engine against the usual tools, side by side on the same files:
#  - checking an installed game of about 2 GiB in about 2,000 files (in the page cache) against
#    `openssl dgst -sha256` and `sha256sum` over the same files, one after another;
#  - a full update from the local service against curl fetching the same files in one process.
# Usage (after a default build): scripts/install-deps --bench && bench/update_engine.sh
set -euo pipefail
cd "$(dirname "$0")/.."
service=$PWD/build/service/orvo-update-service
bench=$PWD/build/bench/orvo-engine-bench
files=${FILES:-2000}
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
best() {
  local best_s=999999 out
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    out=$("$@" 2>&1 >/dev/null | tail -1 || true)
    t1=$(date +%s.%N)
    best_s=$(awk -v a="$best_s" -v b="$(echo "$t1 - $t0" | bc)" 'BEGIN {print (b < a) ? b : a}')
  done
  echo "$best_s"
}
peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }

cd "$work/game"
t_engine=$(best "$bench" check "$work/manifest.json" "$work/game")
t_openssl=$(best openssl dgst -sha256 "${paths[@]}")
t_sha256sum=$(best sha256sum "${paths[@]}")
m_engine=$(peak "$bench" check "$work/manifest.json" "$work/game")
m_openssl=$(peak openssl dgst -sha256 "${paths[@]}")

# A full update: into an empty folder each time.
for p in "${paths[@]}"; do
  q=${p#./}
  printf 'url = "%s/orvo/updates/files?arch=x86_64&os=linux&path=%s&target=tolvenar"\noutput = "%s/curl-out/%s"\n' \
    "$svc" "$(printf '%s' "$q" | sed 's|/|%2F|g')" "$work" "$q"
done > "$work/curl.cfg"
update_engine() { rm -rf "$work/installed"; "$bench" update "$svc" "$key" "$work/installed"; }
update_curl() { rm -rf "$work/curl-out"; curl -s --create-dirs -H "X-API-Key: $key" -K "$work/curl.cfg"; }
t_update=$(best update_engine)
t_curl=$(best update_curl)
m_update=$(rm -rf "$work/installed"; peak "$bench" update "$svc" "$key" "$work/installed")
m_curl=$(rm -rf "$work/curl-out"; peak curl -s --create-dirs -H "X-API-Key: $key" -K "$work/curl.cfg")

total_mib=$(( files * size_kib / 1024 ))
echo "Installed game: $files files, $total_mib MiB; $(nproc) cores."
echo
echo "| task | tool | seconds (best of 3) | peak memory |"
echo "|---|---|---|---|"
echo "| check installed files | orvo update engine | $t_engine | $m_engine KiB |"
echo "| check installed files | openssl dgst -sha256 | $t_openssl | $m_openssl KiB |"
echo "| check installed files | sha256sum | $t_sha256sum | |"
echo "| full update from the service | orvo update engine | $t_update | $m_update KiB |"
echo "| full update from the service | curl (one process) | $t_curl | $m_curl KiB |"
echo
echo "check / openssl: $(awk -v a="$t_engine" -v b="$t_openssl" 'BEGIN {printf "%.2f", a / b}')"
echo "update / curl:   $(awk -v a="$t_update" -v b="$t_curl" 'BEGIN {printf "%.2f", a / b}')"
